// The server process: the request port, the request thread and the
// application loop. It takes no arguments but --no-watchman, --help and
// --version, and prints nothing else but its failure messages and the lines
// of unknown commands.

#include <cstdio>
#include <cstring>

#include "platform/base/StandardError.h"
#include "platform/kernel/DescriptorReserve.h"
#include "platform/kernel/OS.h"
#include "platform/kit/Application.h"
#include "server/RequestLoop.h"
#include "wire/Protocol.h"
#include "Version.h"

namespace {

const char* const kSignature = "application/x-vnd.orvek.pondrel";

const int kExitUsage = 2;

const char kUsage[] =
    "usage: ostrevel [--no-watchman] | --help | --version\n"
    "\n"
    "Serves stat records and directory listings from a cache that follows\n"
    "the file system, to the clients of this user's port namespace\n"
    "(OSTREVEL_RUNTIME_DIR selects another one), until SIGTERM or SIGINT;\n"
    "and Watchman's clients on the socket \"watchman\" of that namespace\n"
    "(ostrevel-watchman get-sockname), unless --no-watchman.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--no-watchman") == 0) {
    set_watchman_endpoint(false);
  } else if (argc > 1) {
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
      printf("ostrevel %s\n", OSTREVEL_VERSION);
      return 0;
    }
    fprintf(stderr, "ostrevel: unexpected argument \"%s\"\n%s", argv[1],
            kUsage);
    return kExitUsage;
  }

  // A client or a log reader that goes away must not end the server: a
  // write to it fails instead.
  platform::ignore_broken_pipes();

  // Made before the port exists, so that be_app is there for the request
  // thread's quit request, and a quit signal is handled from the moment a
  // client can find the port.
  BApplication application(kSignature);

  // Taken while there is room: the cache may later hold every other
  // descriptor, and a reply to a new client still needs some.
  platform::DescriptorReserve::KeepDefault();

  port_id port = create_port(1, OSTREVEL_PORT_NAME);
  if (port == B_NAME_IN_USE) {
    // The name is held by a live port: the one of another server.
    const std::string directory = platform::port_namespace_path();
    platform::print_standard_error(
        "ostrevel: a server already runs in the port namespace %s; its "
        "clients reach it there (ostrevel-client info shows it). Stop it "
        "with SIGTERM (systemctl --user stop ostrevel, when the session "
        "started it), or run this one in a namespace of its own: "
        "OSTREVEL_RUNTIME_DIR=$(mktemp -d) ostrevel\n",
        directory.c_str());
    return 1;
  }
  if (port < 0) {
    // Most failures to start come from the namespace directory: it says
    // where, and whose, it is.
    platform::print_standard_error(
        "Failed to create request port: %s, in port namespace %s\n",
        platform::strerror(port), platform::describe_port_namespace().c_str());
    return 1;
  }

  // The thread reads `port` through the pointer; main outlives it.
  thread_id requestThread = spawn_thread(request_loop, "request loop",
                                         B_NORMAL_PRIORITY, &port);
  if (resume_thread(requestThread) != B_OK)
    return -1;

  application.Run();

  // Ends the request thread's wait; fails, harmlessly, when the port is
  // already gone.
  delete_port(port);
  status_t exitValue = 0;
  wait_for_thread(requestThread, &exitValue);

  // A server that could not start serving, or that nobody can reach any
  // more, ends as a failure, so that its starter can tell it from an
  // orderly end.
  return exitValue == kRequestLoopInitFailed ||
                 exitValue == kRequestLoopNamespaceGone
             ? 1
             : 0;
}
