#!/bin/sh
# Makes a disk image for `recovery_bench complete IMAGE --only fat`: SIZE_MIB (default 1280) of
# random bytes with a zeroed first MiB (no partition table), a FAT16 volume of 200 MiB at sector
# 2048 and a FAT32 volume of 512 MiB after it, each holding FILES files (default 3000) in folders
# of 100, every tenth file and one whole folder then deleted. Needs mkfs.fat and mtools.
#   make_fat_complete_image.sh IMAGE [FILES] [SIZE_MIB]
set -eu
. "$(dirname "$0")/image_common.sh"
image_arguments 3000 740 "$@"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 - "$WORK/tree" "$FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
# Many files get smaller ones, so that they fit the volumes.
scale = min(1.0, 3000.0 / total)
for i in range(total):
    d = os.path.join(root, "Folder %03d" % (i // 100))
    if i % 100 == 0:
        os.makedirs(d)
    size = rng.choice([rng.randrange(1, 700), rng.randrange(700, 20000), rng.randrange(20000, 120000)])
    size = max(1, int(size * scale))
    with open(os.path.join(d, "A file with a long name %05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(size))
PY
export MTOOLS_SKIP_CHECK=1 TZ=UTC
make_volume() {  # VOLUME BITS MIB
  rm -f "$1"
  truncate -s "${3}M" "$1"
  mkfs.fat -F "$2" -n "BENCH$2" "$1" >/dev/null
  mcopy -s -m -i "$1" "$WORK/tree/"* ::/
  i=0
  while [ "$i" -lt "$FILES" ]; do
    mdel -i "$1" "::/Folder $(printf %03d $((i / 100)))/A file with a long name $(printf %05d "$i").bin"
    i=$((i + 10))
  done
  mdeltree -i "$1" "::/Folder 001"
}
make_volume "$WORK/fat16" 16 200
make_volume "$WORK/fat32" 32 512
rm -f "$IMG"
random_disk "$IMG" "$SIZE_MIB"
dd if="$WORK/fat16" of="$IMG" bs=512 seek=2048 conv=notrunc status=none
dd if="$WORK/fat32" of="$IMG" bs=512 seek=$((2048 + 200 * 2048)) conv=notrunc status=none
echo "FAT16 at 2048, FAT32 at $((2048 + 200 * 2048)); $SIZE_MIB MiB"
