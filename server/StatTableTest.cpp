#include "server/StatTable.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/FileDescriptor.h"
#include "platform/kernel/SharedMemory.h"

namespace {

platform::stat make_record(int64 ino, uint32 mode = 0100644) {
  platform::stat record = {};
  record.st_dev = 3;
  record.st_ino = ino;
  record.st_mode = mode;
  record.st_size = ino * 7;
  return record;
}

// A writer's table in shared memory, and a reader's read-only mapping of it.
class StatTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fMemory.Create("stat-table", StatTable::RegionSize(8192)),
              B_OK);
    ASSERT_EQ(fWriter.Format(fMemory.Address(), fMemory.Size(), 77), B_OK);
    ASSERT_EQ(fMapped.MapReadOnly(platform::FileDescriptor(
                  dup(fMemory.Descriptor()))), B_OK);
    ASSERT_EQ(fReader.Attach(fMapped.Address(), fMapped.Size()), B_OK);
  }

  uint32 Add(uint32 parent, const char* name, StatTable::Kind kind,
             int64 ino) {
    uint32 slot = fWriter.Allocate();
    EXPECT_NE(slot, StatTable::kNoSlot);
    platform::stat record = make_record(
        ino, kind == StatTable::kDirectory ? 040755 : 0100644);
    fWriter.Link(slot, parent, name, kind, &record);
    return slot;
  }

  // The inode number the reader answers for `path`, -1 for a miss.
  int64 Find(const char* path) {
    platform::stat record = make_record(-1);
    if (fReader.Lookup(path, &record) != B_OK)
      return -1;
    return record.st_ino;
  }

  platform::SharedMemory fMemory;
  platform::SharedMemory fMapped;
  StatTable fWriter;
  StatTable fReader;
};

