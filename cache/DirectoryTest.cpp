#include "cache/Directory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/Entry.h"
#include "cache/ObjectPool.h"
#include "cache/CacheTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/kit/Autolock.h"
#include "platform/base/PathNames.h"
#include "platform/base/Seams.h"
#include "resolver/PathResolver.h"
#include "testsupport/Polling.h"
#include "testsupport/ScratchTree.h"

// The list fixture holds the node manager's lock from construction to
// destruction, around each test body: past the thread-safety analysis.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

using platform::Call;

std::vector<std::string> names_of(const Directory* directory) {
  std::vector<std::string> names;
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = directory->GetNextEntry(entry)) {
    names.push_back(entry->GetName());
  }
  return names;
}

// The list read backwards from its last entry, reversed; equal to names_of
// when the backward links agree with the forward ones.
std::vector<std::string> names_backwards(const Directory* directory) {
  Entry* last = directory->GetFirstEntry();
  while (last != nullptr && last->GetNext() != nullptr)
    last = last->GetNext();
  std::vector<std::string> names;
  for (Entry* entry = last; entry != nullptr; entry = entry->GetPrevious())
    names.insert(names.begin(), entry->GetName());
  return names;
}

// The list of a directory of the test's own; no node manager needed.
class DirectoryListTest : public testing::Test {
 protected:
  // The directory has a made-up identity that is never registered by a walk, so its list can be
  // changed by hand.
  DirectoryListTest()
      : fLock(NodeManager::GetDefault()),
        fDirectory(fPool.MakeNode<HeldDirectory>(
            fake_stat(kFakeDevice, 1, S_IFDIR))) {}

  // Makes an entry whose parent is the fixture's directory and lists it there. The parent matters:
  // RemoveEntry ignores an entry that names another directory.
  HeldEntry* Add(const char* name) {
    HeldEntry* entry = fPool.MakeEntry(fDirectory, name);
    fDirectory->AddEntry(entry);
    return entry;
  }

  // Declared first because members are built in this order and destroyed in reverse: the lock is
  // taken before the pool and the directory are made, and is still held while the pool is
  // destroyed.
  BAutolock fLock;
  ObjectPool fPool;
  HeldDirectory* fDirectory;
};

TEST_F(DirectoryListTest, EmptyList) {
  EXPECT_EQ(nullptr, fDirectory->GetFirstEntry());
  EXPECT_EQ(nullptr, fDirectory->GetNextEntry(nullptr));
  EXPECT_FALSE(fDirectory->IsComplete());
}

