// The kinds of request the server answers: one row each, with the handler
// that builds its reply and how the request thread serves it. A command no
// row names is unknown: it is reported and gets no reply.
#ifndef SERVER_REQUEST_KIND_H
#define SERVER_REQUEST_KIND_H

#include <cstddef>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"
#include "server/InfoHandler.h"
#include "server/RequestLoop.h"
#include "server/StatPublisher.h"
#include "wire/Protocol.h"

// What a handler is given: the request's record (its path terminated when
// the kind carries one), the whole message as read and what the request
// thread keeps; and where it puts the reply: its body, and for a kind
// served kUnlocked a descriptor sent along with it.
struct RequestContext {
  const ostrevel_request& request;
  const RequestMessage& message;
  const request_loop_counts& counts;
  StatPublisher& publisher;
  std::vector<uint8>* reply;
  platform::FileDescriptor* memory;
  // For a kind served RequestServing::kCurrent: whether every change
  // reported before the request is applied. False when the wait for them
  // gave up (a processor busy for longer, as with a rescan of a large
  // tree): the cache may lack some of them.
  bool current;
};

// REQUIRES: the node manager's lock is held, unless the kind is served
// RequestServing::kUnlocked.
// Replaces the context's reply with the body of the reply.
typedef void (*RequestHandler)(const RequestContext& context);

// Where a request's paths are.
enum class RequestPaths {
  // The record's path: terminated by parse_request, and a request whose
  // path came without a terminator is answered with that status alone.
  kRecord,
  // The message after its header holds the paths; no path is parsed.
  kMessage,
  // The record carries a path only to be as long as the others: it is
  // checked as any, and not read.
  kUnread,
};

// When the request thread builds the reply.
enum class RequestServing {
  // Once the changes reported before the request came are applied (read
  // your writes), under the node manager's lock.
  kCurrent,
  // Under the node manager's lock, at once.
  kLocked,
  // Without the lock: the handler touches nothing the lock guards.
  kUnlocked,
};

struct RequestKind {
  int32 command;
  const char* name;
  RequestHandler handler;
  RequestPaths paths;
  RequestServing serving;
  // The size of the reply that carries only a status (make_status_reply).
  size_t statusReplySize;
  // Whether a reply the reply port refused is followed by the reply of
  // its status alone: a large one may be refused where that one is not.
  bool answersRefusal = false;
  // Whether a reply of the status B_NOT_CACHED alone sends the client to
  // the file system for the answer (docs/protocol.md, "Paths the cache
  // does not answer"): a kind served kCurrent then gives way to the kernel
  // when the cache is behind the notifications, rather than wait for it.
  bool kernelAnswers = false;
};

extern const RequestKind kRequestKinds[];
extern const size_t kRequestKindCount;

// The row of `command`, or nullptr for an unknown command.
const RequestKind* find_request_kind(int32 command);

#endif  // SERVER_REQUEST_KIND_H