TEST_F(StatTableTest, WalksPathsAsTheResolverDoes) {
  platform::stat root = make_record(2, 040755);
  fWriter.SetRecord(StatTable::kRootSlot, &root);
  uint32 a = Add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  Add(a, "b", StatTable::kFile, 11);
  Add(a, std::string(StatTable::kMaxNameLength, 'n').c_str(),
      StatTable::kFile, 12);
  uint32 tooLong = fWriter.Allocate();
  fWriter.Link(tooLong, a,
               std::string(StatTable::kMaxNameLength + 1, 'n').c_str(),
               StatTable::kFile, &root);

  const std::string longest = "/a/" + std::string(52, 'n');
  const std::string longer = "/a/" + std::string(53, 'n');
  struct Case {
    const char* path;
    int64 ino;
  } cases[] = {
      {"/", 2},         {"/a", 10},       {"/a/b", 11},  {"//a///b", 11},
      {"/a/b/", 11},    {longest.c_str(), 12},           {longer.c_str(), -1},
      {"/a/./b", -1},   {"/a/../a/b", -1}, {"/.", -1},   {"a/b", -1},
      {"", -1},         {"/a/c", -1},     {"/b", -1},    {"/a/b/c", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Find(c.path), c.ino) << c.path;
}

TEST_F(StatTableTest, StaleUnlinkedAndMovedNamesAreMisses) {
  uint32 a = Add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  uint32 b = Add(a, "b", StatTable::kFile, 11);
  ASSERT_EQ(Find("/a/b"), 11);
  EXPECT_EQ(Find("/"), -1);  // the root's record was never published

  fWriter.SetRecord(b, nullptr);
  EXPECT_EQ(Find("/a/b"), -1);
  platform::stat fresh = make_record(11);
  fWriter.SetRecord(b, &fresh);
  EXPECT_EQ(Find("/a/b"), 11);

  // A stale directory still leads to its names.
  fWriter.SetRecord(a, nullptr);
  EXPECT_EQ(Find("/a"), -1);
  EXPECT_EQ(Find("/a/b"), 11);

  // Moved: every name below goes along, none stays at the old path.
  platform::stat dir = make_record(10, 040755);
  fWriter.Link(a, StatTable::kRootSlot, "z", StatTable::kDirectory, &dir);
  EXPECT_EQ(Find("/a/b"), -1);
  EXPECT_EQ(Find("/z/b"), 11);

  // Unlinked, the directory hides its names; linked again, it shows them.
  fWriter.Unlink(a);
  EXPECT_EQ(Find("/z/b"), -1);
  fWriter.Link(a, StatTable::kRootSlot, "y", StatTable::kDirectory, &dir);
  EXPECT_EQ(Find("/y/b"), 11);

  // A file is no directory, whatever names claim to lie below it.
  uint32 file = Add(StatTable::kRootSlot, "f", StatTable::kFile, 20);
  Add(file, "g", StatTable::kFile, 21);
  EXPECT_EQ(Find("/f/g"), -1);
}

TEST_F(StatTableTest, FreedSlotsAreReusedAndAFullTableSaysSo) {
  std::vector<uint32> slots;
  for (int i = 0; i < 100; i++) {
    slots.push_back(Add(StatTable::kRootSlot, ("n" + std::to_string(i)).c_str(),
                        StatTable::kFile, 100 + i));
  }
  EXPECT_EQ(fWriter.UsedSlots(), 101u);
  for (uint32 slot : slots)
    fWriter.Free(slot);
  EXPECT_EQ(Find("/n5"), -1);
  EXPECT_EQ(fWriter.LiveSlots(), 1u);
  for (int i = 0; i < 100; i++)
    Add(StatTable::kRootSlot, ("m" + std::to_string(i)).c_str(),
        StatTable::kFile, 300 + i);
  EXPECT_EQ(fWriter.UsedSlots(), 101u);
  EXPECT_EQ(Find("/m99"), 399);

  StatTable small;
  std::vector<uint64> words(StatTable::RegionSize(2) / 8);
  ASSERT_EQ(small.Format(words.data(), words.size() * 8, 1), B_OK);
  EXPECT_NE(small.Allocate(), StatTable::kNoSlot);
  EXPECT_EQ(small.Allocate(), StatTable::kNoSlot);
}

TEST_F(StatTableTest, GrowsItsBucketsAndFindsEveryName) {
  uint32 dir = Add(StatTable::kRootSlot, "d", StatTable::kDirectory, 5);
  const int kCount = 6000;
  for (int i = 0; i < kCount; i++)
    Add(dir, std::to_string(i).c_str(), StatTable::kFile, 1000 + i);
  for (int i = 0; i < kCount; i += 7)
    ASSERT_EQ(Find(("/d/" + std::to_string(i)).c_str()), 1000 + i);
}

TEST_F(StatTableTest, AttachRefusesWhatIsNotATable) {
  StatTable reader;
  std::vector<uint64> zeros(StatTable::kHeaderSize / 8 * 2, 0);
  EXPECT_EQ(reader.Attach(zeros.data(), zeros.size() * 8), B_BAD_DATA);
  EXPECT_EQ(reader.Attach(fMapped.Address(), StatTable::kHeaderSize),
            B_BAD_DATA);
  platform::stat record;
  EXPECT_EQ(reader.Lookup("/", &record), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(fReader.Generation(), 77u);
  EXPECT_FALSE(fReader.HasEnded());
  fWriter.MarkEnded();
  EXPECT_TRUE(fReader.HasEnded());
}

// The writer keeps changing one path's meaning and record while readers
// look it up: every answer a reader gets is one the writer published, whole.
// Run under ThreadSanitizer, this is also the check that the protocol has
// no data race.
TEST_F(StatTableTest, ReadersNeverSeeATornRecordOrAnOldMeaning) {
  uint32 a = Add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  uint32 b = Add(StatTable::kRootSlot, "b", StatTable::kDirectory, 20);

  // In a record of version v every field is derived from v; a version lives
  // under /a when even, under /b when odd.
  auto record_of = [](int64 version) {
    platform::stat record = {};
    record.st_ino = version;
    record.st_size = version * 3;
    record.st_mtime = static_cast<int32>(version * 5);
    record.st_nlink = static_cast<int32>(version % 1000);
    record.st_mode = 0100644;
    return record;
  };
  uint32 file = fWriter.Allocate();
  platform::stat first = record_of(0);
  fWriter.Link(file, a, "f", StatTable::kFile, &first);
  // At least kVersions changes, and on until the readers have had a share
  // of answers (a loaded machine may start them late), within a bound.
  const int64 kVersions = 20000;
  const int64 kMaxVersions = 20000000;
  const int64 kMinHits = 1000;
  std::atomic<bool> done{false};
  std::atomic<int64> hits{0};
  std::atomic<int64> bad{0};

  auto reader = [&] {
    while (!done.load(std::memory_order_relaxed)) {
      for (const char* path : {"/a/f", "/b/f"}) {
        platform::stat record;
        if (fReader.Lookup(path, &record) != B_OK)
          continue;
        hits.fetch_add(1, std::memory_order_relaxed);
        int64 v = record.st_ino;
        bool whole = record.st_size == v * 3 &&
                     record.st_mtime == static_cast<int32>(v * 5) &&
                     record.st_nlink == static_cast<int32>(v % 1000);
        bool placed = (path[1] == 'a') == (v % 2 == 0);
        if (!whole || !placed)
          bad.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++)
    readers.emplace_back(reader);

  for (int64 v = 2; v < kMaxVersions && (v < kVersions ||
                                         hits.load() < kMinHits); v++) {
    platform::stat record = record_of(v);
    fWriter.Link(file, v % 2 == 0 ? a : b, "f", StatTable::kFile, &record);
    if (v % 3 == 0)
      fWriter.SetRecord(file, nullptr);
    if (v % 3 == 0)
      fWriter.SetRecord(file, &record);
    // Growth while readers walk.
    if (v % 4000 == 0 && v <= 16000) {
      for (int i = 0; i < 1500; i++)
        Add(b, ("g" + std::to_string(v + i)).c_str(), StatTable::kFile, 7);
    }
  }
  done = true;
  for (std::thread& thread : readers)
    thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(hits.load(), kMinHits);
}

}  // namespace
