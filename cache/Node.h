#ifndef CACHE_NODE_H
#define CACHE_NODE_H

#include <string>

#include "platform/base/CompactStat.h"
#include "cache/Referencable.h"
#include "platform/base/FileSystem.h"
#include "platform/base/NodeRef.h"

class Entry;
struct found_place;

// A cached file-system node: its full stat record, whether that record is
// fresh, and its primary entry, through which it finds its path. Holds one
// reference on its primary entry.
//
// The record is kept compact (CompactStat), since every cached file holds
// one; a record the compact form cannot hold exactly (a time before 1677
// or after 2262, a device number no Linux file system makes) is kept whole
// in a side table of the cache instead, so that every record is answered
// exactly as it was read. Both are guarded by the node manager's lock, as
// the node is.
class Node : public Referencable {
 public:
  explicit Node(const platform::full_stat& st);
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void Unreferenced() override REQUIRES(NodeManager::GetDefault());
  // Watches the node (where it was `found`, when given), makes `entry` its
  // primary entry and refreshes the record (unless it was found current),
  // in that order; the first failure is returned. A node the server may
  // not read, or whose watch or descriptor cannot be had now, is cached
  // unwatched instead (IsWatched).
  virtual status_t SetTo(Entry* entry, const found_place* found = nullptr)
      REQUIRES(NodeManager::GetDefault());

  // "/" for the root directory; B_ERROR for another node without primary
  // entry. A directory's path is where the directory is now; any other
  // node's is its primary entry's, below that directory.
  status_t GetPath(std::string& path) REQUIRES(NodeManager::GetDefault());

  // The record as it is, fresh or stale.
  platform::full_stat GetStat() const REQUIRES(NodeManager::GetDefault());
  // Refreshes a stale record, then copies it. When another node (other
  // identity or file type) now stands at the node's path, copies that
  // node's record and leaves this one stale. The 60-byte form is derived
  // from the full one.
  status_t GetStat(platform::full_stat* st) REQUIRES(NodeManager::GetDefault());
  status_t GetStat(platform::stat* st) REQUIRES(NodeManager::GetDefault());
  // Reads the record again. B_ENTRY_NOT_FOUND, with the record left stale,
  // when another node now stands at the node's path: the identity is the
  // node manager's key and the class fits the file type, so neither changes.
  status_t UpdateStat() REQUIRES(NodeManager::GetDefault());
  // Reads a fresh record again and, when it differs from the cached one,
  // takes it as UpdateStat does; a stale record, or another node now at
  // the node's path, is left to the next question. Whether it changed.
  bool RereadStat() REQUIRES(NodeManager::GetDefault());
  void MarkStatInvalid() REQUIRES(NodeManager::GetDefault());
  // Takes the record the node was made with as current: it was read after
  // the watch that serves the node was made. SetTo then reads it no more.
  void MarkStatFound() REQUIRES(NodeManager::GetDefault());
  bool IsStatValid() const { return fStat.HasOwnerFlag(kStatValid); }
  // False for a node whose watch was refused (the server may not read it,
  // or no watch or descriptor could be had) or could not be renewed when
  // the node came to need one of its own (a second link): its name is
  // listed in its directory, whose watch reports the name's coming and
  // going, but no change of the node itself is sure to reach the cache.
  // Its record is therefore never fresh, read again at every question, and
  // the resolver answers nothing through it or of it (B_NOT_CACHED).
  bool IsWatched() const { return !fStat.HasOwnerFlag(kUnwatched); }
  // Renews the node's watch (NodeManager::StartWatching), where it was
  // `found` when given, and takes the outcome: a node whose watch cannot be
  // had is unwatched from then on, one that has it again is watched, its
  // record stale, since a change made meanwhile reached no watch.
  status_t RenewWatch(const found_place* found = nullptr)
      REQUIRES(NodeManager::GetDefault());
  // Tries again to watch an unwatched node, where the name of its primary
  // entry leads in its directory; whether it is watched now.
  bool WatchAgain() REQUIRES(NodeManager::GetDefault());

  void SetEntry(Entry* entry) REQUIRES(NodeManager::GetDefault());
  Entry* GetEntry() const { return fEntry; }

  // The slot of the node in the published stat table, kept by the one
  // observer of node changes; kNoPublishedSlot when it has none.
  static constexpr uint32 kNoPublishedSlot = 0xffffffff;
  uint32 GetPublishedSlot() const { return fPublishedSlot; }
  void SetPublishedSlot(uint32 slot) { fPublishedSlot = slot; }

  node_ref GetNodeRef() const {
    return node_ref(fStat.Device(), fStat.Inode());
  }

 private:
  // The owner's bits of the compact record.
  static constexpr uint16 kStatValid = 0x8000;
  // The record is the side table's; the compact one holds the identity.
  static constexpr uint16 kStatOutOfLine = 0x4000;
  // The node's watch was refused: see IsWatched.
  static constexpr uint16 kUnwatched = 0x2000;

  // Takes a fresh record of this node as its own.
  void _TakeFresh(const platform::full_stat& fresh,
                  const found_place* found = nullptr)
      REQUIRES(NodeManager::GetDefault());
  // Keeps `st` as the record, in the compact form or in the side table.
  void _SetRecord(const platform::full_stat& st)
      REQUIRES(NodeManager::GetDefault());
  void _SetStatValid(bool valid);
  void _SetWatched(bool watched) REQUIRES(NodeManager::GetDefault());
  // lstat of the node's path into `st`, whichever node stands there.
  status_t _ReadStat(platform::full_stat* st)
      REQUIRES(NodeManager::GetDefault());

  Entry* fEntry;
  CompactStat fStat;
  uint32 fPublishedSlot;
};

#endif  // CACHE_NODE_H
