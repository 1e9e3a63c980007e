#include "monitor/NodeMonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cache/Node.h"
#include "manager/ManagerTestSupport.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/base/Seams.h"
#include "testsupport/Polling.h"

// These tests drive a node monitor of their own from one thread, without
// the node manager whose lock serialises the watch limit: past the
// thread-safety analysis.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using manager_test::ScratchTree;
namespace fs = std::filesystem;


BMessage MonitorMessage(int32 index) {
  BMessage message(B_NODE_MONITOR);
  message.AddInt32("index", index);
  return message;
}

// The index of a message the monitor queued whole, as it queues one
// without a node-monitoring opcode; -1 for any other record.
int32 IndexOf(const MonitoringRecord& record) {
  int32 index = -1;
  if (record.other)
    record.other->FindInt32("index", &index);
  return index;
}

// A node built from a fresh lstat of `path`, as the node manager builds
// them; the lstat also lets the platform find the node to watch.
std::unique_ptr<Node> NodeAt(const std::string& path) {
  platform::full_stat st;
  if (platform::lstat(path.c_str(), &st) < 0)
    return nullptr;
  return std::make_unique<Node>(st);
}

class NodeMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before Init(), which creates a semaphore and would be hit by a failure left armed.
    platform::clear_failures();
    fMonitor = new NodeMonitor;
    ASSERT_EQ(B_OK, fMonitor->Init());
    ASSERT_GE(fMonitor->Run(), 0);
  }

  void TearDown() override {
    platform::clear_failures();
    // Quit() must be called with the looper locked, and it destroys the looper, so the fixture
    // never deletes fMonitor itself.
    fMonitor->Lock();
    fMonitor->Quit();
  }

  // Runs GetNextMonitoringRecord on a thread of its own.
  struct Waiter {
    std::atomic<bool> done{false};
    status_t status = B_OK;
    MonitoringRecord record;
    // Declared last: members are initialised in order, and the thread writes to the ones above as
    // soon as it starts.
    std::thread thread;

    explicit Waiter(NodeMonitor* monitor)
        : thread([this, monitor] {
            status = monitor->GetNextMonitoringRecord(&record);
            done = true;
          }) {}
    ~Waiter() {
      if (thread.joinable())
        thread.join();
    }
    bool WaitDone() {
      return testsupport::eventually([this] { return done.load(); },
                                     testsupport::kPatience,
                                     std::chrono::milliseconds(2));
    }
  };

  // Takes messages until one for `node` with `opcode` comes, and gives the
  // opcodes of those taken before it. False when none came in time.
  bool TakeUntil(const node_ref& node, int32 opcode,
                 std::vector<int32>* before = nullptr) {
    Watchdog watchdog(fMonitor);
    while (true) {
      MonitoringRecord record;
      if (fMonitor->GetNextMonitoringRecord(&record) != B_OK)
        return false;
      if (record.other && record.other->HasField("watchdog"))
        return false;
      if (record.opcode == opcode && record.node == node.node)
        return true;
      if (before != nullptr)
        before->push_back(record.opcode);
    }
  }

  // Unblocks a wait for a notification that does not come in time.
  class Watchdog {
   public:
    explicit Watchdog(NodeMonitor* monitor)
        : fThread([this, monitor] {
            std::unique_lock<std::mutex> lock(fLock);
            // Gives false only if the time ran out with fDone still unset; a normal end of the
            // watchdog posts nothing.
            if (!fChanged.wait_for(lock, testsupport::kPatience,
                                   [this] { return fDone; })) {
              // The marker needs this message code because the monitor queues no others.
              BMessage message(B_NODE_MONITOR);
              message.AddInt32("watchdog", 1);
              monitor->PostMessage(&message);
            }
          }) {}
    ~Watchdog() {
      {
        // Setting the flag under the lock keeps the thread from missing it between testing the
        // predicate and going to sleep.
        std::lock_guard<std::mutex> lock(fLock);
        fDone = true;
      }
      fChanged.notify_all();
      fThread.join();
    }

   private:
    std::mutex fLock;
    std::condition_variable fChanged;
    bool fDone = false;
    // Declared last so that the lock, the condition and the flag exist before the thread uses
    // them.
    std::thread fThread;
  };

  NodeMonitor* fMonitor = nullptr;
};

