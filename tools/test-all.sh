#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), then builds and tests the
# project three times: a plain build, an ASan+UBSan build, and a ThreadSanitizer build of the
# threaded test targets. First the lines the latest commits touched are checked against
# .clang-format (tools/check-format.sh). Exits non-zero on any failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
out=${NVK_BUILD_ROOT:-$here/build}

bash "$here/tools/install-deps.sh" test
bash "$here/tools/check-format.sh"

export NVK_KIT_CACHE=${NVK_KIT_CACHE:-$out/kit-cache}
mkdir -p "$NVK_KIT_CACHE"

run_build() {
  local name=$1 label=$2
  shift 2
  local dir=$out/$name
  echo "=== $name: configure and build"
  cmake -S "$here" -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: tests"
  if [ -n "$label" ]; then
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error -L "$label"
  else
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
  fi
}

# A sanitizer build serves only its own tests, and its test programs take gigabytes: once they
# pass, its tree is removed so that the next build has the room (a failed build stays for a look,
# and NVK_KEEP_BUILDS=1 keeps them all). The plain build stays: its programs are the ones run.
drop_build() {
  if [ "${NVK_KEEP_BUILDS:-0}" != 1 ]; then
    echo "=== $1: passed; removing $out/$1"
    rm -rf "${out:?}/$1"
  fi
}

# Line tables are all the test run needs from debug info (sanitizer reports name file and line);
# full debug info doubles the compile time.
flags() {
  local type=$1 value=$2
  build_flags=("-DCMAKE_CXX_FLAGS_$type=$value" "-DCMAKE_C_FLAGS_$type=$value")
}
flags RELWITHDEBINFO "-O2 -g1 -DNDEBUG"
# Warnings are errors in every build made here (off by default for other builds).
run_build plain "" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVK_WERROR=ON "${build_flags[@]}"
flags DEBUG "-g1"
run_build asan "" -DCMAKE_BUILD_TYPE=Debug -DNVK_SANITIZE=ON -DNVK_WERROR=ON "${build_flags[@]}"
drop_build asan
flags RELWITHDEBINFO "-O2 -g1 -DNDEBUG"
run_build tsan threaded -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVK_TSAN=ON -DNVK_WERROR=ON "${build_flags[@]}"
drop_build tsan
echo "=== all builds passed"
