// The stat table the real server shares: answers read from it without a
// round trip follow every change the server has taken in, a client follows
// a restarted server and drops the table of a killed one, and no reader can
// write the table.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/SharedMemory.h"
#include "tests/ConsistencyChecker.h"
#include "tests/ServerProcess.h"
#include "testsupport/Polling.h"
#include "wire/Protocol.h"

namespace {

namespace fs = std::filesystem;
using ostrevel::Freshness;

// The bytes of shared memory that process `pid` has resident: for the
// server, its stat table.
long resident_shared_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssShmem:", 0) == 0)
      return std::stol(line.substr(9)) * 1024;
  }
  return -1;
}

class SharedTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fServer.Start());
    ASSERT_TRUE(fServer.WaitForPort());
    ASSERT_EQ(fClient.Connect(), B_OK);
  }

  // The status of a stat of `path` with `freshness`, its record in `*st`;
  // B_TIMED_OUT when the client got no answer.
  status_t Stat(const std::string& path, Freshness freshness,
                ostrevel::StatRecord* st = nullptr) {
    status_t status;
    ostrevel::StatRecord record;
    if (fClient.Stat(path.c_str(), &status, &record, freshness) != B_OK)
      return B_TIMED_OUT;
    if (st != nullptr && status == B_OK)
      *st = record;
    return status;
  }

  // Asks the server, which takes in every change made before, then reads
  // the table: the answer must come from shared memory and match the file
  // system. The default answer is asked while any watched directory has
  // events on their way (other programs change /tmp), so it is tried until
  // one comes from shared memory.
  void ExpectSharedAnswer(const std::string& path) {
    ostrevel::StatRecord st;
    ASSERT_EQ(Stat(path, Freshness::kFresh), B_OK) << path;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          const uint64_t before = fClient.SharedAnswers();
          return Stat(path, Freshness::kCached, &st) == B_OK &&
                 fClient.SharedAnswers() == before + 1;
        },
        testsupport::kPatience, std::chrono::milliseconds(1)))
        << path;
    status_t expectedStatus;
    ostrevel::StatRecord expected;
    expected_stat(path, &expectedStatus, &expected);
    ASSERT_EQ(expectedStatus, B_OK) << path;
    EXPECT_EQ(stat_differences(st, expected), "") << path;
  }

  // After the server took the changes in, `path` is not found, whether read
  // from the table or asked.
  void ExpectGone(const std::string& path) {
    ASSERT_EQ(Stat(path, Freshness::kFresh), B_ENTRY_NOT_FOUND) << path;
    EXPECT_EQ(Stat(path, Freshness::kCached), B_ENTRY_NOT_FOUND) << path;
  }

  e2e::Sandbox fSandbox;
  e2e::ServerProcess fServer{fSandbox};
  ostrevel::Client fClient;
};

