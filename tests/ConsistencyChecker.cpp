/*
 * Compares what the server answers about paths with what the file system itself says, and
 * describes each difference in words. The expected_* functions find the truth by following all
 * links of a path and then reading the node it leads to; the Check methods ask the client first
 * and read the truth afterwards. A status returned by a Check method tells whether the client's
 * call worked, while a disagreement is reported as text along with B_OK. Since a tree may change
 * between answer and truth, WaitUntilConsistent() repeats all the checks until nothing differs or
 * time runs out.
 */
#include "tests/ConsistencyChecker.h"

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "client/Replies.h"
#include "platform/base/Errors.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"

using ostrevel::DirectoryEntry;

namespace {

const std::chrono::milliseconds kRoundPause(10);

// The path that `path` finally leads to, every link followed, or the status
// the server gives when there is none: a missing component, or one before
// the last that is no directory, is B_ENTRY_NOT_FOUND; a loop of links is
// B_LINK_LIMIT; a last name that a slash follows and that leads to no
// directory is B_NOT_A_DIRECTORY.
status_t resolve(const std::string& path, std::string* resolved) {
  // canonical() fails unless every component exists, so success also means that the resolved path
  // has no link left in it.
  std::error_code error;
  std::filesystem::path result = std::filesystem::canonical(path, error);
  if (!error) {
    *resolved = result.string();
    return B_OK;
  }
  // The error is the same for "/d/file/" and "/d/file/x", but the server's status is not. Only a
  // path that ends in a slash can be the first kind, so only that is looked at again without its
  // slashes.
  if (error == std::errc::not_a_directory && path.size() > 1 &&
      path.back() == '/') {
    std::error_code last;
    // "/d/file//" becomes "/d/file". If that resolves, the name exists and just the slash was
    // wrong; if not, the path falls through to B_ENTRY_NOT_FOUND below.
    const std::string name = path.substr(0, path.find_last_not_of('/') + 1);
    if (!std::filesystem::canonical(name, last).empty() && !last)
      return B_NOT_A_DIRECTORY;
  }
  if (error == std::errc::no_such_file_or_directory ||
      error == std::errc::not_a_directory)
    return B_ENTRY_NOT_FOUND;
  if (error == std::errc::too_many_symbolic_link_levels)
    return B_LINK_LIMIT;
  return platform::status_from_errno(error.value());
}

bool node_of(const std::string& path, platform::dev_t* device,
             platform::ino_t* node) {
  // lstat() does not follow a link in the last place, so a link in a directory is identified by
  // its own node. On failure the outputs are left as they were.
  platform::stat st;
  if (platform::lstat(path.c_str(), &st) != 0)
    return false;
  *device = st.st_dev;
  *node = st.st_ino;
  return true;
}

// Gives a text such as "(5:12 in 5:2)", device and node first and those of the parent after them.
std::string describe_entry(const DirectoryEntry& entry) {
  std::stringstream text;
  text << "(" << entry.device << ":" << entry.node << " in "
       << entry.parentDevice << ":" << entry.parentNode << ")";
  return text.str();
}

// Names are not compared, because the caller has already found the second entry under the name of
// the first.
bool same_entry(const DirectoryEntry& a, const DirectoryEntry& b) {
  return a.device == b.device && a.node == b.node &&
         a.parentDevice == b.parentDevice && a.parentNode == b.parentNode;
}

}  // namespace

std::string describe_status(status_t status) {
  std::stringstream text;
  text << platform::strerror(status) << " (" << status << ")";
  return text.str();
}

void expected_full_stat(const std::string& path, status_t* status,
                        ostrevel::FullStatRecord* st) {
  std::string resolved;
  *status = resolve(path, &resolved);
  if (*status != B_OK)
    return;
  platform::full_stat record;
  // The node can vanish after it was resolved. The status then tells so, and the record is not
  // written.
  if (platform::lstat(resolved.c_str(), &record) != 0)
    *status = errno;
  else
    *st = ostrevel::full_record(record);
}

void expected_stat(const std::string& path, status_t* status,
                   ostrevel::StatRecord* st) {
  ostrevel::FullStatRecord full;
  // The short record is derived from the full one, so both forms of the truth follow the same
  // rules. It is written only on success.
  expected_full_stat(path, status, &full);
  if (*status == B_OK)
    *st = ostrevel::short_record(full);
}

