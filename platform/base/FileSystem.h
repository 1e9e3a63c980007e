// File-system calls as the server makes them. The names that libc also has
// live in namespace platform, so that they never interpose on libc.
//
// Each call that fails returns -1 (or nullptr) and leaves the platform's status
// code (negative) in errno, so callers may pass errno on as a status_t.
#ifndef PLATFORM_BASE_FILE_SYSTEM_H
#define PLATFORM_BASE_FILE_SYSTEM_H

// The host header first, so that its field macros can be undone here and it
// is not included again later.
#include <sys/stat.h>
#undef st_atime
#undef st_mtime
#undef st_ctime

#include <string>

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

#pragma pack(push, 4)

// A time as the host keeps it: seconds since the epoch and nanoseconds
// within that second (0 to 999999999).
struct stat_time {
  int64 tv_sec;
  uint32 tv_nsec;
};
static_assert(sizeof(stat_time) == 12, "a time is 12 bytes");

// Set in full_stat::st_flags when the file system reports a birth time;
// st_btim is all zero otherwise.
const uint32 kBirthTimeKnown = 0x1;

// The full record: everything statx reports of a node, times to the
// nanosecond. The cache keeps this one; the 60-byte record is derived from
// it. It travels in replies as it is, so its layout is fixed (112 bytes,
// packed to 4, no padding).
struct full_stat {
  uint32 st_dev_major;   // 0
  uint32 st_dev_minor;   // 4
  ino_t st_ino;          // 8
  uint32 st_mode;        // 16
  uint32 st_nlink;       // 20
  uint32 st_uid;         // 24
  uint32 st_gid;         // 28
  int64 st_size;         // 32
  int64 st_blocks;       // 40, in units of 512 bytes
  uint32 st_rdev_major;  // 48
  uint32 st_rdev_minor;  // 52
  uint32 st_blksize;     // 56
  uint32 st_flags;       // 60, kBirthTimeKnown
  stat_time st_atim;     // 64
  stat_time st_mtim;     // 76
  stat_time st_ctim;     // 88
  stat_time st_btim;     // 100
};
#pragma pack(pop)
static_assert(sizeof(full_stat) == 112, "the full record is 112 bytes");

// Linux keeps a device number in 32 bits inside the kernel: 12 bits of major
// and 20 of minor. Every device a file system reports fits them, and the
// record's 32-bit device numbers keep them so.
constexpr uint32 kDeviceMajorBits = 12;
constexpr uint32 kDeviceMinorBits = 20;
constexpr uint32 kDeviceMajorMask = (uint32(1) << kDeviceMajorBits) - 1;
constexpr uint32 kDeviceMinorMask = (uint32(1) << kDeviceMinorBits) - 1;

// Encodes a host device number into the record's 32 bits.
dev_t encode_device(uint64 hostDevice);
// The same for a device given as major and minor.
dev_t encode_device(uint32 major, uint32 minor);
// The major and minor of an encoded device: what encode_device was given,
// when that fitted the kernel's 12 and 20 bits.
inline uint32 device_major(dev_t device) {
  return static_cast<uint32>(device) >> kDeviceMinorBits;
}
inline uint32 device_minor(dev_t device) {
  return static_cast<uint32>(device) & kDeviceMinorMask;
}

// The device number of major and minor as the host's own stat gives it
// (the C library's makedev), for clients that compare with theirs.
uint64 host_device(uint32 major, uint32 minor);

// The node's identity as the cache keys it.
inline dev_t device_of(const full_stat& st) {
  return encode_device(st.st_dev_major, st.st_dev_minor);
}

// The 60-byte record of a node whose full record is `full`.
struct stat to_stat(const full_stat& full);

// Fill the record without following a final symbolic link. The 60-byte form
// is to_stat() of the full one.
int lstat(const char* path, struct full_stat* st);
int lstat(const char* path, struct stat* st);

// lstat of `name` relative to the host descriptor of a directory, which
// only the layer holds. Unlike lstat, the lookup is not remembered for
// watch_node: the caller that reads a directory this way tells the watch
// where the node was found.
int lstat_at(int directory, const char* name, struct full_stat* st);

// lstat_at without its failure seam, for a thread that reads a record for
// a caller who takes the seam itself.
int read_record_at(int directory, const char* name, struct full_stat* st);

// Fills the record of the node `path` finally leads to, every symbolic link
// followed, for a caller that asks the file system itself.
int stat_followed(const char* path, struct full_stat* st);
int stat_followed(const char* path, struct stat* st);

// The contents of the regular file at `path` (a final symbolic link not
// followed), for a small file of settings: B_BAD_VALUE when it holds more
// than `limit` bytes or is no regular file, else the error of its reading.
status_t read_small_file(const char* path, size_t limit,
                         std::string* contents);

// The absolute path of `path` with every symbolic link, "." and ".."
// resolved, as the host resolves it for this process now.
status_t real_path(const char* path, std::string* resolved);

// Whether node monitoring reports the changes of the file system that holds
// `path`. Not for file systems whose contents the kernel makes up when
// asked (procfs, sysfs, cgroup, debugfs, tracefs and the like), nor for
// network file systems, whose other machines' changes are never reported,
// nor for FUSE. Returns the statfs error, or B_OK with *reports set.
status_t file_system_reports_changes(const char* path, bool* reports);

// A directory entry as readdir yields it. Only d_name is meaningful.
struct dirent {
  char d_name[256];
};

struct DIR;  // opaque

DIR* opendir(const char* path);
// The next entry, "." and ".." included; nullptr at the end.
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);

// Copies at most size bytes of the link's target, unterminated, and returns
// their number.
ssize_t readlink(const char* path, char* buffer, size_t size);

}  // namespace platform

#endif  // PLATFORM_BASE_FILE_SYSTEM_H
