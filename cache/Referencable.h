#ifndef CACHE_REFERENCABLE_H
#define CACHE_REFERENCABLE_H

#include "cache/Slab.h"
#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"

// Intrusive reference count of the cache objects. Releasing never deletes:
// when the count falls to the base count or below, Unreferenced() is told,
// and the subclasses hand the object to the node manager.
//
// The counts are plain integers, guarded by the node manager's lock.
class Referencable {
 public:
  Referencable();
  virtual ~Referencable();

  void AddReference() REQUIRES(NodeManager::GetDefault());
  // Returns true when the count fell to the base count or below; the object
  // may then be gone.
  bool RemoveReference() REQUIRES(NodeManager::GetDefault());

  int32 CountReferences() const REQUIRES(NodeManager::GetDefault()) {
    return fReferenceCount;
  }
  int32 BaseReferenceCount() const REQUIRES(NodeManager::GetDefault()) {
    return fReferenceBaseCount;
  }

  virtual void Unreferenced() REQUIRES(NodeManager::GetDefault());

  // Cache objects come from the slabs; the deleting destructor passes the
  // size of the object's own class.
  static void* operator new(size_t size) { return Slab::Allocate(size); }
  static void operator delete(void* object, size_t size) {
    Slab::Free(object, size);
  }

 protected:
  int32 fReferenceCount GUARDED_BY(NodeManager::GetDefault());
  int32 fReferenceBaseCount GUARDED_BY(NodeManager::GetDefault());
};

#endif  // CACHE_REFERENCABLE_H
