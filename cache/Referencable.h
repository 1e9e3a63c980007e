#ifndef CACHE_REFERENCABLE_H
#define CACHE_REFERENCABLE_H

#include "cache/Slab.h"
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

  void AddReference();
  // Returns true when the count fell to the base count or below; the object
  // may then be gone.
  bool RemoveReference();

  int32 CountReferences() const { return fReferenceCount; }
  int32 BaseReferenceCount() const { return fReferenceBaseCount; }

  virtual void Unreferenced();

  // Cache objects come from the slabs; the deleting destructor passes the
  // size of the object's own class.
  static void* operator new(size_t size) { return Slab::Allocate(size); }
  static void operator delete(void* object, size_t size) {
    Slab::Free(object, size);
  }

 protected:
  int32 fReferenceCount;
  int32 fReferenceBaseCount;
};

#endif  // CACHE_REFERENCABLE_H
