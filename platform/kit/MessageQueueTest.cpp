/*
 * Tests the queue's order with one thread adding while the test takes, and its ownership by
 * counting live instances. The first test numbers the messages through `what`, so a lost, doubled
 * or reordered one breaks the match with `expected`.
 */
#include "platform/kit/MessageQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/Polling.h"

namespace {

// Counts live instances, to show who deletes what.
class CountedMessage : public BMessage {
 public:
  explicit CountedMessage(uint32 what) : BMessage(what) { sLive++; }
  ~CountedMessage() override { sLive--; }
  static std::atomic<int> sLive;
};
std::atomic<int> CountedMessage::sLive{0};

TEST(MessageQueueTest, FirstInFirstOutAcrossTwoThreads) {
  constexpr uint32 kMessages = 5000;
  BMessageQueue queue;
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.NextMessage(), nullptr);

  std::thread producer([&] {
    for (uint32 i = 0; i < kMessages; i++)
      queue.AddMessage(new BMessage(i));
  });
  uint32 expected = 0;
  testsupport::eventually(
      [&] {
        // Drains what is there now; an empty queue may only mean that the producer is behind, so
        // the poll tries again.
        while (BMessage* message = queue.NextMessage()) {
          EXPECT_EQ(message->what, expected);
          expected++;
          delete message;
        }
        return expected == kMessages;
      },
      testsupport::kPatience, std::chrono::microseconds(0));
  producer.join();
  EXPECT_EQ(expected, kMessages);
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.CountMessages(), 0);
}

TEST(MessageQueueTest, DeletesTheMessagesLeft) {
  {
    BMessageQueue queue;
    for (uint32 i = 0; i < 3; i++)
      queue.AddMessage(new CountedMessage(i));
    queue.AddMessage(nullptr);
    EXPECT_EQ(queue.CountMessages(), 3);
    BMessage* taken = queue.NextMessage();
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->what, 0u);
    EXPECT_EQ(queue.CountMessages(), 2);
    // The taken message is the caller's to delete; BMessage's virtual destructor lets sLive drop
    // from 3 to 2.
    delete taken;
    EXPECT_EQ(CountedMessage::sLive, 2);
  }
  // The queue ended with the scope above and deleted the two it still held.
  EXPECT_EQ(CountedMessage::sLive, 0);
}

}  // namespace
