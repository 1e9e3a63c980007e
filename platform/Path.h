#ifndef PLATFORM_PATH_H
#define PLATFORM_PATH_H

#include <string>

#include "platform/EntryRef.h"

// An absolute path.
class BPath {
 public:
  BPath();
  explicit BPath(const char* path);

  // Takes an absolute path as it is; B_BAD_VALUE for null or relative.
  status_t SetTo(const char* path);
  // The path of the entry `ref` names. For the entry "." of a directory
  // this is the directory's current path, found by its identity, for every
  // directory this process has looked up with platform::lstat or watched;
  // B_ENTRY_NOT_FOUND for a directory the process does not know.
  status_t SetTo(const entry_ref* ref);
  void Unset();

  status_t InitCheck() const { return fStatus; }
  // NULL unless initialised.
  const char* Path() const;

 private:
  std::string fPath;
  status_t fStatus;
};

#endif  // PLATFORM_PATH_H
