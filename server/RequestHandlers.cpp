#include "server/RequestHandlers.h"

#include <cstring>
#include <new>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/Reference.h"
#include "platform/kernel/OS.h"
#include "resolver/PathResolver.h"

namespace {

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

// Replaces `reply` with `size` zero bytes; false when they cannot be had.
bool zero_fill(std::vector<uint8>* reply, size_t size) {
  try {
    reply->assign(size, 0);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

void make_stat_reply(const ostrevel_request& request,
                     std::vector<uint8>* reply) {
  // Zeroed so that a failed reply carries no bytes of this process.
  stat_reply record = {};

  PathResolver resolver;
  Node* node;
  status_t status = resolver.FindNode(request.path, true, &node);
  if (status == B_OK)
    status = node->GetStat(&record.stat);
  if (status != B_OK)
    memset(&record.stat, 0, sizeof(record.stat));
  record.status = status;

  const uint8* bytes = reinterpret_cast<const uint8*>(&record);
  reply->assign(bytes, bytes + sizeof(record));
}

void make_read_dir_reply(const ostrevel_request& request,
                         std::vector<uint8>* reply) {
  PathResolver resolver;
  Node* node;
  Directory* directory = NULL;
  status_t status = resolver.FindNode(request.path, true, &node);
  if (status == B_OK) {
    directory = dynamic_cast<Directory*>(node);
    if (directory == NULL)
      status = B_NOT_A_DIRECTORY;
  }
  // Reading the directory looks names up and drops vanished ones, which may
  // release objects; the directory is listed after that.
  Reference<Directory> hold(directory);
  if (status == B_OK)
    status = directory->ReadAllEntries();
  if (status != B_OK) {
    make_status_reply(kReadDirCommand, status, reply);
    return;
  }

  // Sizing pass. Both passes see the same list: the lock is held and
  // nothing in between changes the cache.
  size_t size = kEmptyReadDirReplySize;
  int32 count = 0;
  for (Entry* entry = directory->GetFirstEntry(); entry != NULL;
       entry = directory->GetNextEntry(entry)) {
    size += get_dirent_size(entry->GetName());
    count++;
  }

  // Zero-filled: the reserved words and the padding after names leave the
  // process as zeros.
  if (!zero_fill(reply, size)) {
    make_status_reply(kReadDirCommand, B_NO_MEMORY, reply);
    return;
  }
  read_dir_reply header = {};
  header.status = B_OK;
  header.entry_count = count;
  memcpy(reply->data(), &header, kReadDirReplyHeaderSize);

  // Filling pass.
  size_t offset = kReadDirReplyHeaderSize;
  for (Entry* entry = directory->GetFirstEntry(); entry != NULL;
       entry = directory->GetNextEntry(entry)) {
    offset += write_dirent(reply->data() + offset, entry);
  }
}

void make_status_reply(int32 command, status_t status,
                       std::vector<uint8>* reply) {
  size_t size = command == kStatCommand ? sizeof(stat_reply)
                                        : kEmptyReadDirReplySize;
  // Within the capacity every reply buffer is given first: no allocation.
  reply->assign(size, 0);
  memcpy(reply->data(), &status, sizeof(status));
}
