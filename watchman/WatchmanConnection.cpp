/*
 * Moves bytes between one client's socket and two buffers. Read feeds the PDU reader, from which
 * TakeRequest takes whole requests; Send appends encoded answers to the output, which Write drains
 * as far as the socket allows. TakeRequest records the encoding that Send uses, so an answer has
 * to be queued before the next request is taken.
 */
#include "watchman/WatchmanConnection.h"

#include <string_view>
#include <utility>

#include "platform/kernel/Streams.h"
#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"

namespace watchman {

namespace {

// What one read takes at most, and how many reads a turn of the loop makes.
const size_t kReadSize = 64 << 10;
// With 64 KiB a read, one call of Read takes at most 1 MiB.
const int kReadsPerTurn = 16;

}  // namespace

WatchmanConnection::WatchmanConnection(platform::FileDescriptor socket)
    : fSocket(std::move(socket)) {}

bool WatchmanConnection::Read() {
  char buffer[kReadSize];
  // At most a few reads a turn: a client that writes without pause must
  // not keep the loop here, nor fill memory before its requests are
  // answered.
  for (int reads = 0; reads < kReadsPerTurn; reads++) {
    size_t read = 0;
    status_t error = platform::read_stream(fSocket.Get(), buffer,
                                           sizeof(buffer), &read);
    if (error == B_WOULD_BLOCK)
      return true;
    if (error != B_OK)
      return false;
    // End of stream is no error: returning true lets answers still queued go out before the
    // connection is closed.
    if (read == 0) {
      fEnded = true;
      return true;
    }
    fReader.Append(std::string_view(buffer, read));
    if (read < sizeof(buffer))
      return true;
  }
  return true;
}

bool WatchmanConnection::Write() {
  while (HasOutput()) {
    size_t written = 0;
    status_t error = platform::write_stream(
        fSocket.Get(), fOutput.data() + fWritten, fOutput.size() - fWritten,
        &written);
    if (error == B_WOULD_BLOCK)
      break;
    if (error != B_OK)
      return false;
    fWritten += written;
  }
  // Sent bytes stay in front of fWritten until everything is out, so a partial write moves no
  // memory.
  if (fWritten == fOutput.size()) {
    fOutput.clear();
    fWritten = 0;
    // clear() keeps the capacity; the swap gives back what a large answer took.
    if (fOutput.capacity() > kBacklog)
      std::string().swap(fOutput);
  }
  return true;
}

status_t WatchmanConnection::TakeRequest(PduValue* request,
                                         std::string* error) {
  Pdu pdu;
  status_t status = fReader.Next(&pdu, error);
  if (status == B_OK) {
    fEncoding = pdu.encoding;
    fCapabilities = pdu.capabilities;
    *request = std::move(pdu.value);
  } else if (status == B_BAD_DATA) {
    // The error answer then goes out in the refused request's encoding; fCapabilities keeps its
    // earlier value.
    fEncoding = fReader.LastEncoding();
  }
  return status;
}

void WatchmanConnection::Send(const PduValue& value) {
  switch (fEncoding) {
    case PduEncoding::kJson:
      JsonCodec::Encode(value, &fOutput);
      fOutput += '\n';
      break;
    case PduEncoding::kBserV1:
      BserCodec::EncodePdu(value, 1, 0, &fOutput, true);
      break;
    case PduEncoding::kBserV2:
      BserCodec::EncodePdu(value, 2, fCapabilities, &fOutput, true);
      break;
  }
}

bigtime_t WatchmanConnection::NextDue() const {
  bigtime_t due = -1;
  for (const auto& [name, subscription] : fSubscriptions) {
    // Negative means not due: of -1, 900 and 400, the result is 400.
    if (subscription.dueAt >= 0 && (due < 0 || subscription.dueAt < due))
      due = subscription.dueAt;
  }
  return due;
}

}  // namespace watchman
