// The round trip of an asked request beside the transport's floor, in one
// run: a 64-byte ping-pong over a Unix datagram socket pair between two
// processes, the same with the credentials every port datagram carries
// (SO_PASSCRED on both ends, each datagram received with its
// SCM_CREDENTIALS), the same over a sequenced-packet pair (what a channel
// to the server is), and the stat of a cached path asked of the server
// through the client library (Freshness::kFresh: never read from the shared
// table), sample by sample in turns. Prints each one's median and spread
// over the samples, and the ratios of the medians.
//
//   round_trip_bench            starts its own server in a fresh namespace
//   round_trip_bench --stats N PATH
//                               asks the server of this process's namespace
//                               for N fresh stats of PATH and prints nothing
//                               else: bench/count-syscalls runs it under
//                               strace to count each side's system calls.

#include <signal.h>
#include <sys/socket.h>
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

#include <ostrevel/Client.h>
#include "tests/ServerProcess.h"

namespace {

const int kSamples = 201;
const int kRounds = 200;
const size_t kMessageSize = 64;

// One datagram of at most kMessageSize bytes from `fd`, with the
// sender's credentials when the socket passes them; its size.
ssize_t receive(int fd, char* buffer) {
  iovec part{buffer, kMessageSize};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  return recvmsg(fd, &message, 0);
}

// Answers every datagram on `fd` with the same bytes until it is killed.
[[noreturn]] void echo(int fd) {
  char buffer[kMessageSize];
  for (;;) {
    ssize_t size = receive(fd, buffer);
    if (size <= 0)
      _exit(0);
    if (send(fd, buffer, size_t(size), 0) != size)
      _exit(1);
  }
}

// A socket pair to a child that echoes on it; the parent's end, or -1.
// Its receives wait 5 s at most: an echo that ended would leave the wait
// without end.
int start_echo(int type, bool credentials, pid_t* child) {
  int pair[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0)
    return -1;
  int on = credentials ? 1 : 0;
  setsockopt(pair[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  setsockopt(pair[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  *child = fork();
  if (*child < 0)
    return -1;
  if (*child == 0) {
    close(pair[0]);
    echo(pair[1]);
  }
  close(pair[1]);
  timeval patience = {5, 0};
  setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
  return pair[0];
}

void stop_echo(int fd, pid_t child) {
  // A datagram socket's peer does not see it close.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fd);
}

// Microseconds per round of one sample of `body`; negative when it failed.
double sample(const std::function<bool()>& body) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; i++) {
    if (!body())
      return -1;
  }
  std::chrono::duration<double, std::micro> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count() / kRounds;
}

double at(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1,
                         static_cast<size_t>(fraction * values.size()))];
}

void report(const char* what, const std::vector<double>& samples) {
  printf("%-40s median %7.2f us   min %7.2f   p90 %7.2f   (%d samples of "
         "%d)\n",
         what, at(samples, 0.5), at(samples, 0.0), at(samples, 0.9),
         kSamples, kRounds);
}

bool ask(ostrevel::Client& client, const char* path) {
  status_t status = B_OK;
  ostrevel::StatRecord st;
  status_t error =
      client.Stat(path, &status, &st, ostrevel::Freshness::kFresh);
  if (error != B_OK || status != B_OK) {
    fprintf(stderr, "round_trip_bench: stat: %s, %s\n", strerror(error),
            strerror(status));
    return false;
  }
  return true;
}

int count_stats(int count, const char* path) {
  ostrevel::Client client;
  if (client.Connect() != B_OK)
    return 1;
  for (int i = 0; i < count; i++) {
    if (!ask(client, path))
      return 1;
  }
  return 0;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "--stats") == 0)
    return count_stats(atoi(argv[2]), argv[3]);

  e2e::Sandbox sandbox;
  sandbox.MakeDirectory("a/b/c");
  sandbox.MakeFile("a/b/c/file");
  const std::string path = sandbox.Tree("a/b/c/file");
  e2e::ServerProcess server(sandbox);
  ostrevel::Client client;
  if (!server.Start() || !server.WaitForPort() || client.Connect() != B_OK ||
      !ask(client, path.c_str())) {
    fprintf(stderr, "round_trip_bench: cannot start the server\n");
    return 1;
  }

  pid_t plainChild;
  pid_t creditedChild;
  pid_t packetChild;
  const int plain = start_echo(SOCK_DGRAM, false, &plainChild);
  const int credited = start_echo(SOCK_DGRAM, true, &creditedChild);
  const int packet = start_echo(SOCK_SEQPACKET, true, &packetChild);
  if (plain < 0 || credited < 0 || packet < 0)
    return 1;
  char message[kMessageSize] = {};
  auto ping = [&](int fd) {
    return send(fd, message, sizeof(message), 0) ==
               ssize_t(sizeof(message)) &&
           receive(fd, message) == ssize_t(sizeof(message));
  };
  auto bare = [&] { return ping(plain); };
  auto withCredentials = [&] { return ping(credited); };
  auto packets = [&] { return ping(packet); };
  auto asked = [&] { return ask(client, path.c_str()); };

  std::vector<double> bareSamples;
  std::vector<double> creditedSamples;
  std::vector<double> packetSamples;
  std::vector<double> askedSamples;
  for (int i = 0; i < kSamples; i++) {
    double b = sample(bare);
    double c = sample(withCredentials);
    double p = sample(packets);
    double a = sample(asked);
    if (b < 0 || c < 0 || p < 0 || a < 0) {
      fprintf(stderr, "round_trip_bench: a round trip %s failed\n",
              a < 0 ? "to the server" : "over a socket pair");
      return 1;
    }
    bareSamples.push_back(b);
    creditedSamples.push_back(c);
    packetSamples.push_back(p);
    askedSamples.push_back(a);
  }
  stop_echo(plain, plainChild);
  stop_echo(credited, creditedChild);
  stop_echo(packet, packetChild);

  report("datagram socket pair, 64 bytes", bareSamples);
  report("the same, with credentials", creditedSamples);
  report("sequenced-packet pair, with credentials", packetSamples);
  report("stat asked of the server", askedSamples);
  printf("ratio of the medians, asked / socket pair: %.2f; with credentials "
         "/ socket pair: %.2f; sequenced packets / socket pair: %.2f; asked "
         "/ sequenced packets: %.2f\n",
         at(askedSamples, 0.5) / at(bareSamples, 0.5),
         at(creditedSamples, 0.5) / at(bareSamples, 0.5),
         at(packetSamples, 0.5) / at(bareSamples, 0.5),
         at(askedSamples, 0.5) / at(packetSamples, 0.5));
  return 0;
}
