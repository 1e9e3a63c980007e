// The C API of <ostrevel/ostrevel.h> against the real server: records that
// grow without writing past the size their caller knows, arrays stepped by
// the caller's record size, listings read an entry at a time, and the
// arguments refused unsent.

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/ostrevel.h>

#include "tests/RunningServerTest.h"
#include "testsupport/Polling.h"
#include "wire/Protocol.h"

namespace {

// Fill byte for record memory before a call. It is not zero, so a library that cleared the bytes
// past the caller's size would be caught as surely as one that wrote fields there.
const unsigned char kUntouched = 0xab;

class CApiTest : public e2e::RunningServerTest {
 protected:
  // The base's set-up goes first, as the client connects to the server it provides. A failed
  // ASSERT here keeps the test's body from running, so the tests use fClient without checking it.
  void SetUp() override {
    RunningServerTest::SetUp();
    fClient = ostrevel_client_new(ostrevel_default_timeout());
    ASSERT_NE(fClient, nullptr);
    ASSERT_EQ(ostrevel_connect(fClient, nullptr), ostrevel_ok);
  }
  // The reverse of SetUp: the client goes before the base tears down what it was connected to.
  void TearDown() override {
    ostrevel_client_free(fClient);
    RunningServerTest::TearDown();
  }

  // The host's own answer, to compare the server's with. With `follow` false it is lstat's, so a
  // link gives its own record. A failure is reported with the path and does not end the test,
  // since an ASSERT cannot stand in a function that returns a value.
  struct stat HostStat(const std::string& path, bool follow = true) {
    struct stat st = {};
    EXPECT_EQ(follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st),
              0)
        << path;
    return st;
  }

  ostrevel_client* fClient = nullptr;
};

// A record as a program that knows its first `size` bytes passes it: the
// rest holds kUntouched, which the library must leave.
template <typename Record>
Record* older_record(std::vector<unsigned char>* memory, size_t size) {
  // The memory has room for the whole record although the caller claims less, so a write past
  // `size` lands in the fill, where untouched_from finds it. The pointer returned is into `memory`
  // and lasts until the vector is next filled, which a test does for each record it tries.
  memory->assign(sizeof(Record), kUntouched);
  Record* record = reinterpret_cast<Record*>(memory->data());
  record->struct_size = static_cast<uint32_t>(size);
  return record;
}

// A record as a program built against this header passes it.
template <typename Record>
Record sized() {
  // The other fields start at zero, so a field that a call leaves alone reads as 0 and not as
  // garbage.
  Record record = {};
  record.struct_size = sizeof(Record);
  return record;
}

// `offset` counts from the start of the record and must not be past the end of `memory`.
bool untouched_from(const std::vector<unsigned char>& memory, size_t offset) {
  return std::all_of(memory.begin() + offset, memory.end(),
                     [](unsigned char byte) { return byte == kUntouched; });
}

TEST_F(CApiTest, ARecordIsWrittenNoFurtherThanItsCallerKnows) {
  fSandbox.MakeFile("file", "twelve bytes");
  const std::string path = fSandbox.Tree("file");
  const struct stat host = HostStat(path);

  // What a program built before `size` and what followed it passes.
  const size_t statKnown = offsetof(ostrevel_stat_record, size);
  std::vector<unsigned char> memory;
  ostrevel_stat_record* st = older_record<ostrevel_stat_record>(&memory,
                                                                 statKnown);
  // Starts at a value the checks do not expect, so a call that forgot to write the status would
  // fail them.
  int32_t status = 1;
  ASSERT_EQ(ostrevel_stat(fClient, path.c_str(), ostrevel_fresh, &status, st),
            ostrevel_ok);
  EXPECT_EQ(status, ostrevel_ok);
  // The size stays the caller's: the library must not put its own, larger one there, or the next
  // call with this record would write too far.
  EXPECT_EQ(st->struct_size, statKnown);
  EXPECT_EQ(st->ino, int64_t(host.st_ino));
  EXPECT_EQ(st->mode, host.st_mode);
  EXPECT_TRUE(untouched_from(memory, statKnown));

  const size_t fullKnown = offsetof(ostrevel_full_record, atime);
  ostrevel_full_record* full =
      older_record<ostrevel_full_record>(&memory, fullKnown);
  ASSERT_EQ(ostrevel_stat_full(fClient, path.c_str(), &status, full),
            ostrevel_ok);
  EXPECT_EQ(status, ostrevel_ok);
  EXPECT_EQ(full->size, 12);
  EXPECT_EQ(full->ino, int64_t(host.st_ino));
  EXPECT_TRUE(untouched_from(memory, fullKnown));

  const size_t infoKnown = offsetof(ostrevel_server_info, cachedEntries);
  ostrevel_server_info* info =
      older_record<ostrevel_server_info>(&memory, infoKnown);
  ASSERT_EQ(ostrevel_info(fClient, info), ostrevel_ok);
  EXPECT_STREQ(info->version, ostrevel_version());
  EXPECT_GT(info->cachedNodes, 0);
  EXPECT_TRUE(untouched_from(memory, infoKnown));

  // A size too small for any field gets nothing but the answer's status.
  ostrevel_stat_record* bare = older_record<ostrevel_stat_record>(
      &memory, sizeof(bare->struct_size));
  ASSERT_EQ(ostrevel_stat(fClient, path.c_str(), ostrevel_cached, &status,
                          bare),
            ostrevel_ok);
  EXPECT_EQ(status, ostrevel_ok);
  EXPECT_TRUE(untouched_from(memory, sizeof(bare->struct_size)));
}