TEST_F(DirectoryListTest, RemovalAtEitherEndOrInTheMiddleKeepsTheOrder) {
  typedef std::vector<std::string> Names;
  struct Case {
    Names added;
    Names removed;
    Names left;
  };
  const Case kCases[] = {
      {{"a", "b", "c", "d"}, {"a"}, {"b", "c", "d"}},
      {{"a", "b", "c", "d"}, {"d"}, {"a", "b", "c"}},
      {{"a", "b", "c", "d"}, {"b"}, {"a", "c", "d"}},
      {{"a", "b", "c", "d"}, {"c", "b"}, {"a", "d"}},
      {{"a", "b", "c", "d"}, {"d", "a"}, {"b", "c"}},
      {{"a", "b", "c"}, {"b", "a", "c"}, {}},
      {{"a"}, {"a"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "removing " << c.removed.size()
                                    << " of " << c.added.size()
                                    << ", first " << c.removed[0]);
    ObjectPool pool;
    HeldDirectory* directory = pool.MakeNode<HeldDirectory>(
        fake_stat(kFakeDevice, 2, S_IFDIR));
    std::vector<HeldEntry*> entries;
    for (const std::string& name : c.added) {
      entries.push_back(pool.MakeEntry(directory, name.c_str()));
      directory->AddEntry(entries.back());
      EXPECT_EQ(2, entries.back()->CountReferences());
    }
    EXPECT_EQ(c.added, names_of(directory));
    EXPECT_EQ(c.added, names_backwards(directory));

    for (const std::string& name : c.removed) {
      HeldEntry* entry = entries[std::find(c.added.begin(), c.added.end(),
                                           name) - c.added.begin()];
      directory->RemoveEntry(entry);
      EXPECT_EQ(1, entry->CountReferences());
      EXPECT_EQ(nullptr, entry->GetPrevious());
      EXPECT_EQ(nullptr, entry->GetNext());
      EXPECT_EQ(directory, entry->GetParent());
    }
    EXPECT_EQ(c.left, names_of(directory));
    EXPECT_EQ(c.left, names_backwards(directory));

    // Both ends are still right: a new entry goes after the last one.
    directory->AddEntry(pool.MakeEntry(directory, "z"));
    Names expected = c.left;
    expected.push_back("z");
    EXPECT_EQ(expected, names_of(directory));
    EXPECT_EQ(expected, names_backwards(directory));
  }
}

TEST_F(DirectoryListTest, BaseCountFollowsTheDotEntry) {
  HeldEntry* dotdot = Add("..");
  HeldEntry* other = Add("x");
  EXPECT_EQ(0, fDirectory->BaseReferenceCount());
  HeldEntry* dot = Add(".");
  EXPECT_EQ(1, fDirectory->BaseReferenceCount());
  fDirectory->RemoveEntry(dotdot);
  fDirectory->RemoveEntry(other);
  EXPECT_EQ(1, fDirectory->BaseReferenceCount());
  fDirectory->RemoveEntry(dot);
  EXPECT_EQ(0, fDirectory->BaseReferenceCount());
  EXPECT_EQ(nullptr, fDirectory->GetFirstEntry());
}

TEST_F(DirectoryListTest, DotEntryDoesNotKeepItsDirectoryAlive) {
  HeldEntry* dot = Add(".");
  dot->SetNode(fDirectory);
  EXPECT_EQ(2, fDirectory->CountReferences());
  EXPECT_EQ(nullptr, fDirectory->GetEntry());

  // The creator's reference goes; the "." entry's link is all that is left.
  EXPECT_TRUE(fDirectory->RemoveReference());
  EXPECT_EQ(1, fDirectory->UnreferencedCount());
  EXPECT_EQ(1, fDirectory->CountReferences());
}

TEST_F(DirectoryListTest, RemovingAnEntryOfAnotherDirectoryChangesNothing) {
  HeldDirectory* other = fPool.MakeNode<HeldDirectory>(
      fake_stat(kFakeDevice, 3, S_IFDIR));
  // A "." entry is used because a wrong removal would then upset a base count as well as a list.
  HeldEntry* foreign = fPool.MakeEntry(other, ".");
  other->AddEntry(foreign);
  Add("a");

  fDirectory->RemoveEntry(foreign);
  EXPECT_EQ(std::vector<std::string>{"."}, names_of(other));
  EXPECT_EQ(std::vector<std::string>{"a"}, names_of(fDirectory));
  // Still the reference from its making and the one held by the other directory's list.
  EXPECT_EQ(2, foreign->CountReferences());
  EXPECT_EQ(0, fDirectory->BaseReferenceCount());
  EXPECT_EQ(1, other->BaseReferenceCount());
}

TEST_F(DirectoryListTest, ReadingWithoutAPathFails) {
  // A directory that no file system has is found neither by its watch nor
  // by a path.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, fDirectory->ReadAllEntries());
  // The failure to open returns before the directory is marked complete, so it is not mistaken for
  // an empty one.
  EXPECT_FALSE(fDirectory->IsComplete());
}

// Directories cached through the real root, in a fresh tree.
class DirectoryTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(B_OK, init_node_manager()); }
  // Runs also when an ASSERT leaves a test early, so a failure injected there does not reach the
  // next test.
  void TearDown() override { platform::clear_failures(); }

  NodeManager* Manager() RETURN_CAPABILITY(NodeManager::GetDefault()) {
    return NodeManager::GetDefault();
  }

  Directory* CachedDirectory(const std::string& path)
      REQUIRES(NodeManager::GetDefault()) {
    Entry* entry;
    if (walk(path, &entry) != B_OK)
      return nullptr;
    return dynamic_cast<Directory*>(entry->GetNode());
  }

  // The same key that FindEntry builds. With it a test can ask the manager whether a name is
  // cached without causing it to be cached.
  entry_ref KeyIn(const Node* directory, const char* name) {
    node_ref ref = directory->GetNodeRef();
    return entry_ref(ref.device, ref.node, name);
  }

  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
};

