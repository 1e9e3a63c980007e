/*
 * Checks path lookups against a real directory tree on disk: slashes, dot names, links and their
 * limit, file systems without change reports, name length, start entries and use of the cache. A
 * test lays out its files through fTree, takes the node manager's lock with a BAutolock, then
 * resolves paths and compares entries, nodes, paths or status codes. The lock stays held to the
 * end of the test because the resolver takes none, and the entries it hands back belong to the
 * cache. Most tests go through Resolve or Resolved, which use a fresh resolver; those that need
 * one resolver over several lookups make their own.
 */
#include "resolver/PathResolver.h"

#include <gtest/gtest.h>

#include <string>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"
#include "manager/FileSystemKinds.h"
#include "manager/ManagerTestSupport.h"
#include "platform/base/Seams.h"
#include "testsupport/TrailingSlashCases.h"

namespace {

using namespace manager_test;

// gtest builds a new fixture object for each test, while the default node manager is shared by all
// of them. What a lookup caches therefore outlives the resolver that made it.
class PathResolverTest : public testing::Test {
 protected:
  // Runs for this suite and again for the parameterized suite that inherits it, so the call must
  // bear being repeated in one process.
  static void SetUpTestSuite() { InitManagerOnce(); }

  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests use the root
    // directory without checking it for null.
    ASSERT_NE(nullptr, NodeManager::GetDefault()->GetRootDirectory());
    ASSERT_TRUE(fTree.IsValid());
    fTree.MakeDirectory("dir/sub");
    fTree.MakeFile("dir/file");
    fTree.MakeFile("dir/sub/deep");
  }

  // The path that `entry` stands for in the cache.
  static std::string PathOf(Entry* entry)
      REQUIRES(NodeManager::GetDefault()) {
    // The fallback text has no leading slash, so it cannot equal an absolute path: a missing entry
    // shows up as a failed comparison with readable output instead of a crash.
    std::string path;
    if (entry == nullptr || entry->GetPath(path) != B_OK)
      return "(none)";
    return path;
  }

  // Resolves with a fresh resolver.
  status_t Resolve(const std::string& path, bool traverse, Entry** entry)
      REQUIRES(NodeManager::GetDefault()) {
    // A new resolver has taken no steps and has no step limit, so work done by earlier lookups
    // cannot end this one with B_NOT_CACHED. On failure `*entry` is left as it was, which is what
    // lets tests expect it to be still null.
    PathResolver resolver;
    return resolver.FindEntry(path.c_str(), traverse, entry);
  }
  // Folds status and path into one string, so that one comparison covers both. An error text such
  // as "error -1" cannot be mistaken for an absolute path.
  std::string Resolved(const std::string& path, bool traverse)
      REQUIRES(NodeManager::GetDefault()) {
    Entry* entry = nullptr;
    status_t error = Resolve(path, traverse, &entry);
    if (error != B_OK)
      return "error " + std::to_string(error);
    return PathOf(entry);
  }

  // The resolver's status for a case of the trailing-slash table.
  static status_t SlashStatus(testsupport::SlashAnswer answer) {
    using testsupport::SlashAnswer;
    // Any answer other than the first two falls to B_ENTRY_NOT_FOUND, so a new value in the
    // table's enum needs its own branch here.
    return answer == SlashAnswer::kDirectory        ? B_OK
           : answer == SlashAnswer::kNotADirectory ? B_NOT_A_DIRECTORY
                                                    : B_ENTRY_NOT_FOUND;
  }

  // A chain of `count` links l1 -> l2 -> ... -> l<count> -> file.
  void MakeChain(int count) {
    // With a count of 3 this makes l1 -> l2, l2 -> l3 and l3 -> end. The targets are relative, so
    // they resolve inside chain, and a link may be created before the name it points to exists.
    fTree.MakeDirectory("chain");
    fTree.MakeFile("chain/end");
    for (int i = 1; i <= count; i++) {
      std::string target = i == count ? "end" : "l" + std::to_string(i + 1);
      fTree.MakeLink(target, "chain/l" + std::to_string(i));
    }
  }

  ScratchTree fTree{ScratchTree::kUntilExit};
};

