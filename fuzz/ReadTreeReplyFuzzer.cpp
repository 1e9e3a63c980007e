// Any body as a read-tree reply, as the client decodes it: decoded only when
// it has the shape docs/protocol.md gives, and then into the very
// directories, entries and records it carries; the outputs are left alone
// otherwise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/Replies.h"
#include "fuzz/TextAt.h"
#include "wire/Protocol.h"

namespace {

const ostrevel::status_t kUntouched = 12345;

// One entry as the wire carries it: its name, and the record's fixed part.
struct WireEntry {
  std::string name;
  ostrevel_full_dirent fields;
};

struct WireDirectory {
  std::string path;
  ostrevel::status_t status;
  std::vector<WireEntry> entries;
};

// What the format gives for one body: whether it is well formed, and then
// its status and its directories.
struct Model {
  bool wellFormed = false;
  ostrevel::status_t status = B_OK;
  std::vector<WireDirectory> tree;
};

bool same_time(const ostrevel::Timestamp& time,
               const platform::stat_time& wire) {
  return time.seconds == wire.tv_sec && time.nanoseconds == wire.tv_nsec;
}

// Whether `record` carries every field of `st`, or is all zero when the
// entry's status says there is no record.
bool same_record(const ostrevel::FullStatRecord& record,
                 const platform::full_stat& st, bool present) {
  platform::full_stat zero = {};
  const platform::full_stat& wire = present ? st : zero;
  return record.devMajor == wire.st_dev_major &&
         record.devMinor == wire.st_dev_minor &&
         record.ino == wire.st_ino &&
         record.mode == wire.st_mode && record.nlink == wire.st_nlink &&
         record.uid == wire.st_uid && record.gid == wire.st_gid &&
         record.size == wire.st_size && record.blocks == wire.st_blocks &&
         record.rdevMajor == wire.st_rdev_major &&
         record.rdevMinor == wire.st_rdev_minor &&
         record.blksize == wire.st_blksize &&
         record.hasBirthTime ==
             ((wire.st_flags & platform::kBirthTimeKnown) != 0) &&
         same_time(record.atime, wire.st_atim) &&
         same_time(record.mtime, wire.st_mtim) &&
         same_time(record.ctime, wire.st_ctim) &&
         same_time(record.btime, wire.st_btim);
}

// Reads `body` as docs/protocol.md describes the reply: the header, then
// `directory_count` directory records, each followed by its `count` entry
// records, nothing after the last; every record a multiple of 4 bytes that
// holds its name and NUL; the first directory ".", no directory path empty.
Model read_tree(const std::vector<uint8>& body) {
  Model model;
  tree_reply_header header;
  if (body.size() < sizeof(header))
    return model;
  memcpy(&header, body.data(), sizeof(header));
  if (header.status != B_OK) {
    // A failed request is its status alone.
    model.wellFormed = header.directory_count == 0 &&
                       header.entry_count == 0 &&
                       body.size() == sizeof(header);
    model.status = header.status;
    return model;
  }
  if (header.directory_count <= 0 || header.entry_count < 0)
    return model;
  const uint8* end = body.data() + body.size();
  const uint8* at = body.data() + sizeof(header);
  int64 entries = 0;
  for (int32 d = 0; d < header.directory_count; d++) {
    tree_directory record;
    if (end - at < ptrdiff_t(kTreeDirectoryPathOffset))
      return model;
    memcpy(&record, at, kTreeDirectoryPathOffset);
    WireDirectory directory;
    if (record.record_length % 4 != 0 ||
        record.record_length > uint64(end - at) ||
        record.record_length <= kTreeDirectoryPathOffset ||
        !text_at(at + kTreeDirectoryPathOffset, at + record.record_length,
                 &directory.path) ||
        directory.path.empty() || (d == 0 && directory.path != ".") ||
        record.count < 0 || (record.status != B_OK && record.count != 0)) {
      return model;
    }
    directory.status = record.status;
    at += record.record_length;
    entries += record.count;
    // No count is negative, so a sum already past the header's is wrong
    // whatever follows.
    if (entries > header.entry_count)
      return model;
    for (int32 e = 0; e < record.count; e++) {
      WireEntry entry;
      ostrevel_full_dirent& fields = entry.fields;
      if (end - at < ptrdiff_t(kFullDirentNameOffset))
        return model;
      memcpy(&fields, at, kFullDirentNameOffset);
      if (fields.d_reclen % 4 != 0 || fields.d_reclen > end - at ||
          fields.d_reclen <= kFullDirentNameOffset ||
          !text_at(at + kFullDirentNameOffset, at + fields.d_reclen,
                   &entry.name)) {
        return model;
      }
      at += fields.d_reclen;
      directory.entries.push_back(entry);
    }
    model.tree.push_back(directory);
  }
  model.wellFormed = at == end && entries == header.entry_count;
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read
  // past the end.
  const std::vector<uint8> body(data, data + size);
  ostrevel::status_t status = kUntouched;
  std::vector<ostrevel::TreeDirectory> tree(1);
  tree[0].path = "untouched";
  const ostrevel::status_t result =
      ostrevel::decode_read_tree_reply(body.data(), body.size(), &status,
                                       &tree);

  const Model model = read_tree(body);
  if (!model.wellFormed) {
    if (result != B_BAD_DATA || status != kUntouched || tree.size() != 1 ||
        tree[0].path != "untouched" || !tree[0].entries.empty()) {
      abort();
    }
    return 0;
  }
  if (result != B_OK || status != model.status ||
      tree.size() != model.tree.size()) {
    abort();
  }
  for (size_t d = 0; d < tree.size(); d++) {
    const ostrevel::TreeDirectory& got = tree[d];
    const WireDirectory& want = model.tree[d];
    if (got.path != want.path || got.status != want.status ||
        got.entries.size() != want.entries.size()) {
      abort();
    }
    for (size_t e = 0; e < got.entries.size(); e++) {
      const ostrevel::FullDirectoryEntry& entry = got.entries[e];
      const ostrevel_full_dirent& fields = want.entries[e].fields;
      if (entry.name != want.entries[e].name || entry.device != fields.d_dev ||
          entry.parentDevice != fields.d_pdev || entry.node != fields.d_ino ||
          entry.parentNode != fields.d_pino ||
          entry.status != fields.d_status ||
          !same_record(entry.record, fields.d_stat,
                       fields.d_status == B_OK)) {
        abort();
      }
    }
  }
  return 0;
}
