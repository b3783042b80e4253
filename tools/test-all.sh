#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12, as root), then builds and tests the
# project three times: a plain build, an ASan+UBSan build, and a ThreadSanitizer build of the
# threaded test targets; the AddressSanitizer build is made beside the plain tests. First the lines
# the latest commits touched are checked against .clang-format (tools/check-format.sh). Exits
# non-zero on any failure.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc)
out=${NVK_BUILD_ROOT:-$here/build}

bash "$here/tools/install-deps.sh" test
bash "$here/tools/check-format.sh"

export NVK_KIT_CACHE=${NVK_KIT_CACHE:-$out/kit-cache}
mkdir -p "$NVK_KIT_CACHE"

build() {
  local name=$1
  shift
  echo "=== $name: configure and build"
  cmake -S "$here" -B "$out/$name" -G Ninja "$@"
  nice -n "${nice_build:-0}" cmake --build "$out/$name" -j "$jobs"
}

run_tests() {
  local name=$1 label=$2
  echo "=== $name: tests"
  if [ -n "$label" ]; then
    ctest --test-dir "$out/$name" -j "$jobs" --output-on-failure --no-tests=error -L "$label"
  else
    ctest --test-dir "$out/$name" -j "$jobs" --output-on-failure --no-tests=error
  fi
}

# The plain tests leave cores idle much of the time (images made by the real tools, mounts,
# programs started and awaited), so the AddressSanitizer build runs beside them, at a lower
# priority.
# The tests' output is kept in a file and shown once they end, in one piece.
tests_pid=
tests_log=
# Tests still running when this script ends early (a failed build, a signal) end with it.
trap 'if [ -n "$tests_pid" ]; then pkill -P "$tests_pid" 2>/dev/null; kill "$tests_pid" 2>/dev/null; fi; true' EXIT
start_tests() {
  tests_log=$out/$1-tests.log
  run_tests "$@" >"$tests_log" 2>&1 &
  tests_pid=$!
}
end_tests() {
  local rc=0
  wait "$tests_pid" || rc=$?
  tests_pid=
  cat "$tests_log"
  rm -f "$tests_log"
  if [ "$rc" != 0 ]; then
    echo "=== tests failed (exit $rc)"
    exit "$rc"
  fi
}
# A build that fails while tests run beside it waits for them, so that their output is shown too.
build_beside_tests() {
  local rc=0
  nice_build=5 build "$@" || rc=$?
  if [ "$rc" != 0 ]; then
    end_tests
    echo "=== $1: build failed (exit $rc)"
    exit "$rc"
  fi
}

# A sanitizer build serves only its own tests, and its test programs take gigabytes: once they
# pass, its tree is removed (a failed build stays for a look, and NVK_KEEP_BUILDS=1 keeps them
# all). The plain build stays: its programs are the ones run.
drop_build() {
  if [ "${NVK_KEEP_BUILDS:-0}" != 1 ]; then
    echo "=== $1: passed; removing $out/$1"
    rm -rf "${out:?}/$1"
  fi
}

# Line tables are all the test run needs from debug info (sanitizer reports name file and line);
# full debug info doubles the compile time. Warnings are errors in every build made here (off by
# default for other builds).
release=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
debug=("-DCMAKE_CXX_FLAGS_DEBUG=-g1" "-DCMAKE_C_FLAGS_DEBUG=-g1")

build plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVK_WERROR=ON "${release[@]}"
start_tests plain ""
build_beside_tests asan -DCMAKE_BUILD_TYPE=Debug -DNVK_SANITIZE=ON -DNVK_WERROR=ON "${debug[@]}"
end_tests
# The sanitized tests run slower and wait longer on their threads: they have the machine alone.
run_tests asan ""
drop_build asan
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNVK_TSAN=ON -DNVK_WERROR=ON "${release[@]}"
run_tests tsan threaded
drop_build tsan
echo "=== all builds passed"