// Leading slashes are skipped before the first component is read, so "/" and "///" both leave an
// empty rest and no name is looked up. The root's node is a directory, not a link, hence the same
// entry with and without traverse.
TEST_F(PathResolverTest, TheRootResolvesToItsPrimaryEntry) {
  BAutolock locker(NodeManager::GetDefault());
  Directory* root = NodeManager::GetDefault()->GetRootDirectory();
  for (bool traverse : {false, true}) {
    Entry* entry = nullptr;
    ASSERT_EQ(B_OK, Resolve("/", traverse, &entry));
    EXPECT_EQ(root->GetEntry(), entry);
    EXPECT_EQ(root, entry->GetNode());
    ASSERT_EQ(B_OK, Resolve("///", traverse, &entry));
    EXPECT_EQ(root->GetEntry(), entry);
  }
  Node* node = nullptr;
  PathResolver resolver;
  ASSERT_EQ(B_OK, resolver.FindNode("/", true, &node));
  EXPECT_EQ(root, node);
}

// Without a start entry a path must begin with a slash, which also rules out the empty one. A null
// path is refused even with a start entry. The outputs are written on success alone, so both
// pointers are still null at the end.
TEST_F(PathResolverTest, RefusesPathsWithoutAStart) {
  BAutolock locker(NodeManager::GetDefault());
  PathResolver resolver;
  Entry* entry = nullptr;
  Node* node = nullptr;
  EXPECT_EQ(B_BAD_VALUE, resolver.FindEntry(nullptr, false, &entry));
  EXPECT_EQ(B_BAD_VALUE, resolver.FindEntry("", false, &entry));
  EXPECT_EQ(B_BAD_VALUE, resolver.FindEntry("relative/path", true, &entry));
  EXPECT_EQ(B_BAD_VALUE, resolver.FindNode("relative", true, &node));
  EXPECT_EQ(B_BAD_VALUE, resolver.FindNode("", true, &node));
  Entry* start = NodeManager::GetDefault()->GetRootDirectory()->GetEntry();
  EXPECT_EQ(B_BAD_VALUE, resolver.FindEntry(start, nullptr, false, &entry));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(nullptr, node);
}

TEST_F(PathResolverTest, RepeatedAndTrailingSlashesCountAsOne) {
  BAutolock locker(NodeManager::GetDefault());
  // Root() begins with a slash; substr(1) drops it so that exactly two stand in front. A root of
  // "/x/y" becomes "//x/y///", which puts repeated slashes at the start, in the middle and, in the
  // second case, at the end.
  const std::string messyRoot = "//" + fTree.Root().substr(1) + "///";
  const struct {
    std::string plain;
    std::string messy;
  } kCases[] = {
      {fTree.Path("dir/sub/deep"), messyRoot + "dir//sub/deep"},
      {fTree.Path("dir/sub"), messyRoot + "dir//sub//"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.messy);
    Entry* expected = nullptr;
    Entry* entry = nullptr;
    ASSERT_EQ(B_OK, Resolve(c.plain, false, &expected));
    ASSERT_EQ(B_OK, Resolve(c.messy, false, &entry));
    // The second lookup may free cache objects, so `expected` is compared as a pointer and not
    // dereferenced.
    EXPECT_EQ(expected, entry);
    EXPECT_EQ(c.plain, PathOf(entry));
  }
}

// The table of paths with a trailing slash, each answered as the kernel
// answers it, by lstat and by stat, for the same node.
TEST_F(PathResolverTest, ASlashAfterANameAsksForADirectory) {
  fTree.MakeDirectory("slashes");
  fTree.MakeFile("slashes/file");
  fTree.MakeDirectory("slashes/dir");
  fTree.MakeLink("file", "slashes/to-file");
  fTree.MakeLink("dir", "slashes/to-dir");
  BAutolock locker(NodeManager::GetDefault());
  for (const testsupport::TrailingSlashCase& c :
       testsupport::kTrailingSlashCases) {
    const std::string path = fTree.Path("slashes/") + c.relative;
    const status_t status = SlashStatus(c.answer);
    // One status serves both modes: a trailing slash sends the lookup through _FollowToDirectory
    // before `traverse` is considered.
    for (bool traverse : {false, true}) {
      SCOPED_TRACE(path + (traverse ? " (stat)" : " (lstat)"));
      platform::stat expected;
      const int result =
          traverse ? platform::stat_followed(path.c_str(), &expected)
                   : platform::lstat(path.c_str(), &expected);
      const status_t kernel = result == 0 ? B_OK : errno;
      // The two failures differ between resolver and kernel. For a file in the middle of a path
      // the resolver answers B_ENTRY_NOT_FOUND where the kernel says B_NOT_A_DIRECTORY, so both
      // are matched to the latter here and told apart in the check of Resolve below.
      ASSERT_EQ(kernel, status == B_OK ? B_OK : B_NOT_A_DIRECTORY);
      Entry* entry = nullptr;
      ASSERT_EQ(status, Resolve(path, traverse, &entry));
      if (status != B_OK)
        continue;
      platform::stat st;
      ASSERT_EQ(B_OK, entry->GetNode()->GetStat(&st));
      // Copied out: the record's fields are not aligned.
      EXPECT_EQ(int64(expected.st_ino), int64(st.st_ino));
      EXPECT_EQ(uint32(expected.st_mode), uint32(st.st_mode));
    }
  }
}

