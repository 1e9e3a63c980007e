#include "manager/WatchedRoots.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unordered_map>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/Reference.h"
#include "cache/StatRecords.h"
#include "monitor/MonitoringRecord.h"
#include "platform/base/FileSystem.h"
#include "platform/base/PathNames.h"
#include "platform/base/ProcessUsage.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "resolver/PathResolver.h"
#include "wire/Protocol.h"

namespace {

// The deepest chain of names a path is built from; a longer one is taken
// for a broken chain.
const int32 kMaxDepth = 4096;

// A path of a since-query's answer that a record named (created, removed,
// moved), rather than its node's record or its list of names alone.
const uint8 kNamed = 0x80;
// Journaled with a directory's name that left, or arrived, by a move
// within the watched roots: the two records follow one another. Never in
// an answer's flags.
const uint8 kMovedFrom = 0x40;
const uint8 kMovedTo = 0x20;

uint8 moved_kind_of(Node* node);

uint64 new_instance() {
  std::random_device random;
  return (uint64(random()) << 32) ^ random();
}

size_t byte_limit() {
  if (const char* value = getenv(ChangeJournal::kByteLimitVariable)) {
    long long limit = atoll(value);
    if (limit > 0)
      return size_t(limit);
  }
  return ChangeJournal::kDefaultByteLimit;
}

bool holds(const std::string& root, const std::string& path) {
  if (path.compare(0, root.size(), root) != 0)
    return false;
  return path.size() == root.size() || root == "/" ||
         path[root.size()] == '/';
}

std::string joined(const std::string& directory, const char* name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/')
    path += '/';
  path += name;
  return path;
}

uint8 kind_of(Node* node) {
  if (node == nullptr)
    return kChangeUnknownKind;
  return dynamic_cast<Directory*>(node) != nullptr ? kChangeDirectory : 0;
}

uint8 moved_kind_of(Node* node) {
  uint8 kind = kind_of(node);
  return (kind & kChangeDirectory) != 0 ? kind | kMovedFrom : kind;
}

int32 limit_met(int64 descriptorHits, int64 watchHits) {
  if (platform::limit_hits(platform::Limit::kInotifyWatches) != watchHits)
    return kLimitInotifyWatches;
  if (platform::limit_hits(platform::Limit::kDescriptors) != descriptorHits)
    return kLimitDescriptors;
  return kLimitNone;
}

// A record a rescan sent is the same as the cached one when nothing but
// the access time differs; the times to the nanosecond.
bool unchanged(const platform::full_stat& a, const platform::full_stat& b) {
  return a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
         a.st_nlink == b.st_nlink && a.st_uid == b.st_uid &&
         a.st_gid == b.st_gid && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

int64 journal_time() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

WatchedRoots::WatchedRoots() : fJournal(new_instance(), byte_limit()) {
}

int64 WatchedRoots::NodesHeld() const {
  int64 nodes = 0;
  for (const Root& root : fRoots)
    nodes += root.directories + root.files;
  return nodes;
}

WatchedRoots::Root* WatchedRoots::_RootAt(const node_ref& directory) {
  for (Root& root : fRoots) {
    if (root.directory == directory)
      return &root;
  }
  return nullptr;
}

WatchedRoots::Root* WatchedRoots::_RootHolding(const std::string& path) {
  for (Root& root : fRoots) {
    if (holds(root.path, path))
      return &root;
  }
  return nullptr;
}

bool WatchedRoots::_PathOf(Node* node, std::string* path) {
  Directory* top = NodeManager::GetDefault()->GetRootDirectory();
  std::vector<const char*> names;
  Node* at = node;
  while (at != top && names.size() < size_t(kMaxDepth)) {
    Entry* entry = at->GetEntry();
    if (entry == nullptr || entry->GetParent() == nullptr)
      break;
    names.push_back(entry->GetName());
    at = entry->GetParent();
  }
  if (at != top)
    return dynamic_cast<Directory*>(node) != nullptr &&
           node->GetPath(*path) == B_OK;
  path->clear();
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    *path += '/';
    *path += *name;
  }
  if (path->empty())
    *path = "/";
  return true;
}

bool WatchedRoots::_HeldPath(platform::dev_t device,
                             platform::ino_t directory, std::string* path) {
  Node* node = NodeManager::GetDefault()->GetNode(node_ref(device, directory));
  if (dynamic_cast<Directory*>(node) == nullptr || !_PathOf(node, path))
    return false;
  return _RootHolding(*path) != nullptr;
}

void WatchedRoots::_Append(const std::string& path, uint8 flags) {
  fJournal.Append(path, flags, journal_time());
}

void WatchedRoots::_NoteUnwatched(Node* node) {
  if (node != nullptr && !node->IsWatched())
    fUnwatched.insert(node->GetNodeRef());
}

template <typename Function>
void WatchedRoots::_ForEachUnwatched(const std::string& asked, Function add) {
  NodeManager* manager = NodeManager::GetDefault();
  const std::string prefix = asked == "/" ? asked : asked + "/";
  for (auto ref = fUnwatched.begin(); ref != fUnwatched.end();) {
    Node* node = manager->GetNode(*ref);
    std::string path;
    if (node == nullptr || node->IsWatched() || !_PathOf(node, &path) ||
        _RootHolding(path) == nullptr) {
      ref = fUnwatched.erase(ref);
      continue;
    }
    if (path.size() > prefix.size() &&
        path.compare(0, prefix.size(), prefix) == 0) {
      add(path.substr(prefix.size()), kind_of(node));
    }
    ++ref;
  }
}

void WatchedRoots::_HoldWatchedAgain() {
  NodeManager* manager = NodeManager::GetDefault();
  std::vector<node_ref> watchedAgain;
  watchedAgain.swap(fWatchedAgain);
  for (const node_ref& ref : watchedAgain) {
    Directory* directory = dynamic_cast<Directory*>(manager->GetNode(ref));
    std::string path;
    if (directory != nullptr && directory->IsWatched() &&
        !directory->IsComplete() && _PathOf(directory, &path) &&
        _RootHolding(path) != nullptr) {
      _Hold(directory, path, true);
    }
  }
}

void WatchedRoots::_Lose(const std::string& path, status_t error) {
  for (Root& root : fRoots) {
    if (holds(root.path, path) && root.lost == B_OK)
      root.lost = error;
  }
}

bool WatchedRoots::_Hold(Directory* start, const std::string& startPath,
                         bool journal, Names* known) {
  NodeManager* manager = NodeManager::GetDefault();
  std::vector<std::pair<node_ref, std::string>> pending;
  pending.emplace_back(start->GetNodeRef(), startPath);
  while (!pending.empty()) {
    auto [ref, path] = std::move(pending.back());
    pending.pop_back();
    // Only `start` is compared with the names known before.
    Names* before = ref == start->GetNodeRef() ? known : nullptr;
    Directory* directory = dynamic_cast<Directory*>(manager->GetNode(ref));
    if (directory == nullptr)
      continue;
    // One that cannot be watched (this user may not read it) cannot be
    // listed either: every answer names it whole instead.
    if (!directory->IsWatched()) {
      _NoteUnwatched(directory);
      continue;
    }
    Reference<Directory> hold(directory);
    if (!directory->IsComplete()) {
      status_t error = directory->ReadAllEntries();
      // A directory that went is journaled by its removal.
      if (error == B_ENTRY_NOT_FOUND || error == B_NOT_A_DIRECTORY)
        continue;
      if (error != B_OK) {
        _Lose(path, error);
        return false;
      }
    }
    for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
         entry = directory->GetNextEntry(entry)) {
      if (platform::is_dot_or_dotdot(entry->GetName()))
        continue;
      std::string child = joined(path, entry->GetName());
      Node* node = entry->GetNode();
      Directory* below = dynamic_cast<Directory*>(node);
      _NoteUnwatched(node);
      if (before != nullptr) {
        auto found = before->find(entry->GetName());
        bool same = found != before->end() &&
                    found->second.node ==
                        (node != nullptr ? node->GetNodeRef() : node_ref());
        if (found != before->end())
          before->erase(found);
        // A directory known before, still complete, kept its names by the
        // changes journaled under it.
        if (same && (below == nullptr || below->IsComplete()))
          continue;
        if (!same)
          _Append(child, kind_of(node));
      } else if (journal) {
        _Append(child, kind_of(node));
      }
      if (below != nullptr)
        pending.emplace_back(below->GetNodeRef(), std::move(child));
    }
    // The names known before that the reading did not find went unheard.
    if (before != nullptr) {
      for (const auto& [name, gone] : *before)
        _Append(joined(path, name.c_str()), gone.kind);
      before->clear();
    }
  }
  return true;
}

