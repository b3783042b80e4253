#!/usr/bin/env python3
"""Writes COUNT small files of 1-100 KB into FOLDER: gzip files, web pages, PNG pictures and PDF
documents in turn, most of them small, as a used disk of a web site or a mail folder holds them.
Seeded: the same files every time.

usage: carving_small_files.py FOLDER COUNT
"""
import gzip
import os
import random
import struct
import sys
import zlib

out, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(61)
words = ("carve recover sector cluster volume record folder picture document page index "
         "letter archive number table column header footer report summary note").split()


def text(n):
    parts, size = [], 0
    while size < n:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(4, 14))) + ".\n"
        parts.append(line)
        size += len(line)
    return "".join(parts)[:n]


def html(n):
    body = text(max(n - 120, 16)).replace("\n", "</p>\n<p>")
    return ("<!DOCTYPE html>\n<html><head><title>page</title></head><body>\n<p>" + body +
            "</p>\n</body></html>\n").encode()


def png(n):
    # Rows of noisy colour, so that the deflated data lands near n bytes.
    width = 64
    height = max(2, n // (width * 3) + 1)
    raw = b"".join(b"\0" + bytes(rng.getrandbits(8) & 0xF0 for _ in range(width * 3)) for _ in range(height))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def pdf(n):
    # A one-page document with a text stream; its cross-reference table gives every object's
    # offset, as a PDF writer's does.
    lines = text(max(n - 700, 16)).replace("\\", " ").replace("(", " ").replace(")", " ")
    stream = ("BT /F1 10 Tf 40 800 Td (" + lines.replace("\n", ") Tj T* (") + ") Tj ET").encode()
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
               b"/Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d >>\nstream\n" % len(stream) + stream + b"\nendstream",
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    body = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, o in enumerate(objects):
        offsets.append(len(body))
        body += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(body)
    body += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    body += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    body += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return body


for i in range(count):
    kind = i % 4
    n = int(1000 * (100 ** rng.random()))  # 1 to 100 KB, most of them small
    if kind == 0:
        name, data = "note%04d.txt.gz" % i, gzip.compress(text(n * 3).encode(), 6, mtime=0)
    elif kind == 1:
        name, data = "page%04d.html" % i, html(n)
    elif kind == 2:
        name, data = "picture%04d.png" % i, png(n)
    else:
        name, data = "letter%04d.pdf" % i, pdf(n)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
