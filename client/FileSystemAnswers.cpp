/*
 * Stats paths and lists directories through the platform calls, then converts the results to the
 * records a reply uses. Both listing functions share one template walk and differ only in the
 * callback that stores an entry. The tree read runs the full listing on a directory, then recurses
 * into the names that subdirectory_names picks from it. A failed call becomes a status made from
 * errno.
 */
#include "client/FileSystemAnswers.h"

#include <cerrno>
#include <string>

#include "client/Replies.h"
#include "platform/base/DirectoryStream.h"
#include "platform/base/FileSystem.h"
#include "platform/base/PathNames.h"

namespace ostrevel {

status_t stat_from_file_system(const char* path, StatRecord* st) {
  platform::stat record;
  if (platform::stat_followed(path, &record) != 0)
    return platform::status_from_errno(errno);
  *st = stat_record(record);
  return kOk;
}

status_t full_stat_from_file_system(const char* path, FullStatRecord* st) {
  platform::full_stat record;
  if (platform::stat_followed(path, &record) != 0)
    return platform::status_from_errno(errno);
  *st = full_record(record);
  return kOk;
}

namespace {

// Lists `path` as the server would: each entry that still exists, "." and
// ".." included, handed to `add` with the record of its node.
template <typename Add>
status_t list_from_file_system(const char* path, Add add) {
  // This stat follows links, so a link to a directory lists its target, and the target's device
  // and node become the parent of the entries.
  platform::full_stat directory;
  if (platform::stat_followed(path, &directory) != 0)
    return platform::status_from_errno(errno);
  if ((directory.st_mode & S_IFMT) != S_IFDIR)
    return B_NOT_A_DIRECTORY;

  platform::DirectoryStream stream(platform::opendir(path));
  if (stream.Get() == nullptr)
    return platform::status_from_errno(errno);

  // "/" stays as it is and gives "/etc"; "/usr" becomes "/usr/" first.
  std::string prefix(path);
  if (prefix.empty() || prefix.back() != '/')
    prefix += '/';
  while (platform::dirent* dirent = platform::readdir(stream.Get())) {
    platform::full_stat node;
    // A failed lstat drops this one entry; the walk goes on and can still end in kOk.
    if (platform::lstat((prefix + dirent->d_name).c_str(), &node) != 0)
      continue;
    DirectoryEntry entry;
    entry.name = dirent->d_name;
    // Device and node come from lstat, not from the dirent: at a mount point they are those of the
    // mounted root.
    entry.device = platform::device_of(node);
    entry.node = node.st_ino;
    entry.parentDevice = platform::device_of(directory);
    entry.parentNode = directory.st_ino;
    add(std::move(entry), node);
  }
  return kOk;
}

}  // namespace

status_t read_directory_from_file_system(
    const char* path, std::vector<DirectoryEntry>* entries) {
  // Collected apart, so that a failure leaves the caller's vector as it was.
  std::vector<DirectoryEntry> listed;
  status_t status = list_from_file_system(
      path, [&](DirectoryEntry entry, const platform::full_stat&) {
        listed.push_back(std::move(entry));
      });
  if (status != kOk)
    return status;
  *entries = std::move(listed);
  return kOk;
}

status_t read_directory_full_from_file_system(
    const char* path, std::vector<FullDirectoryEntry>* entries) {
  std::vector<FullDirectoryEntry> listed;
  status_t status = list_from_file_system(
      path, [&](DirectoryEntry entry, const platform::full_stat& node) {
        FullDirectoryEntry& full = listed.emplace_back();
        // Fills the base part of the new element; `status` stays as emplace_back() made it, and
        // subdirectory_names tests it.
        static_cast<DirectoryEntry&>(full) = std::move(entry);
        full.record = full_record(node);
      });
  if (status != kOk)
    return status;
  *entries = std::move(listed);
  return kOk;
}

std::vector<std::string> subdirectory_names(
    const std::vector<FullDirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const FullDirectoryEntry& entry : entries) {
    // Links fail this test, which keeps the tree read from following a link cycle.
    if (entry.status == kOk && (entry.record.mode & S_IFMT) == S_IFDIR &&
        !platform::is_dot_or_dotdot(entry.name.c_str())) {
      names.push_back(entry.name);
    }
  }
  return names;
}

status_t read_tree_from_file_system(const std::string& path,
                                    const std::string& relative,
                                    std::vector<TreeDirectory>* tree) {
  // A parent thus comes before its subtree. The reference is invalid once a recursive call adds an
  // element, so it is used only until the names are taken.
  TreeDirectory& directory = tree->emplace_back();
  directory.path = relative;
  const status_t status =
      read_directory_full_from_file_system(path.c_str(), &directory.entries);
  // A failed listing leaves `entries` empty, and the loop below then does nothing.
  directory.status = status;
  // Copied out: `tree` grows below.
  for (const std::string& name : subdirectory_names(directory.entries)) {
    // The child's status is kept in its own element and does not change this result. Below ".",
    // "a" is named "a" and its child "b" is named "a/b".
    read_tree_from_file_system(
        path + (path.back() == '/' ? "" : "/") + name,
        relative == "." ? name : relative + "/" + name, tree);
  }
  return status;
}

}  // namespace ostrevel
