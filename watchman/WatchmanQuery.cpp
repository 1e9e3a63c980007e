#include "watchman/WatchmanQuery.h"

#include <sys/stat.h>

#include <unordered_set>
#include <utility>

#include "manager/ChangeJournal.h"
#include "manager/WatchedRoots.h"
#include "watchman/QueryFile.h"
#include "watchman/WildcardMatch.h"
#include "wire/Protocol.h"

namespace watchman {

namespace {

const char kParseError[] = "failed to parse query: ";

// The lower-case suffix of a name's last component, after its last dot;
// "" for none.
std::string suffix_of(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string::npos ||
      (slash != std::string::npos && dot < slash) ||
      dot + 1 == name.size()) {
    return std::string();
  }
  std::string suffix = name.substr(dot + 1);
  for (char& c : suffix) {
    if (c >= 'A' && c <= 'Z')
      c = char(c - 'A' + 'a');
  }
  return suffix;
}

bool read_strings(const PduValue& value, std::vector<std::string>* strings) {
  if (value.IsString()) {
    strings->push_back(value.StringValue());
    return true;
  }
  if (!value.IsArray())
    return false;
  for (size_t i = 0; i < value.CountItems(); i++) {
    if (!value.ItemAt(i).IsString())
      return false;
    strings->push_back(value.ItemAt(i).StringValue());
  }
  return true;
}

// A relative path as Watchman takes one: no leading or trailing slash,
// "." for none.
std::string trimmed(std::string path) {
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  while (path.size() > 1 && path[0] == '.' && path[1] == '/')
    path.erase(0, 2);
  return path == "." ? std::string() : path;
}

}  // namespace

WatchmanQuery::WatchmanQuery(const WatchmanClock& instance)
    : fInstance(instance) {}
WatchmanQuery::~WatchmanQuery() = default;

bool WatchmanQuery::Parse(const PduValue& queryObject, std::string* error) {
  if (!queryObject.IsObject()) {
    *error = kParseError + std::string("query must be an object");
    return false;
  }
  fSpec = queryObject;
  if (const PduValue* root = queryObject.Find("relative_root")) {
    if (!root->IsString()) {
      *error = kParseError + std::string("'relative_root' must be a string");
      return false;
    }
    fRelativeRoot = trimmed(root->StringValue());
    if (!fRelativeRoot.empty() && fRelativeRoot[0] == '/') {
      *error = kParseError + std::string("'relative_root' must be relative to the root");
      return false;
    }
  }
  if (const PduValue* since = queryObject.Find("since")) {
    if (!_ParseSince(*since, error))
      return false;
  }
  if (const PduValue* empty = queryObject.Find("empty_on_fresh_instance"))
    fEmptyOnFresh = empty->IsTrue();
  if (const PduValue* dedup = queryObject.Find("dedup_results"))
    fDedup = dedup->IsTrue();
  if (const PduValue* timeout = queryObject.Find("sync_timeout")) {
    if (!timeout->IsInteger() || timeout->IntegerValue() < 0) {
      *error = kParseError + std::string("sync_timeout must be an integer value >= 0");
      return false;
    }
    fSyncTimeout = timeout->IntegerValue();
  }
  if (!_ParseGenerators(queryObject, error)) return false;

  bool caseSensitive = true;
  if (const PduValue* sensitive = queryObject.Find("case_sensitive"))
    caseSensitive = !sensitive->IsBool() || sensitive->BoolValue();
  if (const PduValue* expression = queryObject.Find("expression")) {
    QueryExpression::Options options;
    options.caseSensitive = caseSensitive;
    // A clock of another instance or generation: every file is in.
    options.resolveClock = [this](const PduValue& clock, SinceClock* since,
                                  std::string*) {
      WatchmanClock parsed;
      since->kind = SinceClock::kFreshInstance;
      if (clock.IsString() &&
          WatchmanClock::Parse(clock.StringValue(), &parsed) &&
          parsed.instance == fInstance.instance &&
          parsed.generation == fInstance.generation &&
          parsed.tick >= fInstance.tick) {
        since->kind = SinceClock::kPosition;
        since->ticks = parsed.sequence;
        // The earliest: the journal's answer since it names every file
        // any of the terms can select.
        if (!fTermSince || parsed.sequence < fTermSinceSequence)
          fTermSinceSequence = parsed.sequence;
        fTermSince = true;
      }
      return B_OK;
    };
    if (QueryExpression::Compile(*expression, options, &fExpression, error) !=
        B_OK) {
      return false;
    }
  }
  if (QueryFields::Parse(queryObject.Find("fields"), &fFields, error) != B_OK)
    return false;
  return true;
}

