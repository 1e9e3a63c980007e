// Any body as a stat reply: decoded only when it is exactly 64 bytes, and
// then into the very values it carries; the record is left alone otherwise.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/Replies.h"
#include "wire/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrevel::status_t status = 12345;
  ostrevel::StatRecord record;
  record.ino = -7;
  ostrevel::status_t result =
      ostrevel::decode_stat_reply(data, size, &status, &record);
  if (size != sizeof(stat_reply)) {
    if (result != B_BAD_DATA || status != 12345 || record.ino != -7)
      abort();
    return 0;
  }
  if (result != B_OK)
    abort();
  stat_reply reply;
  memcpy(&reply, data, sizeof(reply));
  if (status != reply.status)
    abort();
  if (reply.status == B_OK) {
    if (record.ino != reply.stat.st_ino || record.size != reply.stat.st_size ||
        record.crtime != reply.stat.st_crtime) {
      abort();
    }
  } else if (record.ino != -7) {
    abort();
  }
  return 0;
}
