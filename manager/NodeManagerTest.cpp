#include "manager/NodeManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "cache/Node.h"
#include "cache/SymLink.h"
#include "manager/ManagerTestSupport.h"
#include "manager/RereadSchedule.h"
#include "monitor/NodeMonitor.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/base/Seams.h"

namespace {

using namespace manager_test;

class NodeManagerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { InitManagerOnce(); }

  void SetUp() override {
    ASSERT_NE(nullptr, Manager()->GetRootDirectory());
    ASSERT_TRUE(fTree.IsValid());
    platform::clear_failures();
  }

  static NodeManager* Manager()
      RETURN_CAPABILITY(NodeManager::GetDefault()) {
    return NodeManager::GetDefault();
  }

  entry_ref Ref(const std::string& directory, const char* name) {
    return EntryRefOf(fTree.Path(directory), name);
  }
  node_ref NodeRef(const std::string& relative) {
    return RefOf(fTree.Path(relative));
  }
  Entry* Create(const std::string& directory, const char* name,
                const node_ref* expected = nullptr)
      REQUIRES(NodeManager::GetDefault()) {
    Entry* entry = nullptr;
    EXPECT_EQ(B_OK, Manager()->CreateEntry(Ref(directory, name), expected,
                                           &entry));
    return entry;
  }
  Directory* CachedDirectory(const std::string& relative)
      REQUIRES(NodeManager::GetDefault()) {
    return dynamic_cast<Directory*>(FindNode(fTree.Path(relative)));
  }
  Directory* CompleteDirectory(const std::string& relative)
      REQUIRES(NodeManager::GetDefault()) {
    Directory* directory = CachedDirectory(relative);
    if (directory == nullptr || directory->ReadAllEntries() != B_OK)
      return nullptr;
    return directory;
  }
  Entry* Cached(const std::string& directory, const char* name)
      REQUIRES(NodeManager::GetDefault()) {
    return Manager()->GetEntry(Ref(directory, name));
  }
  // The nodes of `count` files "d/f0", "d/f1", ... in the complete
  // directory "d", beside the empty directory "u", which is not cached;
  // held by "d" while it is cached.
  std::vector<Node*> CacheFilesBesideUnwatched(int count) {
    fTree.MakeDirectory("d");
    fTree.MakeDirectory("u");
    for (int i = 0; i < count; i++)
      fTree.MakeFile("d/f" + std::to_string(i));
    std::vector<Node*> nodes;
    BAutolock locker(Manager());
    EXPECT_NE(nullptr, CompleteDirectory("d"));
    for (int i = 0; i < count; i++) {
      Node* node = FindNode(fTree.Path("d/f" + std::to_string(i)));
      EXPECT_NE(nullptr, node);
      if (node != nullptr)
        nodes.push_back(node);
    }
    return nodes;
  }

  // Posts a notification as the platform would deliver it.
  void Post(BMessage& message) {
    ASSERT_EQ(B_OK, Manager()->GetNodeMonitor()->PostMessage(&message));
  }
  // Posts a creation or removal of `name` in `directory`.
  void PostEntryChange(int32 opcode, const node_ref& directory, int64 node,
                       const char* name) {
    BMessage message(B_NODE_MONITOR);
    message.AddInt32("opcode", opcode);
    message.AddInt32("device", directory.device);
    message.AddInt64("directory", directory.node);
    message.AddInt64("node", node);
    message.AddString("name", name);
    Post(message);
  }
  // Posts a move of `node` from `from` to `name` in `to`, from the name
  // `fromName` when given (the platform knows it for most moves).
  void PostMove(const node_ref& from, const node_ref& to, int64 node,
                const char* name, const char* fromName = nullptr) {
    BMessage message(B_NODE_MONITOR);
    message.AddInt32("opcode", B_ENTRY_MOVED);
    message.AddInt32("device", from.device);
    message.AddInt64("from directory", from.node);
    message.AddInt64("to directory", to.node);
    message.AddInt64("node", node);
    message.AddString("name", name);
    if (fromName != nullptr)
      message.AddString("from name", fromName);
    Post(message);
  }

  ScratchTree fTree{ScratchTree::kUntilExit};
};

TEST_F(NodeManagerTest, InitRegistersAndWatchesTheRoot) {
  BAutolock locker(Manager());
  Directory* root = Manager()->GetRootDirectory();
  node_ref rootRef = RefOf("/");
  EXPECT_EQ(root, Manager()->GetNode(rootRef));

  Entry* dot = Manager()->GetEntry(entry_ref(rootRef.device, rootRef.node,
                                             "."));
  ASSERT_NE(nullptr, dot);
  EXPECT_EQ(dot, root->GetEntry());
  EXPECT_EQ(root, dot->GetParent());
  EXPECT_EQ(root, dot->GetNode());
  EXPECT_FALSE(IsListed(root, dot));
  EXPECT_EQ(0, root->BaseReferenceCount());
  EXPECT_EQ(2, dot->CountReferences());
  EXPECT_NE(nullptr, Manager()->GetNodeMonitor());
  EXPECT_GE(Manager()->GetNodeMonitoringProcessor(), 0);
}

TEST_F(NodeManagerTest, LookupsOfUnregisteredKeysCreateNothing) {
  fTree.MakeFile("file");
  BAutolock locker(Manager());
  node_ref file = NodeRef("file");
  entry_ref name = Ref("", "file");
  EXPECT_EQ(nullptr, Manager()->GetNode(file));
  EXPECT_EQ(nullptr, Manager()->GetEntry(name));
  EXPECT_EQ(nullptr, Manager()->GetNode(file));
  EXPECT_EQ(nullptr, Manager()->GetEntry(name));

  Entry* entry = Create("", "file");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry, Manager()->GetEntry(name));
  EXPECT_EQ(entry->GetNode(), Manager()->GetNode(file));
}

TEST_F(NodeManagerTest, CachedLookupsDoNoFileSystemCall) {
  fTree.MakeDirectory("a/b/c");
  fTree.MakeFile("a/b/c/file");
  BAutolock locker(Manager());
  Entry* first = Find(fTree.Path("a/b/c/file"));
  ASSERT_NE(nullptr, first);
  platform::reset_call_counts();
  EXPECT_EQ(first, Find(fTree.Path("a/b/c/file")));
  EXPECT_EQ(0, platform::call_count(platform::Call::kLstat));
  EXPECT_EQ(0, platform::call_count(platform::Call::kWatchNode));
}

TEST_F(NodeManagerTest, CreateEntryOfANewNode) {
  fTree.MakeFile("file");
  BAutolock locker(Manager());
  Entry* entry = Create("", "file");
  ASSERT_NE(nullptr, entry);
  Node* node = entry->GetNode();
  ASSERT_NE(nullptr, node);

  EXPECT_EQ(2, entry->CountReferences());
  EXPECT_EQ(1, node->CountReferences());
  EXPECT_EQ(entry, node->GetEntry());
  EXPECT_EQ(node, Manager()->GetNode(NodeRef("file")));
  EXPECT_EQ(entry, Cached("", "file"));
  Directory* parent = entry->GetParent();
  EXPECT_EQ(parent, Manager()->GetNode(NodeRef("")));
  EXPECT_TRUE(IsListed(parent, entry));
  EXPECT_TRUE(node->IsStatValid());
}

TEST_F(NodeManagerTest, CreateEntryOfARegisteredNodeWithoutPrimaryEntry) {
  fTree.MakeFile("f");
  fTree.MakeHardLink("f", "g");
  BAutolock locker(Manager());
  Entry* f = Create("", "f");
  ASSERT_NE(nullptr, f);
  Node* node = f->GetNode();
  ASSERT_NE(nullptr, Create("", "g"));
  Manager()->RemoveEntry(f);
  ASSERT_EQ(nullptr, node->GetEntry());
  ASSERT_EQ(1, node->CountReferences());

  Entry* again = Create("", "f");
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(node, again->GetNode());
  EXPECT_EQ(2, again->CountReferences());
  EXPECT_EQ(2, node->CountReferences());
  EXPECT_EQ(again, node->GetEntry());
}

