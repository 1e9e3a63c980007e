/*
 * Checks how an entry links its parent directory, its name and its node, mostly by reading
 * reference counts after each step. An entry holds a reference on its node, and a node holds one
 * on its primary entry, so the tests look at both sides of the link. The first fixture works on
 * made-up nodes while the manager's lock is held; the second initializes the manager first,
 * because paths are built down from its root directory.
 */
#include "cache/Entry.h"

#include <gtest/gtest.h>

#include "cache/ObjectPool.h"
#include "cache/CacheTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"

// The fixtures hold the node manager's lock from construction to
// destruction, around each test body: past the thread-safety analysis.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Links between entries and nodes; no node manager needed.
class EntryLinkTest : public testing::Test {
 protected:
  EntryLinkTest()
      : fLock(NodeManager::GetDefault()),
        fParent(fPool.MakeNode<HeldDirectory>(
            fake_stat(kFakeDevice, 1, S_IFDIR))),
        fNode(fPool.MakeNode<HeldNode>(fake_stat(kFakeDevice, 2, S_IFREG))) {}

  // Declaration order matters: the lock is taken before the nodes are made, and the pool is
  // destroyed before the lock is released.
  BAutolock fLock;
  ObjectPool fPool;
  HeldDirectory* fParent;
  HeldNode* fNode;
};

TEST_F(EntryLinkTest, SetNodeTakesAReferenceAndPicksThePrimaryEntry) {
  struct Case {
    const char* name;
    bool nodeHasPrimary;
    bool becomesPrimary;
  };
  // A node takes the entry as primary only if it has none yet and the name is neither "." nor
  // "..", so just the first case does.
  const Case kCases[] = {
      {"x", false, true},  {"x", true, false},  {".", false, false},
      {"..", false, false}, {".", true, false}, {"..", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << (c.nodeHasPrimary ? ", "
                                                  "node has a primary entry"
                                                                  : ""));
    // A pool for each case gives a new node, with no primary entry or reference left from the case
    // before.
    ObjectPool pool;
    HeldNode* node = pool.MakeNode<HeldNode>(
        fake_stat(kFakeDevice, 3, S_IFREG));
    HeldEntry* other = pool.MakeEntry(fParent, "other");
    if (c.nodeHasPrimary)
      node->SetEntry(other);
    HeldEntry* entry = pool.MakeEntry(fParent, c.name);

    entry->SetNode(node);
    EXPECT_EQ(node, entry->GetNode());
    // One reference is the creator's, the other the entry's.
    EXPECT_EQ(2, node->CountReferences());
    Entry* primary = c.becomesPrimary ? entry
                     : c.nodeHasPrimary ? other : nullptr;
    EXPECT_EQ(primary, node->GetEntry());
    // Becoming primary adds the node's reference to the creator's.
    EXPECT_EQ(c.becomesPrimary ? 2 : 1, entry->CountReferences());

    // The same node again moves no reference.
    entry->SetNode(node);
    EXPECT_EQ(2, node->CountReferences());
    EXPECT_EQ(c.becomesPrimary ? 2 : 1, entry->CountReferences());
    EXPECT_EQ(primary, node->GetEntry());
  }
}

TEST_F(EntryLinkTest, SetNodeNullReleasesTheNodeAndKeepsThePrimaryLink) {
  HeldEntry* entry = fPool.MakeEntry(fParent, "x");
  entry->SetNode(fNode);
  ASSERT_EQ(entry, fNode->GetEntry());
  // The entry now holds the last reference, so clearing its node must bring the count to zero.
  fNode->RemoveReference();  // the creator's
  ASSERT_EQ(1, fNode->CountReferences());

  entry->SetNode(nullptr);
  EXPECT_EQ(nullptr, entry->GetNode());
  EXPECT_EQ(0, fNode->CountReferences());
  EXPECT_EQ(1, fNode->UnreferencedCount());
  // Clearing the primary link is the caller's job.
  EXPECT_EQ(entry, fNode->GetEntry());
  EXPECT_EQ(2, entry->CountReferences());
}

// Moving on does not clear the first node's primary link, so both nodes end up with the same
// primary entry.
TEST_F(EntryLinkTest, SetNodeMovesTheReferenceToAnotherNode) {
  HeldNode* second = fPool.MakeNode<HeldNode>(
      fake_stat(kFakeDevice, 4, S_IFREG));
  HeldEntry* entry = fPool.MakeEntry(fParent, "x");
  entry->SetNode(fNode);
  entry->SetNode(second);
  EXPECT_EQ(second, entry->GetNode());
  EXPECT_EQ(1, fNode->CountReferences());
  EXPECT_EQ(2, second->CountReferences());
  EXPECT_EQ(entry, fNode->GetEntry());
  EXPECT_EQ(entry, second->GetEntry());
}

