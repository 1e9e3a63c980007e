// End-to-end tests of lookups through the real server that a hostile or
// unusual tree makes hard: link limits, links with several names, long
// link targets and long names. Each answer is compared with what the kernel
// says of the same path.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "tests/ServedTreeTest.h"
#include "tests/ServerProcess.h"
#include "testsupport/TrailingSlashCases.h"

namespace {

using e2e::lstat_of;

std::string repeat(const std::string& part, int times) {
  std::string result;
  for (int i = 0; i < times; i++)
    result += part;
  return result;
}

class LookupTest : public e2e::ServedTreeTest {
 protected:
  // The kernel's answer to a stat of `path` that follows every link, as a
  // status.
  static status_t KernelStatus(const std::string& path) {
    struct ::stat st;
    return ::stat(path.c_str(), &st) == 0 ? B_OK
                                          : platform::status_from_errno(errno);
  }

  // Expects the server to answer `path` with the record of `expected`
  // (final link not followed).
  void ExpectRecordOf(const std::string& path, const std::string& expected) {
    SCOPED_TRACE(path.size() > 200 ? path.substr(0, 200) + "..." : path);
    ostrevel::StatRecord st;
    ASSERT_EQ(StatStatus(path, &st), B_OK);
    platform::stat want = lstat_of(expected);
    // The record is packed: its fields are compared as copies.
    EXPECT_EQ(st.ino, int64(want.st_ino));
    EXPECT_EQ(st.size, int64(want.st_size));
    EXPECT_EQ(st.mode, uint32(want.st_mode));
  }
};

// Every link counts against one bound per lookup, as in the kernel: links
// one after another as much as nested ones.
TEST_F(LookupTest, LinksAreBoundedInAllNotOnlyNested) {
  fSandbox.MakeFile("f");
  fSandbox.MakeLink("self", ".");
  fSandbox.MakeDirectory("chain");
  fSandbox.MakeFile("chain/end");
  for (int i = 1; i <= 41; i++) {
    fSandbox.MakeLink("chain/l" + std::to_string(i),
                      i == 41 ? "end" : "l" + std::to_string(i + 1));
  }
  struct Case {
    std::string path;
    status_t expected;
  };
  const Case kCases[] = {
      {repeat("self/", 40) + "f", B_OK},
      {repeat("self/", 41) + "f", B_LINK_LIMIT},
      {"chain/l2", B_OK},          // 40 nested links
      {"chain/l1", B_LINK_LIMIT},  // 41
  };
  for (const Case& c : kCases) {
    const std::string path = fSandbox.Tree(c.path);
    SCOPED_TRACE(c.path);
    // The kernel agrees with each expected answer.
    ASSERT_EQ(KernelStatus(path), c.expected);
    EXPECT_EQ(StatStatus(path), c.expected);
  }
}

// Links that each name the previous one several times would make a lookup
// walk 8^10 paths; the bound ends it at once, and the server goes on
// answering.
TEST_F(LookupTest, LinkBlowUpEndsAtTheBound) {
  fSandbox.MakeFile("f");
  fSandbox.MakeLink("l0", ".");
  for (int k = 1; k <= 10; k++) {
    const std::string previous = "l" + std::to_string(k - 1);
    std::string target = previous;
    for (int i = 1; i < 8; i++)
      target += "/" + previous;
    fSandbox.MakeLink("l" + std::to_string(k), target);
  }
  const std::string path = fSandbox.Tree("l10/f");
  ASSERT_EQ(KernelStatus(path), B_LINK_LIMIT);
  EXPECT_EQ(StatStatus(path), B_LINK_LIMIT);
  ExpectRecordOf(fSandbox.Tree("f"), fSandbox.Tree("f"));
}

// A relative link with several names leads from the directory of the name
// the lookup came through, whichever name the cache saw first.
TEST_F(LookupTest, AHardLinkedLinkResolvesFromItsOwnDirectory) {
  fSandbox.MakeDirectory("A/d");
  fSandbox.MakeDirectory("B/d");
  fSandbox.MakeFile("A/d/f", "a");
  fSandbox.MakeFile("B/d/f", "bbb");
  fSandbox.MakeFile("B/d/onlyB");
  fSandbox.MakeLink("A/l", "d");
  ASSERT_EQ(::link(fSandbox.Tree("A/l").c_str(),
                   (fSandbox.Tree() + "/B/l").c_str()), 0);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ExpectRecordOf(fSandbox.Tree("A/l/f"), fSandbox.Tree("A/d/f"));
    ExpectRecordOf(fSandbox.Tree("B/l/f"), fSandbox.Tree("B/d/f"));
    ExpectRecordOf(fSandbox.Tree("B/l/onlyB"), fSandbox.Tree("B/d/onlyB"));
    ExpectRecordOf(fSandbox.Tree("B/l"), fSandbox.Tree("B/d"));
    EXPECT_EQ(StatStatus(fSandbox.Tree("A/l/onlyB")), B_ENTRY_NOT_FOUND);
  }
}

