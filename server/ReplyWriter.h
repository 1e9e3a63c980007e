// Writes the replies of the request thread. A client that does not read its
// reply port must not hold up the others: a reply waits a bounded time for
// room in the port and is dropped after it.
#ifndef SERVER_REPLY_WRITER_H
#define SERVER_REPLY_WRITER_H

#include <cstddef>
#include <deque>

#include "platform/base/SupportDefs.h"

class ReplyWriter {
 public:
  // How long a reply waits for room in its port (microseconds).
  static const bigtime_t kReplyTimeout = 100000;
  // How many stuck ports are remembered, the most recent ones.
  static const size_t kMaxStuckPorts = 64;

  ReplyWriter() = default;
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Writes `size` bytes of `body` as one reply (message code 0) to `port`.
  // A port whose queue stayed full for kReplyTimeout is stuck: until it
  // takes a reply again, replies to it are dropped at once unless there is
  // room (B_WOULD_BLOCK), so that a client that sends many requests and
  // reads none costs the others one wait, not one per request.
  // A descriptor `memory` (not negative) of sealed shared memory goes
  // along for the client to keep.
  status_t Write(port_id port, const void* body, size_t size,
                 int memory = -1);

  bool IsStuck(port_id port) const;

 private:
  void _MarkStuck(port_id port);
  void _Forget(port_id port);

  std::deque<port_id> fStuck;  // the most recently stuck last
};

#endif  // SERVER_REPLY_WRITER_H
