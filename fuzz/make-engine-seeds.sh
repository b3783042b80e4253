#!/bin/bash
# Makes the seed volumes of the engine's fuzz drivers with the real tools: small volumes with a
# few folders, long names and a deleted file, cut to the bytes that hold their structures.
#   fuzz/make-engine-seeds.sh OUT_DIR [CUT_BYTES]
# The checked-in seeds under fuzz/corpus/ were made with the default cut (64 KiB); a larger cut
# keeps more of each volume for longer fuzzing runs.
set -euo pipefail
out=$1
cut=${2:-65536}
work=$(mktemp -d)
trap 'umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$out"/{ntfs,fat,exfat,ext2,partitions,ntfs-records} "$work/mnt"

# Drops the zero tail of the first $cut bytes (or of the first $3).
emit() {
  python3 - "$1" "$2" "${3:-$cut}" <<'PY'
import sys
src, dst, cut = sys.argv[1], sys.argv[2], int(sys.argv[3])
data = open(src, 'rb').read()[:cut]
open(dst, 'wb').write(data.rstrip(b'\0') or b'\0')
PY
}

populate() {  # $1 = mounted folder
  mkdir -p "$1/Documents/Letters with a long name" "$1/many"
  for i in $(seq 1 40); do echo "file $i" > "$1/many/entry number $i.txt"; done
  head -c 9000 /dev/urandom > "$1/Documents/report.bin"
  echo hello > "$1/Documents/Letters with a long name/note.txt"
  echo gone > "$1/deleted file.txt"
  sync
  rm "$1/deleted file.txt" "$1/many/entry number 7.txt"
}

# NTFS, 512-byte clusters: the MFT starts 16 KiB in; the driver puts files from record 64 on, so
# the seed keeps twice the default cut.
truncate -s 2M "$work/ntfs.img"
mkntfs -F -Q -q -c 512 -s 512 -H 1 -S 1 -L seed "$work/ntfs.img" >/dev/null 2>&1
ntfs-3g "$work/ntfs.img" "$work/mnt"
populate "$work/mnt"
umount "$work/mnt"
emit "$work/ntfs.img" "$out/ntfs/c512.img" $((cut * 2))

# NTFS on 4 KiB sectors (4 KiB records): the system files' records only.
truncate -s 4M "$work/ntfs4k.img"
mkntfs -F -Q -q -s 4096 -c 4096 -H 1 -S 1 -L seed "$work/ntfs4k.img" >/dev/null 2>&1
emit "$work/ntfs4k.img" "$out/ntfs/s4096.img" $((16384 + 20 * 4096))

# FAT16 on 4 KiB sectors, empty (mtools cannot fill it).
rm -f "$work/fat4k.img"
mkfs.fat -C -S 4096 -s 1 -F 16 -n SEED "$work/fat4k.img" 20000 >/dev/null
emit "$work/fat4k.img" "$out/fat/fat16-s4096.img"

# FAT12 and FAT16.
for kind in 12:160 16:4200; do
  bits=${kind%%:*}; kib=${kind##*:}
  rm -f "$work/fat.img"
  mkfs.fat -C -F "$bits" -s 1 -n SEED "$work/fat.img" "$kib" >/dev/null
  export MTOOLS_SKIP_CHECK=1
  mmd -i "$work/fat.img" ::/Documents "::/Documents/Letters with a long name" ::/many
  for i in $(seq 1 20); do echo "file $i" | mcopy -i "$work/fat.img" - "::/many/entry number $i.txt"; done
  echo gone | mcopy -i "$work/fat.img" - "::/deleted file.txt"
  mdel -i "$work/fat.img" "::/deleted file.txt"
  emit "$work/fat.img" "$out/fat/fat$bits.img"
done

# exFAT.
truncate -s 1M "$work/exfat.img"
mkfs.exfat -L seed -c 512 -b 4096 "$work/exfat.img" >/dev/null
loop=$(losetup -f --show "$work/exfat.img")
mount.exfat-fuse "$loop" "$work/mnt" >/dev/null
populate "$work/mnt"
umount "$work/mnt"
losetup -d "$loop"
emit "$work/exfat.img" "$out/exfat/c512.img"

# ext2 and ext3, 1 KiB blocks.
for fs in ext2 ext3; do
  rm -f "$work/$fs.img"
  opts=""
  [ "$fs" = ext3 ] && opts="-j -J size=1"
  mke2fs -q -F -t "$fs" -b 1024 -N 64 -m 0 $opts "$work/$fs.img" 4096
  mount -o loop "$work/$fs.img" "$work/mnt"
  populate "$work/mnt"
  umount "$work/mnt"
  emit "$work/$fs.img" "$out/ext2/$fs.img"
done

# Partition tables: MBR with an extended chain, and GPT (sfdisk).
truncate -s 256K "$work/mbr.img"
printf 'label: dos\ngrain: 512\n32,32,83\n64,400,5\n66,16,7\n84,16,c\n102,16,83\n' | sfdisk -q "$work/mbr.img"
emit "$work/mbr.img" "$out/partitions/mbr-ebr.img"
truncate -s 8M "$work/gpt.img"
printf 'label: gpt\n2048,2048,L\n4096,4096,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' | sfdisk -q "$work/gpt.img"
python3 - "$work/gpt.img" "$out/partitions/gpt.img" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
# The primary header and entries only: the backup at the disk's end is left to the fuzzer.
open(sys.argv[2], 'wb').write(data[:34 * 512])
PY

# Carved files: one small file of each of a few common kinds, whole.
mkdir -p "$out/carve"
python3 - "$out/carve" <<'PY'
import gzip, io, struct, sys, tarfile, wave, zipfile, zlib
out = sys.argv[1]
def put(name, data):
    open(out + "/" + name, "wb").write(data)
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
rows = b"".join(b"\0" + bytes((x * 7 + y) & 0xFF for x in range(24)) for y in range(8))
put("tiny.png", b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0))
    + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
