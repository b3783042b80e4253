#!/usr/bin/env python3
"""Independent reader of scan-result files, for cross-checking the store.

usage: rsf_reader.py FILE OUTDIR
Checks the header (GUID, fixed word 8000, CRC-16/UMTS computed bit by bit), walks the blocks
from offset 132, and inflates every compressed piece on its own with zlib. Writes the plain
bytes of block N to OUTDIR/N.bin and prints a summary, one item a line:
  value V / name NAME / block TAG STORED / piece COMPRESSED(0|1) STORED_BYTES PLAIN_BYTES
Exits 1 with a message on anything malformed.
"""
import struct
import sys
import uuid
import zlib

FORMAT = uuid.UUID("1BB3F4EA-4305-4AB6-B4B8-244A33D913BB").bytes_le


def crc16_umts(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8005) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def main():
    path, outdir = sys.argv[1], sys.argv[2]
    data = open(path, "rb").read()
    if len(data) < 132:
        fail("short header")
    head = data[:132]
    fixed, crc, value, name_len = struct.unpack_from("<IIII", head, 16)
    if head[:16] != FORMAT or fixed != 8000:
        fail("bad header")
    if crc != crc16_umts(head[:20] + b"\0\0\0\0" + head[24:]):
        fail("bad header crc")
    lines = ["value %d" % value, "name " + head[32:32 + min(name_len, 100)].decode("latin-1")]
    pos = 132
    index = 0
    while pos < len(data):
        if pos + 36 > len(data):
            fail("short block header at %d" % pos)
        if data[pos:pos + 16] != FORMAT:
            fail("bad block header at %d" % pos)
        tag = str(uuid.UUID(bytes_le=data[pos + 16:pos + 32])).upper()
        (stored,) = struct.unpack_from("<I", data, pos + 32)
        body = data[pos + 36:pos + 36 + stored]
        if len(body) != stored:
            fail("block cut short at %d" % pos)
        plain = bytearray()
        lines.append("block %s %d" % (tag, stored))
        at = 0
        while at < stored:
            if at + 2 > stored:
                fail("piece header cut")
            (h,) = struct.unpack_from("<H", body, at)
            n = (h & 0x0FFF) + 1
            chunk = body[at + 2:at + 2 + n]
            if len(chunk) != n:
                fail("piece cut")
            if h & 0x8000:
                out = zlib.decompress(chunk)
                if len(out) > 4096:
                    fail("piece too long")
            else:
                out = chunk
            lines.append("piece %d %d %d" % (1 if h & 0x8000 else 0, n + 2, len(out)))
            plain += out
            at += n + 2
        with open("%s/%d.bin" % (outdir, index), "wb") as f:
            f.write(plain)
        pos += 36 + stored
        index += 1
    print("\n".join(lines))


if __name__ == "__main__":
    main()
