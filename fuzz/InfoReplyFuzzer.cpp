// Any body as an info reply: decoded only when its size is that of the
// counters it announces and its version is terminated, and then into the
// very values it carries, counters it does not send being -1; the record is
// left alone otherwise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/Replies.h"
#include "wire/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read
  // past the end.
  std::vector<uint8> body(data, data + size);
  ostrevel::ServerInfo info;
  info.version = "untouched";
  info.uptime = -7;
  const ostrevel::status_t result =
      ostrevel::decode_info_reply(body.data(), body.size(), &info);

  bool wellFormed = size >= kInfoReplyHeaderSize;
  info_reply header = {};
  if (wellFormed) {
    memcpy(&header, data, kInfoReplyHeaderSize);
    wellFormed = header.status == B_OK &&
                 (size - kInfoReplyHeaderSize) % sizeof(int64) == 0 &&
                 (size - kInfoReplyHeaderSize) / sizeof(int64) ==
                     header.counter_count &&
                 memchr(header.version, '\0', kInfoVersionSize) != nullptr;
  }
  if (!wellFormed) {
    if (result != B_BAD_DATA || info.version != "untouched" ||
        info.uptime != -7) {
      abort();
    }
    return 0;
  }
  if (result != B_OK || info.version != header.version)
    abort();
  const std::int64_t decoded[] = {
      info.uptime,          info.cachedNodes,
      info.cachedEntries,   info.completeDirectories,
      info.watchedNodes,    info.watchLimit,
      info.inotifyWatchLimit, info.openDescriptors,
      info.descriptorLimit, info.residentBytes,
      info.requestsServed,  info.notificationsApplied,
      info.rescans,         info.descriptorLimitHits,
      info.inotifyWatchLimitHits, info.watchedRoots,
      info.watchedRootNodes, info.journalRecords,
      info.journalBytes,    info.journalByteLimit,
  };
  static_assert(std::size(decoded) == kInfoCounterCount);
  for (size_t i = 0; i < kInfoCounterCount; i++) {
    int64 expected = -1;
    if (i < header.counter_count) {
      memcpy(&expected, data + kInfoReplyHeaderSize + i * sizeof(int64),
             sizeof(expected));
    }
    if (decoded[i] != expected)
      abort();
  }
  return 0;
}
