/*
 * Packs a full_stat into the compact record and unpacks it again. SetTo stores every field whether
 * or not it fits and then reports whether anything was lost, so its result decides if ToFull gives
 * back the same record. The helpers hold the conversions that can lose something: times to and
 * from signed nanoseconds, and device numbers through their encoded form.
 */
#include "platform/base/CompactStat.h"

namespace {

constexpr int64 kNanosecondsPerSecond = 1000000000;
// The complement is computed as an int, so the cast to uint16 is what cuts it down to 0x00ff.
// Without it the bits above 16 would count as record flags, and SetTo would accept flags that
// fFlags cannot hold.
constexpr uint32 kRecordFlags = uint16(~CompactStat::kOwnerFlags);

// False when the time lies outside what 64-bit nanoseconds hold, or its
// nanoseconds are not those of one second.
bool to_nanoseconds(const platform::stat_time& time, int64* nanoseconds) {
  if (time.tv_nsec >= kNanosecondsPerSecond)
    return false;
  // A negative time is counted from the second nearer zero, so that the
  // earliest second that fits does not overflow on its own.
  int64 seconds = time.tv_sec;
  int64 rest = time.tv_nsec;
  // The earliest time, -9223372037 s and 145224192 ns, becomes -9223372036 s and -854775808 ns.
  // Multiplying the unshifted second would already overflow.
  if (seconds < 0 && rest > 0) {
    seconds++;
    rest -= kNanosecondsPerSecond;
  }
  int64 whole;
  return !__builtin_mul_overflow(seconds, kNanosecondsPerSecond, &whole) &&
         !__builtin_add_overflow(whole, rest, nanoseconds);
}

platform::stat_time from_nanoseconds(int64 nanoseconds) {
  int64 seconds = nanoseconds / kNanosecondsPerSecond;
  int64 rest = nanoseconds % kNanosecondsPerSecond;
  // Division truncates toward zero, so -1 ns arrives here as second 0, rest -1, and leaves as
  // second -1 with 999999999 ns.
  if (rest < 0) {
    seconds--;
    rest += kNanosecondsPerSecond;
  }
  platform::stat_time time;
  time.tv_sec = seconds;
  time.tv_nsec = static_cast<uint32>(rest);
  return time;
}

// Zero for a time that does not fit.
bool take_time(const platform::stat_time& time, int64* field) {
  if (to_nanoseconds(time, field))
    return true;
  *field = 0;
  return false;
}

bool device_fits(uint32 major, uint32 minor) {
  // A part too wide for the encoding shows itself by coming back changed.
  platform::dev_t device = platform::encode_device(major, minor);
  return platform::device_major(device) == major &&
         platform::device_minor(device) == minor;
}

}  // namespace

bool CompactStat::SetTo(const platform::full_stat& full) {
  fInode = full.st_ino;
  fSize = full.st_size;
  fBlocks = full.st_blocks;
  fDevice = static_cast<uint32>(platform::device_of(full));
  fDeviceNode = static_cast<uint32>(
      platform::encode_device(full.st_rdev_major, full.st_rdev_minor));
  fLinks = full.st_nlink;
  fUser = full.st_uid;
  fGroup = full.st_gid;
  fBlockSize = full.st_blksize;
  fMode = static_cast<uint16>(full.st_mode);
  fFlags = static_cast<uint16>((fFlags & kOwnerFlags) |
                               (full.st_flags & kRecordFlags));
  // Every time is taken, also after one that does not fit.
  bool times = take_time(full.st_atim, &fAccessTime);
  times &= take_time(full.st_mtim, &fModificationTime);
  times &= take_time(full.st_ctim, &fChangeTime);
  times &= take_time(full.st_btim, &fBirthTime);
  return times && device_fits(full.st_dev_major, full.st_dev_minor) &&
         device_fits(full.st_rdev_major, full.st_rdev_minor) &&
         full.st_mode <= UINT16_MAX && (full.st_flags & ~kRecordFlags) == 0;
}

platform::full_stat CompactStat::ToFull() const {
  platform::full_stat full;
  full.st_dev_major = platform::device_major(Device());
  full.st_dev_minor = platform::device_minor(Device());
  full.st_ino = fInode;
  full.st_mode = fMode;
  full.st_nlink = fLinks;
  full.st_uid = fUser;
  full.st_gid = fGroup;
  full.st_size = fSize;
  full.st_blocks = fBlocks;
  platform::dev_t deviceNode = static_cast<platform::dev_t>(fDeviceNode);
  full.st_rdev_major = platform::device_major(deviceNode);
  full.st_rdev_minor = platform::device_minor(deviceNode);
  full.st_blksize = fBlockSize;
  // Masks out the owner's bits, which must not show up in st_flags.
  full.st_flags = fFlags & kRecordFlags;
  full.st_atim = from_nanoseconds(fAccessTime);
  full.st_mtim = from_nanoseconds(fModificationTime);
  full.st_ctim = from_nanoseconds(fChangeTime);
  full.st_btim = from_nanoseconds(fBirthTime);
  return full;
}