status_t WatchedRoots::Watch(const char* path, Progress* progress,
                             int32* limit) {
  *limit = kLimitNone;
  PathResolver resolver;
  Node* node;
  status_t error = resolver.FindNode(path, true, &node);
  if (error != B_OK)
    return error;
  Directory* top = dynamic_cast<Directory*>(node);
  if (top == nullptr)
    return B_NOT_A_DIRECTORY;
  std::string topPath;
  if (!_PathOf(top, &topPath))
    return B_ENTRY_NOT_FOUND;

  Root* root = _RootAt(top->GetNodeRef());
  if (root != nullptr && root->lost != B_OK) {
    // Watched again: read again from the start.
    *root = Root();
  }
  if (root == nullptr) {
    fRoots.emplace_back();
    root = &fRoots.back();
  }
  if (root->pending.empty() && !root->whole) {
    root->directory = top->GetNodeRef();
    root->path = topPath;
    root->pending.push_back(top->GetNodeRef());
  }

  NodeManager* manager = NodeManager::GetDefault();
  const bigtime_t end = system_time() + kReadSlice;
  platform::process_usage before;
  platform::get_process_usage(&before);
  const int64 descriptorHits = platform::limit_hits(platform::Limit::kDescriptors);
  const int64 watchHits = platform::limit_hits(platform::Limit::kInotifyWatches);
  // Not held whole, so not held: what its reading took is given back, so
  // that the other roots go on.
  auto refuse = [&](status_t why) REQUIRES(NodeManager::GetDefault()) {
    *limit = limit_met(descriptorHits, watchHits);
    node_ref refused = root->directory;
    fRoots.erase(fRoots.begin() + (root - fRoots.data()));
    _Forget(refused);
    return why;
  };
  while (!root->pending.empty() && system_time() < end) {
    node_ref ref = root->pending.back();
    root->pending.pop_back();
    Directory* directory = dynamic_cast<Directory*>(manager->GetNode(ref));
    // One held unwatched was noted in its parent's listing.
    if (directory == nullptr || !directory->IsWatched())
      continue;
    Reference<Directory> hold(directory);
    if (!directory->IsComplete()) {
      error = directory->ReadAllEntries();
      if (error == B_ENTRY_NOT_FOUND || error == B_NOT_A_DIRECTORY)
        continue;
      if (error != B_OK)
        return refuse(error);
    }
    root->directories++;
    for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
         entry = directory->GetNextEntry(entry)) {
      if (platform::is_dot_or_dotdot(entry->GetName()))
        continue;
      Node* child = entry->GetNode();
      // A node the cache holds unwatched for want of watches or
      // descriptors would change unheard: the root cannot be held whole.
      // One unwatched because this user may not read it stays, and every
      // answer names it whole: a root is not refused for one closed
      // directory.
      if (child != nullptr && !child->IsWatched() &&
          limit_met(descriptorHits, watchHits) != kLimitNone) {
        return refuse(B_NO_MORE_FDS);
      }
      _NoteUnwatched(child);
      if (dynamic_cast<Directory*>(child) != nullptr)
        root->pending.push_back(child->GetNodeRef());
      else
        root->files++;
    }
  }
  platform::process_usage after;
  platform::get_process_usage(&after);
  if (after.resident_bytes > before.resident_bytes)
    root->memory += after.resident_bytes - before.resident_bytes;

  if (root->pending.empty() && !root->whole) {
    root->whole = true;
    root->wholeAt = fJournal.LastSequence();
    root->wholeTime = journal_time();
    std::vector<node_ref>().swap(root->pending);
  }
  progress->done = root->whole;
  progress->directories = root->directories;
  progress->files = root->files;
  progress->memory = root->memory;
  progress->token = root->whole
      ? format_token(fJournal.Instance(), fJournal.LastSequence())
      : std::string();
  return B_OK;
}