// The node is seen under its new name before the move's notification is
// applied: the former primary entry no longer leads to it and goes.
TEST_F(NodeManagerTest, CreateEntryOfAMovedNodeReplacesItsFormerEntry) {
  fTree.MakeFile("old");
  {
    BAutolock locker(Manager());
    Entry* old = Create("", "old");
    ASSERT_NE(nullptr, old);
    Node* node = old->GetNode();
    ASSERT_EQ(1, node->CountReferences());

    fTree.Rename("old", "new");
    platform::reset_call_counts();
    Entry* entry = Create("", "new");
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(node, entry->GetNode());
    EXPECT_EQ(2, entry->CountReferences());
    EXPECT_EQ(1, node->CountReferences());
    EXPECT_EQ(entry, node->GetEntry());
    EXPECT_EQ(nullptr, Cached("", "old"));
    EXPECT_FALSE(IsListed(entry->GetParent(), Cached("", "old")));
    // The subscription is renewed, not ended first, which would lose the
    // changes made in between: one watch call.
    EXPECT_EQ(1, platform::call_count(platform::Call::kWatchNode));
  }
  // The queued move then finds the cache showing it already.
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  Entry* entry = Cached("", "new");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry, entry->GetNode()->GetEntry());
  EXPECT_EQ(Manager()->GetNode(NodeRef("new")), entry->GetNode());
}

// Hard links: both names are real, so both stay listed and the primary
// entry stays as it was.
struct HardLinkCase {
  const char* name;
  const char* first;
  const char* second;
};

void PrintTo(const HardLinkCase& c, std::ostream* out) {
  *out << c.name;
}

class NodeManagerHardLinkTest
    : public NodeManagerTest,
      public testing::WithParamInterface<HardLinkCase> {};

TEST_P(NodeManagerHardLinkTest, CreateEntryOfASecondNameKeepsTheFirst) {
  const HardLinkCase& c = GetParam();
  fTree.MakeDirectory("d1");
  fTree.MakeDirectory("d2");
  fTree.MakeFile(c.first);
  fTree.MakeHardLink(c.first, c.second);
  std::string firstDir = fs::path(c.first).parent_path().string();
  std::string secondDir = fs::path(c.second).parent_path().string();
  std::string firstName = fs::path(c.first).filename().string();
  std::string secondName = fs::path(c.second).filename().string();

  BAutolock locker(Manager());
  Entry* first = Create(firstDir, firstName.c_str());
  ASSERT_NE(nullptr, first);
  Node* node = first->GetNode();
  ASSERT_NE(nullptr, CachedDirectory(secondDir));
  platform::reset_call_counts();

  Entry* second = Create(secondDir, secondName.c_str());
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(node, second->GetNode());
  EXPECT_EQ(first, node->GetEntry());
  EXPECT_EQ(2, first->CountReferences());
  EXPECT_EQ(1, second->CountReferences());
  EXPECT_EQ(2, node->CountReferences());
  EXPECT_EQ(first, Cached(firstDir, firstName.c_str()));
  EXPECT_TRUE(IsListed(first->GetParent(), first));
  EXPECT_TRUE(IsListed(second->GetParent(), second));
  // Renewed, not ended: one watch call.
  EXPECT_EQ(1, platform::call_count(platform::Call::kWatchNode));

  // Both names are listed when their directories are read.
  Directory* d = CompleteDirectory(secondDir);
  ASSERT_NE(nullptr, d);
  EXPECT_TRUE(IsListed(d, second));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeManagerHardLinkTest,
    testing::Values(HardLinkCase{"OneDirectory", "d1/f", "d1/g"},
                    HardLinkCase{"TwoDirectories", "d1/f", "d2/g"}),
    [](const testing::TestParamInfo<HardLinkCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(NodeManagerTest, CreateEntryOfDotAndDotDot) {
  fTree.MakeDirectory("d");
  BAutolock locker(Manager());
  Directory* d = CachedDirectory("d");
  ASSERT_NE(nullptr, d);
  Directory* parent = d->GetEntry()->GetParent();
  Entry* primary = d->GetEntry();
  int32 dCount = d->CountReferences();
  int32 parentCount = parent->CountReferences();
  Entry* parentPrimary = parent->GetEntry();

  Entry* dot = Create("d", ".");
  ASSERT_NE(nullptr, dot);
  EXPECT_EQ(d, dot->GetNode());
  EXPECT_EQ(1, dot->CountReferences());
  EXPECT_EQ(dCount + 1, d->CountReferences());
  EXPECT_EQ(1, d->BaseReferenceCount());
  EXPECT_EQ(primary, d->GetEntry());

  Entry* dotDot = Create("d", "..");
  ASSERT_NE(nullptr, dotDot);
  EXPECT_EQ(parent, dotDot->GetNode());
  EXPECT_EQ(1, dotDot->CountReferences());
  EXPECT_EQ(parentCount + 1, parent->CountReferences());
  EXPECT_EQ(parentPrimary, parent->GetEntry());
}

TEST_F(NodeManagerTest, CreateEntryOfARegisteredEntry) {
  fTree.MakeFile("f");
  fTree.MakeFile("other");
  BAutolock locker(Manager());
  Entry* entry = Create("", "f");
  ASSERT_NE(nullptr, entry);
  Node* node = entry->GetNode();
  node_ref nodeRef = node->GetNodeRef();

  // Unchanged without an expected node, whatever its node, and with the
  // expected node equal to its own.
  fTree.Rename("other", "f");
  EXPECT_EQ(entry, Create("", "f"));
  EXPECT_EQ(entry, Create("", "f", &nodeRef));
  EXPECT_EQ(2, entry->CountReferences());
  EXPECT_EQ(1, node->CountReferences());

  // With another expected node the stale entry goes and a new one is made.
  node_ref replacement = NodeRef("f");
  ASSERT_NE(nodeRef, replacement);
  Entry* fresh = Create("", "f", &replacement);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(fresh, Cached("", "f"));
  EXPECT_EQ(replacement, fresh->GetNode()->GetNodeRef());
  EXPECT_EQ(nullptr, Manager()->GetNode(nodeRef));
}

TEST_F(NodeManagerTest, CreateEntryOfAMissingName) {
  fTree.MakeDirectory("d");
  BAutolock locker(Manager());
  Entry* entry = nullptr;
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            Manager()->CreateEntry(Ref("d", "missing"), nullptr, &entry));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(nullptr, Cached("d", "missing"));
  EXPECT_NE(nullptr, dynamic_cast<Directory*>(
                         Manager()->GetNode(NodeRef("d"))));
}

TEST_F(NodeManagerTest, CreateEntryFailsWhenTheNodeCannotBeWatched) {
  fTree.MakeFile("f");
  BAutolock locker(Manager());
  ASSERT_NE(nullptr, CachedDirectory(""));
  platform::inject_failure(platform::Call::kWatchNode, B_BUSY);
  platform::inject_failure(platform::Call::kSetMonLimit, B_NOT_ALLOWED);
  Entry* entry = nullptr;
  EXPECT_EQ(B_NOT_ALLOWED, Manager()->CreateEntry(Ref("", "f"), nullptr, &entry));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(nullptr, Cached("", "f"));
  EXPECT_EQ(nullptr, Manager()->GetNode(NodeRef("f")));
}

// The watch of a new node opens its looked-up path again; when a directory
// above has moved in between, that fails as if the node were gone, and the
// lookup is made again where the directory is now.
TEST_F(NodeManagerTest, CreateEntryLooksAgainWhenTheWatchMissesTheNode) {
  fTree.MakeFile("f");
  fTree.MakeFile("g");
  BAutolock locker(Manager());
  ASSERT_NE(nullptr, CachedDirectory(""));
  // Both tries of the node monitor's watch.
  platform::inject_failure(platform::Call::kWatchNode, B_ENTRY_NOT_FOUND, 2);
  Entry* entry = Create("", "f");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(entry, entry->GetNode()->GetEntry());
  EXPECT_EQ(entry->GetNode(), Manager()->GetNode(NodeRef("f")));
  EXPECT_TRUE(entry->GetNode()->IsStatValid());

  // A name that stays out of reach fails after a few tries.
  platform::inject_failure(platform::Call::kWatchNode, B_ENTRY_NOT_FOUND,
                           1000);
  entry = nullptr;
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            Manager()->CreateEntry(Ref("", "g"), nullptr, &entry));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(nullptr, Cached("", "g"));
  EXPECT_EQ(nullptr, Manager()->GetNode(NodeRef("g")));
  platform::clear_failures();
}