// The caller's records are larger than the library's, and two paths that fail stand between two
// that succeed. Results must keep their paths' indexes, and the step from one record to the next
// must be the caller's struct_size.
TEST_F(CApiTest, ManyStatsStepByTheCallersRecordSize) {
  fSandbox.MakeFile("a", "1");
  fSandbox.MakeFile("b", "22");
  // A program built against a newer header, whose record is larger.
  struct newer_record {
    // First in the struct, so that the address of `known` is the address of the whole record. A
    // library that stepped by its own record size would be 24 bytes short at record 1 and 72 at
    // record 3, and would write into `added`.
    ostrevel_full_record known;
    unsigned char added[24];
  };
  const std::string a = fSandbox.Tree("a"), b = fSandbox.Tree("b");
  const std::string missing = fSandbox.Tree() + "/missing";
  // 1101 characters, too long for a request. It costs this path its own status and leaves the
  // others answered, unlike a null path, which has the whole call refused.
  const std::string tooLong = "/" + std::string(1100, 'x');
  const char* paths[] = {a.c_str(), missing.c_str(), tooLong.c_str(),
                         b.c_str()};
  std::vector<newer_record> records(std::size(paths));
  // The fill covers struct_size too, so the sizes must be set after it, in each record of the
  // array.
  memset(records.data(), kUntouched, records.size() * sizeof(newer_record));
  for (newer_record& record : records)
    record.known.struct_size = sizeof(newer_record);
  int32_t statuses[std::size(paths)] = {};

  ASSERT_EQ(ostrevel_stat_many(fClient, paths, std::size(paths), statuses,
                               &records[0].known),
            ostrevel_ok);
  EXPECT_EQ(statuses[0], ostrevel_ok);
  EXPECT_EQ(statuses[1], ostrevel_entry_not_found);
  EXPECT_EQ(statuses[2], ostrevel_name_too_long);
  EXPECT_EQ(statuses[3], ostrevel_ok);
  EXPECT_EQ(records[0].known.size, 1);
  EXPECT_EQ(records[0].known.ino, int64_t(HostStat(a).st_ino));
  EXPECT_EQ(records[3].known.size, 2);
  EXPECT_EQ(records[3].known.ino, int64_t(HostStat(b).st_ino));
  for (const newer_record& record : records) {
    EXPECT_EQ(record.known.struct_size, sizeof(newer_record));
    EXPECT_TRUE(std::all_of(std::begin(record.added), std::end(record.added),
                            [](unsigned char x) { return x == kUntouched; }));
  }
  // An error's record is left as it was.
  EXPECT_EQ(records[1].known.ino, int64_t(0xabababababababab));

  // The short record is the stat request's.
  ostrevel_stat_record fromFull = sized<ostrevel_stat_record>();
  ostrevel_stat_record asked = sized<ostrevel_stat_record>();
  ostrevel_short_record(&records[3].known, &fromFull);
  int32_t status;
  ASSERT_EQ(ostrevel_stat(fClient, b.c_str(), ostrevel_fresh, &status,
                          &asked),
            ostrevel_ok);
  // Compares whole records, struct_size included, so a field that one of the two calls fills and
  // the other leaves at zero shows up here as well.
  EXPECT_EQ(memcmp(&fromFull, &asked, sizeof(asked)), 0);

  // A full record of an older program, in memory of its size alone (the
  // sanitizers catch a read past it), gives the fields it holds.
  const size_t olderSize = offsetof(ostrevel_full_record, blocks);
  std::vector<unsigned char> older(olderSize);
  // The copy brings along the struct_size of newer_record, which is more than this memory holds.
  // It must be replaced before the record is handed on, or the library would take the missing
  // fields to be there.
  memcpy(older.data(), &records[3].known, olderSize);
  reinterpret_cast<ostrevel_full_record*>(older.data())->struct_size =
      olderSize;
  ostrevel_stat_record fromOlder = sized<ostrevel_stat_record>();
  ostrevel_short_record(
      reinterpret_cast<const ostrevel_full_record*>(older.data()),
      &fromOlder);
  EXPECT_EQ(fromOlder.ino, asked.ino);
  EXPECT_EQ(fromOlder.size, asked.size);
  // The cut at `blocks` comes before mtime, so the older record has no mtime to give and the field
  // reads 0, while ino and size lie before the cut and come through.
  EXPECT_EQ(fromOlder.mtime, 0);
}

