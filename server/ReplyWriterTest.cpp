#include "server/ReplyWriter.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/kernel/OS.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace {

class ReplyWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fTree.IsValid());
    fPort = create_port(1, nullptr);
    ASSERT_GT(fPort, 0);
  }
  void TearDown() override {
    delete_port(fPort);
  }

  // Fills the port's queue; the number of messages it took.
  int Fill() {
    int count = 0;
    while (write_port_etc(fPort, 0, fBody, sizeof(fBody), B_RELATIVE_TIMEOUT,
                          0) == B_OK) {
      count++;
    }
    return count;
  }

  bool ReadOne() {
    int32 code;
    return read_port_etc(fPort, &code, fBody, sizeof(fBody),
                         B_RELATIVE_TIMEOUT, 0) == ssize_t(sizeof(fBody));
  }

  testsupport::ScratchTree fTree;
  testsupport::ScopedEnvironmentVariable fRuntimeDir{"OSTREVEL_RUNTIME_DIR",
                                                     fTree.Path("ports")};
  port_id fPort = -1;
  char fBody[64] = {};
};

TEST_F(ReplyWriterTest, AFullPortTimesOutOnceThenDropsAtOnceUntilRead) {
  ReplyWriter writer;
  ASSERT_GT(Fill(), 0);

  EXPECT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_TIMED_OUT);
  EXPECT_TRUE(writer.IsStuck(fPort));
  // Not waited for again while the port stays full.
  EXPECT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_WOULD_BLOCK);
  EXPECT_TRUE(writer.IsStuck(fPort));

  // Room again: the reply goes through and the port is trusted again.
  ASSERT_TRUE(ReadOne());
  EXPECT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_OK);
  EXPECT_FALSE(writer.IsStuck(fPort));
  EXPECT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_TIMED_OUT);
}

TEST_F(ReplyWriterTest, OnlyTheMostRecentStuckPortsAreRemembered) {
  ReplyWriter writer;
  ASSERT_GT(Fill(), 0);
  ASSERT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_TIMED_OUT);
  // Ports that are gone are not remembered as stuck.
  port_id gone = create_port(1, nullptr);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(delete_port(gone), B_OK);
  EXPECT_EQ(writer.Write(gone, fBody, sizeof(fBody)), B_BAD_PORT_ID);
  EXPECT_FALSE(writer.IsStuck(gone));
  EXPECT_TRUE(writer.IsStuck(fPort));

  // Full ports of their own push the first one out of the memory.
  for (size_t i = 0; i < ReplyWriter::kMaxStuckPorts; i++) {
    port_id other = create_port(1, nullptr);
    ASSERT_GT(other, 0);
    while (write_port_etc(other, 0, fBody, sizeof(fBody), B_RELATIVE_TIMEOUT,
                          0) == B_OK) {
    }
    EXPECT_EQ(writer.Write(other, fBody, sizeof(fBody)), B_TIMED_OUT);
    EXPECT_TRUE(writer.IsStuck(other));
    delete_port(other);
  }
  EXPECT_FALSE(writer.IsStuck(fPort));
}

}  // namespace