TEST_F(SharedTableTest, AnswersFromSharedMemoryFollowEveryChange) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/f", "one");
  const std::string d = fSandbox.Tree("d");
  const std::string f = d + "/f";
  ExpectSharedAnswer(f);
  ExpectSharedAnswer(d);

  // A write changes the record.
  {
    FILE* file = fopen(f.c_str(), "a");
    ASSERT_NE(file, nullptr);
    fputs("more", file);
    fclose(file);
  }
  ExpectSharedAnswer(f);

  // A moved directory takes its names along; the old path means nothing.
  const std::string e = fSandbox.Tree() + "/e";
  ASSERT_EQ(rename(d.c_str(), e.c_str()), 0);
  ExpectGone(f);
  ExpectSharedAnswer(e + "/f");

  // A name that becomes a link is answered by the server (links are
  // followed there), never with the record it had before.
  fSandbox.MakeFile("target", "target");
  ASSERT_EQ(unlink((e + "/f").c_str()), 0);
  ASSERT_EQ(symlink(fSandbox.Tree("target").c_str(), (e + "/f").c_str()), 0);
  ostrevel::StatRecord st;
  ASSERT_EQ(Stat(e + "/f", Freshness::kFresh), B_OK);
  uint64_t before = fClient.SharedAnswers();
  ASSERT_EQ(Stat(e + "/f", Freshness::kCached, &st), B_OK);
  EXPECT_EQ(fClient.SharedAnswers(), before);
  // A copy: the packed record's 64-bit field may lie off its alignment.
  const int64 target = e2e::lstat_of(fSandbox.Tree("target")).st_ino;
  EXPECT_EQ(st.ino, target);

  // Removed: gone from the table too.
  ASSERT_EQ(unlink((e + "/f").c_str()), 0);
  ExpectGone(e + "/f");
  ASSERT_EQ(rmdir(e.c_str()), 0);
  ExpectGone(e);

  // Paths the server does not answer from its cache are never read from
  // the table: a file system that reports no changes, a path that means
  // the asking process.
  for (const char* path : {"/proc/uptime", "/proc/self/status", "/proc/1",
                           "/dev/stdin"}) {
    before = fClient.SharedAnswers();
    for (int i = 0; i < 3; i++)
      Stat(path, Freshness::kCached);
    EXPECT_EQ(fClient.SharedAnswers(), before) << path;
  }
}

