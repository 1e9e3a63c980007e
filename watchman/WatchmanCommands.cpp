/*
 * Answers the commands of Watchman's protocol from the node cache and the change journal of the
 * watched roots. Continue takes one request from a connection, or runs one more slice of a watch
 * under way, and _Execute picks the method by the command's name. Queries, one-off or subscribed,
 * check their root with _RootArgument and meet in _Run, which collects under the NodeManager lock
 * and renders outside it. CheckSubscriptions sends changes on once the journal has settled, and
 * TakeShutdown carries out a shutdown that the command only noted. The object's own fields are
 * also used outside that lock, so its methods need to run on one thread.
 */
#include "watchman/WatchmanCommands.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "manager/ChangeJournal.h"
#include "manager/WatchedRoots.h"
#include "platform/base/Errors.h"
#include "platform/base/FileSystem.h"
#include "platform/base/ProcessUsage.h"
#include "platform/kernel/OS.h"
#include "platform/kit/Autolock.h"
#include "resolver/PathResolver.h"
#include "cache/Node.h"
#include "cache/Directory.h"
#include "watchman/JsonCodec.h"
#include "watchman/WatchmanQuery.h"
#include "wire/Protocol.h"

namespace watchman {

namespace {

// The largest .watchmanconfig read.
const size_t kMaxConfigSize = 1 << 20;

// The files whose presence makes a directory a project's root, in the
// order Watchman looks for them.
const char* const kRootFiles[] = {".watchmanconfig", ".hg", ".git", ".svn"};

// The files whose presence says a version control operation is under way:
// subscriptions wait for them to go.
const char* const kVcsLocks[] = {".git/index.lock", ".hg/wlock"};

// Each name here is advertised to clients, so it needs its branch in _Execute; a command added
// there belongs here too, or a client that requires it is turned away by _Version.
const char* const kCommandCapabilities[] = {
    "cmd-clock",         "cmd-find",          "cmd-get-config",
    "cmd-get-pid",       "cmd-get-sockname",  "cmd-list-capabilities",
    "cmd-query",         "cmd-shutdown-server", "cmd-since",
    "cmd-state-enter",   "cmd-state-leave",   "cmd-subscribe",
    "cmd-unsubscribe",   "cmd-version",       "cmd-watch",
    "cmd-watch-del",     "cmd-watch-del-all", "cmd-watch-list",
    "cmd-watch-project",
};
const char* const kOtherCapabilities[] = {
    "bser-v2",        "clock-sync-timeout", "dedup_results",
    "glob_generator", "relative_root",      "wildmatch",
    "wildmatch-multislash",
};
// Advertised with the prefix "field-", so "size" here is the capability "field-size", apart from
// the term of the same name, "term-size".
const char* const kFields[] = {
    "name",    "exists",   "new",      "size",    "mode",     "uid",
    "gid",     "ino",      "dev",      "nlink",   "type",     "symlink_target",
    "mtime",   "mtime_ms", "mtime_us", "mtime_ns", "mtime_f", "ctime",
    "ctime_ms", "ctime_us", "ctime_ns", "ctime_f", "cclock",  "oclock",
};
// The fields of the answers of the legacy since and find commands.
const char* const kLegacyFields[] = {
    "name",  "exists", "size", "mode", "uid", "gid",    "mtime",
    "ctime", "ino",    "dev",  "nlink", "new", "cclock", "oclock",
};
const char* const kTerms[] = {
    "allof", "anyof",  "not",     "true",    "false", "name",
    "iname", "match",  "imatch",  "suffix",  "type",  "exists",
    "empty", "size",   "dirname", "idirname", "since",
};

// Builds the whole list anew on each call. The prefixes are added before the sort, since
// has_capability searches the finished names by bisection and would miss some in an unsorted list.
std::vector<std::string> capabilities() {
  std::vector<std::string> all;
  for (const char* name : kCommandCapabilities)
    all.push_back(name);
  for (const char* name : kOtherCapabilities)
    all.push_back(name);
  for (const char* name : kFields)
    all.push_back(std::string("field-") + name);
  for (const char* name : kTerms)
    all.push_back(std::string("term-") + name);
  std::sort(all.begin(), all.end());
  return all;
}

bool has_capability(const std::string& name) {
  std::vector<std::string> all = capabilities();
  return std::binary_search(all.begin(), all.end(), name);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string& path) {
  platform::full_stat record;
  return platform::lstat(path.c_str(), &record) == 0;
}

// The root is the one directory that already ends in a slash; without the special case "/" and
// ".git" would give "//.git".
std::string joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// The directory holding `path`, "" above the root.
std::string parent_of(const std::string& path) {
  // "/a/b" gives "/a", "/a" gives "/", and "/" gives "", which ends the upward walk in
  // _StartWatch. The path has to be absolute: a name without a slash would come back unchanged and
  // the walk would not end.
  if (path == "/")
    return std::string();
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True for the root itself and for what lies below it. The character after the prefix decides:
// "/src" holds "/src/a" but not "/srcs", where an "s" stands in place of the slash. A path shorter
// than the root fails the comparison, so the index stays in range.
bool holds(const std::string& root, const std::string& path) {
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || root == "/" ||
          path[root.size()] == '/');
}

// The default serves only when the key is absent or no array. An empty array is an answer of its
// own: "ignore_vcs": [] ignores no version control directory, rather than the usual three. Items
// that are not strings are dropped.
std::vector<std::string> config_strings(const PduValue& config,
                                        const char* key,
                                        std::vector<std::string> otherwise) {
  const PduValue* value = config.Find(key);
  if (value == nullptr || !value->IsArray())
    return otherwise;
  std::vector<std::string> strings;
  for (size_t i = 0; i < value->CountItems(); i++) {
    if (value->ItemAt(i).IsString())
      strings.push_back(value->ItemAt(i).StringValue());
  }
  return strings;
}

// What a refused root says: the limit met, and what to raise.
std::string limit_message(const std::string& path, status_t error,
                          int32 limit) {
  // Read at the time of the refusal, so that the message shows the limits as they stand then. An
  // error that met neither limit falls through to the system's own text.
  platform::process_usage usage;
  platform::get_process_usage(&usage);
  std::string message = "unable to watch " + path + ": ";
  if (limit == kLimitInotifyWatches) {
    message += "the inotify watch limit (" +
               std::string(usage.inotify_watch_setting) + " = " +
               std::to_string(usage.inotify_watch_limit) +
               ") does not hold the whole tree: raise it (sysctl " +
               usage.inotify_watch_setting + "=N); other roots are served";
  } else if (limit == kLimitDescriptors) {
    message += "the limit of open files (" +
               std::to_string(usage.descriptor_limit) +
               ") does not hold the whole tree: raise it (LimitNOFILE= of "
               "the service, or ulimit -n); other roots are served";
  } else {
    message += platform::strerror(error);
  }
  return message;
}

}  // namespace

// A file that is missing, larger than kMaxConfigSize, not valid JSON or not an object counts as an
// empty configuration. Callers can therefore look keys up without a check, and a damaged file
// leaves the defaults in force instead of failing the command.
PduValue read_root_config(const std::string& root) {
  std::string text;
  PduValue config;
  std::string error;
  if (platform::read_small_file(joined(root, ".watchmanconfig").c_str(),
                                kMaxConfigSize, &text) != B_OK ||
      JsonCodec::Decode(text, &config, &error) != B_OK ||
      !config.IsObject()) {
    return PduValue::Object();
  }
  return config;
}

WatchmanCommands::WatchmanCommands() = default;
WatchmanCommands::~WatchmanCommands() = default;

// The start of every reply and notice built here: "version" comes first, and the caller appends
// its own fields.
PduValue WatchmanCommands::_Response() const {
  PduValue response = PduValue::Object();
  response.AppendField("version", PduValue::String(kVersion));
  return response;
}

PduValue WatchmanCommands::_Error(const std::string& message) const {
  PduValue response = _Response();
  response.AppendField("error", PduValue::String(message));
  return response;
}

// Does one step for the connection. True means that a step was taken and more may follow; false
// means that no whole request has arrived yet, or that the connection broke while a malformed one
// was being answered.
bool WatchmanCommands::Continue(WatchmanConnection& connection) {
  // A watch still reading its tree goes before new requests, so the requests behind it wait and
  // replies keep the order in which they were asked.
  if (connection.IsBusy()) {
    _ContinueWatch(connection);
    return true;
  }
  PduValue request;
  std::string error;
  status_t status = connection.TakeRequest(&request, &error);
  if (status == B_WOULD_BLOCK)
    return false;
  if (status != B_OK) {
    connection.Send(_Error("invalid PDU: " + error));
    return !connection.IsBroken();
  }
  _Execute(connection, request);
  return true;
}

void WatchmanCommands::_Execute(WatchmanConnection& connection,
                                const PduValue& request) {
  if (!request.IsArray() || request.CountItems() == 0 ||
      !request.ItemAt(0).IsString()) {
    connection.Send(_Error("invalid command (expected an array with some "
                           "elements!)"));
    return;
  }
  // A reference into the request, which Continue keeps alive for the whole call.
  const std::string& name = request.ItemAt(0).StringValue();
  if (name == "version") {
    connection.Send(_Version(request));
  } else if (name == "list-capabilities") {
    connection.Send(_ListCapabilities());
  } else if (name == "get-sockname") {
    PduValue response = _Response();
    response.AppendField("sockname", PduValue::ByteString(fSocketPath));
    response.AppendField("unix_domain", PduValue::ByteString(fSocketPath));
    connection.Send(response);
  } else if (name == "get-pid") {
    PduValue response = _Response();
    response.AppendField("pid", PduValue::Integer(::getpid()));
    connection.Send(response);
  } else if (name == "watch" || name == "watch-project") {
    _StartWatch(connection, request, name == "watch-project");
  } else if (name == "watch-list") {
    connection.Send(_WatchList());
  } else if (name == "watch-del") {
    connection.Send(_WatchDelete(request));
  } else if (name == "watch-del-all") {
    PduValue roots = PduValue::Array();
    // The list is a copy made before the first deletion, so roots can go while it is walked. Each
    // goes through _WatchDelete, which also cancels the subscriptions on it.
    PduValue list = _WatchList();
    if (const PduValue* listed = list.Find("roots")) {
      for (size_t i = 0; i < listed->CountItems(); i++) {
        PduValue one = PduValue::Array();
        one.AddItem(PduValue::String("watch-del"));
        one.AddItem(listed->ItemAt(i));
        _WatchDelete(one);
        roots.AddItem(listed->ItemAt(i));
      }
    }
    PduValue response = _Response();
    response.AppendField("roots", std::move(roots));
    connection.Send(response);
  } else if (name == "clock") {
    connection.Send(_Clock(request));
  } else if (name == "query") {
    std::string root;
    PduValue error;
    if (!_RootArgument(request, 3, 3, &root, &error))
      connection.Send(error);
    else
      connection.Send(_Query(root, request.ItemAt(2)));
  } else if (name == "since" || name == "find") {
    connection.Send(_LegacyQuery(request, name == "since"));
  } else if (name == "subscribe") {
    _Subscribe(connection, request);
  } else if (name == "unsubscribe") {
    connection.Send(_Unsubscribe(connection, request));
  } else if (name == "get-config") {
    connection.Send(_GetConfig(request));
  } else if (name == "state-enter" || name == "state-leave") {
    // Accepted so that a client that brackets its work with states is
    // served; subscriptions defer to version control's own locks.
    std::string root;
    PduValue error;
    if (!_RootArgument(request, 3, 3, &root, &error)) {
      connection.Send(error);
    } else {
      // The state comes as a bare name or as an object with a "name". The reply's field is called
      // after the command: ["state-enter", "/src", {"name": "build"}] is answered with
      // "state-enter": "build".
      const PduValue& state = request.ItemAt(2);
      const PduValue* stateName = state.IsString() ? &state : state.Find("name");
      PduValue response = _Response();
      response.AppendField("root", PduValue::ByteString(root));
      response.AppendField(name, stateName != nullptr ? *stateName
                                                      : PduValue::String(""));
      connection.Send(response);
    }
  } else if (name == "shutdown-server") {
    PduValue response = _Response();
    response.AppendField("shutdown-server", PduValue::Bool(true));
    connection.Send(response);
    // Only noted here, after the reply is sent; TakeShutdown does the work when it is next called.
    fShutdown = true;
  } else {
    connection.Send(_Error("unknown command " + name));
  }
}

// Without a second argument the reply is the version alone. Otherwise each name asked for is
// answered true or false, and the first required one that is lacking turns the reply into an
// error.
PduValue WatchmanCommands::_Version(const PduValue& request) const {
  PduValue response = _Response();
  if (request.CountItems() < 2)
    return response;
  const PduValue& asked = request.ItemAt(1);
  PduValue answered = PduValue::Object();
  // Optional names go first, so that an error over a required one still carries the answers to all
  // the optional ones.
  for (const char* kind : {"optional", "required"}) {
    const PduValue* names = asked.Find(kind);
    if (names == nullptr || !names->IsArray())
      continue;
    for (size_t i = 0; i < names->CountItems(); i++) {
      const std::string& name = names->ItemAt(i).StringValue();
      bool has = has_capability(name);
      answered.SetField(name, PduValue::Bool(has));
      if (!has && std::string(kind) == "required") {
        PduValue error = _Error("client required capability `" + name +
                                "` is not supported by this server");
        // Copied rather than moved in: it holds the answers gathered up to and including the name
        // that failed.
        error.AppendField("capabilities", answered);
        return error;
      }
    }
  }
  response.AppendField("capabilities", std::move(answered));
  return response;
}

PduValue WatchmanCommands::_ListCapabilities() const {
  PduValue list = PduValue::Array();
  for (const std::string& name : capabilities())
    list.AddItem(PduValue::String(name));
  PduValue response = _Response();
  response.AppendField("capabilities", std::move(list));
  return response;
}

// The common gate of commands on a watched root. The bounds count the command's name too, so 3 and
// 3 stand for name, root and one argument. On true `root` is set; on false `refusal` is a complete
// reply, ready to be sent.
bool WatchmanCommands::_RootArgument(const PduValue& request, size_t least,
                                     size_t most, std::string* root,
                                     PduValue* refusal) {
  std::string error;
  if (request.CountItems() < least || request.CountItems() > most) {
    error = "wrong number of arguments for '" +
            request.ItemAt(0).StringValue() + "'";
  } else if (_ResolveRoot(request, 1, root, &error)) {
    return true;
  }
  *refusal = _Error(error);
  return false;
}

// Turns the path a client gives into the path under which its root is listed. It only finds roots,
// it adds none: a directory below a watched root is refused unless it is a root itself.
bool WatchmanCommands::_ResolveRoot(const PduValue& request, size_t index,
                                    std::string* root, std::string* error) {
  if (request.CountItems() <= index || !request.ItemAt(index).IsString()) {
    *error = "wrong number of arguments";
    return false;
  }
  const std::string& path = request.ItemAt(index).StringValue();
  if (path.empty() || path[0] != '/') {
    *error = "unable to resolve root " + path +
             ": path must be absolute";
    return false;
  }
  // Held to the end, since the node found and the list of roots are both used under it.
  BAutolock locker(NodeManager::GetDefault());
  PathResolver resolver;
  Node* node;
  // If the path no longer resolves, it is compared as written. A root whose directory has gone can
  // then still be matched, and the client learns why it was lost instead of hearing that it is not
  // watched.
  std::string canonical = path;
  if (resolver.FindNode(path.c_str(), true, &node) == B_OK)
    node->GetPath(canonical);
  for (const WatchedRoots::Root& candidate :
       NodeManager::GetDefault()->GetWatchedRoots()->Roots()) {
    if (candidate.path != canonical)
      continue;
    if (candidate.lost != B_OK) {
      *error = "unable to resolve root " + path + ": " +
               platform::strerror(candidate.lost);
      return false;
    }
    // A root whose tree is not read to its end is reported as not watched, since a query on it
    // would answer from a part of the files.
    if (!candidate.whole)
      break;
    *root = candidate.path;
    return true;
  }
  *error = "unable to resolve root " + path + ": directory " + path +
           " is not watched";
  return false;
}

// Checks the path and settles which directory to watch, then leaves the reading to _ContinueWatch.
// A plain watch takes the directory itself. A project takes the innermost watched root around it,
// else the directory that a root file marks, else the directory itself.
void WatchmanCommands::_StartWatch(WatchmanConnection& connection,
                                   const PduValue& request, bool project) {
  if (request.CountItems() != 2 || !request.ItemAt(1).IsString()) {
    connection.Send(_Error(std::string("wrong number of arguments to '") +
                           (project ? "watch-project" : "watch") + "'"));
    return;
  }
  const std::string& path = request.ItemAt(1).StringValue();
  if (path.empty() || path[0] != '/') {
    connection.Send(_Error("unable to resolve root " + path +
                           ": path must be absolute"));
    return;
  }
  std::string canonical;
  std::string enclosing;
  {
    // Held for the cache and the list of roots only; the search for root files further down asks
    // the disk without it.
    BAutolock locker(NodeManager::GetDefault());
    PathResolver resolver;
    Node* node;
    status_t error = resolver.FindNode(path.c_str(), true, &node);
    if (error == B_OK && dynamic_cast<Directory*>(node) == nullptr)
      error = B_NOT_A_DIRECTORY;
    if (error == B_OK)
      error = node->GetPath(canonical);
    if (error != B_OK) {
      connection.Send(_Error("unable to resolve root " + path + ": " +
                             platform::strerror(error)));
      return;
    }
    // A project inside a watched root is answered by that root.
    if (project) {
      for (const WatchedRoots::Root& root :
           NodeManager::GetDefault()->GetWatchedRoots()->Roots()) {
        // The longest match wins: with "/src" and "/src/app" watched, "/src/app/lib" belongs to
        // "/src/app". Roots that are lost or still being read cannot answer and are passed over.
        if (root.whole && root.lost == B_OK && holds(root.path, canonical) &&
            root.path.size() > enclosing.size()) {
          enclosing = root.path;
        }
      }
    }
  }
  std::string watched = canonical;
  if (!enclosing.empty()) {
    watched = enclosing;
  } else if (project) {
    bool found = false;
    // Each file is sought all the way up before the next is tried, so its place in the list counts
    // for more than its distance. With "/a/.watchmanconfig" and "/a/b/.git", a project asked for
    // at "/a/b/c" gets "/a".
    for (const char* file : kRootFiles) {
      for (std::string at = canonical; !at.empty() && !found;
           at = parent_of(at)) {
        if (exists(joined(at, file))) {
          watched = at;
          found = true;
        }
      }
      if (found)
        break;
    }
  }
  // The whole machine is no project: reading it would hold the lock's
  // slices and the cache's memory for what no client asked, as Watchman
  // refuses it too.
  if (watched == "/") {
    connection.Send(_Error("unable to resolve root " + path +
                           ": cannot watch \"/\""));
    return;
  }
  // Both are kept on the connection because the reading may take several calls of Continue, while
  // the request itself lives only as long as the first of them.
  connection.PendingRequest() = request;
  connection.PendingWatch() = watched;
  _ContinueWatch(connection);
}

// Reads one slice of the tree and answers when the last is done or one fails. The lock is released
// between slices, so that a large tree does not keep other users of the cache out for its whole
// length.
void WatchmanCommands::_ContinueWatch(WatchmanConnection& connection) {
  // A copy, because the pending path is cleared below while the name is still needed for the
  // reply.
  const std::string path = connection.PendingWatch();
  const PduValue& request = connection.PendingRequest();
  bool project = request.ItemAt(0).StringValue() == "watch-project";
  WatchedRoots::Progress progress;
  int32 limit = kLimitNone;
  status_t error;
  {
    BAutolock locker(NodeManager::GetDefault());
    WatchedRoots* roots = NodeManager::GetDefault()->GetWatchedRoots();
    bool known = false;
    // Asked before Watch, which may itself add the root to the list. A root that was there already
    // is not entered in fWatchedHere, so TakeShutdown leaves it watched.
    for (const WatchedRoots::Root& root : roots->Roots())
      known = known || root.path == path;
    error = roots->Watch(path.c_str(), &progress, &limit);
    if (error == B_OK && !known) {
      fWatchedHere.insert(path);
      // Watches, deletions and clocks draw on one counter. For a root watched at 5, deleted at 7
      // and watched again at 8, a clock given at 6 is older than the present watch.
      fWatchedAt[path] = ++fTicks;
    }
  }
  // No reply yet: the pending path stays set, and a later call of Continue reads on.
  if (error == B_OK && !progress.done)
    return;
  // Cleared on success and on failure alike, so that the connection does not take up the finished
  // watch again.
  connection.PendingWatch().clear();
  if (error != B_OK) {
    connection.Send(_Error(limit_message(path, error, limit)));
    return;
  }
  PduValue response = _Response();
  response.AppendField("watch", PduValue::ByteString(path));
  response.AppendField("watcher", PduValue::String("inotify"));
  if (project) {
    const std::string& asked = request.ItemAt(1).StringValue();
    // The path was resolved once in _StartWatch, but only the root was kept, so it is resolved
    // again. If it has gone in the meantime, the path as asked stands in.
    std::string canonical = asked;
    {
      BAutolock locker(NodeManager::GetDefault());
      PathResolver resolver;
      Node* node;
      if (resolver.FindNode(asked.c_str(), true, &node) == B_OK)
        node->GetPath(canonical);
    }
    // Added only when the project lies below the root: for root "/src" and "/src/app/lib" the text
    // from index 5 on is "app/lib". For the root itself there is no such field.
    if (canonical.size() > path.size() && holds(path, canonical)) {
      response.AppendField(
          "relative_path",
          PduValue::ByteString(canonical.substr(path == "/" ? 1
                                                             : path.size() + 1)));
    }
  }
  connection.Send(response);
}

PduValue WatchmanCommands::_WatchList() {
  PduValue roots = PduValue::Array();
  {
    BAutolock locker(NodeManager::GetDefault());
    for (const WatchedRoots::Root& root :
         NodeManager::GetDefault()->GetWatchedRoots()->Roots()) {
      // The same condition under which _ResolveRoot accepts a root, so a root listed here can be
      // named in other commands.
      if (root.whole && root.lost == B_OK)
        roots.AddItem(PduValue::ByteString(root.path));
    }
  }
  PduValue response = _Response();
  response.AppendField("roots", std::move(roots));
  return response;
}

// Unlike a shutdown, this removes a root whoever added it, then ends the subscriptions on it over
// all connections. The notices go out before the reply, because the reply is only returned here
// and sent by _Execute.
PduValue WatchmanCommands::_WatchDelete(const PduValue& request) {
  std::string root;
  PduValue error;
  if (!_RootArgument(request, 2, 2, &root, &error))
    return error;
  {
    BAutolock locker(NodeManager::GetDefault());
    NodeManager::GetDefault()->GetWatchedRoots()->Unwatch(root.c_str());
  }
  fWatchedHere.erase(root);
  // A deletion takes a number too, so clocks given for the root until now are older than it.
  fWatchedAt[root] = ++fTicks;
  // Its subscriptions end, each told so.
  if (fConnections != nullptr) {
    for (auto& connection : *fConnections) {
      auto& subscriptions = connection->Subscriptions();
      // erase hands back the next element, so the iterator moves on by hand only when the
      // subscription stays.
      for (auto it = subscriptions.begin(); it != subscriptions.end();) {
        if (it->second.root != root) {
          ++it;
          continue;
        }
        PduValue canceled = _Response();
        canceled.AppendField("subscription", PduValue::ByteString(it->first));
        canceled.AppendField("root", PduValue::ByteString(root));
        canceled.AppendField("unilateral", PduValue::Bool(true));
        canceled.AppendField("canceled", PduValue::Bool(true));
        connection->Send(canceled);
        it = subscriptions.erase(it);
      }
    }
  }
  PduValue response = _Response();
  response.AppendField("watch-del", PduValue::Bool(true));
  response.AppendField("root", PduValue::ByteString(root));
  return response;
}

// The present position, to be called with the NodeManager lock held, since it reads the journal.
// Each call takes a new tick, so two clocks differ even when no change lies between them.
WatchmanClock WatchmanCommands::_Now() {
  const ChangeJournal& journal =
      NodeManager::GetDefault()->GetWatchedRoots()->Journal();
  WatchmanClock clock;
  clock.instance = journal.Instance();
  clock.tick = ++fTicks;
  clock.generation = fGeneration;
  clock.sequence = journal.LastSequence();
  return clock;
}

// What a client's clock is to be measured against: the journal's instance, this generation and the
// number of the root's last watch or deletion. The sequence stays 0, as no position is meant.
WatchmanClock WatchmanCommands::_Identity(const std::string& root) {
  // 0 means not read yet. The lock is taken for the first call only; later ones use the kept
  // number.
  if (fInstance == 0) {
    BAutolock locker(NodeManager::GetDefault());
    fInstance = NodeManager::GetDefault()->GetWatchedRoots()->Journal()
                    .Instance();
  }
  WatchmanClock identity;
  identity.instance = fInstance;
  identity.generation = fGeneration;
  auto watched = fWatchedAt.find(root);
  // A root that was never watched or deleted through these commands has no entry and gets 0, below
  // every number that is handed out.
  identity.tick = watched != fWatchedAt.end() ? watched->second : 0;
  return identity;
}

PduValue WatchmanCommands::_Clock(const PduValue& request) {
  std::string root;
  PduValue error;
  if (!_RootArgument(request, 2, 3, &root, &error))
    return error;
  // Without a "sync_timeout" the clock waits, and 0 turns the wait off. Other values count only as
  // a yes: their length is not passed on.
  bool syncs = true;
  if (request.CountItems() == 3) {
    const PduValue* timeout = request.ItemAt(2).Find("sync_timeout");
    if (timeout != nullptr && !timeout->IsInteger())
      return _Error("sync_timeout must be an integer value >= 0");
    syncs = timeout == nullptr || timeout->IntegerValue() != 0;
  }
  // The changes completed before the request are in the journal then,
  // without a cookie file in the user's tree.
  if (syncs)
    NodeManager::GetDefault()->WaitForReportedChanges();
  WatchmanClock now;
  {
    BAutolock locker(NodeManager::GetDefault());
    now = _Now();
  }
  PduValue response = _Response();
  response.AppendField("clock", PduValue::String(now.Format()));
  return response;
}

// The one way every query takes. On false `error` is set and `reply` has not been touched; on true
// the results have been added to the fields it already held.
bool WatchmanCommands::_Run(WatchmanQuery& query, const std::string& root,
                            PduValue* reply, std::string* error) {
  // Read for each run, so an edited configuration holds from the next query on, without a new
  // watch.
  PduValue config = read_root_config(root);
  query.SetIgnored(config_strings(config, "ignore_dirs", {}),
                   config_strings(config, "ignore_vcs",
                                  {".git", ".hg", ".svn"}));
  if (query.Syncs())
    NodeManager::GetDefault()->WaitForReportedChanges();
  {
    BAutolock locker(NodeManager::GetDefault());
    // The clock is taken under the same lock as the files, so both describe one state. A clock
    // taken later could cover changes that the results lack, and a query since that clock would
    // miss them.
    if (!query.Collect(root, _Now(), error))
      return false;
  }
  // Done after the lock is released, so that writing out a long answer holds up nobody else.
  query.Render(reply);
  return true;
}

PduValue WatchmanCommands::_Query(const std::string& root,
                                  const PduValue& queryObject) {
  // The identity goes in before Parse, which reads the query's own "since".
  WatchmanQuery query(_Identity(root));
  std::string error;
  if (!query.Parse(queryObject, &error)) return _Error(error);
  PduValue response = _Response();
  if (!_Run(query, root, &response, &error))
    return _Error(error);
  return response;
}

// Rewrites the positional arguments as a query object and hands it to _Query, so that old and new
// commands share one path.
PduValue WatchmanCommands::_LegacyQuery(const PduValue& request, bool since) {
  // Both the least number of items and the index of the first pattern: since has name, root and
  // clock before it, find only name and root.
  size_t first = since ? 3 : 2;
  std::string root;
  PduValue error;
  if (!_RootArgument(request, first, SIZE_MAX, &root, &error))
    return error;
  if (since && !request.ItemAt(2).IsString() && !request.ItemAt(2).IsInteger())
    return _Error("invalid clockspec");
  PduValue queryObject = PduValue::Object();
  if (since) queryObject.AppendField("since", request.ItemAt(2));
  // The legacy commands' fields, which are more than a query's default.
  PduValue fields = PduValue::Array();
  for (const char* field : kLegacyFields)
    fields.AddItem(PduValue::String(field));
  queryObject.AppendField("fields", std::move(fields));
  // Patterns as Watchman's command line takes them: wildcards on the whole
  // name, and after "-X" the ones to leave out.
  PduValue included = PduValue::Array();
  included.AddItem(PduValue::String("anyof"));
  PduValue excluded = PduValue::Array();
  excluded.AddItem(PduValue::String("anyof"));
  bool excluding = false;
  for (size_t i = first; i < request.CountItems(); i++) {
    const std::string& pattern = request.ItemAt(i).StringValue();
    if (pattern == "-X" || pattern == "-I") {
      excluding = pattern == "-X";
      continue;
    }
    PduValue match = PduValue::Array();
    match.AddItem(PduValue::String("match"));
    match.AddItem(PduValue::String(pattern));
    match.AddItem(PduValue::String("wholename"));
    (excluding ? excluded : included).AddItem(std::move(match));
  }
  // An example: the patterns "*.c", "-X", "*.h" become allof(anyof(match "*.c"), not(anyof(match
  // "*.h"))).
  PduValue expression = PduValue::Array();
  expression.AddItem(PduValue::String("allof"));
  // Each list starts with its operator, so a count of 1 means that it has no terms and is left
  // out. With no patterns at all there is no expression, and the query is not narrowed.
  if (included.CountItems() > 1)
    expression.AddItem(std::move(included));
  if (excluded.CountItems() > 1) {
    PduValue negated = PduValue::Array();
    negated.AddItem(PduValue::String("not"));
    negated.AddItem(std::move(excluded));
    expression.AddItem(std::move(negated));
  }
  if (expression.CountItems() > 1)
    queryObject.AppendField("expression", std::move(expression));
  return _Query(root, queryObject);
}

// Checks everything first and stores the subscription last, so that a refused request leaves an
// earlier subscription of the same name in place.
void WatchmanCommands::_Subscribe(WatchmanConnection& connection,
                                  const PduValue& request) {
  std::string root;
  PduValue refusal;
  if (!_RootArgument(request, 4, 4, &root, &refusal)) {
    connection.Send(refusal);
    return;
  }
  std::string error;
  if (!request.ItemAt(2).IsString()) {
    connection.Send(_Error("expected 2nd parameter to be subscription name"));
    return;
  }
  const PduValue& queryObject = request.ItemAt(3);
  // Parsed only to refuse a bad query now. _Notify parses the stored object again for each run and
  // does not look at the outcome.
  WatchmanQuery check(_Identity(root));
  if (!check.Parse(queryObject, &error)) {
    connection.Send(_Error(error));
    return;
  }
  const PduValue* defer = queryObject.Find("defer");
  if (defer != nullptr && !defer->IsArray()) {
    connection.Send(_Error("defer field must be an array of strings"));
    return;
  }
  WatchmanSubscription subscription;
  subscription.name = request.ItemAt(2).StringValue();
  subscription.root = root;
  subscription.query = queryObject;
  // Only a text is kept as the clock. For a "since" of another type the clock is empty, and the
  // first run goes by what Parse read from the query.
  if (const PduValue* since = queryObject.Find("since"))
    subscription.clock = since->IsString() ? since->StringValue() : "";
  // A value that is no boolean counts as true; without the field the default of the subscription
  // holds.
  if (const PduValue* vcs = queryObject.Find("defer_vcs"))
    subscription.deferVcs = !vcs->IsBool() || vcs->BoolValue();
  PduValue config = read_root_config(root);
  const PduValue* settle = config.Find("settle");
  // Configured in milliseconds, kept in microseconds as system_time counts: a settle of 20 becomes
  // 20000.
  subscription.settle = 1000 * (settle != nullptr && settle->IsInteger()
                                    ? settle->IntegerValue()
                                    : kDefaultSettle);
  // Names are unique within a connection: subscribing again under one replaces the old
  // subscription together with its clock.
  auto [at, added] =
      connection.Subscriptions().insert_or_assign(subscription.name,
                                                  std::move(subscription));
  _Notify(connection, at->second, true);
}

// The name alone picks the subscription, among those of this connection. An unknown name is no
// error, it is answered with "deleted" false.
PduValue WatchmanCommands::_Unsubscribe(WatchmanConnection& connection,
                                        const PduValue& request) {
  if (request.CountItems() != 3 || !request.ItemAt(2).IsString())
    return _Error("wrong number of arguments for unsubscribe");
  const std::string& name = request.ItemAt(2).StringValue();
  bool deleted = connection.Subscriptions().erase(name) != 0;
  PduValue response = _Response();
  response.AppendField("unsubscribe", PduValue::ByteString(name));
  response.AppendField("deleted", PduValue::Bool(deleted));
  return response;
}

PduValue WatchmanCommands::_GetConfig(const PduValue& request) {
  std::string root;
  PduValue error;
  if (!_RootArgument(request, 2, 2, &root, &error))
    return error;
  PduValue response = _Response();
  response.AppendField("config", read_root_config(root));
  return response;
}

// Runs a subscription's query once and moves its clock to the end of what was read. The first run
// also answers the subscribe command; later ones send a message only if there is something to
// report.
void WatchmanCommands::_Notify(WatchmanConnection& connection,
                               WatchmanSubscription& subscription,
                               bool first) {
  WatchmanQuery query(_Identity(subscription.root));
  std::string error;
  query.Parse(subscription.query, &error);
  // Later runs start where the previous one ended, whatever the stored query says. A first run
  // without a clock keeps the query as parsed.
  if (!first || !subscription.clock.empty())
    query.SetSince(subscription.clock);
  PduValue results = _Response();
  if (first) {
    // The answer to the subscribe itself, then its first results.
    std::string previous = subscription.clock;
    PduValue response = _Response();
    response.AppendField("subscribe",
                         PduValue::ByteString(subscription.name));
    if (!_Run(query, subscription.root, &results, &error)) {
      // This destroys the object that `subscription` refers to, so nothing may read it afterwards.
      // It happens only on the first run, which keeps the loop in CheckSubscriptions, where
      // `first` is false, free of erasures.
      connection.Subscriptions().erase(subscription.name);
      connection.Send(_Error(error));
      return;
    }
    const PduValue* clock = results.Find("clock");
    response.AppendField("clock", clock != nullptr ? *clock : PduValue());
    // Sent even when no file matches, so that the client has its answer and a clock to start from.
    connection.Send(response);
    subscription.clock = clock != nullptr ? clock->StringValue() : previous;
  } else {
    // On failure the clock stays where it was, so the next run covers the same changes again.
    if (!_Run(query, subscription.root, &results, &error))
      return;
    // Copied first: a field added moves the others.
    const PduValue* clock = results.Find("clock");
    std::string next = clock != nullptr ? clock->StringValue() : std::string();
    if (!next.empty()) {
      // "since" and "clock" bound the stretch that this message covers; the next one starts at
      // this one's clock, so the stretches join without a gap.
      results.AppendField("since", PduValue::String(subscription.clock));
      subscription.clock = std::move(next);
    }
  }
  // The clock has moved on by now even if nothing is sent, so changes that did not match are not
  // read again.
  if (query.Answered() == 0)
    return;
  results.AppendField("root", PduValue::ByteString(subscription.root));
  results.AppendField("subscription",
                      PduValue::ByteString(subscription.name));
  results.AppendField("unilateral", PduValue::Bool(true));
  connection.Send(results);
}

bool WatchmanCommands::HasSubscriptions(
    const WatchmanConnections& connections) const {
  for (const auto& connection : connections) {
    if (!connection->Subscriptions().empty())
      return true;
  }
  return false;
}

// Has to be called repeatedly: it does not wait, it sends what is due at this moment and leaves
// the rest for a later call.
void WatchmanCommands::CheckSubscriptions(WatchmanConnections& connections) {
  uint64 last;
  {
    BAutolock locker(NodeManager::GetDefault());
    // One number for the journal as a whole, so a change under another root also makes a
    // subscription due; its query then finds nothing and _Notify stays silent.
    last = NodeManager::GetDefault()->GetWatchedRoots()->Journal()
               .LastSequence();
  }
  const bigtime_t now = system_time();
  for (auto& connection : connections) {
    // Skipped before anything is noted, so its subscriptions take up the changes once the
    // connection has drained, in one message from their old clock.
    if (connection->IsBacklogged())
      continue;
    for (auto& [name, subscription] : connection->Subscriptions()) {
      // Each change moves the settle on, so that a burst is sent once,
      // after its end.
      if (subscription.seenSequence != last) {
        subscription.seenSequence = last;
        // With a settle of 20000, changes seen at 0 and at 15000 move the due time from 20000 to
        // 35000, and one message covers both.
        subscription.dueAt = now + subscription.settle;
      }
      // Below 0 nothing is waiting to be sent.
      if (subscription.dueAt < 0 || subscription.dueAt > now)
        continue;
      bool deferred = false;
      if (subscription.deferVcs) {
        for (const char* lock : kVcsLocks)
          deferred = deferred || exists(joined(subscription.root, lock));
      }
      if (deferred) {
        // Tried again one settle later, for as long as a lock file is there. The clock does not
        // move meanwhile, so nothing that changed under the lock is lost.
        subscription.dueAt = now + subscription.settle;
        continue;
      }
      // Set before the run, so the subscription rests until the journal moves again, even if the
      // query fails.
      subscription.dueAt = -1;
      _Notify(*connection, subscription, false);
    }
  }
}

// Tells once that a shutdown was asked for and resets the endpoint's state; a second call returns
// false until the next request.
bool WatchmanCommands::TakeShutdown() {
  if (!fShutdown)
    return false;
  fShutdown = false;
  // Clocks handed out before, say in generation 3, no longer carry the number that _Identity gives
  // from now on, 4.
  fGeneration++;
  BAutolock locker(NodeManager::GetDefault());
  WatchedRoots* roots = NodeManager::GetDefault()->GetWatchedRoots();
  // Only the roots first watched through these commands go; those that were there before stay with
  // whoever added them.
  for (const std::string& root : fWatchedHere)
    roots->Unwatch(root.c_str());
  fWatchedHere.clear();
  return true;
}

}  // namespace watchman