TEST_F(CApiTest, ListingsAreReadOneEntryAtATime) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/one", "1");
  fSandbox.MakeLink("d/link", "one");
  const std::string directory = fSandbox.Tree("d");

  for (bool withRecords : {false, true}) {
    SCOPED_TRACE(withRecords ? "with records" : "names");
    int32_t status = 1;
    ostrevel_listing* listing = nullptr;
    // Both calls take the same arguments, so one loop tests both kinds of listing. What differs is
    // whether ostrevel_listing_record has records to give.
    ASSERT_EQ((withRecords ? ostrevel_read_directory_full
                           : ostrevel_read_directory)(
                  fClient, directory.c_str(), &status, &listing),
              ostrevel_ok);
    ASSERT_EQ(status, ostrevel_ok);
    ASSERT_NE(listing, nullptr);
    std::set<std::string> names;
    const size_t count = ostrevel_listing_count(listing);
    for (size_t i = 0; i < count; i++) {
      // Made anew for each entry, so that nothing is left over from the one before.
      ostrevel_entry entry = sized<ostrevel_entry>();
      ASSERT_EQ(ostrevel_listing_entry(listing, i, &entry), ostrevel_ok);
      names.insert(entry.name);
      // Not followed, because the entry's node is that of the link itself: for "link" the host
      // must give the link's inode and not that of "one".
      const struct stat host =
          HostStat(directory + "/" + entry.name, false);
      EXPECT_EQ(entry.node, int64_t(host.st_ino)) << entry.name;
      ostrevel_full_record record = sized<ostrevel_full_record>();
      int32_t recordStatus = 1;
      if (withRecords) {
        ASSERT_EQ(ostrevel_listing_record(listing, i, &recordStatus, &record),
                  ostrevel_ok);
        EXPECT_EQ(recordStatus, ostrevel_ok);
        // The entry's own record: a link's is the link's.
        EXPECT_EQ(record.mode, host.st_mode) << entry.name;
        EXPECT_EQ(record.size, host.st_size) << entry.name;
      } else {
        // A listing of names holds no records. Asking it for one is an error of the call, so the
        // result is in the return value and not in recordStatus.
        EXPECT_EQ(ostrevel_listing_record(listing, i, &recordStatus, &record),
                  ostrevel_bad_value);
      }
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", "link"}));
    ostrevel_entry past = sized<ostrevel_entry>();
    // Indexes run from 0 to count - 1. With the four names here, index 4 is the first one refused.
    EXPECT_EQ(ostrevel_listing_entry(listing, count, &past),
              ostrevel_bad_value);
    ostrevel_listing_free(listing);
  }

  // A listing that fails makes none.
  int32_t status = 1;
  ostrevel_listing* listing = nullptr;
  // The call and its answer fail apart: the request was sent and answered, so the return value is
  // ostrevel_ok, and that "one" is a file is told by `status`. A caller must check both before it
  // uses the listing.
  ASSERT_EQ(ostrevel_read_directory(fClient, (directory + "/one").c_str(),
                                    &status, &listing),
            ostrevel_ok);
  EXPECT_EQ(status, ostrevel_not_a_directory);
  EXPECT_EQ(listing, nullptr);
}

