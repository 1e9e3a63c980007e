#ifndef PLATFORM_KIT_APPLICATION_H
#define PLATFORM_KIT_APPLICATION_H

#include <memory>
#include <string>

#include "platform/kit/Looper.h"

// The application object: a looper whose loop runs on the thread that calls
// Run(). While it exists, SIGTERM and SIGINT post B_QUIT_REQUESTED to it.
// Quitting ends Run(); the object is not deleted (it is usually a local of
// main). A signal that arrives before Run() ends the Run() that follows.
// Quit() stops the loop from any thread; it neither unlocks, nor waits, nor
// deletes. One application object exists at a time.
class BApplication : public BLooper {
 public:
  explicit BApplication(const char* signature);
  virtual ~BApplication();

  thread_id Run() override;
  void Quit() override;

  const char* Signature() const { return fSignature.c_str(); }

 private:
  class QuitSignals;

  std::string fSignature;
  std::unique_ptr<QuitSignals> fQuitSignals;
};

// The application object of the process, or nullptr.
extern BApplication* be_app;

#endif  // PLATFORM_KIT_APPLICATION_H
