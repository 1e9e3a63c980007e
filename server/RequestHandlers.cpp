#include "server/RequestHandlers.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "platform/kernel/OS.h"
#include "resolver/PathResolver.h"

namespace {

const int32 kReplyCode = 0;

// The 16-byte read-directory reply that carries only a status.
status_t write_read_dir_status(port_id port, status_t status) {
  read_dir_reply reply = {};
  reply.status = status;
  return write_port(port, kReplyCode, &reply, sizeof(reply));
}

// Writes the record of `entry` at `record` and returns its length.
// REQUIRES: `record` has get_dirent_size() zero bytes; the entry has a
// parent and a node.
size_t write_dirent(uint8* record, Entry* entry) {
  const char* name = entry->GetName();
  node_ref nodeRef = entry->GetNode()->GetNodeRef();
  node_ref parentRef = entry->GetParent()->GetNodeRef();

  ostrevel_dirent fields = {};
  fields.d_dev = nodeRef.device;
  fields.d_pdev = parentRef.device;
  fields.d_ino = nodeRef.node;
  fields.d_pino = parentRef.node;
  fields.d_reclen = uint16(get_dirent_size(name));
  memcpy(record, &fields, kDirentNameOffset);
  memcpy(record + kDirentNameOffset, name, strlen(name) + 1);
  return fields.d_reclen;
}

// The directory a listing request names, read completely.
status_t find_directory(const char* path, Directory** _directory) {
  PathResolver resolver;
  Node* node;
  status_t status = resolver.FindNode(path, true, &node);
  if (status != B_OK)
    return status;
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == NULL)
    return B_NOT_A_DIRECTORY;
  status = directory->ReadAllEntries();
  if (status != B_OK)
    return status;
  *_directory = directory;
  return B_OK;
}

