/*
 * Runs the server and the command-line tools as child processes, and exchanges raw port messages
 * with the server. A Sandbox comes first: it sets the environment variable that names the port
 * directory, and the children's output files lie under its base. ServerProcess keeps one
 * long-lived child, whose limits must be set before Start and whose port WaitForPort awaits, while
 * one-shot runs share run_to_end. RawPort looks the server up by name and receives replies on a
 * port of its own.
 */
#include "tests/ServerProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/kernel/OS.h"
#include "testsupport/Polling.h"
#include "wire/Protocol.h"

namespace e2e {

namespace fs = std::filesystem;

namespace {

const auto kPollInterval = std::chrono::milliseconds(5);

// Writes `text` to the file at `path` in one write, as a file of /proc
// wants it; async-signal-safe.
bool write_whole(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool written = write(fd, text.data(), text.size()) ==
                 static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Standard streams go through files rather than pipes, so a child that writes a lot cannot block
// on a parent that is waiting for its exit.
ToolResult run_to_end(const Sandbox& sandbox, const char* binary,
                      const std::vector<std::string>& arguments,
                      const std::string& input) {
  static int sRun = 0;
  const std::string prefix =
      sandbox.Base() + "/run" + std::to_string(sRun++);
  std::ofstream(prefix + ".in", std::ios::binary) << input;

  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ToolResult result;
  testsupport::ChildProcess process;
  if (!process.Spawn(argv, prefix + ".in", prefix + ".out", prefix + ".err"))
    return result;
  std::optional<int> status = process.WaitForExit(std::chrono::seconds(30));
  // After 30 s the child is killed and exitCode keeps its -1, as it does for death by a signal;
  // what was written until then is still read.
  if (!status)
    process.Kill();
  else if (WIFEXITED(*status))
    result.exitCode = WEXITSTATUS(*status);
  result.out = read_file(prefix + ".out");
  result.err = read_file(prefix + ".err");
  return result;
}

}  // namespace

// --- Sandbox ----------------------------------------------------------------

Sandbox::Sandbox()
    : fRuntimeDir(OSTREVEL_RUNTIME_DIR_VARIABLE, fBase.Path("ports")) {
  fBase.MakeDirectory("tree");
}

std::string Sandbox::Tree(const std::string& relative) const {
  return fBase.Path(relative.empty() ? "tree" : "tree/" + relative);
}

void Sandbox::MakeFile(const std::string& relative,
                       const std::string& contents) const {
  fBase.MakeFile("tree/" + relative, contents);
}

void Sandbox::MakeDirectory(const std::string& relative) const {
  fBase.MakeDirectory("tree/" + relative);
}

// With "a", 2 and 3 this makes a/d0 and a/d1 and returns six paths, from tree/a/d0/file0 to
// tree/a/d1/file2, each with the sandbox's base in front.
std::vector<std::string> Sandbox::MakeFiles(const std::string& relative,
                                            int directories,
                                            int files) const {
  std::vector<std::string> paths;
  for (int d = 0; d < directories; d++) {
    const std::string directory = relative + "/d" + std::to_string(d);
    MakeDirectory(directory);
    for (int f = 0; f < files; f++) {
      const std::string file = directory + "/file" + std::to_string(f);
      MakeFile(file);
      paths.push_back(Tree(file));
    }
  }
  return paths;
}

void Sandbox::MakeLink(const std::string& relative,
                       const std::string& target) const {
  fBase.MakeLink(target, "tree/" + relative);
}

// --- ServerProcess ------------------------------------------------------------

ServerProcess::ServerProcess(const Sandbox& sandbox, const char* name)
    : fSandbox(sandbox), fName(name) {}

ServerProcess::~ServerProcess() { Stop(SIGTERM); }

bool ServerProcess::Start() {
  const std::string prefix = fSandbox.Base() + "/" + fName;
  // The set-up runs in the child of a process that may have threads, so
  // it makes async-signal-safe calls only.
  const int errFd = fStderrFd;
  const rlim_t openFiles = fOpenFilesLimit;
  const rlim_t addressSpace = fAddressSpaceLimit;
  // The namespace maps the user to itself, so that the server's port
  // stays its user's; what the child writes is made here.
  const bool ownWatches = fWatchesLimit > 0;
  // A map line is inside id, outside id, count: user 1000 gives "1000 1000 1". It is built before
  // the spawn because making a string may allocate, which is not async-signal-safe.
  const std::string uidMap = std::to_string(getuid()) + " " +
                             std::to_string(getuid()) + " 1\n";
  const std::string gidMap = std::to_string(getgid()) + " " +
                             std::to_string(getgid()) + " 1\n";
  const std::string watches = std::to_string(fWatchesLimit) + "\n";
  return fProcess.Spawn(
      {OSTREVEL_SERVER_BINARY}, "/dev/null", prefix + ".out", prefix + ".err",
      [errFd, openFiles, addressSpace, ownWatches, &uidMap, &gidMap,
       &watches] {
        if (errFd >= 0 && dup2(errFd, 2) < 0)
          return false;
        // The order matters: the maps belong to the namespace that unshare makes, and the kernel
        // lets an unprivileged process write gid_map only after setgroups is denied. The watch
        // limit is written before the exec, at which a non-root user loses the capabilities held
        // in the new namespace.
        if (ownWatches &&
            (unshare(CLONE_NEWUSER) != 0 ||
             !write_whole("/proc/self/setgroups", "deny") ||
             !write_whole("/proc/self/uid_map", uidMap) ||
             !write_whole("/proc/self/gid_map", gidMap) ||
             !write_whole("/proc/sys/user/max_inotify_watches", watches))) {
          return false;
        }
        // Set after the /proc writes, each of which needs a free descriptor that a low limit could
        // refuse. Soft and hard are equal, so an unprivileged server cannot raise its limit again.
        struct rlimit limit = {openFiles, openFiles};
        if (openFiles != 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0)
          return false;
        struct rlimit space = {addressSpace, RLIM_INFINITY};
        return addressSpace == 0 || setrlimit(RLIMIT_AS, &space) == 0;
      });
}

// The predicate also ends the polling when the server has died, so a failed start is reported
// without waiting out the limit. Hence the result comes from `found`, not from what eventually
// returns.
bool ServerProcess::WaitForPort(std::chrono::seconds limit) {
  bool found = false;
  testsupport::eventually(
      [&] {
        found = find_port(OSTREVEL_PORT_NAME) > 0;
        return found || !IsRunning();
      },
      limit, kPollInterval);
  return found;
}

bool ServerProcess::IsRunning() { return fProcess.IsRunning(); }

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds limit) {
  return fProcess.WaitForExit(limit);
}

int ServerProcess::Stop(int signal) { return fProcess.Stop(signal); }

std::string ServerProcess::Stdout() const {
  return read_file(fSandbox.Base() + "/" + fName + ".out");
}

std::string ServerProcess::Stderr() const {
  return read_file(fSandbox.Base() + "/" + fName + ".err");
}

// --- The tool -----------------------------------------------------------------

ToolResult run_tool(const Sandbox& sandbox,
                    const std::vector<std::string>& arguments,
                    const std::string& input) {
  return run_to_end(sandbox, OSTREVEL_CLIENT_BINARY, arguments, input);
}

ToolResult run_fsmonitor_hook(const Sandbox& sandbox,
                              const std::vector<std::string>& arguments) {
  const std::string hook =
      fs::path(OSTREVEL_CLIENT_BINARY).parent_path() / "ostrevel-fsmonitor";
  return run_to_end(sandbox, hook.c_str(), arguments, "");
}

ToolResult run_watchman_tool(const Sandbox& sandbox,
                             const std::vector<std::string>& arguments,
                             const std::string& input) {
  return run_to_end(sandbox, OSTREVEL_WATCHMAN_BINARY, arguments, input);
}

ToolResult run_server_to_end(const Sandbox& sandbox,
                             const std::vector<std::string>& arguments) {
  return run_to_end(sandbox, OSTREVEL_SERVER_BINARY, arguments, "");
}

int max_queued_events() {
  std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
  int value = 0;
  file >> value;
  return value;
}

bool wait_until_stopped(pid_t pid) {
  for (int i = 0; i < 10000; i++) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(file, line);
    // The process name stands in parentheses and may hold spaces or parentheses itself, so the
    // last one is taken. In "42 (a) b) T 1" it is at index 8 and the state at 10.
    size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() &&
        line[end + 2] == 'T') {
      return true;
    }
    usleep(1000);
  }
  return false;
}

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task",
                               error);
  for (; !error && tasks != fs::directory_iterator(); tasks.increment(error)) {
    std::string name = read_file(tasks->path().string() + "/comm");
    if (!name.empty() && name.back() == '\n')
      name.pop_back();
    names.push_back(name);
  }
  return names;
}

