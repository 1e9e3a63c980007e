#include "platform/base/FileSystem.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

// <dirent.h> declares the host's DIR and struct dirent at global scope; the
// layer's own live in namespace platform and never clash with them.
#include <dirent.h>

#include "platform/base/Errors.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/NodePathRing.h"
#include "platform/base/RecentPaths.h"
#include "platform/base/Seams.h"

namespace platform {

namespace {

int32 clamp_time(int64 seconds) {
  if (seconds > INT32_MAX)
    return INT32_MAX;
  if (seconds < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32>(seconds);
}

int32 clamp_count(uint64 count) {
  return count > uint64(INT32_MAX) ? INT32_MAX : static_cast<int32>(count);
}

int fail_with(int hostError) {
  errno = status_from_errno(hostError);
  return -1;
}

// The paths this thread resolved last (enough for a cache lookup of a deep
// path and the watches that follow it). Holds copies of the paths, made
// absolute when they were given relative to the working directory, so that
// a later lookup does not depend on it.
thread_local NodePathRing<64> tRecentPaths;

// Looking up the node looked up last takes its slot again. Lookups are the
// server's most frequent host call; assigning into the slot reuses its
// storage.
void remember_lookup(const node_ref& ref, const char* path) {
  std::string* slot = tRecentPaths.Add(ref, true);
  if (path[0] == '/') {
    slot->assign(path);
    return;
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
    tRecentPaths.DropNewest();
    return;
  }
  slot->assign(cwd);
  *slot += '/';
  *slot += path;
}

// Set once statx has been found missing; lstat then uses the older call.
std::atomic<bool> sNoStatx{false};

stat_time time_of(int64 seconds, uint64 nanoseconds) {
  stat_time time;
  time.tv_sec = seconds;
  time.tv_nsec = static_cast<uint32>(nanoseconds);
  return time;
}

// `path` relative to the host directory descriptor `directory`, or to the
// working directory (AT_FDCWD).
int fill_from_statx(int directory, const char* path, full_stat* st,
                    bool follow) {
  struct ::statx host;
  if (::statx(directory, path, follow ? 0 : AT_SYMLINK_NOFOLLOW,
              STATX_BASIC_STATS | STATX_BTIME, &host) != 0) {
    return -1;
  }
  st->st_dev_major = host.stx_dev_major;
  st->st_dev_minor = host.stx_dev_minor;
  st->st_ino = static_cast<ino_t>(host.stx_ino);
  st->st_mode = host.stx_mode;
  st->st_nlink = host.stx_nlink;
  st->st_uid = host.stx_uid;
  st->st_gid = host.stx_gid;
  st->st_size = static_cast<int64>(host.stx_size);
  st->st_blocks = static_cast<int64>(host.stx_blocks);
  st->st_rdev_major = host.stx_rdev_major;
  st->st_rdev_minor = host.stx_rdev_minor;
  st->st_blksize = host.stx_blksize;
  st->st_atim = time_of(host.stx_atime.tv_sec, host.stx_atime.tv_nsec);
  st->st_mtim = time_of(host.stx_mtime.tv_sec, host.stx_mtime.tv_nsec);
  st->st_ctim = time_of(host.stx_ctime.tv_sec, host.stx_ctime.tv_nsec);
  if ((host.stx_mask & STATX_BTIME) != 0) {
    st->st_flags |= kBirthTimeKnown;
    st->st_btim = time_of(host.stx_btime.tv_sec, host.stx_btime.tv_nsec);
  }
  return 0;
}

int fill_from_lstat(int directory, const char* path, full_stat* st,
                    bool follow) {
  struct ::stat host;
  if (::fstatat(directory, path, &host, follow ? 0 : AT_SYMLINK_NOFOLLOW) !=
      0)
    return -1;
  st->st_dev_major = ::gnu_dev_major(host.st_dev);
  st->st_dev_minor = ::gnu_dev_minor(host.st_dev);
  st->st_ino = static_cast<ino_t>(host.st_ino);
  st->st_mode = host.st_mode;
  st->st_nlink = static_cast<uint32>(host.st_nlink);
  st->st_uid = host.st_uid;
  st->st_gid = host.st_gid;
  st->st_size = static_cast<int64>(host.st_size);
  st->st_blocks = static_cast<int64>(host.st_blocks);
  st->st_rdev_major = ::gnu_dev_major(host.st_rdev);
  st->st_rdev_minor = ::gnu_dev_minor(host.st_rdev);
  st->st_blksize = static_cast<uint32>(host.st_blksize);
  st->st_atim = time_of(host.st_atim.tv_sec, host.st_atim.tv_nsec);
  st->st_mtim = time_of(host.st_mtim.tv_sec, host.st_mtim.tv_nsec);
  st->st_ctim = time_of(host.st_ctim.tv_sec, host.st_ctim.tv_nsec);
  return 0;
}

}  // namespace

// The layer's directory stream: the host's, and the entry readdir hands out,
// which stays valid until the next readdir or closedir of the same stream.
struct DIR {
  ::DIR* host;
  struct dirent entry;
};

dev_t encode_device(uint64 hostDevice) {
  return encode_device(::gnu_dev_major(hostDevice),
                       ::gnu_dev_minor(hostDevice));
}

dev_t encode_device(uint32 major, uint32 minor) {
  // Majors and minors outside the kernel's 12/20 bits cannot come from a
  // Linux file system; they keep only their low bits and may collide.
  uint32 bits = ((major & kDeviceMajorMask) << kDeviceMinorBits) |
                (minor & kDeviceMinorMask);
  return static_cast<dev_t>(bits);
}

uint64 host_device(uint32 major, uint32 minor) {
  return makedev(major, minor);
}

struct stat to_stat(const full_stat& full) {
  struct stat st;
  std::memset(&st, 0, sizeof(st));
  st.st_dev = device_of(full);
  st.st_ino = full.st_ino;
  st.st_mode = full.st_mode;
  st.st_nlink = clamp_count(full.st_nlink);
  st.st_uid = full.st_uid;
  st.st_gid = full.st_gid;
  st.st_size = full.st_size;
  st.st_rdev = encode_device(full.st_rdev_major, full.st_rdev_minor);
  st.st_blksize = full.st_blksize;
  st.st_atime = clamp_time(full.st_atim.tv_sec);
  st.st_mtime = clamp_time(full.st_mtim.tv_sec);
  st.st_ctime = clamp_time(full.st_ctim.tv_sec);
  // Without a birth time, the oldest time the node is known to have existed.
  if ((full.st_flags & kBirthTimeKnown) != 0) {
    st.st_crtime = clamp_time(full.st_btim.tv_sec);
  } else {
    st.st_crtime = clamp_time(full.st_mtim.tv_sec < full.st_ctim.tv_sec
                                  ? full.st_mtim.tv_sec
                                  : full.st_ctim.tv_sec);
  }
  return st;
}

namespace {

// The one place where a host record becomes the layer's: every lookup, by
// path or relative to a directory's descriptor, comes through here.
int fill_record(int directory, const char* path, full_stat* st,
                bool follow) {
  if (path == nullptr || st == nullptr)
    return fail_with(EFAULT);

  // Zeroed first: a field the host does not fill leaves the process as zero.
  full_stat record;
  std::memset(&record, 0, sizeof(record));
  int result = -1;
  if (!sNoStatx.load(std::memory_order_relaxed)) {
    result = fill_from_statx(directory, path, &record, follow);
    if (result != 0 && errno == ENOSYS)
      sNoStatx.store(true, std::memory_order_relaxed);
  }
  if (sNoStatx.load(std::memory_order_relaxed))
    result = fill_from_lstat(directory, path, &record, follow);
  if (result != 0)
    return fail_with(errno);
  *st = record;
  return 0;
}

}  // namespace

int lstat(const char* path, struct full_stat* st) {
  status_t status;
  if (should_fail(Call::kLstat, &status)) {
    errno = status;
    return -1;
  }
  if (fill_record(AT_FDCWD, path, st, false) != 0)
    return -1;
  remember_lookup(node_ref(device_of(*st), st->st_ino), path);
  return 0;
}

int lstat(const char* path, struct stat* st) {
  if (st == nullptr)
    return fail_with(EFAULT);
  full_stat full;
  if (lstat(path, &full) != 0)
    return -1;
  *st = to_stat(full);
  return 0;
}

int stat_followed(const char* path, struct full_stat* st) {
  if (st == nullptr)
    return fail_with(EFAULT);
  full_stat full;
  if (fill_record(AT_FDCWD, path, &full, true) != 0)
    return -1;
  *st = full;
  return 0;
}

status_t read_small_file(const char* path, size_t limit,
                         std::string* contents) {
  FileDescriptor file(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC |
                                       O_NONBLOCK));
  if (!file.IsValid())
    return status_from_errno(errno);
  struct ::stat info;
  if (::fstat(file.Get(), &info) != 0)
    return status_from_errno(errno);
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      size_t(info.st_size) > limit) {
    return B_BAD_VALUE;
  }
  std::string read;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(file.Get(), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return status_from_errno(errno);
    if (got == 0)
      break;
    read.append(buffer, size_t(got));
    if (read.size() > limit)
      return B_BAD_VALUE;
  }
  *contents = std::move(read);
  return B_OK;
}

