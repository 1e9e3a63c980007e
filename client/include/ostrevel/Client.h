// The client library of ostrevel as the library itself, its tool and its
// tests see it: the class that speaks the wire protocol to a server's port.
// It is not installed: a program outside uses <ostrevel/ostrevel.h>, the
// library's ABI, or the C++ layer over it of the same name as this header
// (client/public/ostrevel/Client.h), whose records are these.
//
// It brings in standard headers and the records of <ostrevel/Types.h> only
// and declares nothing outside namespace ostrevel but the ostrevel_ names
// of the C API, and no macros, so it may be included beside <sys/stat.h>
// and a test's own types.
// (Hence no include guard either: a guard is a macro.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <ostrevel/Types.h>

namespace ostrevel {

// Text for a status code, for people. Never null; an unknown code gives a
// text that names its number.
const char* status_text(status_t status);

// The library's version, "MAJOR.MINOR.PATCH".
const char* version();

// The directory in which this process looks for the server now:
// $OSTREVEL_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/ostrevel, else
// /tmp/ostrevel-<uid>.
std::string runtime_directory();

// The stat record the stat request gives for the same node: whole seconds,
// the device numbers encoded, `crtime` the earlier of `mtime` and `ctime`
// without a birth time.
StatRecord short_record(const FullStatRecord& full);

// One directory of a tree (Client::ReadTree): its path relative to the
// root read, the status of listing it, and on kOk its entries with their
// own records, "." and ".." among them.
struct TreeDirectory {
  std::string path;  // "." for the root, "a/b" below it
  status_t status = kOk;
  std::vector<FullDirectoryEntry> entries;
};

// A connection to the server. Not thread-safe: one request at a time per
// object; use one object per thread. Safe across fork(): a child that goes
// on using it makes a reply port and a channel of its own and leaves its
// parent's alone. Requests go over a channel to the server when the server
// takes one (docs/protocol.md, "Channel request and reply"), else to its
// port.
class Client {
 public:
  static constexpr std::int64_t kDefaultTimeout = 5000000;  // microseconds