TEST_F(DirectoryTest, FindEntryOfAMissingName) {
  BAutolock lock(Manager());
  Directory* directory = CachedDirectory(fTree.Root());
  ASSERT_NE(nullptr, directory);
  Entry* sentinel = directory->GetEntry();

  Entry* entry = sentinel;
  EXPECT_EQ(B_ENTRY_NOT_FOUND, directory->FindEntry("missing", &entry));
  EXPECT_EQ(sentinel, entry);
  EXPECT_EQ(nullptr, Manager()->GetEntry(KeyIn(directory, "missing")));

  ASSERT_EQ(B_OK, directory->ReadAllEntries());
  int64 lstats = platform::call_count(Call::kLstat);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, directory->FindEntry("missing", &entry));
  EXPECT_EQ(nullptr, entry);
  EXPECT_EQ(lstats, platform::call_count(Call::kLstat));
}

TEST_F(DirectoryTest, FindEntryOfDotAndDotDot) {
  fTree.MakeDirectory("d");
  BAutolock lock(Manager());
  // Kept for the check that ".." of "d" leads to this very object and not to a second node for the
  // same directory.
  Directory* parent = CachedDirectory(fTree.Root());
  Directory* directory = CachedDirectory(fTree.Path("d"));
  ASSERT_NE(nullptr, directory);
  Entry* dot;
  Entry* dotdot;
  ASSERT_EQ(B_OK, directory->FindEntry(".", &dot));
  ASSERT_EQ(B_OK, directory->FindEntry("..", &dotdot));
  EXPECT_EQ(directory, dot->GetNode());
  EXPECT_EQ(parent, dotdot->GetNode());
  // Looking up "." adds a link to the same node but must not replace "d" as its primary entry.
  EXPECT_STREQ("d", directory->GetEntry()->GetName());
  // Caching "." listed it in the directory, which raised the base count to 1.
  EXPECT_EQ(1, directory->BaseReferenceCount());
}

TEST_F(DirectoryTest, ReadAllEntriesListsEveryNameOnce) {
  for (const char* name : {"a", "b", "c"})
    fTree.MakeFile(name);
  fTree.MakeDirectory("s");
  fTree.MakeLink("a", "l");
  // The order in which the file system yields the names.
  std::vector<std::string> yielded;
  platform::DIR* dir = platform::opendir(fTree.Root().c_str());
  ASSERT_NE(nullptr, dir);
  while (platform::dirent* record = platform::readdir(dir))
    yielded.push_back(record->d_name);
  platform::closedir(dir);

  BAutolock lock(Manager());
  Directory* directory = CachedDirectory(fTree.Root());
  ASSERT_NE(nullptr, directory);
  Entry* b;
  ASSERT_EQ(B_OK, directory->FindEntry("b", &b));

  ASSERT_EQ(B_OK, directory->ReadAllEntries());
  EXPECT_TRUE(directory->IsComplete());
  std::vector<std::string> expected = {"b"};
  for (const std::string& name : yielded) {
    if (name != "b")
      expected.push_back(name);
  }
  EXPECT_EQ(expected, names_of(directory));
  EXPECT_EQ(expected, names_backwards(directory));
  EXPECT_EQ(1, directory->BaseReferenceCount());
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = entry->GetNext()) {
    EXPECT_EQ(directory, entry->GetParent());
    EXPECT_NE(nullptr, entry->GetNode()) << entry->GetName();
    EXPECT_EQ(entry, Manager()->GetEntry(KeyIn(directory, entry->GetName())));
  }

  // Complete: nothing is read again.
  int64 opens = platform::call_count(Call::kOpendir);
  int64 lstats = platform::call_count(Call::kLstat);
  EXPECT_EQ(B_OK, directory->ReadAllEntries());
  EXPECT_EQ(expected, names_of(directory));
  Entry* entry;
  EXPECT_EQ(B_OK, directory->FindEntry("c", &entry));
  EXPECT_EQ(opens, platform::call_count(Call::kOpendir));
  EXPECT_EQ(lstats, platform::call_count(Call::kLstat));
}

