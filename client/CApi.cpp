// The C functions of <ostrevel/ostrevel.h>, the library's ABI, over the
// library's own Client. Each record crosses as a copy that writes no byte
// past the caller's `struct_size`.
#include <ostrevel/ostrevel.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <ostrevel/Client.h>

#include "client/TreeWalk.h"
#include "platform/base/Errors.h"
#include "wire/Protocol.h"

// The handle a C caller holds: one Client, built with the caller's timeout and destroyed with the
// handle.
struct ostrevel_client {
  explicit ostrevel_client(int64_t timeout) : fClient(timeout) {}
  ostrevel::Client fClient;
};

// Either listing: `fEntries` alone, or with `fHasRecords` the entries of a
// listing with records.
struct ostrevel_listing {
  // Owns the names that ostrevel_listing_entry lends out, so the entries must not change once the
  // listing is handed over.
  std::vector<ostrevel::FullDirectoryEntry> fEntries;
  // Guards ostrevel_listing_record: in a plain listing the entries' status and record are never
  // filled in from an answer.
  bool fHasRecords = false;
};

// Owns the path texts that ostrevel_watches_root points to; they end with ostrevel_watches_free.
struct ostrevel_watches {
  std::vector<ostrevel::WatchedRoot> fRoots;
};

// Owns the token and the paths that the accessors below point to; they end with
// ostrevel_changes_free.
struct ostrevel_changes {
  ostrevel::ChangeSet fChanges;
};

namespace ostrevel {
namespace {

// ostrevel_watch copies at most one byte less than the field, so this equality is what keeps the
// longest token whole and still leaves room for its NUL.
static_assert(kMaxTokenLength + 1 == sizeof(ostrevel_watch_progress::token),
              "a token fits its field");
static_assert(sizeof(ostrevel_status_code) <= sizeof(int32_t) &&
              kInfoVersionSize == sizeof(ostrevel_server_info::version),
              "status codes fit their int32_t, and the wire's version its "
              "field");

// Copies the fields of `from` that both `from` and `*to` hold, by their
// struct_size, into `*to`, leaving its struct_size: the library's records
// are full size, so that this neither reads past a caller's record nor
// writes past it.
template <typename Record>
void copy_sized(const Record& from, Record* to) {
  // With a library record of 64 bytes and a caller's struct_size of 40, bytes up to 40 are
  // written. With a caller's 80, the 64 known bytes are written and the caller's last 16 stay as
  // they were.
  const size_t size = std::min<size_t>(
      {from.struct_size, to->struct_size, sizeof(Record)});
  const size_t offset = sizeof(from.struct_size);
  // A struct_size no larger than the field itself, 0 for one, leaves nothing to copy; without this
  // test the unsigned difference would wrap to a huge length.
  if (size > offset) {
    memcpy(reinterpret_cast<char*>(to) + offset,
           reinterpret_cast<const char*>(&from) + offset, size - offset);
  }
}

// A record of the library's full size with every other field zero. Fields that nobody fills reach
// the caller as 0, and a text copied short of its field is ended by the zeros after it.
template <typename Record>
Record sized() {
  Record record = {};
  record.struct_size = sizeof(Record);
  return record;
}

// Fills a full-size record first and cuts it to the caller's struct_size afterwards, so that
// fields::copy_stat can write every field even when the caller's record is shorter.
void write_stat(const StatRecord& from, ostrevel_stat_record* to) {
  ostrevel_stat_record record = sized<ostrevel_stat_record>();
  fields::copy_stat(from, &record);
  copy_sized(record, to);
}

// The result is full size, so it has to go through copy_sized before it reaches a caller's own
// record; ostrevel_walk lends it by pointer instead.
ostrevel_full_record c_full_record(const FullStatRecord& from) {
  ostrevel_full_record record = sized<ostrevel_full_record>();
  fields::copy_full(from, &record);
  return record;
}

// The stride of the caller's array of full records; 0 when unusable.
size_t full_record_stride(const ostrevel_full_record* records) {
  // A record must at least hold the fields in front of devMajor. Null and too short both give 0,
  // so ostrevel_stat_many, where null is allowed, tests for null itself.
  if (records == nullptr ||
      records->struct_size < offsetof(ostrevel_full_record, devMajor)) {
    return 0;
  }
  return records->struct_size;
}

// What `call` returns, or `onNoMemory` when it ran out of memory: no
// exception leaves a function of the C API.
template <typename Result, typename Call>
Result unless_out_of_memory(Result onNoMemory, Call call) noexcept {
  // Result is deduced from `onNoMemory` alone and the answer of `call` is converted to it, which
  // is why callers write status_t(kNoMemory) or size_t(0). An exception other than std::bad_alloc
  // would meet the noexcept and end the process.
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return onNoMemory;
  }
}

// A value outside the known ones is no error: it is taken as kCached, the same as the default.
Freshness freshness_of(int32_t freshness) {
  switch (freshness) {
    case ostrevel_fresh:
      return Freshness::kFresh;
    case ostrevel_lagging:
      return Freshness::kLagging;
    default:
      return Freshness::kCached;
  }
}

// Reads `path` with `read` into a new listing.
template <typename Read>
int32_t read_listing(ostrevel_client* client, const char* path,
                     int32_t* status, ostrevel_listing** listing,
                     bool withRecords, Read read) {
  // A null client is reported ahead of bad output pointers, so a call with both faults gives
  // kNoInit.
  if (client == nullptr)
    return kNoInit;
  if (status == nullptr || listing == nullptr)
    return kBadValue;
  ostrevel_listing* made = new (std::nothrow) ostrevel_listing;
  if (made == nullptr)
    return kNoMemory;
  made->fHasRecords = withRecords;
  status_t answer;
  status_t error = read(&client->fClient, path, &answer, &made->fEntries);
  // `answer` is looked at only once `error` is known to be kOk, since a failed read need not have
  // set it. A listing that will not be handed over is freed here.
  if (error != kOk || answer != kOk) {
    delete made;
    made = nullptr;
  }
  // A failed call leaves both outputs untouched. A call that worked but whose answer is not kOk
  // sets the status and a null listing, which the listing functions accept.
  if (error == kOk) {
    *status = answer;
    *listing = made;
  }
  return error;
}

}  // namespace
}  // namespace ostrevel

