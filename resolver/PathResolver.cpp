#include "resolver/PathResolver.h"

#include <string>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"
#include "manager/FileSystemKinds.h"
#include "manager/NodeManager.h"
#include "platform/base/FileSystem.h"
#include "platform/base/PathNames.h"

const int32 kMaxSymlinks = 40;
const size_t kMaxNameLength = 255;

PathResolver::PathResolver() : fSymlinkCount(0) {}

status_t PathResolver::FindEntry(const char* path, bool traverse,
                                 Entry** outEntry) {
  return FindEntry(nullptr, path, traverse, outEntry);
}

status_t PathResolver::FindEntry(Entry* entry, const char* path,
                                 bool traverse, Entry** outEntry) {
  fSymlinkCount = 0;
  return _FindEntry(entry, path, traverse, outEntry);
}

status_t PathResolver::_FindEntry(Entry* entry, const char* path,
                                  bool traverse, Entry** outEntry) {
  if (path == nullptr || (entry == nullptr && path[0] != '/'))
    return B_BAD_VALUE;

  if (path[0] == '/') {
    Directory* root = NodeManager::GetDefault()->GetRootDirectory();
    if (root == nullptr)
      return B_NO_INIT;
    entry = root->GetEntry();
    while (*path == '/')
      path++;
  }

  std::string component;
  bool trailingSlash = false;
  while (*path != '\0') {
    const char* end = path;
    while (*end != '\0' && *end != '/')
      end++;
    component.assign(path, end - path);
    path = end;
    if (!_Step())
      return B_NOT_CACHED;

    // A component before the last that is no directory is a name not
    // found, as the protocol has always answered it.
    status_t error = _Follow(entry, &entry);
    if (error != B_OK)
      return error;
    Directory* directory = dynamic_cast<Directory*>(entry->GetNode());
    if (directory == nullptr)
      return B_ENTRY_NOT_FOUND;
    if (!IsCacheable(entry))
      return B_NOT_CACHED;
    if (component.size() > kMaxNameLength)
      return B_NAME_TOO_LONG;

    error = directory->FindEntry(component.c_str(), &entry);
    if (error != B_OK)
      return error;
    _AdoptPrimaryEntry(entry);

    const bool slash = *path == '/';
    while (*path == '/')
      path++;
    trailingSlash = slash && *path == '\0';
  }

  // A last name followed by a slash names a directory, as the kernel takes
  // it: a link there is followed, lstat or not, and a file is
  // B_NOT_A_DIRECTORY.
  if (trailingSlash) {
    Directory* directory;
    status_t error = _FollowToDirectory(entry, &entry, &directory);
    if (error != B_OK)
      return error;
  } else if (traverse) {
    status_t error = _Follow(entry, &entry);
    if (error != B_OK)
      return error;
  }
  if (!IsCacheable(entry))
    return B_NOT_CACHED;

  *outEntry = entry;
  return B_OK;
}

bool PathResolver::IsCacheable(Entry* entry, bool* asked) {
  if (asked != nullptr)
    *asked = true;
  Node* node = entry->GetNode();
  if (node == nullptr)
    return true;
  // No change of an unwatched node reaches the cache.
  if (!node->IsWatched())
    return false;
  FileSystemKinds* kinds = NodeManager::GetDefault()->GetFileSystemKinds();
  const platform::dev_t device = node->GetNodeRef().device;
  bool reports;
  if (kinds->Find(device, &reports))
    return reports;
  std::string path;
  if (entry->GetPath(path) != B_OK ||
      platform::file_system_reports_changes(path.c_str(), &reports) != B_OK) {
    // Unknown this time; asked again by the next lookup.
    if (asked != nullptr)
      *asked = false;
    return true;
  }
  kinds->Remember(device, reports);
  return reports;
}

void PathResolver::_AdoptPrimaryEntry(Entry* entry) {
  // A node whose primary name was removed while another of its names (a
  // hard link) stays cached has no path; a name found for it gives it one
  // again, so that its record can be refreshed.
  Node* node = entry->GetNode();
  if (node != nullptr && node->GetEntry() == nullptr &&
      !platform::is_dot_or_dotdot(entry->GetName())) {
    node->SetEntry(entry);
  }
}

status_t PathResolver::FindNode(const char* path, bool traverse,
                                Node** outNode) {
  Entry* entry;
  status_t error = FindEntry(path, traverse, &entry);
  if (error != B_OK)
    return error;
  if (entry->GetNode() == nullptr)
    return B_ENTRY_NOT_FOUND;
  *outNode = entry->GetNode();
  return B_OK;
}

status_t PathResolver::ResolveSymlink(Entry* entry, Entry** outEntry) {
  fSymlinkCount = 0;
  return _Follow(entry, outEntry);
}

status_t PathResolver::_Follow(Entry* entry, Entry** outEntry) {
  Node* node = entry->GetNode();
  if (node == nullptr)
    return B_ENTRY_NOT_FOUND;

  SymLink* link = dynamic_cast<SymLink*>(node);
  if (link == nullptr) {
    *outEntry = entry;
    return B_OK;
  }

  if (fSymlinkCount >= kMaxSymlinks)
    return B_LINK_LIMIT;
  if (!_Step())
    return B_NOT_CACHED;

  Directory* directory = entry->GetParent();
  Entry* directoryEntry = directory != nullptr ? directory->GetEntry() : nullptr;
  if (directoryEntry == nullptr)
    return B_ENTRY_NOT_FOUND;

  // The lookups of the target can give the link up (its inode number met
  // again on another file type) and so free it, or find the link again and
  // read its target anew: the target is copied.
  const std::string target = link->GetTarget();
  fSymlinkCount++;
  return _FindEntry(directoryEntry, target.c_str(), true, outEntry);
}

status_t PathResolver::_FollowToDirectory(Entry* entry, Entry** outEntry,
                                          Directory** outDirectory) {
  status_t error = _Follow(entry, &entry);
  if (error != B_OK)
    return error;
  Directory* directory = dynamic_cast<Directory*>(entry->GetNode());
  if (directory == nullptr)
    return B_NOT_A_DIRECTORY;
  *outEntry = entry;
  *outDirectory = directory;
  return B_OK;
}

status_t PathResolver::ResolveSymlink(Node* node, Entry** outEntry) {
  if (node->GetEntry() == nullptr)
    return B_ENTRY_NOT_FOUND;
  return ResolveSymlink(node->GetEntry(), outEntry);
}

status_t PathResolver::ResolveSymlink(Node* node, Node** outNode) {
  Entry* entry;
  status_t error = ResolveSymlink(node, &entry);
  if (error != B_OK)
    return error;
  if (entry->GetNode() == nullptr)
    return B_ENTRY_NOT_FOUND;
  *outNode = entry->GetNode();
  return B_OK;
}