status_t real_path(const char* path, std::string* resolved) {
  char* found = ::realpath(path, nullptr);
  if (found == nullptr)
    return status_from_errno(errno);
  *resolved = found;
  ::free(found);
  return B_OK;
}

int stat_followed(const char* path, struct stat* st) {
  if (st == nullptr)
    return fail_with(EFAULT);
  full_stat full;
  if (stat_followed(path, &full) != 0)
    return -1;
  *st = to_stat(full);
  return 0;
}

namespace {

// File systems whose changes node monitoring never learns of: those whose
// contents the kernel makes up when asked (a process that starts or ends,
// a cgroup, a device's attributes change nothing that is notified), those
// whose nodes come and go without a notification (ptys, mounts made on
// demand), and those that other machines or a user-space daemon change.
// The values are the kernel's f_type magic numbers.
constexpr int64 kUnreportedFileSystems[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x27e0eb,    // cgroup
    0x63677270,  // cgroup2
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0xf97cff8c,  // selinuxfs
    0x6e736673,  // nsfs
    0xcafe4a11,  // bpf
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x62656570,  // configfs
    0x42494e4d,  // binfmt_misc
    0x1cd1,      // devpts
    0x19800202,  // mqueue
    0x0187,      // autofs
    0x65735543,  // fusectl
    0x65735546,  // fuse
    0x6969,      // nfs
    0x517b,      // smb
    0xff534d42,  // cifs
    0xfe534d42,  // smb2
    0x01021997,  // 9p
    0x00c36400,  // ceph
    0x5346414f,  // afs
    0x73757245,  // coda
    0x564c,      // ncp
    0x7461636f,  // ocfs2
    0x01161970,  // gfs2
    0x67596969,  // rpc_pipefs
};

}  // namespace