TEST_F(EntryLinkTest, DestroyingAnEntryReleasesItsNode) {
  HeldEntry* entry = new HeldEntry;
  // With ".." the node does not take the entry as primary; with "x" it would keep a pointer to the
  // deleted entry.
  entry->SetTo(fParent, "..");
  entry->SetNode(fNode);
  ASSERT_EQ(2, fNode->CountReferences());
  delete entry;
  EXPECT_EQ(1, fNode->CountReferences());
}

TEST_F(EntryLinkTest, SetToStoresParentAndName) {
  Entry entry;
  EXPECT_EQ(nullptr, entry.GetParent());
  EXPECT_STREQ("", entry.GetName());
  EXPECT_EQ(nullptr, entry.GetNode());
  EXPECT_EQ(nullptr, entry.GetPrevious());
  EXPECT_EQ(nullptr, entry.GetNext());
  EXPECT_EQ(1, entry.CountReferences());

  std::string name = "x";
  EXPECT_EQ(B_OK, entry.SetTo(fParent, name.c_str()));
  // Overwriting the caller's string shows that the entry keeps its own copy of the name.
  name = "y";
  EXPECT_EQ(fParent, entry.GetParent());
  EXPECT_STREQ("x", entry.GetName());
}

TEST_F(EntryLinkTest, GetEntryRefIsParentIdentityAndName) {
  HeldDirectory* parent = fPool.MakeNode<HeldDirectory>(
      fake_stat(3, 42, S_IFDIR));
  HeldEntry* entry = fPool.MakeEntry(parent, "x");
  EXPECT_EQ(entry_ref(3, 42, "x"), entry->GetEntryRef());
}

TEST_F(EntryLinkTest, GetPathFailsWithoutAPathAndLeavesTheString) {
  Entry orphan;
  std::string path = "keep";
  EXPECT_EQ(B_ERROR, orphan.GetPath(path));
  EXPECT_EQ("keep", path);

  // fParent is not the root and has no primary entry.
  HeldEntry* below = fPool.MakeEntry(fParent, "x");
  // The call fails in the parent, before anything is appended to the string.
  EXPECT_EQ(B_ERROR, below->GetPath(path));
  EXPECT_EQ("keep", path);
}

class EntryPathTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(B_OK, init_node_manager()); }
};

TEST_F(EntryPathTest, PathRunsThroughPrimaryEntriesToTheRoot) {
  BAutolock lock(NodeManager::GetDefault());
  // Declared after the lock, so its objects go while the lock is still held.
  ObjectPool pool;
  Directory* root = NodeManager::GetDefault()->GetRootDirectory();
  HeldDirectory* a = pool.MakeNode<HeldDirectory>(
      fake_stat(kFakeDevice, 10, S_IFDIR));
  a->SetEntry(pool.MakeEntry(root, "a"));
  HeldDirectory* b = pool.MakeNode<HeldDirectory>(
      fake_stat(kFakeDevice, 11, S_IFDIR));
  b->SetEntry(pool.MakeEntry(a, "b"));

  struct Case {
    Directory* parent;
    const char* name;
    const char* path;
  };
  // For "c" in b the path grows from "/" to "/a", "/a/b" and "/a/b/c". A slash is added only where
  // the parent's path does not end in one, hence "/x" below the root; dot names are appended
  // unresolved.
  const Case kCases[] = {
      {root, "x", "/x"},     {root, ".", "/."},   {a, "b", "/a/b"},
      {a, "..", "/a/.."},    {b, "c", "/a/b/c"},  {b, ".", "/a/b/."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // The old content must vanish: the root assigns the string, and the entries below append to
    // it.
    std::string path = "old";
    EXPECT_EQ(B_OK, pool.MakeEntry(c.parent, c.name)->GetPath(path));
    EXPECT_EQ(c.path, path);
  }

  // Below a directory that lost its primary entry there is no path.
  a->SetEntry(nullptr);
  // b still has its primary entry, so the failure comes from a, one level further up, and must
  // pass through both entries.
  std::string path = "keep";
  EXPECT_EQ(B_ERROR, pool.MakeEntry(b, "c")->GetPath(path));
  EXPECT_EQ("keep", path);
}

}  // namespace
