#!/usr/bin/env bash
# Installs the Debian packages a task needs, skipping those already present.
#   install-deps.sh test   build and test the project
#   install-deps.sh run    build and run the programs (tools/run.sh): build tools, libraries,
#                          Qt and the fonts the windows are drawn with
set -euo pipefail

build_pkgs=(cmake ninja-build g++ ccache pkg-config)
lib_pkgs=(libtinyxml-dev zlib1g-dev libbz2-dev lzma-dev libgc-dev libboost-regex-dev
          qt6-base-dev qt6-qpa-plugins libgl-dev libvulkan-dev libxkbcommon-dev
          xdg-utils qt6-image-formats-plugins libicu-dev libqt6svg6 libheif-dev libraw-dev)
test_pkgs=(libgtest-dev libgmock-dev libbenchmark-dev python3 clang-format)
kit_pkgs=(dosfstools mtools exfatprogs exfat-fuse ntfs-3g fuse3 e2fsprogs util-linux fdisk gdisk tzdata
          xz-utils bzip2 zip fusefat sleuthkit)
# Samples of the carving tests: real files made by real tools.
sample_pkgs=(unzip gcab imagemagick libimage-exiftool-perl libjpeg-turbo-progs icoutils
             libreoffice-writer libreoffice-calc libreoffice-impress libreoffice-draw ghostscript
             qpdf epstool fp-utils python3-olefile ffmpeg sox lame abcmidi lhasa python3-ezdxf
             python3-mido fonts-dejavu-core fonts-dejavu-extra)
# The window layer's tests: pinned fonts, an offscreen Qt, and the X harness's tools.
gui_test_pkgs=(fonts-liberation2 fonts-noto-cjk fontconfig xvfb xdotool imagemagick openbox
               x11-utils)

# Running: the pinned fonts (Arial metrics, Japanese glyphs), setpriv for opening web pages as
# the desktop user, and Python for the language files the build generates.
run_pkgs=(fonts-liberation2 fonts-noto-cjk fontconfig util-linux python3)

case "${1:-test}" in
  run) want=("${build_pkgs[@]}" "${lib_pkgs[@]}" "${run_pkgs[@]}") ;;
  test) want=("${build_pkgs[@]}" "${lib_pkgs[@]}" "${test_pkgs[@]}" "${kit_pkgs[@]}"
              "${sample_pkgs[@]}" "${gui_test_pkgs[@]}") ;;
  *) echo "usage: $0 test|run" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
