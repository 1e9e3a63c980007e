/*
 * Carries commands to the endpoint and reassembles its replies from whatever pieces the stream
 * delivers. A successful Connect comes first; Ask then joins Send and Receive into one exchange.
 * Bytes read but not yet used stay in fReader between calls, so PDUs that arrive together come out
 * one per Receive. Ended reads the socket directly, past fReader, so it belongs at the end of a
 * conversation.
 */
#include "tests/WatchmanSocket.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/kernel/OS.h"
#include "platform/kernel/StreamPoller.h"
#include "platform/kernel/Streams.h"
#include "testsupport/Polling.h"
#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"

namespace e2e {

using watchman::PduEncoding;
using watchman::PduValue;

status_t WatchmanSocket::Connect(const std::string& path) {
  status_t error = B_ERROR;
  // A refusal or an overlong path will not change with waiting, so both stop the poll at once;
  // other errors are retried until it gives up.
  testsupport::eventually([&] {
    error = platform::connect_stream(path.c_str(), &fSocket);
    return error == B_OK || error == B_PERMISSION_DENIED ||
           error == B_NAME_TOO_LONG;
  });
  return error;
}

bool WatchmanSocket::SendBytes(const std::string& bytes) {
  return platform::write_stream_all(fSocket.Get(), bytes.data(),
                                    bytes.size()) == B_OK;
}

bool WatchmanSocket::Send(const PduValue& command) {
  std::string bytes;
  switch (fEncoding) {
    case PduEncoding::kJson:
      watchman::JsonCodec::Encode(command, &bytes);
      bytes += '\n';
      break;
    case PduEncoding::kBserV1:
      watchman::BserCodec::EncodePdu(command, 1, 0, &bytes);
      break;
    case PduEncoding::kBserV2:
      watchman::BserCodec::EncodePdu(command, 2, 0, &bytes);
      break;
  }
  return SendBytes(bytes);
}

std::optional<PduValue> WatchmanSocket::Receive(bigtime_t timeout) {
  platform::StreamPoller poller;
  if (poller.Init() != B_OK)
    return std::nullopt;
  const bigtime_t deadline = system_time() + timeout;
  for (;;) {
    watchman::Pdu pdu;
    std::string error;
    // The reader is asked before the socket: the last read may have brought several PDUs, and
    // waiting first would stall on one already here.
    if (fReader.Next(&pdu, &error) == B_OK)
      return std::move(pdu.value);
    bigtime_t left = deadline - system_time();
    if (left <= 0)
      return std::nullopt;
    std::vector<platform::StreamPoller::Interest> interests = {
        {fSocket.Get(), true, false}};
    poller.Wait(interests, left);
    // A closed stream is read too, so that bytes sent before the close still count and its end
    // shows as a read of zero.
    if (!interests[0].readable && !interests[0].closed)
      continue;
    char buffer[65536];
    size_t got = 0;
    if (platform::read_stream(fSocket.Get(), buffer, sizeof(buffer), &got) !=
            B_OK ||
        got == 0) {
      return std::nullopt;
    }
    fReader.Append(std::string_view(buffer, got));
  }
}

PduValue WatchmanSocket::Ask(const PduValue& command) {
  if (!Send(command))
    return PduValue();
  for (;;) {
    std::optional<PduValue> reply = Receive();
    if (!reply)
      return PduValue();
    // Subscription PDUs that arrive before the reply are dropped here.
    const PduValue* unilateral = reply->Find("unilateral");
    if (unilateral == nullptr || !unilateral->IsTrue())
      return std::move(*reply);
  }
}

bool WatchmanSocket::Ended(bigtime_t timeout) {
  platform::StreamPoller poller;
  if (poller.Init() != B_OK)
    return false;
  std::vector<platform::StreamPoller::Interest> interests = {
      {fSocket.Get(), true, false}};
  poller.Wait(interests, timeout);
  char byte;
  size_t got = 1;
  status_t error = platform::read_stream(fSocket.Get(), &byte, 1, &got);
  // B_WOULD_BLOCK means still open. So does a byte read, which is lost.
  return error != B_OK ? error != B_WOULD_BLOCK : got == 0;
}

PduValue WatchmanSocket::Command(std::initializer_list<PduValue> items) {
  PduValue command = PduValue::Array();
  for (const PduValue& item : items)
    command.AddItem(item);
  return command;
}

}  // namespace e2e
