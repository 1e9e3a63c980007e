/*
 * Checks the life of a message loop: ordered dispatch under the lock, posting to a full queue,
 * message ownership and the ways to quit. TestLooper writes what it sees into an Observer, which
 * must outlive it because quitting deletes the looper. The tests post messages, poll the observer
 * until the loop has caught up, and then quit the looper from the test thread or through a message
 * it handles itself. CountedMessage keeps a count of live instances, which must be back at zero
 * when a test is torn down.
 */
#include "platform/kit/Looper.h"

#include <gtest/gtest.h>

#include "testsupport/Polling.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/OS.h"
#include "platform/base/Seams.h"

namespace {

using testsupport::eventually;
using testsupport::kPatience;
using testsupport::stays_false;

enum : uint32 {
  kPlain = 0x504c414e,
  kDetach = 0x44544348,
  kBlock = 0x424c434b,    // waits on the observer's gate
  kQuitSelf = 0x51534c46, // quits on the looper's thread, then posts
  kFloodSelf = 0x464c4f44 // posts more than the capacity to itself
};

// Counts live instances, to show that no message is lost or leaked.
class CountedMessage : public BMessage {
 public:
  // Only messages given to PostOwnedMessage() keep this type in the queue; PostMessage(BMessage*)
  // queues a plain BMessage copy, which is not counted.
  explicit CountedMessage(uint32 what, int32 index = 0) : BMessage(what) {
    AddInt32("index", index);
    sLive++;
  }
  ~CountedMessage() override { sLive--; }
  static std::atomic<int> sLive;
};
std::atomic<int> CountedMessage::sLive{0};

// What a looper saw; outlives the looper, which deletes itself.
struct Observer {
  // Guards the vectors and the two plain flags while the loop runs. Once Count() has shown the
  // last expected message, a test reads them without the lock, since the loop writes no more.
  std::mutex lock;
  std::vector<uint32> whats;
  std::vector<int32> indexes;
  bool allOnLooperThread = true;
  bool allLocked = true;
  std::atomic<int> quitRequests{0};
  std::atomic<bool> agreeToQuit{true};
  std::atomic<bool> destroyed{false};
  std::atomic<thread_id> destroyedOn{0};
  std::atomic<status_t> postAfterQuit{B_OK};
  std::vector<status_t> selfPosts;
  std::unique_ptr<BMessage> detached;  // guarded by lock
  sem_id gate = -1;

  size_t Count() {
    std::lock_guard<std::mutex> guard(lock);
    return whats.size();
  }
};

class TestLooper : public BLooper {
 public:
  explicit TestLooper(Observer* observer, int32 capacity = 200)
      : BLooper("test looper", B_DISPLAY_PRIORITY, capacity),
        fObserver(observer) {}

  ~TestLooper() override {
    // Stored before destroyed, so a test that sees the flag set also reads the right thread.
    fObserver->destroyedOn = find_thread(nullptr);
    fObserver->destroyed = true;
  }

  void MessageReceived(BMessage* message) override {
    {
      // Released before the switch below: kBlock would otherwise hold it while it waits, and
      // Count() on the test thread would hang. The cases that need it lock it again.
      std::lock_guard<std::mutex> guard(fObserver->lock);
      fObserver->whats.push_back(message->what);
      int32 index = -1;
      message->FindInt32("index", &index);
      fObserver->indexes.push_back(index);
      if (find_thread(nullptr) != Thread())
        fObserver->allOnLooperThread = false;
      if (!IsLocked() || CurrentMessage() != message)
        fObserver->allLocked = false;
    }
    switch (message->what) {
      case kDetach:
      {
        std::lock_guard<std::mutex> guard(fObserver->lock);
        // Detaching clears the looper's current message, so the loop has nothing to delete after
        // dispatch and the observer becomes the owner.
        fObserver->detached.reset(DetachCurrentMessage());
        break;
      }
      case kBlock:
        acquire_sem(fObserver->gate);
        break;
      case kQuitSelf:
        // On the looper's own thread Quit() only sets flags and returns; the object lives until
        // the loop ends, so the post on the next line is still valid. It must fail, and it deletes
        // its message.
        Quit();
        fObserver->postAfterQuit = PostOwnedMessage(new CountedMessage(kPlain));
        break;
      case kFloodSelf:
        // With a capacity of 3 this posts 8 messages, indexes 0 to 7. The loop is busy in this
        // call and nobody else takes messages, so waiting for room would never end.
        for (int32 i = 0; i < Capacity() + 5; i++) {
          status_t status = PostOwnedMessage(new CountedMessage(kPlain, i));
          std::lock_guard<std::mutex> guard(fObserver->lock);
          fObserver->selfPosts.push_back(status);
        }
        break;
      default:
        BLooper::MessageReceived(message);
    }
  }

