// One file as a query sees it: what the endpoint knows of it, from the
// cache's full record and the change journal, filled in for each candidate
// the query's generator gives. Expressions evaluate it and fields render it.
#ifndef WATCHMAN_QUERY_FILE_H
#define WATCHMAN_QUERY_FILE_H

#include <string_view>

#include "platform/base/SupportDefs.h"

namespace watchman {

struct QueryFile {
  // The path relative to the query's root, or to its relative_root when it
  // has one; '/' between names, no leading or trailing '/'.
  std::string_view name;
  bool exists = true;
  // Created after the query's since clock (the "new" field).
  bool isNew = false;

  // The last record known of the file (of a removed file too).
  uint32 mode = 0;  // type and permission bits, as st_mode
  int64 size = 0;
  uint32 uid = 0;
  uint32 gid = 0;
  uint64 ino = 0;
  uint64 dev = 0;
  uint64 nlink = 0;
  // Nanoseconds since the epoch.
  int64 atimeNs = 0;
  int64 mtimeNs = 0;
  int64 ctimeNs = 0;
  // The target of a symbolic link; hasSymlinkTarget false for any other
  // file (its field renders as null).
  std::string_view symlinkTarget;
  bool hasSymlinkTarget = false;

  // Journal positions: the last change observed (oclock) and the file's
  // creation (cclock), with the times, in seconds since the epoch, at which
  // they were observed, for a since term given a timestamp.
  uint64 oclock = 0;
  uint64 cclock = 0;
  int64 oclockTime = 0;
  int64 cclockTime = 0;

  // The letter of the file's type, as the type term and field name it: f
  // d l b c p s, '?' for a mode of no known type.
  char TypeLetter() const;
  std::string_view BaseName() const;
};

}  // namespace watchman

#endif  // WATCHMAN_QUERY_FILE_H
