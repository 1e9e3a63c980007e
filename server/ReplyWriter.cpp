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
    const bigtime_t wait = WaitInHand();
    if (wait > 0) {
      const bigtime_t start = fClock();
      status = write_port_with_memory(port, kReplyCode, body, size, memory,
                                      B_RELATIVE_TIMEOUT, wait);
      _Spend(status == B_TIMED_OUT ? wait
                                   : std::min(wait, fClock() - start));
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
  const bigtime_t passed = std::max<bigtime_t>(fClock() - fEarnedAt, 0);
  return std::min(kReplyTimeout, fEarned + passed / kWaitShare);
}

void ReplyWriter::_Spend(bigtime_t waited) {
  fEarned = std::max<bigtime_t>(WaitInHand() - waited, 0);
  fEarnedAt = fClock();
}

void ReplyWriter::_MarkStuck(port_id port) {
  fStuck.push_back(port);
  if (fStuck.size() > kMaxStuckPorts)
    fStuck.pop_front();
}

void ReplyWriter::_Forget(port_id port) {
  fStuck.erase(std::remove(fStuck.begin(), fStuck.end(), port), fStuck.end());
}