bool WatchmanQuery::_ParseSince(const PduValue& value, std::string* error) {
  if (value.IsInteger()) {
    fHasSince = true;
    fSinceTime = value.IntegerValue();
    return true;
  }
  if (value.IsString()) {
    const std::string& text = value.StringValue();
    // A clock of another form (another server's, a named cursor) answers
    // a fresh instance.
    fHasSince = true;
    fSinceClock = text;
    return true;
  }
  *error = kParseError + std::string("invalid value for 'since'");
  return false;
}

bool WatchmanQuery::_ParseGenerators(const PduValue& queryObject,
                                     std::string* error) {
  if (const PduValue* suffix = queryObject.Find("suffix")) {
    if (!read_strings(*suffix, &fSuffixes)) {
      *error = kParseError + std::string("'suffix' must be a string or an array of strings");
      return false;
    }
    for (std::string& each : fSuffixes)
      each = suffix_of("." + each);
  }
  if (const PduValue* glob = queryObject.Find("glob")) {
    if (!glob->IsArray()) {
      *error = kParseError + std::string("'glob' must be an array");
      return false;
    }
    if (!read_strings(*glob, &fGlobs)) {
      *error = kParseError +
               std::string("'glob' must be an array of strings: expected "
                           "json string object");
      return false;
    }
    if (const PduValue* dots = queryObject.Find("glob_includedotfiles"))
      fGlobIncludesDotFiles = dots->IsTrue();
  }
  if (const PduValue* paths = queryObject.Find("path")) {
    if (!paths->IsArray()) {
      *error = kParseError + std::string("'path' must be an array");
      return false;
    }
    fHasPaths = true;
    for (size_t i = 0; i < paths->CountItems(); i++) {
      const PduValue& item = paths->ItemAt(i);
      if (item.IsString()) {
        fPaths.push_back({trimmed(item.StringValue()), -1});
        continue;
      }
      const PduValue* path = item.Find("path");
      const PduValue* depth = item.Find("depth");
      if (!item.IsObject() || path == nullptr || !path->IsString()) {
        *error = kParseError + std::string("expected object with 'path' and 'depth' properties");
        return false;
      }
      int64 levels = depth != nullptr && depth->IsInteger()
          ? depth->IntegerValue()
          : -1;
      fPaths.push_back({trimmed(path->StringValue()),
                        int32(levels < -1 ? -1 : levels)});
    }
  }
  return true;
}

void WatchmanQuery::SetSince(const std::string& clock) {
  fHasSince = true;
  fSinceClock = clock;
  fSinceTime = -1;
}

void WatchmanQuery::SetIgnored(std::vector<std::string> ignoredDirectories,
                               std::vector<std::string> vcsDirectories) {
  fIgnored = std::move(ignoredDirectories);
  fVcs = std::move(vcsDirectories);
}

std::string WatchmanQuery::_SinceToken() const {
  if (fSinceTime >= 0)
    return "@" + std::to_string(fSinceTime * 1000000000LL);
  WatchmanClock since;
  if (!WatchmanClock::Parse(fSinceClock, &since) ||
      since.generation != fClock.generation ||
      since.instance != fClock.instance || since.tick < fInstance.tick) {
    return std::string();
  }
  return format_token(since.instance, since.sequence);
}

std::string WatchmanQuery::_ResolveError(const std::string& root,
                                         const std::string& base,
                                         status_t status) const {
  if (fRelativeRoot.empty())
    return "unable to resolve root " + root + ": " + platform::strerror(status);
  return "could not resolve " + base + " (" + platform::strerror(status) +
         "), check your relative_root parameter!";
}

