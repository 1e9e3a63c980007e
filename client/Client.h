// A client of the server: sends requests to its port and decodes the
// replies. Not thread-safe: one request at a time per object.
#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <string>
#include <vector>

#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"

namespace ostrevel {

// One record of a directory listing.
struct DirectoryEntry {
  std::string name;
  platform::dev_t device;        // the entry's node
  platform::dev_t parentDevice;  // the listed directory
  platform::ino_t node;
  platform::ino_t parentNode;
};

class Client {
 public:
  static const bigtime_t kDefaultTimeout = 5000000;  // microseconds

  // `timeout` bounds the sending and the wait for the reply of each request.
  explicit Client(bigtime_t timeout = kDefaultTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Finds the server's port by name in the current port namespace and makes
  // the reply port. B_NAME_NOT_FOUND (or the port error) when no server
  // runs there.
  status_t Connect(const char* portName = nullptr);
  bool IsConnected() const { return fServerPort >= 0; }

  // The three calls below return B_OK when the server answered; its answer,
  // possibly an error status of the request, is then in the out-parameters.
  // Otherwise nothing is written to them, and the result is:
  //   B_NAME_TOO_LONG  the path does not fit a request; nothing was sent;
  //   B_TIMED_OUT      no reply within the timeout;
  //   B_BAD_DATA       the reply is malformed;
  //   B_NO_INIT        not connected; or the port error met on the way.

  // `*st` is written only when `*status` is B_OK.
  status_t Stat(const char* path, status_t* status, platform::stat* st);
  // The listing in reply order; empty unless `*status` is B_OK.
  status_t ReadDirectory(const char* path, status_t* status,
                         std::vector<DirectoryEntry>* entries);

  // Sends `request` as one message, its first 4 bytes (when it has that
  // many) replaced by the reply port's id, and gives the body of the one
  // reply, unchecked.
  status_t SendRaw(std::vector<uint8> request, std::vector<uint8>* reply);

  port_id ServerPort() const { return fServerPort; }
  port_id ReplyPort() const { return fReplyPort; }
  bigtime_t Timeout() const { return fTimeout; }

 private:
  status_t _Request(int32 command, const char* path,
                    std::vector<uint8>* reply);
  status_t _Transact(const void* request, size_t size, int32* code,
                     std::vector<uint8>* reply);
  status_t _EnsureReplyPort();
  void _DropReplyPort();

  bigtime_t fTimeout;
  port_id fServerPort;
  port_id fReplyPort;  // owned; made on demand
};

// Decoders of reply bodies, for the client and its tests. Each checks the
// body's size and structure and never reads past its end: B_BAD_DATA for a
// malformed body, else B_OK with the decoded reply.
status_t decode_stat_reply(const uint8* body, size_t size, status_t* status,
                           platform::stat* st);
status_t decode_read_dir_reply(const uint8* body, size_t size,
                               status_t* status,
                               std::vector<DirectoryEntry>* entries);

}  // namespace ostrevel

#endif  // CLIENT_CLIENT_H