// A name absent from a directory the server listed whole is answered as
// not found from shared memory, as a compiler probing include directories
// would have it; a name made since is seen at once. A directory the table
// does not hold every name of (a second name of a file) is asked.
TEST_F(SharedTableTest, AMissInAListedDirectoryIsAnsweredFromSharedMemory) {
  fSandbox.MakeDirectory("inc");
  fSandbox.MakeDirectory("links");
  fSandbox.MakeFile("inc/a.h", "a");
  const std::string inc = fSandbox.Tree("inc");
  const std::string links = fSandbox.Tree("links");
  ASSERT_EQ(symlink("a.h", (inc + "/l.h").c_str()), 0);
  ASSERT_EQ(link((inc + "/a.h").c_str(), (links + "/second.h").c_str()), 0);
  ExpectSharedAnswer(inc + "/a.h");  // its first name is the one in inc
  for (const std::string& dir : {inc, links}) {
    status_t status;
    std::vector<ostrevel::DirectoryEntry> entries;
    ASSERT_EQ(fClient.ReadDirectory(dir.c_str(), &status, &entries), B_OK);
    ASSERT_EQ(status, B_OK);
  }

  ostrevel::ServerInfo info;
  ASSERT_EQ(fClient.Info(&info), B_OK);
  const int64_t served = info.requestsServed;
  // Lagging answers, counted: the default one asks while any watched
  // directory has events on their way, which other programs' changes in
  // /tmp cause.
  const uint64_t before = fClient.SharedAnswers();
  for (const char* name : {"/missing.h", "/b.h", "//x", "/b.h"})
    EXPECT_EQ(Stat(inc + name, Freshness::kLagging), B_ENTRY_NOT_FOUND) << name;
  EXPECT_EQ(fClient.SharedAnswers(), before + 4);
  ASSERT_EQ(fClient.Info(&info), B_OK);
  EXPECT_EQ(info.requestsServed, served + 1);  // the first Info only
  // The default one answers a miss from shared memory too, once nothing is
  // on its way.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const uint64_t shared = fClient.SharedAnswers();
        return Stat(inc + "/b.h", Freshness::kCached) == B_ENTRY_NOT_FOUND &&
               fClient.SharedAnswers() == shared + 1;
      },
      testsupport::kPatience, std::chrono::milliseconds(1)));

  // Read your writes: made just now, the name is there.
  fSandbox.MakeFile("inc/missing.h", "new");
  ostrevel::StatRecord st;
  EXPECT_EQ(Stat(inc + "/missing.h", Freshness::kCached, &st), B_OK);
  EXPECT_EQ(st.ino, int64_t(e2e::lstat_of(inc + "/missing.h").st_ino));
  ExpectSharedAnswer(inc + "/missing.h");
  EXPECT_EQ(Stat(inc + "/b.h", Freshness::kCached), B_ENTRY_NOT_FOUND);

  // A miss where the table lacks a name is asked, and still not found;
  // so it is once a second name joins a directory listed before.
  uint64_t asked = fClient.SharedAnswers();
  EXPECT_EQ(Stat(links + "/missing.h", Freshness::kCached), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(fClient.SharedAnswers(), asked);
  ASSERT_EQ(link((inc + "/a.h").c_str(), (inc + "/third.h").c_str()), 0);
  ASSERT_EQ(Stat(inc + "/third.h", Freshness::kFresh), B_OK);
  EXPECT_EQ(Stat(inc + "/third.h", Freshness::kCached), B_OK);
  asked = fClient.SharedAnswers();
  EXPECT_EQ(Stat(inc + "/b.h", Freshness::kCached), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(fClient.SharedAnswers(), asked);
}

// The full record read from shared memory is the kernel's, every time to
// the nanosecond, and follows a change made just before, as Stat does.
TEST_F(SharedTableTest, TheFullRecordComesFromSharedMemoryToTheNanosecond) {
  fSandbox.MakeFile("f", "one");
  const std::string f = fSandbox.Tree("f");
  auto full_stat = [&](Freshness freshness, ostrevel::FullStatRecord* st) {
    status_t status;
    EXPECT_EQ(fClient.StatFull(f.c_str(), &status, st, freshness), B_OK);
    return status;
  };
  ExpectSharedAnswer(f);
  for (long nanoseconds : {123456789L, 1L, 999999999L}) {
    const struct timespec times[2] = {{1600000000, 5},
                                      {1700000000, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    ostrevel::FullStatRecord st;
    // Right after the change the default asks; once the server has it (and
    // no other program's change in a watched directory is on its way), it
    // reads shared memory.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          const uint64_t before = fClient.SharedAnswers();
          return full_stat(Freshness::kCached, &st) == B_OK &&
                 fClient.SharedAnswers() == before + 1;
        },
        testsupport::kPatience, std::chrono::milliseconds(1)))
        << nanoseconds;
    status_t expectedStatus;
    ostrevel::FullStatRecord expected;
    expected_full_stat(f, &expectedStatus, &expected);
    ASSERT_EQ(expectedStatus, B_OK);
    EXPECT_EQ(st.mtime.nanoseconds, uint32_t(nanoseconds));
    EXPECT_EQ(full_stat_differences(st, expected), "") << nanoseconds;
    ostrevel::StatRecord shortRecord;
    ASSERT_EQ(Stat(f, Freshness::kCached, &shortRecord), B_OK);
    EXPECT_EQ(stat_differences(shortRecord, ostrevel::short_record(st)), "");
  }
  const uint64_t before = fClient.SharedAnswers();
  ostrevel::FullStatRecord asked;
  ASSERT_EQ(full_stat(Freshness::kFresh, &asked), B_OK);
  EXPECT_EQ(fClient.SharedAnswers(), before);
  status_t status;
  EXPECT_EQ(fClient.StatFull("", &status, &asked), B_BAD_VALUE);
  // An error is the stat request's.
  EXPECT_EQ(fClient.StatFull((f + "/x").c_str(), &status, &asked), B_OK);
  EXPECT_EQ(status, Stat(f + "/x", Freshness::kFresh));
  EXPECT_NE(status, B_OK);
}

