#include "server/StatPublisher.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/ManagerTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/base/FileSystem.h"
#include "platform/base/Seams.h"
#include "platform/kernel/SharedMemory.h"
#include "platform/kit/Autolock.h"
#include "server/RequestHandlers.h"
#include "testsupport/Polling.h"
#include "testsupport/ScratchTree.h"
#include "wire/Protocol.h"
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

void ask(int32 command, const std::string& path) {
  ostrevel_request request = {};
  request.command = command;
  strncpy(request.path, path.c_str(), sizeof(request.path) - 1);
  std::vector<uint8> reply;
  BAutolock locker(NodeManager::GetDefault());
  if (command == kStatCommand)
    make_stat_reply(request, &reply);
  else
    make_read_dir_reply(request, &reply);
}

void list(const std::string& directory) {
  ask(kReadDirCommand, directory);
}

// A table with no slot left is replaced by one with twice as many: every
// cached name stays published, long names' continuation slots included,
// and a reader of the table it replaced is told it ended.
TEST(StatPublisherTest, FullTableGrowsIntoACopy) {
  manager_test::InitManagerOnce();
  testsupport::ScratchTree tree(testsupport::ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  std::vector<std::string> paths;
  for (int d = 0; d < 3; d++) {
    const std::string directory = "d" + std::to_string(d);
    tree.MakeDirectory(directory);
    for (int f = 0; f < 60; f++) {
      // Every fourth name takes continuation slots.
      const std::string name = f % 4 == 0
                                   ? "a-name-longer-than-a-slot-holds-" +
                                         std::to_string(f)
                                   : "f" + std::to_string(f);
      tree.MakeFile(directory + "/" + name, "x");
      paths.push_back(tree.Path(directory + "/" + name));
    }
  }

  StatPublisher publisher;
  {
    BAutolock locker(NodeManager::GetDefault());
    ASSERT_EQ(publisher.Start(NodeManager::GetDefault(), 64), B_OK);
  }
  Reader first;
  map_current(publisher, &first);
  for (int d = 0; d < 3; d++)
    list(tree.Path("d" + std::to_string(d)));
  {
    BAutolock locker(NodeManager::GetDefault());
    EXPECT_GE(publisher.Capacity(), 256u);
  }
  EXPECT_TRUE(first.table.HasEnded());

  Reader grown;
  map_current(publisher, &grown);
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
    EXPECT_EQ(grown.table.Lookup(tree.Path("d1/absent").c_str(), &absent),
              B_ENTRY_NOT_FOUND);
  }
  publisher.Stop();
  EXPECT_TRUE(grown.table.HasEnded());
}

// A growth the system has no memory for leaves the table as it was, full:
// the names it has no slot for are not published (their paths are asked),
// and the copy is not tried again at each of them, only a while later.
TEST(StatPublisherTest, FailedGrowthIsNotRetriedAtEveryName) {
  manager_test::InitManagerOnce();
  testsupport::ScratchTree tree(testsupport::ScratchTree::kUntilExit);
  ASSERT_TRUE(tree.IsValid());
  std::vector<std::string> paths;
  for (int d = 0; d < 2; d++) {
    tree.MakeDirectory("d" + std::to_string(d));
    for (int f = 0; f < 80; f++) {
      const std::string name = "d" + std::to_string(d) + "/f" +
                               std::to_string(f);
      tree.MakeFile(name, "x");
      paths.push_back(tree.Path(name));
    }
  }
  StatPublisher publisher;
  {
    BAutolock locker(NodeManager::GetDefault());
    ASSERT_EQ(publisher.Start(NodeManager::GetDefault(), 64), B_OK);
  }
  platform::reset_call_counts();
  platform::inject_failure(platform::Call::kCreateSharedMemory, B_NO_MEMORY);
  list(tree.Path("d0"));
  EXPECT_EQ(platform::call_count(platform::Call::kCreateSharedMemory), 1);
  {
    BAutolock locker(NodeManager::GetDefault());
    EXPECT_EQ(publisher.Capacity(), 64u);
  }
  Reader full;
  map_current(publisher, &full);
  size_t published = 0;
  for (size_t i = 0; i < 80; i++) {
    platform::full_stat st = {};
    BAutolock locker(NodeManager::GetDefault());
    published += full.table.Lookup(paths[i].c_str(), &st) == B_OK ? 1 : 0;
  }
  EXPECT_GT(published, 0u);
  EXPECT_LT(published, 64u);

  // Later, the table grows at the next name that needs a slot: a name
  // cached anew (the ones it had no slot for wait for their next change).
  int late = 0;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        const std::string name = "d1/late" + std::to_string(late++);
        tree.MakeFile(name, "x");
        ask(kStatCommand, tree.Path(name));
        BAutolock locker(NodeManager::GetDefault());
        return publisher.Capacity() > 64;
      },
      testsupport::kPatience, std::chrono::milliseconds(50)));
  EXPECT_LE(platform::call_count(platform::Call::kCreateSharedMemory), 2);
  EXPECT_TRUE(full.table.HasEnded());
  publisher.Stop();
  platform::clear_failures();
}

}  // namespace