void expected_listing(const std::string& path, status_t* status,
                      std::map<std::string, DirectoryEntry>* entries) {
  // Cleared before anything can fail, so with an error status the caller finds no entries of an
  // earlier call.
  entries->clear();
  std::string resolved;
  *status = resolve(path, &resolved);
  if (*status != B_OK)
    return;
  platform::stat directory;
  if (platform::lstat(resolved.c_str(), &directory) != 0) {
    *status = errno;
    return;
  }
  if ((directory.st_mode & S_IFMT) != S_IFDIR) {
    *status = B_NOT_A_DIRECTORY;
    return;
  }
  platform::DIR* dir = platform::opendir(resolved.c_str());
  if (dir == nullptr) {
    *status = errno;
    return;
  }
  while (platform::dirent* dirent = platform::readdir(dir)) {
    DirectoryEntry entry;
    // The parent is the directory the path leads to after all links, not the link that was named,
    // and this holds for ".." as well.
    entry.name = dirent->d_name;
    entry.parentDevice = directory.st_dev;
    entry.parentNode = directory.st_ino;
    // "." is the directory itself, whose node is already known. ".." is looked up like other names
    // and so gives the node above.
    if (entry.name == ".") {
      entry.device = directory.st_dev;
      entry.node = directory.st_ino;
    } else if (!node_of(resolved + "/" + entry.name, &entry.device,
                        &entry.node)) {
      // A name removed between reading the directory and looking it up is left out and does not
      // fail the listing.
      continue;
    }
    (*entries)[entry.name] = entry;
  }
  platform::closedir(dir);
}

// Appends " <field> <server's> (file system <truth's>)" to `text` when
// the two records differ in it.
#define COMPARE(field)                                                  \
  if (server.field != truth.field)                                      \
    text << " " #field " " << server.field << " (file system " << truth.field \
         << ")";

std::string stat_differences(const ostrevel::StatRecord& server,
                             const ostrevel::StatRecord& truth) {
  std::stringstream text;
  // The macro expects variables called text, server and truth around it. The access time is not
  // among the fields, so a difference in it is not reported, and an empty result means that all
  // the fields named here agree.
  COMPARE(dev)
  COMPARE(ino)
  COMPARE(mode)
  COMPARE(nlink)
  COMPARE(uid)
  COMPARE(gid)
  COMPARE(size)
  COMPARE(rdev)
  COMPARE(blksize)
  COMPARE(mtime)
  COMPARE(ctime)
  COMPARE(crtime)
  return text.str();
}

std::string full_stat_differences(const ostrevel::FullStatRecord& server,
                                  const ostrevel::FullStatRecord& truth) {
  std::stringstream text;
// Seconds and nanoseconds are compared and reported apart, under names such as "mtime.seconds".
#define COMPARE_TIME(field)                                                 \
  COMPARE(field.seconds)                                                    \
  COMPARE(field.nanoseconds)
  COMPARE(devMajor)
  COMPARE(devMinor)
  COMPARE(ino)
  COMPARE(mode)
  COMPARE(nlink)
  COMPARE(uid)
  COMPARE(gid)
  COMPARE(size)
  COMPARE(blocks)
  COMPARE(rdevMajor)
  COMPARE(rdevMinor)
  COMPARE(blksize)
  COMPARE(hasBirthTime)
  COMPARE_TIME(mtime)
  COMPARE_TIME(ctime)
  COMPARE_TIME(btime)
#undef COMPARE_TIME
#undef COMPARE
  return text.str();
}

// The freshness goes with the two single stat requests of CheckStat() only; the listings and the
// request for many paths are sent without it.
ConsistencyChecker::ConsistencyChecker(ostrevel::Client* client,
                                       ostrevel::Freshness freshness)
    : fClient(client), fFreshness(freshness) {}

