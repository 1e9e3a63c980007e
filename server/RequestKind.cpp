#include "server/RequestKind.h"

#include <iterator>

#include "server/RequestHandlers.h"
#include "server/WatchHandlers.h"

namespace {

using enum RequestPaths;
using enum RequestServing;

// What each builder reads of the request.
void answer_stat(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_stat_reply(c.request, c.reply);
}
void answer_listing(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_read_dir_reply(c.request, c.reply);
}
void answer_full_listing(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_read_dir_full_reply(c.request, c.reply);
}
void answer_tree(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_read_tree_reply(c.request, c.reply);
}
void answer_stat_many(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_stat_many_reply(c.message.bytes.get(), c.message.size, c.message.cut,
                       c.reply);
}
void answer_info(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_info_reply(c.counts, c.reply);
}
void answer_watch(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_watch_reply(c.request, c.reply);
}
void answer_unwatch(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_unwatch_reply(c.request, c.reply);
}
void answer_watches(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_watches_reply(c.reply);
}
void answer_since(const RequestContext& c)
    REQUIRES(NodeManager::GetDefault()) {
  make_since_reply(c.message.bytes.get(), c.message.size, c.current,
                   c.reply);
}
void answer_stat_table(const RequestContext& c) {
  make_stat_table_reply(c.publisher, c.reply, c.memory);
}
void answer_event_probe(const RequestContext& c) {
  make_event_probe_reply(c.reply, c.memory);
}

}  // namespace

// A new kind is a row here and its builder. The info request is always
// answered whole (its status alone would be its header); the stat table's
// readers see every change as the cache takes it, so it waits for none.
// A watch reads the tree as it is once the changes reported before are
// applied; a since-query answers every change completed before it.
const RequestKind kRequestKinds[] = {
    // command, name, handler, paths, serving, status reply, answers
    // refusal, the kernel answers
    {kStatCommand, "stat", answer_stat, kRecord, kCurrent, sizeof(stat_reply),
     false, true},
    {kReadDirCommand, "read directory", answer_listing, kRecord, kCurrent,
     kEmptyReadDirReplySize, true, true},
    {kReadDirFullCommand, "full read directory", answer_full_listing, kRecord,
     kCurrent, sizeof(full_reply_header), true, true},
    {kReadTreeCommand, "read tree", answer_tree, kRecord, kCurrent,
     sizeof(tree_reply_header), true, true},
    {kStatManyCommand, "stat many", answer_stat_many, kMessage, kCurrent,
     sizeof(full_reply_header), true, true},
    {kInfoCommand, "info", answer_info, kUnread, kLocked, kInfoReplyHeaderSize},
    {kStatTableCommand, "stat table", answer_stat_table, kUnread, kUnlocked,
     sizeof(stat_table_reply)},
    {kEventProbeCommand, "event probe", answer_event_probe, kUnread,
     kUnlocked, sizeof(event_probe_reply)},
    {kWatchCommand, "watch", answer_watch, kRecord, kCurrent,
     sizeof(watch_reply)},
    {kSinceCommand, "since", answer_since, kMessage, kCurrent,
     sizeof(since_reply_header), true},
    {kWatchesCommand, "watches", answer_watches, kUnread, kLocked,
     sizeof(watches_reply_header), true},
    {kUnwatchCommand, "unwatch", answer_unwatch, kRecord, kCurrent,
     sizeof(watches_reply_header)},
};

const size_t kRequestKindCount = std::size(kRequestKinds);

const RequestKind* find_request_kind(int32 command) {
  for (const RequestKind& kind : kRequestKinds) {
    if (kind.command == command)
      return &kind;
  }
  return nullptr;
}
