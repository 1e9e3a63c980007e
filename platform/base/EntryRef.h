#ifndef PLATFORM_BASE_ENTRY_REF_H
#define PLATFORM_BASE_ENTRY_REF_H

#include "platform/base/FileSystem.h"

// Identifies a directory entry: the device, the inode of the directory that
// holds it, and its name. The ref owns a copy of the name; a null name is
// allowed and compares equal only to another null name.
class entry_ref {
 public:
  entry_ref();
  entry_ref(platform::dev_t device, platform::ino_t directory,
            const char* name);
  entry_ref(const entry_ref& other);
  entry_ref(entry_ref&& other) noexcept;
  ~entry_ref();

  entry_ref& operator=(const entry_ref& other);
  entry_ref& operator=(entry_ref&& other) noexcept;

  // Replaces the name with a copy of `name` (which may be null).
  status_t set_name(const char* name);

  bool operator==(const entry_ref& other) const;
  bool operator!=(const entry_ref& other) const { return !(*this == other); }

  platform::dev_t device;
  platform::ino_t directory;
  char* name;
};

#endif  // PLATFORM_BASE_ENTRY_REF_H
