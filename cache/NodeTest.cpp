/*
 * Exercises Node against records made up by fake_stat and against real files of a scratch tree.
 * The first tests build nodes directly and check identity, entry links and the answers of a node
 * that has no entry. The NodeTest fixture then caches a tree and changes its files behind the
 * cache, so that a stale node has to read again. Two forms of GetStat run through these tests:
 * without an argument it gives the record the node holds, while with a pointer it may go to the
 * file first. Call counts taken before and after a step show whether the platform was really
 * asked.
 */
#include "cache/Node.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/ObjectPool.h"
#include "cache/CacheTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/Seams.h"
#include "testsupport/ScratchTree.h"

// The fixtures hold the node manager's lock from construction to
// destruction, around each test body: past the thread-safety analysis.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using platform::Call;

// Compares every byte, padding included, so both sides should stem from whole copies of a record
// or from the same fill.
bool same_bytes(const platform::full_stat& a, const platform::full_stat& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// A recognisable fill lets a test prove that a failed call wrote nothing into the caller's record.
platform::full_stat filled_record(unsigned char byte) {
  platform::full_stat st;
  std::memset(&st, byte, sizeof(st));
  return st;
}

TEST(NodeObjectTest, ConstructedNodeHasTheGivenIdentityAndIsStale) {
  // Declared before the node and so released after it: the node's destructor stops watching and
  // has to run under the lock.
  BAutolock lock(NodeManager::GetDefault());
  Node node(fake_stat(5, 77, S_IFLNK));
  EXPECT_EQ(node_ref(5, 77), node.GetNodeRef());
  // fake_stat adds permission bits 0644 to the type, hence the mask.
  EXPECT_EQ(uint32(S_IFLNK), node.GetStat().st_mode & S_IFMT);
  EXPECT_FALSE(node.IsStatValid());
  EXPECT_EQ(nullptr, node.GetEntry());
  EXPECT_EQ(1, node.CountReferences());
}

TEST(NodeObjectTest, SetEntryMovesReferencesOnlyOnChange) {
  BAutolock lock(NodeManager::GetDefault());
  ObjectPool pool;
  HeldDirectory* parent = pool.MakeNode<HeldDirectory>(
      fake_stat(kFakeDevice, 1, S_IFDIR));
  HeldNode* node = pool.MakeNode<HeldNode>(fake_stat(kFakeDevice, 2, S_IFREG));
  HeldEntry* first = pool.MakeEntry(parent, "first");
  HeldEntry* second = pool.MakeEntry(parent, "second");

  // The entry's count goes from 1, its creator's reference, to 2 with the node's link. Setting the
  // same entry again must leave 2, not 3.
  node->SetEntry(first);
  EXPECT_EQ(2, first->CountReferences());
  node->SetEntry(first);
  EXPECT_EQ(2, first->CountReferences());
  node->SetEntry(second);
  EXPECT_EQ(1, first->CountReferences());
  EXPECT_EQ(2, second->CountReferences());
  EXPECT_EQ(second, node->GetEntry());
  node->SetEntry(nullptr);
  EXPECT_EQ(1, second->CountReferences());
  EXPECT_EQ(nullptr, node->GetEntry());
  // The link counts on the entry only; the node still has just its creator's reference.
  EXPECT_EQ(1, node->CountReferences());
}

TEST(NodeObjectTest, NodeWithoutPrimaryEntryHasNoPathAndNoFreshRecord) {
  BAutolock lock(NodeManager::GetDefault());
  Node node(fake_stat(kFakeDevice, 2, S_IFREG));
  std::string path = "keep";
  EXPECT_EQ(B_ERROR, node.GetPath(path));
  // A failed GetPath leaves the caller's string as it was.
  EXPECT_EQ("keep", path);

  platform::full_stat st = filled_record(0xAB);
  EXPECT_EQ(B_ERROR, node.GetStat(&st));
  EXPECT_TRUE(same_bytes(filled_record(0xAB), st));
  EXPECT_EQ(B_ERROR, node.UpdateStat());
  EXPECT_FALSE(node.IsStatValid());
}

// A tree "t" with files, cached through the real root.
class NodeTest : public testing::Test {
 protected:
  // The files exist before the walk. Their sizes, 1 byte for "f" and 2 for "g", are what later
  // size checks build on.
  void SetUp() override {
    ASSERT_EQ(B_OK, init_node_manager());
    fTree.MakeFile("f", "1");
    fTree.MakeFile("g", "22");
    fLock.emplace(NodeManager::GetDefault());
    Entry* entry;
    ASSERT_EQ(B_OK, walk(fTree.Root(), &entry));
    // The cast yields null both for a missing node and for one that is not a directory, so a
    // single assertion covers both.
    fDirectory = dynamic_cast<Directory*>(entry->GetNode());
    ASSERT_NE(nullptr, fDirectory);
  }

  // A failure that was injected but not used up must not reach the next test.
  void TearDown() override { platform::clear_failures(); }

  // The cached node of a name in the tree.
  Node* Cached(const char* name) {
    Entry* entry;
    if (fDirectory->FindEntry(name, &entry) != B_OK)
      return nullptr;
    return entry->GetNode();
  }

  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
  // Optional so that SetUp can take the lock after init_node_manager. Objects local to a test body
  // are destroyed before this member, hence still under the lock.
  std::optional<BAutolock> fLock;
  Directory* fDirectory = nullptr;
};

TEST_F(NodeTest, RootPathIsSlash) {
  Directory* root = NodeManager::GetDefault()->GetRootDirectory();
  // The root's entry is named ".", yet its path must come out as "/" and not contain that name.
  ASSERT_STREQ(".", root->GetEntry()->GetName());
  std::string path;
  EXPECT_EQ(B_OK, root->GetPath(path));
  EXPECT_EQ("/", path);
}

TEST_F(NodeTest, FreshRecordIsServedWithoutLstat) {
  Node* node = Cached("f");
  ASSERT_NE(nullptr, node);
  ASSERT_TRUE(node->IsStatValid());

  int64 before = platform::call_count(Call::kLstat);
  platform::full_stat st;
  ASSERT_EQ(B_OK, node->GetStat(&st));
  EXPECT_TRUE(same_bytes(node->GetStat(), st));
  EXPECT_EQ(before, platform::call_count(Call::kLstat));

  // The size grows from 1 to 5, so a size of 5 below can only come from a new lstat.
  fTree.MakeFile("f", "12345");
  node->MarkStatInvalid();
  EXPECT_FALSE(node->IsStatValid());
  ASSERT_EQ(B_OK, node->GetStat(&st));
  EXPECT_EQ(before + 1, platform::call_count(Call::kLstat));
  EXPECT_TRUE(node->IsStatValid());
  EXPECT_EQ(5, int64(st.st_size));
  EXPECT_TRUE(same_bytes(node->GetStat(), st));

  // The refresh made the node valid again, so this call adds no second lstat.
  ASSERT_EQ(B_OK, node->GetStat(&st));
  EXPECT_EQ(before + 1, platform::call_count(Call::kLstat));
}

TEST_F(NodeTest, FailedRefreshLeavesCallersRecordAndNodeStale) {
  Node* node = Cached("f");
  ASSERT_NE(nullptr, node);
  platform::full_stat cached = node->GetStat();
  // The move is applied to the cache only after the lock is given up.
  fTree.Rename("f", "f.moved");
  // Without this the node would answer from its record and never notice that the path is gone.
  node->MarkStatInvalid();

  int64 before = platform::call_count(Call::kLstat);
  platform::full_stat st = filled_record(0xAB);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, node->GetStat(&st));
  EXPECT_TRUE(same_bytes(filled_record(0xAB), st));
  EXPECT_FALSE(node->IsStatValid());
  EXPECT_TRUE(same_bytes(cached, node->GetStat()));

  // The next call tries again.
  platform::inject_failure(Call::kLstat, B_PERMISSION_DENIED);
  // The injected error differs from the one a missing file gives, which shows that this call
  // reached lstat again instead of repeating the earlier result.
  EXPECT_EQ(B_PERMISSION_DENIED, node->GetStat(&st));
  EXPECT_EQ(before + 2, platform::call_count(Call::kLstat));
  EXPECT_FALSE(node->IsStatValid());
}