TEST_F(NodeManagerTest, CreateDirectoryRegistersTheWholePath) {
  fTree.MakeDirectory("a/b/c");
  fTree.MakeFile("a/file");
  BAutolock locker(Manager());
  for (const char* path : {"", "a", "a/b", "a/b/c"})
    ASSERT_EQ(nullptr, Manager()->GetNode(NodeRef(path))) << path;

  Directory* c = nullptr;
  ASSERT_EQ(B_OK, Manager()->CreateDirectory(NodeRef("a/b/c"), &c));
  EXPECT_EQ(c, Manager()->GetNode(NodeRef("a/b/c")));
  for (const char* path : {"", "a", "a/b"}) {
    Directory* d = dynamic_cast<Directory*>(Manager()->GetNode(NodeRef(path)));
    ASSERT_NE(nullptr, d) << path;
    EXPECT_NE(nullptr, d->GetEntry()) << path;
  }
  std::string path;
  ASSERT_EQ(B_OK, c->GetPath(path));
  EXPECT_EQ(fTree.Path("a/b/c"), path);

  Directory* again = nullptr;
  ASSERT_EQ(B_OK, Manager()->CreateDirectory(NodeRef("a/b/c"), &again));
  EXPECT_EQ(c, again);

  ASSERT_NE(nullptr, Create("a", "file"));
  Directory* notDirectory = nullptr;
  EXPECT_EQ(B_NOT_A_DIRECTORY,
            Manager()->CreateDirectory(NodeRef("a/file"), &notDirectory));
  EXPECT_EQ(nullptr, notDirectory);
}

TEST_F(NodeManagerTest, CreateNodeChoosesTheClassByFileType) {
  fTree.MakeFile("file");
  fTree.MakeDirectory("dir");
  fTree.MakeLink("file", "link");
  ASSERT_EQ(0, mkfifo(fTree.Path("fifo").c_str(), 0600));
  BAutolock locker(Manager());

  Node* file = Create("", "file")->GetNode();
  EXPECT_EQ(nullptr, dynamic_cast<Directory*>(file));
  EXPECT_EQ(nullptr, dynamic_cast<SymLink*>(file));
  Node* fifo = Create("", "fifo")->GetNode();
  EXPECT_EQ(nullptr, dynamic_cast<Directory*>(fifo));
  EXPECT_EQ(nullptr, dynamic_cast<SymLink*>(fifo));
  EXPECT_NE(nullptr, dynamic_cast<Directory*>(Create("", "dir")->GetNode()));
  SymLink* link = dynamic_cast<SymLink*>(Create("", "link")->GetNode());
  ASSERT_NE(nullptr, link);
  EXPECT_STREQ("file", link->GetTarget());
}

TEST_F(NodeManagerTest, RemoveEntryReleasesWhatNothingElseHolds) {
  fTree.MakeFile("f");
  BAutolock locker(Manager());
  Manager()->RemoveEntry(nullptr);

  Entry* entry = Create("", "f");
  ASSERT_NE(nullptr, entry);
  Directory* parent = entry->GetParent();
  Manager()->RemoveEntry(entry);
  EXPECT_EQ(nullptr, Cached("", "f"));
  EXPECT_EQ(nullptr, Manager()->GetNode(NodeRef("f")));
  EXPECT_EQ(nullptr, parent->GetFirstEntry());
}

TEST_F(NodeManagerTest, RemoveEntryOfAnotherNameKeepsThePrimaryEntry) {
  fTree.MakeFile("f");
  fTree.MakeHardLink("f", "g");
  BAutolock locker(Manager());
  Entry* f = Create("", "f");
  ASSERT_NE(nullptr, Create("", "g"));
  Node* node = f->GetNode();
  Manager()->RemoveEntry(Cached("", "g"));
  EXPECT_EQ(nullptr, Cached("", "g"));
  EXPECT_EQ(f, node->GetEntry());
  EXPECT_EQ(1, node->CountReferences());
  EXPECT_EQ(2, f->CountReferences());
}

// A cached directory with cached entries below it and no cached
// subdirectory is destroyed when it loses its primary entry; its entries
// must not outlive it.
TEST_F(NodeManagerTest, EntriesGoWithADirectoryThatLosesItsEntry) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("o");
  fTree.MakeFile("d/f1");
  fTree.MakeFile("d/f2");
  fTree.MakeHardLink("d/f1", "o/h");
  BAutolock locker(Manager());
  ASSERT_NE(nullptr, CompleteDirectory("d"));
  ASSERT_NE(nullptr, Create("o", "h"));
  entry_ref f1 = Ref("d", "f1");
  entry_ref f2 = Ref("d", "f2");
  node_ref d = NodeRef("d");
  node_ref f1Node = NodeRef("d/f1");
  node_ref f2Node = NodeRef("d/f2");
  ASSERT_NE(nullptr, Manager()->GetEntry(f1));

  Manager()->RemoveEntry(Cached("", "d"));
  EXPECT_EQ(nullptr, Manager()->GetNode(d));
  EXPECT_EQ(nullptr, Manager()->GetEntry(f1));
  EXPECT_EQ(nullptr, Manager()->GetEntry(f2));
  EXPECT_EQ(nullptr, Manager()->GetNode(f2Node));

  // The other name keeps the node and, once looked up, gives it a path.
  Node* node = Manager()->GetNode(f1Node);
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(node, FindNode(fTree.Path("o/h")));
  platform::stat st;
  node->MarkStatInvalid();
  EXPECT_EQ(B_OK, node->GetStat(&st));

  // The directory comes back on the next lookup.
  Entry* again = Find(fTree.Path("d/f1"));
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(node, again->GetNode());
}

TEST_F(NodeManagerTest, EntriesGoWithADirectoryMovedOutOfTheCache) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("u");
  fTree.MakeFile("d/f1");
  fTree.MakeFile("d/f2");
  node_ref d = NodeRef("d");
  node_ref f1Node = NodeRef("d/f1");
  entry_ref f1 = Ref("d", "f1");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
  }
  fTree.Rename("d", "u/d");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Manager()->GetNode(d) == nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Manager()->GetEntry(f1));
  EXPECT_EQ(nullptr, Manager()->GetNode(f1Node));
  Entry* entry = Find(fTree.Path("u/d/f1"));
  ASSERT_NE(nullptr, entry);
  std::string path;
  ASSERT_EQ(B_OK, entry->GetPath(path));
  EXPECT_EQ(fTree.Path("u/d/f1"), path);
}

TEST_F(NodeManagerTest, MoveEntryWithoutEntryLinksTheCachedNode) {
  fTree.MakeDirectory("p/s");
  BAutolock locker(Manager());
  Directory* s = CachedDirectory("p/s");
  ASSERT_NE(nullptr, s);
  ASSERT_NE(nullptr, Create("p/s", ".."));
  Directory* p = CachedDirectory("p");
  node_ref pRef = p->GetNodeRef();
  Manager()->RemoveEntry(p->GetEntry());
  ASSERT_EQ(p, Manager()->GetNode(pRef));
  ASSERT_EQ(nullptr, p->GetEntry());

  fTree.Rename("p", "q");
  Manager()->MoveEntry(nullptr, Ref("", "q"), pRef);
  Entry* q = Cached("", "q");
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(p, q->GetNode());
  EXPECT_EQ(q, p->GetEntry());
  EXPECT_EQ(s, Manager()->GetNode(s->GetNodeRef()));
  std::string path;
  ASSERT_EQ(B_OK, s->GetPath(path));
  EXPECT_EQ(fTree.Path("q/s"), path);

  // Without a cached target directory nothing happens.
  Manager()->MoveEntry(nullptr, entry_ref(pRef.device, 1, "x"), pRef);
  EXPECT_EQ(q, p->GetEntry());
}

