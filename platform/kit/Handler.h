#ifndef PLATFORM_KIT_HANDLER_H
#define PLATFORM_KIT_HANDLER_H

#include <string>

#include "platform/kit/Message.h"

class BLooper;

// Receives messages on its looper's thread.
class BHandler {
 public:
  explicit BHandler(const char* name = nullptr);
  virtual ~BHandler();
  BHandler(const BHandler&) = delete;
  BHandler& operator=(const BHandler&) = delete;

  // The base drops the message (the looper deletes it after dispatch).
  virtual void MessageReceived(BMessage* message);

  BLooper* Looper() const { return fLooper; }
  const char* Name() const { return fName.c_str(); }

 private:
  friend class BLooper;
  std::string fName;
  BLooper* fLooper;
};

#endif  // PLATFORM_KIT_HANDLER_H
