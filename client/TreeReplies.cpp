// The decoder of the read-tree reply (docs/protocol.md, "Read-tree request
// and reply").
#include <cstring>

#include "client/Replies.h"
#include "wire/Protocol.h"

namespace ostrevel {

namespace {

// The entry record at `at`, of at most `left` bytes, into `*entry`; its
// length, or 0 when it is malformed.
size_t decode_tree_entry(const uint8* at, size_t left,
                         FullDirectoryEntry* entry) {
  ostrevel_full_dirent fields;
  // The shortest record is the fixed fields and the terminator of a name; less cannot even be
  // copied below.
  if (left < kFullDirentNameOffset + 1)
    return 0;
  memcpy(&fields, at, kFullDirentNameOffset);
  const size_t length = fields.d_reclen;
  // The lower bound keeps a valid length from being 0, the mark of a malformed record, and makes
  // the caller's offset advance with each entry.
  if (length < kFullDirentNameOffset + 1 || length % 4 != 0 || length > left)
    return 0;
  const char* name = reinterpret_cast<const char*>(at) + kFullDirentNameOffset;
  // The search stops at the end of this record, not of the body, so a name cannot run on into the
  // next record.
  const void* end = memchr(name, '\0', length - kFullDirentNameOffset);
  if (end == nullptr)
    return 0;
  entry->name.assign(name, static_cast<const char*>(end) - name);
  entry->device = fields.d_dev;
  entry->parentDevice = fields.d_pdev;
  entry->node = fields.d_ino;
  entry->parentNode = fields.d_pino;
  entry->status = fields.d_status;
  // With an error status the record's bytes are ignored and the caller gets a default record.
  entry->record = fields.d_status == B_OK ? full_record(fields.d_stat)
                                          : FullStatRecord();
  return length;
}

}  // namespace

// Goes through the body once, each directory record followed by its own entries. The result is
// built in a local vector, so a fault found late leaves `*status` and `*tree` as they were.
status_t decode_read_tree_reply(const uint8* body, size_t size,
                                status_t* status,
                                std::vector<TreeDirectory>* tree) {
  tree_reply_header header;
  if (size < sizeof(header))
    return B_BAD_DATA;
  memcpy(&header, body, sizeof(header));
  if (header.directory_count < 0 || header.entry_count < 0)
    return B_BAD_DATA;
  if (header.status != B_OK) {
    // A refusal is the header alone; counts or bytes after it make the reply malformed.
    if (header.directory_count != 0 || header.entry_count != 0 ||
        size != sizeof(header)) {
      return B_BAD_DATA;
    }
    *status = header.status;
    tree->clear();
    return B_OK;
  }
  // Each directory takes 16 bytes at least, each entry 148: a count beyond
  // that is malformed, and is never reserved for.
  const size_t left = size - sizeof(header);
  // The casts are sound because negative counts were refused above. At least one directory is
  // required, which `decoded.front()` at the end relies on.
  if (header.directory_count == 0 ||
      size_t(header.directory_count) > left / 16 ||
      uint64(header.entry_count) > left / 148) {
    return B_BAD_DATA;
  }
  std::vector<TreeDirectory> decoded(size_t(header.directory_count));
  size_t offset = sizeof(header);
  int64 entries = 0;
  for (TreeDirectory& directory : decoded) {
    tree_directory record;
    // `size - offset` cannot wrap: `offset` grows only by lengths already checked against what was
    // left.
    if (size - offset < kTreeDirectoryPathOffset + 1)
      return B_BAD_DATA;
    memcpy(&record, body + offset, kTreeDirectoryPathOffset);
    const char* path =
        reinterpret_cast<const char*>(body) + offset + kTreeDirectoryPathOffset;
    // The length is checked before it bounds the search for the terminator, and the count before
    // it is cast to size_t. A directory that could not be listed must have no entries.
    if (record.record_length % 4 != 0 ||
        record.record_length < kTreeDirectoryPathOffset + 1 ||
        record.record_length > size - offset || record.count < 0 ||
        (record.status != B_OK && record.count != 0)) {
      return B_BAD_DATA;
    }
    const void* end =
        memchr(path, '\0', record.record_length - kTreeDirectoryPathOffset);
    if (end == nullptr || end == path)
      return B_BAD_DATA;
    directory.path.assign(path, static_cast<const char*>(end) - path);
    directory.status = record.status;
    offset += record.record_length;
    entries += record.count;
    // Checked before the resize, so the entries allocated never exceed the header's count, which
    // the body's size has bounded.
    if (entries > header.entry_count)
      return B_BAD_DATA;
    directory.entries.resize(size_t(record.count));
    for (FullDirectoryEntry& entry : directory.entries) {
      const size_t length =
          decode_tree_entry(body + offset, size - offset, &entry);
      if (length == 0)
        return B_BAD_DATA;
      offset += length;
    }
  }
  // Catches bytes left after the last record, and records that hold fewer entries than the header
  // declares.
  if (offset != size || entries != header.entry_count ||
      decoded.front().path != ".") {
    return B_BAD_DATA;
  }
  *status = B_OK;
  *tree = std::move(decoded);
  return B_OK;
}

}  // namespace ostrevel