using namespace ostrevel;

extern "C" {

const char* ostrevel_version(void) {
  return version();
}

const char* ostrevel_status_text(int32_t status) {
  return status_text(status);
}

// Returns the whole length without the NUL, whatever was written, so a result of `size` or more
// means the text was cut. For a directory of 12 bytes and a size of 8, 7 bytes and a NUL are
// written and 12 is returned. A null buffer or a size of 0 just measures; 0 is returned when
// memory runs out.
size_t ostrevel_runtime_directory(char* buffer, size_t size) {
  return unless_out_of_memory(size_t(0), [&]() -> size_t {
    const std::string directory = runtime_directory();
    if (buffer != nullptr && size > 0) {
      const size_t length = std::min(directory.size(), size - 1);
      memcpy(buffer, directory.data(), length);
      buffer[length] = '\0';
    }
    return directory.size();
  });
}

void ostrevel_short_record(const ostrevel_full_record* full,
                           ostrevel_stat_record* record) {
  if (full == nullptr || record == nullptr)
    return;
  FullStatRecord from;
  // The caller's record may be shorter than the library's, so it is first spread over a zeroed
  // full-size one; fields it does not hold count as 0.
  ostrevel_full_record known = sized<ostrevel_full_record>();
  copy_sized(*full, &known);
  fields::copy_full(known, &from);
  write_stat(short_record(from), record);
}

// For memory from malloc, such as the reply of ostrevel_send_raw. The handles and lists come from
// new and must go to their own free functions.
void ostrevel_free(void* memory) {
  free(memory);
}

// Null when the handle cannot be allocated; ostrevel_connect answers a null client with kNoInit.
ostrevel_client* ostrevel_client_new(int64_t timeout) {
  return new (std::nothrow) ostrevel_client(timeout);
}

void ostrevel_client_free(ostrevel_client* client) {
  delete client;
}

int64_t ostrevel_default_timeout(void) {
  return Client::kDefaultTimeout;
}

int32_t ostrevel_connect(ostrevel_client* client, const char* port_name) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    return client->fClient.Connect(port_name);
  });
}

// 1 or 0, and a null client counts as not connected.
int ostrevel_is_connected(const ostrevel_client* client) {
  return client != nullptr && client->fClient.IsConnected();
}

int64_t ostrevel_timeout(const ostrevel_client* client) {
  return client != nullptr ? client->fClient.Timeout() : 0;
}

int32_t ostrevel_server_port(const ostrevel_client* client) {
  return client != nullptr ? client->fClient.ServerPort() : -1;
}

int32_t ostrevel_reply_port(const ostrevel_client* client) {
  return client != nullptr ? client->fClient.ReplyPort() : -1;
}