// Without a client the calls give ostrevel_no_init; with a client but a wrong argument they give
// ostrevel_bad_value. The one `status` is passed to many of them and must come out unchanged, as
// it belongs to an answer and there was none.
TEST_F(CApiTest, WrongArgumentsAreRefusedUnsent) {
  ostrevel_stat_record st = sized<ostrevel_stat_record>();
  ostrevel_full_record full = sized<ostrevel_full_record>();
  ostrevel_server_info info = sized<ostrevel_server_info>();
  ostrevel_listing* listing = nullptr;
  int32_t status = 1;
  EXPECT_EQ(ostrevel_connect(nullptr, nullptr), ostrevel_no_init);
  EXPECT_EQ(ostrevel_stat(nullptr, "/", ostrevel_cached, &status, &st),
            ostrevel_no_init);
  EXPECT_EQ(ostrevel_info(nullptr, &info), ostrevel_no_init);
  EXPECT_EQ(ostrevel_read_directory(nullptr, "/", &status, &listing),
            ostrevel_no_init);
  // The result is no status code but whether the shared table gave an answer: 0 for none, 1 for a
  // record filled in.
  EXPECT_EQ(ostrevel_stat_shared(nullptr, "/", ostrevel_lagging, &st), 0);
  EXPECT_FALSE(ostrevel_is_connected(nullptr));

  EXPECT_EQ(ostrevel_stat(fClient, "", ostrevel_fresh, &status, &st),
            ostrevel_bad_value);
  EXPECT_EQ(ostrevel_stat(fClient, "/", ostrevel_fresh, nullptr, &st),
            ostrevel_bad_value);
  EXPECT_EQ(ostrevel_stat_full(fClient, "", &status, &full),
            ostrevel_bad_value);
  EXPECT_EQ(ostrevel_read_directory_full(fClient, "/", &status, nullptr),
            ostrevel_bad_value);
  const char* withNull[] = {"/", nullptr};
  int32_t statuses[2];
  EXPECT_EQ(ostrevel_stat_many(fClient, withNull, 2, statuses, nullptr),
            ostrevel_bad_value);
  EXPECT_EQ(ostrevel_info(fClient, nullptr), ostrevel_bad_value);
  EXPECT_EQ(status, 1);
  // Nothing of the above reached the server.
  ostrevel_server_info counters = sized<ostrevel_server_info>();
  // The count of 0 shows that neither the connecting in SetUp nor this request itself is in the
  // number it reports. The check needs a server that has served nothing before this test.
  ASSERT_EQ(ostrevel_info(fClient, &counters), ostrevel_ok);
  EXPECT_EQ(counters.requestsServed, 0);
}

TEST_F(CApiTest, TheClientsOwnCallsAndRawRequests) {
  EXPECT_TRUE(ostrevel_is_connected(fClient));
  EXPECT_GE(ostrevel_server_port(fClient), 0);
  EXPECT_GE(ostrevel_reply_port(fClient), 0);
  EXPECT_EQ(ostrevel_timeout(fClient), ostrevel_default_timeout());
  EXPECT_STREQ(ostrevel_status_text(ostrevel_entry_not_found),
               "No such file or directory");

  // As snprintf: the length, and as much as fits.
  const std::string runtime = fSandbox.RuntimeDir();
  char shortBuffer[5];
  // Five bytes hold four characters and the NUL. The result is still the full length, without the
  // NUL, so a caller can ask with no buffer first and then allocate one byte more than the answer.
  EXPECT_EQ(ostrevel_runtime_directory(shortBuffer, sizeof(shortBuffer)),
            runtime.size());
  EXPECT_EQ(std::string(shortBuffer), runtime.substr(0, 4));
  EXPECT_EQ(ostrevel_runtime_directory(nullptr, 0), runtime.size());

  // The stat of "/", its reply port replaced.
  const unsigned char request[] = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, '/',
                                   0};
  // The library allocates the reply and the caller owns it, to be given back with ostrevel_free.
  void* reply = nullptr;
  size_t size = 0;
  ASSERT_EQ(ostrevel_send_raw(fClient, request, sizeof(request), &reply,
                              &size),
            ostrevel_ok);
  // Checked before the copy, which would otherwise read past the end of a shorter reply.
  ASSERT_EQ(size, sizeof(stat_reply));
  stat_reply answer;
  memcpy(&answer, reply, sizeof(answer));
  ostrevel_free(reply);
  EXPECT_EQ(answer.status, ostrevel_ok);
  EXPECT_EQ(int64_t(answer.stat.st_ino), int64_t(HostStat("/").st_ino));

  // From the second stat on, an answer may come from the table the server
  // shares, once the server has caught up with the file's making.
  fSandbox.MakeFile("shared");
  const std::string path = fSandbox.Tree("shared");
  ostrevel_stat_record st = sized<ostrevel_stat_record>();
  int32_t status;
  // Repeats the stat until the count of shared answers leaves 0. A single try could come before
  // the server has put the file in its table. Once this holds, ostrevel_stat_shared can be
  // expected to answer below.
  EXPECT_TRUE(testsupport::eventually([&] {
    return ostrevel_stat(fClient, path.c_str(), ostrevel_cached, &status,
                         &st) == ostrevel_ok &&
           ostrevel_shared_answers(fClient) > 0;
  }));
  EXPECT_EQ(st.ino, int64_t(HostStat(path).st_ino));
  ostrevel_stat_record shared = sized<ostrevel_stat_record>();
  ASSERT_EQ(ostrevel_stat_shared(fClient, path.c_str(), ostrevel_lagging,
                                 &shared),
            1);
  EXPECT_EQ(shared.ino, int64_t(HostStat(path).st_ino));
}

}  // namespace

