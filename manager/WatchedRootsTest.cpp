// The watched roots in the process, with the monitoring processor applying
// what the kernel reports: what a since-query tells beyond its paths.
#include "manager/WatchedRoots.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/ManagerTestEnvironment.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "testsupport/ScratchTree.h"

namespace {

const ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ManagerTestEnvironment);

// Watches `root` whole; its first token.
std::string watch(const std::string& root) {
  BAutolock locker(NodeManager::GetDefault());
  WatchedRoots::Progress progress;
  int32 limit;
  do {
    EXPECT_EQ(NodeManager::GetDefault()->GetWatchedRoots()->Watch(
                  root.c_str(), &progress, &limit),
              B_OK);
  } while (!progress.done);
  return progress.token;
}

// The answer since `token` once every change reported is applied.
WatchedRoots::Changes since(const std::string& root,
                            const std::string& token) {
  EXPECT_TRUE(NodeManager::GetDefault()->WaitForReportedChanges());
  BAutolock locker(NodeManager::GetDefault());
  WatchedRoots::Changes changes;
  EXPECT_EQ(NodeManager::GetDefault()->GetWatchedRoots()->Since(
                root.c_str(), token.c_str(), &changes),
            B_OK);
  return changes;
}

using Moves = std::vector<std::pair<std::string, std::string>>;

Moves moves_of(const WatchedRoots::Changes& changes) {
  Moves moves;
  for (const WatchedRoots::Changes::Move& move : changes.moves)
    moves.emplace_back(move.from, move.to);
  return moves;
}

// A directory moved within the root is told as a move, so that a caller
// that reports each name can report those below both places; one moved
// in from outside, or out, or a file moved, is not.
TEST(WatchedRootsTest, ASinceQueryTellsTheDirectoriesMovedInTheRoot) {
  testsupport::ScratchTree tree(testsupport::ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  for (const char* directory : {"root/d/deep", "root/x", "outside/in"})
    tree.MakeDirectory(directory);
  for (const char* file : {"root/d/f", "root/d/deep/g", "root/file",
                           "outside/in/y"}) {
    tree.MakeFile(file, "x");
  }
  const std::string root = tree.Path("root");
  const std::string token = watch(root);
  ASSERT_FALSE(token.empty());

  ASSERT_EQ(rename(tree.Path("root/d").c_str(), tree.Path("root/e").c_str()),
            0);
  WatchedRoots::Changes changes = since(root, token);
  ASSERT_FALSE(changes.everything);
  EXPECT_EQ(moves_of(changes), (Moves{{"d", "e"}}));

  // Moved on, into a subdirectory; the other moves are no directory's
  // within the root.
  ASSERT_EQ(rename(tree.Path("root/e").c_str(),
                   tree.Path("root/x/e2").c_str()), 0);
  ASSERT_EQ(rename(tree.Path("root/file").c_str(),
                   tree.Path("root/file2").c_str()), 0);
  ASSERT_EQ(rename(tree.Path("outside/in").c_str(),
                   tree.Path("root/arrived").c_str()), 0);
  ASSERT_EQ(rename(tree.Path("root/x/e2/deep").c_str(),
                   tree.Path("outside/deep").c_str()), 0);
  changes = since(root, token);
  ASSERT_FALSE(changes.everything);
  EXPECT_EQ(moves_of(changes), (Moves{{"d", "e"}, {"e", "x/e2"}}));
  // Asked below the root, a move is told relative to the directory asked,
  // and only when both places are in it.
  changes = since(tree.Path("root/x"), token);
  ASSERT_FALSE(changes.everything);
  EXPECT_TRUE(changes.moves.empty());
  const std::string later = changes.token;
  ASSERT_EQ(rename(tree.Path("root/x/e2").c_str(),
                   tree.Path("root/x/e3").c_str()), 0);
  changes = since(tree.Path("root/x"), later);
  EXPECT_EQ(moves_of(changes), (Moves{{"e2", "e3"}}));
  // None since the newest token.
  EXPECT_TRUE(since(root, changes.token).moves.empty());
}

}  // namespace
