// Any body as one of the watched roots' replies (watch, unwatch, watches,
// since), as the client decodes them: decoded only when it has the shape
// docs/protocol.md gives, and then into the very values it carries; the
// outputs are left alone otherwise.
//
// Input: one byte that picks the reply (its value modulo 4), then the body.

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

// Preset before each decode that gives a status, so that a refused body shows any write to it.
const ostrevel::status_t kUntouched = 12345;

// Works out from the raw bytes whether the body is well formed, then compares that with what the
// decoder did, so both kinds of disagreement abort: a malformed body decoded and a well-formed one
// refused.
void check_watch(const std::vector<uint8>& body) {
  ostrevel::status_t status = kUntouched;
  ostrevel::WatchProgress progress;
  progress.token = "untouched";
  const ostrevel::status_t result = ostrevel::decode_watch_reply(
      body.data(), body.size(), &status, &progress);

  watch_reply reply = {};
  std::string token;
  bool wellFormed = body.size() == sizeof(reply);
  if (wellFormed) {
    memcpy(&reply, body.data(), sizeof(reply));
    // The text must end inside the token's own field. A token whose bytes are all non-zero makes
    // the body malformed although its size is right.
    const uint8* tokenAt = body.data() + offsetof(watch_reply, token);
    wellFormed = text_at(tokenAt, tokenAt + sizeof(reply.token), &token) &&
                 reply.limit >= kLimitNone &&
                 reply.limit <= kLimitInotifyWatches;
  }
  if (!wellFormed) {
    if (result != B_BAD_DATA || status != kUntouched ||
        progress.token != "untouched") {
      abort();
    }
    return;
  }
  // With kLimitNone the body's limit_value is ignored and -1 is expected in its place.
  const int64 limitValue = reply.limit == kLimitNone ? -1 : reply.limit_value;
  // The result tells that the body was decoded, the status what the reply says, so the fields are
  // compared even with a failed status. A done of 2 reads as true just as 1 does.
  if (result != B_OK || status != reply.status ||
      progress.done != (reply.done != 0) ||
      progress.directories != reply.directories ||
      progress.files != reply.files || progress.memory != reply.memory ||
      progress.token != token || int(progress.limit) != reply.limit ||
      progress.limitValue != limitValue) {
    abort();
  }
}

void check_unwatch(const std::vector<uint8>& body) {
  ostrevel::status_t status = kUntouched;
  const ostrevel::status_t result =
      ostrevel::decode_unwatch_reply(body.data(), body.size(), &status);
  // An unwatch reply is a watches header alone: any status, but a count of zero.
  watches_reply_header header = {};
  bool wellFormed = body.size() == sizeof(header);
  if (wellFormed) {
    memcpy(&header, body.data(), sizeof(header));
    wellFormed = header.count == 0;
  }
  if (!wellFormed) {
    if (result != B_BAD_DATA || status != kUntouched)
      abort();
    return;
  }
  if (result != B_OK || status != header.status)
    abort();
}