void WatchmanQuery::_AddChanges(const WatchedRoots::Changes& changes,
                                RootFiles& files) {
  // The journal names a directory that was made, moved or removed by its
  // own path; Watchman names every file below it too, under its new name
  // as new and under its old one as gone, and its clients (Mercurial's
  // fsmonitor) see only the names it gives.
  enum Kind : uint8 { kOther, kNamedDirectory, kGoneDirectory };
  std::vector<uint8> kinds(changes.paths.size(), kOther);
  for (size_t i = 0; i < changes.paths.size(); i++) {
    const auto& [path, flags] = changes.paths[i];
    if (path == ".")
      continue;
    const bool named = (flags & (kChangeRecord | kChangeEntries)) == 0;
    const bool directory = files.AddChanged(path, named);
    if (named && directory)
      kinds[i] = kNamedDirectory;
    else if (named && (flags & (kChangeDirectory | kChangeUnknownKind)) != 0)
      kinds[i] = kGoneDirectory;
  }
  // A move is journaled as its old name, then its new one; between them
  // only the directories whose lists of names it changed. So a directory
  // gone is paired with the next name the answer gives: the directory it
  // became when that exists, or, when that moved on too, the one that
  // became. Whatever the pairing gives is true of the old name: nothing
  // below a directory that is gone exists.
  auto next_named = [&changes](size_t from) {
    for (size_t i = from + 1; i < changes.paths.size(); i++) {
      if ((changes.paths[i].second & (kChangeRecord | kChangeEntries)) == 0)
        return i;
    }
    return changes.paths.size();
  };
  for (size_t i = 0; i < changes.paths.size(); i++) {
    const std::string& path = changes.paths[i].first;
    if (kinds[i] == kNamedDirectory) {
      files.AddBelowChanged(path, std::string());
    } else if (kinds[i] == kGoneDirectory) {
      size_t to = next_named(i);
      while (to < changes.paths.size() && kinds[to] == kGoneDirectory)
        to = next_named(to);
      if (to < changes.paths.size() && kinds[to] == kNamedDirectory)
        files.AddBelowChanged(changes.paths[to].first, path);
    }
  }
}

bool WatchmanQuery::Collect(const std::string& root,
                            const WatchmanClock& now, std::string* error) {
  fClock = now;
  fFiles.clear();
  fSinceKnown = false;
  const std::string base = fRelativeRoot.empty()
      ? root
      : (root == "/" ? "/" : root + "/") + fRelativeRoot;
  RootFiles files(root, base, fIgnored, fVcs);
  WatchedRoots* roots = NodeManager::GetDefault()->GetWatchedRoots();

  bool generated = false;
  fFresh = true;
  fTermChanged.clear();
  fTermKnown = false;
  if (fTermSince && !fHasSince) {
    // A since term's clock, without a since generator: the journal tells
    // which files changed after it, as it does for the generator.
    WatchedRoots::Changes changes;
    if (roots->Since(base.c_str(),
                     format_token(fClock.instance, fTermSinceSequence).c_str(),
                     &changes) == B_OK &&
        !changes.everything) {
      RootFiles changed(root, base, fIgnored, fVcs);
      _AddChanges(changes, changed);
      for (const RootFiles::File& file : changed.Files())
        fTermChanged.emplace(file.name, file.named);
      fTermKnown = true;
    }
  }
  if (fHasSince) {
    WatchedRoots::Changes changes;
    status_t status = roots->Since(base.c_str(), _SinceToken().c_str(),
                                   &changes);
    if (status != B_OK) {
      *error = _ResolveError(root, base, status);
      return false;
    }
    fFresh = changes.everything;
    WatchmanClock since;
    fSinceKnown = !fFresh && fSinceTime < 0 &&
                  WatchmanClock::Parse(fSinceClock, &since);
    fSinceSequence = fSinceKnown ? since.sequence : 0;
    if (!fFresh) {
      _AddChanges(changes, files);
      generated = true;
    }
  }
  if (fFresh && fEmptyOnFresh) {
    fFiles.clear();
    return true;
  }
  // The suffix and glob generators walk all files and keep those that
  // match; the path generator, the paths it names.
  bool walks = !fSuffixes.empty() || !fGlobs.empty();
  fWalkedFrom = files.Files().size();
  if (walks || (!generated && !fHasPaths)) {
    status_t status = files.AddAll();
    if (status != B_OK) {
      *error = _ResolveError(root, base, status);
      return false;
    }
  }
  fWalkedTo = files.Files().size();
  for (const PathGenerator& path : fPaths)
    files.AddPath(path.path, path.depth);
  fFiles = std::move(files.Files());
  return true;
}

