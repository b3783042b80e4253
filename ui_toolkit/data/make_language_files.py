#!/usr/bin/env python3
"""Builds the language files beside the program from their UTF-8 sources.

Each source strings/<Name>.txt holds "key=value" lines; the result <Name>.dat is an INI file in
UTF-16LE with a BOM and CR LF line ends, all texts in section "string", keys in the order of
strings/manifest.txt. A source that lacks a manifest key, repeats one or has one the manifest
does not list stops the build: every language file holds the same keys.
"""
import argparse
import os
import sys

LANGUAGES = ["English", "Deutsch", "French", "Spanish", "Japanese", "Portuguesa(Br)"]


def read_manifest(path):
    keys = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            keys.append(line.split("\t")[0].strip())
    return keys


def read_source(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if "=" not in line:
                sys.exit(f"{path}:{number}: no '=' in line")
            key, value = line.split("=", 1)
            key = key.strip()
            if key.lower() in (k.lower() for k in values):
                sys.exit(f"{path}:{number}: key {key} repeated")
            if "\r" in value:
                sys.exit(f"{path}:{number}: carriage return in value")
            values[key] = value
    return values


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    keys = read_manifest(os.path.join(args.sources, "manifest.txt"))
    os.makedirs(args.out, exist_ok=True)
    for name in LANGUAGES:
        source = os.path.join(args.sources, name + ".txt")
        values = read_source(source)
        missing = [k for k in keys if k not in values]
        unknown = [k for k in values if k not in keys]
        if missing or unknown:
            sys.exit(f"{source}: missing keys {missing}, keys not in the manifest {unknown}")
        lines = ["[string]"] + [f"{k}={values[k]}" for k in keys]
        text = "\r\n".join(lines) + "\r\n"
        target = os.path.join(args.out, name + ".dat")
        data = b"\xff\xfe" + text.encode("utf-16-le")
        # Rewritten only when changed, so that a rebuild keeps the file's time.
        if os.path.exists(target):
            with open(target, "rb") as f:
                if f.read() == data:
                    continue
        with open(target + ".tmp", "wb") as f:
            f.write(data)
        os.replace(target + ".tmp", target)


if __name__ == "__main__":
    main()