status_t file_system_reports_changes(const char* path, bool* reports) {
  if (path == nullptr || reports == nullptr)
    return B_BAD_VALUE;
  struct ::statfs info;
  if (::statfs(path, &info) != 0)
    return status_from_errno(errno);
  const int64 type = static_cast<int64>(static_cast<uint32>(info.f_type));
  bool reported = true;
  for (int64 unreported : kUnreportedFileSystems) {
    if (type == unreported)
      reported = false;
  }
  *reports = reported;
  return B_OK;
}

bool recent_path(const node_ref& ref, std::string* path) {
  return tRecentPaths.FindPath(ref, path);
}

void remember_path(const node_ref& ref, const char* path) {
  remember_lookup(ref, path);
}

int lstat_at(int directory, const char* name, struct full_stat* st) {
  status_t status;
  if (should_fail(Call::kLstat, &status)) {
    errno = status;
    return -1;
  }
  return read_record_at(directory, name, st);
}

int read_record_at(int directory, const char* name, struct full_stat* st) {
  return fill_record(directory, name, st, false);
}

DIR* opendir(const char* path) {
  status_t status;
  if (should_fail(Call::kOpendir, &status)) {
    errno = status;
    return nullptr;
  }
  if (path == nullptr) {
    fail_with(EFAULT);
    return nullptr;
  }
  DIR* dir = new (std::nothrow) DIR;
  if (dir == nullptr) {
    fail_with(ENOMEM);
    return nullptr;
  }
  // A directory on a network file system may be interrupted while opening.
  do {
    dir->host = ::opendir(path);
  } while (dir->host == nullptr && errno == EINTR);
  if (dir->host == nullptr) {
    int error = errno;
    delete dir;
    fail_with(error);
    return nullptr;
  }
  return dir;
}

struct dirent* readdir(DIR* dir) {
  if (dir == nullptr) {
    fail_with(EBADF);
    return nullptr;
  }
  int saved = errno;
  struct ::dirent* host;
  do {
    errno = 0;
    host = ::readdir(dir->host);
  } while (host == nullptr && errno == EINTR);
  if (host == nullptr) {
    if (errno != 0)
      fail_with(errno);
    else
      errno = saved;
    return nullptr;
  }
  errno = saved;
  static_assert(sizeof(dir->entry.d_name) >= sizeof(host->d_name),
                "a host name fits the layer's entry");
  size_t length = ::strnlen(host->d_name, sizeof(dir->entry.d_name) - 1);
  std::memcpy(dir->entry.d_name, host->d_name, length);
  dir->entry.d_name[length] = '\0';
  return &dir->entry;
}

int closedir(DIR* dir) {
  if (dir == nullptr)
    return fail_with(EBADF);
  int result = ::closedir(dir->host);
  int error = errno;
  delete dir;
  return result == 0 ? 0 : fail_with(error);
}

ssize_t readlink(const char* path, char* buffer, size_t size) {
  status_t status;
  if (should_fail(Call::kReadlink, &status)) {
    errno = status;
    return -1;
  }
  if (path == nullptr || (buffer == nullptr && size > 0))
    return fail_with(EFAULT);
  // The host refuses an empty buffer; the layer copies nothing and still
  // reports whether the path is a link.
  char scratch;
  ssize_t length = size == 0 ? ::readlink(path, &scratch, 1)
                             : ::readlink(path, buffer, size);
  if (length > 0 && size == 0)
    length = 0;
  if (length < 0)
    return fail_with(errno);
  return length;
}

}  // namespace platform
