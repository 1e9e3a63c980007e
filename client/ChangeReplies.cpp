// The decoders of the watched roots' replies (docs/protocol.md).
#include <cstring>

#include "client/Replies.h"
#include "wire/Protocol.h"

namespace ostrevel {

namespace {

// The text that starts at `at` and ends by a NUL before `end`; false when
// there is none.
bool read_text(const uint8*& at, const uint8* end, std::string* text) {
  // At `end` the range is empty and nothing is found. `at` moves, to just past the NUL, only on
  // success, so the next field can be read from it.
  const void* terminator = memchr(at, '\0', end - at);
  if (terminator == nullptr)
    return false;
  const uint8* stop = static_cast<const uint8*>(terminator);
  text->assign(reinterpret_cast<const char*>(at), stop - at);
  at = stop + 1;
  return true;
}

}  // namespace

status_t decode_watch_reply(const uint8* body, size_t size, status_t* status,
                            WatchProgress* progress) {
  watch_reply reply;
  if (size != sizeof(reply))
    return B_BAD_DATA;
  // Copied out, because the body's bytes need not be aligned for the struct.
  memcpy(&reply, body, sizeof(reply));
  // The token is assigned as a C string further down, so its NUL must lie inside the field. The
  // range check on the limit is what makes the cast to Limit valid.
  const void* terminator = memchr(reply.token, '\0', sizeof(reply.token));
  if (terminator == nullptr || reply.limit < kLimitNone ||
      reply.limit > kLimitInotifyWatches) {
    return B_BAD_DATA;
  }
  WatchProgress decoded;
  decoded.done = reply.done != 0;
  decoded.directories = reply.directories;
  decoded.files = reply.files;
  decoded.memory = reply.memory;
  decoded.token = reply.token;
  decoded.limit = Limit(reply.limit);
  // A value without a limit means nothing, so -1 replaces whatever was sent.
  decoded.limitValue = reply.limit != kLimitNone ? reply.limit_value : -1;
  *status = reply.status;
  *progress = std::move(decoded);
  return B_OK;
}

status_t decode_unwatch_reply(const uint8* body, size_t size,
                              status_t* status) {
  watches_reply_header header;
  if (size != sizeof(header))
    return B_BAD_DATA;
  memcpy(&header, body, sizeof(header));
  // The reply has the header of the watches' list but carries no records, so a count is malformed.
  if (header.count != 0)
    return B_BAD_DATA;
  *status = header.status;
  return B_OK;
}

status_t decode_watches_reply(const uint8* body, size_t size,
                              std::vector<WatchedRoot>* roots) {
  watches_reply_header header;
  if (size < sizeof(header))
    return B_BAD_DATA;
  memcpy(&header, body, sizeof(header));
  // There is no separate status here: a failure the server reports is returned like a decoding
  // error. It must be a bare header to be believed.
  if (header.status != B_OK)
    return header.count == 0 && size == sizeof(header) ? header.status
                                                       : B_BAD_DATA;
  std::vector<WatchedRoot> decoded;
  const uint8* at = body + sizeof(header);
  const uint8* end = body + size;
  for (uint32 i = 0; i < header.count; i++) {
    watches_record record;
    if (size_t(end - at) < sizeof(record))
      return B_BAD_DATA;
    memcpy(&record, at, sizeof(record));
    // A length equal to the fixed part would leave no byte for the path's NUL. The lower bound
    // also makes each round move forward, and the upper one keeps `next` inside the body.
    if (record.record_length <= sizeof(record) ||
        record.record_length > size_t(end - at)) {
      return B_BAD_DATA;
    }
    const uint8* next = at + record.record_length;
    const uint8* text = at + sizeof(record);
    WatchedRoot root;
    // The path must end within its own record; bytes between its NUL and `next` are passed over.
    if (!read_text(text, next, &root.path))
      return B_BAD_DATA;
    root.whole = (record.flags & 1) != 0;
    root.lost = (record.flags & 2) != 0;
    root.directories = record.directories;
    root.files = record.files;
    root.memory = record.memory;
    decoded.push_back(std::move(root));
    at = next;
  }
  if (at != end)
    return B_BAD_DATA;
  *roots = std::move(decoded);
  return B_OK;
}

status_t decode_since_reply(const uint8* body, size_t size, status_t* status,
                            ChangeSet* changes) {
  since_reply_header header;
  if (size < sizeof(header))
    return B_BAD_DATA;
  memcpy(&header, body, sizeof(header));
  // A failure is a well-formed answer: it goes to `*status`, B_OK is returned and `*changes` is
  // left untouched.
  if (header.status != B_OK) {
    if (size != sizeof(header) || header.count != 0)
      return B_BAD_DATA;
    *status = header.status;
    return B_OK;
  }
  const uint8* at = body + sizeof(header);
  const uint8* end = body + size;
  ChangeSet decoded;
  // The length in the header excludes the NUL, and comparing it shows a token with a NUL inside. A
  // reply that says everything changed may list no paths.
  if (!read_text(at, end, &decoded.token) ||
      decoded.token.size() != header.token_length || decoded.token.empty() ||
      header.everything > 1 || (header.everything == 1 && header.count != 0)) {
    return B_BAD_DATA;
  }
  decoded.everything = header.everything == 1;
  // Each path takes two bytes at least: a count beyond that is malformed,
  // and is never reserved for.
  if (header.count > size_t(end - at) / 2)
    return B_BAD_DATA;
  decoded.paths.reserve(header.count);
  for (uint32 i = 0; i < header.count; i++) {
    ChangedPath path;
    if (at == end)
      return B_BAD_DATA;
    // Each path is one byte of flags and then its text: flags, "a" and a NUL take three bytes.
    path.flags = *at++;
    if (!read_text(at, end, &path.path) || path.path.empty())
      return B_BAD_DATA;
    decoded.paths.push_back(std::move(path));
  }
  // Bytes left over mean that count and body disagree. The outputs are set only after this last
  // check, so a malformed reply changes neither.
  if (at != end)
    return B_BAD_DATA;
  *status = B_OK;
  *changes = std::move(decoded);
  return B_OK;
}

}  // namespace ostrevel