uint64_t ostrevel_shared_answers(const ostrevel_client* client) {
  return client != nullptr ? client->fClient.SharedAnswers() : 0;
}

// Two results come back: the return value says whether the call itself worked, and `*status` what
// the answer for the path was. Both must be kOk before `record` may be read.
int32_t ostrevel_stat(ostrevel_client* client, const char* path,
                      int32_t freshness, int32_t* status,
                      ostrevel_stat_record* record) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (status == nullptr || record == nullptr)
      return kBadValue;
    StatRecord answer;
    status_t error =
        client->fClient.Stat(path, status, &answer, freshness_of(freshness));
    // In any other case the caller's record keeps its old contents.
    if (error == kOk && *status == kOk)
      write_stat(answer, record);
    return error;
  });
}

// Returns 1 only with the record written. Null arguments, lack of memory and a StatShared without
// an answer all give 0 and cannot be told apart; the caller can still ask through ostrevel_stat.
int ostrevel_stat_shared(ostrevel_client* client, const char* path,
                         int32_t freshness, ostrevel_stat_record* record) {
  return unless_out_of_memory(0, [&]() -> int {
    StatRecord answer;
    if (client == nullptr || record == nullptr ||
        !client->fClient.StatShared(path, &answer, freshness_of(freshness))) {
      return 0;
    }
    write_stat(answer, record);
    return 1;
  });
}

int32_t ostrevel_stat_full(ostrevel_client* client, const char* path,
                           int32_t* status, ostrevel_full_record* record) {
  // These arguments are checked ahead of the client, so an empty path with a null client gives
  // kBadValue and not kNoInit.
  if (path == nullptr || *path == '\0' || record == nullptr)
    return kBadValue;
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (status == nullptr || full_record_stride(record) == 0)
      return kBadValue;
    // From shared memory where the default stat would read it.
    status_t answer = kOk;
    // The status is received in a local, so that the caller's `*status` is left alone when the
    // call fails.
    FullStatRecord full;
    status_t error = client->fClient.StatFull(path, &answer, &full);
    if (error != kOk)
      return error;
    *status = answer;
    if (answer == kOk)
      copy_sized(c_full_record(full), record);
    return kOk;
  });
}

int32_t ostrevel_stat_many(ostrevel_client* client, const char* const* paths,
                           size_t count, int32_t* statuses,
                           ostrevel_full_record* records) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    const size_t stride = full_record_stride(records);
    // A count of 0 allows null paths and statuses. `records` may be null when just the statuses
    // are wanted, but when given it needs a usable struct_size whatever the count.
    if ((count > 0 && (paths == nullptr || statuses == nullptr)) ||
        (records != nullptr && stride == 0)) {
      return kBadValue;
    }
    std::vector<std::string> asked;
    std::vector<PathStat> answers;
    for (size_t i = 0; i < count; i++) {
      // Every path is checked before anything is asked, so one null path fails the whole call and
      // no output is written.
      if (paths[i] == nullptr)
        return kBadValue;
      asked.emplace_back(paths[i]);
    }
    status_t error = client->fClient.StatMany(asked, &answers);
    if (error != kOk)
      return error;
    // Answers are matched to paths by index: statuses[i] and record i belong to paths[i]. A record
    // whose status is not kOk is skipped, and its slot keeps what the caller had there.
    for (size_t i = 0; i < count; i++) {
      statuses[i] = answers[i].status;
      if (records != nullptr && answers[i].status == kOk) {
        // Steps by the first record's struct_size and not by sizeof, as the caller's array may
        // have been laid out with another record size. With a stride of 96, record 2 starts at
        // byte 192.
        auto* to = reinterpret_cast<ostrevel_full_record*>(
            reinterpret_cast<char*>(records) + i * stride);
        // The copy is still limited by this record's own struct_size, so the caller has to set it
        // in every element; one left at 0 would receive nothing.
        copy_sized(c_full_record(answers[i].record), to);
      }
    }
    return kOk;
  });
}

int32_t ostrevel_read_directory(ostrevel_client* client, const char* path,
                                int32_t* status, ostrevel_listing** listing) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    return read_listing(
        client, path, status, listing, false,
        [](Client* from, const char* at, status_t* answer,
           std::vector<FullDirectoryEntry>* entries) {
          // Both kinds of listing keep full entries, so plain ones are read apart and then moved
          // over.
          std::vector<DirectoryEntry> plain;
          status_t error = from->ReadDirectory(at, answer, &plain);
          for (DirectoryEntry& entry : plain) {
            entries->emplace_back();
            // Assigns the base part alone; the status and record of the new entry stay as they
            // were constructed, and fHasRecords, false here, keeps them from being read.
            static_cast<DirectoryEntry&>(entries->back()) = std::move(entry);
          }
          return error;
        });
  });
}