TEST_F(DirectoryTest, RootListingHasNoDotEntry) {
  BAutolock lock(Manager());
  Directory* root = Manager()->GetRootDirectory();
  ASSERT_EQ(B_OK, root->ReadAllEntries());
  EXPECT_TRUE(root->IsComplete());
  std::vector<std::string> names = names_of(root);
  // The root is reached through an entry of its own from which walk starts, and that entry is not
  // in the list.
  EXPECT_EQ(0, std::count(names.begin(), names.end(), "."));
  EXPECT_EQ(1, std::count(names.begin(), names.end(), ".."));
  // AddEntry raises the base count for a listed ".", and here none is listed.
  EXPECT_EQ(0, root->BaseReferenceCount());
  Entry* dotdot;
  ASSERT_EQ(B_OK, root->FindEntry("..", &dotdot));
  // The parent of the root is the root itself.
  EXPECT_EQ(root, dotdot->GetNode());
}

TEST_F(DirectoryTest, FailedOpenLeavesTheDirectoryIncomplete) {
  fTree.MakeFile("a");
  BAutolock lock(Manager());
  Directory* directory = CachedDirectory(fTree.Root());
  ASSERT_NE(nullptr, directory);

  platform::inject_failure(Call::kOpendir, B_PERMISSION_DENIED);
  EXPECT_EQ(B_PERMISSION_DENIED, directory->ReadAllEntries());
  EXPECT_FALSE(directory->IsComplete());
  EXPECT_EQ(nullptr, directory->GetFirstEntry());

  EXPECT_EQ(B_OK, directory->ReadAllEntries());
  EXPECT_TRUE(directory->IsComplete());
  std::vector<std::string> names = names_of(directory);
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "a"));
}

TEST_F(DirectoryTest, NamesThatFailAreNotCached) {
  fTree.MakeFile("a");
  fTree.MakeFile("b");
  BAutolock lock(Manager());
  Directory* directory = CachedDirectory(fTree.Root());
  ASSERT_NE(nullptr, directory);

  // Every lstat fails: no name is cached, and the directory is not taken
  // as read in full, so the next reading finds them. The listing says so:
  // it must not answer B_OK without the names.
  platform::inject_failure(Call::kLstat, B_IO_ERROR, 100);
  // The listing goes on past names that fail but returns the first error it met.
  EXPECT_EQ(B_IO_ERROR, directory->ReadAllEntries());
  platform::clear_failures();
  EXPECT_FALSE(directory->IsComplete());
  std::vector<std::string> names = names_of(directory);
  EXPECT_EQ(0, std::count(names.begin(), names.end(), "a"));

  // The directory was not marked complete, so this call reads the file system again instead of
  // returning at once.
  ASSERT_EQ(B_OK, directory->ReadAllEntries());
  EXPECT_TRUE(directory->IsComplete());
  names = names_of(directory);
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "a"));
  EXPECT_EQ(1, std::count(names.begin(), names.end(), "b"));
}

