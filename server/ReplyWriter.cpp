#include "server/ReplyWriter.h"

#include <algorithm>

#include "platform/kernel/OS.h"

namespace {

const int32 kReplyCode = 0;

}  // namespace

ReplyWriter::ReplyWriter() : ReplyWriter(system_time) {}

ReplyWriter::ReplyWriter(Clock clock)
    : fClock(clock), fEarned(kReplyTimeout), fEarnedAt(clock()) {}

status_t ReplyWriter::Write(port_id port, const void* body, size_t size,
                            int memory) {
  const bool stuck = IsStuck(port);
  // Tried without a wait first, so that only a port that is full spends
  // of the time in hand.
  status_t status = write_port_with_memory(port, kReplyCode, body, size,
                                           memory, B_RELATIVE_TIMEOUT, 0);
  if (status == B_WOULD_BLOCK && !stuck) {
    const bigtime_t start = fClock();
    const bigtime_t wait = WaitInHand();
    if (wait >= kShortestWait) {
      status = write_port_with_memory(port, kReplyCode, body, size, memory,
                                      B_RELATIVE_TIMEOUT, wait);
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
      _Forget(port);
  } else if (status == B_TIMED_OUT || status == B_WOULD_BLOCK) {
    if (!stuck)
      _MarkStuck(port);
  } else if (status == B_BAD_PORT_ID && stuck) {
    _Forget(port);
  }
  return status;
}

bool ReplyWriter::IsStuck(port_id port) const {
  return std::find(fStuck.begin(), fStuck.end(), port) != fStuck.end();
}

bigtime_t ReplyWriter::WaitInHand() const {
  return std::max<bigtime_t>(_Held(fClock()), 0);
}

bigtime_t ReplyWriter::_Held(bigtime_t now) const {
  const bigtime_t passed = std::max<bigtime_t>(now - fEarnedAt, 0);
  return std::min(kReplyTimeout, fEarned + passed / kWaitShare);
}

void ReplyWriter::_MarkStuck(port_id port) {
  fStuck.push_back(port);
  if (fStuck.size() > kMaxStuckPorts)
    fStuck.pop_front();
}

void ReplyWriter::_Forget(port_id port) {
  fStuck.erase(std::remove(fStuck.begin(), fStuck.end(), port), fStuck.end());
}
