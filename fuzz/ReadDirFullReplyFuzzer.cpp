// Any body as a full read-directory reply: never read past its end, and
// when accepted, a listing whose records, walked by their lengths, account
// for every byte of it and carry the decoded names, nodes and statuses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/Replies.h"
#include "fuzz/ListingDecoding.h"
#include "wire/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read
  // past the end.
  std::vector<uint8> body(data, data + size);
  ostrevel::status_t status;
  std::vector<ostrevel::FullDirectoryEntry> entries;
  if (!decode_listing(ostrevel::decode_read_dir_full_reply, body, &status,
                      &entries)) {
    return 0;
  }

  full_reply_header header;
  memcpy(&header, body.data(), sizeof(header));
  if (status != header.status)
    abort();
  if (status != B_OK) {
    if (!entries.empty() || size != sizeof(header) || header.count != 0)
      abort();
    return 0;
  }
  if (header.count < 0 || entries.size() != size_t(header.count))
    abort();
  size_t offset = sizeof(header);
  for (const ostrevel::FullDirectoryEntry& entry : entries) {
    ostrevel_full_dirent fields;
    memcpy(&fields, body.data() + offset, kFullDirentNameOffset);
    const size_t room = fields.d_reclen - kFullDirentNameOffset;
    if (fields.d_reclen % 4 != 0 || entry.name.size() >= room ||
        memcmp(entry.name.data(), body.data() + offset + kFullDirentNameOffset,
               entry.name.size() + 1) != 0 ||
        entry.node != fields.d_ino || entry.parentNode != fields.d_pino ||
        entry.device != fields.d_dev || entry.status != fields.d_status) {
      abort();
    }
    if (fields.d_status == B_OK ? entry.record.ino != fields.d_stat.st_ino
                                : entry.record.ino != 0) {
      abort();
    }
    offset += fields.d_reclen;
  }
  if (offset != size)
    abort();
  return 0;
}
