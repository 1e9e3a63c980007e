// Any body as a read-directory reply: never read past its end, and when
// accepted, a listing that accounts for every byte of it.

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
  std::vector<ostrevel::DirectoryEntry> entries;
  if (!decode_listing(ostrevel::decode_read_dir_reply, body, &status,
                      &entries)) {
    return 0;
  }

  int32 count;
  memcpy(&count, body.data() + offsetof(read_dir_reply, entry_count),
         sizeof(count));
  if (status != B_OK) {
    if (!entries.empty() || size != kEmptyReadDirReplySize || count != 0)
      abort();
    return 0;
  }
  if (count < 0 || entries.size() != size_t(count))
    abort();
  // Each record holds its name, its NUL and the fixed fields: the records
  // cannot need more bytes than the body has.
  size_t needed = kEmptyReadDirReplySize;
  for (const ostrevel::DirectoryEntry& entry : entries) {
    if (entry.name.find('\0') != std::string::npos)
      abort();
    needed += kDirentNameOffset + entry.name.size() + 1;
  }
  if (needed > size)
    abort();
  return 0;
}
