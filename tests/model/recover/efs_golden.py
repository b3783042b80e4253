#!/usr/bin/env python3
"""Builds the EFS raw backup stream of a file from its $EFS blob and its ciphertext, straight
from the layout tables (file header, $EFS, data stream header, blocks of a 512-byte header and
at most 64 KiB of data). Usage: efs_golden.py EFS CIPHERTEXT FILE_SIZE OUT"""
import struct
import sys


def tag(text):
    return text.encode("utf-16-le")


def main():
    efs = open(sys.argv[1], "rb").read()
    data = open(sys.argv[2], "rb").read()
    size = int(sys.argv[3])
    out = bytearray()
    out += struct.pack("<I", 0x100) + tag("ROBS") + bytes(8)
    out += struct.pack("<I", 30) + tag("NTFS") + struct.pack("<I", 0) + bytes(8)
    out += struct.pack("<I", 2) + struct.pack("<H", 0x1910)
    out += struct.pack("<I", len(efs) + 16) + tag("GURE") + struct.pack("<I", 0)
    assert len(out) == 66
    out += efs
    stream = struct.pack("<I", 42) + tag("NTFS") + struct.pack("<I", 0) + bytes(8)
    stream += struct.pack("<I", 14) + tag("::$DATA")
    assert len(stream) == 42
    out += stream
    left = size
    number = 0
    for at in range(0, len(data), 65536):
        block = data[at:at + 65536]
        mine = min(len(block), left)
        head = struct.pack("<I", len(block) + 512) + tag("GURE") + bytes(6)
        head += struct.pack("<H", number) + bytes(4) + struct.pack("<I", 496)
        head += struct.pack("<II", mine, mine) + bytes([0, 0, 0x10, 0x10, 0x0B, 1, 1, 0])
        head += struct.pack("<I", len(block))
        head += bytes(512 - len(head))
        out += head + block
        left -= mine
        number += 1
    open(sys.argv[4], "wb").write(out)


if __name__ == "__main__":
    main()