status_t WatchedRoots::Unwatch(const char* path) {
  PathResolver resolver;
  Node* node;
  status_t error = resolver.FindNode(path, true, &node);
  if (error != B_OK)
    return error;
  Root* root = _RootAt(node->GetNodeRef());
  if (root == nullptr)
    return B_NO_INIT;
  fRoots.erase(fRoots.begin() + (root - fRoots.data()));
  return B_OK;
}

status_t WatchedRoots::Since(const char* path, const char* token,
                             Changes* changes) {
  PathResolver resolver;
  Node* node;
  status_t error = resolver.FindNode(path, true, &node);
  if (error != B_OK)
    return error;
  if (dynamic_cast<Directory*>(node) == nullptr)
    return B_NOT_A_DIRECTORY;
  std::string asked;
  if (!_PathOf(node, &asked))
    return B_ENTRY_NOT_FOUND;
  Root* root = nullptr;
  for (Root& candidate : fRoots) {
    if (candidate.whole && holds(candidate.path, asked) &&
        (root == nullptr || candidate.lost == B_OK))
      root = &candidate;
  }
  if (root == nullptr)
    return B_NO_INIT;
  if (root->lost != B_OK)
    return root->lost;
  _HoldWatchedAgain();
  if (root->lost != B_OK)
    return root->lost;

  changes->token = format_token(fJournal.Instance(), fJournal.LastSequence());
  changes->paths.clear();
  changes->moves.clear();
  uint64 since = 0;
  bool known = false;
  if (token[0] == '@') {
    char* end;
    long long time = strtoll(token + 1, &end, 10);
    // Exact only when the root was whole by then and no record of that
    // time or later was dropped.
    known = *end == '\0' && end != token + 1 && time >= root->wholeTime &&
            fJournal.SequenceBefore(time, &since);
  } else {
    uint64 instance;
    known = parse_token(token, &instance, &since) &&
            instance == fJournal.Instance();
  }
  if (!known || since < root->wholeAt || since < root->movedAt ||
      !fJournal.Holds(since)) {
    changes->everything = true;
    return B_OK;
  }
  changes->everything = false;

  // Each path once, with what the records said of it: its kind, and
  // whether a record named it, or only its node's record or its list of
  // names changed.
  std::unordered_map<std::string, size_t> found;
  std::vector<uint8> said;
  auto add = [&](std::string relative, uint8 flags) {
    auto [at, inserted] = found.try_emplace(std::move(relative), said.size());
    if (inserted) {
      changes->paths.emplace_back(at->first, 0);
      said.push_back(0);
    }
    said[at->second] |= flags;
  };
  const std::string prefix = asked == "/" ? asked : asked + "/";
  bool moved = false;
  // The directory whose name left by the last record, when it was one.
  std::string movedFrom;
  fJournal.ForEachSince(since, [&](const ChangeJournal::Record& record) {
    if (moved)
      return;
    bool named = (record.flags & (kChangeRecord | kChangeEntries)) == 0;
    bool inside = record.path.compare(0, prefix.size(), prefix) == 0 &&
                  record.path.size() > prefix.size();
    if (inside && (record.flags & kMovedTo) != 0 && !movedFrom.empty()) {
      changes->moves.push_back(
          {std::move(movedFrom), record.path.substr(prefix.size())});
    }
    movedFrom.clear();
    if (inside && (record.flags & kMovedFrom) != 0)
      movedFrom = record.path.substr(prefix.size());
    if (!inside) {
      // The asked directory, or one above it, was created, moved or
      // removed, or read again whole: its paths before are not those of
      // now.
      if (named && holds(record.path, asked))
        moved = true;
      else if (record.path == asked)
        add(".", record.flags | (named ? kNamed : 0));
      return;
    }
    std::string relative = record.path.substr(prefix.size());
    if (named) {
      size_t slash = relative.rfind('/');
      if (slash != std::string::npos)
        add(relative.substr(0, slash), kChangeDirectory | kChangeEntries);
    }
    add(std::move(relative), record.flags | (named ? kNamed : 0));
  });
  if (moved) {
    changes->everything = true;
    changes->paths.clear();
    changes->moves.clear();
    return B_OK;
  }
  // No change inside an unwatched node is heard: it may have changed
  // whole since any token.
  _ForEachUnwatched(asked, [&](std::string relative, uint8 kind) {
    add(std::move(relative), kind | kNamed);
  });
  for (size_t i = 0; i < changes->paths.size(); i++) {
    uint8 flags = said[i];
    uint8 kind = flags & (kChangeDirectory | kChangeUnknownKind);
    if ((flags & kNamed) != 0)
      changes->paths[i].second = kind;
    else if ((flags & kChangeRecord) != 0)
      changes->paths[i].second = kind | kChangeRecord;
    else
      changes->paths[i].second = kind | kChangeEntries;
  }
  return B_OK;
}

