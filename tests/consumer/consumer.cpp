// Asks a running server about FILE and its directory through every call of
// the C++ layer, and checks the answers against the host's own stat(2), in
// code that also uses <sys/stat.h> (whose st_mtime is a macro) and a type
// named int32 of its own.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <ostrevel/Client.h>

// Drives a single Client from connecting to a raw request and compares what it returns with one
// stat(2) snapshot of FILE, which therefore must not change meanwhile. Results land in objects and
// vectors owned by main, so nothing is freed by hand. Checks that fail are counted and the run
// goes on, but without a connection nothing more is tried. The order matters where a result is
// reused: GetFull fills the time that the Timestamp checks shift, and Watch supplies the token for
// Changes, with Unwatch after both.
typedef long int32;

namespace {

int failures = 0;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "consumer.cpp: %s\n", what);
    failures++;
  }
}

// A status of the library or of the server's answer, which must be kOk.
bool ok(ostrevel::status_t status, const char* what) {
  if (status != ostrevel::kOk) {
    std::fprintf(stderr, "consumer.cpp: %s: %s\n", what,
                 ostrevel::status_text(status));
  }
  check(status == ostrevel::kOk, what);
  return status == ostrevel::kOk;
}

}  // namespace

int main(int argc, char** argv) {
  const int32 wanted = 2;
  if (argc != wanted) {
    std::fprintf(stderr, "usage: consumer FILE\n");
    return 2;
  }
  const std::string file = argv[1];
  // FILE must contain a slash: "/tmp/a/f" gives "/tmp/a" and "f", but without one both strings
  // would be the whole argument.
  const std::string directory = file.substr(0, file.rfind('/'));
  const std::string name = file.substr(file.rfind('/') + 1);
  // The struct keyword is needed because stat also names the function called below.
  struct stat host;
  if (stat(file.c_str(), &host) != 0) {
    std::perror(argv[1]);
    return 1;
  }

  check(ostrevel::runtime_directory() == std::getenv("OSTREVEL_RUNTIME_DIR"),
        "the runtime directory is OSTREVEL_RUNTIME_DIR");
  ostrevel::Client client(ostrevel::Client::kDefaultTimeout);
  if (!ok(client.Connect(), "Connect"))
    return 1;
  check(client.IsConnected() && client.ServerPort() >= 0 &&
            client.ReplyPort() >= 0 &&
            client.Timeout() == ostrevel::Client::kDefaultTimeout,
        "connected, with its ports and timeout");

  for (ostrevel::Freshness freshness :
       {ostrevel::Freshness::kFresh, ostrevel::Freshness::kCached,
        ostrevel::Freshness::kLagging}) {
    ostrevel::status_t status;
    ostrevel::StatRecord record;
    // Stat returns whether the call worked and puts the server's answer in `status`; the record is
    // compared only when both are good.
    if (ok(client.Stat(file.c_str(), &status, &record, freshness), "Stat") &&
        ok(status, "Stat's answer")) {
      check(record.mtime == host.st_mtime &&
                record.ino == static_cast<std::int64_t>(host.st_ino) &&
                record.size == host.st_size && record.mode == host.st_mode,
            "the record of Stat is stat(2)'s");
    }
  }
  ostrevel::StatRecord shared;
  bool answered = false;
  // Up to 500 tries with 10 ms between them give the shared table about 5 seconds to hold the
  // file.
  for (int i = 0; i < 500 && !answered; i++) {
    answered = client.StatShared(file.c_str(), &shared,
                                 ostrevel::Freshness::kLagging);
    if (!answered)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  check(answered && shared.ino == static_cast<std::int64_t>(host.st_ino),
        "StatShared answers from the shared table");
  ostrevel::StatRecord cached;
  // A miss passes here, unlike in the loop above; only an answer with another inode number fails.
  if (client.StatShared(file.c_str(), &cached))
    check(cached.ino == shared.ino, "StatShared with kCached");
  (void)client.SharedAnswers();

  std::vector<ostrevel::PathStat> answers;
  if (ok(client.StatMany({file, "/nonexistent/ostrevel-consumer"}, &answers),
         "StatMany")) {
    // Each path has its own status, so the missing one must not spoil the other's record. The size
    // is tested first because operator[] checks no bounds.
    check(answers.size() == 2 && answers[0].status == ostrevel::kOk &&
              answers[0].record.mtime.nanoseconds ==
                  static_cast<std::uint32_t>(host.st_mtim.tv_nsec) &&
              answers[1].status == ostrevel::kEntryNotFound,
          "StatMany's answers");
    check(ostrevel::short_record(answers[0].record).mtime == host.st_mtime,
          "short_record");
  }

  // The file's entry in both listings, the second with the file's record.
  ostrevel::status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  std::vector<ostrevel::FullDirectoryEntry> full;
  // Wants name and inode number together. It also serves the full listing below, where a
  // FullDirectoryEntry is passed as a DirectoryEntry.
  const auto isTheFile = [&](const ostrevel::DirectoryEntry& entry) {
    return entry.name == name &&
           entry.node == static_cast<std::int64_t>(host.st_ino);
  };
  if (ok(client.ReadDirectory(directory.c_str(), &status, &entries),
         "ReadDirectory") &&
      ok(status, "ReadDirectory's answer")) {
    check(std::any_of(entries.begin(), entries.end(), isTheFile),
          "the listing names the file");
  }
  if (ok(client.ReadDirectoryFull(directory.c_str(), &status, &full),
         "ReadDirectoryFull") &&
      ok(status, "ReadDirectoryFull's answer")) {
    check(std::any_of(full.begin(), full.end(),
                      [&](const ostrevel::FullDirectoryEntry& entry) {
                        // The entry carries a status of its own, tested before its record's size
                        // is read.
                        return isTheFile(entry) &&
                               entry.status == ostrevel::kOk &&
                               entry.record.size == host.st_size;
                      }),
          "the listing with records has the file's");
  }

  ostrevel::ServerInfo info;
  if (ok(client.Info(&info), "Info"))
    check(info.version == ostrevel::version() && info.cachedNodes > 0,
          "the server's version and counters");

  // The calls of version node OSTREVEL_1.1.
  ostrevel::FullStatRecord one;
  if (ok(client.StatFull(file.c_str(), &status, &one), "StatFull") &&
      ok(status, "StatFull's answer"))
    check(one.ino == static_cast<std::int64_t>(host.st_ino), "StatFull");
  check(client.GetFull(file.c_str(), &one) == ostrevel::kOk &&
            ostrevel::file_type(one.mode) == ostrevel::FileType::kRegular,
        "GetFull and file_type");
  ostrevel::StatRecord missing;
  // A path below a regular file fails in stat(2) with ENOTDIR rather than ENOENT, so the check
  // accepts any error instead of asking for kEntryNotFound.
  check(client.GetStat((file + "/not-there").c_str(), &missing) !=
            ostrevel::kOk,
        "GetStat's error");
  check(ostrevel::make_error_code(ostrevel::kEntryNotFound) ==
            std::errc::no_such_file_or_directory &&
            ostrevel::to_errno(ostrevel::kOk) == 0,
        "error codes");
  ostrevel::Timestamp earlier = one.mtime;
  earlier.seconds--;
  check(earlier < one.mtime && one.mtime == one.mtime, "Timestamp order");
  check(ostrevel::join_path(directory, name) == file, "join_path");
  int found = 0;
  check(client.Walk(directory.c_str(),
                    [&](const ostrevel::WalkEntry& entry) {
                      // Adds 1 for a match and 0 otherwise, and the walk is told to continue
                      // either way, so a second visit would make `found` 2 and fail the check.
                      found += entry.path == file && entry.depth == 1 &&
                               entry.record.size == host.st_size;
                      return ostrevel::Client::kWalkContinue;
                    }) == ostrevel::kOk &&
            found == 1,
        "Walk visits the file once");
  ostrevel::WatchProgress progress;
  bool watched = false;
  for (int i = 0; i < 500 && !watched; i++) {
    // Each pass calls Watch again until `done`, without a pause. `progress` is declared outside
    // the loop because Changes needs its token.
    watched = ok(client.Watch(directory.c_str(), &status, &progress),
                 "Watch") &&
              ok(status, "Watch's answer") && progress.done;
  }
  std::vector<ostrevel::WatchedRoot> roots;
  // A size of 1 means that nothing else may be watched on this server during the run.
  check(ok(client.Watches(&roots), "Watches") && roots.size() == 1 &&
            roots[0].path == directory,
        "the watched root");
  ostrevel::ChangeSet changes;
  if (ok(client.Changes(directory.c_str(), progress.token.c_str(), &status,
                        &changes),
         "Changes") &&
      ok(status, "Changes' answer"))
    check(!changes.everything && !changes.token.empty(), "a change set");
  check(ok(client.Unwatch(directory.c_str(), &status), "Unwatch") &&
            status == ostrevel::kOk,
        "unwatched");

  // A stat request by hand: reply port (replaced), command 0, the path.
  std::vector<std::uint8_t> request(8);
  request.insert(request.end(), file.begin(), file.end());
  request.push_back(0);
  std::vector<std::uint8_t> reply;
  if (ok(client.SendRaw(request, &reply), "SendRaw")) {
    // Keeps the check below defined when the reply is under four bytes, as memcpy does not run
    // then.
    ostrevel::status_t replyStatus = 1;
    if (reply.size() >= 4)
      std::memcpy(&replyStatus, reply.data(), 4);
    check(reply.size() == 64 && replyStatus == ostrevel::kOk,
          "the stat reply");
  }

  if (failures > 0)
    return 1;
  std::printf("%s: ino %lld, as stat(2) says, through every C++ call "
              "(ostrevel %s)\n",
              file.c_str(), static_cast<long long>(host.st_ino),
              ostrevel::version());
  return 0;
}
