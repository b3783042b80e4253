#!/bin/sh
# Makes a disk image for `recovery_bench complete --only ext2`: SIZE_MIB (default 1280) of random
# bytes with a zeroed first MiB (no partition table), an ext2 volume (1 KiB blocks) of 128 MiB at
# sector 2048 and an ext3 volume (4 KiB blocks) of 256 MiB after it, each holding FILES files
# (default 2000) in folders of 100 made by mke2fs -d, every tenth file then removed by debugfs.
# Needs mke2fs and debugfs only (no root).
#   make_ext2_complete_image.sh IMAGE [FILES] [SIZE_MIB]
set -eu
. "$(dirname "$0")/image_common.sh"
image_arguments 2000 400 "$@"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
python3 - "$WORK/tree" "$FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(17)
os.mkdir(root)
for i in range(total):
    d = os.path.join(root, "dir%03d" % (i // 100))
    if i % 100 == 0:
        os.mkdir(d)
    size = rng.choice([rng.randrange(1, 700), rng.randrange(700, 20000), rng.randrange(20000, 120000)])
    with open(os.path.join(d, "file%05d.bin" % i), "wb") as f:
        f.write(rng.randbytes(size))
PY
RM="$WORK/rm.txt"
i=0
while [ "$i" -lt "$FILES" ]; do
  printf 'rm /dir%03d/file%05d.bin\n' $((i / 100)) "$i" >> "$RM"
  i=$((i + 10))
done
mke2fs -q -F -t ext2 -b 1024 -I 128 -d "$WORK/tree" "$WORK/ext2.img" 128M
debugfs -w -f "$RM" "$WORK/ext2.img" > /dev/null 2>&1
mke2fs -q -F -t ext3 -b 4096 -I 128 -d "$WORK/tree" "$WORK/ext3.img" 256M
debugfs -w -f "$RM" "$WORK/ext3.img" > /dev/null 2>&1
random_disk "$IMG" "$SIZE_MIB"
dd if="$WORK/ext2.img" of="$IMG" bs=1M seek=1 conv=notrunc status=none
dd if="$WORK/ext3.img" of="$IMG" bs=1M seek=130 conv=notrunc status=none
echo "ext2 at sector 2048, ext3 at sector $((130 * 2048)) of $IMG"