// The walk stops at the first name its directory does not have, so "deep" is not looked up, and
// the directory's own error is passed on unchanged.
TEST_F(PathResolverTest, AMissingComponentGivesTheLookupsError) {
  BAutolock locker(NodeManager::GetDefault());
  Entry* entry = nullptr;
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            Resolve(fTree.Path("dir/missing/deep"), false, &entry));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, Resolve(fTree.Path("dir/missing"), true,
                                       &entry));
  EXPECT_EQ(nullptr, entry);
}

// The resolver has no special case for these names in its walk; it looks them up in the directory
// like others. Nodes are compared rather than entries, since the entry found may be one named "."
// or "..", which is not adopted as a node's primary name.
TEST_F(PathResolverTest, DotAndDotDotAreTheFileSystemsOwn) {
  BAutolock locker(NodeManager::GetDefault());
  Node* dir = FindNode(fTree.Path("dir"));
  ASSERT_NE(nullptr, dir);
  EXPECT_EQ(dir, FindNode(fTree.Path("dir/sub/..")));
  EXPECT_EQ(dir, FindNode(fTree.Path("dir/./sub/../.")));
}

// Even with traverse false the links here are followed, because the walk resolves the entry it
// stands on before looking up the next name in it. Only a link in last place depends on the flag.
TEST_F(PathResolverTest, LinksOnTheWayAreFollowed) {
  fTree.MakeLink("dir", "relative");
  fTree.MakeLink(fTree.Path("dir/sub"), "absolute");
  BAutolock locker(NodeManager::GetDefault());
  for (bool traverse : {false, true}) {
    EXPECT_EQ(fTree.Path("dir/file"),
              Resolved(fTree.Path("relative/file"), traverse));
    EXPECT_EQ(fTree.Path("dir/sub/deep"),
              Resolved(fTree.Path("absolute/deep"), traverse));
  }
  // A ".." after a link leads to the parent of its target.
  EXPECT_EQ(FindNode(fTree.Path("dir")),
            FindNode(fTree.Path("absolute/.."), true));
}

TEST_F(PathResolverTest, TheLastLinkIsFollowedOnlyWhenAsked) {
  fTree.MakeLink("dir", "link");
  BAutolock locker(NodeManager::GetDefault());
  Entry* entry = nullptr;
  ASSERT_EQ(B_OK, Resolve(fTree.Path("link"), false, &entry));
  EXPECT_NE(nullptr, dynamic_cast<SymLink*>(entry->GetNode()));
  EXPECT_EQ(fTree.Path("link"), PathOf(entry));
  ASSERT_EQ(B_OK, Resolve(fTree.Path("link"), true, &entry));
  // Following hands back the target's entry, so its path no longer mentions the link.
  EXPECT_EQ(fTree.Path("dir"), PathOf(entry));
  EXPECT_NE(nullptr, dynamic_cast<Directory*>(entry->GetNode()));
}

// A relative target is resolved in the directory that holds the link's
// name; an absolute one from the root.
TEST_F(PathResolverTest, TargetsResolveFromTheLinksDirectoryOrTheRoot) {
  // dir/file and dir/sub/file both exist, so resolving in the wrong directory would find a file
  // and show up in the path. For dir/via, "sub/relative" is looked up in dir and leads to a second
  // link, whose "file" is then looked up in dir/sub, giving dir/sub/file.
  fTree.MakeFile("dir/sub/file");
  fTree.MakeLink("file", "dir/sub/relative");
  fTree.MakeLink(fTree.Path("dir/file"), "dir/sub/absolute");
  fTree.MakeLink("sub/relative", "dir/via");
  BAutolock locker(NodeManager::GetDefault());
  EXPECT_EQ(fTree.Path("dir/sub/file"),
            Resolved(fTree.Path("dir/sub/relative"), true));
  EXPECT_EQ(fTree.Path("dir/file"),
            Resolved(fTree.Path("dir/sub/absolute"), true));
  EXPECT_EQ(fTree.Path("dir/sub/file"), Resolved(fTree.Path("dir/via"), true));
}