// --- RawPort ------------------------------------------------------------------

RawPort::RawPort() : fPort(create_port(1, nullptr)) {}

RawPort::~RawPort() {
  if (fPort > 0)
    delete_port(fPort);
}

// Looks the port up for every message, so a server restarted in between is found. Returns the
// lookup's error when that fails; a full queue is waited on for up to 20 s.
status_t RawPort::Send(const std::vector<uint8>& bytes) const {
  port_id server = find_port(OSTREVEL_PORT_NAME);
  if (server < 0)
    return server;
  return write_port_etc(server, 0, bytes.data(), bytes.size(),
                        B_RELATIVE_TIMEOUT, 20000000);
}

std::optional<std::vector<uint8>> RawPort::Receive(bigtime_t timeout) const {
  ssize_t size = port_buffer_size_etc(fPort, B_RELATIVE_TIMEOUT, timeout);
  if (size < 0)
    return std::nullopt;
  // The spare byte gives an empty message a real buffer, and lets a message longer than announced
  // show up as a size mismatch. For size 0, one byte is allocated, 0 are read and the body shrinks
  // to 0.
  std::vector<uint8> body(size_t(size) + 1);
  int32 code;
  ssize_t read = read_port(fPort, &code, body.data(), body.size());
  if (read != size)
    return std::nullopt;
  body.resize(size_t(size));
  return body;
}