namespace {

// What a walk visited, by path relative to the root.
struct Visited {
  // Values that a visit does not leave behind. Looking up a path that was not visited makes a node
  // with these defaults, so the checks on its depth and statuses fail.
  int depth = -1;
  int32_t status = 1;
  int32_t listStatus = 1;
  int64_t ino = 0;
  int64_t size = -1;
};

// `root` must be set before the walk, without a slash at its end, as log_entry cuts it off the
// paths. `order` keeps repeated visits, while `nodes` holds one entry for each path, so repeats
// are found by the length of `order`.
struct WalkLog {
  std::string root;
  std::vector<std::string> order;
  std::map<std::string, Visited> nodes;
  std::string skip;  // a directory whose insides are not visited
};

int log_entry(const ostrevel_walk_entry* entry, void* context) {
  WalkLog* log = static_cast<WalkLog*>(context);
  std::string path = entry->path;
  // The root itself becomes "."; for the others the root and the slash after it go: with the root
  // "/s/tree", "/s/tree/a/b" becomes "a/b".
  path = path == log->root ? "." : path.substr(log->root.size() + 1);
  log->order.push_back(path);
  Visited& node = log->nodes[path];
  node.depth = entry->depth;
  node.status = entry->status;
  node.listStatus = entry->list_status;
  EXPECT_GE(entry->record->struct_size, sizeof(ostrevel_full_record));
  node.ino = entry->record->ino;
  node.size = entry->record->size;
  // The name is the last part of the path: "a/b/deep" has its last slash at 3, so the name starts
  // at 4. In "file" there is none, and npos + 1 wraps to 0, which gives the whole string.
  EXPECT_EQ(std::string(entry->name), path == "." ? "tree"
                                                  : path.substr(
                                                        path.rfind('/') + 1));
  return path == log->skip ? ostrevel_walk_skip : 0;
}

}  // namespace

