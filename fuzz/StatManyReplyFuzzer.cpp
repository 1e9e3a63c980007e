// Any body as a many-stats reply for a request of any number of paths:
// decoded only when it is an error alone or one record per path, and then
// into the very statuses and records it carries; the results are left alone
// otherwise.
//
// Input: one byte, the number of paths the request carried, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/Replies.h"
#include "wire/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const size_t expected = data[0];
  // A copy of exactly the body's bytes, so that AddressSanitizer sees any
  // read past the end.
  std::vector<uint8> body(data + 1, data + size);
  ostrevel::status_t status = 12345;
  std::vector<ostrevel::PathStat> results(1);
  results[0].status = 12345;
  const ostrevel::status_t result = ostrevel::decode_stat_many_reply(
      body.data(), body.size(), expected, &status, &results);

  bool wellFormed = body.size() >= sizeof(full_reply_header);
  full_reply_header header = {};
  if (wellFormed) {
    memcpy(&header, body.data(), sizeof(header));
    if (header.status != B_OK) {
      wellFormed = header.count == 0 && body.size() == sizeof(header);
    } else {
      wellFormed = header.count >= 0 && size_t(header.count) == expected &&
                   body.size() ==
                       sizeof(header) + expected * sizeof(stat_many_record);
    }
  }
  if (!wellFormed) {
    if (result != B_BAD_DATA || status != 12345 || results.size() != 1 ||
        results[0].status != 12345) {
      abort();
    }
    return 0;
  }
  if (result != B_OK || status != header.status ||
      results.size() != size_t(header.count)) {
    abort();
  }
  for (size_t i = 0; i < results.size(); i++) {
    stat_many_record record;
    memcpy(&record,
           body.data() + sizeof(header) + i * sizeof(stat_many_record),
           sizeof(record));
    const ostrevel::FullStatRecord& decoded = results[i].record;
    if (results[i].status != record.status)
      abort();
    if (record.status == B_OK) {
      if (decoded.ino != record.stat.st_ino ||
          decoded.size != record.stat.st_size ||
          decoded.devMinor != record.stat.st_dev_minor) {
        abort();
      }
    } else if (decoded.ino != 0 || decoded.size != 0 || decoded.mode != 0) {
      abort();
    }
  }
  return 0;
}