  bool QuitRequested() override {
    fObserver->quitRequests++;
    return fObserver->agreeToQuit;
  }

 private:
  Observer* fObserver;
};

class LooperTest : public testing::Test {
 protected:
  void SetUp() override {
    fObserver.gate = create_sem(0, "gate");
    ASSERT_GT(fObserver.gate, 0);
  }
  void TearDown() override {
    delete_sem(fObserver.gate);
    platform::clear_failures();
    EXPECT_EQ(CountedMessage::sLive, 0);
  }

  // Quits the looper from this thread, as the node manager does.
  void QuitFromOutside(TestLooper* looper) {
    ASSERT_TRUE(looper->Lock());
    // Needs the lock taken above. Quit() lets go of it, waits for the loop's thread if one runs,
    // and deletes the looper on this thread, so the checks below need no polling and the pointer
    // is dead.
    looper->Quit();
    EXPECT_TRUE(fObserver.destroyed);
    EXPECT_EQ(fObserver.destroyedOn, find_thread(nullptr));
  }

  Observer fObserver;
};

TEST_F(LooperTest, MessagesArriveInOrderOnTheLooperThreadWithTheLockHeld) {
  auto* looper = new TestLooper(&fObserver);
  thread_id thread = looper->Run();
  ASSERT_GT(thread, 0);
  EXPECT_EQ(looper->Thread(), thread);
  EXPECT_EQ(find_thread("test looper"), thread);
  EXPECT_EQ(looper->Priority(), B_DISPLAY_PRIORITY);
  // A second Run() is refused while the first loop exists, so one looper never has two threads.
  EXPECT_EQ(looper->Run(), B_BAD_THREAD_STATE);

  // More than the default capacity of 200, so the poster may have to wait for room on the way; the
  // order must hold even then.
  constexpr int32 kMessages = 300;
  BMessage message(kPlain);
  for (int32 i = 0; i < kMessages; i++) {
    message.MakeEmpty();
    message.AddInt32("index", i);
    // The looper gets a copy; the caller's message stays its own.
    ASSERT_EQ(looper->PostMessage(&message), B_OK);
  }
  // Emptying the caller's message must not change the copies that are still queued.
  message.MakeEmpty();
  ASSERT_TRUE(eventually([&] { return fObserver.Count() == kMessages; }));
  for (int32 i = 0; i < kMessages; i++)
    EXPECT_EQ(fObserver.indexes[i], i);
  EXPECT_TRUE(fObserver.allOnLooperThread);
  EXPECT_TRUE(fObserver.allLocked);
  EXPECT_EQ(looper->PostMessage(static_cast<BMessage*>(nullptr)), B_BAD_VALUE);
  EXPECT_EQ(looper->PostOwnedMessage(nullptr), B_BAD_VALUE);

  QuitFromOutside(looper);
  EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);
  EXPECT_EQ(find_thread("test looper"), B_NAME_NOT_FOUND);
}

TEST_F(LooperTest, DetachedMessageOutlivesItsDispatch) {
  auto* looper = new TestLooper(&fObserver);
  ASSERT_GT(looper->Run(), 0);
  auto* kept = new CountedMessage(kDetach, 9);
  kept->AddString("name", "kept");
  ASSERT_EQ(looper->PostOwnedMessage(kept), B_OK);
  for (int32 i = 0; i < 3; i++)
    ASSERT_EQ(looper->PostOwnedMessage(new CountedMessage(kPlain, i)), B_OK);
  // The count rises at the start of MessageReceived(), before the loop deletes that message, so
  // the number of live messages needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return fObserver.Count() == 4; }));
  // The dispatched messages are deleted, save the detached one.
  ASSERT_TRUE(eventually([] { return CountedMessage::sLive == 1; }));

  std::unique_ptr<BMessage> detached;
  {
    std::lock_guard<std::mutex> guard(fObserver.lock);
    detached = std::move(fObserver.detached);
  }
  // The same pointer comes back: neither queueing an owned message nor detaching it makes a copy.
  ASSERT_EQ(detached.get(), kept);
  const char* name = nullptr;
  ASSERT_EQ(detached->FindString("name", &name), B_OK);
  EXPECT_STREQ(name, "kept");
  QuitFromOutside(looper);
}

