// The request thread's wait: the port and the channels in turn, channels
// closed by their clients dropped, the limit of channels, and the port's
// deletion seen however it happens.
#include "platform/kernel/PortChannelSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "platform/kernel/OS.h"
#include "platform/kernel/PortMessage.h"
#include "platform/kernel/ReadinessProbe.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Polling.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace platform {
namespace {

using testsupport::ChildProcess;
using testsupport::kPatience;

constexpr bigtime_t kTimeout = 2000000;

class PortChannelSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fTree.IsValid());
    fRuntimeDir.Set(fTree.Root() + "/ns");
    fPort = create_port(1, nullptr);
    ASSERT_GT(fPort, 0);
    ASSERT_EQ(fSet.Init(fPort), B_OK);
  }

  void TearDown() override { delete_port(fPort); }

  // A client's end whose peer the set holds.
  void AddClient(PortChannel* client) {
    FileDescriptor peer;
    ASSERT_EQ(client->Open(kTimeout, &peer), B_OK);
    PortChannel* added;
    ASSERT_EQ(fSet.Add(std::move(peer), &added), B_OK);
  }

  // The next message's body, and where it came from.
  std::string Next(PortChannel** from, ssize_t* result = nullptr) {
    char buffer[64];
    FileDescriptor attached;
    ssize_t size = fSet.Next(buffer, sizeof(buffer), &attached, from);
    if (result != nullptr)
      *result = size;
    return size >= 0 ? std::string(buffer, size_t(size)) : std::string();
  }

  testsupport::ScratchTree fTree;
  testsupport::ScopedEnvironmentVariable fRuntimeDir{
      OSTREVEL_RUNTIME_DIR_VARIABLE};
  port_id fPort = -1;
  PortChannelSet fSet;
};

TEST_F(PortChannelSetTest, TakesThePortAndEachChannelInTurn) {
  PortChannel first;
  PortChannel second;
  AddClient(&first);
  AddClient(&second);
  EXPECT_EQ(fSet.Count(), 2u);
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(first.Send(0, "first", 5, -1), B_OK);
    ASSERT_EQ(second.Send(0, "second", 6, -1), B_OK);
    ASSERT_EQ(write_port(fPort, 0, "port", 4), B_OK);
  }
  // Each readiness gives one message, so that no source waits behind
  // another's queue.
  std::vector<std::string> seen;
  for (int i = 0; i < 9; i++) {
    PortChannel* from;
    std::string body = Next(&from);
    seen.push_back(body);
    if (body == "port")
      EXPECT_EQ(from, nullptr);
    else
      ASSERT_NE(from, nullptr);
    if (i % 3 == 2) {
      std::vector<std::string> round(seen.end() - 3, seen.end());
      std::sort(round.begin(), round.end());
      EXPECT_EQ(round, (std::vector<std::string>{"first", "port", "second"}));
    }
    if (from != nullptr) {
      ASSERT_EQ(from->Send(0, body.data(), body.size(), 0), B_OK);
    }
  }
  std::vector<uint8> kept;
  PortMessage reply(&kept);
  ASSERT_EQ(first.Receive(&reply), B_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.Body()),
                        reply.Size()),
            "first");
}

TEST_F(PortChannelSetTest, DropsAChannelItsClientClosed) {
  PortChannel gone;
  PortChannel staying;
  AddClient(&gone);
  AddClient(&staying);
  ASSERT_EQ(gone.Send(0, "last", 4, -1), B_OK);
  gone.Close();
  ASSERT_EQ(staying.Send(0, "here", 4, -1), B_OK);
  // What the closed client sent before it left is still taken.
  std::vector<std::string> bodies;
  PortChannel* from;
  bodies.push_back(Next(&from));
  bodies.push_back(Next(&from));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"here", "last"}));
  ASSERT_EQ(write_port(fPort, 0, "port", 4), B_OK);
  EXPECT_EQ(Next(&from), "port");
  EXPECT_EQ(fSet.Count(), 1u);
}