// At an exhausted watch budget (fs.inotify.max_user_watches) the
// subdirectories that cannot be watched are cached unwatched: the listing
// is whole, and a path through or at one of them is left to the kernel
// (B_NOT_CACHED), never answered from a node no change reaches. The files
// of a watched directory need no watch of their own and answer. Once
// watches can be had again, the next try watches them.
TEST_F(DirectoryTest, ExhaustedWatchBudgetLeavesSubdirectoriesToTheKernel) {
  for (int i = 0; i < 4; i++)
    fTree.MakeDirectory("d" + std::to_string(i) + "/below");
  fTree.MakeDirectory("files");
  for (int i = 0; i < 50; i++)
    fTree.MakeFile("files/f" + std::to_string(i));
  fTree.MakeFile("top");
  BAutolock lock(Manager());
  Directory* directory = CachedDirectory(fTree.Root());
  ASSERT_NE(nullptr, directory);
  Directory* files = CachedDirectory(fTree.Path("files"));
  ASSERT_NE(nullptr, files);

  platform::inject_failure(Call::kAddWatch, B_NO_MORE_FDS, 1000000);
  for (int attempt = 0; attempt < 2; attempt++) {
    ASSERT_EQ(B_OK, directory->ReadAllEntries()) << attempt;
    EXPECT_TRUE(directory->IsComplete());
  }
  std::vector<std::string> names = names_of(directory);
  for (const char* name : {"d0", "d1", "d2", "d3", "files", "top"})
    EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name;
  PathResolver resolver;
  Node* node = nullptr;
  for (int i = 0; i < 4; i++) {
    std::string d = fTree.Path("d" + std::to_string(i));
    EXPECT_EQ(B_NOT_CACHED, resolver.FindNode(d.c_str(), true, &node)) << d;
    EXPECT_EQ(B_NOT_CACHED,
              resolver.FindNode((d + "/below").c_str(), true, &node));
  }
  ASSERT_EQ(B_OK, files->ReadAllEntries());
  EXPECT_EQ(52u, names_of(files).size());
  Entry* entry;
  EXPECT_EQ(B_OK, walk(fTree.Path("top"), &entry));
  EXPECT_EQ(B_OK, resolver.FindNode(fTree.Path("files/f7").c_str(), true,
                                    &node));

  platform::clear_failures();
  ASSERT_EQ(B_OK, walk(fTree.Path("d0"), &entry));
  EXPECT_TRUE(entry->GetNode()->WatchAgain());
  EXPECT_TRUE(entry->GetNode()->IsWatched());
  EXPECT_EQ(B_OK, resolver.FindNode(fTree.Path("d0/below").c_str(), true,
                                    &node));
}

// A served file (one link, watched through its directory) that gains a
// second link in a directory nobody watches needs a watch of its own;
// when none can be had, the reading that finds the link leaves it
// unwatched, and the kernel answers for it until a watch can be had.
TEST_F(DirectoryTest, ASecondLinkWithoutAWatchLeavesTheFileToTheKernel) {
  fTree.MakeDirectory("served");
  fTree.MakeDirectory("elsewhere");
  fTree.MakeFile("served/f");
  BAutolock lock(Manager());
  Directory* served = CachedDirectory(fTree.Path("served"));
  ASSERT_NE(nullptr, served);
  ASSERT_EQ(B_OK, served->ReadAllEntries());
  Entry* entry;
  ASSERT_EQ(B_OK, walk(fTree.Path("served/f"), &entry));
  Node* file = entry->GetNode();
  ASSERT_TRUE(file->IsWatched());
  ASSERT_TRUE(file->IsStatValid());

  ASSERT_EQ(0, link(fTree.Path("served/f").c_str(),
                    fTree.Path("elsewhere/f").c_str()));
  platform::inject_failure(Call::kAddWatch, B_NO_MORE_FDS, 1000000);
  EXPECT_TRUE(file->RereadStat());
  EXPECT_FALSE(file->IsWatched());
  EXPECT_FALSE(file->IsStatValid());
  PathResolver resolver;
  Node* node = nullptr;
  const std::string path = fTree.Path("served/f");
  EXPECT_EQ(B_NOT_CACHED, resolver.FindNode(path.c_str(), true, &node));
  // The walk's next try fails as long as no watch can be had.
  EXPECT_FALSE(file->WatchAgain());

  platform::clear_failures();
  EXPECT_TRUE(file->WatchAgain());
  ASSERT_EQ(B_OK, resolver.FindNode(path.c_str(), true, &node));
  platform::full_stat st;
  ASSERT_EQ(B_OK, node->GetStat(&st));
  EXPECT_EQ(2u, st.st_nlink);
}