int32_t ostrevel_read_directory_full(ostrevel_client* client,
                                     const char* path, int32_t* status,
                                     ostrevel_listing** listing) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    return read_listing(client, path, status, listing, true,
                        [](Client* from, const char* at, status_t* answer,
                           std::vector<FullDirectoryEntry>* entries) {
                          return from->ReadDirectoryFull(at, answer, entries);
                        });
  });
}

size_t ostrevel_listing_count(const ostrevel_listing* listing) {
  return listing != nullptr ? listing->fEntries.size() : 0;
}

int32_t ostrevel_listing_entry(const ostrevel_listing* listing, size_t index,
                               ostrevel_entry* entry) {
  if (listing == nullptr || entry == nullptr ||
      index >= listing->fEntries.size()) {
    return kBadValue;
  }
  const FullDirectoryEntry& from = listing->fEntries[index];
  ostrevel_entry record = sized<ostrevel_entry>();
  fields::copy_entry_identity(from, &record);
  // Borrowed from the listing: the pointer holds until ostrevel_listing_free, and a caller that
  // needs the name longer must copy it.
  record.name = from.name.c_str();
  copy_sized(record, entry);
  return kOk;
}

int32_t ostrevel_listing_record(const ostrevel_listing* listing,
                                size_t index, int32_t* status,
                                ostrevel_full_record* record) {
  // A listing made by ostrevel_read_directory is refused here for every index.
  if (listing == nullptr || !listing->fHasRecords || status == nullptr ||
      record == nullptr || index >= listing->fEntries.size()) {
    return kBadValue;
  }
  const FullDirectoryEntry& from = listing->fEntries[index];
  *status = from.status;
  // An entry may have failed on its own while the listing succeeded. The function then still
  // returns kOk, with the failure in `*status` and the caller's record untouched.
  if (from.status == kOk)
    copy_sized(c_full_record(from.record), record);
  return kOk;
}

void ostrevel_listing_free(ostrevel_listing* listing) {
  delete listing;
}

int32_t ostrevel_info(ostrevel_client* client, ostrevel_server_info* info) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (info == nullptr)
      return kBadValue;
    ServerInfo answer;
    status_t error = client->fClient.Info(&answer);
    if (error != kOk)
      return error;
    ostrevel_server_info record = sized<ostrevel_server_info>();
    // std::string::copy adds no NUL. The last byte is left out of the copy and stays 0 from
    // sized(), so the text is ended even when it fills the field.
    answer.version.copy(record.version, sizeof(record.version) - 1);
    fields::copy_counters(answer, &record);
    copy_sized(record, info);
    return kOk;
  });
}

int32_t ostrevel_send_raw(ostrevel_client* client, const void* request,
                          size_t size, void** reply, size_t* reply_size) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    // A null request is accepted with a size of 0 and is sent as an empty body.
    if ((request == nullptr && size > 0) || reply == nullptr ||
        reply_size == nullptr) {
      return kBadValue;
    }
    std::vector<uint8_t> body;
    const uint8_t* bytes = static_cast<const uint8_t*>(request);
    status_t error = client->fClient.SendRaw(
        std::vector<uint8_t>(bytes, bytes + size), &body);
    if (error != kOk)
      return error;
    // An empty reply is given as a null pointer and a size of 0. malloc(0) may itself return null,
    // which would look like a lack of memory, so it is not called for one.
    void* copy = nullptr;
    if (!body.empty()) {
      copy = malloc(body.size());
      if (copy == nullptr)
        return kNoMemory;
      memcpy(copy, body.data(), body.size());
    }
    *reply = copy;
    *reply_size = body.size();
    return kOk;
  });
}

// Looks at the type bits only and ignores permissions: 0100644 is masked to 0100000, a regular
// file, and 0040755 to 0040000, a directory.
int32_t ostrevel_file_type(uint32_t mode) {
  // The type bits of a mode are those of POSIX, fixed on every host the
  // server runs on.
  switch (mode & 0170000) {
    case 0100000:
      return ostrevel_type_regular;
    case 0040000:
      return ostrevel_type_directory;
    case 0120000:
      return ostrevel_type_symlink;
    case 0060000:
      return ostrevel_type_block_device;
    case 0020000:
      return ostrevel_type_character_device;
    case 0010000:
      return ostrevel_type_fifo;
    case 0140000:
      return ostrevel_type_socket;
    default:
      return ostrevel_type_unknown;
  }
}

