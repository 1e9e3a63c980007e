#include <ostrevel/Client.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "client/FileSystemAnswers.h"
#include "client/Replies.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/PortChannel.h"
#include "platform/kernel/PortMessage.h"
#include "platform/kernel/ProcessHandle.h"
#include "platform/kernel/ReadinessProbe.h"
#include "platform/kernel/SharedMemory.h"
#include "wire/Protocol.h"
#include "wire/StatTable.h"
#include "Version.h"

namespace ostrevel {

static_assert(kOk == B_OK && kError == B_ERROR && kNoMemory == B_NO_MEMORY &&
              kIoError == B_IO_ERROR &&
              kPermissionDenied == B_PERMISSION_DENIED &&
              kBadValue == B_BAD_VALUE && kNameNotFound == B_NAME_NOT_FOUND &&
              kTimedOut == B_TIMED_OUT && kInterrupted == B_INTERRUPTED &&
              kNoInit == B_NO_INIT && kBadData == B_BAD_DATA &&
              kBadPortId == B_BAD_PORT_ID &&
              kEntryNotFound == B_ENTRY_NOT_FOUND &&
              kNameTooLong == B_NAME_TOO_LONG &&
              kNotADirectory == B_NOT_A_DIRECTORY &&
              kNoMoreFds == B_NO_MORE_FDS && kLinkLimit == B_LINK_LIMIT &&
              kNotCached == B_NOT_CACHED,
              "the public status codes are the platform's");

namespace {

const int32 kReplyCode = 0;

// A table whose server has not said it runs for this long is dropped: the
// server was killed or stopped, and its table no longer follows the files.
// The server says so at least once a second.
const bigtime_t kTableSilence = 3000000;
// Server and client read the same clock (the client as of its last tick,
// a few milliseconds behind): a heartbeat later than the
// client's now by more than this is no sign of life.
const bigtime_t kTableClockSlack = 100000;

// Whether `table`'s server still follows the files: it has not ended, and
// it beat within kTableSilence of `now`, not after it.
bool table_is_live(const StatTable& table, bigtime_t now) {
  const bigtime_t beat = table.LastBeat();
  return !table.HasEnded() && beat <= now + kTableClockSlack &&
         now - beat < kTableSilence;
}
// How long a client that got no table goes on asking for each answer
// before it asks for a table again.
const bigtime_t kTableRetryInterval = 1000000;
// How often, at the least, a client waiting for a reply checks that the
// server's port still lives (microseconds).
const bigtime_t kServerCheckInterval = 100000;

// What is left of the time until `deadline`, never negative.
bigtime_t remaining_until(bigtime_t deadline) {
  bigtime_t now = system_time();
  return deadline > now ? deadline - now : 0;
}

// Copies instead of casting the pointer, because a field may lie at any alignment within a message
// body. The caller must have checked that sizeof(T) bytes are there.
template <typename T>
T read_field(const uint8* at) {
  T value;
  memcpy(&value, at, sizeof(value));
  return value;
}

// The header of a reply with full records: B_OK with the status and the
// count, which is 0 and the body 8 bytes unless the status is B_OK.
status_t decode_full_header(const uint8* body, size_t size, status_t* status,
                            int32* count) {
  if (size < sizeof(full_reply_header))
    return B_BAD_DATA;
  full_reply_header header;
  memcpy(&header, body, sizeof(header));
  // The callers convert the count to size_t to size their vectors, where a negative one would
  // become huge.
  if (header.count < 0)
    return B_BAD_DATA;
  if (header.status != B_OK &&
      (header.count != 0 || size != sizeof(full_reply_header))) {
    return B_BAD_DATA;
  }
  *status = header.status;
  *count = header.count;
  return B_OK;
}

// Decodes, with `decode`, the reply to a request about `path` that `sent`
// says was answered, into `*status` and `*answer`; a path the cache does
// not answer (B_NOT_CACHED) is asked of the file system instead, with
// `fromFileSystem`. Both are written only when the reply could be decoded.
template <typename Answer, typename Decode, typename FromFileSystem>
status_t decode_answer(status_t sent, const platform::PortMessage& reply,
                       const char* path, Decode decode,
                       FromFileSystem fromFileSystem, status_t* status,
                       Answer* answer) {
  if (sent != B_OK)
    return sent;
  status_t replyStatus;
  status_t error = decode(reply.Body(), reply.Size(), &replyStatus, answer);
  if (error != B_OK)
    return error;
  if (replyStatus == B_NOT_CACHED)
    replyStatus = fromFileSystem(path, answer);
  *status = replyStatus;
  return B_OK;
}

}  // namespace

const char* status_text(status_t status) {
  return platform::strerror(status);
}

const char* version() {
  return OSTREVEL_VERSION;
}

std::string runtime_directory() {
  return platform::port_namespace_path();
}

StatRecord stat_record(const platform::stat& st) {
  StatRecord record;
  record.dev = st.st_dev;
  record.ino = st.st_ino;
  record.mode = st.st_mode;
  record.nlink = st.st_nlink;
  record.uid = st.st_uid;
  record.gid = st.st_gid;
  record.size = st.st_size;
  record.rdev = st.st_rdev;
  record.blksize = st.st_blksize;
  record.atime = st.st_atime;
  record.mtime = st.st_mtime;
  record.ctime = st.st_ctime;
  record.crtime = st.st_crtime;
  return record;
}

struct Client::SharedTable {
  platform::SharedMemory memory;
  StatTable table;
  // Readable while the kernel queues notifications the server has not
  // read, or once the server has ended (when it watches `server` too);
  // without one, every answer that must be fresh is asked.
  platform::ReadinessProbe probe;
  // The server that shares the table, when the client could tell which
  // process it is: its end makes the table one nobody keeps up.
  platform::ProcessHandle server;
};

struct Client::SharedRecord {
  platform::full_stat st;
};

struct Client::Reply : platform::PortMessage {
  using platform::PortMessage::PortMessage;
};

struct Client::Channel : platform::PortChannel {};

Timestamp timestamp(const platform::stat_time& time) {
  Timestamp result;
  result.seconds = time.tv_sec;
  result.nanoseconds = time.tv_nsec;
  return result;
}

platform::stat_time stat_time(const Timestamp& time) {
  platform::stat_time result;
  result.tv_sec = time.seconds;
  result.tv_nsec = time.nanoseconds;
  return result;
}

FullStatRecord full_record(const platform::full_stat& st) {
  FullStatRecord record;
  record.devMajor = st.st_dev_major;
  record.devMinor = st.st_dev_minor;
  record.ino = st.st_ino;
  record.mode = st.st_mode;
  record.nlink = st.st_nlink;
  record.uid = st.st_uid;
  record.gid = st.st_gid;
  record.size = st.st_size;
  record.blocks = st.st_blocks;
  record.rdevMajor = st.st_rdev_major;
  record.rdevMinor = st.st_rdev_minor;
  record.blksize = st.st_blksize;
  // The birth time is copied below either way; this flag tells whether it means anything.
  record.hasBirthTime = (st.st_flags & platform::kBirthTimeKnown) != 0;
  record.atime = timestamp(st.st_atim);
  record.mtime = timestamp(st.st_mtim);
  record.ctime = timestamp(st.st_ctim);
  record.btime = timestamp(st.st_btim);
  return record;
}

// Goes through platform::to_stat because the two records differ in form: here a device is a major
// and a minor number, in StatRecord it is a single one.
StatRecord short_record(const FullStatRecord& full) {
  platform::full_stat st = {};
  st.st_dev_major = full.devMajor;
  st.st_dev_minor = full.devMinor;
  st.st_ino = full.ino;
  st.st_mode = full.mode;
  st.st_nlink = full.nlink;
  st.st_uid = full.uid;
  st.st_gid = full.gid;
  st.st_size = full.size;
  st.st_blocks = full.blocks;
  st.st_rdev_major = full.rdevMajor;
  st.st_rdev_minor = full.rdevMinor;
  st.st_blksize = full.blksize;
  st.st_flags = full.hasBirthTime ? platform::kBirthTimeKnown : 0;
  st.st_atim = stat_time(full.atime);
  st.st_mtim = stat_time(full.mtime);
  st.st_ctim = stat_time(full.ctime);
  st.st_btim = stat_time(full.btime);
  return stat_record(platform::to_stat(st));
}

Client::Client(bigtime_t timeout)
    : fTimeout(timeout),
      fServerPort(-1),
      fReplyPort(-1),
      fChannel(nullptr),
      fChannelRefusedBy(-1),
      fRequestsSent(0),
      fTable(nullptr),
      fNextTableAttempt(0),
      fStatsAsked(0),
      fSharedAnswers(0) {}

Client::~Client() {
  _DropTable();
  _DropChannel();
  delete fChannel;
  _DropReplyPort();
}

status_t Client::Connect(const char* portName) {
  const char* name = portName != nullptr ? portName : OSTREVEL_PORT_NAME;
  port_id port = find_port(name);
  if (port < 0)
    return port;
  if (port != fServerPort) {
    _DropTable();
    _DropChannel();
  }
  fServerPort = port;
  fPortName = name;
  fNextTableAttempt = 0;
  return _EnsureReplyPort();
}

bool Client::_AnswerShared(const char* path, Freshness freshness,
                           status_t* status, SharedRecord* st,
                           status_t* error) {
  *error = B_OK;
  fStatsAsked++;
  // The table is asked for at the second stat: a program that asks once
  // pays one round trip, as it would without it.
  if (freshness == Freshness::kFresh || (fTable == nullptr && fStatsAsked < 2))
    return false;
  status_t tableRequest;
  const status_t shared = _StatShared(path, st, freshness, &tableRequest);
  if (shared == B_OK || shared == B_ENTRY_NOT_FOUND) {
    fSharedAnswers++;
    *status = shared;
    return true;
  }
  // A server that let the table's request time out would let this one
  // wait as long again: one call waits for one timeout at most.
  if (tableRequest == B_TIMED_OUT)
    *error = B_TIMED_OUT;
  return false;
}

status_t Client::Stat(const char* path, status_t* status, StatRecord* st,
                      Freshness freshness) {
  SharedRecord shared;
  status_t error;
  if (_AnswerShared(path, freshness, status, &shared, &error)) {
    if (*status == B_OK)
      *st = stat_record(platform::to_stat(shared.st));
    return B_OK;
  }
  if (error != B_OK)
    return error;

  Reply reply(&fReply);
  StatRecord record;
  error = decode_answer(_Request(kStatCommand, path, &reply), reply, path,
                        decode_stat_reply, stat_from_file_system, status,
                        &record);
  if (error == B_OK && *status == B_OK)
    *st = record;
  return error;
}

status_t Client::StatFull(const char* path, status_t* status,
                          FullStatRecord* st, Freshness freshness) {
  SharedRecord shared;
  status_t error;
  if (_AnswerShared(path, freshness, status, &shared, &error)) {
    if (*status == B_OK)
      *st = full_record(shared.st);
    return B_OK;
  }
  if (error != B_OK)
    return error;
  // Asked as one path of a request for many, whose answer holds the full
  // record; refused as the stat request would refuse it.
  if (path == nullptr || path[0] == '\0')
    return B_BAD_VALUE;
  if (strlen(path) > kMaxRequestPathLength)
    return B_NAME_TOO_LONG;
  std::vector<PathStat> answers;
  error = StatMany({path}, &answers);
  if (error != B_OK)
    return error;
  *status = answers[0].status;
  if (*status == B_OK)
    *st = answers[0].record;
  return B_OK;
}

status_t Client::ReadDirectory(const char* path, status_t* status,
                               std::vector<DirectoryEntry>* entries) {
  Reply reply(&fReply);
  return decode_answer(_Request(kReadDirCommand, path, &reply), reply, path,
                       decode_read_dir_reply, read_directory_from_file_system,
                       status, entries);
}

status_t Client::ReadDirectoryFull(const char* path, status_t* status,
                                   std::vector<FullDirectoryEntry>* entries) {
  Reply reply(&fReply);
  return decode_answer(_Request(kReadDirFullCommand, path, &reply), reply,
                       path, decode_read_dir_full_reply,
                       read_directory_full_from_file_system, status, entries);
}

status_t Client::ReadTree(const char* root, status_t* status,
                          std::vector<TreeDirectory>* tree) {
  Reply reply(&fReply);
  status_t error = _Request(kReadTreeCommand, root, &reply);
  if (error != B_OK)
    return error;
  status_t answer;
  std::vector<TreeDirectory> decoded;
  error = decode_read_tree_reply(reply.Body(), reply.Size(), &answer,
                                 &decoded);
  if (error != B_OK)
    return error;
  const std::string top(root);
  auto below = [&](const std::string& relative) {
    return relative == "." ? top
                           : top + (top.back() == '/' ? "" : "/") + relative;
  };
  std::vector<TreeDirectory> whole;
  // The tree of the directory `relative` in a request of its own, after
  // those of `whole`.
  auto subtree = [&](const std::string& relative) -> status_t {
    status_t subtreeStatus;
    std::vector<TreeDirectory> below_it;
    status_t sent = ReadTree(below(relative).c_str(), &subtreeStatus,
                             &below_it);
    if (sent != B_OK)
      return sent;
    if (subtreeStatus != B_OK) {
      whole.push_back(TreeDirectory{relative, subtreeStatus, {}});
      return B_OK;
    }
    for (TreeDirectory& directory : below_it) {
      directory.path = directory.path == "."
                           ? relative
                           : relative + "/" + directory.path;
      whole.push_back(std::move(directory));
    }
    return B_OK;
  };
  if (answer == B_NOT_CACHED) {
    answer = read_tree_from_file_system(top, ".", &whole);
  } else if (answer == tree_too_large_status()) {
    // The root's listing, then each subtree in a request of its own.
    TreeDirectory& first = whole.emplace_back();
    first.path = ".";
    error = ReadDirectoryFull(root, &answer, &first.entries);
    if (error != B_OK)
      return error;
    first.status = answer;
    for (const std::string& name : subdirectory_names(first.entries)) {
      if ((error = subtree(name)) != B_OK)
        return error;
    }
  } else {
    // What the cache does not answer for is listed here, and what the
    // server left for later asked again, each in its place.
    for (TreeDirectory& directory : decoded) {
      if (directory.status == B_NOT_CACHED) {
        read_tree_from_file_system(below(directory.path), directory.path,
                                   &whole);
      } else if (directory.status == B_WOULD_BLOCK) {
        if ((error = subtree(directory.path)) != B_OK)
          return error;
      } else {
        whole.push_back(std::move(directory));
      }
    }
  }
  *status = answer;
  if (answer == B_OK)
    *tree = std::move(whole);
  return B_OK;
}

// Packs the paths, each ended by a NUL, into requests of at most kMaxStatManyPaths. Paths that
// cannot be sent get their status here and take no place in a batch. `*results` is replaced only
// when every request went through: an error in a later batch discards the answers of the earlier
// ones.
status_t Client::StatMany(const std::vector<std::string>& paths,
                          std::vector<PathStat>* results) {
  std::vector<PathStat> answers(paths.size());
  // The paths of the request being built, by their index in `paths`.
  std::vector<size_t> batch;
  std::vector<uint8> request(kStatManyHeaderSize);
  const int32 command = kStatManyCommand;
  memcpy(request.data() + offsetof(ostrevel_request, command), &command,
         sizeof(command));

  auto send = [&]() -> status_t {
    if (batch.empty())
      return B_OK;
    Reply reply(&fReply);
    status_t error = _SendRequest(&request, &reply);
    if (error != B_OK)
      return error;
    status_t replyStatus;
    std::vector<PathStat> decoded;
    error = decode_stat_many_reply(reply.Body(), reply.Size(), batch.size(),
                                   &replyStatus, &decoded);
    if (error != B_OK)
      return error;
    // A request refused as a whole refuses each of its paths. A path the
    // cache does not answer is asked of the file system.
    for (size_t i = 0; i < batch.size(); i++) {
      // Maps a place in the batch back to the caller's index. If the second of three paths is too
      // long, the batch is {0, 2} and the second decoded record goes to answers[2]. For B_OK the
      // decoder has checked that there is one record for each path of the batch.
      PathStat& answer = answers[batch[i]];
      if (replyStatus == B_OK)
        answer = decoded[i];
      else
        answer.status = replyStatus;
      if (answer.status == B_NOT_CACHED) {
        answer.status = full_stat_from_file_system(paths[batch[i]].c_str(),
                                                   &answer.record);
      }
    }
    batch.clear();
    // Shrinking to the header keeps the command bytes, so they are set just once; _SendRequest
    // writes the reply port anew for each batch.
    request.resize(kStatManyHeaderSize);
    return B_OK;
  };

  for (size_t i = 0; i < paths.size(); i++) {
    const std::string& path = paths[i];
    if (path.size() > kMaxRequestPathLength) {
      answers[i].status = B_NAME_TOO_LONG;
      continue;
    }
    // A NUL would end the path early and shift every later answer.
    if (path.find('\0') != std::string::npos) {
      answers[i].status = B_BAD_VALUE;
      continue;
    }
    // The byte limit holds the longest paths the count allows.
    static_assert(kMaxStatManyRequestSize >=
                  kStatManyHeaderSize +
                      kMaxStatManyPaths * (kMaxRequestPathLength + 1));
    // A full batch is sent when one more path turns up, not when it fills. With exactly
    // kMaxStatManyPaths valid paths there is a single request, sent after the loop.
    if (batch.size() == kMaxStatManyPaths) {
      status_t error = send();
      if (error != B_OK)
        return error;
    }
    request.insert(request.end(), path.begin(), path.end());
    request.push_back('\0');
    batch.push_back(i);
  }
  // Sends the remainder. If no path could be sent, no message goes out, so B_OK is then no sign
  // that a server is running.
  status_t error = send();
  if (error != B_OK)
    return error;
  *results = std::move(answers);
  return B_OK;
}

status_t Client::Info(ServerInfo* info) {
  // The path is not read; it makes the request as long as the others.
  Reply reply(&fReply);
  status_t error = _Request(kInfoCommand, "/", &reply);
  if (error != B_OK)
    return error;
  // There is no separate status for the caller: a reply whose own status is an error comes back as
  // B_BAD_DATA.
  return decode_info_reply(reply.Body(), reply.Size(), info);
}

status_t Client::Watch(const char* root, status_t* status,
                       WatchProgress* progress) {
  Reply reply(&fReply);
  status_t error = _Request(kWatchCommand, root, &reply);
  if (error != B_OK)
    return error;
  return decode_watch_reply(reply.Body(), reply.Size(), status, progress);
}

status_t Client::Unwatch(const char* root, status_t* status) {
  Reply reply(&fReply);
  status_t error = _Request(kUnwatchCommand, root, &reply);
  if (error != B_OK)
    return error;
  return decode_unwatch_reply(reply.Body(), reply.Size(), status);
}

status_t Client::Watches(std::vector<WatchedRoot>* roots) {
  Reply reply(&fReply);
  status_t error = _Request(kWatchesCommand, "/", &reply);
  if (error != B_OK)
    return error;
  return decode_watches_reply(reply.Body(), reply.Size(), roots);
}

status_t Client::Changes(const char* root, const char* token,
                         status_t* status, ChangeSet* changes) {
  if (root == nullptr || root[0] == '\0' || token == nullptr)
    return B_BAD_VALUE;
  if (strlen(root) > kMaxRequestPathLength || strlen(token) > kMaxTokenLength)
    return B_NAME_TOO_LONG;
  // Sized at once: the header, then ROOT and TOKEN, each with its NUL.
  const size_t rootSize = strlen(root) + 1;
  const size_t tokenSize = strlen(token) + 1;
  std::vector<uint8> request(kStatManyHeaderSize + rootSize + tokenSize);
  const int32 command = kSinceCommand;
  memcpy(request.data() + offsetof(ostrevel_request, command), &command,
         sizeof(command));
  memcpy(request.data() + kStatManyHeaderSize, root, rootSize);
  memcpy(request.data() + kStatManyHeaderSize + rootSize, token, tokenSize);
  Reply reply(&fReply);
  status_t error = _SendRequest(&request, &reply);
  if (error != B_OK)
    return error;
  return decode_since_reply(reply.Body(), reply.Size(), status, changes);
}

status_t Client::SendRaw(std::vector<uint8> request,
                         std::vector<uint8>* reply) {
  status_t error = _EnsureTransport();
  if (error != B_OK)
    return error;
  if (request.size() >= sizeof(port_id))
    memcpy(request.data(), &fReplyPort, sizeof(port_id));

  Reply message(&fReply);
  error = _Transact(request.data(), request.size(), &message);
  if (error != B_OK)
    return error;
  reply->assign(message.Body(), message.Body() + message.Size());
  return B_OK;
}

bool Client::StatShared(const char* path, StatRecord* st) {
  return StatShared(path, st, Freshness::kCached);
}

bool Client::StatShared(const char* path, StatRecord* st,
                        Freshness freshness) {
  status_t asked;
  SharedRecord shared;
  if (freshness == Freshness::kFresh ||
      _StatShared(path, &shared, freshness, &asked) != B_OK) {
    return false;
  }
  *st = stat_record(platform::to_stat(shared.st));
  return true;
}

status_t Client::_StatShared(const char* path, SharedRecord* st,
                             Freshness freshness, status_t* tableRequest) {
  *tableRequest = B_OK;
  // Only a path the server would be sent is looked for: a longer one is
  // refused as it would be by a request.
  if (path == nullptr || path[0] != '/' ||
      strlen(path) > kMaxRequestPathLength) {
    return B_NAME_NOT_FOUND;
  }
  SharedTable* shared = _Table(tableRequest);
  if (shared == nullptr)
    return B_NAME_NOT_FOUND;
  // Read-your-writes: an event the kernel queued before this call is
  // either still in its queue, which the probe sees, or was read by then;
  // a batch counts itself taken before it reads, so the counts loaded
  // after the probe show it until all its messages are applied, and the
  // lookup after them sees what they changed (docs/consistency.md).
  // A server that ended keeps its table and even its inotify queue alive
  // while a client holds them; its handle tells at once, also in the
  // probe's one call.
  if (freshness == Freshness::kCached) {
    if (shared->probe.IsReady()) {
      if (shared->server.HasEnded())
        _LeaveTable();
      return B_NAME_NOT_FOUND;
    }
    if (!shared->table.IsSettled())
      return B_NAME_NOT_FOUND;
  } else if (shared->server.HasEnded()) {
    _LeaveTable();
    return B_NAME_NOT_FOUND;
  }
  return shared->table.Lookup(path, &st->st);
}

Client::SharedTable* Client::_Table(status_t* tableRequest) {
  if (fServerPort < 0)
    return nullptr;
  if (fTable != nullptr) {
    if (table_is_live(fTable->table, system_time_coarse()))
      return fTable;
    _LeaveTable();
  }
  if (system_time() < fNextTableAttempt)
    return nullptr;
  fNextTableAttempt = system_time() + kTableRetryInterval;
  *tableRequest = _MapTable();
  // A table just shared may be one nobody beats for any more.
  if (fTable != nullptr && !table_is_live(fTable->table, system_time()))
    _DropTable();
  return fTable;
}

status_t Client::_MapTable() {
  Reply body(&fReply);
  status_t error = _Request(kStatTableCommand, "/", &body);
  platform::FileDescriptor memory = body.TakeAttachedMemory();
  const int32 serverProcess = body.Sender();
  status_t status = B_ERROR;
  uint64 generation = 0;
  if (error == B_OK) {
    error = decode_stat_table_reply(body.Body(), body.Size(), &status,
                                    &generation);
  }
  if (error != B_OK || status != B_OK || !memory.IsValid()) {
    // A server that does not answer, or has no table, is not asked again:
    // each attempt would cost a timeout or a round trip.
    if (error == B_TIMED_OUT || error == B_BAD_DATA ||
        (error == B_OK && status == B_UNSUPPORTED)) {
      fNextTableAttempt = B_INFINITE_TIMEOUT;
    }
    return error;
  }

  SharedTable* shared = new (std::nothrow) SharedTable;
  if (shared == nullptr)
    return B_OK;
  if (map_stat_table(std::move(memory), generation, &shared->memory,
                     &shared->table) != B_OK) {
    delete shared;
    return B_OK;
  }
  fTable = shared;

  // The server's handle is taken before the probe is asked for: a reply
  // to that request from the same process proves that the pid still named
  // the server when the handle was taken, not a process that took the pid
  // over since.
  platform::ProcessHandle server;
  platform::ProcessHandle::Open(serverProcess, &server);
  // Without the probe the table still serves the lagging answers.
  Reply probe(&fReply);
  error = _Request(kEventProbeCommand, "/", &probe);
  platform::FileDescriptor descriptor = probe.TakeAttachedMemory();
  if (error == B_OK && server.IsValid() && probe.Sender() == serverProcess)
    shared->server = std::move(server);
  if (error == B_OK)
    error = decode_event_probe_reply(probe.Body(), probe.Size(), &status);
  if (error == B_OK && status == B_OK && descriptor.IsValid()) {
    platform::ReadinessProbe ready(std::move(descriptor));
    // A probe that cannot cover the server's end would hide it from the
    // fresh answers: none is kept, and those are asked.
    if (!shared->server.IsValid() ||
        ready.AlsoWatch(shared->server.Get()) == B_OK) {
      shared->probe = std::move(ready);
    }
  }
  return error == B_TIMED_OUT ? error : B_OK;
}

bool Client::_Reconnect() {
  if (fPortName.empty())
    return false;
  port_id port = find_port(fPortName.c_str());
  if (port < 0 || port == fServerPort)
    return false;
  _DropTable();
  _DropChannel();
  fServerPort = port;
  fNextTableAttempt = 0;
  return true;
}

void Client::_LeaveTable() {
  // Whoever serves the port name now is asked, and shares its own table.
  _DropTable();
  _Reconnect();
  fNextTableAttempt = 0;
}

void Client::_DropTable() {
  delete fTable;
  fTable = nullptr;
}

status_t Client::_Request(int32 command, const char* path, Reply* reply) {
  // The server drops a request with an empty path unanswered: it would be
  // shorter than the shortest request.
  if (path == nullptr || path[0] == '\0')
    return B_BAD_VALUE;
  size_t length = strlen(path);
  if (length > kMaxRequestPathLength)
    return B_NAME_TOO_LONG;
  status_t error = _EnsureReplyPort();
  if (error != B_OK)
    return error;

  // Only the bytes up to the path's terminator are sent.
  std::vector<uint8> request(offsetof(ostrevel_request, path) + length + 1);
  memcpy(request.data() + offsetof(ostrevel_request, command), &command,
         sizeof(command));
  memcpy(request.data() + offsetof(ostrevel_request, path), path,
         length + 1);
  return _SendRequest(&request, reply);
}

status_t Client::_SendRequest(std::vector<uint8>* request, Reply* reply) {
  status_t error = _EnsureTransport();
  if (error != B_OK)
    return error;
  memcpy(request->data() + offsetof(ostrevel_request, reply_port),
         &fReplyPort, sizeof(fReplyPort));

  error = _Transact(request->data(), request->size(), reply);
  if (error == B_BAD_PORT_ID && _Reconnect())
    error = _Transact(request->data(), request->size(), reply);
  if (error != B_OK)
    return error;
  if (reply->Code() != kReplyCode)
    return B_BAD_DATA;
  return B_OK;
}

status_t Client::_Transact(const void* request, size_t size, Reply* reply) {
  if (fServerPort < 0)
    return B_NO_INIT;
  if (fChannel != nullptr && fChannel->IsOpen()) {
    status_t error = _TransactOverChannel(request, size, reply);
    if (error != B_BAD_PORT_ID)
      return error;
  }
  // No channel, or the server let go of it: the port tells whether the
  // server still serves, and a restarted one is found (_SendRequest).
  const bigtime_t deadline = system_time() + fTimeout;

  status_t error = write_port_etc(fServerPort, 0, request, size,
                                  B_RELATIVE_TIMEOUT, fTimeout);
  // A timeout of 0 that finds the port full has timed out too.
  if (error == B_WOULD_BLOCK)
    return B_TIMED_OUT;
  if (error != B_OK)
    return error;

  while (true) {
    bigtime_t remaining = remaining_until(deadline);
    error = platform::read_port_message(
        fReplyPort, reply, B_RELATIVE_TIMEOUT,
        std::min<bigtime_t>(remaining, kServerCheckInterval));
    if (error == B_INTERRUPTED)
      continue;
    if (error == B_TIMED_OUT || error == B_WOULD_BLOCK) {
      if (remaining <= kServerCheckInterval) {
        error = B_TIMED_OUT;
      } else if (platform::check_port(fServerPort) != B_OK) {
        // A server that ended while it had the request will never answer.
        error = B_BAD_PORT_ID;
      } else {
        continue;
      }
    }
    // The reply may still come (a server whose port another process
    // deleted lives on); it must not be taken for the answer to a later
    // request.
    if (error == B_TIMED_OUT || error == B_BAD_PORT_ID)
      _DropReplyPort();
    return error;
  }
}

status_t Client::_EnsureTransport() {
  status_t error = _EnsureReplyPort();
  if (error != B_OK)
    return error;
  if (++fRequestsSent < 2)
    return B_OK;
  error = _EnsureChannel();
  if (error != B_OK && error != B_UNSUPPORTED)
    return error;
  return B_OK;
}

status_t Client::_EnsureChannel() {
  if (fChannel != nullptr && fChannel->IsOpen())
    return B_OK;
  // A forked child holds its parent's end, whose replies are the
  // parent's: it closes its copy and hands the server an end of its own.
  _DropChannel();
  // A timeout of 0 waits for nothing, which the channel's blocking calls
  // cannot say.
  if (fChannelRefusedBy == fServerPort || fTimeout <= 0)
    return B_UNSUPPORTED;
  status_t error = _EnsureReplyPort();
  if (error != B_OK)
    return error;
  if (fChannel == nullptr)
    fChannel = new (std::nothrow) Channel;
  if (fChannel == nullptr)
    return B_UNSUPPORTED;
  platform::FileDescriptor peer;
  if (fChannel->Open(fTimeout, &peer) != B_OK)
    return B_UNSUPPORTED;

  // The reply port is named as in any request; the answer comes over the
  // channel, or the server closes the end unanswered.
  std::vector<uint8> request(offsetof(ostrevel_request, path) + 2);
  const int32 command = kChannelCommand;
  memcpy(request.data() + offsetof(ostrevel_request, reply_port), &fReplyPort,
         sizeof(fReplyPort));
  memcpy(request.data() + offsetof(ostrevel_request, command), &command,
         sizeof(command));
  memcpy(request.data() + offsetof(ostrevel_request, path), "/", 2);
  error = write_port_with_memory(fServerPort, 0, request.data(),
                                 request.size(), peer.Get(),
                                 B_RELATIVE_TIMEOUT, fTimeout);
  peer.Reset();
  if (error != B_OK) {
    _DropChannel();
    // A full port has timed out as any request would; a port that is gone
    // is the port path's to find out.
    return error == B_WOULD_BLOCK || error == B_TIMED_OUT ? B_TIMED_OUT
                                                          : B_UNSUPPORTED;
  }
  Reply reply(&fReply);
  do {
    error = fChannel->Receive(&reply);
  } while (error == B_INTERRUPTED);
  channel_reply answer = {};
  if (error == B_OK && reply.Code() == kReplyCode &&
      reply.Size() == sizeof(answer)) {
    memcpy(&answer, reply.Body(), sizeof(answer));
    if (answer.status == B_OK)
      return B_OK;
  }
  _DropChannel();
  if (error == B_WOULD_BLOCK)
    return B_TIMED_OUT;
  // Closed unanswered or answered otherwise: the server does not give
  // this client a channel. No server answers the request at the reply
  // port (an unknown command gets no reply), which stays in use.
  fChannelRefusedBy = fServerPort;
  return B_UNSUPPORTED;
}

status_t Client::_TransactOverChannel(const void* request, size_t size,
                                      Reply* reply) {
  status_t error = fChannel->Send(0, request, size, -1);
  if (error == B_OK) {
    do {
      error = fChannel->Receive(reply);
    } while (error == B_INTERRUPTED);
  }
  if (error == B_WOULD_BLOCK)
    error = B_TIMED_OUT;
  // A reply that may still come must not be taken for the answer to a
  // later request: the channel goes with the request.
  if (error != B_OK)
    _DropChannel();
  return error;
}

void Client::_DropChannel() {
  if (fChannel != nullptr)
    fChannel->Close();
}

status_t Client::_EnsureReplyPort() {
  if (fServerPort < 0)
    return B_NO_INIT;
  // A forked child holds its parent's reply port, whose replies are the
  // parent's: it makes its own and leaves that one alone.
  if (fReplyPort >= 0 && platform::owns_port(fReplyPort))
    return B_OK;
  fReplyPort = -1;
  // Unnamed: a name would have to be unique in the namespace.
  port_id port = create_port(1, nullptr);
  if (port < 0)
    return port;
  fReplyPort = port;
  return B_OK;
}

void Client::_DropReplyPort() {
  if (fReplyPort >= 0 && platform::owns_port(fReplyPort))
    delete_port(fReplyPort);
  fReplyPort = -1;
}

status_t decode_stat_reply(const uint8* body, size_t size, status_t* status,
                           StatRecord* st) {
  if (size != sizeof(stat_reply))
    return B_BAD_DATA;
  stat_reply reply;
  memcpy(&reply, body, sizeof(reply));
  *status = reply.status;
  // The record counts only with B_OK; otherwise `*st` keeps its old value.
  if (reply.status == B_OK)
    *st = stat_record(reply.stat);
  return B_OK;
}

status_t decode_stat_table_reply(const uint8* body, size_t size,
                                 status_t* status, uint64* generation) {
  stat_table_reply reply;
  if (body == nullptr || size != sizeof(reply))
    return B_BAD_DATA;
  memcpy(&reply, body, sizeof(reply));
  *status = reply.status;
  if (reply.status == B_OK)
    *generation = reply.generation;
  return B_OK;
}

status_t decode_event_probe_reply(const uint8* body, size_t size,
                                  status_t* status) {
  event_probe_reply reply;
  if (body == nullptr || size != sizeof(reply))
    return B_BAD_DATA;
  memcpy(&reply, body, sizeof(reply));
  *status = reply.status;
  return B_OK;
}

// Works on locals and moves them out at the end, so a failure leaves both out-parameters as they
// were. The generation must match the one in the reply, else the memory is not the table the
// server described. The caller has to keep the mapping as long as it uses the table.
status_t map_stat_table(platform::FileDescriptor memory, uint64 generation,
                        platform::SharedMemory* mapping, StatTable* table) {
  platform::SharedMemory mapped;
  StatTable attached;
  if (mapped.MapReadOnly(std::move(memory)) != B_OK ||
      attached.Attach(mapped.Address(), mapped.Size()) != B_OK ||
      attached.Generation() != generation) {
    return B_BAD_DATA;
  }
  *mapping = std::move(mapped);
  *table = std::move(attached);
  return B_OK;
}

status_t decode_info_reply(const uint8* body, size_t size, ServerInfo* info) {
  if (size < kInfoReplyHeaderSize)
    return B_BAD_DATA;
  info_reply header;
  memcpy(&header, body, kInfoReplyHeaderSize);
  if (header.status != B_OK ||
      header.counter_count > (size - kInfoReplyHeaderSize) / sizeof(int64) ||
      size != kInfoReplyHeaderSize + header.counter_count * sizeof(int64)) {
    return B_BAD_DATA;
  }
  const void* terminator = memchr(header.version, '\0', kInfoVersionSize);
  if (terminator == nullptr)
    return B_BAD_DATA;

  ServerInfo decoded;
  decoded.version.assign(header.version,
                         static_cast<const char*>(terminator) - header.version);
  std::int64_t* const fields[] = {
      &decoded.uptime,
      &decoded.cachedNodes,
      &decoded.cachedEntries,
      &decoded.completeDirectories,
      &decoded.watchedNodes,
      &decoded.watchLimit,
      &decoded.inotifyWatchLimit,
      &decoded.openDescriptors,
      &decoded.descriptorLimit,
      &decoded.residentBytes,
      &decoded.requestsServed,
      &decoded.notificationsApplied,
      &decoded.rescans,
      &decoded.descriptorLimitHits,
      &decoded.inotifyWatchLimitHits,
      &decoded.watchedRoots,
      &decoded.watchedRootNodes,
      &decoded.journalRecords,
      &decoded.journalBytes,
      &decoded.journalByteLimit,
  };
  static_assert(std::size(fields) == kInfoCounterCount,
                "a field for every counter, in the order of the wire");
  for (uint32 i = 0; i < header.counter_count && i < kInfoCounterCount; i++) {
    *fields[i] =
        read_field<int64>(body + kInfoReplyHeaderSize + i * sizeof(int64));
  }
  *info = std::move(decoded);
  return B_OK;
}

status_t decode_read_dir_reply(const uint8* body, size_t size,
                               status_t* status,
                               std::vector<DirectoryEntry>* entries) {
  if (size < kEmptyReadDirReplySize)
    return B_BAD_DATA;
  const status_t replyStatus =
      read_field<status_t>(body + offsetof(read_dir_reply, status));
  const int32 count =
      read_field<int32>(body + offsetof(read_dir_reply, entry_count));
  if (replyStatus != B_OK) {
    // An error carries no records, so anything beyond the empty form is malformed.
    if (count != 0 || size != kEmptyReadDirReplySize)
      return B_BAD_DATA;
    *status = replyStatus;
    entries->clear();
    return B_OK;
  }
  if (count < 0)
    return B_BAD_DATA;

  // The records lie between the header and the reserved tail, exactly.
  const size_t end = size - kReadDirReplyTailSize;
  std::vector<DirectoryEntry> decoded;
  size_t offset = kReadDirReplyHeaderSize;
  for (int32 i = 0; i < count; i++) {
    // `offset` never passes `end`, so the subtraction cannot wrap. This check has to come before
    // d_reclen is read from the record.
    if (end - offset < kDirentNameOffset + 1)
      return B_BAD_DATA;
    const uint8* record = body + offset;
    const size_t length =
        read_field<uint16>(record + offsetof(ostrevel_dirent, d_reclen));
    // The lower bound also guarantees progress and leaves at least one byte for the name. A length
    // of 42 is refused, since 42 % 4 is 2.
    if (length < kDirentNameOffset + 1 || length % 4 != 0 ||
        length > end - offset) {
      return B_BAD_DATA;
    }
    const char* name = reinterpret_cast<const char*>(record) +
                       kDirentNameOffset;
    // The search stops at the record's end, so a name without a NUL cannot run on into the next
    // record.
    const void* terminator = memchr(name, '\0', length - kDirentNameOffset);
    if (terminator == nullptr)
      return B_BAD_DATA;

    DirectoryEntry entry;
    entry.name.assign(name, static_cast<const char*>(terminator) - name);
    entry.device = read_field<platform::dev_t>(
        record + offsetof(ostrevel_dirent, d_dev));
    entry.parentDevice = read_field<platform::dev_t>(
        record + offsetof(ostrevel_dirent, d_pdev));
    entry.node = read_field<platform::ino_t>(
        record + offsetof(ostrevel_dirent, d_ino));
    entry.parentNode = read_field<platform::ino_t>(
        record + offsetof(ostrevel_dirent, d_pino));
    decoded.push_back(std::move(entry));
    offset += length;
  }
  // Bytes left over mean that the count and the records disagree.
  if (offset != end)
    return B_BAD_DATA;

  *status = replyStatus;
  *entries = std::move(decoded);
  return B_OK;
}


status_t decode_read_dir_full_reply(const uint8* body, size_t size,
                                    status_t* status,
                                    std::vector<FullDirectoryEntry>* entries) {
  status_t replyStatus;
  int32 count;
  status_t error = decode_full_header(body, size, &replyStatus, &count);
  if (error != B_OK)
    return error;

  // Checked whole before anything is written, so that the decoding can
  // reuse the memory of the caller's vector.
  size_t offset = sizeof(full_reply_header);
  for (int32 i = 0; i < count; i++) {
    if (size - offset < kFullDirentNameOffset + 1)
      return B_BAD_DATA;
    const size_t length = read_field<uint16>(
        body + offset + offsetof(ostrevel_full_dirent, d_reclen));
    if (length < kFullDirentNameOffset + 1 || length % 4 != 0 ||
        length > size - offset) {
      return B_BAD_DATA;
    }
    // A record of the server ends in its name's NUL or in padding; the
    // search is for others.
    const uint8* name = body + offset + kFullDirentNameOffset;
    if (body[offset + length - 1] != 0 &&
        memchr(name, '\0', length - kFullDirentNameOffset) == nullptr) {
      return B_BAD_DATA;
    }
    offset += length;
  }
  if (offset != size)
    return B_BAD_DATA;

  *status = replyStatus;
  // Elements that remain keep the memory of their strings. With an error status the count is 0,
  // which empties the vector.
  entries->resize(size_t(count));
  offset = sizeof(full_reply_header);
  for (FullDirectoryEntry& entry : *entries) {
    ostrevel_full_dirent fields;
    // Takes just the fixed part in front of the name, which has a varying length.
    memcpy(&fields, body + offset, kFullDirentNameOffset);
    // Reads up to the first NUL, which the first pass found to lie within this record.
    entry.name.assign(
        reinterpret_cast<const char*>(body) + offset + kFullDirentNameOffset);
    entry.device = fields.d_dev;
    entry.parentDevice = fields.d_pdev;
    entry.node = fields.d_ino;
    entry.parentNode = fields.d_pino;
    entry.status = fields.d_status;
    // A reused element may still hold the record of an earlier listing, so an entry that failed
    // must be reset explicitly.
    entry.record = fields.d_status == B_OK ? full_record(fields.d_stat)
                                           : FullStatRecord();
    offset += fields.d_reclen;
  }
  return B_OK;
}

status_t decode_stat_many_reply(const uint8* body, size_t size,
                                size_t expected, status_t* status,
                                std::vector<PathStat>* results) {
  status_t replyStatus;
  int32 count;
  status_t error = decode_full_header(body, size, &replyStatus, &count);
  if (error != B_OK)
    return error;
  // The caller matches answers to paths by position, so one record too few or too many would make
  // the whole reply useless. The cast is sound because decode_full_header has refused negative
  // counts.
  if (replyStatus == B_OK &&
      (size_t(count) != expected ||
       size != sizeof(full_reply_header) +
                   expected * sizeof(stat_many_record))) {
    return B_BAD_DATA;
  }

  std::vector<PathStat> decoded(static_cast<size_t>(count));
  for (int32 i = 0; i < count; i++) {
    stat_many_record record;
    memcpy(&record,
           body + sizeof(full_reply_header) + i * sizeof(stat_many_record),
           sizeof(record));
    decoded[i].status = record.status;
    // A path that failed keeps the record its PathStat was constructed with; just its status is
    // taken from the reply.
    if (record.status == B_OK)
      decoded[i].record = full_record(record.stat);
  }
  *status = replyStatus;
  *results = std::move(decoded);
  return B_OK;
}

}  // namespace ostrevel