// Real tools change trees in their own ways; after each, the answers read
// from shared memory match the file system.
TEST_F(SharedTableTest, RealToolsThroughSharedMemory) {
  const std::string tree = fSandbox.Tree();
  for (const char* name : {"a", "a/b", "a/b/c"})
    fSandbox.MakeDirectory(name);
  for (int i = 0; i < 20; i++)
    fSandbox.MakeFile("a/b/c/file" + std::to_string(i), std::to_string(i));
  fSandbox.MakeFile("a/save", "old");

  const std::string quoted = "'" + tree + "'";
  const char* steps[] = {
      "tar -C {} -cf {}/../a.tar a && tar -C {} -xf {}/../a.tar",
      "cp -al {}/a {}/copy",
      "rsync -aH --delete {}/a/ {}/mirror/",
      "echo new > {}/a/save.tmp && mv {}/a/save.tmp {}/a/save",
      "cd {}/a && git init -q && git add -A && "
      "git -c user.name=t -c user.email=t@t commit -qm one && "
      "git checkout -qb other && git rm -q b/c/file3 && "
      "echo 2 > b/c/file4 && git -c user.name=t -c user.email=t@t commit "
      "-qam two && git checkout -q master 2>/dev/null || "
      "git checkout -q main",
      "rsync -aH --delete {}/copy/ {}/a/b/",
      "rm -rf {}/copy",
  };

  ConsistencyChecker checker(&fClient, Freshness::kCached);
  std::set<std::string> seen;
  for (const char* step : steps) {
    std::string command = step;
    for (size_t at; (at = command.find("{}")) != std::string::npos;)
      command.replace(at, 2, quoted);
    // The tree is read through the server first, so that the change meets
    // a cached, published tree.
    for (const auto& item : fs::recursive_directory_iterator(tree))
      seen.insert(item.path().string());
    // Listed too, so that the removed names are answered from the table.
    for (const std::string& path : seen) {
      Stat(path, Freshness::kCached);
      status_t status;
      std::vector<ostrevel::DirectoryEntry> entries;
      if (fs::is_directory(fs::symlink_status(path)))
        fClient.ReadDirectory(path.c_str(), &status, &entries);
    }
    ASSERT_EQ(system(command.c_str()), 0) << command;
    for (const auto& item : fs::recursive_directory_iterator(tree))
      seen.insert(item.path().string());

    std::vector<std::string> paths(seen.begin(), seen.end());
    std::vector<std::string> mismatches;
    ASSERT_EQ(checker.WaitUntilConsistent(paths, std::chrono::seconds(20),
                                          &mismatches), B_OK);
    ASSERT_EQ(checker.CheckPaths(paths, &mismatches), B_OK);
    EXPECT_TRUE(mismatches.empty())
        << command << ": " << mismatches.size() << " mismatch(es), first: "
        << mismatches[0];
  }
  EXPECT_GT(fClient.SharedAnswers(), 100u);
}

TEST_F(SharedTableTest, TheClientFollowsARestartedServer) {
  fSandbox.MakeFile("f");
  const std::string f = fSandbox.Tree("f");
  ExpectSharedAnswer(f);

  ASSERT_EQ(fServer.Stop(SIGTERM), 0);
  // The ended table answers nothing.
  status_t status;
  ostrevel::StatRecord st;
  uint64_t before = fClient.SharedAnswers();
  EXPECT_NE(fClient.Stat(f.c_str(), &status, &st), B_OK);
  EXPECT_EQ(fClient.SharedAnswers(), before);

  e2e::ServerProcess second(fSandbox, "second");
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitForPort());
  // Without a new Connect: the client finds the new server by name.
  ASSERT_EQ(fClient.Stat(f.c_str(), &status, &st), B_OK);
  ExpectSharedAnswer(f);
  EXPECT_EQ(second.Stop(SIGTERM), 0);
}

// An idle server's request thread waits without end; its table must not
// look silent for that, which would make the client ask for it again.
TEST_F(SharedTableTest, AnIdleServersTableStaysInUse) {
  fSandbox.MakeFile("f");
  const std::string f = fSandbox.Tree("f");
  ExpectSharedAnswer(f);
  ostrevel::ServerInfo first;
  ASSERT_EQ(fClient.Info(&first), B_OK);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int asked = 0;
  uint64_t before = fClient.SharedAnswers();
  // Lagging answers: the default one asks while any watched directory has
  // events on their way, which other programs' changes in /tmp cause.
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(Stat(f, Freshness::kLagging), B_OK);
    asked++;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(fClient.SharedAnswers(), before + asked);
  // No request but the first info's came in between.
  ostrevel::ServerInfo last;
  ASSERT_EQ(fClient.Info(&last), B_OK);
  EXPECT_EQ(last.requestsServed, first.requestsServed + 1);
}