// The move is applied after the directory has moved on: its new place is
// gone, and it is linked where it is now instead of staying apart from the
// tree, held only by its subdirectory's "..".
TEST_F(NodeManagerTest, MoveEntryLinksADirectoryThatMovedOnWhereItIs) {
  fTree.MakeDirectory("a/sub/t");
  fTree.MakeDirectory("b");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("a"));
    ASSERT_NE(nullptr, CompleteDirectory("b"));
    Directory* sub = CompleteDirectory("a/sub");
    ASSERT_NE(nullptr, sub);
    ASSERT_NE(nullptr, CompleteDirectory("a/sub/t"));
    node_ref subRef = sub->GetNodeRef();
    entry_ref target = Ref("b", "sub");
    fTree.Rename("a/sub", "b/sub");
    fTree.Rename("b/sub", "a/sub2");

    Manager()->MoveEntry(Cached("a", "sub"), target, subRef);
    EXPECT_EQ(nullptr, Manager()->GetEntry(target));
    EXPECT_EQ(nullptr, Cached("a", "sub"));
    Entry* now = Cached("a", "sub2");
    ASSERT_NE(nullptr, now);
    EXPECT_EQ(sub, now->GetNode());
    EXPECT_EQ(now, sub->GetEntry());
    EXPECT_TRUE(sub->IsComplete());
    EXPECT_EQ(CachedDirectory("a"), Cached("a/sub2", "..")->GetNode());
  }
  // The queued moves then find the cache showing them.
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  Entry* now = Cached("a", "sub2");
  ASSERT_NE(nullptr, now);
  EXPECT_EQ(now, now->GetNode()->GetEntry());
  EXPECT_NE(nullptr, Cached("a/sub2", "t"));
}

TEST_F(NodeManagerTest, MoveEntryThatTheCacheAlreadyShows) {
  fTree.MakeFile("f");
  BAutolock locker(Manager());
  Entry* entry = Create("", "f");
  Node* node = entry->GetNode();
  node_ref nodeRef = node->GetNodeRef();
  Manager()->MoveEntry(entry, Ref("", "f"), nodeRef);
  EXPECT_EQ(entry, Cached("", "f"));
  EXPECT_EQ(entry, node->GetEntry());
  EXPECT_EQ(2, entry->CountReferences());
}

TEST_F(NodeManagerTest, ACreatedNameJoinsACompleteDirectory) {
  fTree.MakeDirectory("d");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
  }
  fTree.MakeFile("d/new");
  node_ref node = NodeRef("d/new");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "new") != nullptr;
  }));
  BAutolock locker(Manager());
  Entry* entry = Cached("d", "new");
  EXPECT_TRUE(IsListed(CachedDirectory("d"), entry));
  EXPECT_EQ(Manager()->GetNode(node), entry->GetNode());
}

TEST_F(NodeManagerTest, ACreatedNameInAnIncompleteDirectoryIsNotCached) {
  fTree.MakeDirectory("d");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CachedDirectory("d"));
  }
  fTree.MakeFile("d/new");
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d", "new"));
  EXPECT_EQ(nullptr, Manager()->GetNode(NodeRef("d/new")));
}

TEST_F(NodeManagerTest, ARemovedFileLeavesTheCache) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f");
  node_ref node = NodeRef("d/f");
  Directory* d;
  {
    BAutolock locker(Manager());
    d = CompleteDirectory("d");
    ASSERT_NE(nullptr, d);
    ASSERT_NE(nullptr, Cached("d", "f"));
  }
  fTree.Remove("d/f");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "f") == nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Manager()->GetNode(node));
  EXPECT_EQ(2, CountListed(d));  // "." and ".."
}

TEST_F(NodeManagerTest, RemovingOneHardLinkKeepsTheOther) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f");
  fTree.MakeHardLink("d/f", "d/g");
  fTree.MakeHardLink("d/f", "d/h");
  node_ref node = NodeRef("d/f");
  {
    BAutolock locker(Manager());
    // Looked up first, so that "f" is the primary entry.
    ASSERT_NE(nullptr, Find(fTree.Path("d/f")));
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    ASSERT_EQ(Cached("d", "f"), Manager()->GetNode(node)->GetEntry());
  }
  // Another name than the primary entry.
  fTree.Remove("d/g");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "g") == nullptr;
  }));
  {
    BAutolock locker(Manager());
    Entry* f = Cached("d", "f");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(f, Manager()->GetNode(node)->GetEntry());
    EXPECT_NE(nullptr, Cached("d", "h"));
  }
  // The primary entry; the last name stays and serves the node's record.
  fTree.Remove("d/f");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "f") == nullptr;
  }));
  BAutolock locker(Manager());
  Node* cached = Manager()->GetNode(node);
  ASSERT_NE(nullptr, cached);
  EXPECT_NE(nullptr, Cached("d", "h"));
  EXPECT_EQ(cached, FindNode(fTree.Path("d/h")));
  platform::stat st;
  cached->MarkStatInvalid();
  EXPECT_EQ(B_OK, cached->GetStat(&st));
  EXPECT_EQ(1, st.st_nlink);
}

// While requests are being served the background reading again goes on in
// slices and still reaches every served record: second links made where
// no watch sees them, to more files than several batches hold, all show.
TEST_F(NodeManagerTest, RecordsAreReadAgainWhileRequestsAreServed) {
  const int kFiles = 3 * RereadSchedule::kRecentBatch;
  std::vector<Node*> nodes = CacheFilesBesideUnwatched(kFiles);
  ASSERT_EQ(static_cast<size_t>(kFiles), nodes.size());
  // Held by the test: no node of "d" goes while the directory is cached.
  Manager()->SetServing(true);
  for (int i = 0; i < kFiles; i++)
    fTree.MakeHardLink("d/f" + std::to_string(i), "u/g" + std::to_string(i));
  // A record read again with its second link is taken and marked for
  // reading at the next question, after the watch of its own.
  bool seen = WaitUntil([&]() REQUIRES(Manager()) {
    for (Node* node : nodes) {
      if (node->IsStatValid() && node->GetStat().st_nlink < 2)
        return false;
    }
    return true;
  });
  Manager()->SetServing(false);
  EXPECT_TRUE(seen);
}

// A file the processor heard of is read again before the walk over the
// cache gets far: its second link, made where no watch sees it, shows
// while most of the files linked at the same time still wait for the walk
// (which has read a few batches by then, an eighth of them at most).
TEST_F(NodeManagerTest, ARecentlyChangedFileIsReadAgainFirst) {
  const int kFiles = 64 * RereadSchedule::kWalkBatch;
  std::vector<Node*> nodes = CacheFilesBesideUnwatched(kFiles);
  ASSERT_EQ(static_cast<size_t>(kFiles), nodes.size());
  Node* recent = nodes[kFiles / 2];
  ASSERT_EQ(0, ::chmod(fTree.Path("d/f" + std::to_string(kFiles / 2)).c_str(),
                       0600));
  // Asked again once the change is applied, as a request would.
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    platform::full_stat st;
    return !recent->IsStatValid() && recent->GetStat(&st) == B_OK &&
           (st.st_mode & 0777) == 0600;
  }));
  for (int i = 0; i < kFiles; i++)
    fTree.MakeHardLink("d/f" + std::to_string(i), "u/g" + std::to_string(i));
  auto seen = [](Node* node) REQUIRES(Manager()) {
    return !node->IsStatValid() || node->GetStat().st_nlink >= 2;
  };
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) { return seen(recent); }));
  BAutolock locker(Manager());
  int walked = 0;
  for (Node* node : nodes)
    walked += seen(node) ? 1 : 0;
  EXPECT_LT(walked, kFiles / 8);
}