put("tiny.gif", b"GIF89a\x02\x00\x02\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x02\x00\x02\x00"
    b"\x00\x02\x02\x84\x51\x00;")
pixels = bytes(range(48))
put("tiny.bmp", b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54)
    + struct.pack("<IiiHHIIiiII", 40, 4, 4, 24, 1, 0, len(pixels), 2835, 2835, 0, 0)[:40] + pixels)
z = io.BytesIO()
with zipfile.ZipFile(z, "w", zipfile.ZIP_DEFLATED) as f:
    f.writestr("a.txt", "hello " * 40)
    f.writestr("dir/b.txt", "world")
put("tiny.zip", z.getvalue())
put("tiny.gz", gzip.compress(b"some text " * 50, mtime=0))
t = io.BytesIO()
with tarfile.open(fileobj=t, mode="w", format=tarfile.USTAR_FORMAT) as f:
    info = tarfile.TarInfo("a.txt"); body = b"tar body\n" * 10; info.size = len(body); info.mtime = 0
    f.addfile(info, io.BytesIO(body))
put("tiny.tar", t.getvalue())
w = io.BytesIO()
with wave.open(w, "wb") as f:
    f.setnchannels(1); f.setsampwidth(1); f.setframerate(8000); f.writeframes(bytes(range(200)))
put("tiny.wav", w.getvalue())
put("tiny.pdf", b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
    b"xref\n0 3\n0000000000 65535 f \n0000000009 00000 n \n0000000052 00000 n \n"
    b"trailer<</Size 3/Root 1 0 R>>\nstartxref\n101\n%%EOF\n")
put("tiny.jpg", bytes.fromhex("ffd8ffe000104a46494600010100000100010000ffdb004300") + bytes([8] * 64)
    + bytes.fromhex("ffc0000b080001000101011100ffc4001f0000010501010101010100000000000000000102030405060708090a0b"
                    "ffda0008010100003f00d2cf20ffd9"))
put("tiny.mid", b"MThd" + struct.pack(">IHHH", 6, 0, 1, 96) + b"MTrk" + struct.pack(">I", 12)
    + b"\x00\x90\x3c\x40\x60\x80\x3c\x40\x00\xff\x2f\x00")
PY

# A dynamic-disk database: the configuration area (VMDB and its VBLK records) of the first member
# of a two-disk group with a simple, a spanned and a striped volume.
mkdir -p "$out/ldm" "$work/ldm"
python3 "$(dirname "$0")/../tests/fixtures/ldmgen.py" "$work/ldm" '{"sector": 512, "group": "SeedDg0",
 "disk_bytes": 4194304, "disks": [{"layout": "mbr"}, {"layout": "gpt"}], "volumes": [
  {"num": 1, "name": "Volume1", "kind": "simple", "size": 1024, "content": "stamp", "ptype": 7,
   "plexes": [[{"disk": 0, "size": 1024, "offset": 0}]]},
  {"num": 2, "name": "Volume2", "kind": "spanned", "size": 2048, "content": "stamp", "ptype": 7,
   "plexes": [[{"disk": 0, "size": 1024, "offset": 1024}, {"disk": 1, "size": 1024, "offset": 0}]]},
  {"num": 3, "name": "Volume3", "kind": "striped", "size": 1024, "content": "stamp", "ptype": 7,
   "plexes": [[{"disk": 0, "size": 512, "offset": 2048, "index": 0},
               {"disk": 1, "size": 512, "offset": 1024, "index": 1}]]}]}' >/dev/null
python3 - "$work/ldm/member-0.img" "$out/ldm/member-0-config.bin" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read()
start = d.find(b'VMDB')
open(sys.argv[2], 'wb').write(d[start:d.rfind(b'VBLK') + 128])
PY
