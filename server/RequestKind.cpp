#include "server/RequestKind.h"

#include <iterator>

#include "server/RequestHandlers.h"

// Each row's handler hands its builder what it reads; a new kind is a row
// here and its builder.
const RequestKind kRequestKinds[] = {
    {kStatCommand, "stat",
     [](const RequestContext& c) { make_stat_reply(c.request, c.reply); },
     RequestPaths::kRecord, RequestServing::kCurrent, sizeof(stat_reply),
     false},
    {kReadDirCommand, "read directory",
     [](const RequestContext& c) { make_read_dir_reply(c.request, c.reply); },
     RequestPaths::kRecord, RequestServing::kCurrent, kEmptyReadDirReplySize,
     true},
    {kReadDirFullCommand, "read directory with full records",
     [](const RequestContext& c) {
       make_read_dir_full_reply(c.request, c.reply);
     },
     RequestPaths::kRecord, RequestServing::kCurrent,
     sizeof(full_reply_header), true},
    {kStatManyCommand, "stat many",
     [](const RequestContext& c) {
       make_stat_many_reply(c.message.bytes.get(), c.message.size,
                            c.message.cut, c.reply);
     },
     RequestPaths::kMessage, RequestServing::kCurrent,
     sizeof(full_reply_header), true},
    // Always answered whole; its status alone would be its header.
    {kInfoCommand, "info",
     [](const RequestContext& c) { make_info_reply(c.counts, c.reply); },
     RequestPaths::kUnread, RequestServing::kLocked, kInfoReplyHeaderSize,
     false},
    // Its readers see every change as the cache takes it: no wait.
    {kStatTableCommand, "stat table",
     [](const RequestContext& c) {
       make_stat_table_reply(c.publisher, c.reply, c.memory);
     },
     RequestPaths::kUnread, RequestServing::kUnlocked,
     sizeof(stat_table_reply), false},
};

const size_t kRequestKindCount = std::size(kRequestKinds);

const RequestKind* find_request_kind(int32 command) {
  for (const RequestKind& kind : kRequestKinds) {
    if (kind.command == command)
      return &kind;
  }
  return nullptr;
}
