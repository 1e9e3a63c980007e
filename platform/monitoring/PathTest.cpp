#include "platform/monitoring/Path.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "platform/base/FileSystem.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/monitoring/NodeMonitoringTestSupport.h"
#include "testsupport/ScratchTree.h"

namespace {

TEST(PathTest, AbsolutePathsAreKeptAsGiven) {
  const struct {
    const char* path;
    status_t status;
  } kCases[] = {
      {"/", B_OK},
      {"/a/b", B_OK},
      {"/a//b/./c/", B_OK},
      {"relative/path", B_BAD_VALUE},
      {"", B_BAD_VALUE},
      {nullptr, B_BAD_VALUE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
    BPath path;
    EXPECT_EQ(c.status, path.SetTo(c.path));
    EXPECT_EQ(c.status, path.InitCheck());
    if (c.status == B_OK)
      EXPECT_STREQ(c.path, path.Path());
    else
      EXPECT_EQ(nullptr, path.Path());

    BPath constructed(c.path);
    EXPECT_EQ(c.status, constructed.InitCheck());
  }

  BPath empty;
  EXPECT_EQ(B_NO_INIT, empty.InitCheck());
  EXPECT_EQ(nullptr, empty.Path());
  BPath set("/x");
  set.Unset();
  EXPECT_EQ(nullptr, set.Path());
  // A failed SetTo leaves the path unset.
  ASSERT_EQ(B_OK, set.SetTo("/x"));
  EXPECT_EQ(B_BAD_VALUE, set.SetTo("x"));
  EXPECT_EQ(nullptr, set.Path());
}

class PathEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fTree.IsValid());
    ASSERT_EQ(0, ::mkdir(Path("a").c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(Path("u").c_str(), 0755));
    fLooper = platform_test::start_looper(&fInbox);
  }
  void TearDown() override {
    platform_test::end_looper(fLooper);
  }

  std::string Path(const std::string& relative) const {
    return fTree.Path(relative);
  }

  node_ref LookUp(const std::string& path) {
    platform::stat st;
    EXPECT_EQ(0, platform::lstat(path.c_str(), &st)) << path;
    return node_ref(st.st_dev, st.st_ino);
  }

  static std::string PathOf(const node_ref& directory, const char* name,
                            status_t* status = nullptr) {
    entry_ref ref(directory.device, directory.node, name);
    BPath path;
    status_t result = path.SetTo(&ref);
    if (status != nullptr)
      *status = result;
    return path.Path() != nullptr ? path.Path() : "(none)";
  }

  testsupport::ScratchTree fTree;
  platform_test::Inbox fInbox;
  platform_test::RecordingLooper* fLooper = nullptr;
};

TEST_F(PathEntryTest, ADirectoryLookedUpGivesItsPathAndItsEntries) {
  node_ref a = LookUp(Path("a"));
  const struct {
    const char* name;
    std::string expected;
  } kCases[] = {
      {".", Path("a")},
      {nullptr, Path("a")},
      {"x", Path("a/x")},
      {"..", fTree.Root()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    status_t status;
    EXPECT_EQ(c.expected, PathOf(a, c.name, &status));
    EXPECT_EQ(B_OK, status);
  }

  node_ref root = LookUp("/");
  EXPECT_EQ("/", PathOf(root, "."));
  EXPECT_EQ("/etc", PathOf(root, "etc"));
  EXPECT_EQ("/", PathOf(root, ".."));
}

TEST_F(PathEntryTest, UnknownDirectoriesAndBadNamesAreRefused) {
  status_t status;
  node_ref a = LookUp(Path("a"));
  node_ref unknown(a.device, 0x7fffffff54321LL);
  EXPECT_EQ("(none)", PathOf(unknown, ".", &status));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, status);

  PathOf(a, "x/y", &status);
  EXPECT_EQ(B_BAD_VALUE, status);

  BPath path;
  EXPECT_EQ(B_BAD_VALUE, path.SetTo(static_cast<const entry_ref*>(nullptr)));

  ASSERT_EQ(0, ::close(::open(Path("file").c_str(), O_CREAT | O_WRONLY, 0644)));
  node_ref file = LookUp(Path("file"));
  PathOf(file, ".", &status);
  EXPECT_EQ(B_NOT_A_DIRECTORY, status);

  // Only a watched directory is followed; one only looked up is not found
  // once it has gone from where it was.
  ASSERT_EQ(0, ::rename(Path("a").c_str(), Path("b").c_str()));
  PathOf(a, ".", &status);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, status);
}