status_t ConsistencyChecker::CheckStat(const std::string& path,
                                       std::string* mismatch) {
  status_t status;
  ostrevel::StatRecord st;
  // Two results are kept apart: the returned one tells whether the call worked, and `status` is
  // the server's answer for the path. An error for the path is no failure here, as the file system
  // may give the same.
  status_t result = fClient->Stat(path.c_str(), &status, &st, fFreshness);
  if (result != B_OK)
    return result;
  status_t fullStatus;
  ostrevel::FullStatRecord full;
  result = fClient->StatFull(path.c_str(), &fullStatus, &full, fFreshness);
  if (result != B_OK)
    return result;

  status_t expectedStatus;
  ostrevel::FullStatRecord expected;
  expected_full_stat(path, &expectedStatus, &expected);

  mismatch->clear();
  // Short and full answer must each agree with the truth. Both statuses are printed, so it can be
  // seen which of the two was wrong.
  if (status != expectedStatus || fullStatus != expectedStatus) {
    *mismatch = "stat " + path + ": server " + describe_status(status) +
                " (full record " + describe_status(fullStatus) +
                "), file system " + describe_status(expectedStatus);
  } else if (status == B_OK) {
    std::string differences =
        stat_differences(st, ostrevel::short_record(expected));
    std::string fullDifferences = full_stat_differences(full, expected);
    if (!differences.empty())
      *mismatch = "stat " + path + ":" + differences;
    // Appended, since both records may differ at once and each is reported under its own label.
    if (!fullDifferences.empty())
      *mismatch += " stat full " + path + ":" + fullDifferences;
  }
  return B_OK;
}

status_t ConsistencyChecker::CheckListing(const std::string& path,
                                          std::string* mismatch) {
  status_t status;
  std::vector<DirectoryEntry> listing;
  status_t result = fClient->ReadDirectory(path.c_str(), &status, &listing);
  if (result != B_OK)
    return result;
  *mismatch = _ListingDifferences("list ", path, status, listing);
  return B_OK;
}

status_t ConsistencyChecker::CheckFullListing(const std::string& path,
                                              std::string* mismatch) {
  status_t status;
  std::vector<ostrevel::FullDirectoryEntry> listing;
  status_t result =
      fClient->ReadDirectoryFull(path.c_str(), &status, &listing);
  if (result != B_OK)
    return result;

  // Keeps only names and identities, so that both kinds of listing go through the same comparison.
  std::vector<DirectoryEntry> identities(listing.begin(), listing.end());
  *mismatch = _ListingDifferences("list -l ", path, status, identities);
  // Records are compared only once names and nodes agree; otherwise one wrong entry would be
  // reported twice.
  if (status != B_OK || !mismatch->empty())
    return B_OK;

  // The entry's own node: "." and ".." as the kernel finds them below the
  // directory the path leads to, a link as itself.
  std::string resolved;
  // The directory may be gone by now. There is then nothing left to compare with, and the mismatch
  // stays empty.
  if (resolve(path, &resolved) != B_OK)
    return B_OK;
  std::stringstream text;
  for (const ostrevel::FullDirectoryEntry& entry : listing) {
    platform::full_stat truth;
    std::string entryPath = resolved + "/" + entry.name;
    status_t expected = platform::lstat(entryPath.c_str(), &truth) == 0
                            ? B_OK
                            : errno;
    // Each entry has its own status, as a single file can fail while its directory is listed. An
    // error is right when the file system gives the same one.
    if (entry.status != expected) {
      text << " \"" << entry.name << "\" record "
           << describe_status(entry.status) << " (file system "
           << describe_status(expected) << ");";
    } else if (entry.status == B_OK) {
      std::string differences =
          full_stat_differences(entry.record, ostrevel::full_record(truth));
      if (!differences.empty())
        text << " \"" << entry.name << "\" record:" << differences << ";";
    }
  }
  if (!text.str().empty())
    *mismatch = "list -l " + path + ":" + text.str();
  return B_OK;
}

status_t ConsistencyChecker::CheckStatMany(
    const std::vector<std::string>& paths,
    std::vector<std::string>* mismatches) {
  std::vector<ostrevel::PathStat> answers;
  status_t result = fClient->StatMany(paths, &answers);
  if (result != B_OK)
    return result;
  for (size_t i = 0; i < paths.size(); i++) {
    status_t expectedStatus;
    ostrevel::FullStatRecord expected;
    expected_full_stat(paths[i], &expectedStatus, &expected);
    // The answers are taken to be in the order of the paths, one for each, so the index connects
    // them.
    const ostrevel::PathStat& answer = answers[i];
    if (answer.status != expectedStatus) {
      mismatches->push_back("stat many " + paths[i] + ": server " +
                            describe_status(answer.status) +
                            ", file system " +
                            describe_status(expectedStatus));
    } else if (answer.status == B_OK) {
      std::string differences =
          full_stat_differences(answer.record, expected);
      if (!differences.empty())
        mismatches->push_back("stat many " + paths[i] + ":" + differences);
    }
  }
  return B_OK;
}