TEST_F(LooperTest, QuitFromOutsideEndsTheThreadAndDeletesQueuedMessages) {
  auto* looper = new TestLooper(&fObserver);
  thread_id thread = looper->Run();
  ASSERT_GT(thread, 0);
  ASSERT_TRUE(looper->Lock());
  // While we hold the lock the loop can take a message but not dispatch it.
  for (int32 i = 0; i < 5; i++)
    ASSERT_EQ(looper->PostOwnedMessage(new CountedMessage(kPlain, i)), B_OK);
  // Called with the lock still held, as Quit() requires; letting go of it is what frees a loop
  // stopped on its way into a dispatch.
  looper->Quit();
  EXPECT_TRUE(fObserver.destroyed);
  EXPECT_EQ(fObserver.destroyedOn, find_thread(nullptr));
  // The loop may have taken one message before the quit, and it dispatches that one once the lock
  // is free. It then sees the quit, and the other messages are deleted with the looper.
  EXPECT_LE(fObserver.Count(), 1u);
  EXPECT_EQ(CountedMessage::sLive, 0);
  EXPECT_EQ(wait_for_thread(thread, nullptr), B_BAD_THREAD_ID);
}

TEST_F(LooperTest, QuitWhileDispatchingWaitsForTheDispatch) {
  auto* looper = new TestLooper(&fObserver);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(looper->PostOwnedMessage(new CountedMessage(kBlock)), B_OK);
  // From here on the loop is inside the dispatch and holds the looper's lock until the gate opens.
  ASSERT_TRUE(eventually([&] { return fObserver.Count() == 1; }));
  // This thread stops at Lock() and reaches Quit() only after the dispatch has ended.
  std::thread quitter([&] { QuitFromOutside(looper); });
  EXPECT_TRUE(stays_false([&] { return fObserver.destroyed.load(); }));
  ASSERT_EQ(release_sem(fObserver.gate), B_OK);
  quitter.join();
  EXPECT_TRUE(fObserver.destroyed);
}

TEST_F(LooperTest, LooperNeverRunIsDeletedAtOnce) {
  auto* looper = new TestLooper(&fObserver);
  // A looper that has not been run already accepts messages; this one must be deleted with it,
  // undispatched.
  ASSERT_EQ(looper->PostOwnedMessage(new CountedMessage(kPlain)), B_OK);
  QuitFromOutside(looper);
  EXPECT_EQ(fObserver.Count(), 0u);

  // A fresh observer, because the first one already has destroyed set.
  Observer second;
  looper = new TestLooper(&second);
  // When no thread can be spawned, Run() returns before it marks the looper as running, so Quit()
  // has no thread to wait for and deletes at once.
  platform::inject_failure(platform::Call::kSpawnThread, B_NO_MORE_THREADS);
  EXPECT_EQ(looper->Run(), B_NO_MORE_THREADS);
  ASSERT_TRUE(looper->Lock());
  looper->Quit();
  EXPECT_TRUE(second.destroyed);
}

TEST_F(LooperTest, QuitRequestedDecidesWhetherTheLooperQuits) {
  auto* looper = new TestLooper(&fObserver);
  thread_id thread = looper->Run();
  ASSERT_GT(thread, 0);
  fObserver.agreeToQuit = false;
  ASSERT_EQ(looper->PostMessage(B_QUIT_REQUESTED), B_OK);
  // Its arrival shows that the loop went on after the refused request.
  ASSERT_EQ(looper->PostMessage(kPlain), B_OK);
  ASSERT_TRUE(eventually([&] { return fObserver.Count() == 1; }));
  EXPECT_EQ(fObserver.quitRequests, 1);
  // The quit request left no entry here, since DispatchMessage() answers it without calling
  // MessageReceived().
  EXPECT_EQ(fObserver.whats[0], static_cast<uint32>(kPlain));
  EXPECT_FALSE(fObserver.destroyed);

  fObserver.agreeToQuit = true;
  ASSERT_EQ(looper->PostMessage(B_QUIT_REQUESTED), B_OK);
  // The looper deletes itself on its own thread, which frees its record.
  ASSERT_TRUE(eventually([&] { return fObserver.destroyed.load(); }));
  EXPECT_EQ(fObserver.destroyedOn, thread);
  EXPECT_EQ(fObserver.quitRequests, 2);
  EXPECT_TRUE(eventually([] { return find_thread("test looper") < 0; }));
}