TEST_F(DirectoryTest, NamesRemovedDuringTheReadLeaveItComplete) {
  fTree.MakeFile("a");
  BAutolock lock(Manager());
  Directory* directory = CachedDirectory(fTree.Root());
  ASSERT_NE(nullptr, directory);

  // As for a name removed between readdir and its lookup.
  platform::inject_failure(Call::kLstat, B_ENTRY_NOT_FOUND, 100);
  // A name that is gone is not an error, unlike the B_IO_ERROR of NamesThatFailAreNotCached: the
  // listing succeeds and is whole without it.
  EXPECT_EQ(B_OK, directory->ReadAllEntries());
  platform::clear_failures();
  EXPECT_TRUE(directory->IsComplete());
  std::vector<std::string> names = names_of(directory);
  EXPECT_EQ(0, std::count(names.begin(), names.end(), "a"));
}

// A directory that loses its primary entry while entries below it are
// cached and no cached subdirectory holds it: it goes, and so do they.
class DirectoryDestructionTest : public DirectoryTest {
 protected:
  void SetUp() override {
    // The base class goes first, since it initialises the node manager.
    DirectoryTest::SetUp();
    fTree.MakeDirectory("d");
    fTree.MakeFile("d/f1");
    fTree.MakeFile("d/f2");
    // The target of the move in one of the tests. No test looks it up, so it stays uncached.
    fTree.MakeDirectory("u");
  }

  // What was cached, noted as identities and keys and not as pointers, so that it can still be
  // asked for after the objects are destroyed.
  struct Cached {
    node_ref directory;
    std::vector<node_ref> nodes;
    std::vector<entry_ref> entries;
  };

  // Caches the tree's "d" completely.
  bool CacheD(Cached* cached) REQUIRES(NodeManager::GetDefault()) {
    Directory* directory = CachedDirectory(fTree.Path("d"));
    if (directory == nullptr || directory->ReadAllEntries() != B_OK)
      return false;
    cached->directory = directory->GetNodeRef();
    for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
         entry = entry->GetNext()) {
      cached->entries.push_back(entry->GetEntryRef());
      if (!platform::is_dot_or_dotdot(entry->GetName()))
        cached->nodes.push_back(entry->GetNode()->GetNodeRef());
    }
    return cached->entries.size() == 4 && cached->nodes.size() == 2;
  }

  bool Gone(const Cached& cached) REQUIRES(NodeManager::GetDefault()) {
    if (Manager()->GetNode(cached.directory) != nullptr)
      return false;
    for (const node_ref& ref : cached.nodes) {
      if (Manager()->GetNode(ref) != nullptr)
        return false;
    }
    for (const entry_ref& ref : cached.entries) {
      if (Manager()->GetEntry(ref) != nullptr)
        return false;
    }
    return true;
  }
};

TEST_F(DirectoryDestructionTest, RemovingItsEntryDestroysItsEntries) {
  BAutolock lock(Manager());
  Cached cached;
  ASSERT_TRUE(CacheD(&cached));
  Directory* parent = CachedDirectory(fTree.Root());
  Entry* entry = CachedDirectory(fTree.Path("d"))->GetEntry();
  int32 parentCount = parent->CountReferences();

  Manager()->RemoveEntry(entry);
  EXPECT_TRUE(Gone(cached));
  EXPECT_EQ(nullptr, Manager()->GetEntry(KeyIn(parent, "d")));
  // Its ".." entry let go of the parent.
  EXPECT_EQ(parentCount - 1, parent->CountReferences());
  EXPECT_EQ(parent, CachedDirectory(fTree.Root()));
}

TEST_F(DirectoryDestructionTest, MoveIntoAnUncachedDirectoryDestroysIt) {
  Cached cached;
  {
    // The lock is held in this block only: it has to be free when the notification of the move is
    // handled.
    BAutolock lock(Manager());
    ASSERT_TRUE(CacheD(&cached));
  }
  // No cached directory stands for "u", so the cache can take "d" out of its old place but has no
  // list to put it in.
  fTree.Rename("d", "u/d");
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        // Taken anew for each try and released in between, which leaves the manager room to handle
        // the move.
        BAutolock lock(Manager());
        return Gone(cached);
      },
      testsupport::kPatience, std::chrono::milliseconds(10)));
}

