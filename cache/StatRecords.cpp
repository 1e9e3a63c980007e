#include "cache/StatRecords.h"

bool same_file_type(const platform::stat& a, const platform::stat& b) {
  return (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

bool same_node(const platform::stat& a, const platform::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && same_file_type(a, b);
}

bool same_record(const platform::stat& a, const platform::stat& b) {
  return a.st_mode == b.st_mode && a.st_nlink == b.st_nlink &&
         a.st_uid == b.st_uid && a.st_gid == b.st_gid &&
         a.st_size == b.st_size && a.st_rdev == b.st_rdev &&
         a.st_mtime == b.st_mtime && a.st_ctime == b.st_ctime &&
         a.st_crtime == b.st_crtime;
}