TEST_F(SharedTableTest, AKilledServersTableFallsSilentAndIsDropped) {
  fSandbox.MakeFile("f");
  const std::string f = fSandbox.Tree("f");
  ExpectSharedAnswer(f);
  ASSERT_EQ(kill(fServer.Pid(), SIGKILL), 0);

  // Answers from the table go on for a little while at most.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  status_t status;
  ostrevel::StatRecord st;
  bool dropped = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fClient.Stat(f.c_str(), &status, &st) != B_OK) {
      dropped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dropped);
}

// A killed server's table is dropped at the client's first look after the
// server ended, in every freshness but the one that always asks, and the
// client moves on to a server started since without waiting for the
// table's heartbeat to go silent.
TEST_F(SharedTableTest, AKilledServersTableAnswersNothingOnceItEnded) {
  fSandbox.MakeFile("same");
  fSandbox.MakeFile("changed", "1");
  const std::string same = fSandbox.Tree("same");
  const std::string changed = fSandbox.Tree("changed");
  ExpectSharedAnswer(same);
  ExpectSharedAnswer(changed);
  ASSERT_EQ(Stat(same, Freshness::kLagging), B_OK);

  ASSERT_EQ(kill(fServer.Pid(), SIGKILL), 0);
  ASSERT_TRUE(testsupport::eventually([&] { return !fServer.IsRunning(); },
                                      testsupport::kPatience,
                                      std::chrono::milliseconds(1)));
  fSandbox.MakeFile("changed", "22");
  const uint64_t before = fClient.SharedAnswers();
  for (const Freshness freshness : {Freshness::kLagging, Freshness::kCached}) {
    for (const std::string& path : {same, changed}) {
      status_t status;
      ostrevel::StatRecord st;
      fClient.Stat(path.c_str(), &status, &st, freshness);
      EXPECT_EQ(fClient.SharedAnswers(), before) << path;
    }
  }

  e2e::ServerProcess second(fSandbox, "second");
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.WaitForPort());
  ostrevel::StatRecord st;
  ASSERT_EQ(Stat(changed, Freshness::kLagging, &st), B_OK);
  EXPECT_EQ(st.size, 2);
  ExpectSharedAnswer(changed);
  EXPECT_EQ(second.Stop(SIGTERM), 0);
}

// A client used on both sides of a fork: each process gets the answers to
// its own requests, the child on a reply port of its own, and the parent's
// port outlives the child.
TEST_F(SharedTableTest, AForkedChildsClientNeverAnswersForItsParent) {
  fSandbox.MakeFile("parent");
  fSandbox.MakeFile("child");
  const std::string parentPath = fSandbox.Tree("parent");
  const std::string childPath = fSandbox.Tree("child");
  ostrevel::StatRecord parentRecord;
  ostrevel::StatRecord childRecord;
  ASSERT_EQ(Stat(parentPath, Freshness::kFresh, &parentRecord), B_OK);
  ASSERT_EQ(Stat(childPath, Freshness::kFresh, &childRecord), B_OK);
  ASSERT_NE(parentRecord.ino, childRecord.ino);
  ExpectSharedAnswer(parentPath);  // the table and its probe are mapped
  const int32_t parentPort = fClient.ReplyPort();

  // Each asks a fixed number of times, round trips and the table alike,
  // and counts the answers that are not for its own path.
  const Freshness kFreshnesses[] = {Freshness::kFresh, Freshness::kCached,
                                    Freshness::kLagging};
  auto count_wrong = [&](const std::string& path, int64_t ino) {
    int wrong = 0;
    for (int i = 0; i < 300; i++) {
      ostrevel::StatRecord st;
      if (Stat(path, kFreshnesses[i % 3], &st) != B_OK || st.ino != ino)
        wrong++;
    }
    return wrong;
  };
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int wrong = count_wrong(childPath, childRecord.ino);
    const bool ownPort = fClient.ReplyPort() != parentPort;
    _exit(wrong == 0 && ownPort ? 0 : 1);
  }
  EXPECT_EQ(count_wrong(parentPath, parentRecord.ino), 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);

  EXPECT_EQ(count_wrong(parentPath, parentRecord.ino), 0);
  EXPECT_EQ(fClient.ReplyPort(), parentPort);
  ExpectSharedAnswer(parentPath);
}

