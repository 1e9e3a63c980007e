#include "testsupport/ScratchTree.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testsupport/ChildProcess.h"
#include "testsupport/ScopedEnvironmentVariable.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ScopedEnvironmentVariable;
using testsupport::ScratchTree;

// The temporary directory may lie behind a symbolic link; the root does not.
TEST(ScratchTreeTest, MakesWhatItSaysUnderACanonicalRootAndRemovesIt) {
  ScratchTree outer;
  ASSERT_TRUE(outer.IsValid());
  outer.MakeDirectory("real");
  outer.MakeLink("real", "alias");
  std::string root;
  {
    ScopedEnvironmentVariable tmpdir("TMPDIR", outer.Path("alias"));
    ScratchTree tree;
    ASSERT_TRUE(tree.IsValid());
    root = tree.Root();
    EXPECT_EQ(fs::canonical(root).string(), root);
    EXPECT_EQ(outer.Path("real"), fs::path(root).parent_path().string());
    EXPECT_EQ(root, tree.Path(""));

    tree.MakeDirectory("a/b");
    tree.MakeFile("a/b/f", "contents");
    tree.MakeLink("b/f", "a/l");
    tree.MakeHardLink("a/b/f", "a/h");
    tree.Rename("a/b/f", "a/g");
    EXPECT_TRUE(fs::is_directory(tree.Path("a/b")));
    EXPECT_EQ("contents", tree.ReadFile("a/g"));
    EXPECT_EQ("b/f", fs::read_symlink(tree.Path("a/l")).string());
    EXPECT_EQ(2u, fs::hard_link_count(tree.Path("a/h")));
    EXPECT_FALSE(fs::exists(tree.Path("a/b/f")));
    tree.Remove("a/b");
    EXPECT_FALSE(fs::exists(tree.Path("a/b")));
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(ScratchTreeTest, AFailedHelperFailsTheTest) {
  ScratchTree tree;
  tree.MakeFile("f");
  EXPECT_NONFATAL_FAILURE(tree.MakeLink("elsewhere", "f"), "f");
  EXPECT_NONFATAL_FAILURE(tree.MakeFile("missing/f"), "missing/f");
  EXPECT_NONFATAL_FAILURE(tree.Rename("missing", "g"), "missing");
  EXPECT_NONFATAL_FAILURE(tree.ReadFile("missing"), "missing");
}

// The process that made a tree kept until exit removes it when it exits; a
// child it forks that exits leaves it alone. The first case runs in a
// process of its own, started afresh, so that no tree of this one is there.
TEST(ScratchTreeTest, ATreeKeptUntilExitGoesWithTheProcessThatMadeIt) {
  ScratchTree outer;
  ScopedEnvironmentVariable tmpdir("TMPDIR", outer.Root());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ScratchTree kept(ScratchTree::kUntilExit);
        kept.MakeFile("f");
        fprintf(stderr, "made %s\n", kept.Root().c_str());
        exit(kept.IsValid() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "made .*/tree-");
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(outer.Root())) {
    EXPECT_NE(0u, entry.path().filename().string().rfind("tree-", 0))
        << entry.path() << " outlived its process";
  }

  std::string root;
  {
    ScratchTree kept(ScratchTree::kUntilExit);
    kept.MakeFile("f");
    root = kept.Root();
  }
  ChildProcess child;
  ASSERT_TRUE(child.Fork([]() -> int { exit(0); }));
  EXPECT_EQ(0, child.Wait());
  EXPECT_TRUE(fs::exists(root + "/f"));
}

// Files made and kept until one takes the number: the number of a file just
// removed comes back on a file system that hands numbers out again.
TEST(ScratchTreeTest, ReuseInodeNumberGivesANodeOfTheTypeWithTheNumber) {
  const struct {
    ScratchTree::FileType type;
    mode_t mode;
    const char* name;
  } kCases[] = {
      {ScratchTree::kFile, S_IFREG, "file"},
      {ScratchTree::kDirectory, S_IFDIR, "directory"},
      {ScratchTree::kSymLink, S_IFLNK, "link"},
  };
  std::string missed;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchTree tree;
    tree.MakeDirectory("d");
    tree.MakeFile("d/old");
    struct ::stat st;
    ASSERT_EQ(0, ::lstat(tree.Path("d/old").c_str(), &st));
    ino_t number = st.st_ino;
    tree.Remove("d/old");
    std::string name = tree.ReuseInodeNumber("d", number, c.type, "n");
    if (name.empty()) {
      missed += std::string(" ") + c.name;
      continue;
    }
    ASSERT_EQ(0, ::lstat(tree.Path("d/" + name).c_str(), &st));
    EXPECT_EQ(number, st.st_ino);
    EXPECT_EQ(c.mode, st.st_mode & S_IFMT);
    // Only the node that took the number is left.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(tree.Path("d")),
                               fs::directory_iterator()));
  }
  // The cases that ran are checked; those that could not run say so.
  if (!missed.empty())
    GTEST_SKIP() << ScratchTree::kInodeNumberNotReused << ":" << missed;
}

}  // namespace