void WatchmanQuery::_Describe(const RootFiles::File& file,
                              QueryFile* entry) const {
  const platform::full_stat& record = file.record;
  entry->name = file.name;
  entry->exists = file.exists;
  // New: named by the journal since the clock and there now; every file of
  // a fresh instance.
  entry->isNew = fFresh || (file.named && file.exists);
  entry->mode = record.st_mode;
  entry->size = record.st_size;
  entry->uid = record.st_uid;
  entry->gid = record.st_gid;
  entry->ino = uint64(record.st_ino);
  entry->dev = platform::host_device(record.st_dev_major, record.st_dev_minor);
  entry->nlink = record.st_nlink;
  auto nanoseconds = [](const platform::stat_time& time) {
    return time.tv_sec * 1000000000LL + time.tv_nsec;
  };
  entry->atimeNs = nanoseconds(record.st_atim);
  entry->mtimeNs = nanoseconds(record.st_mtim);
  entry->ctimeNs = nanoseconds(record.st_ctim);
  if (!file.target.empty() || (file.exists && S_ISLNK(record.st_mode))) {
    entry->symlinkTarget = file.target;
    entry->hasSymlinkTarget = true;
  }
  // The journal keeps no position per file, so these are bounds that
  // never leave out a change: a file the query's since-answer names
  // changed (and, named and there, was made) after its clock, at the
  // answer's position at the latest; a file it does not name changed last
  // at or before that clock. Without a since-answer, every file may have
  // changed at any time up to now.
  const uint64 now = fClock.sequence;
  if (fTermKnown) {
    // The same bounds from the journal's answer since the since terms'
    // earliest clock.
    auto changed = fTermChanged.find(file.name);
    const bool named = changed != fTermChanged.end() && changed->second;
    entry->oclock = changed != fTermChanged.end() ? now : fTermSinceSequence;
    entry->cclock = named ? now : fTermSinceSequence;
  } else {
    const uint64 before = fSinceKnown ? fSinceSequence : now;
    entry->oclock = file.changed || !fSinceKnown ? now : before;
    entry->cclock =
        (file.changed && file.named) || !fSinceKnown ? now : before;
  }
  // The change time is when the file last changed in any way, which is
  // what a since term given a time asks.
  entry->oclockTime = record.st_ctim.tv_sec;
  entry->cclockTime = (record.st_flags & platform::kBirthTimeKnown) != 0
      ? record.st_btim.tv_sec
      : record.st_ctim.tv_sec;
}

void WatchmanQuery::Render(PduValue* reply) {
  std::vector<WildcardMatch> globs;
  for (const std::string& pattern : fGlobs) {
    uint32 flags = WildcardMatch::kWholeName;
    if (fGlobIncludesDotFiles)
      flags |= WildcardMatch::kIncludeDotFiles;
    globs.emplace_back(pattern, flags);
  }
  const WatchmanClock now = fClock;
  const QueryFields::ClockFormatter format = [&now](uint64 ticks) {
    WatchmanClock clock = now;
    clock.sequence = ticks;
    return clock.Format();
  };
  PduValue files = PduValue::Array();
  files.Reserve(fFiles.size());
  std::unordered_set<std::string> seen;
  fAnswered = 0;
  for (size_t i = 0; i < fFiles.size(); i++) {
    RootFiles::File& file = fFiles[i];
    // Of a fresh instance, only the files that exist.
    if (fFresh && !file.exists)
      continue;
    if (i >= fWalkedFrom && i < fWalkedTo &&
        (!fSuffixes.empty() || !fGlobs.empty())) {
      std::string suffix = suffix_of(file.name);
      bool matches = false;
      for (const std::string& each : fSuffixes)
        matches = matches || (!suffix.empty() && suffix == each);
      for (const WildcardMatch& glob : globs)
        matches = matches || glob.Matches(file.name);
      if (!matches)
        continue;
    }
    QueryFile entry;
    _Describe(file, &entry);
    if (!fExpression.Matches(entry))
      continue;
    if (fDedup && !seen.insert(file.name).second)
      continue;
    PduValue rendered = fFields.Render(entry, format);
    files.AddItem(std::move(rendered));
    fAnswered++;
  }
  reply->AppendField("clock", PduValue::String(fClock.Format()));
  reply->AppendField("is_fresh_instance", PduValue::Bool(fFresh));
  reply->AppendField("files", std::move(files));
}

}  // namespace watchman