std::string ConsistencyChecker::_ListingDifferences(
    const std::string& what, const std::string& path, status_t status,
    const std::vector<DirectoryEntry>& listing) {
  status_t expectedStatus;
  std::map<std::string, DirectoryEntry> expected;
  expected_listing(path, &expectedStatus, &expected);

  if (status != expectedStatus) {
    return what + path + ": server " + describe_status(status) +
           ", file system " + describe_status(expectedStatus);
  }
  // Both sides failed in the same way, so there are no entries to compare.
  if (status != B_OK)
    return "";

  std::stringstream text;
  std::map<std::string, DirectoryEntry> answered;
  for (const DirectoryEntry& entry : listing) {
    // The list is moved into a map for the lookups below, which would hide a name given twice.
    // emplace() refuses the second one, and that is reported here.
    if (!answered.emplace(entry.name, entry).second)
      text << " \"" << entry.name << "\" listed twice;";
  }
  for (const auto& [name, entry] : answered) {
    auto found = expected.find(name);
    if (found == expected.end()) {
      text << " \"" << name << "\" " << describe_entry(entry)
           << " is not in the directory;";
    } else if (!same_entry(entry, found->second)) {
      text << " \"" << name << "\" " << describe_entry(entry)
           << " is " << describe_entry(found->second) << ";";
    }
  }
  // The loop before finds entries that are too many or wrong, this one those the server left out;
  // neither can see the other's case.
  for (const auto& [name, entry] : expected) {
    if (answered.find(name) == answered.end())
      text << " \"" << name << "\" " << describe_entry(entry)
           << " is missing;";
  }
  if (!text.str().empty())
    return what + path + ":" + text.str();
  return "";
}

status_t ConsistencyChecker::CheckPaths(const std::vector<std::string>& paths,
                                        std::vector<std::string>* mismatches) {
  // The first failed call ends the run, with the mismatches found up to then left in the vector.
  // Nothing is cleared here, so the caller has to start with an empty one.
  for (const std::string& path : paths) {
    std::string mismatch;
    status_t result = CheckStat(path, &mismatch);
    if (result != B_OK)
      return result;
    if (!mismatch.empty())
      mismatches->push_back(mismatch);
    result = CheckListing(path, &mismatch);
    if (result != B_OK)
      return result;
    if (!mismatch.empty())
      mismatches->push_back(mismatch);
    result = CheckFullListing(path, &mismatch);
    if (result != B_OK)
      return result;
    if (!mismatch.empty())
      mismatches->push_back(mismatch);
  }
  // Asks for all the paths again in one request, so that this way of answering is compared as
  // well.
  return CheckStatMany(paths, mismatches);
}

status_t ConsistencyChecker::WaitUntilConsistent(
    const std::vector<std::string>& paths, std::chrono::milliseconds timeout,
    std::vector<std::string>* mismatches, int* rounds) {
  int round = 0;
  status_t result = B_OK;
  testsupport::eventually(
      [&] {
        round++;
        // Drops what the round before found, so that in the end only the differences of the last
        // round remain.
        mismatches->clear();
        // Answers the kernel gives while the server is behind would match
        // whatever the cache holds.
        if (!e2e::wait_until_answered_from_cache()) {
          result = B_TIMED_OUT;
          return true;
        }
        result = CheckPaths(paths, mismatches);
        // A failed call ends the waiting as well, since `result` is returned below and another
        // round would overwrite it.
        return result != B_OK || mismatches->empty();
      },
      timeout, kRoundPause);
  // Running out of time with differences left is not an error here: the result is then B_OK and
  // the vector is not empty, so callers have to look at both. The count of rounds is written only
  // on this path, and a null pointer skips it.
  if (result != B_OK)
    return result;
  if (rounds != nullptr)
    *rounds = round;
  return B_OK;
}
