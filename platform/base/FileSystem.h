// File-system calls as the server makes them. The names that libc also has
// live in namespace platform, so that they never interpose on libc.
//
// Each call that fails returns -1 (or NULL) and leaves the platform's status
// code (negative) in errno, so callers may pass errno on as a status_t.
#ifndef PLATFORM_BASE_FILE_SYSTEM_H
#define PLATFORM_BASE_FILE_SYSTEM_H

// The host header first, so that its field macros can be undone here and it
// is not included again later.
#include <sys/stat.h>
#undef st_atime
#undef st_mtime
#undef st_ctime

#include "platform/base/SupportDefs.h"

namespace platform {

typedef int32 dev_t;
typedef int64 ino_t;

#pragma pack(push, 4)
// The 60-byte stat record, exactly as it travels in replies.
struct stat {
  dev_t st_dev;        // 0
  ino_t st_ino;        // 4
  uint32 st_mode;      // 12
  int32 st_nlink;      // 16
  uint32 st_uid;       // 20
  uint32 st_gid;       // 24
  int64 st_size;       // 28
  dev_t st_rdev;       // 36
  uint32 st_blksize;   // 40
  int32 st_atime;      // 44
  int32 st_mtime;      // 48
  int32 st_ctime;      // 52
  int32 st_crtime;     // 56
};
#pragma pack(pop)
static_assert(sizeof(stat) == 60, "the stat record is 60 bytes");

// Encodes a host device number into the record's 32 bits.
dev_t encode_device(uint64 hostDevice);

// Fills the record without following a final symbolic link.
int lstat(const char* path, struct stat* st);

// lstat of `name` relative to the host descriptor of a directory, which
// only the layer holds. Unlike lstat, the lookup is not remembered for
// watch_node: the caller that reads a directory this way tells the watch
// where the node was found.
int lstat_at(int directory, const char* name, struct stat* st);

// A directory entry as readdir yields it. Only d_name is meaningful.
struct dirent {
  char d_name[256];
};

struct DIR;  // opaque

DIR* opendir(const char* path);
// The next entry, "." and ".." included; NULL at the end.
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);

// Copies at most size bytes of the link's target, unterminated, and returns
// their number.
ssize_t readlink(const char* path, char* buffer, size_t size);

}  // namespace platform

#endif  // PLATFORM_BASE_FILE_SYSTEM_H
