// Writes the replies of the request thread. A client that does not read its
// reply port must not hold up the others: a reply waits a bounded time for
// room in the port and is dropped after it, and all such waits together
// take a bounded share of the thread's time, however many ports are full.
#ifndef SERVER_REPLY_WRITER_H
#define SERVER_REPLY_WRITER_H

#include <cstddef>
#include <deque>

#include "platform/base/SupportDefs.h"

namespace platform {
class PortChannel;
}

class ReplyWriter {
 public:
  // How long a reply waits for room in its port (microseconds).
  static constexpr bigtime_t kReplyTimeout = 100000;
  // Waits for room earn this fraction (one part in kWaitShare) of the time
  // that passes, up to one kReplyTimeout in hand: past one wait, full
  // ports take at most that share of the request thread.
  static constexpr bigtime_t kWaitShare = 20;
  // Less than this in hand is not waited with: the host's timeouts are
  // counted in ticks of its clock, a few milliseconds.
  static constexpr bigtime_t kShortestWait = 1000;
  // How many stuck ports are remembered, the most recent ones.
  static constexpr size_t kMaxStuckPorts = 64;

  using Clock = bigtime_t (*)();

  ReplyWriter();
  // `clock` gives the time the waits are earned by (tests).
  explicit ReplyWriter(Clock clock);
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Writes `size` bytes of `body` as one reply (message code 0) to `port`.
  // A reply to a full port waits for room as long as the time earned
  // allows, kReplyTimeout at most; without room by then (B_TIMED_OUT), or
  // with no time in hand (B_WOULD_BLOCK), it is dropped and the port is
  // stuck: until it takes a reply again, replies to it are dropped at once
  // unless there is room, so that a client that sends many requests and
  // reads none costs the others one wait, not one per request, and clients
  // with more full ports than are remembered cost a share of the time.
  // A descriptor `memory` (not negative) of sealed shared memory goes
  // along for the client to keep.
  status_t Write(port_id port, const void* body, size_t size,
                 int memory = -1);
  // The same, over the channel the request came on: the same waits for
  // room, and the same memory of a channel that had none.
  status_t Write(platform::PortChannel* channel, const void* body,
                 size_t size, int memory = -1);

  bool IsStuck(port_id port) const;
  // The wait a full port would be given now.
  bigtime_t WaitInHand() const;

 private:
  // What is in hand at `now`; below 0 while a wait that took longer than
  // it was given is still owed.
  bigtime_t _Held(bigtime_t now) const;
  // A stuck target: a port by its id (positive), a channel by its
  // descriptor, as -1 - descriptor.
  bool _IsStuck(int64 target) const;
  void _MarkStuck(int64 target);
  void _Forget(int64 target);
  // Write's policy, for a target that `send(timeout)` writes to.
  template <typename Send>
  status_t _Write(int64 target, Send send);

  Clock fClock;
  bigtime_t fEarned;      // held at fEarnedAt
  bigtime_t fEarnedAt;
  std::deque<int64> fStuck;  // the most recently stuck last
};

#endif  // SERVER_REPLY_WRITER_H
