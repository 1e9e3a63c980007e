// Decoders of reply bodies, for the client and its tests. Each checks the
// body's size and structure and never reads past its end: B_BAD_DATA for a
// malformed body, else B_OK with the decoded reply.
#ifndef CLIENT_REPLIES_H
#define CLIENT_REPLIES_H

#include <ostrevel/Client.h>

#include "platform/base/FileDescriptor.h"
#include "platform/base/FileSystem.h"
#include "platform/base/SupportDefs.h"
#include "platform/kernel/SharedMemory.h"
#include "wire/StatTable.h"

namespace ostrevel {

// The public form of a wire record: the same fields, the same values.
StatRecord stat_record(const platform::stat& st);

status_t decode_stat_reply(const uint8* body, size_t size, status_t* status,
                           StatRecord* st);
status_t decode_read_dir_reply(const uint8* body, size_t size,
                               status_t* status,
                               std::vector<DirectoryEntry>* entries);
// Counters past those this client knows are skipped; those the server does
// not send stay -1.
status_t decode_info_reply(const uint8* body, size_t size, ServerInfo* info);

// The public form of a full record.
FullStatRecord full_record(const platform::full_stat& st);

status_t decode_read_dir_full_reply(const uint8* body, size_t size,
                                    status_t* status,
                                    std::vector<FullDirectoryEntry>* entries);
// The directories in reply order; the first is ".", the one asked.
status_t decode_read_tree_reply(const uint8* body, size_t size,
                                status_t* status,
                                std::vector<TreeDirectory>* tree);
// `expected` is the number of paths the request carried; a reply with
// another number of records is malformed.
status_t decode_stat_many_reply(const uint8* body, size_t size,
                                size_t expected, status_t* status,
                                std::vector<PathStat>* results);

// The stat-table reply: `*status` is the server's (B_OK when it offers its
// table), `*generation` the table's when it does.
status_t decode_stat_table_reply(const uint8* body, size_t size,
                                 status_t* status, uint64* generation);

// The event-probe reply: B_BAD_DATA unless it is 8 bytes; its status.
status_t decode_event_probe_reply(const uint8* body, size_t size,
                                  status_t* status);

// The table a stat-table reply handed over: maps `memory` read-only into
// `*mapping` and attaches `*table` to it. B_BAD_DATA, and both left alone,
// unless `memory` is a sealed region (SharedMemory::MapReadOnly) that holds
// a table of this layout with the generation the reply gave.
status_t map_stat_table(platform::FileDescriptor memory, uint64 generation,
                        platform::SharedMemory* mapping, StatTable* table);

// The replies of the watched roots' requests. `*status` is the server's.
status_t decode_watch_reply(const uint8* body, size_t size, status_t* status,
                            WatchProgress* progress);
status_t decode_unwatch_reply(const uint8* body, size_t size,
                              status_t* status);
status_t decode_watches_reply(const uint8* body, size_t size,
                              std::vector<WatchedRoot>* roots);
status_t decode_since_reply(const uint8* body, size_t size, status_t* status,
                            ChangeSet* changes);

}  // namespace ostrevel

#endif  // CLIENT_REPLIES_H
