// Reads a directory found by its identity: each name and its record, the
// record looked up relative to the directory's own descriptor, so that the
// whole directory costs one getdents per buffer of names and one statx per
// name, with no path built, opened or resolved per name. The records of a
// buffer's names are read ahead, by helpers when there are many
// (StatBatch).
#ifndef PLATFORM_MONITORING_DIRECTORY_READER_H
#define PLATFORM_MONITORING_DIRECTORY_READER_H

#include <memory>
#include <string>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/FileSystem.h"
#include "platform/base/NodeRef.h"
#include "platform/monitoring/StatBatch.h"

namespace platform {

class DirectoryReader {
 public:
  DirectoryReader();
  ~DirectoryReader();
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Opens the directory: a watched one through its descriptor, wherever it
  // is now; any other as BPath::SetTo finds it, checked to be the directory
  // asked for. B_ENTRY_NOT_FOUND when it cannot be found (or is another
  // directory by now), else the mapped host error of opening it.
  status_t Open(const node_ref& directory);

  // The next entry, "." and ".." included: B_OK with its name (valid until
  // the next call) and record. A name gone since the names were read is
  // skipped. B_ENTRY_NOT_FOUND at the end; any other status is the failure
  // to read the directory or one name's record, which is skipped: reading
  // may go on. The node of each entry returned may be watched at once,
  // from any thread, with the found_place of its name in the directory
  // (watch_node).
  status_t Next(const char** name, full_stat* st);

 private:
  status_t _Fill();
  void _ForgetNames();

  FileDescriptor fDescriptor;
  std::unique_ptr<char[]> fBuffer;
  // The names of the buffer, and the batch that reads their records.
  std::vector<const char*> fNames;
  size_t fNextName = 0;
  StatBatch fRecords;
  bool fEnd = false;
};

}  // namespace platform

#endif  // PLATFORM_MONITORING_DIRECTORY_READER_H