TEST_F(PathResolverTest, ALinkToNothingIsNotFound) {
  // Following fails with the error of the target's lookup, the same status as for a name that does
  // not exist. Without traverse the link itself is the answer, and its target is not looked at.
  fTree.MakeLink("missing", "dangling");
  BAutolock locker(NodeManager::GetDefault());
  Entry* entry = nullptr;
  EXPECT_EQ(B_ENTRY_NOT_FOUND, Resolve(fTree.Path("dangling"), true, &entry));
  ASSERT_EQ(B_OK, Resolve(fTree.Path("dangling"), false, &entry));
  EXPECT_NE(nullptr, dynamic_cast<SymLink*>(entry->GetNode()));
}

// The length of a chain and the status expected from looking up its first link with traverse set.
struct ChainCase {
  int links;
  status_t expected;
};

class PathResolverChainTest : public PathResolverTest,
                              public testing::WithParamInterface<ChainCase> {
};

TEST_P(PathResolverChainTest, NestedLinksAreBounded) {
  MakeChain(GetParam().links);
  BAutolock locker(NodeManager::GetDefault());
  // The same resolver is used for both lookups on purpose: after a chain of 40 or 41 its count
  // stands at 40, and the single link below would be refused if FindEntry did not reset it.
  PathResolver resolver;
  Entry* entry = nullptr;
  status_t error =
      resolver.FindEntry(fTree.Path("chain/l1").c_str(), true, &entry);
  EXPECT_EQ(GetParam().expected, error);
  if (error == B_OK) {
    EXPECT_EQ(fTree.Path("chain/end"), PathOf(entry));
  }
  // The count is back at 0: the same resolver follows a single link.
  fTree.MakeLink("end", "chain/single");
  ASSERT_EQ(B_OK,
            resolver.FindEntry(fTree.Path("chain/single").c_str(), true,
                               &entry));
  EXPECT_EQ(fTree.Path("chain/end"), PathOf(entry));
}

// A link is refused once 40 have been followed. In a chain of 40, l40 is reached with the count at
// 39 and still leads to the end; in a chain of 41, l41 meets a count of 40 and gives B_LINK_LIMIT.
INSTANTIATE_TEST_SUITE_P(Limit, PathResolverChainTest,
                         testing::Values(ChainCase{1, B_OK},
                                         ChainCase{33, B_OK},
                                         ChainCase{40, B_OK},
                                         ChainCase{41, B_LINK_LIMIT}),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                           // gtest requires the generated names to be unique, so no two cases may
                           // have the same number of links.
                           return std::to_string(info.param.links) + "Links";
                         });

// Nothing detects the loop as such; the count runs up to the limit. In "self/x" the link must be
// followed to find the directory for x, so the limit is hit even without traverse.
TEST_F(PathResolverTest, ALinkToItselfHitsTheLimit) {
  fTree.MakeLink("self", "self");
  BAutolock locker(NodeManager::GetDefault());
  Entry* entry = nullptr;
  EXPECT_EQ(B_LINK_LIMIT, Resolve(fTree.Path("self"), true, &entry));
  EXPECT_EQ(B_LINK_LIMIT, Resolve(fTree.Path("self/x"), false, &entry));
  EXPECT_EQ(nullptr, entry);
}

// Links one after another add up, as nested ones do: one bound for all
// the links of a lookup.
TEST_F(PathResolverTest, LinksInARowAddUp) {
  // Round i goes one directory deeper and puts a link beside it: for i = 2, d0/d1/d2 and d0/d1/l2
  // -> d2. `relative` collects the real names and `path` the links, so after 41 rounds `path` is
  // the root followed by /l0/l1/.../l40.
  std::string relative;
  std::string path = fTree.Root();
  for (int i = 0; i <= 40; i++) {
    std::string prefix = relative.empty() ? "" : relative + "/";
    std::string name = "d" + std::to_string(i);
    fTree.MakeDirectory(prefix + name);
    fTree.MakeLink(name, prefix + "l" + std::to_string(i));
    relative = prefix + name;
    path += "/l" + std::to_string(i);
  }
  // Cutting the last component from both leaves d0/.../d39 and the path l0/.../l39 that leads
  // there through exactly 40 links.
  std::string lastDirectory = relative.substr(0, relative.rfind('/'));
  std::string forty = path.substr(0, path.rfind('/'));
  BAutolock locker(NodeManager::GetDefault());
  EXPECT_EQ(fTree.Path(lastDirectory), Resolved(forty, true));
  EXPECT_EQ("error " + std::to_string(B_LINK_LIMIT), Resolved(path, true));
  // Not following the last one, 40 are followed.
  EXPECT_EQ(fTree.Path(relative.substr(0, relative.rfind('/')) + "/l40"),
            Resolved(path, false));
}

