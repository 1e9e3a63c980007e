/*
 * Keeps the pointers in arrival order under one mutex: adding puts them at the back, taking
 * removes them from the front and hands ownership to the caller.
 */
#include "platform/kit/MessageQueue.h"

BMessageQueue::BMessageQueue() {}

BMessageQueue::~BMessageQueue() {
  // No lock is taken here: other threads must be done with the queue by now.
  for (BMessage* message : fMessages)
    delete message;
}

// Takes ownership of `message`; nullptr is ignored.
void BMessageQueue::AddMessage(BMessage* message) {
  if (message == nullptr)
    return;
  std::lock_guard<std::mutex> guard(fLock);
  fMessages.push_back(message);
}

BMessage* BMessageQueue::NextMessage() {
  std::lock_guard<std::mutex> guard(fLock);
  if (fMessages.empty())
    return nullptr;
  BMessage* message = fMessages.front();
  fMessages.pop_front();
  return message;
}

int32 BMessageQueue::CountMessages() const {
  std::lock_guard<std::mutex> guard(fLock);
  return static_cast<int32>(fMessages.size());
}

bool BMessageQueue::IsEmpty() const {
  std::lock_guard<std::mutex> guard(fLock);
  return fMessages.empty();
}
