#include "platform/kit/Application.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <iterator>
#include <memory>
#include <new>
#include <thread>

BApplication* be_app = nullptr;

namespace {

constexpr int kQuitSignals[] = {SIGTERM, SIGINT};
// How long a quit that could not be posted waits before it is tried again.
constexpr std::chrono::milliseconds kQuitRetryInterval{10};
// Written into the pipe by the destructor; no signal has number 0.
constexpr unsigned char kStopWatcher = 0;

// The write end of the live application's signal pipe, or -1. Read by the
// signal handler, so it must be lock-free.
std::atomic<int> sSignalPipe{-1};
// Handlers running now; the pipe is closed only when none is.
std::atomic<int> sHandlersRunning{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Async-signal-safe: one write to a non-blocking pipe.
void quit_signal_handler(int signal) {
  sHandlersRunning++;
  int savedErrno = errno;
  int pipe = sSignalPipe.load();
  if (pipe >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal);
    ssize_t written = write(pipe, &byte, 1);
    (void)written;  // a full pipe already holds a quit request
  }
  errno = savedErrno;
  sHandlersRunning--;
}

}  // namespace

// Turns SIGTERM and SIGINT into B_QUIT_REQUESTED messages for the
// application. The handlers only write the signal's number into a pipe; a
// watcher thread reads it and posts, since posting takes locks. The handlers
// are installed without SA_RESTART, so a signal also interrupts a blocking
// call of the thread it lands on (a read_port gives B_INTERRUPTED); no
// thread blocks these signals.
class BApplication::QuitSignals {
 public:
  explicit QuitSignals(BApplication* application)
      : fApplication(application) {
    _PrepareQuit();
    if (pipe2(fPipe, O_CLOEXEC) != 0)
      return;
    fcntl(fPipe[1], F_SETFL, fcntl(fPipe[1], F_GETFL) | O_NONBLOCK);
    fWatcher = std::thread(&QuitSignals::_Watch, this);
    pthread_setname_np(fWatcher.native_handle(), "quit signals");

    fPreviousPipe = sSignalPipe.exchange(fPipe[1]);
    struct sigaction action = {};
    action.sa_handler = quit_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (size_t i = 0; i < std::size(kQuitSignals); i++)
      sigaction(kQuitSignals[i], &action, &fPreviousActions[i]);
    fInstalled = true;
  }

  ~QuitSignals() {
    if (fInstalled) {
      for (size_t i = 0; i < std::size(kQuitSignals); i++)
        sigaction(kQuitSignals[i], &fPreviousActions[i], nullptr);
      sSignalPipe = fPreviousPipe;
      while (sHandlersRunning.load() != 0)
        std::this_thread::yield();
    }
    if (fWatcher.joinable()) {
      unsigned char byte = kStopWatcher;
      while (write(fPipe[1], &byte, 1) < 0 && errno == EINTR) {
      }
      fWatcher.join();
    }
    if (fPipe[0] >= 0) {
      close(fPipe[0]);
      close(fPipe[1]);
    }
  }

  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 private:
  void _Watch() {
    for (;;) {
      unsigned char byte;
      ssize_t result = read(fPipe[0], &byte, 1);
      if (result < 0 && errno == EINTR)
        continue;
      if (result != 1 || byte == kStopWatcher)
        return;
      // A quit asked for is not lost for want of memory: its message is
      // made before it is needed, and a post refused is tried again.
      while (_PostQuit() == B_NO_MEMORY)
        std::this_thread::sleep_for(kQuitRetryInterval);
    }
  }

  status_t _PostQuit() {
    if (fQuit == nullptr)
      return fApplication->PostMessage(B_QUIT_REQUESTED);
    status_t status = fApplication->PostOwnedMessage(fQuit.release());
    _PrepareQuit();
    return status;
  }

  void _PrepareQuit() {
    try {
      fQuit.reset(new BMessage(B_QUIT_REQUESTED));
    } catch (const std::bad_alloc&) {
    }
  }

  BApplication* fApplication;
  // The next quit's message, when it could be made.
  std::unique_ptr<BMessage> fQuit;
  int fPipe[2] = {-1, -1};
  int fPreviousPipe = -1;
  bool fInstalled = false;
  struct sigaction fPreviousActions[std::size(kQuitSignals)] = {};
  std::thread fWatcher;
};

BApplication::BApplication(const char* signature)
    : BLooper("application"),
      fSignature(signature != nullptr ? signature : "") {
  be_app = this;
  fQuitSignals = std::make_unique<QuitSignals>(this);
}

BApplication::~BApplication() {
  fQuitSignals.reset();
  if (be_app == this)
    be_app = nullptr;
}

thread_id BApplication::Run() {
  _Loop();
  return Thread();
}

void BApplication::Quit() {
  _StopLoop();
}