// Returns -1, 0 or 1. Nanoseconds count only when the seconds are equal, so 5 s and 900 ns sorts
// before 6 s and 0 ns. The fields are compared and not subtracted, which could overflow. Neither
// pointer may be null.
int ostrevel_timestamp_compare(const ostrevel_timestamp* a,
                               const ostrevel_timestamp* b) {
  if (a->seconds != b->seconds)
    return a->seconds < b->seconds ? -1 : 1;
  if (a->nanoseconds != b->nanoseconds)
    return a->nanoseconds < b->nanoseconds ? -1 : 1;
  return 0;
}

// Returns the length of the whole joined path without its NUL, so a result of `size` or more means
// it was cut. "/a" and "b" give "/a/b", as do "/a/" and "b"; an empty directory adds no slash.
size_t ostrevel_path_join(char* buffer, size_t size, const char* directory,
                          const char* name) {
  if (directory == nullptr)
    directory = "";
  if (name == nullptr)
    name = "";
  // A name that starts with a slash is absolute and replaces the directory altogether.
  const size_t directoryLength = name[0] == '/' ? 0 : strlen(directory);
  const bool slash =
      directoryLength > 0 && directory[directoryLength - 1] != '/';
  const size_t nameLength = strlen(name);
  const size_t length = directoryLength + (slash ? 1 : 0) + nameLength;
  if (buffer != nullptr && size > 0) {
    size_t at = 0;
    auto put = [&](const char* from, size_t count) {
      // `at` never passes size - 1, so the difference cannot wrap and the NUL has room. Joining
      // "/a" and "b" with a size of 4 writes "/a", then "/", then nothing: the buffer holds "/a/"
      // and 4 is returned.
      const size_t fits = std::min(count, size - 1 - at);
      memcpy(buffer + at, from, fits);
      at += fits;
    };
    put(directory, directoryLength);
    put("/", slash ? 1 : 0);
    put(name, nameLength);
    buffer[at] = '\0';
  }
  return length;
}

int ostrevel_status_errno(int32_t status) {
  return platform::errno_from_status(status);
}

// Folds both results of ostrevel_stat into one: an error of the call wins, otherwise the status of
// the path is returned. A caller that must tell the two apart needs ostrevel_stat.
int32_t ostrevel_get_stat(ostrevel_client* client, const char* path,
                          int32_t freshness, ostrevel_stat_record* record) {
  int32_t status = kOk;
  const int32_t error =
      ostrevel_stat(client, path, freshness, &status, record);
  return error != kOk ? error : status;
}

int32_t ostrevel_get_full(ostrevel_client* client, const char* path,
                          ostrevel_full_record* record) {
  int32_t status = kOk;
  const int32_t error = ostrevel_stat_full(client, path, &status, record);
  // The record is filled only when this gives kOk.
  return error != kOk ? error : status;
}

int32_t ostrevel_walk(ostrevel_client* client, const char* root,
                      uint32_t flags, ostrevel_walk_callback callback,
                      void* context) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (callback == nullptr)
      return kBadValue;
    // Only the unique-nodes bit of `flags` is looked at; other bits have no effect.
    TreeWalk walk(&client->fClient,
                  (flags & ostrevel_walk_unique_nodes) != 0
                      ? TreeWalk::kUniqueNodes
                      : 0);
    return walk.Walk(root, [&](const TreeWalk::Visit& from) {
      // The record and the entry live on the stack for one visit, and the path and name belong to
      // the walk's visit. A callback must copy what it wants to keep after it returns.
      const ostrevel_full_record record = c_full_record(from.record);
      ostrevel_walk_entry entry = sized<ostrevel_walk_entry>();
      entry.depth = from.depth;
      entry.path = from.path.c_str();
      entry.name = from.name.c_str();
      entry.status = from.status;
      entry.list_status = from.listStatus;
      // Set whatever the status is, so a callback has to look at `status` before it relies on the
      // record.
      entry.record = &record;
      return callback(&entry, context);
    });
  });
}

