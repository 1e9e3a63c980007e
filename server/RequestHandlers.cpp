#include "server/RequestHandlers.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <string>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/Reference.h"
#include "platform/base/PathNames.h"
#include "platform/kernel/OS.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "resolver/PathResolver.h"
#include "server/RequestKind.h"

namespace {

static_assert(offsetof(ostrevel_full_dirent, d_dev) ==
                      offsetof(ostrevel_dirent, d_dev) &&
                  offsetof(ostrevel_full_dirent, d_pdev) ==
                      offsetof(ostrevel_dirent, d_pdev) &&
                  offsetof(ostrevel_full_dirent, d_ino) ==
                      offsetof(ostrevel_dirent, d_ino) &&
                  offsetof(ostrevel_full_dirent, d_pino) ==
                      offsetof(ostrevel_dirent, d_pino) &&
                  offsetof(ostrevel_full_dirent, d_reclen) ==
                      offsetof(ostrevel_dirent, d_reclen),
              "both kinds of directory record start alike");

template <typename T>
void put_field(uint8* at, const T& value) {
  memcpy(at, &value, sizeof(value));
}

// Writes the fields that both kinds of directory record share, the entry's
// node, the listed directory and the record's length, and the name with its
// NUL at `nameOffset`; returns the length. Written in place: a listing
// writes thousands of them.
// REQUIRES: `record` has `length` zero bytes, enough for the name; the
// entry has a parent and a node.
size_t write_dirent_fields(uint8* record, Entry* entry, size_t nameOffset,
                           const char* name, size_t nameLength,
                           int32 length) REQUIRES(NodeManager::GetDefault()) {
  node_ref nodeRef = entry->GetNode()->GetNodeRef();
  node_ref parentRef = entry->GetParent()->GetNodeRef();
  put_field(record + offsetof(ostrevel_dirent, d_dev), nodeRef.device);
  put_field(record + offsetof(ostrevel_dirent, d_pdev), parentRef.device);
  put_field(record + offsetof(ostrevel_dirent, d_ino), nodeRef.node);
  put_field(record + offsetof(ostrevel_dirent, d_pino), parentRef.node);
  put_field(record + offsetof(ostrevel_dirent, d_reclen), uint16(length));
  memcpy(record + nameOffset, name, nameLength + 1);
  return size_t(length);
}

// The server's want of descriptors or watches is no answer of the file
// system's: what it cannot hold is left to the kernel (B_NOT_CACHED), which
// answers the caller as it would.
status_t answerable(status_t status) {
  return status == B_NO_MORE_FDS ? B_NOT_CACHED : status;
}

// The record of the node `path` leads to, every link followed: refreshed
// when stale, written only on B_OK.
template <typename Record>
status_t stat_path(PathResolver& resolver, const char* path, Record* st)
    REQUIRES(NodeManager::GetDefault()) {
  Node* node;
  status_t status = resolver.FindNode(path, true, &node);
  if (status != B_OK)
    return answerable(status);
  return answerable(node->GetStat(st));
}

template <typename Record>
status_t stat_path(const char* path, Record* st)
    REQUIRES(NodeManager::GetDefault()) {
  PathResolver resolver;
  return stat_path(resolver, path, st);
}

// Writes the record of `entry` at `record` and returns its length.
// REQUIRES: `record` has get_dirent_size() zero bytes; the entry has a
// parent and a node.
size_t write_dirent(uint8* record, Entry* entry)
    REQUIRES(NodeManager::GetDefault()) {
  const char* name = entry->GetName();
  return write_dirent_fields(record, entry, kDirentNameOffset, name,
                             strlen(name), get_dirent_size(name));
}

// Replaces `reply` with `size` zero bytes; false when they cannot be had.
bool zero_fill(std::vector<uint8>* reply, size_t size) {
  try {
    reply->assign(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Finds the directory a listing request names, reads it completely and
// hands it to `list`. Reading the directory looks names up and drops
// vanished ones, which may release objects; the directory is held across
// that and listed after it.
template <typename List>
status_t list_directory(const char* path, List list)
    REQUIRES(NodeManager::GetDefault()) {
  PathResolver resolver;
  Node* node;
  status_t status = resolver.FindNode(path, true, &node);
  if (status != B_OK)
    return answerable(status);
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr)
    return B_NOT_A_DIRECTORY;
  Reference<Directory> hold(directory);
  status = directory->ReadAllEntries();
  if (status != B_OK)
    return answerable(status);
  return list(directory);
}

void write_full_header(status_t status, int32 count,
                       std::vector<uint8>* reply) {
  full_reply_header header = {};
  header.status = status;
  header.count = count;
  memcpy(reply->data(), &header, sizeof(header));
}

// Writes the full record of `entry` at `record` and returns its length.
// REQUIRES: `record` has get_full_dirent_size() zero bytes; the entry has a
// parent and a node.
size_t write_full_dirent(uint8* record, Entry* entry)
    REQUIRES(NodeManager::GetDefault()) {
  const char* name = entry->GetName();
  const size_t length = strlen(name);
  platform::full_stat st;
  const status_t status = entry->GetNode()->GetStat(&st);
  put_field(record + offsetof(ostrevel_full_dirent, d_status), status);
  if (status == B_OK)
    put_field(record + offsetof(ostrevel_full_dirent, d_stat), st);
  // get_full_dirent_size() without a second strlen.
  return write_dirent_fields(record, entry, kFullDirentNameOffset, name,
                             length,
                             int32((kFullDirentNameOffset + length + 4) & ~3));
}

// The layout of a listing reply: its header, of `recordsOffset` bytes and
// written by `writeHeader` with the records' count; the records, each of
// `recordSize` bytes for its name and written by `writeRecord`; and the
// bytes after them, which make an empty listing `emptySize` bytes.
struct ListingLayout {
  size_t emptySize;
  size_t recordsOffset;
  void (*writeHeader)(int32 count, std::vector<uint8>* reply);
  int32 (*recordSize)(const char* name);
  size_t (*writeRecord)(uint8* record, Entry* entry);
};

const ListingLayout kPlainListing = {
    kEmptyReadDirReplySize, kReadDirReplyHeaderSize,
    [](int32 count, std::vector<uint8>* reply) {
      read_dir_reply header = {};
      header.status = B_OK;
      header.entry_count = count;
      memcpy(reply->data(), &header, kReadDirReplyHeaderSize);
    },
    get_dirent_size, write_dirent};

const ListingLayout kFullListing = {
    sizeof(full_reply_header), sizeof(full_reply_header),
    [](int32 count, std::vector<uint8>* reply) {
      write_full_header(B_OK, count, reply);
    },
    get_full_dirent_size, write_full_dirent};

// Replaces `reply` with the listing of `directory` in `layout`, in two
// passes over its list: one sizes the reply, the other fills it. Both see
// the same list: the lock is held, and refreshing a record in the filling
// pass changes no list. The reply is zero-filled first, so that reserved
// words and the padding after names leave the process as zeros.
status_t write_listing(Directory* directory, const ListingLayout& layout,
                       std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault()) {
  size_t size = layout.emptySize;
  int32 count = 0;
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = directory->GetNextEntry(entry)) {
    size += layout.recordSize(entry->GetName());
    count++;
  }
  if (!zero_fill(reply, size))
    return B_NO_MEMORY;
  layout.writeHeader(count, reply);

  size_t offset = layout.recordsOffset;
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = directory->GetNextEntry(entry)) {
    offset += layout.writeRecord(reply->data() + offset, entry);
  }
  return B_OK;
}

// The status and full record of one path of a many-stats request, looked
// up within the `steps` left to the request, which it spends.
stat_many_record stat_one(const StatManyPath& path, int64* steps)
    REQUIRES(NodeManager::GetDefault()) {
  stat_many_record record = {};
  if (!path.terminated) {
    // The message was cut, or the client forgot the terminator: the path
    // may be the start of the one meant, which could be another file.
    record.status = B_BAD_VALUE;
  } else if (size_t(path.end - path.start) > kMaxRequestPathLength) {
    record.status = B_NAME_TOO_LONG;
  } else if (*steps <= 0) {
    record.status = B_NOT_CACHED;
  } else {
    PathResolver resolver;
    resolver.SetStepLimit(*steps);
    platform::full_stat st;
    record.status = stat_path(resolver, path.start, &st);
    if (record.status == B_OK)
      record.stat = st;
    // A lookup stopped by the limit leaves none for the paths after it.
    *steps = resolver.Steps() > *steps ? 0 : *steps - resolver.Steps();
  }
  return record;
}

}  // namespace

