// How the cache compares stat records.
#ifndef CACHE_STAT_RECORDS_H
#define CACHE_STAT_RECORDS_H

#include "platform/base/FileSystem.h"

// Of one file type.
bool same_file_type(const platform::full_stat& a, const platform::full_stat& b);
// Of one node as the node manager files it: one identity, the manager's
// key, and one file type, by which the node's class was chosen.
bool same_node(const platform::full_stat& a, const platform::full_stat& b);
// Equal in all that a change of the node shows, to the nanosecond; the
// access time is not kept.
bool same_record(const platform::full_stat& a, const platform::full_stat& b);

#endif  // CACHE_STAT_RECORDS_H
