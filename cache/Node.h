#ifndef CACHE_NODE_H
#define CACHE_NODE_H

#include <string>

#include "cache/Referencable.h"
#include "platform/FileSystem.h"
#include "platform/NodeRef.h"

class Entry;

// A cached file-system node: its stat record, whether that record is fresh,
// and its primary entry, through which it finds its path. Holds one
// reference on its primary entry.
class Node : public Referencable {
 public:
  explicit Node(const platform::stat& st);
  virtual ~Node();

  void Unreferenced() override;
  // Watches the node, makes `entry` its primary entry and refreshes the
  // record, in that order; the first failure is returned.
  virtual status_t SetTo(Entry* entry);

  status_t GetPath(std::string& path);

  // The record as it is, fresh or stale.
  const platform::stat& GetStat() const { return fStat; }
  // Refreshes a stale record, then copies it.
  status_t GetStat(platform::stat* st);
  status_t UpdateStat();
  void MarkStatInvalid() { fStatValid = false; }
  bool IsStatValid() const { return fStatValid; }

  void SetEntry(Entry* entry);
  Entry* GetEntry() const { return fEntry; }

  node_ref GetNodeRef() const { return node_ref(fStat.st_dev, fStat.st_ino); }

 private:
  Entry* fEntry;
  platform::stat fStat;
  bool fStatValid;
};

#endif  // CACHE_NODE_H