// A link with two names (hard links) in two directories: a relative
// target resolves beside the name the lookup came through.
TEST_F(PathResolverTest, AHardLinkedLinkResolvesBesideTheNameUsed) {
  fTree.MakeDirectory("a/d");
  fTree.MakeDirectory("b/d");
  fTree.MakeFile("a/d/f");
  fTree.MakeFile("b/d/f");
  fTree.MakeLink("d", "a/l");
  fTree.MakeHardLink("a/l", "b/l");
  BAutolock locker(NodeManager::GetDefault());
  // Both directories hold d/f, so a wrong choice would still resolve and only the path tells. The
  // second round repeats the lookups with both names of the link already cached, where using the
  // node's primary name instead of the entry walked through would give the same directory for
  // both.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(fTree.Path("a/d/f"), Resolved(fTree.Path("a/l/f"), true));
    EXPECT_EQ(fTree.Path("b/d/f"), Resolved(fTree.Path("b/l/f"), true));
    EXPECT_EQ(fTree.Path("b/d"), Resolved(fTree.Path("b/l"), true));
  }
}

// Where the file system reports no changes, or a path means the asking
// process, the cache cannot answer: neither the node there nor anything
// below it.
TEST_F(PathResolverTest, PathsOntoFileSystemsWithoutNotificationsAreNotCached) {
  fTree.MakeLink("/proc/self", "self");
  fTree.MakeLink("/dev/stdin", "input");
  BAutolock locker(NodeManager::GetDefault());
  // "/proc/.." ends at the root but goes through /proc, and a directory is checked before a name
  // is looked up in it. On Linux /dev/fd and /dev/stdin are links that lead into /proc, so they
  // fail once followed, though /dev itself can be answered.
  const std::string kPaths[] = {
      "/proc", "/proc/self", "/proc/1", "/proc/self/status", "/proc/..",
      "/sys", "/sys/kernel", "/dev/fd", "/dev/stdin", fTree.Path("self"),
      fTree.Path("self/fd"), fTree.Path("input"),
  };
  const std::string notCached = "error " + std::to_string(B_NOT_CACHED);
  for (const std::string& path : kPaths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(notCached, Resolved(path, true));
  }
  // The links themselves live on a file system that does report changes.
  EXPECT_EQ(fTree.Path("self"), Resolved(fTree.Path("self"), false));
  EXPECT_EQ("/dev", Resolved("/dev", true));
}

// The kind of a device's file system is asked once and then kept by the
// manager, until the table is reset (as a change of the mounts does): the
// next lookup asks again, and what the number named before no longer
// decides.
TEST_F(PathResolverTest, AFileSystemIsAskedAgainOnceTheKindsAreForgotten) {
  // IsCacheable consults the table first and asks the file system only when the device is missing
  // from it, then stores the answer. The first lookup therefore fills in the device, the false
  // planted below is believed, and after Clear the next lookup asks and stores true again.
  BAutolock locker(NodeManager::GetDefault());
  FileSystemKinds* kinds = NodeManager::GetDefault()->GetFileSystemKinds();
  const std::string path = fTree.Path("dir/file");
  ASSERT_EQ(path, Resolved(path, true));
  const platform::dev_t device = RefOf(path).device;
  bool reports = false;
  ASSERT_TRUE(kinds->Find(device, &reports));
  EXPECT_TRUE(reports);
  // As if the number had named a file system that reports nothing.
  kinds->Remember(device, false);
  EXPECT_EQ("error " + std::to_string(B_NOT_CACHED), Resolved(path, true));
  kinds->Clear();
  EXPECT_FALSE(kinds->Find(device, &reports));
  EXPECT_EQ(path, Resolved(path, true));
  EXPECT_TRUE(kinds->Find(device, &reports) && reports);
  EXPECT_EQ("error " + std::to_string(B_NOT_CACHED), Resolved("/proc/1", true));
  EXPECT_TRUE(kinds->Find(RefOf("/proc").device, &reports) && !reports);
}

