#include "server/RequestLoop.h"

#include <cstdio>

#include "manager/NodeManager.h"
#include "platform/base/ProcessUsage.h"
#include "platform/kit/AppDefs.h"
#include "platform/kit/Application.h"
#include "platform/kit/Autolock.h"
#include "platform/kernel/OS.h"
#include "server/InfoHandler.h"
#include "server/RequestHandlers.h"

namespace {

// Ends the service after the loop or after a failed start: deletes the
// port and, if it still existed, asks the application to quit.
void stop_serving(port_id port) {
  if (delete_port(port) == B_OK && be_app != NULL)
    be_app->PostMessage(B_QUIT_REQUESTED);
}

// REQUIRES: the node manager's lock is held.
void dispatch_request(port_id port, ostrevel_request& request,
                      request_loop_counts& counts) {
  switch (request.command) {
    case kStatCommand:
    case kReadDirCommand:
    case kInfoCommand:
      // A reply written to the request port itself would wait forever once
      // that port is full, since only this thread reads it.
      if (request.reply_port == port)
        return;
      if (request.command == kStatCommand)
        handle_stat_request(request);
      else if (request.command == kReadDirCommand)
        handle_read_dir_request(request);
      else
        handle_info_request(request, counts);
      counts.requests_served++;
      return;
    default:
      fprintf(stderr, "Unknown command: %ld\n", long(request.command));
      return;
  }
}

// Says on standard error, once for each limit, that the server has run
// into it and what to raise. The requests that met it have failed with
// B_NO_MORE_FDS; clients see "Too many open files".
void report_limits(bool (&reported)[int(platform::Limit::kCount)]) {
  for (int i = 0; i < int(platform::Limit::kCount); i++) {
    platform::Limit limit = platform::Limit(i);
    if (reported[i] || platform::limit_hits(limit) == 0)
      continue;
    reported[i] = true;
    platform::process_usage usage;
    platform::get_process_usage(&usage);
    if (limit == platform::Limit::kDescriptors) {
      fprintf(stderr,
              "ostrevel: out of file descriptors (limit %lld): raise the "
              "limit of open files (LimitNOFILE= of the service, or ulimit -n)"
              "\n",
              (long long)usage.descriptor_limit);
    } else {
      fprintf(stderr,
              "ostrevel: out of inotify watches (fs.inotify.max_user_watches "
              "= %lld): raise it (sysctl fs.inotify.max_user_watches=N)\n",
              (long long)usage.inotify_watch_limit);
    }
  }
}

}  // namespace

int32 request_loop(void* data) {
  const port_id port = *static_cast<port_id*>(data);
  NodeManager* manager = NodeManager::GetDefault();

  status_t error = manager->Init();
  if (error != B_OK) {
    fprintf(stderr, "Failed to init node manager: %s\n",
            platform::strerror(error));
    // Nobody would read the port any more; a server that cannot serve must
    // not look alive to its clients.
    stop_serving(port);
    return kRequestLoopInitFailed;
  }

  // Reused for every request; read_request terminates each path within
  // the bytes of its own message.
  ostrevel_request request = {};
  request_loop_counts counts;
  counts.started = system_time();
  bool reportedLimits[int(platform::Limit::kCount)] = {};
  while (read_request(port, request) == B_OK) {
    {
      // The request is handled whether or not the lock reports success.
      BAutolock locker(manager);
      dispatch_request(port, request, counts);
    }
    report_limits(reportedLimits);
  }

  stop_serving(port);
  return 0;
}

status_t read_request(port_id port, ostrevel_request& request) {
  while (true) {
    int32 code;
    ssize_t size = read_port(port, &code, &request, sizeof(request));
    if (size == B_INTERRUPTED)
      continue;
    if (size < 0)
      return status_t(size);
    if (size_t(size) < kMinRequestSize)
      continue;

    size_t pathBytes = size_t(size) - offsetof(ostrevel_request, path);
    if (pathBytes > kMaxRequestPathLength)
      pathBytes = kMaxRequestPathLength;
    request.path[pathBytes] = '\0';
    return B_OK;
  }
}
