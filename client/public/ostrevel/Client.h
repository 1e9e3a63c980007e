// The client library of ostrevel in C++: asks the server of the current
// user's port namespace for stat records, directory listings and its
// counters.
//
// A layer over the C functions of <ostrevel/ostrevel.h>, the library's ABI,
// compiled into the program that includes it: the layout of Client and of
// the records below is the program's own, and the library may change its
// own objects without breaking it. It brings in standard headers and
// <ostrevel/ostrevel.h> only, declares nothing outside namespace ostrevel
// but the ostrevel_ names of the C header, and no macros, so it may be
// included beside <sys/stat.h> and the program's own types. (Hence no
// include guard either: a guard is a macro.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ostrevel/Types.h>
#include <ostrevel/ostrevel.h>

namespace ostrevel {

// Text for a status code, for people. Never null; an unknown code gives a
// text that names its number.
inline const char* status_text(status_t status) {
  return ostrevel_status_text(status);
}

// The library's version, "MAJOR.MINOR.PATCH".
inline const char* version() {
  return ostrevel_version();
}

// The directory in which this process looks for the server now:
// $OSTREVEL_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/ostrevel, else
// /tmp/ostrevel-<uid>.
inline std::string runtime_directory() {
  std::string directory(ostrevel_runtime_directory(nullptr, 0), '\0');
  ostrevel_runtime_directory(directory.data(), directory.size() + 1);
  return directory;
}

// The stat record the stat request gives for the same node: whole seconds,
// the device numbers encoded, `crtime` the earlier of `mtime` and `ctime`
// without a birth time.
inline StatRecord short_record(const FullStatRecord& full) {
  ostrevel_full_record from = {};
  from.struct_size = sizeof(from);
  fields::copy_full(full, &from);
  ostrevel_stat_record to = {};
  to.struct_size = sizeof(to);
  ostrevel_short_record(&from, &to);
  StatRecord record;
  fields::copy_stat(to, &record);
  return record;
}

// A connection to the server. Not thread-safe: one request at a time per
// object; use one object per thread.
class Client {
 public:
  static constexpr std::int64_t kDefaultTimeout = 5000000;  // microseconds