// A copy made of hard links (a backup that shares unchanged files with the
// last one) whose file was then replaced: its link leads to its own file.
TEST_F(LookupTest, ALinkInAHardLinkedCopyLeadsIntoTheCopy) {
  fSandbox.MakeDirectory("old/d");
  fSandbox.MakeFile("old/d/f", "old");
  fSandbox.MakeLink("old/l", "d");
  ExpectRecordOf(fSandbox.Tree("old/l/f"), fSandbox.Tree("old/d/f"));

  const std::string copy = fSandbox.Tree() + "/new";
  const std::string command =
      "cp -al '" + fSandbox.Tree("old") + "' '" + copy + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_EQ(::unlink((copy + "/d/f").c_str()), 0);
  fSandbox.MakeFile("new/d/f", "replaced");

  ExpectRecordOf(fSandbox.Tree("new/l/f"), fSandbox.Tree("new/d/f"));
  ExpectRecordOf(fSandbox.Tree("old/l/f"), fSandbox.Tree("old/d/f"));
}

// Targets are kept whole up to the host's 4,095 bytes: cut, the first
// one would name the directory instead of the file.
TEST_F(LookupTest, LongTargetsAreFollowedWhole) {
  fSandbox.MakeDirectory("dir");
  fSandbox.MakeFile("dir/file", "sixsix");
  const std::string kTargets[] = {
      "dir/" + repeat("./", 700) + "file",   // 1,412 bytes
      "dir/" + repeat("./", 2043) + "file",  // 4,094 bytes
      repeat("./", 2045) + "dir/file",       // 4,098: too long to make
  };
  int index = 0;
  for (const std::string& target : kTargets) {
    SCOPED_TRACE(target.size());
    const std::string name = "long" + std::to_string(index++);
    if (target.size() > 4095) {
      EXPECT_NE(::symlink(target.c_str(), fSandbox.Tree().append("/" + name)
                                              .c_str()), 0);
      continue;
    }
    fSandbox.MakeLink(name, target);
    ExpectRecordOf(fSandbox.Tree(name), fSandbox.Tree("dir/file"));
  }
}

// A name longer than 255 bytes never names an entry: the same answer
// before and after its directory is listed.
TEST_F(LookupTest, ALongNameIsTooLongBeforeAndAfterItsDirectoryIsRead) {
  fSandbox.MakeDirectory("dir");
  const std::string path = fSandbox.Tree("dir") + "/" + std::string(256, 'n');
  const std::string fits = fSandbox.Tree("dir") + "/" + std::string(255, 'n');
  ASSERT_EQ(KernelStatus(path), B_NAME_TOO_LONG);
  EXPECT_EQ(StatStatus(path), B_NAME_TOO_LONG);
  EXPECT_EQ(StatStatus(fits), B_ENTRY_NOT_FOUND);

  ASSERT_EQ(ListNames(fSandbox.Tree("dir")), B_OK);
  EXPECT_EQ(StatStatus(path), B_NAME_TOO_LONG);
  EXPECT_EQ(StatStatus(path + "/below"), B_NAME_TOO_LONG);
  EXPECT_EQ(StatStatus(fits), B_ENTRY_NOT_FOUND);
}

// The table of paths with a trailing slash, each answered as the kernel
// answers it, whether the answer comes from the server or from the table
// it shares, where the file's own name is published.
TEST_F(LookupTest, ASlashAfterAFileIsNotADirectory) {
  fSandbox.MakeFile("file");
  fSandbox.MakeDirectory("dir");
  fSandbox.MakeLink("to-dir", "dir");
  fSandbox.MakeLink("to-file", "file");
  ASSERT_EQ(StatStatus(fSandbox.Tree("file")), B_OK);
  ASSERT_EQ(StatStatus(fSandbox.Tree("dir")), B_OK);
  using testsupport::SlashAnswer;
  for (const testsupport::TrailingSlashCase& c :
       testsupport::kTrailingSlashCases) {
    const std::string path = fSandbox.Tree() + "/" + c.relative;
    SCOPED_TRACE(c.relative);
    const status_t status =
        c.answer == SlashAnswer::kDirectory        ? B_OK
        : c.answer == SlashAnswer::kNotADirectory ? B_NOT_A_DIRECTORY
                                                   : B_ENTRY_NOT_FOUND;
    ASSERT_EQ(KernelStatus(path), status == B_OK ? B_OK : B_NOT_A_DIRECTORY);
    // Asked first, then from the shared table once the client maps it.
    for (int round = 0; round < 3; round++) {
      ASSERT_EQ(StatStatus(path), status) << "round " << round;
      if (status == B_OK)
        ExpectRecordOf(path, fSandbox.Tree("dir"));
    }
  }
}

}  // namespace
