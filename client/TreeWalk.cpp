#include "client/TreeWalk.h"

namespace ostrevel {

namespace {

bool is_directory(const FullStatRecord& record) {
  return file_type(record.mode) == FileType::kDirectory;
}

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
  WalkEntry top;
  status_t error = fClient->StatFull(root, &top.status, &top.record);
  if (error != kOk)
    return error;
  top.path = root;
  top.name = last_name(top.path);
  if (top.status != kOk || !is_directory(top.record)) {
    const int result = visit(top);
    return result == kSkip ? kOk : result;
  }
  fTree.clear();
  fDirectories.clear();
  fSeen.clear();
  error = fClient->ReadTree(root, &top.listStatus, &fTree);
  if (error != kOk)
    return error;
  const int result = visit(top);
  if (result == kSkip || top.listStatus != kOk)
    return result == kSkip ? kOk : result;
  if (result != kContinue)
    return result;
  for (size_t i = 0; i < fTree.size(); i++)
    fDirectories.emplace(fTree[i].path, i);
  return _VisitDirectory(0, top.path, 1, visit);
}

int TreeWalk::_VisitDirectory(size_t index, const std::string& path,
                              int depth, const Visitor& visit) {
  const TreeDirectory& directory = fTree[index];
  const std::string prefix =
      path.empty() || path.back() != '/' ? path + "/" : path;
  for (const FullDirectoryEntry& entry : directory.entries) {
    if (entry.name == "." || entry.name == "..")
      continue;
    if ((fFlags & kUniqueNodes) != 0 && entry.status == kOk &&
        _SeenBefore(entry.record)) {
      continue;
    }
    WalkEntry visited;
    visited.path = prefix + entry.name;
    visited.name = entry.name;
    visited.depth = depth;
    visited.status = entry.status;
    visited.record = entry.record;
    auto below = fDirectories.end();
    if (entry.status == kOk && is_directory(entry.record)) {
      below = fDirectories.find(directory.path == "."
                                    ? entry.name
                                    : directory.path + "/" + entry.name);
      // Listed in the tree, or gone between the listing and the reading
      // of what is in it.
      visited.listStatus =
          below != fDirectories.end() ? fTree[below->second].status
                                      : kEntryNotFound;
    }
    const int result = visit(visited);
    if (result == kSkip)
      continue;
    if (result != kContinue)
      return result;
    if (below != fDirectories.end() && visited.listStatus == kOk) {
      const int inner =
          _VisitDirectory(below->second, visited.path, depth + 1, visit);
      if (inner != kOk)
        return inner;
    }
  }
  return kOk;
}

bool TreeWalk::_SeenBefore(const FullStatRecord& record) {
  if (record.nlink < 2 || is_directory(record))
    return false;
  return !fSeen.emplace(record.devMajor, record.devMinor, record.ino).second;
}

}  // namespace ostrevel
