#!/usr/bin/env python3
"""Fails when the manual page lacks a log message the daemon can write or a metric it serves.

usage: manual_page_check.py SOURCE_DIR MANUAL_PAGE

The texts come from the code: the first string literal of each Log/Logf/LogWarning[f]/LogError[f]
call in src/ (or the literal of the named constant it is given), the lines that reach the log
through a sink (the loss report's emit, the configuration's warnings and reload lines, every
"config warning: " text), the texts
of the failures that the catchers log whole, and every tolvaren_* name of the metrics endpoint.
A placeholder ({} or {:...}) stands for any text on the manual's line (%d, %s, or a figure); of a
message of several lines, the first line counts.
"""

import pathlib
import re
import sys

LITERAL = r'"(?:[^"\\]|\\.)*"'
# One argument's literal: adjacent literals, as C++ joins them.
LITERALS = rf'((?:{LITERAL}\s*)+)'
LOG_CALL = re.compile(rf'\bLog(?:Warning|Error)?f?\(\s*(?:fmt::format\(\s*)?(?:{LITERALS}|(k\w+))')
SINK_CALL = re.compile(
    rf'\b(?:emit|warnings\.push_back|lines\.push_back|lines\.emplace_back)\(\s*(?:fmt::format\(\s*)?'
    + LITERALS)
FAILURE_CALL = re.compile(rf'\bFailure\(\s*(?:fmt::format\(\s*)?{LITERALS}')
# The configuration's warnings are built where the value is checked and logged by whoever reads it.
CONFIG_WARNING = re.compile(rf'((?:"config warning: (?:[^"\\]|\\.)*"\s*)(?:{LITERAL}\s*)*)')
CONSTANT = re.compile(rf'\b(k\w+)\s*(?:\[\])?\s*=\s*{LITERALS}')
METRIC = re.compile(r'"(tolvaren_[a-z0-9_]+|process_[a-z0-9_]+)')

# Failure texts that are not whole log lines: the reason inside a message the page lists ("failed
# to read config file: %s", "error to router slave request: %s", "data server connection error
# (%s: %s)"), or texts of code that only the tools run.
REASON_FILES = {'utils/config.cpp', 'protocol/types/base/raw_reader.cpp', 'agent/intake/new_data.cpp',
                'agent/intake/slave.cpp'}
REASONS = {'no such port'}


def join_literals(text):
    parts = re.findall(LITERAL, text)
    return ''.join(bytes(p[1:-1], 'utf-8').decode('unicode_escape') for p in parts)


def messages(src):
    constants = {}
    for path in src.rglob('*'):
        if path.suffix in ('.cpp', '.h'):
            for name, value in CONSTANT.findall(path.read_text()):
                constants[name] = join_literals(value)
    found = {}
    for path in sorted(src.rglob('*')):
        if path.suffix not in ('.cpp', '.h') or path.name in ('log.h', 'log.cpp'):
            continue
        rel = path.relative_to(src).as_posix()
        code = path.read_text()
        for literals, constant in LOG_CALL.findall(code):
            text = join_literals(literals) if literals else constants.get(constant)
            if text is not None:
                found.setdefault(text, rel)
        for literals in SINK_CALL.findall(code) + CONFIG_WARNING.findall(code):
            found.setdefault(join_literals(literals), rel)
        if rel not in REASON_FILES:
            for literals in FAILURE_CALL.findall(code):
                text = join_literals(literals)
                if text not in REASONS:
                    found.setdefault(text, rel)
    return found


def metrics(src):
    found = {}
    for path in sorted((src / 'agent' / 'ops').glob('metrics*.cpp')):
        for name in METRIC.findall(path.read_text()):
            found.setdefault(name, path.relative_to(src).as_posix())
    return found


def plain(roff):
    """The page's text, one output line per source line, without the font requests."""
    lines = []
    for line in roff.splitlines():
        line = re.sub(r'^\.(?:B|BR|RB|I|IR|RI|TQ|TP)\b ?', '', line)
        if line.startswith('.'):
            continue
        # Alternating fonts: the words are joined without the quotes.
        line = re.sub(r'"([^"]*)"', r'\1', line)
        line = line.replace('\\-', '-').replace('\\e', '\\').replace('\\(em', '-')
        line = line.replace('\\(dq', '"')
        line = re.sub(r'\\f[BIRP]', '', line)
        lines.append(line)
    return lines


def pattern(message):
    first = message.split('\n', 1)[0].strip()
    if not first.strip('{}: '):
        return None  # only placeholders: nothing to look for
    pieces = re.split(r'\{[^{}]*\}', first)
    return re.compile('.*?'.join(re.escape(p) for p in pieces))


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    src, page = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    lines = plain(page.read_text())
    text = '\n'.join(lines)
    missing = []
    for message, where in sorted(messages(src).items()):
        p = pattern(message)
        if p and not any(p.search(line) for line in lines):
            missing.append(f'log message "{message.splitlines()[0] if message else message}" ({where})')
    for name, where in sorted(metrics(src).items()):
        if not re.search(rf'\b{re.escape(name)}\b', text):
            missing.append(f'metric {name} ({where})')
    for m in missing:
        print(f'{page.name} lacks the {m}')
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
