/*
 * Copies the records of cached files into fFiles, either by walking directories (AddAll, AddPath)
 * or for names that changed (AddChanged, AddBelowChanged). Each way looks up an absolute path,
 * then adds one record with _Add or walks a tree with _AddBelow. Ignore rules are kept relative to
 * the root while names are relative to the base, so _FromRoot converts before each test. The two
 * change methods share fChanged, which lets a name in once: the first call to add it decides its
 * flags.
 */
#include "watchman/RootFiles.h"

#include <utility>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"
#include "resolver/PathResolver.h"

namespace watchman {

namespace {

bool is_dot_name(const char* name) {
  // Matches \".\" and \"..\" alone, so a name such as \".git\" is still listed.
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

std::string joined(const std::string& directory, const std::string& name) {
  if (directory.empty())
    return name;
  return directory + "/" + name;
}

}  // namespace

RootFiles::RootFiles(std::string root, std::string base,
                     std::vector<std::string> ignoredDirectories,
                     std::vector<std::string> vcsDirectories)
    : fRoot(std::move(root)),
      fBase(std::move(base)),
      fIgnored(ignoredDirectories.begin(), ignoredDirectories.end()),
      fVcs(vcsDirectories.begin(), vcsDirectories.end()) {
  // The base must be the root or lie below it. With root \"/r\" and base \"/r/a/b\" this leaves
  // \"a/b\"; the root \"/\" is its own separator, so one character is dropped.
  if (fBase.size() > fRoot.size())
    fBaseFromRoot = fBase.substr(fRoot == "/" ? 1 : fRoot.size() + 1);
}

std::string RootFiles::_Absolute(const std::string& relative) const {
  if (relative.empty())
    return fBase;
  return fBase == "/" ? "/" + relative : fBase + "/" + relative;
}

std::string RootFiles::_FromRoot(const std::string& relative) const {
  return joined(fBaseFromRoot, relative);
}

bool RootFiles::IsIgnored(const std::string& relative) const {
  // Prefixes are tested from the top down. With \".git\" as a version control directory,
  // \".git/index.lock\" is kept, and \".git/refs/heads\" is left out for its second slash.
  const std::string path = _FromRoot(relative);
  // Each directory above the path, and the path itself.
  for (size_t end = path.find('/'); ; end = path.find('/', end + 1)) {
    std::string above = path.substr(0, end);
    if (fIgnored.count(above) != 0)
      return true;
    // Must come before the version control test: the directory itself is kept, and end + 1 would
    // wrap to 0 here.
    if (end == std::string::npos)
      return false;
    // A version control directory's own names are answered (its locks
    // among them), not what lies deeper, as Watchman does.
    if (fVcs.count(above) != 0)
      return path.find('/', end + 1) != std::string::npos;
  }
}

void RootFiles::_Add(const std::string& relative, Node* node, bool named) {
  // Made in place: a large answer copies no record more than it must.
  File& file = fFiles.emplace_back();
  file.name = relative;
  file.named = named;
  // A null node, or one whose record can't be read, is still added, as a file that doesn't exist.
  if (node == nullptr || node->GetStat(&file.record) != B_OK) {
    file.exists = false;
  } else if (SymLink* link = dynamic_cast<SymLink*>(node)) {
    file.target = link->GetTarget();
  }
}

void RootFiles::_AddBelow(Directory* directory, const std::string& relative,
                          int32 depth) {
  // Directories still to list, each with the depth left below it. Nothing
  // here frees a cache object: every directory under a whole root is
  // complete, and reading a record frees nothing.
  std::vector<std::pair<Directory*, std::pair<std::string, int32>>> pending;
  // A version control directory gets depth 0 whatever is asked: its own names are listed and
  // nothing deeper.
  auto depth_below = [this](const std::string& name, int32 left) {
    return fVcs.count(_FromRoot(name)) != 0 ? 0 : left;
  };
  pending.push_back({directory, {relative, depth_below(relative, depth)}});
  while (!pending.empty()) {
    auto [listed, place] = std::move(pending.back());
    pending.pop_back();
    for (Entry* entry = listed->GetFirstEntry(); entry != nullptr;
         entry = listed->GetNextEntry(entry)) {
      if (is_dot_name(entry->GetName()))
        continue;
      std::string name = joined(place.first, entry->GetName());
      // An ignored directory is never put on the list, so nothing below it is visited.
      if (IsIgnored(name))
        continue;
      Node* node = entry->GetNode();
      _Add(name, node, false);
      // Depth 0 stops the descent, and a negative one counts away from 0 and so doesn't. With
      // depth 1, subdirectories are listed with 0 left.
      Directory* below = dynamic_cast<Directory*>(node);
      if (below != nullptr && place.second != 0)
        pending.push_back({below, {name, depth_below(name, place.second - 1)}});
    }
  }
}

status_t RootFiles::AddAll() {
  PathResolver resolver;
  Node* node;
  status_t error = resolver.FindNode(fBase.c_str(), false, &node);
  if (error != B_OK)
    return error;
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr)
    return B_NOT_A_DIRECTORY;
  // The empty prefix makes names start at the base, which gets no record itself.
  _AddBelow(directory, "", -1);
  return B_OK;
}

status_t RootFiles::AddPath(const std::string& relative, int32 depth) {
  // The empty name is the base, which is walked without an ignore test of its own.
  if (!relative.empty() && IsIgnored(relative))
    return B_OK;
  PathResolver resolver;
  Node* node;
  if (resolver.FindNode(_Absolute(relative).c_str(), false, &node) != B_OK)
    return B_OK;
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr) {
    _Add(relative, node, false);
    return B_OK;
  }
  _AddBelow(directory, relative, depth);
  return B_OK;
}

bool RootFiles::AddChanged(const std::string& relative, bool named) {
  // Ignored names are turned away before the insert, so they never enter fChanged.
  if (IsIgnored(relative) || !fChanged.insert(relative).second)
    return false;
  PathResolver resolver;
  Node* node = nullptr;
  if (resolver.FindNode(_Absolute(relative).c_str(), false, &node) != B_OK)
    node = nullptr;
  // A failed lookup passes a null node, which records the name as gone. The result tells the
  // caller whether the name is a directory now.
  _Add(relative, node, named);
  fFiles.back().changed = true;
  return dynamic_cast<Directory*>(node) != nullptr;
}

void RootFiles::AddBelowChanged(const std::string& relative,
                                const std::string& goneAs) {
  PathResolver resolver;
  Node* node;
  if (IsIgnored(relative) ||
      resolver.FindNode(_Absolute(relative).c_str(), false, &node) != B_OK) {
    return;
  }
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr)
    return;
  // Records from here on come from this walk; earlier ones stay as they are.
  const size_t first = fFiles.size();
  _AddBelow(directory, relative, -1);
  size_t kept = first;
  for (size_t i = first; i < fFiles.size(); i++) {
    File& file = fFiles[i];
    if (!goneAs.empty()) {
      // Swaps the leading path: with relative \"b\" and goneAs \"a\", \"b/c/d\" becomes \"a/c/d\".
      // The ignore test is repeated because the walk tested only the present name.
      file.name = goneAs + file.name.substr(relative.size());
      file.exists = false;
      if (IsIgnored(file.name))
        continue;
    }
    if (!fChanged.insert(file.name).second)
      continue;
    file.changed = true;
    file.named = true;
    // Closes the gaps in place. If the second of three is dropped, the third moves to the second
    // slot; kept never passes i, so no unread record is overwritten.
    if (kept != i)
      fFiles[kept] = std::move(file);
    kept++;
  }
  fFiles.resize(kept);
}

}  // namespace watchman