// This decoder has no status output: a failed reply's own status comes back as the result, so a
// reply that carries B_BAD_DATA looks the same as a malformed body.
void check_watches(const std::vector<uint8>& body) {
  // One root is there beforehand, so that a refused body shows if the list was cleared or added
  // to.
  std::vector<ostrevel::WatchedRoot> roots(1);
  roots[0].path = "untouched";
  const ostrevel::status_t result =
      ostrevel::decode_watches_reply(body.data(), body.size(), &roots);
  auto untouched = [&] {
    return roots.size() == 1 && roots[0].path == "untouched";
  };

  watches_reply_header header = {};
  if (body.size() < sizeof(header)) {
    if (result != B_BAD_DATA || !untouched())
      abort();
    return;
  }
  memcpy(&header, body.data(), sizeof(header));
  if (header.status != B_OK) {
    // A failed request is its status alone.
    const ostrevel::status_t expected =
        header.count == 0 && body.size() == sizeof(header) ? header.status
                                                           : B_BAD_DATA;
    if (result != expected || !untouched())
      abort();
    return;
  }
  // Each record: its fixed part, then its path and NUL inside its length.
  std::vector<ostrevel::WatchedRoot> expected;
  const uint8* end = body.data() + body.size();
  size_t offset = sizeof(header);
  bool wellFormed = true;
  for (uint32 i = 0; i < header.count && wellFormed; i++) {
    watches_record record;
    // The subtraction can't wrap: offset starts within the body, and the loop goes on only after a
    // record_length that fits in what was left.
    if (body.size() - offset < sizeof(record)) {
      wellFormed = false;
      break;
    }
    memcpy(&record, body.data() + offset, sizeof(record));
    ostrevel::WatchedRoot root;
    // The length must exceed the fixed part, which leaves room for at least the NUL; an empty path
    // passes. The length is checked against the body before text_at uses it as a bound. Bytes
    // between the NUL and the record's end are ignored.
    wellFormed = record.record_length > sizeof(record) &&
                 record.record_length <= body.size() - offset &&
                 text_at(body.data() + offset + sizeof(record),
                         body.data() + offset + record.record_length,
                         &root.path);
    // Only the two low bits are read: flags of 3 set both whole and lost, and higher bits change
    // nothing.
    root.whole = (record.flags & 1) != 0;
    root.lost = (record.flags & 2) != 0;
    root.directories = record.directories;
    root.files = record.files;
    root.memory = record.memory;
    expected.push_back(root);
    offset += record.record_length;
  }
  // wellFormed is tested first because offset has moved even past a refused record and may lie far
  // outside the body.
  wellFormed = wellFormed && body.data() + offset == end;
  if (!wellFormed) {
    if (result != B_BAD_DATA || !untouched())
      abort();
    return;
  }
  if (result != B_OK || roots.size() != expected.size())
    abort();
  for (size_t i = 0; i < roots.size(); i++) {
    if (roots[i].path != expected[i].path ||
        roots[i].whole != expected[i].whole ||
        roots[i].lost != expected[i].lost ||
        roots[i].directories != expected[i].directories ||
        roots[i].files != expected[i].files ||
        roots[i].memory != expected[i].memory) {
      abort();
    }
  }
}

void check_since(const std::vector<uint8>& body) {
  ostrevel::ChangeSet changes;
  changes.token = "untouched";
  ostrevel::status_t status = kUntouched;
  const ostrevel::status_t result = ostrevel::decode_since_reply(
      body.data(), body.size(), &status, &changes);
  auto rejected = [&] {
    if (result != B_BAD_DATA || status != kUntouched ||
        changes.token != "untouched" || !changes.paths.empty()) {
      abort();
    }
  };

  since_reply_header header = {};
  if (body.size() < sizeof(header))
    return rejected();
  memcpy(&header, body.data(), sizeof(header));
  if (header.status != B_OK) {
    // A failed request is its status alone, and nothing is decoded.
    if (header.count != 0 || body.size() != sizeof(header))
      return rejected();
    // Here the failure goes into the status and the result is B_OK, unlike in check_watches.
    if (result != B_OK || status != header.status ||
        changes.token != "untouched") {
      abort();
    }
    return;
  }
  const uint8* at = body.data() + sizeof(header);
  const uint8* end = body.data() + body.size();
  std::string token;
  // token_length leaves out the NUL: the token "ab" takes three bytes and has a length of 2. A
  // reply with everything set may list no paths.
  if (!text_at(at, end, &token) || token.empty() ||
      token.size() != header.token_length || header.everything > 1 ||
      (header.everything == 1 && header.count != 0)) {
    return rejected();
  }
  at += token.size() + 1;
  // A flags byte and a path that is not empty each, up to the end.
  std::vector<ostrevel::ChangedPath> expected;
  // Each change takes at least three bytes (flags, one character, NUL), so a count larger than the
  // body can hold is refused at its end, without a long loop.
  for (uint32 i = 0; i < header.count; i++) {
    ostrevel::ChangedPath path;
    if (at == end)
      return rejected();
    path.flags = *at++;
    if (!text_at(at, end, &path.path) || path.path.empty())
      return rejected();
    at += path.path.size() + 1;
    expected.push_back(path);
  }
  if (at != end)
    return rejected();
  if (result != B_OK || status != B_OK || changes.token != token ||
      changes.everything != (header.everything == 1) ||
      changes.paths.size() != expected.size()) {
    abort();
  }
  for (size_t i = 0; i < expected.size(); i++) {
    if (changes.paths[i].path != expected[i].path ||
        changes.paths[i].flags != expected[i].flags) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // A copy of exactly the body's bytes, so that AddressSanitizer sees any
  // read past the end.
  const std::vector<uint8> body(data + 1, data + size);
  // Every first byte picks a check: 6 gives 2, the watches reply, and a remainder of 3 falls to
  // the default.
  switch (data[0] % 4) {
    case 0:
      check_watch(body);
      break;
    case 1:
      check_unwatch(body);
      break;
    case 2:
      check_watches(body);
      break;
    default:
      check_since(body);
      break;
  }
  return 0;
}
