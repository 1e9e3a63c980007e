#!/bin/sh
# The shared stat table with more cached files than most file systems hold:
# makes an ext4 image with enough inodes for DIRECTORIES x FILES empty files,
# mounts it, and runs `scale_bench lookup` on a tree there (every path
# stat-ed through the library's default call, the answers read from shared
# memory counted; memory all-in a cached file; lookups against stat()).
# The image and its mount go when the run ends, also when it fails.
#
#   bench/large-tree.sh BUILD_DIR [DIRECTORIES [FILES]]   (default 10000 x 1000)
#
# Needs root (a loop mount) and, for 10,000,000 files, about 4 GiB of disk
# under ${TMPDIR:-/var/tmp} and 6 GiB of memory for the server. The tree is
# made by the benchmark itself, which takes a few minutes for ten million.
set -eu

build=${1:?usage: bench/large-tree.sh BUILD_DIR [DIRECTORIES [FILES]]}
directories=${2:-10000}
files=${3:-1000}
bench=$build/bench/scale_bench
if [ ! -x "$bench" ]; then
  echo "large-tree: no $bench; build scale_bench" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ]; then
  echo "large-tree: a loop mount needs root" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/ostrevel-large.XXXXXX")
mounted=
cleanup() {
  if [ -n "$mounted" ]; then
    umount "$work/mnt" || umount -l "$work/mnt"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

inodes=$((directories * files + directories + 4096))
# A group of 128 MiB holds at most 32,768 inodes; the image is sparse, so
# that only the inode tables and directories written take disk.
groups=$(((inodes + 32767) / 32768 + 1))
truncate -s $((groups * 134217728)) "$work/image"
mkfs.ext4 -q -F -N "$inodes" -O ^has_journal -m 0 \
  -E lazy_itable_init=1 "$work/image"
mkdir "$work/mnt"
mount -o loop,noatime,noinit_itable "$work/image" "$work/mnt"
mounted=1

"$bench" lookup "$directories" "$files" "$work/mnt/tree"
