/*
 * Gathers the server's counters into one fixed-size struct and hands its bytes over as the reply
 * body. The caller supplies the request loop's own counts; the cache, the node monitoring, the
 * process and the watched roots supply the others. The caller must hold the NodeManager's lock
 * across the call, since the cache is read at several points.
 */
#include "server/InfoHandler.h"

#include <cstring>

#include "manager/NodeManager.h"
#include "manager/WatchedRoots.h"
#include "platform/base/ProcessUsage.h"
#include "platform/kernel/OS.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "Version.h"

namespace {

// sizeof a string literal counts its NUL, so the longest version that fits has kInfoVersionSize -
// 1 characters; the memcpy below relies on this bound.
static_assert(sizeof(OSTREVEL_VERSION) <= kInfoVersionSize,
              "the version fits its field with its terminator");

}  // namespace

void make_info_reply(const request_loop_counts& counts,
                     std::vector<uint8>* body) {
  // Zeroed first, so the version field is zero after its terminator and a counter without an
  // assignment below reads 0.
  info_reply reply = {};
  reply.status = B_OK;
  reply.counter_count = kInfoCounterCount;
  memcpy(reply.version, OSTREVEL_VERSION, sizeof(OSTREVEL_VERSION));

  NodeManager::Counts cache = NodeManager::GetDefault()->GetCounts();
  node_monitoring_info monitoring;
  get_node_monitoring_info(&monitoring);
  platform::process_usage usage;
  platform::get_process_usage(&usage);

  int64* counters = reply.counters;
  // A duration in microseconds, not a time of day: both values come from system_time().
  counters[kInfoUptime] = system_time() - counts.started;
  counters[kInfoCachedNodes] = cache.nodes;
  counters[kInfoCachedEntries] = cache.entries;
  counters[kInfoCompleteDirectories] = cache.completeDirectories;
  counters[kInfoWatchedNodes] = monitoring.watched_nodes;
  counters[kInfoWatchLimit] = monitoring.watch_limit;
  counters[kInfoInotifyWatchLimit] = usage.inotify_watch_limit;
  counters[kInfoOpenDescriptors] = usage.open_descriptors;
  counters[kInfoDescriptorLimit] = usage.descriptor_limit;
  counters[kInfoResidentBytes] = usage.resident_bytes;
  counters[kInfoRequestsServed] = counts.requests_served;
  counters[kInfoNotificationsApplied] = cache.notificationsApplied;
  counters[kInfoRescans] = monitoring.rescans;
  counters[kInfoDescriptorLimitHits] =
      platform::limit_hits(platform::Limit::kDescriptors);
  counters[kInfoInotifyWatchLimitHits] =
      platform::limit_hits(platform::Limit::kInotifyWatches);
  const WatchedRoots* roots = NodeManager::GetDefault()->GetWatchedRoots();
  counters[kInfoWatchedRoots] = int64(roots->Roots().size());
  counters[kInfoWatchedRootNodes] = roots->NodesHeld();
  counters[kInfoJournalRecords] = int64(roots->Journal().Count());
  counters[kInfoJournalBytes] = int64(roots->Journal().Bytes());
  counters[kInfoJournalByteLimit] = int64(roots->Journal().ByteLimit());

  // The struct's memory is the wire format, so its size is the body's size whatever the version's
  // length.
  const uint8* bytes = reinterpret_cast<const uint8*>(&reply);
  body->assign(bytes, bytes + sizeof(reply));
}