TEST_F(NodeTest, AnotherNodeAtThePathLeavesTheNodeItsIdentity) {
  Node* node = Cached("f");
  ASSERT_NE(nullptr, node);
  node_ref identity = node->GetNodeRef();
  // Renaming keeps the old file alive, so the new "f" cannot be given the same inode number.
  fTree.Rename("f", "f.old");
  fTree.MakeFile("f", "other");
  node->MarkStatInvalid();

  // The caller asked for the path and gets the path's record.
  platform::full_stat st;
  ASSERT_EQ(B_OK, node->GetStat(&st));
  EXPECT_NE(identity.node, platform::ino_t(st.st_ino));
  EXPECT_EQ(5, int64(st.st_size));
  EXPECT_FALSE(node->IsStatValid());
  EXPECT_EQ(identity, node->GetNodeRef());
  // The manager still finds the node under its old identity.
  EXPECT_EQ(node, NodeManager::GetDefault()->GetNode(identity));

  // UpdateStat has no caller's record to fill, so a foreign file at the path is an error here,
  // where GetStat returned B_OK.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, node->UpdateStat());
  EXPECT_FALSE(node->IsStatValid());
  EXPECT_EQ(identity, node->GetNodeRef());
}

TEST_F(NodeTest, RefreshKeepsIdentityAndFileType) {
  // Nodes of the test's own, standing at "g" with records that differ from
  // it in identity or file type.
  platform::full_stat real;
  ASSERT_EQ(0, platform::lstat(fTree.Path("g").c_str(), &real));
  struct Case {
    const char* what;
    platform::dev_t device;
    platform::ino_t node;
    uint32 type;
    // The expected result of UpdateStat. Validity and the record held afterwards follow from it:
    // B_OK means valid with the real record, anything else stale with the initial one.
    status_t update;
  };
  const Case kCases[] = {
      {"same node", platform::device_of(real), real.st_ino, S_IFREG, B_OK},
      {"other inode", platform::device_of(real), real.st_ino + 1000, S_IFREG,
       B_ENTRY_NOT_FOUND},
      {"other device", kFakeDevice, real.st_ino, S_IFREG, B_ENTRY_NOT_FOUND},
      {"other file type", platform::device_of(real), real.st_ino, S_IFDIR,
       B_ENTRY_NOT_FOUND},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ObjectPool pool;
    platform::full_stat initial = fake_stat(c.device, c.node, c.type);
    HeldNode* node = pool.MakeNode<HeldNode>(initial);
    node->SetEntry(pool.MakeEntry(fDirectory, "g"));

    EXPECT_EQ(c.update, node->UpdateStat());
    EXPECT_EQ(c.update == B_OK, node->IsStatValid());
    EXPECT_TRUE(same_bytes(c.update == B_OK ? real : initial,
                            node->GetStat()));

    // Needed for the "same node" case, which UpdateStat has just made valid; now GetStat must read
    // in each case.
    node->MarkStatInvalid();
    platform::full_stat st;
    EXPECT_EQ(B_OK, node->GetStat(&st));
    EXPECT_TRUE(same_bytes(real, st));
    EXPECT_EQ(c.update == B_OK, node->IsStatValid());
    EXPECT_EQ(node_ref(c.device, c.node), node->GetNodeRef());
  }
}