TEST_F(NodeMonitorTest, ConstructedWithTheLooperSettingsAndTheDefaultLimit) {
  EXPECT_STREQ("node monitor", fMonitor->Name());
  EXPECT_EQ(B_DISPLAY_PRIORITY, fMonitor->Priority());
  EXPECT_EQ(kMostNotificationsOnTheirWay, fMonitor->Capacity());
  EXPECT_EQ(4096, kDefaultNodeMonitorLimit);
  EXPECT_EQ(512, kNodeMonitorLimitIncrement);
  EXPECT_EQ(kDefaultNodeMonitorLimit, fMonitor->CurrentNodeMonitorLimit());
}

TEST_F(NodeMonitorTest, InitFailsWithTheSemaphoreError) {
  // The fixture's monitor has already passed Init(), so the failure needs a fresh one.
  NodeMonitor* monitor = new NodeMonitor;
  platform::inject_failure(platform::Call::kCreateSem, B_NO_MORE_SEMS);
  EXPECT_EQ(B_NO_MORE_SEMS, monitor->Init());
  // This looper never ran, but Quit() still needs the lock and still destroys it.
  monitor->Lock();
  monitor->Quit();
}

TEST_F(NodeMonitorTest, HandsOutQueuedMessagesInArrivalOrderThenBlocks) {
  for (int32 i = 0; i < 3; i++) {
    BMessage message = MonitorMessage(i);
    ASSERT_EQ(B_OK, fMonitor->PostMessage(&message));
  }
  for (int32 i = 0; i < 3; i++) {
    MonitoringRecord record;
    ASSERT_EQ(B_OK, fMonitor->GetNextMonitoringRecord(&record));
    EXPECT_EQ(i, IndexOf(record));
  }

  Waiter fourth(fMonitor);
  EXPECT_TRUE(testsupport::stays_false([&] { return fourth.done.load(); },
                                       std::chrono::milliseconds(200)))
      << "a call on an empty queue returned";
  BMessage message = MonitorMessage(3);
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&message));
  ASSERT_TRUE(fourth.WaitDone());
  EXPECT_EQ(B_OK, fourth.status);
  EXPECT_EQ(3, IndexOf(fourth.record));
}

// While the looper is busy, the platform's poster queues every message
// the bound on notifications on their way lets through without waiting for
// room, and so goes back to emptying the kernel's queue; they all come out,
// in order, once the looper goes on.
TEST_F(NodeMonitorTest, TakesTheMostNotificationsOnTheirWayWhileBusy) {
  ASSERT_TRUE(fMonitor->Lock());
  std::atomic<int32> posted{0};
  std::thread poster([&] {
    for (int32 i = 0; i < kMostNotificationsOnTheirWay - 1; i++) {
      BMessage* message = new BMessage(MonitorMessage(i));
      if (fMonitor->PostOwnedMessage(message) != B_OK)
        return;
      posted++;
    }
  });
  // The looper holds one message it cannot dispatch yet; all the others
  // wait in its queue.
  testsupport::eventually(
      [&] { return posted.load() == kMostNotificationsOnTheirWay - 1; });
  const int32 postedWhileBusy = posted.load();
  fMonitor->Unlock();
  poster.join();
  ASSERT_EQ(kMostNotificationsOnTheirWay - 1, postedWhileBusy)
      << "the poster waited for the busy looper";
  for (int32 i = 0; i < kMostNotificationsOnTheirWay - 1; i++) {
    MonitoringRecord record;
    ASSERT_EQ(B_OK, fMonitor->GetNextMonitoringRecord(&record));
    ASSERT_EQ(i, IndexOf(record));
  }
}