// A zero timeout only looks, leaving the message for Receive. A size of 0 is a message with an
// empty body, so it counts.
bool RawPort::HasMessage() const {
  return port_buffer_size_etc(fPort, B_RELATIVE_TIMEOUT, 0) >= 0;
}

// Bytes 0 to 3 hold the port, 4 to 7 the command, and the path follows from 8. The terminator is
// the zero the vector was filled with: "/" gives 10 bytes, or 9 without it.
std::vector<uint8> RawPort::Request(int32 command, const std::string& path,
                                    bool terminate) const {
  std::vector<uint8> bytes(8 + path.size() + (terminate ? 1 : 0));
  memcpy(bytes.data(), &fPort, 4);
  memcpy(bytes.data() + 4, &command, 4);
  memcpy(bytes.data() + 8, path.data(), path.size());
  return bytes;
}

// Takes the next message on the port as the reply, so earlier replies must have been received
// first.
std::optional<std::vector<uint8>> RawPort::Ask(int32 command,
                                               const std::string& path) const {
  if (Send(Request(command, path)) != B_OK)
    return std::nullopt;
  return Receive();
}

bool wait_until_answered_from_cache() {
  RawPort port;
  return testsupport::eventually([&] {
    // A missing reply, like B_NOT_CACHED, means another try; any other status ends the wait,
    // errors included.
    std::optional<std::vector<uint8>> reply = port.Ask(kStatCommand, "/");
    return reply && field<status_t>(*reply, 0) != B_NOT_CACHED;
  });
}

platform::stat lstat_of(const std::string& path) {
  platform::stat st = {};
  platform::lstat(path.c_str(), &st);
  return st;
}

platform::full_stat full_lstat_of(const std::string& path) {
  platform::full_stat st = {};
  platform::lstat(path.c_str(), &st);
  return st;
}

}  // namespace e2e