void WatchedRoots::BeforeChange(const MonitoringRecord& record) {
  fMovedIn = false;
  fWasComplete = false;
  if (fRoots.empty())
    return;
  NodeManager* manager = NodeManager::GetDefault();
  Directory* kept = dynamic_cast<Directory*>(manager->GetNode(node_ref(
      record.device, record.opcode == B_ENTRY_MOVED ? record.toDirectory
                                                    : record.directory)));
  fWasComplete = kept != nullptr && kept->IsComplete();
  std::string directory;
  if (record.opcode == B_ENTRY_REMOVED) {
    if (!_HeldPath(record.device, record.directory, &directory))
      return;
    if (record.name.IsEmpty()) {
      _Append(directory, kChangeDirectory);
      return;
    }
    Entry* entry = manager->GetEntry(
        entry_ref(record.device, record.directory, record.name.CString()));
    _Append(joined(directory, record.name.CString()),
            kind_of(entry != nullptr ? entry->GetNode() : nullptr));
  } else if (record.opcode == B_STAT_CHANGED) {
    // Before it is applied: applying marks the cached record stale.
    Node* node = manager->GetNode(node_ref(record.device, record.node));
    if (node == nullptr || !_PathOf(node, &directory) ||
        _RootHolding(directory) == nullptr) {
      return;
    }
    // After lost notifications every watched node is reported; only
    // those whose record differs from the cached one changed. A record
    // already stale may have changed since it was read.
    if (record.rescanned && node->IsStatValid()) {
      platform::full_stat st;
      if (platform::lstat(directory.c_str(), &st) == 0 &&
          unchanged(st, node->GetStat())) {
        return;
      }
    }
    _Append(directory, kind_of(node) | kChangeRecord);
  } else if (record.opcode == B_ENTRY_MOVED) {
    if (!_HeldPath(record.device, record.directory, &directory)) {
      fMovedIn = true;
      return;
    }
    // The message names the new place only: the name that left is the
    // moved node's name in the source directory, as the cache has it.
    Node* node = manager->GetNode(node_ref(record.device, record.node));
    Entry* entry = node != nullptr ? node->GetEntry() : nullptr;
    std::string from;
    if (entry != nullptr && entry->GetParent() != nullptr &&
        entry->GetParent()->GetNodeRef() ==
            node_ref(record.device, record.directory) &&
        _PathOf(node, &from)) {
      _Append(from, moved_kind_of(node));
      return;
    }
    // The platform named the name that left.
    if (node != nullptr && !record.fromName.IsEmpty()) {
      _Append(joined(directory, record.fromName.CString()),
              moved_kind_of(node));
      return;
    }
    Directory* source = dynamic_cast<Directory*>(
        manager->GetNode(node_ref(record.device, record.directory)));
    if (source != nullptr && node != nullptr) {
      // Another of its names (a hard link).
      for (Entry* other = source->GetFirstEntry(); other != nullptr;
           other = source->GetNextEntry(other)) {
        if (other->GetNode() == node &&
            !platform::is_dot_or_dotdot(other->GetName())) {
          _Append(joined(directory, other->GetName()), kind_of(node));
          return;
        }
      }
    }
    // A complete directory caches each of its names when its creation is
    // applied: a name it does not know was gone by then (moved on before
    // its creation was applied), and that creation was journaled under
    // it. Else which name left is not known: the whole directory may have
    // changed.
    if (source == nullptr || !source->IsComplete())
      _Append(directory, kChangeDirectory);
  }
}