TEST_F(NodeManagerTest, AMovedFileFollowsToAnotherCachedDirectory) {
  fTree.MakeDirectory("d1");
  fTree.MakeDirectory("d2");
  fTree.MakeFile("d1/f");
  Node* node;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d1"));
    ASSERT_NE(nullptr, CompleteDirectory("d2"));
    node = Cached("d1", "f")->GetNode();
  }
  fTree.Rename("d1/f", "d2/g");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d2", "g") != nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d1", "f"));
  Entry* entry = Cached("d2", "g");
  EXPECT_EQ(node, entry->GetNode());
  EXPECT_EQ(entry, node->GetEntry());
  EXPECT_TRUE(IsListed(CachedDirectory("d2"), entry));
}

TEST_F(NodeManagerTest, AMovedDirectoryKeepsItsEntriesAndCompleteness) {
  fTree.MakeDirectory("a/sub");
  fTree.MakeDirectory("b");
  fTree.MakeFile("a/sub/file");
  Directory* sub;
  int listed;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("a"));
    ASSERT_NE(nullptr, CompleteDirectory("b"));
    sub = CompleteDirectory("a/sub");
    ASSERT_NE(nullptr, sub);
    listed = CountListed(sub);
  }
  fTree.Rename("a/sub", "b/sub");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("b", "sub") != nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("a", "sub"));
  Entry* entry = Cached("b", "sub");
  EXPECT_EQ(sub, entry->GetNode());
  EXPECT_EQ(entry, sub->GetEntry());
  EXPECT_TRUE(sub->IsComplete());
  EXPECT_EQ(listed, CountListed(sub));
  Entry* file = Cached("b/sub", "file");
  ASSERT_NE(nullptr, file);
  std::string path;
  ASSERT_EQ(B_OK, file->GetPath(path));
  EXPECT_EQ(fTree.Path("b/sub/file"), path);
}

TEST_F(NodeManagerTest, AFileMovedOutOfTheCacheIsDropped) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("u");
  fTree.MakeFile("d/f");
  node_ref node = NodeRef("d/f");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
  }
  fTree.Rename("d/f", "u/f");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "f") == nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Manager()->GetNode(node));
}

TEST_F(NodeManagerTest, AFileMovedIntoTheCacheIsCreated) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("u");
  fTree.MakeFile("u/x");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
  }
  fTree.Rename("u/x", "d/x");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "x") != nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_TRUE(IsListed(CachedDirectory("d"), Cached("d", "x")));
}

TEST_F(NodeManagerTest, AMoveOntoACachedNameReplacesIt) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/a");
  fTree.MakeFile("d/b");
  node_ref replaced = NodeRef("d/b");
  Node* moved;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    moved = Cached("d", "a")->GetNode();
  }
  fTree.Rename("d/a", "d/b");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "a") == nullptr && Cached("d", "b") != nullptr &&
           Cached("d", "b")->GetNode() == moved;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Manager()->GetNode(replaced));
  EXPECT_EQ(Cached("d", "b"), moved->GetEntry());
  EXPECT_EQ(3, CountListed(CachedDirectory("d")));
}

TEST_F(NodeManagerTest, MovingAHardLinkKeepsThePrimaryEntry) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f");
  fTree.MakeHardLink("d/f", "d/g");
  Node* node;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/f")));
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    node = Cached("d", "f")->GetNode();
    ASSERT_EQ(Cached("d", "f"), node->GetEntry());
  }
  fTree.Rename("d/g", "d/h");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "h") != nullptr && Cached("d", "g") == nullptr;
  }));
  BAutolock locker(Manager());
  Entry* f = Cached("d", "f");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(f, node->GetEntry());
  EXPECT_EQ(node, Cached("d", "h")->GetNode());
  EXPECT_EQ(4, CountListed(CachedDirectory("d")));
}

// A directory that lost its entry by a move out of the cache but stays
// cached through its subdirectory's ".." entry is linked again when it comes
// back.
TEST_F(NodeManagerTest, ADirectoryWithoutEntryMovedBackIsLinkedAgain) {
  fTree.MakeDirectory("p/s");
  fTree.MakeDirectory("u");
  node_ref pRef = NodeRef("p");
  Directory* p;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("p/s"));
    p = CachedDirectory("p");
    ASSERT_NE(nullptr, p);
  }
  fTree.Rename("p", "u/p");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("", "p") == nullptr;
  }));
  {
    BAutolock locker(Manager());
    ASSERT_EQ(p, Manager()->GetNode(pRef));
    EXPECT_EQ(nullptr, p->GetEntry());
  }
  fTree.Rename("u/p", "q");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("", "q") != nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(p, Cached("", "q")->GetNode());
  EXPECT_EQ(Cached("", "q"), p->GetEntry());
  EXPECT_NE(nullptr, Cached("q", "s"));
}

// A directory's ".." names the directory of its primary entry, also after
// the directory was linked again under another path.
TEST_F(NodeManagerTest, AMovedDirectorysParentEntryNamesItsNewParent) {
  fTree.MakeDirectory("d1/sub");
  fTree.MakeDirectory("d2");
  Directory* sub;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d1"));
    ASSERT_NE(nullptr, CompleteDirectory("d2"));
    sub = CompleteDirectory("d1/sub");
    ASSERT_NE(nullptr, sub);
    ASSERT_EQ(CachedDirectory("d1"), Cached("d1/sub", "..")->GetNode());
  }
  fTree.Rename("d1/sub", "d2/sub");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d2", "sub") != nullptr;
  }));
  BAutolock locker(Manager());
  Directory* d2 = CachedDirectory("d2");
  Entry* dotDot = Cached("d2/sub", "..");
  ASSERT_NE(nullptr, dotDot);
  EXPECT_EQ(d2, dotDot->GetNode());
  EXPECT_TRUE(IsListed(sub, dotDot));
  EXPECT_EQ(d2, FindNode(fTree.Path("d2/sub/..")));
  EXPECT_EQ(CountListed(CachedDirectory("d1")), 2);
}

TEST_F(NodeManagerTest, ADirectoryFoundAgainUnderANewPathNamesItsNewParent) {
  fTree.MakeDirectory("p/s");
  fTree.MakeDirectory("u");
  Directory* p;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("p/s"));
    p = CompleteDirectory("p");
    ASSERT_NE(nullptr, p);
  }
  // Into a directory the cache does not hold: p loses its entry and stays
  // cached through the ".." of s.
  fTree.Rename("p", "u/p");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("", "p") == nullptr;
  }));
  BAutolock locker(Manager());
  ASSERT_EQ(nullptr, p->GetEntry());
  ASSERT_EQ(p, FindNode(fTree.Path("u/p")));
  Directory* u = CachedDirectory("u");
  Entry* dotDot = Cached("u/p", "..");
  ASSERT_NE(nullptr, dotDot);
  EXPECT_EQ(u, dotDot->GetNode());
  EXPECT_TRUE(IsListed(p, dotDot));
  EXPECT_TRUE(p->IsComplete());
  EXPECT_EQ(u, FindNode(fTree.Path("u/p/s/../..")));
}

// "." and ".." come from the cache's own links, not from a lookup that may
// see a later state of the file system than the cache shows.
TEST_F(NodeManagerTest, DotEntriesNameTheCachedDirectoryAndItsParent) {
  fTree.MakeDirectory("p/d");
  fTree.MakeDirectory("q");
  fTree.MakeDirectory("gone");
  node_ref goneRef = NodeRef("gone");
  node_ref dRef = NodeRef("p/d");
  {
    BAutolock locker(Manager());
    Directory* gone = CachedDirectory("gone");
    Directory* d = CachedDirectory("p/d");
    ASSERT_NE(nullptr, gone);
    ASSERT_NE(nullptr, d);
    Directory* p = CachedDirectory("p");
    ASSERT_NE(nullptr, CachedDirectory("q"));

    // Another directory stands where the cache has "gone".
    fs::remove(fTree.Path("gone"));
    fTree.MakeDirectory("gone");
    Entry* dot = nullptr;
    ASSERT_EQ(B_OK, Manager()->CreateEntry(
                        entry_ref(goneRef.device, goneRef.node, "."), nullptr,
                        &dot));
    EXPECT_EQ(gone, dot->GetNode());
    EXPECT_EQ(1, gone->BaseReferenceCount());

    // d has moved, and the move is still queued.
    fTree.Rename("p/d", "q/d");
    Entry* dotDot = nullptr;
    ASSERT_EQ(B_OK, Manager()->CreateEntry(
                        entry_ref(dRef.device, dRef.node, ".."), nullptr,
                        &dotDot));
    EXPECT_EQ(p, dotDot->GetNode());
  }
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  EXPECT_EQ(CachedDirectory("q"), Cached("q/d", "..")->GetNode());
}

