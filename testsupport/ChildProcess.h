// A child process for tests that need a fresh process: a peer on the other
// end of a port, a program under test, a case that must start from a
// process state no earlier case touched.
#ifndef TESTSUPPORT_CHILD_PROCESS_H
#define TESTSUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/Polling.h"

namespace testsupport {

// One child process, forked to run a function or spawned to execute a
// program, and collected by this object: destroying it kills (SIGKILL) and
// reaps a child that is still running, also when a test fails. Every wait
// is bounded. Starting another child first kills the one before. A wait
// status is what waitpid gives (WIFEXITED, ...).
class ChildProcess {
 public:
  ChildProcess() = default;
  // Forks at once, as Fork does.
  explicit ChildProcess(const std::function<int()>& body) { Fork(body); }
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks a child that runs `body` and ends with _exit(body()), so that no
  // exit handler of the test process runs in it. A child of a process that
  // has threads may only make plain system calls (no allocation, no lock).
  // False when the fork failed.
  bool Fork(const std::function<int()>& body);
  // Executes the program at `arguments[0]` with `arguments` and this
  // process's environment; its standard input is read from the file `in`,
  // its standard output and error go to the files `out` and `err`. Then
  // `setUp`, when given, runs in the child just before the program (to put
  // standard error elsewhere, or to set a resource limit, say); it may only
  // make async-signal-safe calls, and returning false ends the child. The
  // child gets SIGTERM when this process dies, so that a test that crashes
  // leaves no process behind. A child that cannot be set up or cannot
  // execute the program exits with 127. False when the fork failed.
  bool Spawn(const std::vector<std::string>& arguments, const std::string& in,
             const std::string& out, const std::string& err,
             const std::function<bool()>& setUp = nullptr);

  bool Started() const { return fPid > 0; }
  pid_t Pid() const { return fPid; }

  // True while the child has not ended; it is reaped when it has.
  bool IsRunning();
  // Waits at most `limit` for the end; the wait status, or nothing when
  // the child is still running (or was never started).
  std::optional<int> WaitForExit(std::chrono::milliseconds limit = kPatience);
  // Waits at most `limit` for the end: the exit code, 128 + the signal that
  // ended the child, or -1 when it did not end in time (it is killed then)
  // or was never started.
  int Wait(std::chrono::milliseconds limit = kPatience);
  // Sends `signal` and waits at most `limit` for the end, then kills the
  // child; the wait status, or -1 for a child never started.
  int Stop(int signal, std::chrono::milliseconds limit = kPatience);
  // Kills a child that has not ended and reaps it at once.
  void Kill();

 private:
  pid_t fPid = -1;
  std::optional<int> fStatus;
};

}  // namespace testsupport

#endif  // TESTSUPPORT_CHILD_PROCESS_H
