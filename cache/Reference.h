#ifndef CACHE_REFERENCE_H
#define CACHE_REFERENCE_H

#include <cstddef>

// Holds one reference on a cache object for as long as it is in scope, for
// a caller that goes on using the object across a call that may free it
// (see NodeManager for which calls do). A null object holds nothing.
//
// The release may bring the count to the base count, and the object's
// release hook then hands it to the node manager, which deletes it: the
// holder touches nothing of the object after its release. A holder made
// after another is released before it, so one that needs an object to
// outlive another (an entry's parent, which gives the entry its key) is
// made first.
//
// The counts of the cache objects are guarded by the node manager's lock,
// which is held from the holder's construction to its destruction.
template <typename Type>
class Reference {
 public:
  explicit Reference(Type* object) : fObject(object) {
    if (fObject != nullptr)
      fObject->AddReference();
  }
  ~Reference() {
    if (fObject != nullptr)
      fObject->RemoveReference();
  }
  Reference(const Reference&) = delete;
  Reference& operator=(const Reference&) = delete;

  Type* Get() const { return fObject; }

 private:
  Type* const fObject;
};

#endif  // CACHE_REFERENCE_H
