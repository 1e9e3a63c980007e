#include "server/ReplyWriter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/OS.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace {

// The time the writer earns its waits by: it moves only when a test says.
bigtime_t sNow = 0;
bigtime_t test_clock() { return sNow; }

// Time that earns a whole wait again.
const bigtime_t kWholeWaitEarned =
    ReplyWriter::kReplyTimeout * ReplyWriter::kWaitShare;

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
  int Fill(port_id port = -1) {
    int count = 0;
    while (write_port_etc(port < 0 ? fPort : port, 0, fBody, sizeof(fBody),
                          B_RELATIVE_TIMEOUT, 0) == B_OK) {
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
  ReplyWriter writer(test_clock);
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
  sNow += kWholeWaitEarned;
  EXPECT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_TIMED_OUT);
}

TEST_F(ReplyWriterTest, OnlyTheMostRecentStuckPortsAreRemembered) {
  ReplyWriter writer(test_clock);
  ASSERT_GT(Fill(), 0);
  ASSERT_EQ(writer.Write(fPort, fBody, sizeof(fBody)), B_TIMED_OUT);
  // Ports that are gone are not remembered as stuck.
  port_id gone = create_port(1, nullptr);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(delete_port(gone), B_OK);
  EXPECT_EQ(writer.Write(gone, fBody, sizeof(fBody)), B_BAD_PORT_ID);
  EXPECT_FALSE(writer.IsStuck(gone));
  EXPECT_TRUE(writer.IsStuck(fPort));

  // Full ports of their own push the first one out of the memory; with
  // no time earned since the first wait, they are dropped at once.
  for (size_t i = 0; i < ReplyWriter::kMaxStuckPorts; i++) {
    port_id other = create_port(1, nullptr);
    ASSERT_GT(other, 0);
    Fill(other);
    EXPECT_EQ(writer.Write(other, fBody, sizeof(fBody)), B_WOULD_BLOCK);
    EXPECT_TRUE(writer.IsStuck(other));
    delete_port(other);
  }
  EXPECT_FALSE(writer.IsStuck(fPort));
}

// More full ports than the writer remembers, written to in turn, are each
// new to it: without a budget each would cost a whole wait, every turn.
TEST_F(ReplyWriterTest, ManyFullPortsWaitOnlyForTheTimeEarned) {
  const size_t kPorts = ReplyWriter::kMaxStuckPorts * 2;
  std::vector<port_id> ports;
  for (size_t i = 0; i < kPorts; i++) {
    port_id port = create_port(1, nullptr);
    ASSERT_GT(port, 0);
    ports.push_back(port);
    ASSERT_GT(Fill(port), 0);
  }
  ReplyWriter writer(test_clock);
  int waited = 0;
  int dropped = 0;
  for (int turn = 0; turn < 3; turn++) {
    for (port_id port : ports) {
      status_t status = writer.Write(port, fBody, sizeof(fBody));
      waited += status == B_TIMED_OUT;
      dropped += status == B_WOULD_BLOCK;
    }
    // A twentieth of a wait earned each turn: one short wait more.
    sNow += kWholeWaitEarned / 20;
  }
  EXPECT_EQ(waited, 3);
  EXPECT_EQ(dropped, int(3 * kPorts) - 3);
  EXPECT_EQ(writer.WaitInHand(), ReplyWriter::kReplyTimeout / 20);

  // A port with room is written at once, whatever was spent.
  port_id reader = create_port(1, nullptr);
  ASSERT_GT(reader, 0);
  EXPECT_EQ(writer.Write(reader, fBody, sizeof(fBody)), B_OK);
  EXPECT_EQ(writer.WaitInHand(), ReplyWriter::kReplyTimeout / 20);
  delete_port(reader);
  for (port_id port : ports)
    delete_port(port);
}

}  // namespace
