#!/bin/sh
# Makes a disk image for `recovery_bench complete`: SIZE_MIB (default 1280) of random bytes with
# a zeroed first MiB (no partition table) and an NTFS volume of 256 MiB at sector 2048 holding
# FILES files (default 3000) in folders of 100, every tenth file and one whole folder then
# deleted. Needs root, mkntfs and ntfs-3g (FUSE).
#   make_complete_image.sh IMAGE [FILES] [SIZE_MIB]
set -eu
. "$(dirname "$0")/image_common.sh"
image_arguments 3000 260 "$@"
VOL=$(mktemp "${IMG}.volume.XXXXXX")
MNT=$(mktemp -d)
cleanup() {
  fusermount -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null || true
  rmdir "$MNT" 2>/dev/null || true
  rm -f "$VOL"
}
trap cleanup EXIT
rm -f "$VOL"
truncate -s 256M "$VOL"
mkntfs -F -Q -q -p 2048 -H 255 -S 63 -c 4096 -L COMPLETE "$VOL"
ntfs-3g "$VOL" "$MNT"
python3 - "$MNT" "$FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(13)
for i in range(total):
    d = os.path.join(root, "dir%03d" % (i // 100))
    if i % 100 == 0:
        os.mkdir(d)
    size = rng.choice([rng.randrange(1, 700), rng.randrange(700, 20000), rng.randrange(20000, 120000)])
    with open(os.path.join(d, "file%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(size))
for i in range(0, total, 10):
    os.unlink(os.path.join(root, "dir%03d" % (i // 100), "file%05d.bin" % i))
last = os.path.join(root, "dir%03d" % ((total - 1) // 100))
for name in os.listdir(last):
    os.unlink(os.path.join(last, name))
os.rmdir(last)
PY
sync
fusermount -u "$MNT" 2>/dev/null || umount "$MNT"
rm -f "$IMG"
# Whole 4 MiB steps of random bytes.
random_disk "$IMG" $((SIZE_MIB / 4 * 4))
dd if="$VOL" of="$IMG" bs=1M seek=1 conv=notrunc status=none
echo "made $IMG"