void WatchedRoots::AfterChange(const MonitoringRecord& record) {
  if (fRoots.empty())
    return;
  NodeManager* manager = NodeManager::GetDefault();
  std::string directory;
  switch (record.opcode) {
    case B_ENTRY_CREATED:
    case B_ENTRY_MOVED: {
      platform::ino_t parent = record.opcode == B_ENTRY_MOVED
                                   ? record.toDirectory
                                   : record.directory;
      bool moved = record.opcode == B_ENTRY_MOVED;
      if (!_HeldPath(record.device, parent, &directory)) {
        if (moved)
          _Relocate();
        return;
      }
      std::string path = joined(directory, record.name.CString());
      Entry* entry = manager->GetEntry(
          entry_ref(record.device, parent, record.name.CString()));
      Node* node = entry != nullptr ? entry->GetNode() : nullptr;
      uint8 kind = kind_of(node);
      if (moved && !fMovedIn && (kind & kChangeDirectory) != 0)
        kind |= kMovedTo;
      _Append(path, kind);
      _NoteUnwatched(node);
      if (Directory* arrived = dynamic_cast<Directory*>(node)) {
        // Its names may have changed before its watch was made, or while
        // it was where no root holds it.
        bool journal = !moved || fMovedIn;
        _Hold(arrived, path, journal);
      }
      if (moved && dynamic_cast<Directory*>(node) != nullptr)
        _Relocate();
      _KeepComplete(record.device, parent, fWasComplete);
      break;
    }
    case B_ENTRY_REMOVED:
      _Relocate();
      _KeepComplete(record.device, record.directory, fWasComplete);
      break;
    default:
      break;
  }
}