// The tool reads several paths from the table, and says so; --fresh asks.
TEST_F(SharedTableTest, TheToolReadsSharedMemoryAndAsksWithFresh) {
  fSandbox.MakeFile("a", "1");
  fSandbox.MakeFile("b", "22");
  const std::vector<std::string> paths = {fSandbox.Tree("a"),
                                          fSandbox.Tree("b")};
  for (const std::string& path : paths)
    ExpectSharedAnswer(path);

  e2e::ToolResult shared =
      e2e::run_tool(fSandbox, {"stat", paths[0], paths[1]});
  e2e::ToolResult fresh =
      e2e::run_tool(fSandbox, {"stat", "--fresh", paths[0], paths[1]});
  EXPECT_EQ(shared.exitCode, 0) << shared.err;
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_EQ(shared.out, fresh.out);
  EXPECT_NE(shared.out.find(" ino "), std::string::npos);

  e2e::ToolResult help = e2e::run_tool(fSandbox, {"--help"});
  EXPECT_NE(help.out.find("memory the server shares"), std::string::npos);
  EXPECT_NE(help.out.find("--fresh"), std::string::npos);
}

// The table the real server hands out: read-only for its reader, whatever
// the reader tries.
TEST_F(SharedTableTest, NoClientCanWriteTheServersTable) {
  e2e::RawPort reply;
  ASSERT_EQ(reply.Send(reply.Request(kStatTableCommand, "/")), B_OK);
  stat_table_reply answer = {};
  int32 code;
  platform::FileDescriptor memory;
  ASSERT_EQ(read_port_with_memory(reply.Id(), &code, &answer, sizeof(answer),
                                  &memory, B_RELATIVE_TIMEOUT, 20000000),
            ssize_t(sizeof(answer)));
  ASSERT_EQ(answer.status, B_OK);
  ASSERT_TRUE(memory.IsValid());
  const int fd = memory.Get();

  platform::SharedMemory mapped;
  ASSERT_EQ(mapped.MapReadOnly(platform::FileDescriptor(dup(fd))), B_OK);
  EXPECT_NE(mprotect(mapped.Address(), 4096, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
            MAP_FAILED);
  EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
  EXPECT_NE(ftruncate(fd, 0), 0);
  // Nor can it make the table's reserve resident at the server's cost.
  EXPECT_NE(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, mapped.Size()), 0);
  EXPECT_EQ(errno, EBADF);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  platform::FileDescriptor reopened(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (reopened.IsValid()) {
    EXPECT_LT(pwrite(reopened.Get(), "x", 1, 0), 0);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
                   reopened.Get(), 0), MAP_FAILED);
  }
  // The server still serves, from the table too.
  fSandbox.MakeFile("f");
  ExpectSharedAnswer(fSandbox.Tree("f"));
}