  // `timeout` (microseconds) bounds the sending and the wait for the reply
  // of each request.
  explicit Client(std::int64_t timeout = kDefaultTimeout)
      : fClient(ostrevel_client_new(timeout)), fTimeout(timeout) {}
  ~Client() { ostrevel_client_free(fClient); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Finds the server's port by name in the current port namespace and makes
  // the reply port. kNameNotFound (or the port error) when no server runs
  // there. A request that finds the port gone looks for the name again
  // once, and goes to a server started since.
  status_t Connect(const char* portName = nullptr) {
    return fClient != nullptr ? ostrevel_connect(fClient, portName)
                              : kNoMemory;
  }
  bool IsConnected() const { return ostrevel_is_connected(fClient) != 0; }

  // The calls below return kOk when the server answered; its answer,
  // possibly an error status of the request, is then in the out-parameters.
  // Otherwise nothing is written to them, and the result is:
  //   kBadValue     the path is empty (or null); nothing was sent;
  //   kNameTooLong  the path does not fit a request; nothing was sent;
  //   kTimedOut     no reply within the timeout (a timeout of 0 waits for
  //                 nothing);
  //   kBadPortId    the server's port went away before the reply came:
  //                 the server ended (found within a tenth of a second);
  //   kBadData      the reply is malformed;
  //   kNoInit       not connected; or the port error met on the way.

  // `*st` is written only when `*status` is kOk. An answer from shared
  // memory is always kOk with a record: a path that is not there (or an
  // error) is asked.
  status_t Stat(const char* path, status_t* status, StatRecord* st,
                Freshness freshness = Freshness::kCached) {
    ostrevel_stat_record record = _StatRecord();
    status_t error = ostrevel_stat(fClient, path, _Freshness(freshness),
                                   status, &record);
    if (error == kOk && *status == kOk)
      fields::copy_stat(record, st);
    return error;
  }
  // The listing in reply order; empty unless `*status` is kOk.
  status_t ReadDirectory(const char* path, status_t* status,
                         std::vector<DirectoryEntry>* entries) {
    return _Listing(ostrevel_read_directory, path, status, entries);
  }
  // The listing in reply order, each entry with its full record, in one
  // request; empty unless `*status` is kOk.
  status_t ReadDirectoryFull(const char* path, status_t* status,
                             std::vector<FullDirectoryEntry>* entries) {
    return _Listing(ostrevel_read_directory_full, path, status, entries);
  }
  // One answer per path, in the order of `paths`, every link followed as
  // in Stat. The paths go in one request, or in as few as the server's
  // limit of paths and bytes per request allows. A path over 1023 bytes is
  // not sent and gets kNameTooLong; an empty list sends nothing. When a
  // request fails, the result is its error and `*results` is untouched.
  status_t StatMany(const std::vector<std::string>& paths,
                    std::vector<PathStat>* results) {
    std::vector<const char*> asked;
    for (const std::string& path : paths)
      asked.push_back(path.c_str());
    std::vector<status_t> statuses(paths.size());
    std::vector<ostrevel_full_record> records(paths.size(), _FullRecord());
    status_t error = ostrevel_stat_many(fClient, asked.data(), asked.size(),
                                        statuses.data(), records.data());
    if (error != kOk)
      return error;
    std::vector<PathStat> answers(paths.size());
    for (std::size_t i = 0; i < paths.size(); i++) {
      answers[i].status = statuses[i];
      if (statuses[i] == kOk)
        fields::copy_full(records[i], &answers[i].record);
    }
    *results = std::move(answers);
    return kOk;
  }
  // The full record of the node `path` leads to, every time to the
  // nanosecond, with the answers of Stat: read from shared memory where
  // Stat would read it, asked otherwise. `*st` is written only when
  // `*status` is kOk.
  status_t StatFull(const char* path, status_t* status, FullStatRecord* st) {
    ostrevel_full_record record = _FullRecord();
    status_t error = ostrevel_stat_full(fClient, path, status, &record);
    if (error == kOk && *status == kOk)
      fields::copy_full(record, st);
    return error;
  }
  // Stat and StatFull with one result: kOk with `*st` written, or why not,
  // the answer's error or the call's alike.
  status_t GetStat(const char* path, StatRecord* st,
                   Freshness freshness = Freshness::kCached) {
    status_t status = kOk;
    status_t error = Stat(path, &status, st, freshness);
    return error != kOk ? error : status;
  }
  status_t GetFull(const char* path, FullStatRecord* st) {
    status_t status = kOk;
    status_t error = StatFull(path, &status, st);
    return error != kOk ? error : status;
  }

  // What a walk's visitor returns: go on, or visit nothing in the
  // directory just visited; any other value ends the walk and is its
  // result.
  static constexpr int kWalkContinue = 0;
  static constexpr int kWalkSkip = ostrevel_walk_skip;
  // Visits `root` (every link followed), then everything below it, each
  // directory before what is in it, never "." nor ".." and never through a
  // link: `visit(const WalkEntry&)` returns an int as above. A directory
  // that cannot be listed is visited with its listStatus, and the walk
  // goes on. With `uniqueNodes`, a node of several names (hard links) is
  // visited at its first name only. The server answers a whole tree in
  // one request where it can. kOk once visited whole; an error of a
  // request, which ends the walk; or the visitor's value that ended it.
  template <typename Visit>
  int Walk(const char* root, Visit visit, bool uniqueNodes = false) {
    auto call = [](const ostrevel_walk_entry* from, void* context) -> int {
      WalkEntry entry;
      entry.path = from->path;
      entry.name = from->name;
      entry.depth = from->depth;
      entry.status = from->status;
      entry.listStatus = from->list_status;
      ostrevel_full_record record = _FullRecord();
      std::memcpy(&record, from->record,
                  from->record->struct_size < sizeof(record)
                      ? from->record->struct_size
                      : sizeof(record));
      record.struct_size = sizeof(record);
      fields::copy_full(record, &entry.record);
      return (*static_cast<Visit*>(context))(
          static_cast<const WalkEntry&>(entry));
    };
    return ostrevel_walk(fClient, root,
                         uniqueNodes ? ostrevel_walk_unique_nodes : 0, call,
                         &visit);
  }

  // Reads the tree under the directory `root` into the server's cache, for
  // one slice of time, and keeps it there, watched and journaled, until
  // Unwatch: call again until `progress->done`. A root the host's limits
  // cannot hold whole is refused with kNoMoreFds and the limit named in
  // `progress`. `*progress` is written only when `*status` is kOk, but for
  // the limit.
  status_t Watch(const char* root, status_t* status,
                 WatchProgress* progress) {
    ostrevel_watch_progress from = {};
    from.struct_size = sizeof(from);
    status_t error = ostrevel_watch(fClient, root, status, &from);
    if (error != kOk || (*status != kOk && *status != kNoMoreFds))
      return error;
    progress->done = from.done != 0;
    progress->directories = from.directories;
    progress->files = from.files;
    progress->memory = from.memory;
    progress->token = from.token;
    progress->limit = Limit(from.limit);
    progress->limitValue = from.limitValue;
    return kOk;
  }
  // kNoInit in `*status` when `root` is not watched.
  status_t Unwatch(const char* root, status_t* status) {
    return ostrevel_unwatch(fClient, root, status);
  }
  status_t Watches(std::vector<WatchedRoot>* roots) {
    ostrevel_watches* list = nullptr;
    status_t error = ostrevel_list_watches(fClient, &list);
    if (error != kOk)
      return error;
    std::vector<WatchedRoot> listed(ostrevel_watches_count(list));
    for (std::size_t i = 0; i < listed.size(); i++) {
      ostrevel_watched_root from = {};
      from.struct_size = sizeof(from);
      ostrevel_watches_root(list, i, &from);
      listed[i].path = from.path;
      listed[i].whole = from.whole != 0;
      listed[i].lost = from.lost != 0;
      listed[i].directories = from.directories;
      listed[i].files = from.files;
      listed[i].memory = from.memory;
    }
    ostrevel_watches_free(list);
    *roots = std::move(listed);
    return kOk;
  }
  // What may have changed under `root` (a watched root or a directory in
  // one) since `token` ("" for none: everything), every change completed
  // before the call included. kNoInit in `*status` when no whole watched
  // root holds `root`. `*changes` is written only when `*status` is kOk.
  status_t Changes(const char* root, const char* token, status_t* status,
                   ChangeSet* changes) {
    ostrevel_changes* set = nullptr;
    status_t error = ostrevel_changes_since(fClient, root, token, status,
                                            &set);
    if (error != kOk || *status != kOk)
      return error;
    ChangeSet answer;
    answer.token = ostrevel_changes_token(set);
    answer.everything = ostrevel_changes_everything(set) != 0;
    answer.paths.resize(ostrevel_changes_count(set));
    for (std::size_t i = 0; i < answer.paths.size(); i++) {
      ostrevel_changed_path from = {};
      from.struct_size = sizeof(from);
      ostrevel_changes_path(set, i, &from);
      answer.paths[i].path = from.path;
      answer.paths[i].flags = std::uint8_t(from.flags);
    }
    ostrevel_changes_free(set);
    *changes = std::move(answer);
    return kOk;
  }

  // The server's version and counters.
  status_t Info(ServerInfo* info) {
    ostrevel_server_info answer = {};
    answer.struct_size = sizeof(answer);
    status_t error = ostrevel_info(fClient, &answer);
    if (error != kOk)
      return error;
    info->version = answer.version;
    fields::copy_counters(answer, info);
    return kOk;
  }

  // Sends `request` as one message, its first 4 bytes (when it has that
  // many) replaced by the reply port's id, and gives the body of the one
  // reply, unchecked.
  status_t SendRaw(std::vector<std::uint8_t> request,
                   std::vector<std::uint8_t>* reply) {
    void* body = nullptr;
    std::size_t size = 0;
    status_t error = ostrevel_send_raw(fClient, request.data(),
                                       request.size(), &body, &size);
    if (error != kOk)
      return error;
    const std::uint8_t* bytes = static_cast<const std::uint8_t*>(body);
    reply->assign(bytes, bytes + size);
    ostrevel_free(body);
    return kOk;
  }

  // The answer Stat gives with `freshness` (kCached or kLagging) when it
  // is in the memory the server shares, without a round trip (but the
  // first call's, which maps that memory); false, and nothing written,
  // when the path is not there, or with kCached when a notification is on
  // its way: Stat or StatMany then asks.
  bool StatShared(const char* path, StatRecord* st) {
    return StatShared(path, st, Freshness::kCached);
  }
  bool StatShared(const char* path, StatRecord* st, Freshness freshness) {
    ostrevel_stat_record record = _StatRecord();
    if (ostrevel_stat_shared(fClient, path, _Freshness(freshness),
                             &record) == 0) {
      return false;
    }
    fields::copy_stat(record, st);
    return true;
  }

  // How many answers of Stat came from shared memory, without a round trip.
  std::uint64_t SharedAnswers() const {
    return ostrevel_shared_answers(fClient);
  }

  // The ports' ids, or negative when there is none.
  std::int32_t ServerPort() const { return ostrevel_server_port(fClient); }
  std::int32_t ReplyPort() const { return ostrevel_reply_port(fClient); }
  std::int64_t Timeout() const { return fTimeout; }

 private:
  static ostrevel_stat_record _StatRecord() {
    ostrevel_stat_record record = {};
    record.struct_size = sizeof(record);
    return record;
  }
  static ostrevel_full_record _FullRecord() {
    ostrevel_full_record record = {};
    record.struct_size = sizeof(record);
    return record;
  }
  static std::int32_t _Freshness(Freshness freshness) {
    return static_cast<std::int32_t>(freshness);
  }
  // The entry of `listing` at `index` into `*entry`, with its record when
  // the listing has them.
  static void _ReadEntry(const ostrevel_listing* listing, std::size_t index,
                         DirectoryEntry* entry) {
    ostrevel_entry from = {};
    from.struct_size = sizeof(from);
    ostrevel_listing_entry(listing, index, &from);
    fields::copy_entry_identity(from, entry);
    entry->name = from.name;
  }
  static void _ReadEntry(const ostrevel_listing* listing, std::size_t index,
                         FullDirectoryEntry* entry) {
    _ReadEntry(listing, index, static_cast<DirectoryEntry*>(entry));
    ostrevel_full_record record = _FullRecord();
    ostrevel_listing_record(listing, index, &entry->status, &record);
    if (entry->status == kOk)
      fields::copy_full(record, &entry->record);
  }
  template <typename Read, typename Entry>
  status_t _Listing(Read read, const char* path, status_t* status,
                    std::vector<Entry>* entries) {
    ostrevel_listing* listing = nullptr;
    status_t error = read(fClient, path, status, &listing);
    if (error != kOk)
      return error;
    std::vector<Entry> listed(ostrevel_listing_count(listing));
    for (std::size_t i = 0; i < listed.size(); i++)
      _ReadEntry(listing, i, &listed[i]);
    ostrevel_listing_free(listing);
    *entries = std::move(listed);
    return kOk;
  }

  ostrevel_client* fClient;  // owned; null when it could not be made
  std::int64_t fTimeout;
};

}  // namespace ostrevel