TEST_F(PathEntryTest, AWatchedDirectoryIsFollowedAcrossRenames) {
  node_ref a;
  ASSERT_EQ(B_OK, platform_test::watch_path(Path("a"), fLooper, &a));
  EXPECT_EQ(Path("a"), PathOf(a, "."));

  ASSERT_EQ(0, ::rename(Path("a").c_str(), Path("b").c_str()));
  EXPECT_EQ(Path("b"), PathOf(a, "."));
  EXPECT_EQ(Path("b/x"), PathOf(a, "x"));

  // Into a directory nobody watches.
  ASSERT_EQ(0, ::rename(Path("b").c_str(), Path("u/c").c_str()));
  EXPECT_EQ(Path("u/c"), PathOf(a, "."));

  // Any thread of the process finds a watched directory.
  std::string fromElsewhere;
  std::thread([&] { fromElsewhere = PathOf(a, "."); }).join();
  EXPECT_EQ(Path("u/c"), fromElsewhere);

  ASSERT_EQ(0, ::rmdir(Path("u/c").c_str()));
  status_t status;
  PathOf(a, ".", &status);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, status);
}

// A caller finds a watched directory's path, and the directory is renamed
// before it looks a name up in it and watches the node: lstat_in finds the
// name through the directory itself, and a watch that follows a lookup by
// the old path finds the node there too.
TEST_F(PathEntryTest, ANameIsFoundInAWatchedDirectoryRenamedMeanwhile) {
  ASSERT_EQ(0, ::mkdir(Path("a/d").c_str(), 0755));
  for (const char* name : {"a/d/f", "a/d/g"})
    ASSERT_EQ(0, ::close(::open(Path(name).c_str(), O_CREAT | O_WRONLY, 0644)));
  node_ref d;
  ASSERT_EQ(B_OK, platform_test::watch_path(Path("a/d"), fLooper, &d));
  std::string given = PathOf(d, ".");
  ASSERT_EQ(Path("a/d"), given);

  // Looked up through the path given, then the directory above is renamed.
  platform::full_stat st;
  ASSERT_EQ(0, platform::lstat((given + "/f").c_str(), &st));
  node_ref f(platform::device_of(st), st.st_ino);
  ASSERT_EQ(0, ::rename(Path("a").c_str(), Path("b").c_str()));
  EXPECT_EQ(B_OK, watch_node(&f, B_WATCH_STAT, fLooper));

  // lstat_in does not need the path at all.
  ASSERT_EQ(0, ::rename(Path("b").c_str(), Path("c").c_str()));
  bool followed = false;
  ASSERT_EQ(0, platform::lstat_in(d, "g", &st, &followed));
  EXPECT_TRUE(followed);
  node_ref g(platform::device_of(st), st.st_ino);
  struct ::stat host;
  ASSERT_EQ(0, ::lstat(Path("c/d/g").c_str(), &host));
  EXPECT_EQ(static_cast<platform::ino_t>(host.st_ino), g.node);
  EXPECT_EQ(B_OK, watch_node(&g, B_WATCH_STAT, fLooper));

  ASSERT_EQ(0, ::chmod(Path("c/d/f").c_str(), 0600));
  ASSERT_EQ(0, ::chmod(Path("c/d/g").c_str(), 0600));
  EXPECT_TRUE(fInbox.WaitFor([&](const std::vector<BMessage>& messages) {
    std::set<int64> changed;
    for (const BMessage& message : messages) {
      int64 node;
      if (message.FindInt64("node", &node) == B_OK)
        changed.insert(node);
    }
    return changed.count(f.node) == 1 && changed.count(g.node) == 1;
  }));

  followed = false;
  EXPECT_EQ(-1, platform::lstat_in(d, "missing", &st, &followed));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, errno);
  EXPECT_TRUE(followed);
  EXPECT_EQ(-1, platform::lstat_in(d, "f/x", &st));
  EXPECT_EQ(B_BAD_VALUE, errno);
  EXPECT_EQ(-1, platform::lstat_in(d, "", &st));
  EXPECT_EQ(B_BAD_VALUE, errno);
  node_ref unknown(d.device, 0x7fffffff54321LL);
  followed = true;
  EXPECT_EQ(-1, platform::lstat_in(unknown, "f", &st, &followed));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, errno);
  EXPECT_FALSE(followed);
}

