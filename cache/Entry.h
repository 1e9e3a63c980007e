#ifndef CACHE_ENTRY_H
#define CACHE_ENTRY_H

#include <string>

#include "cache/Referencable.h"
#include "platform/base/EntryRef.h"
#include "platform/monitoring/CompactName.h"

class Directory;
class Node;

// A cached directory entry: a name in a directory, linked to the node it
// names. Holds one reference on its node; the parent link and the list
// links hold none.
class Entry : public Referencable {
 public:
  Entry();
  virtual ~Entry();

  // Always B_OK.
  status_t SetTo(Directory* parent, const char* name);

  Directory* GetParent() const { return fParent; }
  const char* GetName() const { return fName.CString(); }

  void SetNode(Node* node) REQUIRES(NodeManager::GetDefault());
  Node* GetNode() const { return fNode; }

  void SetPrevious(Entry* entry) { fPrevious = entry; }
  Entry* GetPrevious() const { return fPrevious; }
  void SetNext(Entry* entry) { fNext = entry; }
  Entry* GetNext() const { return fNext; }

  // REQUIRES: a parent.
  entry_ref GetEntryRef() const;
  status_t GetPath(std::string& path) REQUIRES(NodeManager::GetDefault());

  void Unreferenced() override REQUIRES(NodeManager::GetDefault());

 private:
  Directory* fParent;
  // Inline up to 15 bytes: most names need no block of their own.
  platform::CompactName fName;
  Node* fNode;
  Entry* fPrevious;
  Entry* fNext;
};

#endif  // CACHE_ENTRY_H
