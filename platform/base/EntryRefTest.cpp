/*
 * Covers name ownership, equality and moving of entry_ref, and equality of node_ref.
 */
#include "platform/base/EntryRef.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/base/NodeRef.h"

namespace {

TEST(EntryRefTest, OwnsACopyOfItsName) {
  std::string name = "abc";
  entry_ref ref(3, 2, name.c_str());
  // Changing the caller's buffer must not reach the ref, which would happen if it had kept the
  // pointer.
  name[0] = 'x';
  EXPECT_STREQ(ref.name, "abc");
  entry_ref copy(ref);
  ref.set_name("other");
  EXPECT_STREQ(copy.name, "abc");
  entry_ref assigned;
  assigned = copy;
  EXPECT_EQ(assigned, copy);
  // Compares pointers, not text: a shared buffer would be freed by both destructors.
  EXPECT_NE(assigned.name, copy.name);
}

TEST(EntryRefTest, EqualityComparesEveryField) {
  entry_ref ref(3, 2, "abc");
  EXPECT_EQ(ref, entry_ref(3, 2, "abc"));
  EXPECT_NE(ref, entry_ref(4, 2, "abc"));
  EXPECT_NE(ref, entry_ref(3, 5, "abc"));
  EXPECT_NE(ref, entry_ref(3, 2, "abd"));
  EXPECT_NE(ref, entry_ref(3, 2, nullptr));
  EXPECT_EQ(entry_ref(3, 2, nullptr), entry_ref(3, 2, nullptr));
}

TEST(EntryRefTest, MoveLeavesTheSourceWithoutName) {
  entry_ref ref(1, 1, "n");
  entry_ref moved(std::move(ref));
  EXPECT_STREQ(moved.name, "n");
  // The source must give up its pointer, or both refs would free it.
  EXPECT_EQ(ref.name, nullptr);
}

TEST(NodeRefTest, Equality) {
  EXPECT_EQ(node_ref(3, 2), node_ref(3, 2));
  EXPECT_NE(node_ref(3, 2), node_ref(3, 3));
  EXPECT_NE(node_ref(4, 2), node_ref(3, 2));
}

}  // namespace
