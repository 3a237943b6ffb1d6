#!/usr/bin/env python3
"""The instructions of a processor target appear only in that target's kernel.

The one-pass walk is compiled once with AVX2, BMI, PCLMUL and LZCNT. Where that file and another
both hold a copy of an inline function, the linker keeps one; if it kept the AVX2 copy, code that
runs on any processor would use AVX2 and die on one without it. This check disassembles the
binary and fails for any function outside the haswell kernel that uses those instructions and
that other files could share: a local symbol (internal linkage) is its own file's alone.

Usage: kernel_targets_check.py BINARY
"""

import re
import subprocess
import sys

# Registers and mnemonics that need more than the portable x86-64 target.
BEYOND_PORTABLE = re.compile(
    r"%[yz]mm\d|\t(v[a-z0-9]+|lzcnt|pdep|pext|shlx|shrx|sarx|rorx|mulx|bzhi|andn|blsr|blsi|"
    r"blsmsk|pclmulqdq) ")
# The haswell kernel: simdjson's code for it, the walk (private to its file) and its factory.
KERNEL = re.compile(r"haswell|onepass::\(anonymous namespace\)", re.IGNORECASE)


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    # Each function's binding by its address: lower-case types are local symbols.
    local = set()
    symbols = subprocess.run(["nm", "--defined-only", binary], check=True, capture_output=True,
                             text=True).stdout
    for line in symbols.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in "tb":
            local.add(int(fields[0], 16))
    listing = subprocess.run(["objdump", "-d", "--no-show-raw-insn", "-C", binary],
                             check=True, capture_output=True, text=True).stdout
    function = None
    users = {}
    for line in listing.splitlines():
        header = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if header:
            function = (header.group(2), int(header.group(1), 16) in local)
        elif function and BEYOND_PORTABLE.search(line):
            users[function[0]] = function[1]
    strays = sorted(f for f, is_local in users.items() if not KERNEL.search(f) and not is_local)
    for f in strays:
        print("outside the haswell kernel, yet uses its instructions:", f)
    if not any(KERNEL.search(f) for f in users):
        print("no function uses the haswell kernel's instructions: is the kernel built?")
        return 1
    return 1 if strays else 0


if __name__ == "__main__":
    sys.exit(main())