TEST_F(DirectoryDestructionTest, ParentHeldOnlyByItsChildGoesWithIt) {
  // "d" loses its primary entry but stays, held by "d/s/..".
  fTree.MakeDirectory("d/s");
  BAutolock lock(Manager());
  Directory* d = CachedDirectory(fTree.Path("d"));
  Directory* s = CachedDirectory(fTree.Path("d/s"));
  ASSERT_NE(nullptr, s);
  ASSERT_EQ(B_OK, s->ReadAllEntries());
  ASSERT_EQ(B_OK, d->ReadAllEntries());
  node_ref dRef = d->GetNodeRef();
  node_ref sRef = s->GetNodeRef();
  Manager()->RemoveEntry(d->GetEntry());
  ASSERT_EQ(d, Manager()->GetNode(dRef));
  EXPECT_EQ(nullptr, d->GetEntry());
  // A directory is found where it is, also without its primary entry (its
  // names lost with lost events), and so is every node below it.
  std::string path;
  ASSERT_EQ(B_OK, d->GetPath(path));
  EXPECT_EQ(fTree.Path("d"), path);
  ASSERT_EQ(B_OK, s->GetPath(path));
  EXPECT_EQ(fTree.Path("d/s"), path);
  Entry* file = nullptr;
  ASSERT_EQ(B_OK, d->FindEntry("f1", &file));
  file->GetNode()->MarkStatInvalid();
  platform::stat st;
  EXPECT_EQ(B_OK, file->GetNode()->GetStat(&st));

  Manager()->RemoveEntry(s->GetEntry());
  EXPECT_EQ(nullptr, Manager()->GetNode(sRef));
  EXPECT_EQ(nullptr, Manager()->GetNode(dRef));
  EXPECT_EQ(nullptr, Manager()->GetEntry(entry_ref(dRef.device, dRef.node, "s")));
  EXPECT_EQ(nullptr, Manager()->GetEntry(entry_ref(dRef.device, dRef.node, "f1")));
  EXPECT_EQ(nullptr, Manager()->GetEntry(entry_ref(sRef.device, sRef.node, "..")));
}

}  // namespace

namespace {

// Files changed, over and over, while their directory is read for the
// first time. A change made after the read took a file's record and
// reported before the file had a watch reaches no watch; the read must
// still leave every record as the file system has it once the reports of
// the changes are in, well before the background reading again would come
// to them.
TEST_F(DirectoryTest, ChangesMadeWhileTheDirectoryIsFirstReadAreNotLost) {
  const int kFiles = 1500;
  fTree.MakeDirectory("busy");
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; i++) {
    paths.push_back(fTree.Path("busy/f" + std::to_string(i)));
    fTree.MakeFile("busy/f" + std::to_string(i));
  }
  Directory* directory;
  {
    BAutolock lock(Manager());
    directory = CachedDirectory(fTree.Path("busy"));
    ASSERT_NE(nullptr, directory);
    directory->AddReference();
  }
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (mode_t mode = 0600; !stop.load(); mode ^= 0044) {
      for (const std::string& path : paths) {
        if (stop.load())
          break;
        ::chmod(path.c_str(), mode);
      }
    }
  });
  {
    BAutolock lock(Manager());
    EXPECT_EQ(B_OK, directory->ReadAllEntries());
  }
  stop = true;
  changer.join();

  Manager()->WaitForReportedChanges();
  BAutolock lock(Manager());
  int wrong = 0;
  for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
       entry = entry->GetNext()) {
    if (platform::is_dot_or_dotdot(entry->GetName()))
      continue;
    platform::full_stat cached;
    platform::full_stat actual;
    ASSERT_EQ(B_OK, entry->GetNode()->GetStat(&cached));
    ASSERT_EQ(0, platform::lstat(fTree.Path(std::string("busy/") +
                                            entry->GetName()).c_str(),
                                 &actual));
    if (cached.st_mode != actual.st_mode)
      wrong++;
  }
  EXPECT_EQ(0, wrong) << "of " << kFiles << " records";
  directory->RemoveReference();
}

}  // namespace
