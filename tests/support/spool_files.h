#pragma once

// A spool data file written out by hand, for the tests of what reads one.

namespace tolvaren::testing {

// One block stored as is, holding the command "AB": the file header is bytes 0-15, the block
// header 16-51, the payload 52-61.
inline constexpr char kHandWrittenSpoolFile[] =
    "54 56 53 50 4F 4F 4C 0A  00 00 00 01  00 00 00 00"   // "TVSPOOL\n", version 1
    "53 42 4C 4B  00 00 00 00  00 00 00 0A  00 00 00 0A"  // "SBLK", as is, 10 stored, 10 raw
    "00 00 00 01  00 00 01 8B CF E5 68 00"                // 1 command, 1700000000000 ms
    "41 70 C4 36  22 2D EF F2"                            // payload crc, header crc
    "00 00 00 02  30 69 4C 07  41 42";                    // length 2, crc32("AB"), "AB"

}  // namespace tolvaren::testing
