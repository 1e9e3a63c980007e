#include "cache/Referencable.h"

#include <gtest/gtest.h>

// These tests drive the counts from one thread, without the node manager
// whose lock guards them in the cache: past the thread-safety analysis.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Counts its release hook, and lets a test set the base count as Directory
// does.
class CountingObject : public Referencable {
 public:
  void Unreferenced() override { fHookCount++; }
  void SetBaseCount(int32 base) { fReferenceBaseCount = base; }
  int32 HookCount() const { return fHookCount; }

 private:
  int32 fHookCount = 0;
};

TEST(ReferencableTest, StartsWithTheCreatorsReferenceAndBaseZero) {
  Referencable object;
  EXPECT_EQ(1, object.CountReferences());
  EXPECT_EQ(0, object.BaseReferenceCount());
}

TEST(ReferencableTest, ReleaseRunsTheHookAtOrBelowTheBaseCount) {
  struct Case {
    const char* what;
    int32 base;
    int32 added;     // references added to the creator's
    int32 releases;  // RemoveReference calls
    bool lastResult;
    int32 hooks;
    int32 count;
  };
  // The hook runs on each release that leaves the count at or below the base, not just on the
  // first. With base 1 and one added reference the count is 2; the first release gives 1 and the
  // second 0, so two hooks are expected.
  const Case kCases[] = {
      {"new object released once", 0, 0, 1, true, 1, 0},
      {"one more reference, released once", 0, 1, 1, false, 0, 1},
      {"one more reference, released twice", 0, 1, 2, true, 1, 0},
      {"base 1, released from 2 to 1", 1, 1, 1, true, 1, 1},
      {"base 1, released from 3 to 2", 1, 2, 1, false, 0, 2},
      {"at the base already, released again", 1, 1, 2, true, 2, 0},
      {"below zero, every release runs the hook", 0, 0, 3, true, 3, -2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CountingObject object;
    object.SetBaseCount(c.base);
    for (int32 i = 0; i < c.added; i++)
      object.AddReference();
    // Keeps the last release's answer only; every row releases at least once.
    bool result = false;
    for (int32 i = 0; i < c.releases; i++)
      result = object.RemoveReference();
    EXPECT_EQ(c.lastResult, result);
    EXPECT_EQ(c.hooks, object.HookCount());
    EXPECT_EQ(c.count, object.CountReferences());
    EXPECT_EQ(c.base, object.BaseReferenceCount());
  }
}

TEST(ReferencableTest, PlainObjectReleasedToZeroStaysAllocated) {
  Referencable* object = new Referencable;
  EXPECT_TRUE(object->RemoveReference());
  // Still ours: the hook of the base class destroys nothing.
  EXPECT_EQ(0, object->CountReferences());
  // Touching the object here is valid only because the release left its memory allocated.
  object->AddReference();
  EXPECT_EQ(1, object->CountReferences());
  delete object;
}

}  // namespace
