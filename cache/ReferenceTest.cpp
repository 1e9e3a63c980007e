#include "cache/Reference.h"

#include <gtest/gtest.h>

#include "cache/Referencable.h"

// These tests drive the counts from one thread, without the node manager
// whose lock guards them in the cache: past the thread-safety analysis.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Deletes itself when released to its base count, as the node manager
// deletes a registered object; tells `deleted` so.
class SelfDeletingObject : public Referencable {
 public:
  explicit SelfDeletingObject(bool* deleted) : fDeleted(deleted) {}
  ~SelfDeletingObject() override { *fDeleted = true; }
  void Unreferenced() override { delete this; }

 private:
  bool* fDeleted;
};

TEST(ReferenceTest, HoldsOneReferenceWhileInScope) {
  bool deleted = false;
  SelfDeletingObject* object = new SelfDeletingObject(&deleted);
  {
    Reference<SelfDeletingObject> hold(object);
    EXPECT_EQ(object, hold.Get());
    EXPECT_EQ(2, object->CountReferences());
    // The creator lets go inside the window: the object stays.
    object->RemoveReference();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(1, object->CountReferences());
  }
  // The holder's release was the last; the object went with it, and the
  // holder did not touch it afterwards (the sanitizer build checks that).
  EXPECT_TRUE(deleted);
}

TEST(ReferenceTest, LeavesAnObjectStillHeldElsewhere) {
  bool deleted = false;
  SelfDeletingObject* object = new SelfDeletingObject(&deleted);
  { Reference<SelfDeletingObject> hold(object); }
  EXPECT_FALSE(deleted);
  EXPECT_EQ(1, object->CountReferences());
  object->RemoveReference();
  EXPECT_TRUE(deleted);
}

TEST(ReferenceTest, ANullObjectHoldsNothing) {
  Reference<SelfDeletingObject> hold(nullptr);
  EXPECT_EQ(nullptr, hold.Get());
}

}  // namespace
