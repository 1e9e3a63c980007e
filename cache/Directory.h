#ifndef CACHE_DIRECTORY_H
#define CACHE_DIRECTORY_H

#include <string>
#include <unordered_set>

#include "cache/Node.h"

// A cached directory: a node with the ordered list of its cached entries.
// Holds one reference on each listed entry. Once complete, the list is the
// whole truth about the directory.
class Directory : public Node {
 public:
  explicit Directory(const platform::full_stat& st);
  virtual ~Directory();

  status_t SetTo(Entry* entry, const found_place* found = nullptr) override
      REQUIRES(NodeManager::GetDefault());

  status_t FindEntry(const char* name, Entry** entry)
      REQUIRES(NodeManager::GetDefault());

  Entry* GetFirstEntry() const { return fFirstEntry; }
  Entry* GetNextEntry(Entry* entry) const;

  status_t ReadAllEntries() REQUIRES(NodeManager::GetDefault());
  bool IsComplete() const { return fIsComplete; }
  // For a directory that could not take a name the file system gave it:
  // complete, it would never read that name, so its next listing reads the
  // file system again, keeping the cached names that still lead to their
  // nodes.
  void MarkIncomplete() REQUIRES(NodeManager::GetDefault());

  // REQUIRES: `entry` is in no list.
  void AddEntry(Entry* entry) REQUIRES(NodeManager::GetDefault());
  // Does nothing unless this directory is the entry's parent.
  void RemoveEntry(Entry* entry) REQUIRES(NodeManager::GetDefault());

 private:
  // REQUIRES: `entry` is listed here. Drops the list's reference on it.
  void _Unlist(Entry* entry) REQUIRES(NodeManager::GetDefault());
  void _ReadAgainIfMissed(uint64 missedBefore)
      REQUIRES(NodeManager::GetDefault());
  void _DropUnlisted(const std::unordered_set<std::string>& listed)
      REQUIRES(NodeManager::GetDefault());

  Entry* fFirstEntry;
  Entry* fLastEntry;
  bool fIsComplete;
};

#endif  // CACHE_DIRECTORY_H
