"""many_headers.py COUNT HOSTILE CONTROL: two bootloader files of the same
size. HOSTILE is a 64-bit executable with COUNT program headers, counted
through PN_XNUM in section 0, all at 0x4c000 but without memory except the
last, whose 16 bytes are 0..15. CONTROL has one header for the same 16 bytes
and zeros for the rest."""
import struct
import sys

count, hostile, control = int(sys.argv[1]), sys.argv[2], sys.argv[3]
PH = struct.Struct("<IIQQQQQQ")
section_offset = 64 + PH.size * count
data_offset = section_offset + 64


def header(phnum, shoff, shnum):
    return (b"\x7fELF\x02\x01\x01" + bytes(9) +
            struct.pack("<HHIQQQIHHHHHH", 2, 0, 1, 0x4C000, 64, shoff, 0, 64, PH.size, phnum, 64, shnum, 0))


empty = PH.pack(1, 5, 0, 0x4C000, 0x4C000, 0, 0, 8)
last = PH.pack(1, 5, data_offset, 0x4C000, 0x4C000, 16, 16, 8)
section0 = struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 0, 0, count, 0, 0)
body = header(0xFFFF, section_offset, 1) + empty * (count - 1) + last + section0 + bytes(range(16))
with open(hostile, "wb") as out:
    out.write(body)
one = header(1, 0, 0) + PH.pack(1, 5, 120, 0x4C000, 0x4C000, 16, 16, 8) + bytes(range(16))
with open(control, "wb") as out:
    out.write(one + bytes(len(body) - len(one)))
