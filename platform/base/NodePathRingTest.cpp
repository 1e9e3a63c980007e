#include "platform/base/NodePathRing.h"

#include <gtest/gtest.h>

namespace {

using Ring = platform::NodePathRing<3>;

node_ref NodeNumber(platform::ino_t number) {
  return node_ref(1, number);
}

void Add(Ring* ring, platform::ino_t number, const char* path,
         bool renew = false) {
  ring->Add(NodeNumber(number), renew)->assign(path);
}

// A ring of the fixture's, which gtest makes on the heap: GCC 12 at -O3
// takes the slots of one on the stack for uninitialized when a short path
// is copied into them.
class NodePathRingTest : public testing::Test {
 protected:
  Ring ring;
};

// The newest slot of a node wins, and a full ring forgets its oldest.
TEST_F(NodePathRingTest, FindsTheNewestAndForgetsTheOldest) {
  std::string path;
  node_ref ref;
  EXPECT_FALSE(ring.FindPath(NodeNumber(1), &path));
  EXPECT_FALSE(ring.FindNode("/a", &ref));

  Add(&ring, 1, "/a");
  Add(&ring, 2, "/b");
  Add(&ring, 1, "/c");
  ASSERT_TRUE(ring.FindPath(NodeNumber(1), &path));
  EXPECT_EQ("/c", path);
  ASSERT_TRUE(ring.FindNode("/a", &ref));
  EXPECT_EQ(NodeNumber(1), ref);

  Add(&ring, 3, "/d");
  EXPECT_FALSE(ring.FindNode("/a", &ref));
  ASSERT_TRUE(ring.FindNode("/b", &ref));
  EXPECT_EQ(NodeNumber(2), ref);
}

// Renewing takes the newest slot again only when it is the same node's,
// so the older slots stay.
TEST_F(NodePathRingTest, RenewingReusesOnlyTheNewestSlotOfTheSameNode) {
  Add(&ring, 1, "/a");
  Add(&ring, 2, "/b");
  Add(&ring, 2, "/b2", true);
  Add(&ring, 3, "/c", true);
  std::string path;
  ASSERT_TRUE(ring.FindPath(NodeNumber(1), &path));
  EXPECT_EQ("/a", path);
  node_ref ref;
  EXPECT_FALSE(ring.FindNode("/b", &ref));
  ASSERT_TRUE(ring.FindPath(NodeNumber(2), &path));
  EXPECT_EQ("/b2", path);
}

// A slot whose path could not be made leads nowhere, and no empty path
// names a node.
TEST_F(NodePathRingTest, ADroppedSlotIsFoundNoMore) {
  Add(&ring, 1, "/a");
  Add(&ring, 2, "/b");
  ring.DropNewest();
  std::string path;
  node_ref ref;
  EXPECT_FALSE(ring.FindPath(NodeNumber(2), &path));
  EXPECT_FALSE(ring.FindNode("/b", &ref));
  EXPECT_FALSE(ring.FindNode("", &ref));
  ASSERT_TRUE(ring.FindPath(NodeNumber(1), &path));
  EXPECT_EQ("/a", path);
}

}  // namespace
