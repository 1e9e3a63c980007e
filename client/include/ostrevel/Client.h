// The client library of ostrevel: asks the server of the current user's
// port namespace for stat records, directory listings and its counters.
//
// This header is all a program needs. It brings in standard headers only and
// declares nothing outside namespace ostrevel: no macros, no global names,
// so it may be included beside <sys/stat.h> and the program's own types.
// (Hence no include guard either: a guard is a macro.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#pragma GCC visibility push(default)

namespace ostrevel {

// A status code: kOk (0) or a negative code. The server's codes travel on
// the wire and never change (docs/status-codes.md lists them all); those a
// client meets most often are named here.
using status_t = std::int32_t;

inline constexpr status_t kOk = 0;
inline constexpr status_t kError = -1;
inline constexpr status_t kNoMemory = INT32_MIN + 0;
inline constexpr status_t kIoError = INT32_MIN + 1;
inline constexpr status_t kPermissionDenied = INT32_MIN + 2;
inline constexpr status_t kBadValue = INT32_MIN + 5;
inline constexpr status_t kNameNotFound = INT32_MIN + 7;
inline constexpr status_t kTimedOut = INT32_MIN + 9;
inline constexpr status_t kInterrupted = INT32_MIN + 10;
inline constexpr status_t kNoInit = INT32_MIN + 13;
inline constexpr status_t kBadData = INT32_MIN + 16;
inline constexpr status_t kBadPortId = INT32_MIN + 0x1200;
inline constexpr status_t kEntryNotFound = INT32_MIN + 0x6003;
inline constexpr status_t kNameTooLong = INT32_MIN + 0x6004;
inline constexpr status_t kNotADirectory = INT32_MIN + 0x6005;
inline constexpr status_t kNoMoreFds = INT32_MIN + 0x600a;
inline constexpr status_t kLinkLimit = INT32_MIN + 0x600c;
// The server's answer for a path its cache does not answer for (a file
// system that reports no changes). Client makes the call itself and never
// hands this status to its caller.
inline constexpr status_t kNotCached = INT32_MIN + 0x6100;

// Text for a status code, for people. Never null; an unknown code gives a
// text that names its number.
const char* status_text(status_t status);

// The library's version, "MAJOR.MINOR.PATCH".
const char* version();

// The directory in which this process looks for the server now:
// $OSTREVEL_RUNTIME_DIR when set, else $XDG_RUNTIME_DIR/ostrevel, else
// /tmp/ostrevel-<uid>.
std::string runtime_directory();

// A stat record as the server answers it: the node that a path finally leads
// to, every link followed. Times are whole seconds since the epoch; `dev`
// is the device number in the record's 32-bit encoding (docs/stat-record.md).
struct StatRecord {
  std::int32_t dev = 0;
  std::int64_t ino = 0;
  std::uint32_t mode = 0;
  std::int32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int32_t rdev = 0;
  std::uint32_t blksize = 0;
  std::int32_t atime = 0;
  std::int32_t mtime = 0;
  std::int32_t ctime = 0;
  std::int32_t crtime = 0;
};

// One record of a directory listing.
struct DirectoryEntry {
  std::string name;
  std::int32_t device = 0;        // the entry's node
  std::int32_t parentDevice = 0;  // the listed directory
  std::int64_t node = 0;
  std::int64_t parentNode = 0;
};

// How fresh an answer of Client::Stat must be (docs/consistency.md).
enum class Freshness {
  // Every change completed before the call is in the answer
  // (read-your-writes). Read from the memory the server shares with its
  // user's processes, without a round trip, when the path is there and no
  // notification is on its way to the server's cache (one system call, to
  // look); asked otherwise, and the server then waits for them.
  kCached,
  // Every change completed before the call is in the answer: always
  // asked, at the cost of a round trip.
  kFresh,
  // What the server's cache holds at the call, read from shared memory
  // without a system call when the path is there; asked otherwise. A
  // change completed just before the call may not be in it yet: it lags
  // for as long as the server takes to apply its notification.
  kLagging,
};

// A time to the nanosecond.
struct Timestamp {
  std::int64_t seconds = 0;       // since the epoch
  std::uint32_t nanoseconds = 0;  // 0 to 999999999
};

// The full record of a node: everything the host's statx reports, every
// time to the nanosecond (docs/protocol.md, "The full record"). The server
// does not keep `atime` fresh.
struct FullStatRecord {
  std::uint32_t devMajor = 0;
  std::uint32_t devMinor = 0;
  std::int64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::int64_t size = 0;
  std::int64_t blocks = 0;  // in units of 512 bytes
  std::uint32_t rdevMajor = 0;
  std::uint32_t rdevMinor = 0;
  std::uint32_t blksize = 0;
  bool hasBirthTime = false;  // when false, `btime` is zero
  Timestamp atime;
  Timestamp mtime;
  Timestamp ctime;
  Timestamp btime;
};

// The stat record the stat request gives for the same node: whole seconds,
// the device numbers encoded, `crtime` the earlier of `mtime` and `ctime`
// without a birth time.
StatRecord short_record(const FullStatRecord& full);

// One record of a listing with full records: the entry as a listing names
// it, and its record.
struct FullDirectoryEntry : DirectoryEntry {
  status_t status = kOk;  // of reading `record`
  // The entry's own node, a final link not followed; zero unless `status`
  // is kOk.
  FullStatRecord record;
};

// The answer for one path of Client::StatMany.
struct PathStat {
  status_t status = kOk;
  FullStatRecord record;  // zero unless `status` is kOk
};

// The server's version and counters, as the info request answers them. A
// counter that the server does not report (an older one) is -1.
struct ServerInfo {
  std::string version;
  std::int64_t uptime = -1;  // microseconds since the server started
  std::int64_t cachedNodes = -1;
  std::int64_t cachedEntries = -1;
  std::int64_t completeDirectories = -1;  // listed whole and kept so
  std::int64_t watchedNodes = -1;         // one inotify watch each
  std::int64_t watchLimit = -1;           // the server's own limit of them
  std::int64_t inotifyWatchLimit = -1;    // max_user_watches, or lower
  std::int64_t openDescriptors = -1;
  std::int64_t descriptorLimit = -1;      // the server's soft limit
  std::int64_t residentBytes = -1;
  std::int64_t requestsServed = -1;       // before this one
  std::int64_t notificationsApplied = -1;
  std::int64_t rescans = -1;              // after lost notifications
  std::int64_t descriptorLimitHits = -1;
  std::int64_t inotifyWatchLimitHits = -1;
};

// A connection to the server. Not thread-safe: one request at a time per
// object; use one object per thread. Safe across fork(): a child that goes
// on using it makes a reply port of its own and leaves its parent's alone.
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
  // memory is always kOk with a record: a path that is not there (or an
  // error) is asked.
  status_t Stat(const char* path, status_t* status, StatRecord* st,
                Freshness freshness = Freshness::kCached);
  // The listing in reply order; empty unless `*status` is kOk.
  status_t ReadDirectory(const char* path, status_t* status,
                         std::vector<DirectoryEntry>* entries);
  // The listing in reply order, each entry with its full record, in one
  // request; empty unless `*status` is kOk.
  status_t ReadDirectoryFull(const char* path, status_t* status,
                             std::vector<FullDirectoryEntry>* entries);
  // One answer per path, in the order of `paths`, every link followed as
  // in Stat. The paths go in one request, or in as few as the server's
  // limit of paths and bytes per request allows. A path over 1023 bytes is
  // not sent and gets kNameTooLong; an empty list sends nothing. When a
  // request fails, the result is its error and `*results` is untouched.
  status_t StatMany(const std::vector<std::string>& paths,
                    std::vector<PathStat>* results);
  // The server's version and counters.
  status_t Info(ServerInfo* info);

  // Sends `request` as one message, its first 4 bytes (when it has that
  // many) replaced by the reply port's id, and gives the body of the one
  // reply, unchecked.
  status_t SendRaw(std::vector<std::uint8_t> request,
                   std::vector<std::uint8_t>* reply);

  // The answer Stat gives with `freshness` (kCached or kLagging) when it
  // is in the memory the server shares, without a round trip (but the
  // first call's, which maps that memory); false, and nothing written,
  // when the path is not there, or with kCached when a notification is on
  // its way: Stat or StatMany then asks.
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
  // StatShared; *tableRequest is the error of the table's request when
  // this call made one, else B_OK.
  bool _StatShared(const char* path, StatRecord* st, Freshness freshness,
                   status_t* tableRequest);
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

  std::int64_t fTimeout;
  std::int32_t fServerPort;
  std::int32_t fReplyPort;  // owned; made on demand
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

#pragma GCC visibility pop
