/*
 * Answers requests about watched roots by serialising the results into a byte vector. The watch,
 * unwatch and list replies and the answer to a since query draw on the manager's WatchedRoots,
 * which holds the state; nothing is kept here between calls. Each reply starts from a cleared
 * vector and a zeroed fixed header or record, and any variable-length text is appended after it.
 * Requests whose path does not start with a slash are turned down before WatchedRoots is called.
 */
#include "server/WatchHandlers.h"

#include <cstring>
#include <string>

#include "manager/WatchedRoots.h"
#include "platform/base/ProcessUsage.h"
#include "server/RequestHandlers.h"

namespace {

// Grown by resize and filled by copy: GCC's optimizer takes a range
// inserted into a vector just cleared for an overflow.
template <typename Record>
void append_record(const Record& record, std::vector<uint8>* reply) {
  const size_t at = reply->size();
  // The old size is taken before the resize and data() after it, since growing may move the
  // buffer.
  reply->resize(at + sizeof(record));
  memcpy(reply->data() + at, &record, sizeof(record));
}

// The text and its NUL, which the resize leaves.
void append_text(const std::string& text, std::vector<uint8>* reply) {
  const size_t at = reply->size();
  reply->resize(at + text.size() + 1);
  memcpy(reply->data() + at, text.data(), text.size());
}

}  // namespace

void make_watch_reply(const ostrevel_request& request,
                      std::vector<uint8>* reply) {
  watch_reply record = {};
  WatchedRoots::Progress progress;
  int32 limit = kLimitNone;
  record.status = request.path[0] == '/'
      ? NodeManager::GetDefault()->GetWatchedRoots()->Watch(request.path,
                                                            &progress, &limit)
      : B_BAD_VALUE;
  // Progress is copied only on success. On failure those fields stay zero, and the limit fields
  // are filled only if Watch named a limit; a relative path never reaches Watch, so it reports
  // none.
  if (record.status == B_OK) {
    record.done = progress.done ? 1 : 0;
    record.directories = progress.directories;
    record.files = progress.files;
    record.memory = progress.memory;
    strncpy(record.token, progress.token.c_str(), kMaxTokenLength);
  } else if (limit != kLimitNone) {
    platform::process_usage usage;
    platform::get_process_usage(&usage);
    record.limit = limit;
    record.limit_value = limit == kLimitDescriptors ? usage.descriptor_limit
                                                    : usage.inotify_watch_limit;
  }
  reply->clear();
  append_record(record, reply);
}

// Replies with the same header as the list of roots, but its count stays zero and no records
// follow.
void make_unwatch_reply(const ostrevel_request& request,
                        std::vector<uint8>* reply) {
  watches_reply_header header = {};
  header.status = request.path[0] == '/'
      ? NodeManager::GetDefault()->GetWatchedRoots()->Unwatch(request.path)
      : B_BAD_VALUE;
  reply->clear();
  append_record(header, reply);
}

void make_watches_reply(std::vector<uint8>* reply) {
  const std::vector<WatchedRoots::Root>& roots =
      NodeManager::GetDefault()->GetWatchedRoots()->Roots();
  watches_reply_header header = {};
  header.status = B_OK;
  header.count = uint32(roots.size());
  reply->clear();
  append_record(header, reply);
  for (const WatchedRoots::Root& root : roots) {
    watches_record record = {};
    size_t length = sizeof(record) + root.path.size() + 1;
    // Rounds up to a multiple of 8, so 45 becomes 52 & ~7 = 48, while 48 stays 48. The record's
    // length includes this padding, so adding it to a record's start gives the next one.
    length = (length + 7) & ~size_t(7);
    record.record_length = uint32(length);
    // The two bits are independent: a root that is whole and also lost carries 3.
    record.flags = (root.whole ? 1 : 0) | (root.lost != B_OK ? 2 : 0);
    record.directories = root.directories;
    record.files = root.files;
    record.memory = root.memory;
    size_t start = reply->size();
    append_record(record, reply);
    append_text(root.path, reply);
    reply->resize(start + length, 0);
  }
}

void make_since_reply(const uint8* message, size_t size, bool current,
                      std::vector<uint8>* reply) {
  const char* at = reinterpret_cast<const char*>(message) + kStatManyHeaderSize;
  const char* end = reinterpret_cast<const char*>(message) + size;
  status_t status = B_BAD_VALUE;
  WatchedRoots::Changes changes;
  if (size > kStatManyHeaderSize) {
    StatManyPath root = next_stat_many_path(at, end);
    // A message that ends after the root's NUL asks without a token.
    StatManyPath token = {"", "", true};
    if (root.terminated && root.end + 1 < end)
      token = next_stat_many_path(root.end + 1, end);
    // Termination is tested first, so the lengths below are measured only on terminated strings.
    // An overlong token gives B_BAD_VALUE even if the path is too long as well.
    if (!root.terminated || !token.terminated || root.start[0] != '/' ||
        size_t(token.end - token.start) > kMaxTokenLength) {
      status = B_BAD_VALUE;
    } else if (size_t(root.end - root.start) > kMaxRequestPathLength) {
      status = B_NAME_TOO_LONG;
    } else {
      status = NodeManager::GetDefault()->GetWatchedRoots()->Since(
          root.start, token.start, &changes);
    }
  }
  if (status != B_OK) {
    make_status_reply(kSinceCommand, status, reply);
    return;
  }
  if (!current) {
    // Changes completed before the query may not be journaled yet: the
    // answer cannot leave them out. They are journaled after the token
    // given, and the next answer names them again.
    changes.everything = true;
    changes.paths.clear();
  }
  since_reply_header header = {};
  header.status = B_OK;
  header.everything = changes.everything ? 1 : 0;
  header.count = uint32(changes.paths.size());
  header.token_length = uint32(changes.token.size());
  reply->clear();
  append_record(header, reply);
  append_text(changes.token, reply);
  // Entries are packed without padding: a flags byte, the path, its NUL. "/a" takes 1 + 2 + 1 = 4
  // bytes.
  for (const auto& [path, flags] : changes.paths) {
    reply->push_back(flags);
    append_text(path, reply);
  }
}