TEST_F(LooperTest, QuitOnItsOwnThreadEndsAfterTheCurrentMessage) {
  auto* looper = new TestLooper(&fObserver);
  thread_id thread = looper->Run();
  ASSERT_GT(thread, 0);
  // Keeps the loop from dispatching kQuitSelf until the three messages behind it are queued; if it
  // quit earlier, those posts would fail with B_BAD_PORT_ID.
  ASSERT_TRUE(looper->Lock());
  ASSERT_EQ(looper->PostMessage(kQuitSelf), B_OK);
  for (int32 i = 0; i < 3; i++)
    ASSERT_EQ(looper->PostOwnedMessage(new CountedMessage(kPlain, i)), B_OK);
  looper->Unlock();
  ASSERT_TRUE(eventually([&] { return fObserver.destroyed.load(); }));
  EXPECT_EQ(fObserver.destroyedOn, thread);
  // The loop checks for the quit before it looks at the queue, so the three waiting messages are
  // never dispatched.
  ASSERT_EQ(fObserver.Count(), 1u);
  EXPECT_EQ(fObserver.whats[0], static_cast<uint32>(kQuitSelf));
  EXPECT_EQ(fObserver.postAfterQuit, B_BAD_PORT_ID);
  EXPECT_EQ(CountedMessage::sLive, 0);
}

TEST_F(LooperTest, FullQueueMakesThePosterWaitAndLosesNothing) {
  constexpr int32 kCapacity = 2;
  constexpr int32 kMessages = 10;
  auto* looper = new TestLooper(&fObserver, kCapacity);
  EXPECT_EQ(looper->Capacity(), kCapacity);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(looper->PostMessage(kBlock), B_OK);
  // kBlock has now left the queue and holds up the loop, so both places are free and nothing will
  // be taken until the gate opens.
  ASSERT_TRUE(eventually([&] { return fObserver.Count() == 1; }));

  std::atomic<int32> posted{0};
  std::thread poster([&] {
    for (int32 i = 0; i < kMessages; i++) {
      EXPECT_EQ(looper->PostOwnedMessage(new CountedMessage(kPlain, i)), B_OK);
      posted++;
    }
  });
  // Two posts fill the queue and the third waits inside PostOwnedMessage(), so posted stays at 2.
  ASSERT_TRUE(eventually([&] { return posted == kCapacity; }));
  EXPECT_TRUE(stays_false([&] { return posted > kCapacity; }));

  ASSERT_EQ(release_sem(fObserver.gate), B_OK);
  poster.join();
  // The 10 messages and kBlock make 11. kBlock has entry 0, so message i is found at i + 1.
  ASSERT_TRUE(eventually([&] { return fObserver.Count() == kMessages + 1; }));
  for (int32 i = 0; i < kMessages; i++)
    EXPECT_EQ(fObserver.indexes[i + 1], i);
  QuitFromOutside(looper);
}

TEST_F(LooperTest, ItsOwnThreadNeverWaitsForRoom) {
  constexpr int32 kCapacity = 3;
  auto* looper = new TestLooper(&fObserver, kCapacity);
  ASSERT_GT(looper->Run(), 0);
  ASSERT_EQ(looper->PostMessage(kFloodSelf), B_OK);
  ASSERT_TRUE(eventually([&] {
    // 3 + 6 = 9: kFloodSelf itself and the 8 messages it posts. Those are dispatched after it
    // returns, so selfPosts is complete by then.
    return fObserver.Count() == static_cast<size_t>(kCapacity + 6);
  }));
  for (status_t status : fObserver.selfPosts)
    EXPECT_EQ(status, B_OK);
  for (int32 i = 0; i < kCapacity + 5; i++)
    EXPECT_EQ(fObserver.indexes[i + 1], i);
  QuitFromOutside(looper);
}

}  // namespace