TEST_F(CApiTest, AWalkVisitsEachDirectoryBeforeWhatIsInIt) {
  fSandbox.MakeDirectory("tree");
  fSandbox.MakeFile("tree/file", "12345");
  fSandbox.MakeDirectory("tree/a");
  fSandbox.MakeDirectory("tree/a/b");
  fSandbox.MakeFile("tree/a/b/deep", "1");
  fSandbox.MakeDirectory("tree/skipped");
  fSandbox.MakeFile("tree/skipped/inside");
  fSandbox.MakeLink("tree/to-a", "a");
  // A second name for the node of tree/file, in another directory, so that the walk has a node it
  // can reach twice.
  ASSERT_EQ(link(fSandbox.Tree("tree/file").c_str(),
                 fSandbox.Tree("tree/a/second-name").c_str()),
            0);
  fSandbox.MakeDirectory("tree/closed");
  // With mode 0 the directory can still be statted, through its parent, but its owner cannot list
  // it. This parts `status` from `listStatus` in the checks below.
  ASSERT_EQ(chmod(fSandbox.Tree("tree/closed").c_str(), 0), 0);

  for (uint32_t flags : {0u, uint32_t(ostrevel_walk_unique_nodes)}) {
    SCOPED_TRACE(flags);
    WalkLog log;
    log.root = fSandbox.Tree("tree");
    log.skip = "skipped";
    ASSERT_EQ(ostrevel_walk(fClient, log.root.c_str(), flags, log_entry,
                            &log),
              ostrevel_ok);
    // Nine names; "skipped/inside" is not among them, as log_entry returns ostrevel_walk_skip for
    // its directory. With ostrevel_walk_unique_nodes eight remain. The order within a directory is
    // not fixed, so the log must tell which of the two names came first and is kept.
    std::set<std::string> want = {".",        "file",   "a",
                                  "a/b",      "a/b/deep", "skipped",
                                  "to-a",     "closed", "a/second-name"};
    // Of two names of a node, the second is left out when asked.
    if (flags != 0)
      want.erase(log.nodes.count("file") != 0 &&
                         std::find(log.order.begin(), log.order.end(),
                                   "file") <
                             std::find(log.order.begin(), log.order.end(),
                                       "a/second-name")
                     ? "a/second-name"
                     : "file");
    EXPECT_EQ(std::set<std::string>(log.order.begin(), log.order.end()),
              want);
    // The set above hides repeats; the length of the log does not.
    EXPECT_EQ(log.order.size(), want.size()) << "each visited once";
    EXPECT_EQ(log.order.front(), ".");
    EXPECT_EQ(log.nodes["."].depth, 0);
    EXPECT_EQ(log.nodes["a/b/deep"].depth, 3);
    // Each directory just before what is in it, depth first.
    auto at = [&](const std::string& path) {
      // The position in the log, or its length for a path that is not there.
      return std::find(log.order.begin(), log.order.end(), path) -
             log.order.begin();
    };
    // Exactly the next one, because "deep" is all that "a/b" holds. Between "a" and "a/b" the walk
    // may visit "a/second-name", so there the order alone is checked.
    EXPECT_EQ(at("a/b/deep"), at("a/b") + 1);
    EXPECT_LT(at("a"), at("a/b"));
    EXPECT_EQ(log.nodes["a/b/deep"].ino,
              int64_t(HostStat(fSandbox.Tree("tree/a/b/deep")).st_ino));
    // A link is visited as the link and never followed.
    EXPECT_EQ(log.nodes["to-a"].size, 1);
    // Nothing is listed for what is not a directory, and its list status is then ostrevel_ok, not
    // an error.
    EXPECT_EQ(log.nodes["to-a"].listStatus, ostrevel_ok);
    // A directory the caller may not read is visited, with why not; as
    // root it can be read.
    EXPECT_EQ(log.nodes["closed"].status, ostrevel_ok);
    EXPECT_EQ(log.nodes["closed"].listStatus,
              geteuid() == 0 ? ostrevel_ok : ostrevel_permission_denied);
  }

  // A callback's own value ends the walk and is its result; a file is a
  // walk of one.
  WalkLog log;
  log.root = fSandbox.Tree("tree");
  EXPECT_EQ(ostrevel_walk(
                fClient, log.root.c_str(), 0,
                [](const ostrevel_walk_entry*, void*) { return 42; }, &log),
            42);
  int visits = 0;
  EXPECT_EQ(ostrevel_walk(
                fClient, fSandbox.Tree("tree/file").c_str(), 0,
                [](const ostrevel_walk_entry* entry, void* context) {
                  ++*static_cast<int*>(context);
                  EXPECT_EQ(entry->list_status, ostrevel_ok);
                  return 0;
                },
                &visits),
            ostrevel_ok);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(ostrevel_walk(fClient, "", 0, log_entry, &log),
            ostrevel_bad_value);
  EXPECT_EQ(ostrevel_walk(fClient, "/", 0, nullptr, nullptr),
            ostrevel_bad_value);
  // Gives the owner back the right to read the directory, which a clean-up that lists it needs.
  ASSERT_EQ(chmod(fSandbox.Tree("tree/closed").c_str(), 0755), 0);
}

// A tree the server has not read takes it longer than a request may hold
// its cache: it answers a slice, and the walk asks for the rest, until
// every node is visited once, as the file system lists them.
TEST_F(CApiTest, AColdTreeIsWalkedWholeInSlices) {
  const std::string root = "/usr/share";
  std::error_code error;
  if (!std::filesystem::is_directory(root, error))
    GTEST_SKIP() << root << " is not a directory here";
  // The iterator below yields what is under the root but not the root itself, which the walk does
  // visit.
  std::set<std::string> host = {root};
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied,
           error);
       !error && it != std::filesystem::recursive_directory_iterator();
       it.increment(error)) {
    // Links are not followed by this iterator's options, as the walk does not follow them. Hard
    // links count once for each name, which matches a walk with no flags. The tree must stay as it
    // is between this listing and the walk.
    host.insert(it->path().string());
  }
  // An error ends the loop early and leaves `host` incomplete, so it must be ruled out before the
  // comparison.
  ASSERT_FALSE(error) << error.message();

  std::vector<std::string> visited;
  ASSERT_EQ(ostrevel_walk(
                fClient, root.c_str(), 0,
                [](const ostrevel_walk_entry* entry, void* context) {
                  static_cast<std::vector<std::string>*>(context)->push_back(
                      entry->path);
                  return 0;
                },
                &visited),
            ostrevel_ok);
  EXPECT_EQ(std::set<std::string>(visited.begin(), visited.end()), host);
  EXPECT_EQ(visited.size(), host.size()) << "each once";
}

