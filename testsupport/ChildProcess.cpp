/*
 * Forks children and collects them through two fields: a child is still to be reaped while fPid is
 * positive and fStatus is empty. IsRunning, WaitForExit and Kill each store what waitpid gives,
 * and a stored status keeps them from waiting on or signalling an id the system may have reused.
 * Wait and Stop go through WaitForExit and fall back to Kill.
 */
#include "testsupport/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Puts the file `path` on descriptor `target`. Async-signal-safe.
bool redirect(int target, const char* path, int flags) {
  int fd = open(path, flags, 0600);
  if (fd < 0)
    return false;
  // With `target` closed, open can return that very number; closing it then would undo the
  // redirection.
  if (fd != target) {
    if (dup2(fd, target) < 0)
      return false;
    close(fd);
  }
  return true;
}

}  // namespace

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Fork(const std::function<int()>& body) {
  Kill();
  fStatus.reset();
  fPid = fork();
  if (fPid == 0)
    _exit(body());
  return fPid > 0;
}

bool ChildProcess::Spawn(const std::vector<std::string>& arguments,
                         const std::string& in, const std::string& out,
                         const std::string& err,
                         const std::function<bool()>& setUp) {
  // Built before fork because growing a vector allocates; the pointers borrow the strings in
  // `arguments`.
  std::vector<char*> argv;
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Lets the child notice a parent that died before prctl took effect: no signal would come then,
  // but getppid gives another id.
  const pid_t parent = getpid();

  Kill();
  fStatus.reset();
  fPid = fork();
  if (fPid != 0)
    return fPid > 0;
  // Only async-signal-safe calls until execve: the parent may have threads.
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
    _exit(127);
  if (!redirect(0, in.c_str(), O_RDONLY) ||
      !redirect(1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC) ||
      !redirect(2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC) ||
      (setUp && !setUp())) {
    _exit(127);
  }
  execve(argv[0], argv.data(), environ);
  _exit(127);
}

bool ChildProcess::IsRunning() {
  if (fPid <= 0 || fStatus)
    return false;
  int status;
  if (waitpid(fPid, &status, WNOHANG) == fPid) {
    fStatus = status;
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (fPid <= 0 || fStatus)
    return fStatus;
  bool failed = false;
  eventually(
      [&] {
        int status;
        pid_t result = waitpid(fPid, &status, WNOHANG);
        if (result == fPid)
          fStatus = status;
        // waitpid gives 0 while the child runs and -1 on an error, which ends the poll without
        // using up the limit.
        failed = result < 0;
        return fStatus.has_value() || failed;
      },
      limit, std::chrono::milliseconds(2));
  return fStatus;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  std::optional<int> status = WaitForExit(limit);
  if (!status) {
    Kill();
    return -1;
  }
  if (WIFEXITED(*status))
    return WEXITSTATUS(*status);
  // A child ended by SIGKILL (9) gives 137.
  return 128 + WTERMSIG(*status);
}

int ChildProcess::Stop(int signal, std::chrono::milliseconds limit) {
  if (fPid <= 0)
    return -1;
  if (!fStatus) {
    kill(fPid, signal);
    if (!WaitForExit(limit))
      Kill();
  }
  return fStatus.value_or(-1);
}

void ChildProcess::Kill() {
  if (fPid <= 0 || fStatus)
    return;
  kill(fPid, SIGKILL);
  int status;
  if (waitpid(fPid, &status, 0) == fPid)
    fStatus = status;
}

}  // namespace testsupport
