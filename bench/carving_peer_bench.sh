#!/usr/bin/env bash
# Carving against the open-source carver of the Debian package testdisk, on one image of real
# files: whole-process wall time of `recovery_bench complete IMAGE --raw --no-reference TARGET`
# against `photorec /d OUTDIR /cmd IMAGE partition_none,search`, both recovering what they find
# (--no-reference: the bench's own warm reads of the image, 1 GiB for a 256 MiB image, are no part
# of the program's work and stay out of the time).
#
#   carving_peer_bench.sh make IMAGE [MiB]   lays real files made by the Debian tools (the carving
#                                            tests' photos, pictures, archives, songs, videos,
#                                            fonts, drawings, web pages, and a few large photos,
#                                            songs and videos) end to end into IMAGE (default
#                                            256 MiB), each at a 4 KiB boundary, with a little
#                                            random free space between some of them
#   carving_peer_bench.sh make-small IMAGE [FILES]
#                                            makes IMAGE a 512 MiB NTFS volume (mkntfs, filled
#                                            through ntfs-3g) holding FILES (default 1,500) small
#                                            files of 1-100 KB (carving_small_files.py: gzip
#                                            files, web pages, PNG pictures, PDF documents);
#                                            run it with NVK_BENCH_ONLY=none, carving alone
#   carving_peer_bench.sh run IMAGE [ROUNDS] runs both ROUNDS times (default 3), in turns, each
#                                            into a fresh folder, the image warm in the page cache
#
# Any image serves for run (also one from `carving_bench make` and `plant-media`). The programs
# come from $NVK_BENCH_BIN (default build/plain/bin of this tree); photorec from the PATH
# (`apt-get install testdisk`). The folders are made under $TMPDIR (default /tmp) and removed.
# The figure is our time over the peer's, the median of the rounds; target <= 0.5. Our side
# writes the recovered files out to the target's disk before it ends (syncfs), the peer leaves
# them in the page cache: ratio_on_disk times each side until `sync -f` of its folder returns.
# The machine's load average is printed beside every round, since a busy machine slows both
# sides unevenly.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
tree=$(dirname "$here")

usage() {
  echo "usage: $0 make IMAGE [MiB]" >&2
  echo "       $0 make-small IMAGE [FILES]" >&2
  echo "       $0 run IMAGE [ROUNDS]" >&2
  exit "${1:-0}"
}

# The Debian python, whose modules (mido, ezdxf, olefile) the sample makers use.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
work=
trap 'if [ -n "$work" ]; then rm -rf "$work"; fi' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }

now_ns() { date +%s%N; }

