// Any stat-table reply and any region it hands over, as the client takes
// them: a body is decoded only when it has the reply's size, its generation
// read only with B_OK; a region is mapped only when it holds a table of
// this layout and the generation the reply gave; and any path looked up in
// a mapped region, whatever its bytes, reads nothing outside it, and only a
// mapped one answers (a record, or that the path names nothing).
//
// The input: one byte of the body's length, the body, one byte of the
// region's size in pages, then the region's first bytes (the rest zero).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/Replies.h"
#include "platform/kernel/SharedMemory.h"
#include "wire/Protocol.h"
#include "wire/StatTable.h"

namespace {

// The most pages a fuzzed region has: room for tables of a few hundred
// slots, and for capacities that claim more than there is.
constexpr size_t kMaxPages = 64;

const std::string kPaths[] = {
    "/",
    "/a",
    "/a/b",
    "//a/./b/../c",
    "/" + std::string(StatTable::kInlineNameLength + 5, 'n'),
    "/d/" + std::string(StatTable::kMaxNameLength, 'l'),
    "/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const size_t bodySize = std::min<size_t>(data[0], size - 1);
  // A copy of exactly the body's bytes, so that AddressSanitizer sees any
  // read past its end.
  std::vector<uint8> body(data + 1, data + 1 + bodySize);
  data += 1 + bodySize;
  size -= 1 + bodySize;

  status_t status = 12345;
  uint64 generation = 777;
  const status_t decoded = ostrevel::decode_stat_table_reply(
      body.data(), body.size(), &status, &generation);
  if (bodySize != sizeof(stat_table_reply)) {
    if (decoded != B_BAD_DATA || status != 12345 || generation != 777)
      abort();
    return 0;
  }
  stat_table_reply reply;
  memcpy(&reply, body.data(), sizeof(reply));
  if (decoded != B_OK || status != reply.status ||
      generation != (reply.status == B_OK ? reply.generation : 777)) {
    abort();
  }
  if (size < 1)
    return 0;

  const size_t pages = 1 + data[0] % kMaxPages;
  data++;
  size--;
  platform::SharedMemory region;
  if (region.Create("stat-table-fuzz", pages * 4096) != B_OK)
    return 0;
  memcpy(region.Address(), data, std::min(size, region.Size()));

  platform::SharedMemory mapping;
  StatTable table;
  const status_t mapped = ostrevel::map_stat_table(
      region.ReaderDescriptor(), reply.generation, &mapping, &table);
  uint64 header[2] = {};
  memcpy(header, region.Address(), sizeof(header));
  const bool layout =
      header[0] == (uint64(StatTable::kMagic) | uint64(StatTable::kVersion)
                                                    << 32);
  if (mapped == B_OK) {
    if (!layout || table.Generation() != reply.generation ||
        mapping.Size() != region.Size()) {
      abort();
    }
  } else if (mapped != B_BAD_DATA || mapping.IsValid()) {
    abort();
  }
  // Never mapped, a table answers nothing and never says it is settled.
  if (mapped != B_OK && table.IsSettled())
    abort();
  for (const std::string& path : kPaths) {
    platform::full_stat record;
    const status_t found = table.Lookup(path.c_str(), &record);
    if (found != B_OK && found != B_ENTRY_NOT_FOUND &&
        found != B_NAME_NOT_FOUND) {
      abort();
    }
    if (found != B_NAME_NOT_FOUND && mapped != B_OK)
      abort();
  }
  // No descriptor: nothing is mapped.
  if (ostrevel::map_stat_table(platform::FileDescriptor(), reply.generation,
                               &mapping, &table) != B_BAD_DATA) {
    abort();
  }
  return 0;
}
