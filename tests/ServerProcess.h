// Test support: the real server binary in a port namespace of its own, the
// client tool as a child process, and raw port messages.
#ifndef TESTS_SERVER_PROCESS_H
#define TESTS_SERVER_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "testsupport/ScratchTree.h"

namespace e2e {

// Whether the server binary is built with the sanitizers, whose own checks
// need descriptors: such a server cannot be run out of them without false
// reports, so tests that do so are skipped for it.
#ifdef OSTREVEL_SANITIZED_SERVER
constexpr bool kSanitizedServer = true;
#else
constexpr bool kSanitizedServer = false;
#endif

// A fresh temporary directory: a port namespace ("ports", selected for this
// process too) and room for a file tree ("tree"). Removed when destroyed.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Base() const { return fBase.Root(); }
  std::string RuntimeDir() const { return fBase.Path("ports"); }
  // A path in the file tree, which exists and is canonical.
  std::string Tree(const std::string& relative = "") const;

  void MakeFile(const std::string& relative,
                const std::string& contents = "x") const;
  void MakeDirectory(const std::string& relative) const;
  void MakeLink(const std::string& relative, const std::string& target) const;
  // `directories` directories d0, d1, ... in `relative` (made with its
  // parents), each with `files` files file0, file1, ...; the files' paths
  // in the tree, directory by directory.
  std::vector<std::string> MakeFiles(const std::string& relative,
                                     int directories, int files) const;

 private:
  testsupport::ScratchTree fBase;
  testsupport::ScopedEnvironmentVariable fRuntimeDir;
};

// The server binary, started with OSTREVEL_RUNTIME_DIR set to a sandbox's
// namespace, its standard output and error kept in files. Destroying it
// stops the server: SIGTERM, then SIGKILL if it does not end in time.
class ServerProcess {
 public:
  explicit ServerProcess(const Sandbox& sandbox, const char* name = "server");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // For the next Start: the server's hard and soft limit of open files.
  void LimitOpenFiles(int limit) { fOpenFilesLimit = limit; }
  // For the next Start: the server runs in a user namespace of its own
  // whose inotify watches (its user's, fs.inotify.max_user_watches) are
  // `limit`. The start fails where the host refuses user namespaces.
  void LimitWatches(int limit) { fWatchesLimit = limit; }
  // For the next Start: the server's soft limit of address space, in bytes
  // (the hard one stays unlimited, so that a test may lift it).
  void LimitAddressSpace(size_t bytes) { fAddressSpaceLimit = bytes; }
  // Spawns the server. False when it cannot be spawned.
  bool Start();
  // Before Start: the server's standard error is a copy of `fd` (a pipe,
  // say) instead of a file; Stderr() is then empty.
  void SetStandardError(int fd) { fStderrFd = fd; }
  // Polls until the server's port can be found; false when the server ended
  // first or the limit passed.
  bool WaitForPort(std::chrono::seconds limit = std::chrono::seconds(20));

  pid_t Pid() const { return fProcess.Pid(); }
  // True while the process has not ended (it is reaped when it has).
  bool IsRunning();
  // Waits for the end without a signal; the wait status, or nothing when
  // it is still running after `limit`.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);
  // Sends `signal` and waits for the end (SIGKILL after 20 s); the status.
  int Stop(int signal);

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  const Sandbox& fSandbox;
  std::string fName;
  testsupport::ChildProcess fProcess;
  int fStderrFd = -1;
  int fOpenFilesLimit = 0;
  int fWatchesLimit = 0;
  size_t fAddressSpaceLimit = 0;
};

// The outcome of one run of the client tool.
struct ToolResult {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the client tool with `arguments`, `input` as its standard input, in
// the namespace that this process selects.
ToolResult run_tool(const Sandbox& sandbox,
                    const std::vector<std::string>& arguments,
                    const std::string& input = "");

// Runs the client tool under the name it answers git's fsmonitor hook by
// alone (ostrevel-fsmonitor, beside it), with `arguments`.
ToolResult run_fsmonitor_hook(const Sandbox& sandbox,
                              const std::vector<std::string>& arguments);

// The same for Watchman's command line, ostrevel-watchman.
ToolResult run_watchman_tool(const Sandbox& sandbox,
                             const std::vector<std::string>& arguments,
                             const std::string& input = "");

// Runs the server binary with `arguments` to its end, for the arguments
// that make it print and exit instead of serving; one that serves is killed
// after 30 s and gets exit code -1.
ToolResult run_server_to_end(const Sandbox& sandbox,
                             const std::vector<std::string>& arguments);

// The length of inotify's queue (fs.inotify.max_queued_events), 0 when it
// cannot be read.
int max_queued_events();

// Polls until the process `pid` is stopped (state T), for 10 s at most.
bool wait_until_stopped(pid_t pid);

// The names of the threads of process `pid`.
std::vector<std::string> thread_names(pid_t pid);

// A reply port of this process for hand-made requests.
class RawPort {
 public:
  RawPort();
  ~RawPort();
  RawPort(const RawPort&) = delete;
  RawPort& operator=(const RawPort&) = delete;

  port_id Id() const { return fPort; }

  // Sends `bytes` as one message to the server's port.
  status_t Send(const std::vector<uint8>& bytes) const;
  // The body of the next message, waiting at most `timeout` microseconds.
  std::optional<std::vector<uint8>> Receive(
      bigtime_t timeout = 20000000) const;
  // Whether a message is waiting now.
  bool HasMessage() const;

  // A request naming this port: the reply port, the command, and `path`
  // with its terminator unless `terminate` is false.
  std::vector<uint8> Request(int32 command, const std::string& path,
                             bool terminate = true) const;
  // Sends a request and gives the body of its reply.
  std::optional<std::vector<uint8>> Ask(int32 command,
                                        const std::string& path) const;

 private:
  port_id fPort;
};

template <typename T>
T field(const std::vector<uint8>& body, size_t offset) {
  T value{};
  if (offset + sizeof(T) <= body.size())
    memcpy(&value, body.data() + offset, sizeof(T));
  return value;
}

// Waits until the server answers a stat from its cache rather than leave
// it to the kernel (B_NOT_CACHED) for being behind the notifications, so
// that the checks that follow test the cache; false when it does not
// within the patience of the tests.
bool wait_until_answered_from_cache();

// The record of `path` from the file system, final link not followed.
platform::stat lstat_of(const std::string& path);
platform::full_stat full_lstat_of(const std::string& path);

}  // namespace e2e

#endif  // TESTS_SERVER_PROCESS_H