// A record the compact form cannot hold is kept whole, per node, and
// answered as it was read; a later one that fits takes its place.
TEST_F(NodeTest, RecordsBeyondTheCompactFormAreAnsweredExactly) {
  platform::full_stat real;
  ASSERT_EQ(0, platform::lstat(fTree.Path("g").c_str(), &real));
  // Both variants keep the identity and type of "g", so the later UpdateStat accepts the real
  // record.
  platform::full_stat past = real;
  past.st_mtim.tv_sec = -11676096000;  // 1600-01-01
  past.st_mtim.tv_nsec = 123456789;
  platform::full_stat future = real;
  future.st_flags = platform::kBirthTimeKnown;
  future.st_btim.tv_sec = 13569465600;  // 2400-01-01
  future.st_btim.tv_nsec = 987654321;
  ObjectPool pool;
  HeldNode* nodes[] = {pool.MakeNode<HeldNode>(past),
                       pool.MakeNode<HeldNode>(future)};
  // Checked once both nodes exist, so that one node's record replacing the other's would show.
  EXPECT_TRUE(same_bytes(past, nodes[0]->GetStat()));
  EXPECT_TRUE(same_bytes(future, nodes[1]->GetStat()));

  for (HeldNode* node : nodes) {
    node->SetEntry(pool.MakeEntry(fDirectory, "g"));
    EXPECT_EQ(node_ref(platform::device_of(real), real.st_ino),
              node->GetNodeRef());
    platform::full_stat kept = node->GetStat();
    // Marks the record as current without reading. Had GetStat gone to the file, it would return
    // the real times and not the kept ones.
    node->MarkStatFound();
    platform::full_stat st;
    ASSERT_EQ(B_OK, node->GetStat(&st));
    EXPECT_TRUE(same_bytes(kept, st));

    ASSERT_EQ(B_OK, node->UpdateStat());
    EXPECT_TRUE(same_bytes(real, node->GetStat()));
    ASSERT_EQ(B_OK, node->GetStat(&st));
    EXPECT_TRUE(same_bytes(real, st));
  }
}

