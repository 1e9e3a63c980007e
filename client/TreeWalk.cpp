/*
 * Fetches a tree as a flat list of directories and turns it into a depth-first series of visitor
 * calls. Walk visits the root, then _VisitDirectory recurses, finding each subdirectory's listing
 * by its relative path through _FindDirectory. The path buffers, the position in the list and the
 * set of seen nodes are members, reset when Walk starts, so a visitor must not start another walk
 * on the same object.
 */
#include "client/TreeWalk.h"

namespace ostrevel {

namespace {

bool is_directory(const FullStatRecord& record) {
  return file_type(record.mode) == FileType::kDirectory;
}

// Trailing slashes are ignored: "a/b//" gives "b". A path of slashes alone gives "/", an empty one
// stays empty.
std::string last_name(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos)
    return path.empty() ? path : "/";
  size_t start = path.rfind('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

TreeWalk::TreeWalk(Client* client, std::uint32_t flags)
    : fClient(client), fFlags(flags) {}

int TreeWalk::Walk(const char* root, const Visitor& visit) {
  fPath = root;
  const std::string name = last_name(fPath);
  fTree.clear();
  fDirectories.clear();
  fSeen.clear();
  fNext = 0;
  // The tree first: its "." is the root's own record, which saves a
  // request (and the mapping of shared memory) for all but the root
  // directory, whose listing has no ".", and a root that is no directory.
  status_t listStatus = kOk;
  status_t error = fClient->ReadTree(root, &listStatus, &fTree);
  if (error != kOk)
    return error;
  const FullDirectoryEntry* self = nullptr;
  if (listStatus == kOk && !fTree.empty()) {
    for (const FullDirectoryEntry& entry : fTree.front().entries) {
      if (entry.name == "." && entry.status == kOk) {
        self = &entry;
        break;
      }
    }
  }
  status_t status = kOk;
  FullStatRecord record;
  if (self != nullptr) {
    record = self->record;
  } else {
    error = fClient->StatFull(root, &status, &record);
    if (error != kOk)
      return error;
  }
  const bool directory = status == kOk && is_directory(record);
  // For a root that is no directory, or has no record, the failed listing is not reported as well;
  // `status` alone tells.
  if (!directory || status != kOk)
    listStatus = kOk;
  int result = visit({fPath, name, 0, status, listStatus, record});
  // kSkip only steers the walk, so it is turned into kOk and never returned as a result.
  if (result == kSkip || !directory || listStatus != kOk)
    return result == kSkip ? kOk : result;
  if (result != kContinue)
    return result;
  fRelative.clear();
  // Directory 0 is the root itself, visited already.
  fNext = 1;
  if (fPath.empty() || fPath.back() != '/')
    fPath += '/';
  return _VisitDirectory(0, 1, visit);
}

// On entry `fPath` ends in a slash and `fRelative` does not. Both are cut back to the lengths
// saved here before a name is added: in "/r/a/", entry "b" gives "/r/a/b" and "a/b".
int TreeWalk::_VisitDirectory(size_t index, int depth, const Visitor& visit) {
  const size_t pathLength = fPath.size();
  const size_t relativeLength = fRelative.size();
  for (const FullDirectoryEntry& entry : fTree[index].entries) {
    if (entry.name == "." || entry.name == "..")
      continue;
    if ((fFlags & kUniqueNodes) != 0 && entry.status == kOk &&
        _SeenBefore(entry.record)) {
      continue;
    }
    fPath.resize(pathLength);
    fPath += entry.name;
    // An index past the end means that there is no listing to go into, as for a file.
    size_t below = fTree.size();
    status_t listStatus = kOk;
    if (entry.status == kOk && is_directory(entry.record)) {
      fRelative.resize(relativeLength);
      if (!fRelative.empty())
        fRelative += '/';
      fRelative += entry.name;
      below = _FindDirectory(fRelative);
      // Listed in the tree, or gone between the listing and the reading
      // of what is in it.
      listStatus = below < fTree.size() ? fTree[below].status
                                        : kEntryNotFound;
    }
    const int result =
        visit({fPath, entry.name, depth, entry.status, listStatus,
               entry.record});
    if (result == kSkip)
      continue;
    if (result != kContinue)
      return result;
    if (below < fTree.size() && listStatus == kOk) {
      fPath += '/';
      const int inner = _VisitDirectory(below, depth + 1, visit);
      if (inner != kOk)
        return inner;
    }
  }
  fPath.resize(pathLength);
  fRelative.resize(relativeLength);
  return kOk;
}

size_t TreeWalk::_FindDirectory(const std::string& relative) {
  // While nothing is skipped, this comparison suffices and the map is never built. With ".", "a",
  // "a/x", "b" and "a" skipped, the next is "a/x", not "b", so the map is asked and the position
  // moves past "b".
  if (fNext < fTree.size() && fTree[fNext].path == relative)
    return fNext++;
  // Out of the server's order: a skipped subtree, or a tree put together
  // from several requests.
  if (fDirectories.empty()) {
    for (size_t i = 0; i < fTree.size(); i++)
      fDirectories.emplace(fTree[i].path, i);
  }
  auto found = fDirectories.find(relative);
  if (found == fDirectories.end())
    return fTree.size();
  fNext = found->second + 1;
  return found->second;
}

bool TreeWalk::_SeenBefore(const FullStatRecord& record) {
  // A node with a single link cannot turn up again, so it is kept out of the set.
  if (record.nlink < 2 || is_directory(record))
    return false;
  // The device numbers belong to the key because inode numbers are unique only within one file
  // system.
  return !fSeen.emplace(record.devMajor, record.devMinor, record.ino).second;
}

}  // namespace ostrevel
