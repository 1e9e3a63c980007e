#include "server/RequestLoop.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "manager/NodeManager.h"
#include "platform/base/ProcessUsage.h"
#include "platform/base/StandardError.h"
#include "platform/kit/AppDefs.h"
#include "platform/kit/Application.h"
#include "platform/kit/Autolock.h"
#include "platform/kernel/OS.h"
#include "server/InfoHandler.h"
#include "server/NamespaceWatch.h"
#include "server/ReplyWriter.h"
#include "server/RequestHandlers.h"
#include "server/StatPublisher.h"

namespace {

// A reply buffer that grew past this for a large listing, or the pages a
// large request touched, are given back after the reply, so that one
// request does not hold its memory for good.
const size_t kKeptReplyCapacity = 1 << 20;

// The most "Unknown command" lines written in one second: a client that
// sends unknown commands in a loop fills neither the log nor the pipe, and
// costs the others no time. Lines over the limit are dropped.
const int32 kMaxReportsPerSecond = 10;

// Ends the service after the loop or after a failed start: deletes the
// port and, if it still existed, asks the application to quit.
void stop_serving(port_id port) {
  if (delete_port(port) == B_OK && be_app != nullptr)
    be_app->PostMessage(B_QUIT_REQUESTED);
}

// When the room for the longest request cannot be had, requests are read
// into this much.
const size_t kFallbackRequestCapacity = 1 << 16;

bool is_answered(int32 command) {
  return command == kStatCommand || command == kReadDirCommand ||
         command == kReadDirFullCommand || command == kStatManyCommand ||
         command == kInfoCommand || command == kStatTableCommand;
}

// What the request thread keeps from one request to the next.
struct Service {
  port_id port;
  NodeManager* manager;
  StatPublisher publisher;  // stopped unless its start succeeded
  std::vector<uint8> reply;
  ReplyWriter writer;
  bigtime_t reportWindow = 0;  // when the current second of reports began
  int32 reports = 0;           // lines written in it
  request_loop_counts counts;
  bool reportedLimits[int(platform::Limit::kCount)] = {};
};

bool may_report(Service& service) {
  bigtime_t now = system_time();
  if (service.reports == 0 || now - service.reportWindow >= 1000000) {
    service.reportWindow = now;
    service.reports = 0;
  }
  return service.reports++ < kMaxReportsPerSecond;
}

// The table needs no path and no wait for reported changes: its readers see
// every change as the cache takes it.
void serve_stat_table(Service& service, const ostrevel_request& request) {
  stat_table_reply reply = {};
  platform::FileDescriptor memory;
  reply.status = service.publisher.Share(&memory, &reply.generation);
  if (reply.status != B_OK) {
    reply.generation = 0;
    // Without a descriptor to spare now, the client asks again later.
    if (reply.status != B_NO_MORE_FDS)
      reply.status = B_UNSUPPORTED;
  }
  service.writer.Write(request.reply_port, &reply, sizeof(reply),
                       memory.Get());
  service.counts.requests_served++;
}

void make_reply(const ostrevel_request& request,
                const RequestMessage& message, std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault()) {
  switch (request.command) {
    case kStatCommand:
      make_stat_reply(request, reply);
      return;
    case kReadDirCommand:
      make_read_dir_reply(request, reply);
      return;
    case kReadDirFullCommand:
      make_read_dir_full_reply(request, reply);
      return;
    default:
      make_stat_many_reply(message.bytes.get(), message.size, message.cut,
                           reply);
      return;
  }
}

void serve_request(Service& service, const ostrevel_request& request,
                   status_t pathStatus, const RequestMessage& message) {
  if (!is_answered(request.command)) {
    if (may_report(service)) {
      platform::print_standard_error("Unknown command: %ld\n",
                                     long(request.command));
    }
    return;
  }
  // A reply written to the request port itself would find it full sooner
  // or later, since only this thread reads it.
  if (request.reply_port == service.port)
    return;

  if (request.command == kStatTableCommand) {
    serve_stat_table(service, request);
    return;
  }

  std::vector<uint8>& reply = service.reply;
  if (request.command == kInfoCommand) {
    // Its path is not read.
    BAutolock locker(NodeManager::GetDefault());
    make_info_reply(service.counts, &reply);
  } else if (pathStatus != B_OK) {
    make_status_reply(request.command, pathStatus, &reply);
  } else {
    service.manager->WaitForReportedChanges();
    // The reply is built whether or not the lock reports success.
    BAutolock locker(NodeManager::GetDefault());
    make_reply(request, message, &reply);
  }

  status_t status = service.writer.Write(request.reply_port, reply.data(),
                                         reply.size());
  // A listing or a many-stats reply that the port refused still gets an
  // answer, so that the client learns why instead of waiting. A port that
  // is gone, or that had no room in time, would refuse this one too.
  bool large = request.command == kReadDirCommand ||
               request.command == kReadDirFullCommand ||
               request.command == kStatManyCommand;
  if (status != B_OK && status != B_BAD_PORT_ID && status != B_TIMED_OUT &&
      status != B_WOULD_BLOCK && large &&
      reply.size() > status_reply_size(request.command)) {
    make_status_reply(request.command, status, &reply);
    service.writer.Write(request.reply_port, reply.data(), reply.size());
  }
  service.counts.requests_served++;
  // Made ready while the client reads this reply rather than while it
  // waits for the next one, which is mostly of the same size.
  platform::prepare_port_body(reply.size() <= kKeptReplyCapacity ? reply.size()
                                                                 : 0);
  if (reply.capacity() > kKeptReplyCapacity) {
    std::vector<uint8>().swap(reply);
    reply.reserve(kMinReplyCapacity);
  }
}

// Says on standard error, once for each limit, that the server has run
// into it and what to raise. The requests that met it have failed with
// B_NO_MORE_FDS; clients see "Too many open files".
void report_limits(Service& service) {
  for (int i = 0; i < int(platform::Limit::kCount); i++) {
    platform::Limit limit = platform::Limit(i);
    if (service.reportedLimits[i] || platform::limit_hits(limit) == 0)
      continue;
    service.reportedLimits[i] = true;
    platform::process_usage usage;
    platform::get_process_usage(&usage);
    if (limit == platform::Limit::kDescriptors) {
      platform::print_standard_error(
          "ostrevel: out of file descriptors (limit %lld): raise the limit of "
          "open files (LimitNOFILE= of the service, or ulimit -n)\n",
          (long long)usage.descriptor_limit);
    } else {
      platform::print_standard_error(
          "ostrevel: out of inotify watches (fs.inotify.max_user_watches = "
          "%lld): raise it (sysctl fs.inotify.max_user_watches=N)\n",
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
    platform::print_standard_error("Failed to init node manager: %s\n",
                                   platform::strerror(error));
    // Nobody would read the port any more; a server that cannot serve must
    // not look alive to its clients.
    stop_serving(port);
    return kRequestLoopInitFailed;
  }

  Service service;
  service.port = port;
  service.manager = manager;
  service.counts.started = system_time();
  // Status replies then never allocate.
  service.reply.reserve(kMinReplyCapacity);
  {
    // Without a table the clients ask for every answer, as they always can.
    BAutolock locker(NodeManager::GetDefault());
    error = service.publisher.Start(manager);
    if (error != B_OK) {
      platform::print_standard_error("Failed to publish stat table: %s\n",
                                     platform::strerror(error));
    }
  }

  // The watch's checks are also the stat table's heartbeat, and the time
  // to replace a table that became sparse: the request thread may wait for
  // requests for as long as none come.
  NamespaceWatch watch(port, [&service] {
    service.publisher.Beat();
    service.publisher.ShrinkIfSparse();
  });
  // Without the watch the server still serves; it only would not notice a
  // namespace that nobody can reach any more.
  watch.Start();

  // Reused for every request; parse_request terminates each path within
  // the bytes of its own message.
  ostrevel_request request = {};
  RequestMessage message;
  status_t pathStatus = B_OK;
  while (read_request(port, request, &pathStatus, &message) == B_OK) {
    manager->SetServing(true);
    serve_request(service, request, pathStatus, message);
    manager->SetServing(false);
    if (message.size > kKeptReplyCapacity)
      message.Reserve();
    report_limits(service);
  }

  // The watch deletes the port of a namespace that can no longer be
  // reached; a removed directory may also have ended the read first, by
  // taking the port's socket file with it.
  std::string path;
  status_t reachable = watch.Failure(&path);
  if (reachable == B_OK)
    reachable = platform::check_port_namespace(port, &path);
  if (reachable != B_OK && reachable != B_BAD_PORT_ID) {
    platform::print_standard_error(
        "Port namespace %s can no longer be reached: %s\n", path.c_str(),
        platform::strerror(reachable));
    delete_port(port);
    if (be_app != nullptr)
      be_app->PostMessage(B_QUIT_REQUESTED);
    return kRequestLoopNamespaceGone;
  }

  stop_serving(port);
  return 0;
}

RequestMessage::RequestMessage() : capacity(0), size(0), cut(B_OK) {
  Reserve();
}

void RequestMessage::Reserve() {
  bytes.reset();
  capacity = kMaxStatManyRequestSize + 1;
  bytes.reset(new (std::nothrow) uint8[capacity]);
  if (!bytes) {
    capacity = kFallbackRequestCapacity;
    bytes.reset(new uint8[capacity]);
  }
}

status_t read_request(port_id port, ostrevel_request& request,
                      status_t* pathStatus, RequestMessage* message) {
  while (true) {
    int32 code;
    ssize_t size = read_port(port, &code, message->bytes.get(),
                             message->capacity);
    if (size == B_INTERRUPTED)
      continue;
    if (size < 0)
      return status_t(size);
    message->size = size_t(size);
    message->cut = B_OK;
    if (message->size == message->capacity) {
      message->cut = message->capacity > kMaxStatManyRequestSize
                         ? too_many_paths_status()
                         : B_NO_MEMORY;
    }
    if (message->size < kStatManyHeaderSize)
      continue;
    memcpy(&request, message->bytes.get(),
           std::min(message->size, sizeof(request)));
    if (request.command == kStatManyCommand) {
      *pathStatus = B_OK;
      return B_OK;
    }
    status_t status = parse_request(request, size_t(size));
    if (status == B_BAD_DATA)
      continue;
    *pathStatus = status;
    return B_OK;
  }
}

status_t parse_request(ostrevel_request& request, size_t size) {
  if (size < kMinRequestSize)
    return B_BAD_DATA;
  size_t pathBytes = size - offsetof(ostrevel_request, path);
  if (pathBytes > sizeof(request.path))
    pathBytes = sizeof(request.path);
  if (pathBytes == sizeof(request.path) &&
      memchr(request.path, '\0', pathBytes) == nullptr) {
    request.path[0] = '\0';
    return B_NAME_TOO_LONG;
  }
  if (pathBytes < sizeof(request.path))
    request.path[pathBytes] = '\0';
  return B_OK;
}