TEST_F(NodeTest, SetToWatchesLinksAndRefreshes) {
  platform::full_stat st;
  ASSERT_EQ(0, platform::lstat(fTree.Path("g").c_str(), &st));
  ObjectPool pool;
  // A deliberately wrong size: "g" has 2 bytes, so the 2 expected at the end proves that SetTo
  // refreshed the record.
  st.st_size = 999;
  HeldNode* node = pool.MakeNode<HeldNode>(st);
  HeldEntry* entry = pool.MakeEntry(fDirectory, "g");

  int64 watches = platform::call_count(Call::kWatchNode);
  ASSERT_EQ(B_OK, node->SetTo(entry));
  EXPECT_EQ(watches + 1, platform::call_count(Call::kWatchNode));
  EXPECT_EQ(entry, node->GetEntry());
  EXPECT_EQ(2, entry->CountReferences());
  EXPECT_TRUE(node->IsStatValid());
  EXPECT_EQ(2, int64(node->GetStat().st_size));
}

TEST_F(NodeTest, SetToStopsAtAFailedWatch) {
  platform::full_stat st;
  ASSERT_EQ(0, platform::lstat(fTree.Path("g").c_str(), &st));
  ObjectPool pool;
  HeldEntry* entry = pool.MakeEntry(fDirectory, "g");
  // Made outside the pool because the test deletes it itself; the pool would delete it a second
  // time.
  Node* node = new Node(st);

  // The monitor tries once more after raising its limit.
  platform::inject_failure(Call::kWatchNode, B_NOT_ALLOWED, 2);
  int64 lstats = platform::call_count(Call::kLstat);
  // Both tries fail, and SetTo gives up before linking the entry or reading the file: the entry's
  // count stays 1 and no lstat is added.
  EXPECT_EQ(B_NOT_ALLOWED, node->SetTo(entry));
  EXPECT_EQ(nullptr, node->GetEntry());
  EXPECT_EQ(1, entry->CountReferences());
  EXPECT_FALSE(node->IsStatValid());
  EXPECT_EQ(lstats, platform::call_count(Call::kLstat));

  // Unwatched all the same when destroyed.
  int64 watches = platform::call_count(Call::kWatchNode);
  // Unwatching is counted under the same call as watching, so the destructor adds one.
  delete node;
  EXPECT_EQ(watches + 1, platform::call_count(Call::kWatchNode));
}

}  // namespace
