#include "server/StatPublisher.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager/ManagerTestSupport.h"
#include "manager/NodeManager.h"
#include "platform/base/FileSystem.h"
#include "platform/kernel/SharedMemory.h"
#include "platform/kit/Autolock.h"
#include "server/RequestHandlers.h"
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

void list(const std::string& directory) {
  ostrevel_request request = {};
  request.command = kReadDirCommand;
  strncpy(request.path, directory.c_str(), sizeof(request.path) - 1);
  std::vector<uint8> reply;
  BAutolock locker(NodeManager::GetDefault());
  make_read_dir_reply(request, &reply);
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
  publisher.Stop();
  EXPECT_TRUE(grown.table.HasEnded());
}

}  // namespace