// A message posted here, once applied, makes the counts of the node
// monitoring differ for good, so each wait queues a catch-up behind what is
// queued; nothing takes the records until the test does.
TEST_F(NodeMonitorTest, AWaitThatGivesUpLeavesTheProcessorBehindUntilItPasses) {
  BMessage message = MonitorMessage(0);
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&message));
  MonitoringRecord record;
  ASSERT_EQ(B_OK, fMonitor->GetNextMonitoringRecord(&record));
  ASSERT_EQ(B_TIMED_OUT, fMonitor->GetNextMonitoringRecord(&record, 1000));

  ASSERT_EQ(B_OK, fMonitor->PostMessage(&message));
  EXPECT_FALSE(fMonitor->IsBehind());
  EXPECT_FALSE(fMonitor->WaitForReportedChanges(1000));
  EXPECT_TRUE(fMonitor->IsBehind());

  ASSERT_EQ(B_OK, fMonitor->GetNextMonitoringRecord(&record));
  EXPECT_EQ(0, IndexOf(record));
  EXPECT_TRUE(fMonitor->IsBehind()) << "the catch-up is still ahead";
  // Passed on the way to the next record.
  EXPECT_TRUE(testsupport::eventually([&] {
    return fMonitor->GetNextMonitoringRecord(&record, 1000) == B_TIMED_OUT &&
           !fMonitor->IsBehind();
  }));

  // With a processor that takes the records, the wait is passed.
  std::atomic<bool> stop{false};
  std::thread processor([&] {
    MonitoringRecord taken;
    while (!stop)
      fMonitor->GetNextMonitoringRecord(&taken, 1000);
  });
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&message));
  EXPECT_TRUE(fMonitor->WaitForReportedChanges());
  EXPECT_FALSE(fMonitor->IsBehind());
  stop = true;
  processor.join();
}

TEST_F(NodeMonitorTest, OtherMessagesAreNotQueuedAndReleaseNothing) {
  BMessage other(0x61626364);  // 'abcd'
  other.AddInt32("index", 99);
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&other));
  BMessage first = MonitorMessage(1);
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&first));

  MonitoringRecord record;
  ASSERT_EQ(B_OK, fMonitor->GetNextMonitoringRecord(&record));
  EXPECT_EQ(1, IndexOf(record));

  // Had the other message counted, this call would find the queue empty
  // and fail at once instead of waiting for the next message.
  Waiter next(fMonitor);
  BMessage second = MonitorMessage(2);
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&second));
  ASSERT_TRUE(next.WaitDone());
  EXPECT_EQ(B_OK, next.status);
  EXPECT_EQ(2, IndexOf(next.record));
}

TEST_F(NodeMonitorTest, AnInterruptedWaitWaitsAgain) {
  platform::inject_failure(platform::Call::kAcquireSem, B_INTERRUPTED, 3);
  platform::reset_call_counts();
  Waiter waiter(fMonitor);
  BMessage posted = MonitorMessage(5);
  ASSERT_EQ(B_OK, fMonitor->PostMessage(&posted));
  ASSERT_TRUE(waiter.WaitDone());
  EXPECT_EQ(B_OK, waiter.status);
  EXPECT_EQ(5, IndexOf(waiter.record));
  EXPECT_EQ(4, platform::call_count(platform::Call::kAcquireSem));
}

TEST_F(NodeMonitorTest, AnotherAcquireErrorIsReturned) {
  platform::inject_failure(platform::Call::kAcquireSem, B_BAD_SEM_ID);
  MonitoringRecord record;
  EXPECT_EQ(B_BAD_SEM_ID, fMonitor->GetNextMonitoringRecord(&record));
  EXPECT_FALSE(record.other);
}

