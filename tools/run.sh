#!/usr/bin/env bash
# Builds the programs and starts Norvik Data Recovery (as root, on a desktop session).
#
#   bash tools/run.sh (as root)         install what running needs, build into build/run/, start
#   bash tools/run.sh start [BIN_DIR]   only start the launcher of an existing build
#                                       (default build/run/bin; the GUI checks pass build/plain/bin)
#
# The launcher (norvik-data-recovery) starts the main program (norvikware) beside it and watches
# it. Without a display both say so and exit with a non-zero status.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

start() {
  local bin=${1:-$root/build/run/bin}
  local launcher=$bin/norvik-data-recovery
  if [ ! -x "$launcher" ]; then
    echo "run.sh: $launcher is missing: build first (bash tools/run.sh, as root)" >&2
    exit 2
  fi
  # Started through sudo, the program still draws on the user's display: the X authority file
  # of the user who called sudo, when the environment names none.
  if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -n "${SUDO_USER:-}" ]; then
    local home
    home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
    if [ -n "$home" ] && [ -r "$home/.Xauthority" ]; then
      export XAUTHORITY="$home/.Xauthority"
    fi
  fi
  exec "$launcher"
}

case "${1:-}" in
  start)
    shift
    start "$@"
    ;;
  "")
    if [ "$(id -u)" -ne 0 ]; then
      echo "run.sh: run it as root (with sudo where it is installed): installing packages and reading disks need root" >&2
      exit 2
    fi
    bash "$root/tools/install-deps.sh" run
    cmake -S "$root" -B "$root/build/run" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DNVK_BUILD_BENCH=OFF -DNVK_BUILD_TESTS=OFF
    cmake --build "$root/build/run" -j "$(nproc)"
    start "$root/build/run/bin"
    ;;
  *)
    echo "usage: bash tools/run.sh (as root) | bash tools/run.sh start [BIN_DIR]" >&2
    exit 2
    ;;
esac
