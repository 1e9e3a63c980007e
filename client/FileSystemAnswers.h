// The file system's own answers to the two requests, for the paths the
// server does not answer from its cache (B_NOT_CACHED): made in the
// client's process, in the records a server reply carries.
#ifndef CLIENT_FILE_SYSTEM_ANSWERS_H
#define CLIENT_FILE_SYSTEM_ANSWERS_H

#include <ostrevel/Client.h>

#include <string>
#include <vector>

namespace ostrevel {

// The status a server would have sent for a stat of `path`, every link
// followed; `*st` written on kOk only.
status_t stat_from_file_system(const char* path, StatRecord* st);

// The status a server would have sent for a listing of `path`, "." and
// ".." included; `*entries` written on kOk only. A name that is gone by the
// time its node is looked up is left out, as a listing made a moment later
// would.
status_t read_directory_from_file_system(const char* path,
                                         std::vector<DirectoryEntry>* entries);

// The same with full records: the stat of each path, and the listing with
// each entry's own record, a final link not followed.
status_t full_stat_from_file_system(const char* path, FullStatRecord* st);
status_t read_directory_full_from_file_system(
    const char* path, std::vector<FullDirectoryEntry>* entries);

// The names of the subdirectories among `entries` (by their own records:
// a link to a directory is none), "." and ".." left out, in their order.
std::vector<std::string> subdirectory_names(
    const std::vector<FullDirectoryEntry>& entries);

// The tree under `path` as Client::ReadTree gives it, read from the file
// system alone; the directories go after those `*tree` holds, their paths
// `relative` and below it.
status_t read_tree_from_file_system(const std::string& path,
                                    const std::string& relative,
                                    std::vector<TreeDirectory>* tree);

}  // namespace ostrevel

#endif  // CLIENT_FILE_SYSTEM_ANSWERS_H