TEST_F(NodeMonitorTest, StopDeliveringWakesAWaiterAndFailsLaterCalls) {
  Waiter waiter(fMonitor);
  fMonitor->StopDelivering();
  ASSERT_TRUE(waiter.WaitDone());
  EXPECT_NE(B_OK, waiter.status);
  EXPECT_FALSE(waiter.record.other);

  MonitoringRecord record;
  EXPECT_NE(B_OK, fMonitor->GetNextMonitoringRecord(&record));
  EXPECT_FALSE(record.other);
  // A second call changes nothing.
  fMonitor->StopDelivering();
}

TEST_F(NodeMonitorTest, NullNodesAreRefused) {
  EXPECT_EQ(B_BAD_VALUE, fMonitor->StartWatching(nullptr));
  EXPECT_EQ(B_BAD_VALUE, fMonitor->StopWatching(nullptr));
}

// One subscription against armed failures of watch_node and of the limit
// change.
struct LimitCase {
  const char* name;
  int32 watchFailures;
  status_t limitStatus;  // B_OK: the limit change succeeds
  status_t expected;
  // Counts failed calls too: a failed first watch and its retry make 2.
  int64 watchCalls;
  int64 limitCalls;
};

class NodeMonitorLimitTest : public NodeMonitorTest,
                             public testing::WithParamInterface<LimitCase> {};

