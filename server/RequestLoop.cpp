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
#include "platform/monitoring/NodeMonitoring.h"
#include "server/InfoHandler.h"
#include "server/NamespaceWatch.h"
#include "server/ReplyWriter.h"
#include "server/RequestHandlers.h"
#include "server/RequestKind.h"
#include "server/StatPublisher.h"
#include "watchman/WatchmanEndpoint.h"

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

// Written by main before the request thread is spawned, read by it.
bool sServesWatchman = true;

// When the room for the longest request cannot be had, requests are read
// into this much.
const size_t kFallbackRequestCapacity = 1 << 16;

// What the request thread keeps from one request to the next.
struct Service {
  port_id port;
  NodeManager* manager;
  StatPublisher publisher;  // stopped unless its start succeeded
  std::vector<uint8> reply;
  ReplyWriter writer;
  // The request port and the channels of the clients that handed one.
  platform::PortChannelSet channels;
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

// Runs the handler of `kind`; false when memory ran out on the way: the
// reply then says B_NO_MEMORY (a status reply allocates nothing) and the
// server serves on. The cache keeps what the steps before had made of it;
// a directory counts as complete only once its whole listing is in.
bool handle_within_memory(const RequestKind& kind,
                          const RequestContext& context) {
  try {
    kind.handler(context);
    return true;
  } catch (const std::bad_alloc&) {
    make_status_reply(context.request.command, B_NO_MEMORY, context.reply);
    return false;
  }
}

// Read your writes, before the lock: false when the kernel should answer,
// since the cache may not show every change reported yet. A kind the
// kernel cannot answer waits as long as the processor may take, and is
// then answered from the cache as it is.
// `current` tells the handler whether the wait passed.
bool catch_up(Service& service, const RequestKind& kind, bool* current) {
  if (kind.serving != RequestServing::kCurrent)
    return true;
  if (kind.kernelAnswers)
    return service.manager->CatchUpOrGiveWay();
  *current = service.manager->WaitForReportedChanges();
  return true;
}

// Takes the end of a channel that came with a request of the port: the
// client's later requests come over it. Accepted, it is answered over the
// channel itself; refused (at the limit of channels, or not a channel of
// our user), the end is closed unanswered and the client stays on its
// reply port. An older server, which does not know the request, closes it
// the same way.
void open_channel(Service& service, RequestMessage& message) {
  if (message.channel != nullptr)
    return;
  platform::PortChannel* channel;
  if (service.channels.Add(std::move(message.attached), &channel) != B_OK)
    return;
  channel_reply reply = {B_OK, 0};
  if (service.writer.Write(channel, &reply, sizeof(reply)) != B_OK)
    service.channels.Remove(channel);
}

// Writes a reply where the request wants it: back over its channel, or to
// its reply port. A channel whose client is gone is closed.
status_t write_reply(Service& service, const ostrevel_request& request,
                     const RequestMessage& message, const void* body,
                     size_t size, int memory = -1) {
  if (message.channel == nullptr)
    return service.writer.Write(request.reply_port, body, size, memory);
  status_t status = service.writer.Write(message.channel, body, size, memory);
  if (status == B_BAD_PORT_ID)
    service.channels.Remove(message.channel);
  return status;
}

void serve_request(Service& service, const ostrevel_request& request,
                   status_t pathStatus, RequestMessage& message) {
  if (request.command == kChannelCommand) {
    open_channel(service, message);
    return;
  }
  const RequestKind* kind = find_request_kind(request.command);
  if (kind == nullptr) {
    if (may_report(service)) {
      platform::print_standard_error("Unknown command: %ld\n",
                                     long(request.command));
    }
    return;
  }
  // A reply written to the request port itself would find it full sooner
  // or later, since only this thread reads it.
  if (message.channel == nullptr && request.reply_port == service.port)
    return;

  std::vector<uint8>& reply = service.reply;
  platform::FileDescriptor memory;
  RequestContext context = {request, message, service.counts,
                            service.publisher, &reply, &memory, true};
  if (kind->paths != RequestPaths::kUnread && pathStatus != B_OK) {
    make_status_reply(request.command, pathStatus, &reply);
  } else if (kind->serving == RequestServing::kUnlocked) {
    // A reply that hands over a descriptor is small: there is no refusal
    // to answer and no memory to keep ready.
    if (!handle_within_memory(*kind, context))
      memory.Reset();
    write_reply(service, request, message, reply.data(), reply.size(),
                memory.Get());
    service.counts.requests_served++;
    return;
  } else if (!catch_up(service, *kind, &context.current)) {
    // The cache is behind the notifications: the kernel answers as
    // currently, and at once.
    make_status_reply(request.command, B_NOT_CACHED, &reply);
  } else {
    // The reply is built whether or not the lock reports success.
    BAutolock locker(NodeManager::GetDefault());
    handle_within_memory(*kind, context);
  }

  status_t status = write_reply(service, request, message, reply.data(),
                                reply.size());
  // A reply of a kind that answers refusals still gets an answer when the
  // port refused it, so that the client learns why instead of waiting. A
  // port that is gone, or that had no room in time, would refuse this one
  // too.
  if (status != B_OK && status != B_BAD_PORT_ID && status != B_TIMED_OUT &&
      status != B_WOULD_BLOCK && kind->answersRefusal &&
      reply.size() > kind->statusReplySize) {
    make_status_reply(request.command, status, &reply);
    write_reply(service, request, message, reply.data(), reply.size());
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
          "ostrevel: out of inotify watches (%s = %lld): raise it (sysctl "
          "%s=N)\n",
          usage.inotify_watch_setting, (long long)usage.inotify_watch_limit,
          usage.inotify_watch_setting);
    }
  }
}

}  // namespace

