#ifndef CACHE_REFERENCABLE_H
#define CACHE_REFERENCABLE_H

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

 protected:
  int32 fReferenceCount;
  int32 fReferenceBaseCount;
};

#endif  // CACHE_REFERENCABLE_H
