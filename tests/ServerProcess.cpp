#include "tests/ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/kernel/OS.h"
#include "server/Protocol.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

namespace {

const auto kPollInterval = std::chrono::milliseconds(5);

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Redirects descriptor `target` to `path`. Async-signal-safe.
bool redirect(int target, const char* path, int flags) {
  int fd = open(path, flags, 0600);
  if (fd < 0)
    return false;
  if (fd != target) {
    if (dup2(fd, target) < 0)
      return false;
    close(fd);
  }
  return true;
}

// Runs `arguments` with its standard streams on the given files, standard
// error on a copy of `errFd` instead when it is not negative, and with at
// most `openFiles` open files when it is not 0; -1 on failure. The child
// gets SIGTERM when this process dies, so that a test that crashes leaves
// no server behind.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& in,
            const std::string& out, const std::string& err,
            int errFd = -1, rlim_t openFiles = 0) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();

  pid_t pid = fork();
  if (pid != 0)
    return pid;
  // Only async-signal-safe calls until execve: the parent may have threads.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
    _exit(127);
  if (!redirect(0, in.c_str(), O_RDONLY) ||
      !redirect(1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC)) {
    _exit(127);
  }
  if (errFd >= 0 ? dup2(errFd, 2) < 0
                 : !redirect(2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC)) {
    _exit(127);
  }
  if (openFiles != 0) {
    struct rlimit limit = {openFiles, openFiles};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      _exit(127);
  }
  execve(argv[0], argv.data(), environ);
  _exit(127);
}

// Waits for `pid` to end, polling for at most `limit`; its status.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid)
      return status;
    if (result < 0 || std::chrono::steady_clock::now() > deadline)
      return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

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
  pid_t pid = spawn(argv, prefix + ".in", prefix + ".out", prefix + ".err");
  if (pid <= 0)
    return result;
  std::optional<int> status = wait_for(pid, std::chrono::seconds(30));
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else if (WIFEXITED(*status)) {
    result.exitCode = WEXITSTATUS(*status);
  }
  result.out = read_file(prefix + ".out");
  result.err = read_file(prefix + ".err");
  return result;
}

}  // namespace

// --- Sandbox ----------------------------------------------------------------

Sandbox::Sandbox() {
  std::string pattern =
      (fs::temp_directory_path() / "ostrevel-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    abort();
  fBase = fs::canonical(pattern).string();
  fs::create_directory(fBase + "/tree");
  setenv(OSTREVEL_RUNTIME_DIR_VARIABLE, RuntimeDir().c_str(), 1);
}

Sandbox::~Sandbox() {
  unsetenv(OSTREVEL_RUNTIME_DIR_VARIABLE);
  std::error_code error;
  fs::remove_all(fBase, error);
}

std::string Sandbox::Tree(const std::string& relative) const {
  return relative.empty() ? fBase + "/tree" : fBase + "/tree/" + relative;
}

void Sandbox::MakeFile(const std::string& relative,
                       const std::string& contents) const {
  std::ofstream(Tree(relative), std::ios::binary) << contents;
}

void Sandbox::MakeDirectory(const std::string& relative) const {
  fs::create_directories(Tree(relative));
}

void Sandbox::MakeLink(const std::string& relative,
                       const std::string& target) const {
  fs::create_symlink(target, Tree(relative));
}

// --- ServerProcess ------------------------------------------------------------

ServerProcess::ServerProcess(const Sandbox& sandbox, const char* name)
    : fSandbox(sandbox), fName(name) {}

ServerProcess::~ServerProcess() {
  if (fPid > 0 && !fStatus)
    Stop(SIGTERM);
}

bool ServerProcess::Start() {
  const std::string prefix = fSandbox.Base() + "/" + fName;
  fPid = spawn({OSTREVEL_SERVER_BINARY}, "/dev/null", prefix + ".out",
               prefix + ".err", fStderrFd, fOpenFilesLimit);
  return fPid > 0;
}

bool ServerProcess::WaitForPort(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (find_port(OSTREVEL_PORT_NAME) > 0)
      return true;
    if (!IsRunning())
      return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

bool ServerProcess::IsRunning() {
  if (fPid <= 0 || fStatus)
    return false;
  int status;
  if (waitpid(fPid, &status, WNOHANG) == fPid) {
    fStatus = status;
    return false;
  }
  return true;
}

std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (fStatus || fPid <= 0)
    return fStatus;
  fStatus = wait_for(fPid, limit);
  return fStatus;
}

int ServerProcess::Stop(int signal) {
  if (!fStatus && fPid > 0) {
    kill(fPid, signal);
    fStatus = wait_for(fPid, std::chrono::seconds(20));
    if (!fStatus) {
      kill(fPid, SIGKILL);
      int status;
      waitpid(fPid, &status, 0);
      fStatus = status;
    }
  }
  return fStatus.value_or(-1);
}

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

ToolResult run_server_to_end(const Sandbox& sandbox,
                             const std::vector<std::string>& arguments) {
  return run_to_end(sandbox, OSTREVEL_SERVER_BINARY, arguments, "");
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
  std::vector<uint8> body(size_t(size) + 1);
  int32 code;
  ssize_t read = read_port(fPort, &code, body.data(), body.size());
  if (read != size)
    return std::nullopt;
  body.resize(size_t(size));
  return body;
}

bool RawPort::HasMessage() const {
  return port_buffer_size_etc(fPort, B_RELATIVE_TIMEOUT, 0) >= 0;
}

std::vector<uint8> RawPort::Request(int32 command, const std::string& path,
                                    bool terminate) const {
  std::vector<uint8> bytes(8 + path.size() + (terminate ? 1 : 0));
  memcpy(bytes.data(), &fPort, 4);
  memcpy(bytes.data() + 4, &command, 4);
  memcpy(bytes.data() + 8, path.data(), path.size());
  return bytes;
}

std::optional<std::vector<uint8>> RawPort::Ask(int32 command,
                                               const std::string& path) const {
  if (Send(Request(command, path)) != B_OK)
    return std::nullopt;
  return Receive();
}

platform::stat lstat_of(const std::string& path) {
  platform::stat st = {};
  platform::lstat(path.c_str(), &st);
  return st;
}

}  // namespace e2e