TEST_F(CApiTest, TheJournalsCallsWatchAndAnswerWhatChanged) {
  fSandbox.MakeDirectory("root");
  fSandbox.MakeFile("root/file", "1");
  const std::string root = fSandbox.Tree("root");

  int32_t status = 1;
  ostrevel_watch_progress progress = sized<ostrevel_watch_progress>();
  // Each call to ostrevel_watch may read the root on for just a slice, so it is repeated until
  // `done`. The token used below is the one from the last call.
  ASSERT_TRUE(testsupport::eventually([&] {
    return ostrevel_watch(fClient, root.c_str(), &status, &progress) ==
               ostrevel_ok &&
           status == ostrevel_ok && progress.done;
  }));
  EXPECT_GT(strlen(progress.token), 0u);
  EXPECT_EQ(progress.directories, 1);
  EXPECT_EQ(progress.limit, ostrevel_limit_none);

  ostrevel_watches* watches = nullptr;
  ASSERT_EQ(ostrevel_list_watches(fClient, &watches), ostrevel_ok);
  // Still one root, however many calls it took to read it: watching the same path again goes on
  // with the same watch.
  ASSERT_EQ(ostrevel_watches_count(watches), 1u);
  ostrevel_watched_root watched = sized<ostrevel_watched_root>();
  ASSERT_EQ(ostrevel_watches_root(watches, 0, &watched), ostrevel_ok);
  EXPECT_EQ(std::string(watched.path), root);
  EXPECT_TRUE(watched.whole);
  EXPECT_EQ(ostrevel_watches_root(watches, 1, &watched), ostrevel_bad_value);
  ostrevel_watches_free(watches);

  // Made after the token was given, so it must be in the answer to that token.
  fSandbox.MakeFile("root/new");
  ostrevel_changes* changes = nullptr;
  ASSERT_EQ(ostrevel_changes_since(fClient, root.c_str(), progress.token,
                                   &status, &changes),
            ostrevel_ok);
  ASSERT_EQ(status, ostrevel_ok);
  EXPECT_FALSE(ostrevel_changes_everything(changes));
  EXPECT_STRNE(ostrevel_changes_token(changes), progress.token);
  std::set<std::string> paths;
  for (size_t i = 0; i < ostrevel_changes_count(changes); i++) {
    ostrevel_changed_path path = sized<ostrevel_changed_path>();
    ASSERT_EQ(ostrevel_changes_path(changes, i, &path), ostrevel_ok);
    paths.insert(path.path);
  }
  // Paths are relative to the root. Other paths in the answer are allowed, so the test asks for
  // this one alone.
  EXPECT_EQ(paths.count("new"), 1u);
  ostrevel_changes_free(changes);

  // No token: anything may have changed.
  ASSERT_EQ(ostrevel_changes_since(fClient, root.c_str(), "", &status,
                                   &changes),
            ostrevel_ok);
  ASSERT_EQ(status, ostrevel_ok);
  EXPECT_TRUE(ostrevel_changes_everything(changes));
  // "Everything" comes with an empty list, so a caller must ask ostrevel_changes_everything first:
  // a count of 0 by itself does not mean that nothing changed.
  EXPECT_EQ(ostrevel_changes_count(changes), 0u);
  ostrevel_changes_free(changes);

  ASSERT_EQ(ostrevel_unwatch(fClient, root.c_str(), &status), ostrevel_ok);
  EXPECT_EQ(status, ostrevel_ok);
  // The second unwatch is sent and answered like the first. That the root is no longer watched is
  // in `status`, not in the return value.
  ASSERT_EQ(ostrevel_unwatch(fClient, root.c_str(), &status), ostrevel_ok);
  EXPECT_EQ(status, ostrevel_no_init);
  // Still points to the changes freed above. Set to null, it shows that an answer with an error
  // makes no new list.
  changes = nullptr;
  ASSERT_EQ(ostrevel_changes_since(fClient, root.c_str(), "", &status,
                                   &changes),
            ostrevel_ok);
  EXPECT_EQ(status, ostrevel_no_init);
  EXPECT_EQ(changes, nullptr);
  EXPECT_EQ(ostrevel_watch(nullptr, root.c_str(), &status, &progress),
            ostrevel_no_init);
  EXPECT_EQ(ostrevel_changes_since(fClient, root.c_str(), "", nullptr,
                                   &changes),
            ostrevel_bad_value);
}

