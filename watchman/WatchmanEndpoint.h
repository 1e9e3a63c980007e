// The Watchman endpoint: Watchman's clients served by the server process,
// over a Unix stream socket in the user's port namespace (docs/watchman.md).
//
// One thread of its own serves every connection: a poll loop that reads
// the PDUs of each client, answers them in turn and writes the answers as
// the client takes them, and sends the subscriptions' PDUs once their
// roots settle. Queries take the node manager's lock briefly, to copy out
// what they answer (RootFiles); matching and encoding run after it. The
// request thread never waits for this one, nor for its clients.
#ifndef WATCHMAN_WATCHMAN_ENDPOINT_H
#define WATCHMAN_WATCHMAN_ENDPOINT_H

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"
#include "platform/kernel/ServiceThread.h"
#include "platform/kernel/StreamListener.h"
#include "platform/kernel/StreamPoller.h"
#include "watchman/WatchmanCommands.h"
#include "watchman/WatchmanConnection.h"

namespace watchman {

class WatchmanEndpoint {
 public:
  // The socket file's name in the namespace directory.
  static constexpr const char* kSocketName = "watchman";

  WatchmanEndpoint();
  // Stops it.
  ~WatchmanEndpoint();
  WatchmanEndpoint(const WatchmanEndpoint&) = delete;
  WatchmanEndpoint& operator=(const WatchmanEndpoint&) = delete;

  // Listens and starts the thread. REQUIRES: the node manager is
  // initialised.
  status_t Start() EXCLUDES(NodeManager::GetDefault());
  // Ends the thread and every connection, and removes the socket file.
  void Stop() EXCLUDES(NodeManager::GetDefault());

  const std::string& SocketPath() const { return fListener.Path(); }

 private:
  void _Run() EXCLUDES(NodeManager::GetDefault());
  void _Accept();
  // Reads, answers and writes for one connection; false once it is to be
  // closed.
  bool _Serve(WatchmanConnection& connection, bool readable, bool writable)
      EXCLUDES(NodeManager::GetDefault());
  // Microseconds until a subscription is due, negative for none.
  bigtime_t _UntilDue() const;

  platform::StreamListener fListener;
  platform::StreamPoller fPoller;
  platform::ServiceThread fThread;
  std::atomic<bool> fStopping{false};
  bigtime_t fAcceptAfter = 0;  // no connection is taken before
  // Set while the thread waits with subscriptions live: the journal's
  // append hook then wakes it once.
  std::atomic<bool> fWantsChanges{false};
  WatchmanCommands fCommands;
  std::list<std::unique_ptr<WatchmanConnection>> fConnections;
};

}  // namespace watchman

#endif  // WATCHMAN_WATCHMAN_ENDPOINT_H