status_t too_many_paths_status() {
  return platform::status_from_errno(E2BIG);
}

void make_stat_reply(const ostrevel_request& request,
                     std::vector<uint8>* reply) {
  // Zeroed so that a failed reply carries no bytes of this process.
  stat_reply record = {};
  platform::stat st;
  record.status = stat_path(request.path, &st);
  if (record.status == B_OK)
    record.stat = st;

  const uint8* bytes = reinterpret_cast<const uint8*>(&record);
  reply->assign(bytes, bytes + sizeof(record));
}

namespace {

// Replaces `reply` with the listing of the request's directory in
// `layout`, or with the status alone of a `command` reply when it cannot be
// listed.
void make_listing_reply(const ostrevel_request& request, int32 command,
                        const ListingLayout& layout, std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault()) {
  status_t status = list_directory(
      request.path,
      [&](Directory* directory) REQUIRES(NodeManager::GetDefault()) {
        return write_listing(directory, layout, reply);
      });
  if (status != B_OK)
    make_status_reply(command, status, reply);
}

}  // namespace

void make_read_dir_reply(const ostrevel_request& request,
                         std::vector<uint8>* reply) {
  make_listing_reply(request, kReadDirCommand, kPlainListing, reply);
}

void make_read_dir_full_reply(const ostrevel_request& request,
                              std::vector<uint8>* reply) {
  make_listing_reply(request, kReadDirFullCommand, kFullListing, reply);
}

