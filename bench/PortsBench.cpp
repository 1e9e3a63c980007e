// The cost of a port message: a write and a read on one thread (no other
// process involved, so only the layer's own calls are counted), and a round
// trip to an echoing child process through ports, shaped as a client's
// request is, beside the same round trip over plain Unix datagram sockets.
// Round trips are measured with both processes on one CPU and free to run
// anywhere, since waking a process on another CPU dominates there.
// Prints the median per operation.
//
// Builds its own port namespace in a fresh temporary directory.

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/OS.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ScratchTree.h"

namespace {

const int kSamples = 31;
const int kRounds = 2000;
const size_t kRequestSize = 64;
const int32 kQuitCode = 1;
const bigtime_t kTimeout = 20000000;

// The median, over kSamples runs of `body`, of its time divided by
// kRounds, in microseconds; negative when `body` failed.
double median_microseconds(const std::function<bool()>& body) {
  std::vector<double> samples;
  for (int i = 0; i < kSamples; i++) {
    auto start = std::chrono::steady_clock::now();
    if (!body())
      return -1;
    std::chrono::duration<double, std::micro> elapsed =
        std::chrono::steady_clock::now() - start;
    samples.push_back(elapsed.count() / kRounds);
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void pin_to_first_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

void unpin() {
  cpu_set_t set;
  CPU_ZERO(&set);
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  for (long cpu = 0; cpu < count && cpu < CPU_SETSIZE; cpu++)
    CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Answers every message on a port of its own with the same bytes, to the
// port named in the message's first four bytes, as the server does.
int echo_ports(int idPipe) {
  port_id port = create_port(1, "bench_echo");
  if (write(idPipe, &port, sizeof(port)) != sizeof(port) || port < 0)
    return 1;
  char buffer[1032];
  for (;;) {
    int32 code;
    ssize_t size = read_port(port, &code, buffer, sizeof(buffer));
    if (size < 0 || code == kQuitCode)
      return size < 0 ? 2 : 0;
    port_id reply;
    memcpy(&reply, buffer, sizeof(reply));
    write_port(reply, 0, buffer, size_t(size));
  }
}

// The same over plain sockets: answers each datagram to its sender.
int echo_sockets(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    return 1;
  char buffer[1032];
  for (;;) {
    sockaddr_un from{};
    socklen_t length = sizeof(from);
    ssize_t size = recvfrom(fd, buffer, sizeof(buffer), 0,
                            reinterpret_cast<sockaddr*>(&from), &length);
    if (size <= 0)
      return 2;
    sendto(fd, buffer, size_t(size), 0, reinterpret_cast<sockaddr*>(&from),
           length);
  }
}

void report(const char* what, double microseconds) {
  printf("%-48s %10.2f us\n", what, microseconds);
}

}  // namespace

int main() {
  testsupport::ScratchTree tree;
  if (!tree.IsValid())
    return 1;
  const std::string& base = tree.Root();
  setenv("OSTREVEL_RUNTIME_DIR", tree.Path("ports").c_str(), 1);
  int failures = 0;

  {
    port_id own = create_port(1, nullptr);
    char message[kRequestSize] = {};
    auto local = [&] {
      for (int i = 0; i < kRounds; i++) {
        int32 code;
        if (write_port(own, 0, message, sizeof(message)) != B_OK ||
            read_port(own, &code, message, sizeof(message)) !=
                ssize_t(sizeof(message))) {
          return false;
        }
      }
      return true;
    };
    auto timed = [&] {
      for (int i = 0; i < kRounds; i++) {
        int32 code;
        if (write_port_etc(own, 0, message, sizeof(message),
                           B_RELATIVE_TIMEOUT, kTimeout) != B_OK ||
            port_buffer_size_etc(own, B_RELATIVE_TIMEOUT, kTimeout) !=
                ssize_t(sizeof(message)) ||
            read_port_etc(own, &code, message, sizeof(message),
                          B_RELATIVE_TIMEOUT, kTimeout) !=
                ssize_t(sizeof(message))) {
          return false;
        }
      }
      return true;
    };
    printf("medians of %d samples of %d operations, per operation\n",
           kSamples, kRounds);
    double plain = median_microseconds(local);
    double client = median_microseconds(timed);
    report("write_port + read_port, one thread", plain);
    report("timed write + port_buffer_size + read, one thread", client);
    failures += plain < 0 || client < 0;
    delete_port(own);
  }

  for (bool pinned : {true, false}) {
    if (pinned)
      pin_to_first_cpu();
    else
      unpin();
    int pipes[2];
    if (pipe(pipes) != 0)
      return 1;
    testsupport::ChildProcess ports([&] { return echo_ports(pipes[1]); });
    port_id echo = -1;
    if (!ports.Started() ||
        read(pipes[0], &echo, sizeof(echo)) != sizeof(echo) || echo < 0) {
      fprintf(stderr, "ports_bench: the echo child did not start\n");
      return 1;
    }
    close(pipes[0]);
    close(pipes[1]);
    port_id reply = create_port(1, nullptr);
    char message[kRequestSize] = {};
    memcpy(message, &reply, sizeof(reply));
    auto portTrip = [&] {
      for (int i = 0; i < kRounds; i++) {
        char answer[kRequestSize];
        int32 code;
        if (write_port_etc(echo, 0, message, sizeof(message),
                           B_RELATIVE_TIMEOUT, kTimeout) != B_OK ||
            port_buffer_size_etc(reply, B_RELATIVE_TIMEOUT, kTimeout) !=
                ssize_t(sizeof(message)) ||
            read_port_etc(reply, &code, answer, sizeof(answer),
                          B_RELATIVE_TIMEOUT, kTimeout) !=
                ssize_t(sizeof(message))) {
          return false;
        }
      }
      return true;
    };

    std::string echoPath = base + "/echo-" + std::to_string(pinned);
    std::string ownPath = base + "/own-" + std::to_string(pinned);
    testsupport::ChildProcess sockets([&] { return echo_sockets(echoPath); });
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    strncpy(own.sun_path, ownPath.c_str(), sizeof(own.sun_path) - 1);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    strncpy(to.sun_path, echoPath.c_str(), sizeof(to.sun_path) - 1);
    bool bound =
        bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0;
    auto socketTrip = [&] {
      for (int i = 0; i < kRounds; i++) {
        char answer[kRequestSize];
        // The child may still be binding when the first one goes out.
        while (sendto(fd, message, sizeof(message), 0,
                      reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
          if (errno != ENOENT && errno != ECONNREFUSED)
            return false;
          sched_yield();
        }
        if (recv(fd, answer, sizeof(answer), 0) != ssize_t(sizeof(answer)))
          return false;
      }
      return true;
    };

    double portTime = median_microseconds(portTrip);
    double socketTime = bound ? median_microseconds(socketTrip) : -1;
    report(pinned ? "round trip through ports, one CPU"
                  : "round trip through ports, any CPU",
           portTime);
    report(pinned ? "round trip through plain sockets, one CPU"
                  : "round trip through plain sockets, any CPU",
           socketTime);
    failures += portTime < 0 || socketTime < 0;
    write_port(echo, kQuitCode, nullptr, 0);
    delete_port(reply);
    close(fd);
  }

  return failures != 0;
}