// Once most names left the cache, the server replaces its table by a
// compact copy: its shared memory falls, and a client reading the table
// keeps getting right answers from shared memory throughout, moving to the
// new table (two requests) once the old one ended.
TEST_F(SharedTableTest, ASparseTableIsReplacedAndItsReadersMoveOn) {
  fSandbox.MakeDirectory("keep");
  std::vector<std::string> kept;
  for (int i = 0; i < 20; i++) {
    fSandbox.MakeFile("keep/f" + std::to_string(i), std::to_string(i));
    kept.push_back(fSandbox.Tree("keep/f" + std::to_string(i)));
  }
  // A long name, in continuation slots.
  fSandbox.MakeFile("keep/" + std::string(120, 'l'));
  kept.push_back(fSandbox.Tree("keep/" + std::string(120, 'l')));
  const std::vector<std::string> removed = fSandbox.MakeFiles("big", 10, 1500);
  for (const std::string& path : removed)
    ASSERT_EQ(Stat(path, Freshness::kCached), B_OK) << path;
  for (const std::string& path : kept)
    ExpectSharedAnswer(path);
  ExpectSharedAnswer(removed.back());
  const long before = resident_shared_bytes(fServer.Pid());
  ASSERT_GT(before, long(removed.size() * 96));

  ostrevel::Client reader;
  ASSERT_EQ(reader.Connect(), B_OK);
  ostrevel::StatRecord st;
  // Maps the table; a default answer asks meanwhile while another
  // program's change in a watched directory is on its way.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return reader.StatShared(kept[0].c_str(), &st); },
      testsupport::kPatience, std::chrono::milliseconds(1)));
  // Each kept path is answered as the file system answers it: from shared
  // memory when `shared` (the server changes nothing meanwhile, and the
  // answer is a lagging one, which other programs' changes in a watched
  // /tmp do not send to the server); while the server takes the removals
  // in, a reader may find the table changing and ask instead.
  uint64_t calls = 0;
  auto read_kept = [&](bool shared) {
    for (const std::string& path : kept) {
      const uint64_t answers = reader.SharedAnswers();
      status_t status;
      calls++;
      ASSERT_EQ(reader.Stat(path.c_str(), &status, &st,
                            shared ? Freshness::kLagging : Freshness::kCached),
                B_OK) << path;
      ASSERT_EQ(status, B_OK) << path;
      if (shared) {
        EXPECT_EQ(reader.SharedAnswers(), answers + 1) << path;
      }
      status_t expectedStatus;
      ostrevel::StatRecord expected;
      expected_stat(path, &expectedStatus, &expected);
      EXPECT_EQ(stat_differences(st, expected), "") << path;
    }
  };
  ostrevel::ServerInfo first;
  ASSERT_EQ(fClient.Info(&first), B_OK);
  const uint64_t sharedBefore = reader.SharedAnswers();
  read_kept(true);

  fs::remove_all(fSandbox.Tree("big"));
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        read_kept(false);
        return resident_shared_bytes(fServer.Pid()) < before / 4;
      },
      testsupport::kPatience, std::chrono::milliseconds(10)));
  read_kept(true);
  for (const std::string& path : {removed.front(), removed.back()})
    EXPECT_FALSE(reader.StatShared(path.c_str(), &st)) << path;
  // Besides the stats it asked, the reader asked twice: for the new table,
  // and for a probe of the server's queue to go with it.
  ostrevel::ServerInfo last;
  ASSERT_EQ(fClient.Info(&last), B_OK);
  const int64_t asked =
      int64_t(calls) - int64_t(reader.SharedAnswers() - sharedBefore);
  EXPECT_EQ(last.requestsServed - first.requestsServed - 1 - asked, 2);

  // Each node took its slot along: changes after the copy reach the names
  // they published, and new names come in.
  {
    FILE* file = fopen(kept[1].c_str(), "a");
    ASSERT_NE(file, nullptr);
    fputs("more", file);
    fclose(file);
  }
  ExpectSharedAnswer(kept[1]);
  ASSERT_EQ(unlink(kept[2].c_str()), 0);
  ExpectGone(kept[2]);
  ASSERT_EQ(rename(kept.back().c_str(), (kept.back() + "-moved").c_str()), 0);
  ExpectGone(kept.back());
  ExpectSharedAnswer(kept.back() + "-moved");
  fSandbox.MakeFile("keep/new");
  ExpectSharedAnswer(fSandbox.Tree("keep/new"));
  const std::string keep = fSandbox.Tree("keep");
  ASSERT_EQ(rename(keep.c_str(), (keep + "2").c_str()), 0);
  ExpectGone(kept[0]);
  ExpectSharedAnswer(keep + "2/f0");
}

}  // namespace