// Makes `reply` `size` zero bytes, so that nothing of this process leaves
// in a field or padding that is not written. False when the memory is not
// there.
bool assign_zeroed(std::vector<uint8>* reply, size_t size) {
  try {
    reply->assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// The 8-byte reply of the full-record requests that carries only `status`.
void make_full_status_reply(status_t status, std::vector<uint8>* reply) {
  full_reply_header header = {};
  header.status = status;
  const uint8* bytes = reinterpret_cast<const uint8*>(&header);
  reply->assign(bytes, bytes + sizeof(header));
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
size_t write_full_dirent(uint8* record, Entry* entry) {
  const char* name = entry->GetName();
  Node* node = entry->GetNode();
  node_ref nodeRef = node->GetNodeRef();
  node_ref parentRef = entry->GetParent()->GetNodeRef();

  ostrevel_full_dirent fields = {};
  fields.d_dev = nodeRef.device;
  fields.d_pdev = parentRef.device;
  fields.d_ino = nodeRef.node;
  fields.d_pino = parentRef.node;
  fields.d_reclen = uint16(get_full_dirent_size(name));
  platform::full_stat st;
  fields.d_status = node->GetStat(&st);
  if (fields.d_status == B_OK)
    fields.d_stat = st;
  memcpy(record, &fields, kFullDirentNameOffset);
  memcpy(record + kFullDirentNameOffset, name, strlen(name) + 1);
  return fields.d_reclen;
}

// The status and full record of one path of a many-stats request, the
// path's bytes being [path, end) and terminated at `end` when `terminated`.
stat_many_record stat_one(const char* path, const char* end,
                          bool terminated) {
  stat_many_record record = {};
  if (!terminated) {
    // The message was cut, or the client forgot the terminator: the
    // path may be a prefix of the one meant, which could be another file.
    record.status = B_BAD_VALUE;
  } else if (size_t(end - path) > kMaxRequestPathLength) {
    record.status = B_NAME_TOO_LONG;
  } else {
    PathResolver resolver;
    Node* node;
    platform::full_stat st;
    record.status = resolver.FindNode(path, true, &node);
    if (record.status == B_OK)
      record.status = node->GetStat(&st);
    if (record.status == B_OK)
      record.stat = st;
  }
  return record;
}

}  // namespace

status_t too_many_paths_status() {
  return platform::status_from_errno(E2BIG);
}

status_t handle_stat_request(ostrevel_request& request) {
  // Zeroed so that a failed reply carries no bytes of this process.
  stat_reply reply = {};

  PathResolver resolver;
  Node* node;
  status_t status = resolver.FindNode(request.path, true, &node);
  if (status == B_OK)
    status = node->GetStat(&reply.stat);
  if (status != B_OK)
    memset(&reply.stat, 0, sizeof(reply.stat));
  reply.status = status;

  return write_port(request.reply_port, kReplyCode, &reply, sizeof(reply));
}

status_t handle_read_dir_request(ostrevel_request& request) {
  Directory* directory = NULL;
  status_t status = find_directory(request.path, &directory);

  // Sizing pass. Both passes see the same list: the lock is held and
  // nothing in between changes the cache.
  size_t size = kEmptyReadDirReplySize;
  int32 count = 0;
  if (status == B_OK) {
    for (Entry* entry = directory->GetFirstEntry(); entry != NULL;
         entry = directory->GetNextEntry(entry)) {
      size += get_dirent_size(entry->GetName());
      count++;
    }
  }

  // Zero-filled: the reserved words and the padding after names leave the
  // process as zeros.
  std::unique_ptr<uint8[]> buffer(new (std::nothrow) uint8[size]());
  if (!buffer)
    return write_read_dir_status(request.reply_port, B_NO_MEMORY);

  read_dir_reply header = {};
  header.status = status;
  header.entry_count = count;
  memcpy(buffer.get(), &header, kReadDirReplyHeaderSize);

  // Filling pass.
  if (status == B_OK) {
    size_t offset = kReadDirReplyHeaderSize;
    for (Entry* entry = directory->GetFirstEntry(); entry != NULL;
         entry = directory->GetNextEntry(entry)) {
      offset += write_dirent(buffer.get() + offset, entry);
    }
  }

  status_t result = write_port(request.reply_port, kReplyCode, buffer.get(),
                               size);
  // A listing the port refused still gets an answer, so that the client
  // learns why instead of waiting; a reply port that is gone refuses this
  // one too.
  if (result != B_OK && size > kEmptyReadDirReplySize)
    write_read_dir_status(request.reply_port, result);
  return result;
}

void make_read_dir_full_reply(const ostrevel_request& request,
                              std::vector<uint8>* reply) {
  Directory* directory;
  status_t status = find_directory(request.path, &directory);
  if (status != B_OK) {
    make_full_status_reply(status, reply);
    return;
  }

  // Sizing pass. Both passes see the same list: the lock is held, and
  // refreshing a record in the filling pass changes no list.
  size_t size = sizeof(full_reply_header);
  int32 count = 0;
  for (Entry* entry = directory->GetFirstEntry(); entry != NULL;
       entry = directory->GetNextEntry(entry)) {
    size += get_full_dirent_size(entry->GetName());
    count++;
  }
  if (!assign_zeroed(reply, size)) {
    make_full_status_reply(B_NO_MEMORY, reply);
    return;
  }
  write_full_header(B_OK, count, reply);

  // Filling pass.
  size_t offset = sizeof(full_reply_header);
  for (Entry* entry = directory->GetFirstEntry(); entry != NULL;
       entry = directory->GetNextEntry(entry)) {
    offset += write_full_dirent(reply->data() + offset, entry);
  }
}

void make_stat_many_reply(const uint8* message, size_t size, status_t cut,
                          std::vector<uint8>* reply) {
  if (cut != B_OK) {
    make_full_status_reply(cut, reply);
    return;
  }
  if (size < kStatManyHeaderSize) {
    make_full_status_reply(B_BAD_VALUE, reply);
    return;
  }
  const char* paths =
      reinterpret_cast<const char*>(message) + kStatManyHeaderSize;
  const char* end = reinterpret_cast<const char*>(message) + size;
  if (paths == end) {
    make_full_status_reply(B_BAD_VALUE, reply);
    return;
  }

  // Each NUL ends a path; bytes after the last one are one more path,
  // unterminated.
  size_t count = 0;
  for (const char* at = paths; at < end; count++) {
    const void* terminator = memchr(at, '\0', end - at);
    at = terminator != NULL ? static_cast<const char*>(terminator) + 1 : end;
  }
  if (count > kMaxStatManyPaths) {
    make_full_status_reply(too_many_paths_status(), reply);
    return;
  }
  if (!assign_zeroed(reply, sizeof(full_reply_header) +
                                count * sizeof(stat_many_record))) {
    make_full_status_reply(B_NO_MEMORY, reply);
    return;
  }
  write_full_header(B_OK, int32(count), reply);

  uint8* out = reply->data() + sizeof(full_reply_header);
  for (const char* at = paths; at < end; out += sizeof(stat_many_record)) {
    const char* terminator =
        static_cast<const char*>(memchr(at, '\0', end - at));
    stat_many_record record =
        terminator != NULL ? stat_one(at, terminator, true)
                           : stat_one(at, end, false);
    memcpy(out, &record, sizeof(record));
    at = terminator != NULL ? terminator + 1 : end;
  }
}
