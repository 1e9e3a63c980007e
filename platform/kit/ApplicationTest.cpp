/*
 * Checks that the application object runs its loop on the calling thread and that a quit message,
 * SIGTERM or SIGINT ends it. TestApplication counts the messages that reach MessageReceived() and,
 * on a trigger message, sends the signal from inside the loop or from a forked child. Tests that
 * call Run() also hold a Watchdog, which stops a loop that fails to end and records that it had
 * to. Signal handlers belong to the whole process, so each application object must be gone before
 * the next test builds its own.
 */
#include "platform/kit/Application.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/kernel/OS.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Polling.h"

namespace {

using testsupport::kPatience;
constexpr const char* kSignature = "application/x-vnd.orvek.pondrel";

enum : uint32 {
  kPlain = 0x504c414e,
  kSignalSelf = 0x53534c46,  // the loop sends itself the signal
  kSignalChild = 0x5343484c, // a child process sends the signal
};

class TestApplication : public BApplication {
 public:
  explicit TestApplication(int signal = SIGTERM)
      : BApplication(kSignature), fSignal(signal) {}

  // Counts only what DispatchMessage() passes on. B_QUIT_REQUESTED is handled there through
  // QuitRequested() and Quit(), so a quit never raises fReceived.
  void MessageReceived(BMessage* message) override {
    fReceived++;
    fLastThread = find_thread(nullptr);
    switch (message->what) {
      case kSignalSelf:
        kill(getpid(), fSignal);
        break;
      case kSignalChild:
        fChild.Fork([signal = fSignal] {
          // In the child, getppid() names the test process, so the signal comes from outside the
          // process whose loop must end.
          kill(getppid(), signal);
          return 0;
        });
        break;
      default:
        BApplication::MessageReceived(message);
    }
  }

  int fSignal;
  std::atomic<int> fReceived{0};
  std::atomic<thread_id> fLastThread{0};
  testsupport::ChildProcess fChild;
};

// Ends a Run() that would otherwise never end, so that a broken quit fails
// the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(BApplication* application)
      : fThread([this, application] {
          std::unique_lock<std::mutex> guard(fLock);
          // wait_for() returns the value of the predicate, so this is false only when the time ran
          // out with fStop still unset.
          if (!fDone.wait_for(guard, kPatience, [this] { return fStop; })) {
            fFired = true;
            application->Quit();
          }
        }) {}
  ~Watchdog() {
    {
      // Setting fStop under the lock keeps the change from falling between the thread's test of it
      // and its sleep, where the notification would be missed.
      std::lock_guard<std::mutex> guard(fLock);
      fStop = true;
    }
    fDone.notify_all();
    fThread.join();
  }
  bool Fired() const { return fFired; }

 private:
  std::mutex fLock;
  std::condition_variable fDone;
  bool fStop = false;
  std::atomic<bool> fFired{false};
  // Declared last because the thread starts during construction and uses the members above, which
  // must be initialized by then.
  std::thread fThread;
};

TEST(ApplicationTest, RunsOnTheCallingThreadUntilQuitRequested) {
  EXPECT_EQ(be_app, nullptr);
  {
    TestApplication application;
    EXPECT_EQ(be_app, &application);
    EXPECT_STREQ(application.Signature(), kSignature);
    // Declared after the application and so destroyed before it: the watchdog's thread is joined
    // while the pointer it may call Quit() on is still valid.
    Watchdog watchdog(&application);
    // These posts may come before or after Run() starts. The queue takes messages until the looper
    // quits, so both orders give the same result.
    std::thread poster([&] {
      EXPECT_EQ(be_app->PostMessage(kPlain), B_OK);
      EXPECT_EQ(be_app->PostMessage(B_QUIT_REQUESTED), B_OK);
    });
    thread_id self = find_thread(nullptr);
    EXPECT_EQ(application.Run(), self);
    poster.join();
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_EQ(application.fReceived, 1);
    EXPECT_EQ(application.fLastThread, self);
    // The loop has ended: nothing is queued any more.
    EXPECT_EQ(application.PostMessage(kPlain), B_BAD_PORT_ID);
  }
  EXPECT_EQ(be_app, nullptr);
}