TEST_F(CApiTest, WhatCallersUsedToWriteByHand) {
  const struct {
    mode_t mode;
    int32_t type;
  } kTypes[] = {{S_IFREG | 0644, ostrevel_type_regular},
                {S_IFDIR | 0755, ostrevel_type_directory},
                {S_IFLNK | 0777, ostrevel_type_symlink},
                {S_IFBLK, ostrevel_type_block_device},
                {S_IFCHR, ostrevel_type_character_device},
                {S_IFIFO, ostrevel_type_fifo},
                {S_IFSOCK, ostrevel_type_socket},
                {0, ostrevel_type_unknown}};
  for (const auto& c : kTypes)
    EXPECT_EQ(ostrevel_file_type(c.mode), c.type) << c.mode;

  // One nanosecond apart. The seconds must decide before the nanoseconds: by nanoseconds alone,
  // 999999999 against 0, `early` would come out as the later one.
  const ostrevel_timestamp early = {10, 999999999}, late = {11, 0},
                           same = {11, 0};
  EXPECT_EQ(ostrevel_timestamp_compare(&early, &late), -1);
  EXPECT_EQ(ostrevel_timestamp_compare(&late, &early), 1);
  EXPECT_EQ(ostrevel_timestamp_compare(&late, &same), 0);

  // One slash is put between the parts unless the directory ends in one or is empty. An absolute
  // name replaces the directory, and an empty name leaves the slash at the end, as in "a/".
  const struct {
    const char* directory;
    const char* name;
    const char* joined;
  } kJoins[] = {{"/usr", "bin", "/usr/bin"},   {"/usr/", "bin", "/usr/bin"},
                {"/", "etc", "/etc"},          {"", "name", "name"},
                {"/usr", "/etc", "/etc"},      {"a", "", "a/"}};
  for (const auto& c : kJoins) {
    char buffer[64];
    EXPECT_EQ(ostrevel_path_join(buffer, sizeof(buffer), c.directory, c.name),
              strlen(c.joined));
    EXPECT_STREQ(buffer, c.joined);
  }
  char small[4];
  // Three characters and the NUL fit. The result is the 8 of "/usr/bin", so a result not below the
  // buffer's size means the path was cut.
  EXPECT_EQ(ostrevel_path_join(small, sizeof(small), "/usr", "bin"), 8u);
  EXPECT_STREQ(small, "/us");

  EXPECT_EQ(ostrevel_status_errno(ostrevel_ok), 0);
  EXPECT_EQ(ostrevel_status_errno(ostrevel_entry_not_found), ENOENT);
  EXPECT_EQ(ostrevel_status_errno(ostrevel_not_a_directory), ENOTDIR);
  EXPECT_EQ(ostrevel_status_errno(ostrevel_timed_out), ETIMEDOUT);
  // Not ENOENT, although the status also speaks of something not found: a caller going by errno
  // can tell it from a missing file.
  EXPECT_EQ(ostrevel_status_errno(ostrevel_name_not_found), ECONNREFUSED);

  // One result: the record, the answer's error, or the call's.
  fSandbox.MakeFile("one", "abc");
  ostrevel_full_record full = sized<ostrevel_full_record>();
  ASSERT_EQ(ostrevel_get_full(fClient, fSandbox.Tree("one").c_str(), &full),
            ostrevel_ok);
  EXPECT_EQ(full.size, 3);
  ostrevel_stat_record st = sized<ostrevel_stat_record>();
  // The path's error comes back as the return value, where ostrevel_stat would return ostrevel_ok
  // and put it in `status`. With a single result, an error of the call and one of the answer
  // arrive in the same place.
  EXPECT_EQ(ostrevel_get_stat(fClient, fSandbox.Tree("missing").c_str(),
                              ostrevel_fresh, &st),
            ostrevel_entry_not_found);
  EXPECT_EQ(ostrevel_get_stat(fClient, "", ostrevel_fresh, &st),
            ostrevel_bad_value);
  EXPECT_EQ(ostrevel_get_stat(nullptr, "/", ostrevel_fresh, &st),
            ostrevel_no_init);
}
