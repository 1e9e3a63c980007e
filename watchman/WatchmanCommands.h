// The commands of the Watchman endpoint (docs/watchman.md, "Commands"):
// each request of a connection answered with one PDU (and, for subscribe,
// its first results), each error as Watchman gives it, an object with an
// `error` field, on a connection that stays usable. Also the
// subscriptions' PDUs, once their roots settle.
//
// Used by the endpoint's thread alone. Every call takes the node manager's
// lock itself, briefly, and never holds it while it encodes or writes.
#ifndef WATCHMAN_WATCHMAN_COMMANDS_H
#define WATCHMAN_WATCHMAN_COMMANDS_H

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "manager/NodeManager.h"
#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"
#include "watchman/WatchmanClock.h"
#include "watchman/WatchmanConnection.h"

namespace watchman {

class WatchmanQuery;

using WatchmanConnections = std::list<std::unique_ptr<WatchmanConnection>>;

class WatchmanCommands {
 public:
  // The version answered: the one whose protocol is served.
  static constexpr const char* kVersion = "4.9.0";
  // A subscription's settle unless the root's .watchmanconfig gives one
  // (milliseconds). Watchman's is 20; the journal holds every change
  // exactly however they are grouped, so a shorter quiet time costs no
  // more than smaller PDUs, and a subscriber hears of a change sooner.
  static constexpr int64 kDefaultSettle = 5;

  WatchmanCommands();
  ~WatchmanCommands();

  void SetSocketPath(std::string path) { fSocketPath = std::move(path); }
  // The endpoint's connections, whose subscriptions a watch-del cancels.
  void SetConnections(WatchmanConnections* connections) {
    fConnections = connections;
  }

  // Answers the connection's next request, or reads on the watch its
  // current one waits for; false when it had nothing to do.
  bool Continue(WatchmanConnection& connection)
      EXCLUDES(NodeManager::GetDefault());

  bool HasSubscriptions(const WatchmanConnections& connections) const;
  // Marks the subscriptions due whose journal moved (after their settle),
  // and sends the PDUs of those due now whose roots no version control
  // operation holds.
  void CheckSubscriptions(WatchmanConnections& connections)
      EXCLUDES(NodeManager::GetDefault());

  // Whether a shutdown-server was answered since the last call: the
  // endpoint then ends every connection.
  bool TakeShutdown() EXCLUDES(NodeManager::GetDefault());

 private:
  void _Execute(WatchmanConnection& connection, const PduValue& request)
      EXCLUDES(NodeManager::GetDefault());
  PduValue _Response() const;
  PduValue _Error(const std::string& message) const;

  PduValue _Version(const PduValue& request) const;
  PduValue _ListCapabilities() const;
  // Starts reading the root of a watch or watch-project; the answer comes
  // once it is whole.
  void _StartWatch(WatchmanConnection& connection, const PduValue& request,
                   bool project) EXCLUDES(NodeManager::GetDefault());
  void _ContinueWatch(WatchmanConnection& connection)
      EXCLUDES(NodeManager::GetDefault());
  PduValue _WatchList() EXCLUDES(NodeManager::GetDefault());
  PduValue _WatchDelete(const PduValue& request)
      EXCLUDES(NodeManager::GetDefault());
  PduValue _Clock(const PduValue& request) EXCLUDES(NodeManager::GetDefault());
  PduValue _Query(const std::string& root, const PduValue& queryObject)
      EXCLUDES(NodeManager::GetDefault());
  // The legacy since and find commands, as queries.
  PduValue _LegacyQuery(const PduValue& request, bool since)
      EXCLUDES(NodeManager::GetDefault());
  void _Subscribe(WatchmanConnection& connection, const PduValue& request)
      EXCLUDES(NodeManager::GetDefault());
  PduValue _Unsubscribe(WatchmanConnection& connection,
                        const PduValue& request);
  PduValue _GetConfig(const PduValue& request)
      EXCLUDES(NodeManager::GetDefault());

  // The watched root that `request` names first, for a command of `least`
  // to `most` items; false with the answer that refuses it in *refusal.
  bool _RootArgument(const PduValue& request, size_t least, size_t most,
                     std::string* root, PduValue* refusal)
      EXCLUDES(NodeManager::GetDefault());
  // The watched root at item `index` of `request`, an absolute path, held
  // whole; false with Watchman's message otherwise.
  bool _ResolveRoot(const PduValue& request, size_t index, std::string* root,
                    std::string* error) EXCLUDES(NodeManager::GetDefault());
  // Runs `query` under the lock (after the read-your-writes wait when it
  // syncs) and renders its answer after it.
  bool _Run(WatchmanQuery& query, const std::string& root, PduValue* reply,
            std::string* error) EXCLUDES(NodeManager::GetDefault());
  // The position now, in a clock of its own tick.
  WatchmanClock _Now() REQUIRES(NodeManager::GetDefault());
  // The server instance and the generation, at no position, with the tick
  // of the last watch or watch-del of `root` here: a clock of an earlier
  // tick answers a fresh instance.
  WatchmanClock _Identity(const std::string& root)
      EXCLUDES(NodeManager::GetDefault());
  // Sends the results of `subscription` since its clock when there are
  // any, and moves its clock on.
  void _Notify(WatchmanConnection& connection,
               WatchmanSubscription& subscription, bool first)
      EXCLUDES(NodeManager::GetDefault());

  std::string fSocketPath;
  WatchmanConnections* fConnections = nullptr;
  // Moved on by each shutdown-server: clocks of before answer a fresh
  // instance. From 2 (WatchmanClock).
  uint64 fGeneration = 2;
  uint64 fInstance = 0;  // the journal's, once asked
  uint64 fTicks = 0;     // the clocks given, and the watches here
  // The tick of each root's last watch or watch-del here: a clock given
  // before it, of a root unwatched since, names positions of before.
  std::map<std::string, uint64> fWatchedAt;
  bool fShutdown = false;
  // The roots this endpoint started watching, which a shutdown-server
  // unwatches.
  std::set<std::string> fWatchedHere;
};

// The root's settings read from its .watchmanconfig; an empty object when
// it has none or it cannot be read as JSON.
PduValue read_root_config(const std::string& root);

}  // namespace watchman

#endif  // WATCHMAN_WATCHMAN_COMMANDS_H