struct SignalCase {
  int signal;
  uint32 trigger;
};

class ApplicationSignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(ApplicationSignalTest, QuitSignalEndsRun) {
  const SignalCase& c = GetParam();
  TestApplication application(c.signal);
  Watchdog watchdog(&application);
  // Queued before Run(), so the trigger is dispatched, and the signal sent, while the loop is
  // running.
  ASSERT_EQ(application.PostMessage(c.trigger), B_OK);
  application.Run();
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_EQ(application.fReceived, 1);
  // Only the kSignalChild cases start a child to wait for.
  if (application.fChild.Started()) {
    EXPECT_EQ(0, application.fChild.Wait());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ApplicationSignalTest,
    testing::Values(SignalCase{SIGTERM, kSignalSelf},
                    SignalCase{SIGINT, kSignalSelf},
                    SignalCase{SIGTERM, kSignalChild},
                    SignalCase{SIGINT, kSignalChild}),
    [](const testing::TestParamInfo<SignalCase>& info) {
      // SIGTERM with kSignalChild, for example, gives the test name "TermFromAChild".
      return std::string(info.param.signal == SIGTERM ? "Term" : "Int") +
             (info.param.trigger == kSignalSelf ? "FromTheLoop"
                                                : "FromAChild");
    });

TEST(ApplicationTest, SignalBeforeRunIsNotLost) {
  TestApplication application;
  Watchdog watchdog(&application);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // The test posts nothing itself, so only the earlier signal can end this loop.
  application.Run();
  EXPECT_FALSE(watchdog.Fired());
  EXPECT_EQ(application.fReceived, 0);
}

TEST(ApplicationTest, SignalInterruptsABlockingCallOfAnotherThread) {
  TestApplication application;
  Watchdog watchdog(&application);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::atomic<bool> interrupted{false};
  std::thread reader([&] {
    char byte;
    // A handler installed with SA_RESTART would resume the read.
    interrupted = read(fds[0], &byte, 1) < 0 && errno == EINTR;
  });
  // The signal may come before the read has started; send it until the
  // read is seen to end.
  testsupport::eventually(
      [&] {
        if (interrupted)
          return true;
        // The reader stays joinable until the join below, so its handle is valid even if the
        // thread has already finished.
        pthread_kill(reader.native_handle(), SIGINT);
        return false;
      },
      kPatience, std::chrono::milliseconds(5));
  // If no signal ended the read, one byte does, so that the join cannot hang and the test fails by
  // its expectation.
  if (!interrupted) {
    ASSERT_EQ(write(fds[1], "x", 1), 1);
  }
  reader.join();
  EXPECT_TRUE(interrupted);
  // The SIGINTs sent above arrived before this call, so the loop ends without a posted message.
  application.Run();
  EXPECT_FALSE(watchdog.Fired());
  close(fds[0]);
  close(fds[1]);
}

std::atomic<int> sOwnHandlerCalls{0};
void own_handler(int) {
  sOwnHandlerCalls++;
}

TEST(ApplicationTest, RestoresThePreviousHandlers) {
  struct sigaction own = {};
  own.sa_handler = own_handler;
  sigemptyset(&own.sa_mask);
  struct sigaction saved[2];
  // The test's own handlers go in before the application exists, to be the ones it must put back.
  // The dispositions from before the test are saved and restored at the end.
  ASSERT_EQ(sigaction(SIGTERM, &own, &saved[0]), 0);
  ASSERT_EQ(sigaction(SIGINT, &own, &saved[1]), 0);
  {
    TestApplication application;
    struct sigaction current = {};
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, own_handler);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
  }
  for (int signal : {SIGTERM, SIGINT}) {
    struct sigaction current = {};
    ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, own_handler);
  }
  // raise() returns only after the handler has run on this thread, so the count can be checked at
  // once.
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(sOwnHandlerCalls, 1);
  sigaction(SIGTERM, &saved[0], nullptr);
  sigaction(SIGINT, &saved[1], nullptr);
}

}  // namespace
