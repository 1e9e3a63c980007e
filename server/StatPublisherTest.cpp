#include "server/StatPublisher.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/Directory.h"
#include "manager/ManagerTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/base/FileSystem.h"
#include "platform/base/Seams.h"
#include "platform/kernel/SharedMemory.h"
#include "platform/kit/Autolock.h"
#include "testsupport/Polling.h"
#include "testsupport/ScratchTree.h"
#include "wire/StatTable.h"

namespace {

// A reader's mapping of the table the publisher shares now.
struct Reader {
  platform::SharedMemory mapping;
  StatTable table;
};

void map_current(StatPublisher& publisher, Reader* reader) {
  platform::FileDescriptor memory;
  uint64 generation = 0;
  ASSERT_EQ(publisher.Share(&memory, &generation), B_OK);
  ASSERT_EQ(reader->mapping.MapReadOnly(std::move(memory)), B_OK);
  ASSERT_EQ(reader->table.Attach(reader->mapping.Address(),
                                 reader->mapping.Size()),
            B_OK);
  ASSERT_EQ(reader->table.Generation(), generation);
}

// Caches `path` as a stat of it would.
void cache(const std::string& path) {
  BAutolock locker(NodeManager::GetDefault());
  EXPECT_NE(manager_test::FindNode(path), nullptr) << path;
}

// Lists the directory at `path` as a listing would: whole, then complete.
void list(const std::string& path) {
  BAutolock locker(NodeManager::GetDefault());
  Directory* directory =
      dynamic_cast<Directory*>(manager_test::FindNode(path));
  ASSERT_NE(directory, nullptr) << path;
  EXPECT_EQ(directory->ReadAllEntries(), B_OK) << path;
}

// Makes `directories` directories d0, d1, ... of `files` files each, of
// which every `longEvery`th has a name longer than a slot holds; their
// paths.
std::vector<std::string> make_files(const testsupport::ScratchTree& tree,
                                    int directories, int files,
                                    int longEvery) {
  std::vector<std::string> paths;
  for (int d = 0; d < directories; d++) {
    const std::string directory = "d" + std::to_string(d);
    tree.MakeDirectory(directory);
    for (int f = 0; f < files; f++) {
      const std::string name =
          f % longEvery == 0
              ? "a-name-longer-than-a-slot-holds-" + std::to_string(f)
              : "f" + std::to_string(f);
      tree.MakeFile(directory + "/" + name, "x");
      paths.push_back(tree.Path(directory + "/" + name));
    }
  }
  return paths;
}

// A publisher of a table of kFirstSlots slots, over a fresh tree.
class StatPublisherTest : public ::testing::Test {
 protected:
  static constexpr uint32 kFirstSlots = 64;

  void SetUp() override {
    manager_test::InitManagerOnce();
    ASSERT_TRUE(fTree.IsValid());
    BAutolock locker(NodeManager::GetDefault());
    ASSERT_EQ(fPublisher.Start(NodeManager::GetDefault(), kFirstSlots),
              B_OK);
  }
  void TearDown() override {
    fPublisher.Stop();
    platform::clear_failures();
  }

  uint32 Capacity() {
    BAutolock locker(NodeManager::GetDefault());
    return fPublisher.Capacity();
  }

  testsupport::ScratchTree fTree{testsupport::ScratchTree::kUntilExit};
  StatPublisher fPublisher;
};

// A table with no slot left is replaced by one with twice as many: every
// cached name stays published, long names' continuation slots included,
// and a reader of the table it replaced is told it ended.
TEST_F(StatPublisherTest, FullTableGrowsIntoACopy) {
  // Every fourth name takes continuation slots.
  const std::vector<std::string> paths = make_files(fTree, 3, 60, 4);
  Reader first;
  map_current(fPublisher, &first);
  for (int d = 0; d < 3; d++)
    list(fTree.Path("d" + std::to_string(d)));
  EXPECT_GE(Capacity(), 4 * kFirstSlots);
  EXPECT_TRUE(first.table.HasEnded());

  Reader grown;
  map_current(fPublisher, &grown);
  EXPECT_FALSE(grown.table.HasEnded());
  {
    // The processor writes the table too, under the manager's lock.
    BAutolock locker(NodeManager::GetDefault());
    for (const std::string& path : paths) {
      platform::full_stat shared = {};
      platform::full_stat kernel = {};
      ASSERT_EQ(grown.table.Lookup(path.c_str(), &shared), B_OK) << path;
      ASSERT_EQ(platform::lstat(path.c_str(), &kernel), 0) << path;
      EXPECT_EQ(shared.st_ino, kernel.st_ino) << path;
    }
    // The directories are complete in the copy too.
    platform::full_stat absent = {};
    EXPECT_EQ(grown.table.Lookup(fTree.Path("d1/absent").c_str(), &absent),
              B_ENTRY_NOT_FOUND);
  }
  fPublisher.Stop();
  EXPECT_TRUE(grown.table.HasEnded());
}

// A growth the system has no memory for leaves the table as it was, full:
// the names it has no slot for are not published (their paths are asked),
// and the copy is not tried again at each of them, only a while later.
TEST_F(StatPublisherTest, FailedGrowthIsNotRetriedAtEveryName) {
  const std::vector<std::string> paths = make_files(fTree, 2, 80, 1000);
  platform::reset_call_counts();
  platform::inject_failure(platform::Call::kCreateSharedMemory, B_NO_MEMORY);
  list(fTree.Path("d0"));
  EXPECT_EQ(platform::call_count(platform::Call::kCreateSharedMemory), 1);
  EXPECT_EQ(Capacity(), kFirstSlots);
  Reader full;
  map_current(fPublisher, &full);
  size_t published = 0;
  for (size_t i = 0; i < 80; i++) {
    platform::full_stat st = {};
    BAutolock locker(NodeManager::GetDefault());
    published += full.table.Lookup(paths[i].c_str(), &st) == B_OK ? 1 : 0;
  }
  EXPECT_GT(published, 0u);
  EXPECT_LT(published, kFirstSlots);

  // Later, the table grows at the next name that needs a slot: a name
  // cached anew (the ones it had no slot for wait for their next change).
  int late = 0;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const std::string name = "d1/late" + std::to_string(late++);
        fTree.MakeFile(name, "x");
        cache(fTree.Path(name));
        return Capacity() > kFirstSlots;
      },
      testsupport::kPatience, std::chrono::milliseconds(50)));
  EXPECT_LE(platform::call_count(platform::Call::kCreateSharedMemory), 2);
  EXPECT_TRUE(full.table.HasEnded());
}

}  // namespace
