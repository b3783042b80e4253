#!/usr/bin/env bash
# Checks that the lines the latest changes touched follow .clang-format (git clang-format --diff
# compares the commit range's C and C++ lines with what clang-format makes of them). Exits
# non-zero, printing the diff, when a touched line is laid out otherwise; lines nobody touched
# are never checked.
#
# The range ends at HEAD and starts at NVK_FORMAT_BASE when set, else at the previous landing:
# for a merge commit its first parent (what the merge brought), else the latest merge on the
# first-parent history (the commits of a branch since it last took the main line), else HEAD~1.
# A checkout without its history (a shallow clone, one commit, no git at all) checks nothing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

if ! git rev-parse --verify --quiet HEAD >/dev/null 2>&1; then
  echo "=== format: not a git checkout; nothing checked"
  exit 0
fi

base=${NVK_FORMAT_BASE:-}
if [ -z "$base" ]; then
  if git rev-parse --verify --quiet 'HEAD^2' >/dev/null; then
    base=$(git rev-parse 'HEAD^1')
  else
    base=$(git rev-list --first-parent --merges -n 1 HEAD 2>/dev/null || true)
    if [ -z "$base" ]; then base=$(git rev-parse --verify --quiet 'HEAD~1' 2>/dev/null || true); fi
  fi
fi
# In a shallow clone the parents named above may be missing: nothing to compare with.
if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "=== format: no earlier commit in this checkout; nothing checked"
  exit 0
fi

if ! command -v git-clang-format >/dev/null 2>&1; then
  echo "=== format: git-clang-format is missing (tools/install-deps.sh test installs it)" >&2
  exit 1
fi

echo "=== format: lines changed in $(git rev-parse --short "$base")..$(git rev-parse --short HEAD)"
status=0
out=$(git clang-format --diff --extensions c,h,cc,cpp,hpp "$base" HEAD 2>&1) || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
  printf '%s\n' "$out" >&2
  echo "=== format: git clang-format failed ($status)" >&2
  exit 1
fi
# Older git-clang-format releases exit 0 after printing a diff: the diff itself is the verdict.
if [ "$status" -eq 1 ] || grep -q '^diff --git ' <<<"$out"; then
  printf '%s\n' "$out"
  echo "=== format: the lines above differ from .clang-format; run 'git clang-format $base' on" \
    "the branch and commit the result" >&2
  exit 1
fi
echo "=== format: passed"
