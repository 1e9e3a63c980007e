#include "client/FileSystemAnswers.h"

#include <cerrno>
#include <string>

#include "client/Replies.h"
#include "platform/base/DirectoryStream.h"
#include "platform/base/FileSystem.h"

namespace ostrevel {

status_t stat_from_file_system(const char* path, StatRecord* st) {
  platform::stat record;
  if (platform::stat_followed(path, &record) != 0)
    return platform::status_from_errno(errno);
  *st = stat_record(record);
  return kOk;
}

status_t read_directory_from_file_system(
    const char* path, std::vector<DirectoryEntry>* entries) {
  platform::stat directory;
  if (platform::stat_followed(path, &directory) != 0)
    return platform::status_from_errno(errno);
  if ((directory.st_mode & S_IFMT) != S_IFDIR)
    return B_NOT_A_DIRECTORY;

  platform::DirectoryStream stream(platform::opendir(path));
  if (stream.Get() == NULL)
    return platform::status_from_errno(errno);

  std::string prefix(path);
  if (prefix.empty() || prefix.back() != '/')
    prefix += '/';
  std::vector<DirectoryEntry> listed;
  while (platform::dirent* dirent = platform::readdir(stream.Get())) {
    platform::stat node;
    if (platform::lstat((prefix + dirent->d_name).c_str(), &node) != 0)
      continue;
    DirectoryEntry entry;
    entry.name = dirent->d_name;
    entry.device = node.st_dev;
    entry.node = node.st_ino;
    entry.parentDevice = directory.st_dev;
    entry.parentNode = directory.st_ino;
    listed.push_back(std::move(entry));
  }
  *entries = std::move(listed);
  return kOk;
}

}  // namespace ostrevel
