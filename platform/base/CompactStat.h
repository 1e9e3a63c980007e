#ifndef PLATFORM_BASE_COMPACT_STAT_H
#define PLATFORM_BASE_COMPACT_STAT_H

#include "platform/base/FileSystem.h"

#pragma pack(push, 4)
// The record a node keeps of itself, and the one the shared stat table
// holds of it: a full_stat in 84 bytes instead of 112, because every cached
// file holds one: the server's memory grows by it with each file it
// caches. Its bytes are part of the table's layout (docs/protocol.md). It gives back every byte of the full record
// it was set to whenever SetTo says so:
//   - a device number (the node's and the one a device node stands for) is
//     the 32-bit encoded form, which holds every major of 12 bits and minor
//     of 20: the kernel keeps device numbers that way, so every number a
//     Linux file system reports fits;
//   - the mode takes 16 bits, all a Linux mode has (file type and
//     permissions), and the record's flags take the low 8 of 16;
//   - a time is signed 64-bit nanoseconds since the epoch, exact from
//     1677-09-21 00:12:43.145224192 to 2262-04-11 23:47:16.854775807 UTC.
// A record outside these bounds is held whole elsewhere by its owner; the
// compact form then still holds the node's identity.
//
// Of the 16 flag bits, the low ones are full_stat::st_flags; the high ones
// are the owner's own (kOwnerFlags), untouched by SetTo.
class CompactStat {
 public:
  // The bits of the flags that belong to the owner of the record.
  static constexpr uint16 kOwnerFlags = 0xff00;

  CompactStat() = default;

  // Takes `full` as the record. Whether every byte of it was kept; when
  // not, the identity (device_of and st_ino) and the file type still were.
  // The owner's flags stay as they are.
  bool SetTo(const platform::full_stat& full);
  platform::full_stat ToFull() const;

  platform::dev_t Device() const { return static_cast<platform::dev_t>(fDevice); }
  platform::ino_t Inode() const { return fInode; }
  uint32 Links() const { return fLinks; }

  bool HasOwnerFlag(uint16 flag) const { return (fFlags & flag) != 0; }
  // REQUIRES: `flag` lies within kOwnerFlags.
  void SetOwnerFlag(uint16 flag, bool set) {
    fFlags = set ? fFlags | flag : fFlags & ~flag;
  }

 private:
  // The 64-bit fields first: at an 8-aligned place in the owner, each is
  // then aligned too.
  int64 fInode = 0;
  int64 fSize = 0;
  int64 fBlocks = 0;
  int64 fAccessTime = 0;
  int64 fModificationTime = 0;
  int64 fChangeTime = 0;
  int64 fBirthTime = 0;
  uint32 fDevice = 0;
  uint32 fDeviceNode = 0;
  uint32 fLinks = 0;
  uint32 fUser = 0;
  uint32 fGroup = 0;
  uint32 fBlockSize = 0;
  uint16 fMode = 0;
  uint16 fFlags = 0;
};
#pragma pack(pop)
static_assert(sizeof(CompactStat) == 84, "the compact record is 84 bytes");

#endif  // PLATFORM_BASE_COMPACT_STAT_H
