#ifndef PLATFORM_KIT_MESSAGE_QUEUE_H
#define PLATFORM_KIT_MESSAGE_QUEUE_H

#include <deque>
#include <mutex>

#include "platform/kit/Message.h"

// A first-in, first-out queue of messages that locks itself in every
// operation, so two threads may add and take at once. It owns the messages
// it holds and deletes those left when it is destroyed.
class BMessageQueue {
 public:
  BMessageQueue();
  ~BMessageQueue();
  BMessageQueue(const BMessageQueue&) = delete;
  BMessageQueue& operator=(const BMessageQueue&) = delete;

  void AddMessage(BMessage* message);
  // The oldest message, now the caller's, or nullptr when empty.
  BMessage* NextMessage();
  int32 CountMessages() const;
  bool IsEmpty() const;

 private:
  mutable std::mutex fLock;
  std::deque<BMessage*> fMessages;
};

#endif  // PLATFORM_KIT_MESSAGE_QUEUE_H
