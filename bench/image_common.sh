# Shared by the bench image makers (sourced, not run): their arguments and the random disk that
# the volumes are laid into.

# image_arguments DEFAULT_FILES MIN_SIZE_MIB "$@": sets IMG, FILES and SIZE_MIB (default 1280)
# from IMAGE [FILES] [SIZE_MIB]; without IMAGE prints the usage and ends the script.
image_arguments() {
  default_files=$1
  min_size=$2
  shift 2
  if [ $# -lt 1 ]; then
    echo "usage: $0 IMAGE [FILES] [SIZE_MIB]" >&2
    exit 0
  fi
  IMG=$1
  FILES=${2:-$default_files}
  SIZE_MIB=${3:-1280}
  if [ "$SIZE_MIB" -lt "$min_size" ]; then
    echo "SIZE_MIB must be at least $min_size" >&2
    exit 2
  fi
}

# random_disk IMAGE MIB: MIB MiB of random bytes whose first MiB is zeroed (no partition table).
random_disk() {
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$1"
  dd if=/dev/zero of="$1" bs=1M count=1 conv=notrunc status=none
}
