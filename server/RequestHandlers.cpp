#include "server/RequestHandlers.h"

#include <cstring>
#include <memory>
#include <new>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/Reference.h"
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

}  // namespace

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
