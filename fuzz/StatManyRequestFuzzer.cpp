// Any message on the request port as a many-stats request: its paths, as
// the server splits them, lie back to back within the bytes received, hold
// no NUL, end at a NUL or at the message's end (only the last one), and
// are one per NUL and one more for bytes after the last NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/RequestHandlers.h"
#include "wire/Protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read
  // past the end.
  std::vector<char> message(data, data + size);
  if (size <= kStatManyHeaderSize)
    return 0;
  const char* const end = message.data() + size;

  size_t count = 0;
  const char* at = message.data() + kStatManyHeaderSize;
  while (at < end) {
    const StatManyPath path = next_stat_many_path(at, end);
    count++;
    if (path.start != at || path.end < at || path.end > end ||
        memchr(path.start, '\0', path.end - path.start) != nullptr) {
      abort();
    }
    if (path.terminated) {
      if (path.end == end || *path.end != '\0')
        abort();
      at = path.end + 1;
    } else {
      if (path.end != end)
        abort();
      at = end;
    }
  }
  if (at != end)
    abort();

  size_t expected = 0;
  for (size_t i = kStatManyHeaderSize; i < size; i++)
    expected += data[i] == '\0';
  if (data[size - 1] != '\0')
    expected++;
  if (count != expected)
    abort();
  return 0;
}