// Too long for any file system here, whether or not the directory's
// entries are all cached.
TEST_F(PathResolverTest, AComponentOver255BytesIsTooLong) {
  // 256 bytes exceed the limit and are refused before the directory is asked, while 255 pass and
  // are simply not found. Reading all entries at the end of the first round makes the second one
  // run against a fully read directory, where the answers must stay the same.
  BAutolock locker(NodeManager::GetDefault());
  Directory* dir = dynamic_cast<Directory*>(FindNode(fTree.Path("dir")));
  ASSERT_NE(nullptr, dir);
  const std::string tooLong = fTree.Path("dir/" + std::string(256, 'n'));
  const std::string longest = fTree.Path("dir/" + std::string(255, 'n'));
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ("error " + std::to_string(B_NAME_TOO_LONG),
              Resolved(tooLong, false));
    EXPECT_EQ("error " + std::to_string(B_ENTRY_NOT_FOUND),
              Resolved(longest, false));
    ASSERT_EQ(B_OK, dir->ReadAllEntries());
  }
}

TEST_F(PathResolverTest, ARelativePathStartsAtTheGivenEntry) {
  fTree.MakeLink("sub", "dir/link");
  BAutolock locker(NodeManager::GetDefault());
  Entry* dir = Find(fTree.Path("dir"));
  Entry* link = Find(fTree.Path("dir/link"));
  ASSERT_NE(nullptr, dir);
  ASSERT_NE(nullptr, link);
  PathResolver resolver;
  Entry* entry = nullptr;
  ASSERT_EQ(B_OK, resolver.FindEntry(dir, "sub//deep", false, &entry));
  EXPECT_EQ(fTree.Path("dir/sub/deep"), PathOf(entry));
  // An empty path is valid with a start entry: there is no name to walk, so the start itself is
  // the result, and traverse decides whether a link there is followed.
  ASSERT_EQ(B_OK, resolver.FindEntry(link, "", false, &entry));
  EXPECT_EQ(link, entry);
  ASSERT_EQ(B_OK, resolver.FindEntry(link, "", true, &entry));
  EXPECT_EQ(fTree.Path("dir/sub"), PathOf(entry));
  // An absolute path ignores the start entry.
  ASSERT_EQ(B_OK, resolver.FindEntry(link, "/", false, &entry));
  EXPECT_EQ(NodeManager::GetDefault()->GetRootDirectory()->GetEntry(), entry);
}

// The overloads taking a node go through its primary entry, so a relative target resolves in that
// entry's directory. A node that is no link comes back unchanged.
TEST_F(PathResolverTest, ResolveSymlinkOfNodes) {
  fTree.MakeLink("file", "dir/link");
  BAutolock locker(NodeManager::GetDefault());
  Node* file = FindNode(fTree.Path("dir/file"));
  Node* link = FindNode(fTree.Path("dir/link"));
  ASSERT_NE(nullptr, file);
  ASSERT_NE(nullptr, link);
  PathResolver resolver;
  Node* node = nullptr;
  ASSERT_EQ(B_OK, resolver.ResolveSymlink(link, &node));
  EXPECT_EQ(file, node);
  ASSERT_EQ(B_OK, resolver.ResolveSymlink(file, &node));
  EXPECT_EQ(file, node);
  Entry* entry = nullptr;
  ASSERT_EQ(B_OK, resolver.ResolveSymlink(link, &entry));
  EXPECT_EQ(file->GetEntry(), entry);
}

TEST_F(PathResolverTest, ACachedPathIsResolvedWithoutFileSystemCalls) {
  fTree.MakeLink("sub", "dir/link");
  BAutolock locker(NodeManager::GetDefault());
  std::string path = fTree.Path("dir/link/deep");
  Entry* first = nullptr;
  ASSERT_EQ(B_OK, Resolve(path, true, &first));
  // The first lookup has filled the cache, so counting starts afresh here. The path runs through a
  // link, which makes the readlink count meaningful: its target must come from the cache as well.
  // Both lookups use their own resolver, so what is reused lies in the node manager.
  platform::reset_call_counts();
  Entry* again = nullptr;
  ASSERT_EQ(B_OK, Resolve(path, true, &again));
  EXPECT_EQ(first, again);
  EXPECT_EQ(0, platform::call_count(platform::Call::kLstat));
  EXPECT_EQ(0, platform::call_count(platform::Call::kReadlink));
  EXPECT_EQ(0, platform::call_count(platform::Call::kOpendir));
}

}  // namespace
