// Test support: a client of the server's Watchman endpoint that sends
// commands in one of the encodings and reads the PDUs that come back.
#ifndef TESTS_WATCHMAN_SOCKET_H
#define TESTS_WATCHMAN_SOCKET_H

#include <optional>
#include <string>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"
#include "watchman/PduReader.h"
#include "watchman/PduValue.h"

namespace e2e {

class WatchmanSocket {
 public:
  explicit WatchmanSocket(
      watchman::PduEncoding encoding = watchman::PduEncoding::kJson)
      : fEncoding(encoding) {}

  // Connects to the endpoint's socket at `path`, waiting (a bounded poll)
  // for an endpoint that is starting.
  status_t Connect(const std::string& path);

  // Sends `command` in the socket's encoding; raw bytes as they are.
  bool Send(const watchman::PduValue& command);
  bool SendBytes(const std::string& bytes);
  // The next PDU, waiting at most `timeout` microseconds; nothing when none
  // came whole in time or the endpoint ended the connection.
  std::optional<watchman::PduValue> Receive(bigtime_t timeout = 20000000);
  // Sends `command` and gives the next PDU that is not unilateral.
  watchman::PduValue Ask(const watchman::PduValue& command);
  // Whether the endpoint ended the connection: a read gives its end, or
  // an error, within `timeout`.
  bool Ended(bigtime_t timeout = 5000000);

  // A command array from its words: each a string, but a value given
  // already.
  static watchman::PduValue Command(
      std::initializer_list<watchman::PduValue> items);
  static watchman::PduValue Text(const std::string& text) {
    return watchman::PduValue::String(text);
  }

 private:
  watchman::PduEncoding fEncoding;
  platform::FileDescriptor fSocket;
  watchman::PduReader fReader;
};

}  // namespace e2e

#endif  // TESTS_WATCHMAN_SOCKET_H
