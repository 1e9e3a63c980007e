/*
 * Compares stat records in three ways: by file type, by identity together with type, and by the
 * fields that show a change. Identity and contents are kept apart, so equal records may belong to
 * different nodes.
 */
#include "cache/StatRecords.h"

namespace {

bool same_time(const platform::stat_time& a, const platform::stat_time& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool same_file_type(const platform::full_stat& a,
                    const platform::full_stat& b) {
  // Masks off the permission bits: S_IFREG | 0644 and S_IFREG | 0600 are one type.
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool same_node(const platform::full_stat& a, const platform::full_stat& b) {
  return a.st_dev_major == b.st_dev_major &&
         a.st_dev_minor == b.st_dev_minor && a.st_ino == b.st_ino &&
         same_file_type(a, b);
}

bool same_record(const platform::full_stat& a, const platform::full_stat& b) {
  // Compares the whole mode, so a chmod alone makes records differ.
  return a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_size == b.st_size && a.st_blocks == b.st_blocks &&
         a.st_rdev_major == b.st_rdev_major &&
         a.st_rdev_minor == b.st_rdev_minor &&
         a.st_blksize == b.st_blksize && a.st_flags == b.st_flags &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim) &&
         same_time(a.st_btim, b.st_btim);
}