void WatchedRoots::_Forget(const node_ref& top) {
  NodeManager* manager = NodeManager::GetDefault();
  Directory* directory = dynamic_cast<Directory*>(manager->GetNode(top));
  std::string path;
  if (directory == nullptr || directory == manager->GetRootDirectory() ||
      !_PathOf(directory, &path)) {
    return;
  }
  // A root held, in it or around it, keeps what it holds.
  for (const Root& root : fRoots) {
    if (holds(path, root.path) || holds(root.path, path))
      return;
  }
  // The directories below, each before those it is in: a directory's ".."
  // holds the one it is in, so a tree goes from its leaves up.
  std::vector<node_ref> order;
  std::vector<node_ref> pending = {top};
  while (!pending.empty()) {
    node_ref ref = pending.back();
    pending.pop_back();
    order.push_back(ref);
    Directory* at = dynamic_cast<Directory*>(manager->GetNode(ref));
    if (at == nullptr)
      continue;
    for (Entry* entry = at->GetFirstEntry(); entry != nullptr;
         entry = at->GetNextEntry(entry)) {
      Node* node = entry->GetNode();
      if (!platform::is_dot_or_dotdot(entry->GetName()) &&
          dynamic_cast<Directory*>(node) != nullptr) {
        pending.push_back(node->GetNodeRef());
      }
    }
  }
  for (auto ref = order.rbegin(); ref != order.rend(); ++ref) {
    Directory* at = dynamic_cast<Directory*>(manager->GetNode(*ref));
    if (at == nullptr)
      continue;
    Reference<Directory> hold(at);
    at->MarkIncomplete();
    while (Entry* entry = at->GetFirstEntry())
      manager->RemoveEntry(entry);
  }
  // Its own name goes too; the directory it is in reads it again.
  directory = dynamic_cast<Directory*>(manager->GetNode(top));
  Entry* entry = directory != nullptr ? directory->GetEntry() : nullptr;
  if (entry != nullptr && entry->GetParent() != nullptr) {
    Directory* parent = entry->GetParent();
    Reference<Directory> hold(parent);
    parent->MarkIncomplete();
    manager->RemoveEntry(entry);
  }
}