namespace {

// One directory of a read-tree reply, held from its finding to the reply's
// writing: reading the ones after it may release objects.
struct TreeDirectory {
  explicit TreeDirectory(Directory* directory, std::string relative,
                         status_t status)
      : held(directory), path(std::move(relative)), status(status) {}
  Reference<Directory> held;
  std::string path;  // relative to the directory asked
  status_t status;   // of listing it; its entries are written on B_OK only
};

// Reads the tree under `top` depth first into `tree`, each directory
// before those below it and these in its listing's order. A directory the
// cache does not answer for is B_NOT_CACHED and not read; one not yet read
// whole once `slice` has passed is B_WOULD_BLOCK, not read, and neither is
// what is below it. Stops with tree_too_large_status() once the reply
// would exceed its bounds.
status_t read_tree(Directory* top, bigtime_t slice,
                   std::deque<TreeDirectory>* tree)
    REQUIRES(NodeManager::GetDefault()) {
  const bigtime_t start = system_time();
  // Directories found and not yet read, the next on top: held as those of
  // the tree are.
  std::deque<TreeDirectory> pending;
  pending.emplace_back(top, ".", B_OK);
  int64 entries = 0;
  while (!pending.empty()) {
    Directory* directory = pending.back().held.Get();
    std::string path = std::move(pending.back().path);
    status_t status = pending.back().status;
    tree->emplace_back(directory, std::move(path), status);
    pending.pop_back();
    TreeDirectory& found = tree->back();
    // Past the slice, a directory that is to be read from the file system
    // is left for a request of its own: the lock is not held longer.
    if (found.status == B_OK && tree->size() > 1 &&
        !directory->IsComplete() && system_time() - start >= slice) {
      found.status = B_WOULD_BLOCK;
    }
    if (found.status == B_OK)
      found.status = answerable(directory->ReadAllEntries());
    if (found.status != B_OK)
      continue;
    // Pushed last to first, so that the first is read next.
    struct Child {
      Directory* directory;
      std::string path;
      status_t status;
    };
    std::vector<Child> children;
    for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
         entry = directory->GetNextEntry(entry)) {
      entries++;
      Directory* child = dynamic_cast<Directory*>(entry->GetNode());
      if (child == nullptr || platform::is_dot_or_dotdot(entry->GetName()))
        continue;
      children.push_back(
          {child,
           found.path == "." ? std::string(entry->GetName())
                             : found.path + "/" + entry->GetName(),
           PathResolver::IsCacheable(entry) ? B_OK : B_NOT_CACHED});
    }
    if (entries > kMaxTreeEntries)
      return tree_too_large_status();
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      pending.emplace_back(child->directory, std::move(child->path),
                           child->status);
  }
  return B_OK;
}

// Writes the read-tree reply of `tree` into `reply`, sized first by the
// lists as they are now: no directory is read between the two passes.
// tree_too_large_status() for a reply past kMaxTreeReplySize.
status_t write_tree(const std::deque<TreeDirectory>& tree,
                    std::vector<uint8>* reply)
    REQUIRES(NodeManager::GetDefault()) {
  size_t size = sizeof(tree_reply_header);
  int64 entries = 0;
  for (const TreeDirectory& directory : tree) {
    size += get_tree_directory_size(directory.path.size());
    if (directory.status != B_OK)
      continue;
    for (Entry* entry = directory.held.Get()->GetFirstEntry();
         entry != nullptr;
         entry = directory.held.Get()->GetNextEntry(entry)) {
      size += get_full_dirent_size(entry->GetName());
      entries++;
    }
  }
  if (size > kMaxTreeReplySize)
    return tree_too_large_status();
  if (!zero_fill(reply, size))
    return B_NO_MEMORY;
  tree_reply_header header = {};
  header.status = B_OK;
  header.directory_count = int32(tree.size());
  header.entry_count = entries;
  memcpy(reply->data(), &header, sizeof(header));

  uint8* out = reply->data() + sizeof(header);
  for (const TreeDirectory& directory : tree) {
    uint8* record = out;
    const uint32 length = get_tree_directory_size(directory.path.size());
    out += length;
    int32 count = 0;
    if (directory.status == B_OK) {
      for (Entry* entry = directory.held.Get()->GetFirstEntry();
           entry != nullptr;
           entry = directory.held.Get()->GetNextEntry(entry)) {
        out += write_full_dirent(out, entry);
        count++;
      }
    }
    put_field(record + offsetof(tree_directory, record_length), length);
    put_field(record + offsetof(tree_directory, status), directory.status);
    put_field(record + offsetof(tree_directory, count), count);
    memcpy(record + kTreeDirectoryPathOffset, directory.path.c_str(),
           directory.path.size() + 1);
  }
  return B_OK;
}

}  // namespace