make_image() {
  local image=$1 mib=${2:-256}
  work=$(mktemp -d "${TMPDIR:-/tmp}/nvk-peer-make.XXXXXX")
  mkdir -p "$work/files" "$work/media"
  echo "making the real files in $work"
  "$py" "$tree/tests/fixtures/mediasamples.py" "$work/media" >"$work/media.list"
  "$py" "$tree/tests/fixtures/carvesamples.py" "$work/pictures.pack" >/dev/null
  # A few files of the sizes a camera or a phone writes.
  local convert=convert
  [ -x /usr/bin/convert-im6.q16 ] && convert=/usr/bin/convert-im6.q16
  local big=$work/files
  "$convert" -seed 11 -size 3000x2000 plasma:fractal -quality 92 "$big/large_photo.jpg"
  "$convert" -seed 12 -size 1600x1200 plasma:fractal "$big/large_picture.png"
  "$convert" -seed 13 -size 1200x900 plasma:fractal -compress lzw "$big/large_scan.tif"
  ffmpeg -loglevel error -f lavfi -i testsrc=duration=20:size=640x360:rate=25 -f lavfi \
    -i sine=frequency=440:duration=20 -c:v mpeg4 -q:v 4 -c:a aac -shortest "$big/large_clip.mp4"
  sox -n -r 44100 -c 2 -b 16 "$big/large_song.wav" synth 30 sine 330 sine 440
  lame --quiet -b 192 "$big/large_song.wav" "$big/large_song.mp3"
  "$py" - "$tree" "$big/manual.txt" <<'EOF'
import sys
with open(sys.argv[2], "w") as f:
    for i in range(200000):
        f.write("NAME\n  carve - line %d of a manual page, options -a -b -c and files\n" % i)
EOF
  gzip -k -6 "$big/manual.txt"
  (cd "$big" && zip -q -9 manual.zip manual.txt)
  rm -f "$big/manual.txt"
  "$py" - "$work" "$image" "$mib" <<'EOF'
import os, random, struct, sys
work, image, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
files = []
for line in open(os.path.join(work, "media.list")):
    name = line.split("\t")[0]
    files.append((name, open(os.path.join(work, "media", name), "rb").read()))
pack = open(os.path.join(work, "pictures.pack"), "rb").read()
assert pack[:8] == b"NVKSAMP1"
n = struct.unpack("<Q", pack[8:16])[0]
data = 16 + n
for row in pack[16:16 + n].decode().splitlines():
    cols = row.split("\t")
    at, size = int(cols[-2]), int(cols[-1])
    files.append((cols[0], pack[data + at:data + at + size]))
for name in sorted(os.listdir(os.path.join(work, "files"))):
    files.append((name, open(os.path.join(work, "files", name), "rb").read()))
rng = random.Random(53)
total = mib * 1024 * 1024
placed = 0
with open(image, "wb") as out:
    out.truncate(total)
    at = 1024 * 1024  # no partition table, no boot sector
    while True:
        order = files[:]
        rng.shuffle(order)
        wrote = False
        for name, body in order:
            gap = 4096 * rng.choice([0, 0, 0, 1, 3, 16])
            if at + gap + len(body) > total:
                continue
            if gap:
                out.seek(at)
                out.write(bytes(rng.getrandbits(8) for _ in range(64)) * (gap // 64))
            at += gap
            out.seek(at)
            out.write(body)
            at = (at + len(body) + 4095) // 4096 * 4096
            placed += 1
            wrote = True
        if not wrote:
            break
print("wrote %s: %d MiB, %d files of %d kinds" % (image, mib, placed, len(files)))
EOF
}

make_small_image() {
  local image=$1 count=${2:-1500}
  work=$(mktemp -d "${TMPDIR:-/tmp}/nvk-peer-small.XXXXXX")
  mkdir -p "$work/files" "$work/mnt"
  echo "making $count small files in $work"
  "$py" "$here/carving_small_files.py" "$work/files" "$count"
  rm -f "$image"
  truncate -s 512M "$image"
  mkntfs -q -F -Q "$image"
  ntfs-3g "$image" "$work/mnt"
  local failed=0
  cp -r "$work/files" "$work/mnt/files" || failed=1
  umount "$work/mnt" || failed=1
  [ "$failed" = 0 ] || { echo "writing the files into the volume failed" >&2; exit 1; }
  echo "wrote $image: 512 MiB NTFS volume, $(find "$work/files" -type f | wc -l) files of" \
    "$(du -sk "$work/files" | cut -f1) KiB"
}

# NVK_BENCH_ONLY: the complete scan's searchers, as --only takes them (none: carving alone).
run_ours() {
  local only=()
  [ -n "${NVK_BENCH_ONLY:-}" ] && only=(--only "$NVK_BENCH_ONLY")
  "$bin/recovery_bench" complete "$image" "${only[@]}" --raw --no-reference "$1" >"$1.log" 2>&1
}

run_peer() {
  (cd "$1" && photorec /d "$1/recup" /cmd "$image" partition_none,search </dev/null >"$1.log" 2>&1)
}

count_files() { find "$1" -type f ! -name report.xml ! -name '*.log' | wc -l; }
count_bytes() { find "$1" -type f ! -name report.xml ! -name '*.log' -printf '%s\n' | awk '{s+=$1} END {print s+0}'; }

run_rounds() {
  image=$(readlink -f "$1")
  local rounds=${2:-3}
  bin=${NVK_BENCH_BIN:-$tree/build/plain/bin}
  [ -f "$image" ] || { echo "no image $image" >&2; exit 2; }
  [ -x "$bin/recovery_bench" ] || { echo "no $bin/recovery_bench: build the plain build first" >&2; exit 2; }
  command -v photorec >/dev/null || { echo "no photorec: apt-get install testdisk" >&2; exit 2; }
  work=$(mktemp -d "${TMPDIR:-/tmp}/nvk-peer-run.XXXXXX")
  cat "$image" >/dev/null
  echo "image $image, $(($(stat -c %s "$image") / 1048576)) MiB; load $(load)"
  local ratios=() disk_ratios=()
  for ((r = 1; r <= rounds; ++r)); do
    local ours_s peer_s ours_sync peer_sync t ours_dir=$work/ours.$r peer_dir=$work/peer.$r
    mkdir -p "$ours_dir" "$peer_dir"
    local before
    before=$(load)
    # In turns, so that neither side always runs right after the other has filled the caches.
    for side in $( ((r % 2)) && echo "ours peer" || echo "peer ours"); do
      t=$(now_ns)
      if [ "$side" = ours ]; then
        run_ours "$ours_dir" || { echo "recovery_bench failed:" >&2; tail -5 "$ours_dir.log" >&2; exit 1; }
        ours_s=$(( $(now_ns) - t ))
        sync -f "$ours_dir"
        ours_sync=$(( $(now_ns) - t ))
      else
        run_peer "$peer_dir" || { echo "photorec failed:" >&2; tail -c 400 "$peer_dir.log" >&2; exit 1; }
        peer_s=$(( $(now_ns) - t ))
        sync -f "$peer_dir"
        peer_sync=$(( $(now_ns) - t ))
      fi
    done
    local key ratio disk_ratio
    key=$(grep '^listed=' "$ours_dir.log" | tr ' ' '\n' | grep -E '^(recovered|partial|failed|carved|scan_s|recover_s)=' | tr '\n' ' ')
    ratio=$(awk -v a="$ours_s" -v b="$peer_s" 'BEGIN {printf "%.3f", a / b}')
    disk_ratio=$(awk -v a="$ours_sync" -v b="$peer_sync" 'BEGIN {printf "%.3f", a / b}')
    ratios+=("$ratio")
    disk_ratios+=("$disk_ratio")
    printf 'round %d: ours %.3f s (%d files, %d bytes; %s) peer %.3f s (%d files, %d bytes) ratio %s;' \
      "$r" "$(awk -v n="$ours_s" 'BEGIN {print n / 1e9}')" "$(count_files "$ours_dir")" "$(count_bytes "$ours_dir")" \
      "${key% }" "$(awk -v n="$peer_s" 'BEGIN {print n / 1e9}')" "$(count_files "$peer_dir")" \
      "$(count_bytes "$peer_dir")" "$ratio"
    printf ' until on disk ours %.3f s peer %.3f s ratio %s; load %s -> %s\n' \
      "$(awk -v n="$ours_sync" 'BEGIN {print n / 1e9}')" "$(awk -v n="$peer_sync" 'BEGIN {print n / 1e9}')" \
      "$disk_ratio" "$before" "$(load)"
    rm -rf "$ours_dir" "$peer_dir"
  done
  local median disk_median
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  disk_median=$(printf '%s\n' "${disk_ratios[@]}" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  printf 'ratio=%s (median of %d; ours / peer wall time, target <= 0.5) %s; ratio_on_disk=%s; load %s\n' "$median" \
    "$rounds" "$(awk -v m="$median" 'BEGIN {print (m <= 0.5) ? "ok" : "ABOVE"}')" "$disk_median" "$(load)"
}

case "${1:-}" in
  make) [ $# -ge 2 ] || usage 2; make_image "$2" "${3:-256}" ;;
  make-small) [ $# -ge 2 ] || usage 2; make_small_image "$2" "${3:-1500}" ;;
  run) [ $# -ge 2 ] || usage 2; run_rounds "$2" "${3:-3}" ;;
  *) usage 0 ;;
esac