void WatchedRoots::RecordChanged(Node* node) {
  std::string path;
  if (fRoots.empty() || !_PathOf(node, &path) ||
      _RootHolding(path) == nullptr) {
    return;
  }
  Directory* directory = dynamic_cast<Directory*>(node);
  if (directory == nullptr || directory->IsComplete()) {
    _Append(path, kind_of(node) | kChangeRecord);
    return;
  }
  // Watched again: anything in it may have changed while no watch heard
  // it, and its names were never read.
  _Append(path, kChangeDirectory);
  fWatchedAgain.push_back(directory->GetNodeRef());
}

void WatchedRoots::_Relocate() {
  NodeManager* manager = NodeManager::GetDefault();
  for (size_t i = 0; i < fRoots.size();) {
    Root& root = fRoots[i];
    Node* node = manager->GetNode(root.directory);
    std::string path;
    if (dynamic_cast<Directory*>(node) == nullptr || !_PathOf(node, &path)) {
      // The root went: nothing is left to watch.
      fRoots.erase(fRoots.begin() + i);
      continue;
    }
    if (path != root.path) {
      root.path = path;
      root.movedAt = fJournal.LastSequence();
    }
    i++;
  }
}

void WatchedRoots::_KeepComplete(platform::dev_t device,
                                 platform::ino_t directory,
                                 bool wasComplete) {
  Directory* node = dynamic_cast<Directory*>(
      NodeManager::GetDefault()->GetNode(node_ref(device, directory)));
  std::string path;
  if (node == nullptr || node->IsComplete() || !_PathOf(node, &path) ||
      _RootHolding(path) == nullptr) {
    return;
  }
  // The directory itself stays where it was.
  _Append(path, kChangeDirectory | kChangeEntries);
  if (!wasComplete) {
    _Hold(node, path, true);
    return;
  }
  // It was complete until the change just applied, and each change applied
  // to it was journaled: the names it still holds are as journaled, and
  // only what its reading finds different changed unheard.
  Names known;
  for (Entry* entry = node->GetFirstEntry(); entry != nullptr;
       entry = node->GetNextEntry(entry)) {
    if (platform::is_dot_or_dotdot(entry->GetName()))
      continue;
    Node* child = entry->GetNode();
    known.try_emplace(entry->GetName(),
                      KnownName{child != nullptr ? child->GetNodeRef()
                                                 : node_ref(),
                                kind_of(child)});
  }
  _Hold(node, path, true, &known);
}