void make_read_tree_reply(const ostrevel_request& request,
                          std::vector<uint8>* reply, bigtime_t slice) {
  status_t status = list_directory(
      request.path,
      [&](Directory* top) REQUIRES(NodeManager::GetDefault()) {
        try {
          std::deque<TreeDirectory> tree;
          status_t read = read_tree(top, slice, &tree);
          return read == B_OK ? write_tree(tree, reply) : read;
        } catch (const std::bad_alloc&) {
          return status_t(B_NO_MEMORY);
        }
      });
  if (status != B_OK)
    make_status_reply(kReadTreeCommand, status, reply);
}

void make_stat_many_reply(const uint8* message, size_t size, status_t cut,
                          std::vector<uint8>* reply) {
  status_t refusal = B_OK;
  if (cut != B_OK)
    refusal = cut;
  else if (size <= kStatManyHeaderSize)
    refusal = B_BAD_VALUE;
  if (refusal != B_OK) {
    make_status_reply(kStatManyCommand, refusal, reply);
    return;
  }
  const char* paths =
      reinterpret_cast<const char*>(message) + kStatManyHeaderSize;
  const char* end = reinterpret_cast<const char*>(message) + size;

  size_t count = 0;
  for (const char* at = paths; at < end; count++) {
    const StatManyPath path = next_stat_many_path(at, end);
    at = path.terminated ? path.end + 1 : end;
  }
  if (count > kMaxStatManyPaths) {
    make_status_reply(kStatManyCommand, too_many_paths_status(), reply);
    return;
  }
  if (!zero_fill(reply, sizeof(full_reply_header) +
                            count * sizeof(stat_many_record))) {
    make_status_reply(kStatManyCommand, B_NO_MEMORY, reply);
    return;
  }
  write_full_header(B_OK, int32(count), reply);

  uint8* out = reply->data() + sizeof(full_reply_header);
  int64 steps = kStatManySteps;
  for (const char* at = paths; at < end; out += sizeof(stat_many_record)) {
    const StatManyPath path = next_stat_many_path(at, end);
    const stat_many_record record = stat_one(path, &steps);
    memcpy(out, &record, sizeof(record));
    at = path.terminated ? path.end + 1 : end;
  }
}

void make_stat_table_reply(StatPublisher& publisher, std::vector<uint8>* reply,
                           platform::FileDescriptor* memory) {
  stat_table_reply record = {};
  record.status = publisher.Share(memory, &record.generation);
  if (record.status != B_OK) {
    record.generation = 0;
    if (record.status != B_NO_MORE_FDS)
      record.status = B_UNSUPPORTED;
  }
  const uint8* bytes = reinterpret_cast<const uint8*>(&record);
  reply->assign(bytes, bytes + sizeof(record));
}

void make_event_probe_reply(std::vector<uint8>* reply,
                            platform::FileDescriptor* probe) {
  event_probe_reply record = {};
  record.status = open_node_monitoring_probe(probe);
  if (record.status != B_OK) {
    probe->Reset();
    if (record.status != B_NO_MORE_FDS)
      record.status = B_UNSUPPORTED;
  }
  const uint8* bytes = reinterpret_cast<const uint8*>(&record);
  reply->assign(bytes, bytes + sizeof(record));
}

StatManyPath next_stat_many_path(const char* at, const char* end) {
  const char* terminator =
      static_cast<const char*>(memchr(at, '\0', end - at));
  if (terminator == nullptr)
    return {at, end, false};
  return {at, terminator, true};
}

size_t status_reply_size(int32 command) {
  const RequestKind* kind = find_request_kind(command);
  return kind != nullptr ? kind->statusReplySize : sizeof(full_reply_header);
}

void make_status_reply(int32 command, status_t status,
                       std::vector<uint8>* reply) {
  size_t size = status_reply_size(command);
  // Within the capacity every reply buffer is given first: no allocation.
  reply->assign(size, 0);
  memcpy(reply->data(), &status, sizeof(status));
}
