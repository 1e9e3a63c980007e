// One client of the Watchman endpoint: its socket, the bytes read and not
// yet taken as requests, the answers not yet written, the encoding it
// speaks, its subscriptions and a watch still being read for it. Used by
// the endpoint's thread alone.
#ifndef WATCHMAN_WATCHMAN_CONNECTION_H
#define WATCHMAN_WATCHMAN_CONNECTION_H

#include <map>
#include <string>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"
#include "watchman/PduReader.h"
#include "watchman/PduValue.h"

namespace watchman {

struct WatchmanSubscription {
  std::string name;
  std::string root;
  PduValue query;          // the query as the client gave it
  std::string clock;       // where its next answer starts
  uint64 seenSequence = 0; // the journal's last record it has looked at
  bigtime_t dueAt = -1;    // when the root has settled; -1: not due
  bigtime_t settle = 0;    // microseconds
  bool deferVcs = true;    // while .git/index.lock or .hg/wlock exists
};

class WatchmanConnection {
 public:
  // Once this much waits to be written, no more requests are read or
  // answered until the client takes it.
  static constexpr size_t kBacklog = 4 << 20;

  explicit WatchmanConnection(platform::FileDescriptor socket);

  int Descriptor() const { return fSocket.Get(); }

  // Reads what the socket holds; false on an error. The end of the
  // client's stream sets IsEnded.
  bool Read();
  // Writes what the socket takes; false on an error (the client is gone).
  bool Write();

  bool IsEnded() const { return fEnded; }
  bool HasOutput() const { return fWritten < fOutput.size(); }
  bool IsBacklogged() const { return fOutput.size() - fWritten >= kBacklog; }

  // The next whole request: B_OK; B_WOULD_BLOCK until one has been read
  // whole; B_BAD_DATA for one that cannot be taken (*error says why),
  // after which the next one is read, unless the stream frames no PDU any
  // more: IsBroken then says so, and the connection is answered and
  // closed.
  status_t TakeRequest(PduValue* request, std::string* error);
  bool IsBroken() const { return fReader.IsBroken(); }

  // Queues `value` in the encoding of the client's last request.
  void Send(const PduValue& value);

  // A watch being read for the client's current request, which holds its
  // further requests until it is answered.
  bool IsBusy() const { return !fPendingWatch.empty(); }
  PduValue& PendingRequest() { return fPendingRequest; }
  std::string& PendingWatch() { return fPendingWatch; }

  std::map<std::string, WatchmanSubscription>& Subscriptions() {
    return fSubscriptions;
  }
  // The earliest time a subscription is due at, -1 for none.
  bigtime_t NextDue() const;

 private:
  platform::FileDescriptor fSocket;
  PduReader fReader;
  PduEncoding fEncoding = PduEncoding::kJson;
  uint32 fCapabilities = 0;
  std::string fOutput;
  size_t fWritten = 0;
  bool fEnded = false;
  PduValue fPendingRequest;
  std::string fPendingWatch;
  std::map<std::string, WatchmanSubscription> fSubscriptions;
};

}  // namespace watchman

#endif  // WATCHMAN_WATCHMAN_CONNECTION_H
