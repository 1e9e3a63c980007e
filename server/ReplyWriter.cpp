#include "server/ReplyWriter.h"

#include <algorithm>

#include "platform/kernel/OS.h"
#include "platform/kernel/PortChannel.h"

namespace {

const int32 kReplyCode = 0;

}  // namespace

ReplyWriter::ReplyWriter() : ReplyWriter(system_time) {}

ReplyWriter::ReplyWriter(Clock clock)
    : fClock(clock), fEarned(kReplyTimeout), fEarnedAt(clock()) {}

status_t ReplyWriter::Write(port_id port, const void* body, size_t size,
                            int memory) {
  return _Write(port, [&](bigtime_t timeout) {
    return write_port_with_memory(port, kReplyCode, body, size, memory,
                                  B_RELATIVE_TIMEOUT, timeout);
  });
}

status_t ReplyWriter::Write(platform::PortChannel* channel, const void* body,
                            size_t size, int memory) {
  return _Write(-1 - int64(channel->Get()), [&](bigtime_t timeout) {
    return channel->Send(kReplyCode, body, size, timeout, memory);
  });
}

template <typename Send>
status_t ReplyWriter::_Write(int64 target, Send send) {
  const bool stuck = _IsStuck(target);
  // Tried without a wait first, so that only a port that is full spends
  // of the time in hand.
  status_t status = send(0);
  if (status == B_WOULD_BLOCK && !stuck) {
    const bigtime_t start = fClock();
    const bigtime_t wait = WaitInHand();
    if (wait >= kShortestWait) {
      status = send(wait);
      // The host rounds a timeout up to its clock's tick: what a wait cost
      // is what it took, and a wait past the time in hand is owed.
      bigtime_t took = fClock() - start;
      if (status == B_TIMED_OUT)
        took = std::max(took, wait);
      fEarned = _Held(start) - took;
      fEarnedAt = start;
    }
  }
  if (status == B_OK) {
    if (stuck)
      _Forget(target);
  } else if (status == B_TIMED_OUT || status == B_WOULD_BLOCK) {
    if (!stuck)
      _MarkStuck(target);
  } else if (status == B_BAD_PORT_ID && stuck) {
    _Forget(target);
  }
  return status;
}

bool ReplyWriter::IsStuck(port_id port) const {
  return _IsStuck(port);
}

bool ReplyWriter::_IsStuck(int64 target) const {
  return std::find(fStuck.begin(), fStuck.end(), target) != fStuck.end();
}

bigtime_t ReplyWriter::WaitInHand() const {
  return std::max<bigtime_t>(_Held(fClock()), 0);
}

bigtime_t ReplyWriter::_Held(bigtime_t now) const {
  const bigtime_t passed = std::max<bigtime_t>(now - fEarnedAt, 0);
  return std::min(kReplyTimeout, fEarned + passed / kWaitShare);
}

void ReplyWriter::_MarkStuck(int64 target) {
  fStuck.push_back(target);
  if (fStuck.size() > kMaxStuckPorts)
    fStuck.pop_front();
}

void ReplyWriter::_Forget(int64 target) {
  fStuck.erase(std::remove(fStuck.begin(), fStuck.end(), target),
               fStuck.end());
}