// The message of a move names the new place only. When the node has other
// names, or lost its primary entry, or was already found at the new place,
// the name that left must still go.
enum class LostPrimary { kUnlinked, kReplaced };

struct MovedNameCase {
  const char* name;
  LostPrimary lost;
};

void PrintTo(const MovedNameCase& c, std::ostream* out) {
  *out << c.name;
}

class NodeManagerMovedNameTest
    : public NodeManagerTest,
      public testing::WithParamInterface<MovedNameCase> {};

TEST_P(NodeManagerMovedNameTest, ANameMovedAfterThePrimaryEntryWentLeaves) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f");
  fTree.MakeFile("d/o");
  fTree.MakeHardLink("d/f", "d/g");
  node_ref node = NodeRef("d/f");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/f")));
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    ASSERT_EQ(Cached("d", "f"), Manager()->GetNode(node)->GetEntry());
  }
  if (GetParam().lost == LostPrimary::kUnlinked) {
    fTree.Remove("d/f");
    ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
      return Cached("d", "f") == nullptr;
    }));
  } else {
    node_ref o = NodeRef("d/o");
    fTree.Rename("d/o", "d/f");
    ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
      return Cached("d", "f") != nullptr &&
             Cached("d", "f")->GetNode()->GetNodeRef() == o;
    }));
  }
  {
    BAutolock locker(Manager());
    ASSERT_EQ(nullptr, Manager()->GetNode(node)->GetEntry());
  }

  fTree.Rename("d/g", "d/h");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "h") != nullptr;
  }));
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d", "g"));
  Entry* h = Cached("d", "h");
  EXPECT_EQ(Manager()->GetNode(node), h->GetNode());
  EXPECT_EQ(h, h->GetNode()->GetEntry());
  EXPECT_EQ(4, CountListed(CachedDirectory("d")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeManagerMovedNameTest,
    testing::Values(MovedNameCase{"Unlinked", LostPrimary::kUnlinked},
                    MovedNameCase{"Replaced", LostPrimary::kReplaced}),
    [](const testing::TestParamInfo<MovedNameCase>& info) {
      return std::string(info.param.name);
    });

// The primary entry c is removed and made again by the lookup of the first
// move, which already sees the second: the second move then finds the cache
// showing it, and its source name must still go.
TEST_F(NodeManagerTest, AMoveTheCacheAlreadyShowsDropsTheNameThatLeft) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("a");
  fTree.MakeFile("d/c");
  fTree.MakeFile("a/x");
  fTree.MakeHardLink("d/c", "d/y");
  node_ref c = NodeRef("d/c");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/c")));
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    ASSERT_NE(nullptr, CompleteDirectory("a"));
    // Both moves happen before the first is applied.
    fTree.Rename("a/x", "d/c");
    fTree.Rename("d/y", "d/c");
  }
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "y") == nullptr;
  }));
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  Entry* entry = Cached("d", "c");
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(c, entry->GetNode()->GetNodeRef());
  EXPECT_EQ(entry, entry->GetNode()->GetEntry());
  EXPECT_EQ(3, CountListed(CachedDirectory("d")));
  EXPECT_EQ(2, CountListed(CachedDirectory("a")));
}

// Whether a former name still leads to its node is asked of the directory
// where it is now: its move may still be queued.
TEST_F(NodeManagerTest, ASecondNameKeepsAFormerNameWhoseDirectoryMoved) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("e");
  fTree.MakeFile("d/f");
  fTree.MakeHardLink("d/f", "e/g");
  node_ref d = NodeRef("d");
  node_ref node = NodeRef("d/f");
  entry_ref f(d.device, d.node, "f");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/f")));
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    ASSERT_NE(nullptr, CachedDirectory("e"));
    fTree.Rename("d", "d2");
    Entry* g = Create("e", "g");
    ASSERT_NE(nullptr, g);
    Entry* former = Manager()->GetEntry(f);
    ASSERT_NE(nullptr, former);
    EXPECT_EQ(former, Manager()->GetNode(node)->GetEntry());
  }
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  Entry* former = Cached("d2", "f");
  ASSERT_NE(nullptr, former);
  EXPECT_TRUE(IsListed(CachedDirectory("d2"), former));
  EXPECT_EQ(Manager()->GetNode(node), FindNode(fTree.Path("e/g")));
}

// A name created or moved into a complete directory whose own rename is
// still queued: the directory is found where it is now, so the name is not
// lost, and the records below it can be read meanwhile.
enum class Arrival { kCreated, kMoved };

struct ArrivalCase {
  const char* name;
  Arrival arrival;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) {
  *out << c.name;
}

class NodeManagerArrivalTest
    : public NodeManagerTest,
      public testing::WithParamInterface<ArrivalCase> {};

TEST_P(NodeManagerArrivalTest, ANameArrivingInADirectoryThatMovesOnStays) {
  fTree.MakeDirectory("zz");
  fTree.MakeFile("zz/g");
  fTree.MakeFile("zz/keep");
  node_ref zz = NodeRef("zz");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("zz"));
    Node* keep = Cached("zz", "keep")->GetNode();
    if (GetParam().arrival == Arrival::kCreated)
      fTree.MakeFile("zz/sub");
    else
      fTree.Rename("zz/g", "zz/sub");
    fTree.Rename("zz", "e");

    keep->MarkStatInvalid();
    platform::stat st;
    EXPECT_EQ(B_OK, keep->GetStat(&st));
    EXPECT_TRUE(keep->IsStatValid());
    EXPECT_EQ(NodeRef("e/keep"), keep->GetNodeRef());
  }
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("", "e") != nullptr;
  }));
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  Directory* e = CachedDirectory("e");
  ASSERT_EQ(Manager()->GetNode(zz), e);
  Entry* sub = Cached("e", "sub");
  ASSERT_NE(nullptr, sub);
  EXPECT_TRUE(IsListed(e, sub));
  EXPECT_EQ(NodeRef("e/sub"), sub->GetNode()->GetNodeRef());
  EXPECT_EQ(GetParam().arrival == Arrival::kCreated ? 5 : 4, CountListed(e));
  std::string path;
  ASSERT_EQ(B_OK, sub->GetPath(path));
  EXPECT_EQ(fTree.Path("e/sub"), path);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeManagerArrivalTest,
    testing::Values(ArrivalCase{"Created", Arrival::kCreated},
                    ArrivalCase{"Moved", Arrival::kMoved}),
    [](const testing::TestParamInfo<ArrivalCase>& info) {
      return std::string(info.param.name);
    });

// A name that a notification brings into a complete directory but whose
// lookup fails is read with the directory's next listing, instead of
// missing for good.
class NodeManagerFailedArrivalTest
    : public NodeManagerTest,
      public testing::WithParamInterface<ArrivalCase> {};

TEST_P(NodeManagerFailedArrivalTest, TheDirectoryIsReadAgain) {
  fTree.MakeDirectory("d");
  fTree.MakeDirectory("u");
  fTree.MakeFile("d/old");
  fTree.MakeFile("u/new");
  Directory* d;
  Entry* old;
  {
    BAutolock locker(Manager());
    d = CompleteDirectory("d");
    ASSERT_NE(nullptr, d);
    old = Cached("d", "old");
    ASSERT_NE(nullptr, old);
  }
  // The lookup of the arriving name is the next lstat of this process.
  platform::inject_failure(platform::Call::kLstat, B_IO_ERROR);
  if (GetParam().arrival == Arrival::kCreated)
    fTree.MakeFile("d/new");
  else
    fTree.Rename("u/new", "d/new");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return !d->IsComplete();
  }));
  platform::clear_failures();

  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d", "new"));
  ASSERT_EQ(B_OK, d->ReadAllEntries());
  EXPECT_TRUE(d->IsComplete());
  Entry* entry = Cached("d", "new");
  ASSERT_NE(nullptr, entry);
  EXPECT_TRUE(IsListed(d, entry));
  EXPECT_EQ(NodeRef("d/new"), entry->GetNode()->GetNodeRef());
  // Names cached before stay, once each.
  EXPECT_EQ(old, Cached("d", "old"));
  EXPECT_EQ(4, CountListed(d));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeManagerFailedArrivalTest,
    testing::Values(ArrivalCase{"Created", Arrival::kCreated},
                    ArrivalCase{"MovedIn", Arrival::kMoved}),
    [](const testing::TestParamInfo<ArrivalCase>& info) {
      return std::string(info.param.name);
    });

