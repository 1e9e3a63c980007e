/*
 * Pins node_ref_hash to fixed values and checks that NodeRefHash agrees.
 */
#include "platform/base/NodeRef.h"

#include <gtest/gtest.h>

namespace {

TEST(NodeRefTest, Hash) {
  struct Case {
    platform::dev_t device;
    platform::ino_t node;
    uint32 hash;
  };
  // First row: 17 * (17 * 3 + 2) + 0 = 901; a high inode word of 1 makes it 902.
  const Case kCases[] = {
      {3, 2, 901},
      {3, 0x100000002LL, 902},
      {-1, 5, 0xFFFFFF34},
      {3, -1, 0x351},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.device << ":" << c.node);
    EXPECT_EQ(c.hash, node_ref_hash(c.device, c.node));
    EXPECT_EQ(c.hash, NodeRefHash()(node_ref(c.device, c.node)));
  }
}

}  // namespace