int32_t ostrevel_watch(ostrevel_client* client, const char* root,
                       int32_t* status, ostrevel_watch_progress* progress) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (status == nullptr || progress == nullptr)
      return kBadValue;
    status_t answer;
    WatchProgress from;
    status_t error = client->fClient.Watch(root, &answer, &from);
    if (error != kOk)
      return error;
    *status = answer;
    // Progress is handed over for kNoMoreFds as well as for kOk. Under another status the caller's
    // record is left as it was, though the function returns kOk.
    if (answer == kOk || answer == kNoMoreFds) {
      ostrevel_watch_progress record = sized<ostrevel_watch_progress>();
      record.done = from.done;
      record.limit = int32_t(from.limit);
      record.limitValue = from.limitValue;
      record.directories = from.directories;
      record.files = from.files;
      record.memory = from.memory;
      from.token.copy(record.token, sizeof(record.token) - 1);
      copy_sized(record, progress);
    }
    return kOk;
  });
}

int32_t ostrevel_unwatch(ostrevel_client* client, const char* root,
                         int32_t* status) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (status == nullptr)
      return kBadValue;
    return client->fClient.Unwatch(root, status);
  });
}

int32_t ostrevel_list_watches(ostrevel_client* client,
                              ostrevel_watches** watches) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (watches == nullptr)
      return kBadValue;
    // The owner frees the list when the call fails or memory runs out; `*watches` is set only on
    // success and then belongs to the caller.
    auto made = std::make_unique<ostrevel_watches>();
    status_t error = client->fClient.Watches(&made->fRoots);
    if (error == kOk)
      *watches = made.release();
    return error;
  });
}

size_t ostrevel_watches_count(const ostrevel_watches* watches) {
  return watches != nullptr ? watches->fRoots.size() : 0;
}

int32_t ostrevel_watches_root(const ostrevel_watches* watches, size_t index,
                              ostrevel_watched_root* root) {
  if (watches == nullptr || root == nullptr ||
      index >= watches->fRoots.size()) {
    return kBadValue;
  }
  const WatchedRoot& from = watches->fRoots[index];
  ostrevel_watched_root record = sized<ostrevel_watched_root>();
  record.whole = from.whole;
  record.lost = from.lost;
  record.directories = from.directories;
  record.files = from.files;
  record.memory = from.memory;
  // Borrowed from the list, so it holds until ostrevel_watches_free.
  record.path = from.path.c_str();
  copy_sized(record, root);
  return kOk;
}

void ostrevel_watches_free(ostrevel_watches* watches) {
  delete watches;
}

int32_t ostrevel_changes_since(ostrevel_client* client, const char* root,
                               const char* token, int32_t* status,
                               ostrevel_changes** changes) {
  return unless_out_of_memory(status_t(kNoMemory), [&]() -> int32_t {
    if (client == nullptr)
      return kNoInit;
    if (status == nullptr || changes == nullptr)
      return kBadValue;
    auto made = std::make_unique<ostrevel_changes>();
    status_t answer;
    status_t error =
        client->fClient.Changes(root, token, &answer, &made->fChanges);
    if (error != kOk)
      return error;
    *status = answer;
    // A status other than kOk leaves `*changes` unset although the function returns kOk, so a
    // caller must check the status before using or freeing it.
    if (answer == kOk)
      *changes = made.release();
    return kOk;
  });
}

// Never null: "" stands for a null list. The text belongs to the list and must be copied before
// ostrevel_changes_free if it is to serve a later ostrevel_changes_since.
const char* ostrevel_changes_token(const ostrevel_changes* changes) {
  return changes != nullptr ? changes->fChanges.token.c_str() : "";
}

// A caller has to ask this before it trusts a count of 0: decode_since_reply accepts `everything`
// only with no paths, so an empty list may mean that all may have changed.
int ostrevel_changes_everything(const ostrevel_changes* changes) {
  return changes != nullptr && changes->fChanges.everything;
}

size_t ostrevel_changes_count(const ostrevel_changes* changes) {
  return changes != nullptr ? changes->fChanges.paths.size() : 0;
}

int32_t ostrevel_changes_path(const ostrevel_changes* changes, size_t index,
                              ostrevel_changed_path* path) {
  if (changes == nullptr || path == nullptr ||
      index >= changes->fChanges.paths.size()) {
    return kBadValue;
  }
  const ChangedPath& from = changes->fChanges.paths[index];
  ostrevel_changed_path record = sized<ostrevel_changed_path>();
  record.flags = from.flags;
  // Borrowed from the list, so it holds until ostrevel_changes_free.
  record.path = from.path.c_str();
  copy_sized(record, path);
  return kOk;
}

void ostrevel_changes_free(ostrevel_changes* changes) {
  delete changes;
}

}  // extern "C"