TEST_F(PortChannelSetTest, RefusesChannelsBeyondTheLimit) {
  std::vector<PortChannel> clients(PortChannelSet::kMaxChannels + 1);
  for (size_t i = 0; i < PortChannelSet::kMaxChannels; i++)
    AddClient(&clients[i]);
  FileDescriptor peer;
  ASSERT_EQ(clients.back().Open(kTimeout, &peer), B_OK);
  PortChannel* added;
  EXPECT_EQ(fSet.Add(std::move(peer), &added), B_NO_MORE_FDS);
  EXPECT_EQ(fSet.Count(), PortChannelSet::kMaxChannels);
  // The refused end is closed: its client reads the end of the channel.
  std::vector<uint8> kept;
  PortMessage message(&kept);
  EXPECT_EQ(clients.back().Receive(&message), B_BAD_PORT_ID);
}

// A channel's message tells whether the probe had input at the wait it
// was taken after; a port's never does. A probe that stays ready wakes
// the wait once, and is asked again at the next Next.
TEST_F(PortChannelSetTest, TellsWhetherTheProbeWasQuietAtTheWait) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FileDescriptor readEnd(ends[0]);
  FileDescriptor writeEnd(ends[1]);
  FileDescriptor probe;
  ASSERT_EQ(ReadinessProbe::Make(readEnd.Get(), &probe), B_OK);
  ASSERT_EQ(fSet.AlsoWatch(std::move(probe)), B_OK);
  PortChannel client;
  AddClient(&client);
  PortChannel* from;
  auto ask = [&](bool viaPort) {
    if (viaPort)
      EXPECT_EQ(write_port(fPort, 0, "p", 1), B_OK);
    else
      EXPECT_EQ(client.Send(0, "c", 1, -1), B_OK);
    EXPECT_EQ(Next(&from), viaPort ? "p" : "c");
    return fSet.QuietAtWait();
  };
  EXPECT_TRUE(ask(false));
  EXPECT_FALSE(ask(true));
  ASSERT_EQ(write(writeEnd.Get(), "x", 1), 1);
  EXPECT_FALSE(ask(false));
  EXPECT_FALSE(ask(false));  // still ready when asked again
  char byte;
  ASSERT_EQ(read(readEnd.Get(), &byte, 1), 1);
  EXPECT_TRUE(ask(false));
}

TEST_F(PortChannelSetTest, AWaitEndsWhenThePortIsDeleted) {
  PortChannel client;
  AddClient(&client);
  auto waiter = std::async(std::launch::async, [&] {
    PortChannel* from;
    ssize_t result;
    Next(&from, &result);
    return result;
  });
  ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(50)),
            std::future_status::timeout);
  ASSERT_EQ(delete_port(fPort), B_OK);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get(), B_BAD_PORT_ID);
}

TEST_F(PortChannelSetTest, ADeletionElsewhereOfAFullPortIsSeenAfterTheQueue) {
  int32 queued = 0;
  while (queued < 1000 &&
         write_port_etc(fPort, 1, "m", 1, B_TIMEOUT, 0) == B_OK) {
    queued++;
  }
  ASSERT_EQ(write_port_etc(fPort, 1, "m", 1, B_TIMEOUT, 0), B_WOULD_BLOCK);
  // Another process's deletion: its notice finds no room.
  ChildProcess deleter([&] { return delete_port(fPort) == B_OK ? 0 : 1; });
  ASSERT_EQ(deleter.Wait(), 0);
  for (int32 i = 0; i < queued; i++) {
    PortChannel* from;
    ASSERT_EQ(Next(&from), "m") << i;
  }
  auto waiter = std::async(std::launch::async, [&] {
    PortChannel* from;
    ssize_t result;
    Next(&from, &result);
    return result;
  });
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get(), B_BAD_PORT_ID);
}

}  // namespace
}  // namespace platform