  // `timeout` (microseconds) bounds the sending and the wait for the reply
  // of each request.
  explicit Client(std::int64_t timeout = kDefaultTimeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Finds the server's port by name in the current port namespace and makes
  // the reply port. kNameNotFound (or the port error) when no server runs
  // there. A request that finds the port gone looks for the name again
  // once, and goes to a server started since.
  status_t Connect(const char* portName = nullptr);
  bool IsConnected() const { return fServerPort >= 0; }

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
  // memory is kOk with a record, or kEntryNotFound for a name absent from
  // a directory the server has listed whole; any other error is asked.
  status_t Stat(const char* path, status_t* status, StatRecord* st,
                Freshness freshness = Freshness::kCached);
  // The full record of the node `path` leads to, every time to the
  // nanosecond, with the answers and the freshness of Stat: read from
  // shared memory where Stat would read it, asked otherwise. Stat's record
  // is short_record() of it. `*st` is written only when `*status` is kOk.
  status_t StatFull(const char* path, status_t* status, FullStatRecord* st,
                    Freshness freshness = Freshness::kCached);
  // The listing in reply order; empty unless `*status` is kOk.
  status_t ReadDirectory(const char* path, status_t* status,
                         std::vector<DirectoryEntry>* entries);
  // The listing in reply order, each entry with its full record, in one
  // request; empty unless `*status` is kOk.
  status_t ReadDirectoryFull(const char* path, status_t* status,
                             std::vector<FullDirectoryEntry>* entries);
  // The listings with records of `root` (every link followed) and of every
  // directory below it (a link never), each directory before those below
  // it, depth first in its listing's order. The server answers the tree in
  // one request; a tree larger than a reply may be, or one the server
  // could not read from the file system within a slice, is read a subtree
  // at a time, and a directory the cache does not answer for is listed,
  // with what is below it, from the file system. A directory that cannot be
  // listed has its status and no entries; `*status` is the root's.
  // `*tree` is written only when `*status` is kOk.
  status_t ReadTree(const char* root, status_t* status,
                    std::vector<TreeDirectory>* tree);
  // One answer per path, in the order of `paths`, every link followed as
  // in Stat. The paths go in one request, or in as few as the server's
  // limit of paths and bytes per request allows. A path over 1023 bytes is
  // not sent and gets kNameTooLong; an empty list sends nothing. When a
  // request fails, the result is its error and `*results` is untouched.
  status_t StatMany(const std::vector<std::string>& paths,
                    std::vector<PathStat>* results);
  // The server's version and counters.
  status_t Info(ServerInfo* info);

  // Reads the tree under the directory `root` into the server's cache, for
  // one slice of time, and keeps it there, watched and journaled, until
  // Unwatch: call again until `progress->done`. A root the host's limits
  // cannot hold whole is refused with kNoMoreFds and the limit named in
  // `progress`. `*progress` is written only when `*status` is kOk, but for
  // the limit.
  status_t Watch(const char* root, status_t* status, WatchProgress* progress);
  // kNoInit in `*status` when `root` is not watched.
  status_t Unwatch(const char* root, status_t* status);
  status_t Watches(std::vector<WatchedRoot>* roots);
  // What may have changed under `root` (a watched root or a directory in
  // one) since `token` ("" for none: everything), every change completed
  // before the call included. kNoInit in `*status` when no whole watched
  // root holds `root`.
  status_t Changes(const char* root, const char* token, status_t* status,
                   ChangeSet* changes);

  // Sends `request` as one message, its first 4 bytes (when it has that
  // many) replaced by the reply port's id, and gives the body of the one
  // reply, unchecked.
  status_t SendRaw(std::vector<std::uint8_t> request,
                   std::vector<std::uint8_t>* reply);

  // The answer Stat gives with `freshness` (kCached or kLagging) when it
  // is in the memory the server shares, without a round trip (but the
  // first call's, which maps that memory); false, and nothing written,
  // when the path is not there (also when shared memory answers that it
  // names nothing, as Stat then does), or with kCached when a notification
  // is on its way: Stat or StatMany then asks.
  bool StatShared(const char* path, StatRecord* st);
  bool StatShared(const char* path, StatRecord* st, Freshness freshness);

  // How many answers of Stat came from shared memory, without a round trip.
  std::uint64_t SharedAnswers() const { return fSharedAnswers; }

  // The ports' ids, or negative when there is none.
  std::int32_t ServerPort() const { return fServerPort; }
  std::int32_t ReplyPort() const { return fReplyPort; }
  std::int64_t Timeout() const { return fTimeout; }

 private:
  struct SharedTable;

  // A reply as it came: its body in fReply, or mapped from the server's
  // memory; defined in the library.
  struct Reply;

  status_t _Request(std::int32_t command, const char* path, Reply* reply);
  // Sends `request`, its first 4 bytes set to the reply port's id, and
  // takes its reply, which must have message code 0, with the shared
  // memory that came with it, as _Transact does.
  status_t _SendRequest(std::vector<std::uint8_t>* request, Reply* reply);
  // Sends the request and waits for the one reply: B_TIMED_OUT at the
  // timeout, B_BAD_PORT_ID once the server's port is gone.
  status_t _Transact(const void* request, std::size_t size, Reply* reply);
  // A full record as shared memory holds it; defined in the library.
  struct SharedRecord;

  // StatShared: B_OK with the record, B_ENTRY_NOT_FOUND when shared
  // memory answers that the path names nothing, B_NAME_NOT_FOUND when it
  // does not answer; *tableRequest is the error of the table's request
  // when this call made one, else B_OK.
  status_t _StatShared(const char* path, SharedRecord* st,
                       Freshness freshness, status_t* tableRequest);
  // Stat's and StatFull's look at shared memory: true when it answered,
  // with `*status` (and, when that is B_OK, `*st`); false with `*error`
  // B_OK when the server is to be asked, or the error that ends the call.
  bool _AnswerShared(const char* path, Freshness freshness, status_t* status,
                     SharedRecord* st, status_t* error);
  // The table mapped, or nullptr; maps it when it is time to try.
  SharedTable* _Table(status_t* tableRequest);
  // Asks for the table and maps it, then for the probe of the server's
  // queue of notifications: the first request's error.
  status_t _MapTable();
  void _DropTable();
  // Drops the table of a server that ended or went silent, and looks for
  // the server by name again.
  void _LeaveTable();
  // Finds the server's port again by its name; true when another port
  // (a restarted server) serves it now.
  bool _Reconnect();
  status_t _EnsureReplyPort();
  void _DropReplyPort();

  // One end of a channel to the server (docs/ports.md, "Channels");
  // defined in the library.
  struct Channel;
  // B_OK with the channel to the server ready, B_UNSUPPORTED when the
  // request is to go to the server's port (a server that refused a
  // channel, or an older one), or the error that ends the request: the
  // channel's request had no answer in time.
  status_t _EnsureChannel();
  // The reply port, and the channel when the server gives one: B_OK, or
  // the error that ends the request.
  status_t _EnsureTransport();
  // _Transact over the channel. B_BAD_PORT_ID when the server let go of
  // the channel (it ended, or its port went): the request may then go to
  // its port.
  status_t _TransactOverChannel(const void* request, std::size_t size,
                                Reply* reply);
  void _DropChannel();

  std::int64_t fTimeout;
  std::int32_t fServerPort;
  std::int32_t fReplyPort;  // owned; made on demand
  Channel* fChannel;  // owned; opened on demand, to fServerPort
  // The server port that refused a channel (or did not know the request):
  // it is not asked again.
  std::int32_t fChannelRefusedBy;
  // Requests sent: the channel is asked for at the second, so that a
  // program that asks once pays one round trip, as it would without it.
  std::uint64_t fRequestsSent;
  std::string fPortName;
  SharedTable* fTable;  // owned; mapped on demand
  std::int64_t fNextTableAttempt;
  std::uint64_t fStatsAsked;
  std::uint64_t fSharedAnswers;
  // The body of the last reply that came inline; its memory serves the
  // next one.
  std::vector<std::uint8_t> fReply;
};

}  // namespace ostrevel

