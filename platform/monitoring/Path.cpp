#include "platform/monitoring/Path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/base/FileSystem.h"
#include "platform/base/HostNode.h"
#include "platform/base/PathNames.h"
#include "platform/monitoring/HostNodeProber.h"
#include "platform/monitoring/InotifyService.h"
#include "platform/base/RecentPaths.h"

namespace {

// The look-ups of a name by its directory's path, at most: a rename of the
// directory, or of one above it, between the making of the path and its
// use makes the path lead nowhere; each look-up after the first takes a
// path that changed.
constexpr int32 kPathLookups = 4;

// The path of a directory the calling thread looked up, as long as that
// path still leads to the same directory.
status_t recent_directory_path(const node_ref& ref, std::string* path) {
  std::string recent;
  if (!platform::recent_path(ref, &recent))
    return B_ENTRY_NOT_FOUND;
  struct ::stat st;
  if (::lstat(recent.c_str(), &st) != 0 || platform::node_of(st) != ref)
    return B_ENTRY_NOT_FOUND;
  if (!S_ISDIR(st.st_mode))
    return B_NOT_A_DIRECTORY;
  *path = recent;
  return B_OK;
}

}  // namespace

BPath::BPath() : fStatus(B_NO_INIT) {}

BPath::BPath(const char* path) : fStatus(B_NO_INIT) {
  SetTo(path);
}

status_t BPath::SetTo(const char* path) {
  Unset();
  if (path == nullptr || path[0] != '/')
    return fStatus = B_BAD_VALUE;
  fPath = path;
  return fStatus = B_OK;
}

status_t BPath::SetTo(const entry_ref* ref) {
  Unset();
  if (ref == nullptr)
    return fStatus = B_BAD_VALUE;
  const char* name = ref->name;
  if (name != nullptr && std::strchr(name, '/') != nullptr)
    return fStatus = B_BAD_VALUE;

  // A watched directory is found wherever it went; one only looked up is
  // found while it is where it was.
  node_ref directory(ref->device, ref->directory);
  std::string path;
  status_t status =
      platform::InotifyService::Default()->DirectoryPath(directory, &path);
  if (status == B_ENTRY_NOT_FOUND)
    status = recent_directory_path(directory, &path);
  if (status != B_OK)
    return fStatus = status;

  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0) {
    // the directory itself
  } else if (std::strcmp(name, "..") == 0) {
    std::string parent;
    std::string last;
    if (platform::split_path(path, &parent, &last))
      path = std::move(parent);
  } else {
    if (path.back() != '/')
      path += '/';
    path += name;
  }
  fPath = std::move(path);
  return fStatus = B_OK;
}

void BPath::Unset() {
  fPath.clear();
  fStatus = B_NO_INIT;
}

const char* BPath::Path() const {
  return fStatus == B_OK ? fPath.c_str() : nullptr;
}

int platform::lstat_in(const node_ref& directory, const char* name,
                       platform::full_stat* st, bool* followed) {
  if (followed != nullptr)
    *followed = false;
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) {
    errno = B_BAD_VALUE;
    return -1;
  }
  bool watched;
  int result = platform::InotifyService::Default()->StatIn(directory, name,
                                                           st, &watched);
  if (watched) {
    if (followed != nullptr)
      *followed = true;
    return result;
  }
  entry_ref ref(directory.device, directory.node, name);
  BPath path;
  status_t status = path.SetTo(&ref);
  if (status != B_OK) {
    errno = status;
    return -1;
  }
  return platform::lstat(path.Path(), st);
}

bool platform::name_leads_to(const entry_ref& name, const node_ref& node,
                             uint32 fileType) {
  if (name.name == nullptr || name.name[0] == '\0' ||
      std::strchr(name.name, '/') != nullptr) {
    return false;
  }
  bool watched;
  bool leads = platform::InotifyService::Default()->NameLeadsTo(
      node_ref(name.device, name.directory), name.name, node, fileType,
      &watched);
  if (watched)
    return leads;

  std::string previous;
  for (int32 lookup = 0; lookup < kPathLookups; lookup++) {
    BPath path;
    if (path.SetTo(&name) != B_OK || previous == path.Path())
      return false;
    node_ref found;
    uint32 foundType;
    status_t status = platform::HostNodeProber::NodeIn(AT_FDCWD, path.Path(),
                                                       &found, &foundType);
    if (status == B_OK)
      return found == node && foundType == (fileType & S_IFMT);
    if (status != B_ENTRY_NOT_FOUND)
      return false;
    previous = path.Path();
  }
  return false;
}