void set_watchman_endpoint(bool serve) {
  sServesWatchman = serve;
}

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
    BAutolock locker(NodeManager::GetDefault());
    error = service.publisher.Start(manager);
  }
  // Without a table the clients ask for every answer, as they always can.
  if (error != B_OK) {
    platform::print_standard_error("Failed to publish stat table: %s\n",
                                   platform::strerror(error));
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

  // Without the endpoint the server serves its own clients as before.
  watchman::WatchmanEndpoint endpoint;
  if (sServesWatchman) {
    error = endpoint.Start();
    if (error != B_OK) {
      platform::print_standard_error(
          "Failed to start the Watchman endpoint: %s\n",
          platform::strerror(error));
    }
  }

  // Reused for every request; parse_request terminates each path within
  // the bytes of its own message.
  ostrevel_request request = {};
  RequestMessage message;
  status_t pathStatus = B_OK;
  // Without the set's wait the port alone is read, as before channels.
  // A socket file gone is taken for a port deleted elsewhere only once the
  // watch has had its turn to find the whole namespace gone.
  error = service.channels.Init(port,
                                NamespaceWatch::kCheckInterval * 3 / 2);
  if (error != B_OK) {
    platform::print_standard_error("Failed to wait for channels: %s\n",
                                   platform::strerror(error));
  }
  // The probe of the kernel's queue of notifications in the same wait
  // tells, for a request of a channel, that no event was queued when it
  // came, which its catch-up then need not ask the kernel again.
  platform::FileDescriptor probe;
  if (error == B_OK && open_node_monitoring_probe(&probe) == B_OK)
    service.channels.AlsoWatch(std::move(probe));
  while (read_request(service.channels, request, &pathStatus, &message) ==
         B_OK) {
    node_monitoring_queue_seen_empty(message.channel != nullptr &&
                                     service.channels.QuietAtWait());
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

status_t read_request(platform::PortChannelSet& channels,
                      ostrevel_request& request, status_t* pathStatus,
                      RequestMessage* message) {
  while (true) {
    ssize_t size = channels.Next(message->bytes.get(), message->capacity,
                                 &message->attached, &message->channel);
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
    const RequestKind* kind = find_request_kind(request.command);
    if (kind != nullptr && kind->paths == RequestPaths::kMessage) {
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