TEST_P(NodeMonitorLimitTest, RaisesTheLimitOnceAndTriesOnceMore) {
  const LimitCase& c = GetParam();
  ScratchTree tree(ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  tree.MakeFile("file");
  std::unique_ptr<Node> node = NodeAt(tree.Path("file"));
  ASSERT_NE(nullptr, node);

  if (c.watchFailures > 0)
    platform::inject_failure(platform::Call::kWatchNode, B_BUSY,
                             c.watchFailures);
  if (c.limitStatus != B_OK)
    platform::inject_failure(platform::Call::kSetMonLimit, c.limitStatus);
  // From here on the counts cover StartWatching() alone.
  platform::reset_call_counts();

  EXPECT_EQ(c.expected, fMonitor->StartWatching(node.get()));
  EXPECT_EQ(c.watchCalls, platform::call_count(platform::Call::kWatchNode));
  EXPECT_EQ(c.limitCalls, platform::call_count(platform::Call::kSetMonLimit));
  // The limit rises with each attempt to change it, even a refused one: LimitChangeRefused makes
  // one limit call and ends at 4096 + 512 = 4608, just as RetrySucceeds does.
  EXPECT_EQ(kDefaultNodeMonitorLimit + c.limitCalls * kNodeMonitorLimitIncrement,
            fMonitor->CurrentNodeMonitorLimit());
  fMonitor->StopWatching(node.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeMonitorLimitTest,
    testing::Values(
        LimitCase{"FirstWatchSucceeds", 0, B_OK, B_OK, 1, 0},
        LimitCase{"RetrySucceeds", 1, B_OK, B_OK, 2, 1},
        LimitCase{"LimitChangeRefused", 1, B_NOT_ALLOWED, B_NOT_ALLOWED, 1, 1},
        LimitCase{"RetryFails", 2, B_OK, B_BUSY, 2, 1}),
    [](const testing::TestParamInfo<LimitCase>& info) {
      // The name becomes part of the test's name, so it must be unique and made of letters, digits
      // or underscores.
      return std::string(info.param.name);
    });

TEST_F(NodeMonitorTest, TheLimitGrowsByOneStepPerFailedFirstWatch) {
  ScratchTree tree(ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  std::unique_ptr<Node> node = NodeAt(tree.Root());
  ASSERT_NE(nullptr, node);
  // Both calls fail in each round, so no retry takes place, yet the raised limit is kept and the
  // next round builds on it: 4608, 5120, then 5632.
  for (int32 n = 1; n <= 3; n++) {
    platform::inject_failure(platform::Call::kWatchNode, B_BUSY);
    platform::inject_failure(platform::Call::kSetMonLimit, B_NOT_ALLOWED);
    EXPECT_EQ(B_NOT_ALLOWED, fMonitor->StartWatching(node.get()));
    EXPECT_EQ(4096 + 512 * n, fMonitor->CurrentNodeMonitorLimit());
  }
}

TEST_F(NodeMonitorTest, ADirectoryIsWatchedForItsEntries) {
  ScratchTree tree(ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  tree.MakeDirectory("dir");
  std::unique_ptr<Node> dir = NodeAt(tree.Path("dir"));
  ASSERT_NE(nullptr, dir);
  ASSERT_EQ(B_OK, fMonitor->StartWatching(dir.get()));

  tree.MakeFile("dir/new");
  // The creation message carries the new entry's inode, not that of the watched directory, so the
  // reference is taken from the new file.
  node_ref created = manager_test::RefOf(tree.Path("dir/new"));
  EXPECT_TRUE(TakeUntil(created, B_ENTRY_CREATED));
  fMonitor->StopWatching(dir.get());
}

TEST_F(NodeMonitorTest, AFileIsWatchedForItsStat) {
  ScratchTree tree(ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  tree.MakeFile("file");
  std::unique_ptr<Node> file = NodeAt(tree.Path("file"));
  ASSERT_NE(nullptr, file);
  ASSERT_EQ(B_OK, fMonitor->StartWatching(file.get()));

  fs::permissions(tree.Path("file"), fs::perms::owner_all);
  EXPECT_TRUE(TakeUntil(file->GetNodeRef(), B_STAT_CHANGED));
  fMonitor->StopWatching(file.get());
}

// The flags come from the cached record, stale or not: a directory whose
// cached record says "regular file" is watched for its stat only.
TEST_F(NodeMonitorTest, FlagsFollowTheCachedRecordWithoutRefreshingIt) {
  ScratchTree tree(ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  tree.MakeDirectory("dir");
  tree.MakeFile("marker");
  platform::full_stat st;
  ASSERT_EQ(0, platform::lstat(tree.Path("dir").c_str(), &st));
  // Replaces only the file type bits and keeps the permissions.
  st.st_mode = (st.st_mode & ~S_IFMT) | S_IFREG;
  Node dir(st);
  // With the record marked stale, a monitor that refreshed it would find the real type, a
  // directory, and watch the entries.
  dir.MarkStatInvalid();
  std::unique_ptr<Node> marker = NodeAt(tree.Path("marker"));
  ASSERT_NE(nullptr, marker);

  ASSERT_EQ(0, platform::lstat(tree.Path("dir").c_str(), &st));
  // Reset after the test's own lstat, so that the zero below speaks for StartWatching() only; the
  // marker's lstat waits until that check is done.
  platform::reset_call_counts();
  ASSERT_EQ(B_OK, fMonitor->StartWatching(&dir));
  EXPECT_EQ(0, platform::call_count(platform::Call::kLstat));
  ASSERT_EQ(0, platform::lstat(tree.Path("marker").c_str(), &st));
  ASSERT_EQ(B_OK, fMonitor->StartWatching(marker.get()));

  // The order matters: the entry is created before the marker changes, so a notification of it
  // would arrive first and land in `before`. Once the marker's change has come, its absence there
  // is proof, with no need to wait out a delay.
  tree.MakeFile("dir/new");
  fs::permissions(tree.Path("marker"), fs::perms::owner_all);
  std::vector<int32> before;
  EXPECT_TRUE(TakeUntil(marker->GetNodeRef(), B_STAT_CHANGED, &before));
  // Other opcodes may turn up here, since the directory is still watched for its stat.
  for (int32 opcode : before)
    EXPECT_NE(B_ENTRY_CREATED, opcode);
  fMonitor->StopWatching(&dir);
  fMonitor->StopWatching(marker.get());
}

}  // namespace
