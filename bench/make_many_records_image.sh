#!/bin/sh
# Makes an NTFS image with more than 100,000 $MFT records for recovery_bench: FILES files (default
# 110000) in folders of 1000, small ones resident and the others one to three clusters, then
# every seventh file and one whole folder deleted. Needs root, mkntfs and ntfs-3g (FUSE).
#   make_many_records_image.sh IMAGE [FILES]
set -eu
if [ $# -lt 1 ]; then
  echo "usage: $0 IMAGE [FILES]" >&2
  exit 0
fi
IMG=$1
FILES=${2:-110000}
rm -f "$IMG"
truncate -s 2G "$IMG"
mkntfs -F -Q -q -c 4096 -L MANY "$IMG"
MNT=$(mktemp -d)
ntfs-3g "$IMG" "$MNT"
trap 'fusermount -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null || true; rmdir "$MNT" 2>/dev/null || true' EXIT
python3 - "$MNT" "$FILES" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
for i in range(total):
    d = os.path.join(root, "d%03d" % (i // 1000))
    if i % 1000 == 0:
        os.mkdir(d)
    size = (i * 2654435761) % 12000
    with open(os.path.join(d, "file%06d.dat" % i), "wb") as f:
        f.write(bytes([(i + k) & 0xFF for k in range(256)]) * (size // 256) + b"x" * (size % 256))
for i in range(0, total, 7):
    os.unlink(os.path.join(root, "d%03d" % (i // 1000), "file%06d.dat" % i))
last = os.path.join(root, "d%03d" % ((total - 1) // 1000))
for name in os.listdir(last):
    os.unlink(os.path.join(last, name))
os.rmdir(last)
PY
sync
fusermount -u "$MNT" 2>/dev/null || umount "$MNT"
trap - EXIT
rmdir "$MNT"
echo "made $IMG"
