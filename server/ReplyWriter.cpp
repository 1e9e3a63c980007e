/*
 * Sends replies with a wait that depends on the port's past: the full timeout normally, none once
 * the port is listed in fStuck. The result of each write then updates that list.
 */
#include "server/ReplyWriter.h"

#include <algorithm>

#include "platform/kernel/OS.h"

namespace {

const int32 kReplyCode = 0;

}  // namespace

status_t ReplyWriter::Write(port_id port, const void* body, size_t size,
                            int memory) {
  const bool stuck = IsStuck(port);
  status_t status = write_port_with_memory(port, kReplyCode, body, size,
                                           memory, B_RELATIVE_TIMEOUT,
                                           stuck ? 0 : kReplyTimeout);
  if (status == B_OK) {
    if (stuck)
      _Forget(port);
  } else if (status == B_TIMED_OUT) {
    _MarkStuck(port);
  } else if (status == B_BAD_PORT_ID && stuck) {
    _Forget(port);
  }
  return status;
}

bool ReplyWriter::IsStuck(port_id port) const {
  return std::find(fStuck.begin(), fStuck.end(), port) != fStuck.end();
}

void ReplyWriter::_MarkStuck(port_id port) {
  // Removing an older entry first keeps a port in the list once and moves it to the back, so the
  // front is the one to drop.
  _Forget(port);
  fStuck.push_back(port);
  if (fStuck.size() > kMaxStuckPorts)
    fStuck.pop_front();
}

void ReplyWriter::_Forget(port_id port) {
  fStuck.erase(std::remove(fStuck.begin(), fStuck.end(), port), fStuck.end());
}
