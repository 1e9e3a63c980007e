/*
 * Checks how a cached symbolic link comes by its target and when it reads it. The tests make links
 * in a scratch tree and reach them by walk(), or build a node by hand from an lstat record, then
 * compare GetTarget() with the count of readlink calls. That count is what shows a target being
 * read once at set-up and left alone by a later GetStat. The node manager's lock is held wherever
 * nodes and entries are touched.
 */
#include "cache/SymLink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/ObjectPool.h"
#include "cache/CacheTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/Seams.h"
#include "testsupport/ScratchTree.h"

namespace {

using platform::Call;

TEST(SymLinkObjectTest, TargetIsEmptyBeforeSetTo) {
  BAutolock lock(NodeManager::GetDefault());
  SymLink link(fake_stat(kFakeDevice, 1, S_IFLNK));
  ASSERT_NE(nullptr, link.GetTarget());
  EXPECT_STREQ("", link.GetTarget());
}

class SymLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(B_OK, init_node_manager());
    fTree.MakeFile("file");
  }
  void TearDown() override { platform::clear_failures(); }

  // Null both when the walk fails and when the root's node is no Directory, so a caller has to
  // assert the result.
  Directory* TreeDirectory() REQUIRES(NodeManager::GetDefault()) {
    Entry* entry;
    if (walk(fTree.Root(), &entry) != B_OK)
      return nullptr;
    return dynamic_cast<Directory*>(entry->GetNode());
  }

  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
};

// Up to the host's longest, 4,095 bytes: a cut target could name another
// node.
TEST_F(SymLinkTest, TargetIsStoredWhole) {
  struct Case {
    std::string target;
    std::string stored;
  };
  // The lengths of 1,023 to 1,025 bytes lie on both sides of a round buffer size, and 4,095 is the
  // last length that ReadTarget accepts.
  const Case kCases[] = {
      {"file", "file"},
      {"a/../b", "a/../b"},
      {"/no/such/place", "/no/such/place"},
      {std::string(1023, 'a'), std::string(1023, 'a')},
      {std::string(1024, 'b'), std::string(1024, 'b')},
      {std::string(1025, 'c'), std::string(1025, 'c')},
      {std::string(4095, 'd'), std::string(4095, 'd')},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "target of " << c.target.size()
                                    << " bytes");
    // All the links stay in one tree, so each case takes a name of its own, "l0" to "l6".
    std::string name = "l" + std::to_string(index++);
    fTree.MakeLink(c.target, name);

    BAutolock lock(NodeManager::GetDefault());
    // Counted before the walk, because the walk is what sets the link up and so reads the target.
    int64 reads = platform::call_count(Call::kReadlink);
    Entry* entry;
    ASSERT_EQ(B_OK, walk(fTree.Path(name), &entry));
    SymLink* link = dynamic_cast<SymLink*>(entry->GetNode());
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(reads + 1, platform::call_count(Call::kReadlink));
    EXPECT_EQ(c.stored.size(), std::strlen(link->GetTarget()));
    EXPECT_EQ(c.stored, link->GetTarget());
  }
}

TEST_F(SymLinkTest, RefreshedRecordLeavesTheTarget) {
  fTree.MakeLink("file", "l");
  BAutolock lock(NodeManager::GetDefault());
  Entry* entry;
  ASSERT_EQ(B_OK, walk(fTree.Path("l"), &entry));
  SymLink* link = dynamic_cast<SymLink*>(entry->GetNode());
  ASSERT_NE(nullptr, link);

  // Counted after the walk, which has made its one read already; a refresh of the stat record must
  // add none.
  int64 reads = platform::call_count(Call::kReadlink);
  link->MarkStatInvalid();
  platform::stat st;
  ASSERT_EQ(B_OK, link->GetStat(&st));
  EXPECT_EQ(uint32(S_IFLNK), st.st_mode & S_IFMT);
  EXPECT_STREQ("file", link->GetTarget());
  EXPECT_EQ(reads, platform::call_count(Call::kReadlink));
}

TEST_F(SymLinkTest, SetToFailures) {
  fTree.MakeLink("file", "l");
  struct Case {
    const char* what;
    Call call;
    int32 times;
    status_t status;
    int64 reads;
    bool linked;  // whether the entry became the primary entry
  };
  const Case kCases[] = {
      // The monitor tries once more after raising its limit.
      {"watch fails", Call::kWatchNode, 2, B_NOT_ALLOWED, 0, false},
      {"readlink fails", Call::kReadlink, 1, B_IO_ERROR, 1, true},
  };
  // SetTo first runs Node::SetTo and then ReadTarget. A failed watch ends it before any readlink
  // and leaves no entry, while a failed readlink comes after the node was linked, so the entry and
  // the valid record stay and just the target is empty.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    BAutolock lock(NodeManager::GetDefault());
    Directory* directory = TreeDirectory();
    ASSERT_NE(nullptr, directory);
    platform::full_stat st;
    ASSERT_EQ(0, platform::lstat(fTree.Path("l").c_str(), &st));
    ObjectPool pool;
    HeldSymLink* link = pool.MakeNode<HeldSymLink>(st);
    HeldEntry* entry = pool.MakeEntry(directory, "l");

    int64 reads = platform::call_count(Call::kReadlink);
    platform::inject_failure(c.call, c.status, c.times);
    EXPECT_EQ(c.status, link->SetTo(entry));
    platform::clear_failures();
    EXPECT_EQ(reads + c.reads, platform::call_count(Call::kReadlink));
    EXPECT_STREQ("", link->GetTarget());
    EXPECT_EQ(c.linked ? entry : nullptr, link->GetEntry());
    EXPECT_EQ(c.linked, link->IsStatValid());
  }
}

}  // namespace