// Only a watched directory keeps its inode number: once a file's last name
// is gone, the number may go to a new node while the removal is still
// queued, and a lookup, which sees the file system as it is now, meets the
// number again.
TEST_F(NodeManagerTest, AnInodeNumberGivenToAnotherFileTypeGetsANewNode) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f");
  fTree.MakeHardLink("d/f", "d/g");
  node_ref old = NodeRef("d/f");
  std::string name;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/f")));
    ASSERT_NE(nullptr, Find(fTree.Path("d/g")));
    fTree.Remove("d/f");
    fTree.Remove("d/g");
    name = fTree.ReuseInodeNumber("d", old.node, ScratchTree::kSymLink, "s");
    if (name.empty())
      GTEST_SKIP() << ScratchTree::kInodeNumberNotReused;

    Entry* entry = Create("d", name.c_str());
    ASSERT_NE(nullptr, entry);
    SymLink* link = dynamic_cast<SymLink*>(entry->GetNode());
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(link, Manager()->GetNode(old));
    EXPECT_EQ(entry, link->GetEntry());
    EXPECT_STRNE("", link->GetTarget());
  }
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d", "f"));
  EXPECT_EQ(nullptr, Cached("d", "g"));
  Node* link = Manager()->GetNode(old);
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(link, Cached("d", name.c_str())->GetNode());
}

// The superseded node's other names go with the messages about them, which
// now find the new node under the number.
TEST_F(NodeManagerTest, ASupersededNodesOtherNamesGoWithTheirMessages) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/a");
  fTree.MakeHardLink("d/a", "d/b");
  node_ref old = NodeRef("d/a");
  std::string name;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/a")));
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    fTree.Rename("d/b", "d/c");
    fTree.Remove("d/a");
    fTree.Remove("d/c");
    name = fTree.ReuseInodeNumber("d", old.node, ScratchTree::kSymLink, "s");
    if (name.empty())
      GTEST_SKIP() << ScratchTree::kInodeNumberNotReused;
    Entry* entry = Create("d", name.c_str());
    ASSERT_NE(nullptr, entry);
    ASSERT_NE(nullptr, dynamic_cast<SymLink*>(entry->GetNode()));
    EXPECT_EQ(nullptr, Cached("d", "a"));
    ASSERT_NE(nullptr, Cached("d", "b"));
  }
  ASSERT_TRUE(Sync());
  // The move of b as the platform reports it when it can name the node
  // (once c is gone, it may not: then only this message shows it).
  node_ref d = NodeRef("d");
  PostMove(d, d, old.node, "c");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "b") == nullptr;
  }));
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d", "c"));
  Entry* link = Cached("d", name.c_str());
  ASSERT_NE(nullptr, link);
  EXPECT_EQ(link->GetNode(), Manager()->GetNode(old));
}

// A link followed while its target names the node that took the link's
// inode number (the link removed, its removal still queued): the lookup of
// the target gives the link up, and its target must not be read after that
// (the sanitizer build sees such a read).
TEST_F(NodeManagerTest, ALinkGivenUpWhileFollowedIsFollowedSafely) {
  fTree.MakeDirectory("d");
  fTree.MakeLink("r", "d/l");
  node_ref link = NodeRef("d/l");
  BAutolock locker(Manager());
  Entry* entry = Find(fTree.Path("d/l"));
  ASSERT_NE(nullptr, entry);
  ASSERT_NE(nullptr, dynamic_cast<SymLink*>(entry->GetNode()));
  fTree.Remove("d/l");
  std::string name =
      fTree.ReuseInodeNumber("d", link.node, ScratchTree::kFile, "n");
  if (name.empty())
    GTEST_SKIP() << ScratchTree::kInodeNumberNotReused;
  fTree.Rename("d/" + name, "d/r");

  Entry* followed = Find(fTree.Path("d/l"), true);
  ASSERT_NE(nullptr, followed);
  EXPECT_EQ(Cached("d", "r"), followed);
  ASSERT_NE(nullptr, followed->GetNode());
  EXPECT_EQ(link, followed->GetNode()->GetNodeRef());
  EXPECT_EQ(nullptr, dynamic_cast<SymLink*>(followed->GetNode()));
  EXPECT_EQ(nullptr, Cached("d", "l"));
}

// A file renamed and removed before its move is applied, its number given
// to a new directory that took the file's old name: that name leads to the
// number, but not to the file, so the move takes the file's entry away and
// the directory is cached under the name.
TEST_F(NodeManagerTest, ANameTakenByANewNodeOfAnotherFileTypeIsNotTheOldNodes) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/b");
  node_ref old = NodeRef("d/b");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    ASSERT_NE(nullptr, Cached("d", "b"));
    fTree.Rename("d/b", "d/f");
    fTree.Remove("d/f");
    std::string name =
        fTree.ReuseInodeNumber("d", old.node, ScratchTree::kDirectory, "n");
    if (name.empty())
      GTEST_SKIP() << ScratchTree::kInodeNumberNotReused;
    fTree.Rename("d/" + name, "d/b");
  }
  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  EXPECT_EQ(nullptr, Cached("d", "f"));
  Entry* entry = Cached("d", "b");
  ASSERT_NE(nullptr, entry);
  EXPECT_NE(nullptr, dynamic_cast<Directory*>(entry->GetNode()));
}

TEST_F(NodeManagerTest, AnInodeNumberGivenToANewNodeOfTheSameFileTypeIsWatched) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f", "contents");
  node_ref old = NodeRef("d/f");
  std::string name;
  Node* node;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, Find(fTree.Path("d/f")));
    fTree.Remove("d/f");
    name = fTree.ReuseInodeNumber("d", old.node, ScratchTree::kFile, "n");
    if (name.empty())
      GTEST_SKIP() << ScratchTree::kInodeNumberNotReused;

    Entry* entry = Create("d", name.c_str());
    ASSERT_NE(nullptr, entry);
    node = entry->GetNode();
    EXPECT_EQ(node, Manager()->GetNode(old));
    // The old file's record is not the new one's.
    platform::stat st;
    ASSERT_EQ(B_OK, node->GetStat(&st));
    int64 size = st.st_size;
    EXPECT_EQ(0, size);
  }
  ASSERT_TRUE(Sync());
  {
    BAutolock locker(Manager());
    EXPECT_EQ(nullptr, Cached("d", "f"));
    ASSERT_EQ(node, Manager()->GetNode(old));
    platform::stat st;
    ASSERT_EQ(B_OK, node->GetStat(&st));
  }
  // The new node's changes arrive.
  fs::permissions(fTree.Path("d/" + name), fs::perms::owner_all);
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return !node->IsStatValid();
  }));
}