// A directory that is only looked up is found by its path, as by BPath.
TEST_F(PathEntryTest, ANameIsFoundInADirectoryLookedUp) {
  ASSERT_EQ(0, ::close(::open(Path("u/f").c_str(), O_CREAT | O_WRONLY, 0644)));
  node_ref u = LookUp(Path("u"));
  platform::full_stat st;
  bool followed = true;
  ASSERT_EQ(0, platform::lstat_in(u, "f", &st, &followed));
  EXPECT_FALSE(followed);
  struct ::stat host;
  ASSERT_EQ(0, ::lstat(Path("u/f").c_str(), &host));
  platform::ino_t found = st.st_ino;  // the record is packed
  EXPECT_EQ(static_cast<platform::ino_t>(host.st_ino), found);
}

// Whether a name still leads to a node: its identity and its file type,
// a final link not followed, in a watched directory (through its
// descriptor, wherever it went) and in one only looked up (by its path).
TEST_F(PathEntryTest, ANameLeadsToItsNodeOfItsType) {
  ASSERT_EQ(0, ::mkdir(Path("a/w").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(Path("u/l").c_str(), 0755));
  for (const char* directory : {"a/w", "u/l"}) {
    SCOPED_TRACE(directory);
    std::string file = Path(directory) + "/f";
    ASSERT_EQ(0, ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0644)));
    ASSERT_EQ(0, ::close(::open((Path(directory) + "/g").c_str(),
                                O_CREAT | O_WRONLY, 0644)));
    ASSERT_EQ(0, ::symlink("f", (Path(directory) + "/link").c_str()));
  }
  node_ref w;
  ASSERT_EQ(B_OK, platform_test::watch_path(Path("a/w"), fLooper, &w));
  std::map<std::string, node_ref> nodes;
  for (const char* name : {"a/w/f", "a/w/link", "u/l/f", "u/l/link"})
    nodes[name] = LookUp(Path(name));
  // Looked up last, so that its path is the thread's most recent.
  node_ref l = LookUp(Path("u/l"));

  const struct {
    const char* name;
    const char* node;  // whose identity is asked for; nullptr for "f"'s
    uint32 fileType;
    bool leads;
  } kCases[] = {
      {"f", nullptr, S_IFREG, true},
      {"f", nullptr, S_IFREG | 0644, true},  // a whole mode will do
      {"f", nullptr, S_IFDIR, false},  // a new node given the inode number
      {"g", nullptr, S_IFREG, false},
      {"missing", nullptr, S_IFREG, false},
      {"link", nullptr, S_IFREG, false},  // a final link is not followed
      {"link", "link", S_IFLNK, true},
      {"", nullptr, S_IFREG, false},
      {"f/x", nullptr, S_IFREG, false},
  };
  for (const node_ref& directory : {w, l}) {
    std::string path = directory == w ? "a/w/" : "u/l/";
    for (const auto& c : kCases) {
      SCOPED_TRACE(path + c.name);
      node_ref node = nodes[path + (c.node != nullptr ? c.node : "f")];
      entry_ref name(directory.device, directory.node, c.name);
      EXPECT_EQ(c.leads, platform::name_leads_to(name, node, c.fileType));
    }
  }

  // The directory above the watched one moves: the name is found there.
  ASSERT_EQ(0, ::rename(Path("a").c_str(), Path("b").c_str()));
  EXPECT_TRUE(platform::name_leads_to(entry_ref(w.device, w.node, "f"),
                                      nodes["a/w/f"], S_IFREG));
  // A directory only looked up is found where it was looked up, and not
  // after it moved, until it is looked up again.
  node_ref lf = nodes["u/l/f"];
  ASSERT_EQ(0, ::rename(Path("u/l").c_str(), Path("u/m").c_str()));
  EXPECT_FALSE(platform::name_leads_to(entry_ref(l.device, l.node, "f"), lf,
                                       S_IFREG));
  LookUp(Path("u/m"));
  EXPECT_TRUE(platform::name_leads_to(entry_ref(l.device, l.node, "f"), lf,
                                      S_IFREG));
  entry_ref noName(l.device, l.node, nullptr);
  EXPECT_FALSE(platform::name_leads_to(noName, lf, S_IFREG));
}

}  // namespace