TEST_F(NodeManagerTest, AStatChangeMarksTheRecordStale) {
  fTree.MakeFile("f");
  Node* node;
  {
    BAutolock locker(Manager());
    node = Create("", "f")->GetNode();
    ASSERT_TRUE(node->IsStatValid());
  }
  fs::permissions(fTree.Path("f"), fs::perms::owner_all);
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return !node->IsStatValid();
  }));
  BAutolock locker(Manager());
  platform::stat st;
  platform::reset_call_counts();
  ASSERT_EQ(B_OK, node->GetStat(&st));
  EXPECT_EQ(1, platform::call_count(platform::Call::kLstat));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST_F(NodeManagerTest, NotificationsThatDoNotFitChangeNothing) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/a");
  fTree.MakeFile("d/other");
  node_ref dir = NodeRef("d");
  node_ref a = NodeRef("d/a");
  Entry* entry;
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
    entry = Cached("d", "a");
    ASSERT_NE(nullptr, entry);
  }

  BMessage noOpcode(B_NODE_MONITOR);
  noOpcode.AddInt32("device", a.device);
  noOpcode.AddInt64("node", a.node);
  Post(noOpcode);

  BMessage attributes(B_NODE_MONITOR);
  attributes.AddInt32("opcode", B_ATTR_CHANGED);
  attributes.AddInt32("device", a.device);
  attributes.AddInt64("node", a.node);
  Post(attributes);

  BMessage removedWithoutNode(B_NODE_MONITOR);
  removedWithoutNode.AddInt32("opcode", B_ENTRY_REMOVED);
  removedWithoutNode.AddInt32("device", a.device);
  Post(removedWithoutNode);

  // The primary entry still leads to the node: another name went.
  BMessage removedElsewhere(B_NODE_MONITOR);
  removedElsewhere.AddInt32("opcode", B_ENTRY_REMOVED);
  removedElsewhere.AddInt32("device", a.device);
  removedElsewhere.AddInt64("node", a.node);
  Post(removedElsewhere);

  // A creation of a cached name, with no node: the removal that follows
  // would settle it.
  PostEntryChange(B_ENTRY_CREATED, dir, -1, "a");

  ASSERT_TRUE(Sync());
  BAutolock locker(Manager());
  EXPECT_EQ(entry, Cached("d", "a"));
  EXPECT_EQ(Manager()->GetNode(a), entry->GetNode());
  EXPECT_EQ(entry, entry->GetNode()->GetEntry());
}

// The platform reads a created name's node when it reports the name, so a
// creation can name a later node than the one a lookup cached for the name
// in between; the name is then looked up again, in a complete directory as
// in one that holds only looked-up names (the platform's rescan after lost
// notifications reports a replaced name so). Here the directory's own
// watch is ended, so that only the posted message tells of the change.
TEST_F(NodeManagerTest, ACreationNamingAnotherNodeReplacesTheCachedName) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete directory" : "incomplete directory");
    std::string d = complete ? "complete" : "incomplete";
    fTree.MakeDirectory(d);
    fTree.MakeFile(d + "/x");
    fTree.MakeFile(d + "/y");
    node_ref dir = NodeRef(d);
    node_ref y = NodeRef(d + "/y");
    {
      BAutolock locker(Manager());
      ASSERT_NE(nullptr, Find(fTree.Path(d + "/x")));
      Directory* directory =
          complete ? CompleteDirectory(d) : CachedDirectory(d);
      ASSERT_NE(nullptr, directory);
      ASSERT_EQ(complete, directory->IsComplete());
      ASSERT_EQ(B_OK, Manager()->StopWatching(directory));
      fTree.Rename(d + "/y", d + "/x");
    }
    PostEntryChange(B_ENTRY_CREATED, dir, y.node, "x");
    ASSERT_TRUE(Sync());
    BAutolock locker(Manager());
    Entry* entry = Cached(d, "x");
    ASSERT_NE(nullptr, entry);
    ASSERT_NE(nullptr, entry->GetNode());
    EXPECT_EQ(y, entry->GetNode()->GetNodeRef());
  }
}

// A hard link d/c of f/z renamed to e/g, the move reported with the number
// of another node o (the platform read it from a name that o took
// meanwhile), whether o is cached or not: the node found at e/g is the one
// that arrived, and its name c, which no longer leads to it, leaves d.
// Told the name that left, the cache drops that name and looks at no other.
TEST_F(NodeManagerTest, AMoveReportedForAnotherNodeDropsTheArrivedNodesOldName) {
  for (int variant = 0; variant < 4; variant++) {
    const bool otherCached = variant % 2 != 0;
    const bool nameTold = variant >= 2;
    SCOPED_TRACE(otherCached ? "other node cached" : "other node uncached");
    SCOPED_TRACE(nameTold ? "the name that left told" : "no name told");
    std::string top = std::string(otherCached ? "cached" : "uncached") +
                      (nameTold ? "-told" : "");
    fTree.MakeDirectory(top);
    fTree.MakeDirectory(top + "/d");
    fTree.MakeDirectory(top + "/e");
    fTree.MakeDirectory(top + "/f");
    fTree.MakeFile(top + "/f/z");
    fTree.MakeFile(top + "/f/o");
    fTree.MakeHardLink(top + "/f/z", top + "/d/c");
    node_ref d = NodeRef(top + "/d");
    node_ref e = NodeRef(top + "/e");
    node_ref z = NodeRef(top + "/f/z");
    node_ref o = NodeRef(top + "/f/o");
    {
      BAutolock locker(Manager());
      ASSERT_NE(nullptr, Find(fTree.Path(top + "/f/z")));
      if (otherCached) {
        ASSERT_NE(nullptr, Find(fTree.Path(top + "/f/o")));
      }
      ASSERT_NE(nullptr, CompleteDirectory(top + "/d"));
      ASSERT_NE(nullptr, CompleteDirectory(top + "/e"));
      // Only the crafted message tells the cache of the move.
      ASSERT_EQ(B_OK, Manager()->StopWatching(CachedDirectory(top + "/d")));
      ASSERT_EQ(B_OK, Manager()->StopWatching(CachedDirectory(top + "/e")));
      fTree.Rename(top + "/d/c", top + "/e/g");
    }
    PostMove(d, e, o.node, "g", nameTold ? "c" : nullptr);
    ASSERT_TRUE(Sync());
    BAutolock locker(Manager());
    EXPECT_EQ(nullptr, Cached(top + "/d", "c"));
    Entry* arrived = Cached(top + "/e", "g");
    ASSERT_NE(nullptr, arrived);
    ASSERT_NE(nullptr, arrived->GetNode());
    EXPECT_EQ(z, arrived->GetNode()->GetNodeRef());
    ASSERT_NE(nullptr, Cached(top + "/f", "z"));
    EXPECT_EQ(arrived->GetNode(), Cached(top + "/f", "z")->GetNode());
  }
}

// A directory read in full after lookups cached some of its names: a name
// that went meanwhile, by a change whose notification could not reach the
// then incomplete directory, is not kept in the complete list; a name that
// is still there is.
TEST_F(NodeManagerTest, ReadingAllEntriesDropsCachedNamesThatWent) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/gone");
  fTree.MakeFile("d/kept");
  BAutolock locker(Manager());
  ASSERT_NE(nullptr, Find(fTree.Path("d/gone")));
  ASSERT_NE(nullptr, Find(fTree.Path("d/kept")));
  fTree.Remove("d/gone");
  Directory* directory = CompleteDirectory("d");
  ASSERT_NE(nullptr, directory);
  EXPECT_EQ(nullptr, Cached("d", "gone"));
  EXPECT_NE(nullptr, Cached("d", "kept"));
  std::set<std::string> names;
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = directory->GetNextEntry(entry)) {
    names.insert(entry->GetName());
  }
  EXPECT_EQ((std::set<std::string>{".", "..", "kept"}), names);
}

TEST_F(NodeManagerTest, ARemovalNamesTheNameThatWent) {
  fTree.MakeDirectory("d");
  fTree.MakeFile("d/f");
  fTree.MakeHardLink("d/f", "d/g");
  node_ref dir = NodeRef("d");
  node_ref node = NodeRef("d/f");
  {
    BAutolock locker(Manager());
    ASSERT_NE(nullptr, CompleteDirectory("d"));
  }
  PostEntryChange(B_ENTRY_REMOVED, dir, node.node, "g");
  ASSERT_TRUE(WaitUntil([&]() REQUIRES(Manager()) {
    return Cached("d", "g") == nullptr;
  }));
  BAutolock locker(Manager());
  Entry* f = Cached("d", "f");
  ASSERT_NE(nullptr, f);
  EXPECT_EQ(f, Manager()->GetNode(node)->GetEntry());
}

}  // namespace
