#include "wire/StatTable.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/FileDescriptor.h"
#include "platform/kernel/SharedMemory.h"

namespace {

platform::full_stat make_record(int64 ino, uint32 mode = 0100644) {
  platform::full_stat record = {};
  record.st_dev_minor = 3;
  record.st_ino = ino;
  record.st_mode = mode;
  record.st_size = ino * 7;
  return record;
}

// A writer's table in shared memory, and a reader's read-only mapping of it.
class StatTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(fMemory.Create("stat-table", StatTable::RegionSize(1 << 15)),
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
    platform::full_stat record = make_record(
        ino, kind == StatTable::kDirectory ? 040755 : 0100644);
    fWriter.Link(slot, parent, name, kind, &record);
    return slot;
  }

  // The inode number the reader answers for `path`, -1 for a miss.
  int64 Find(const char* path) {
    platform::full_stat record = make_record(-1);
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
  platform::full_stat root = make_record(2, 040755);
  fWriter.SetRecord(StatTable::kRootSlot, &root);
  uint32 a = Add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  Add(a, "b", StatTable::kFile, 11);
  // Names that fill their slot, spill into one continuation slot, fill it,
  // spill into more, and are as long as a name can be; and names that
  // differ from those only in a continuation slot's part, or in length.
  const std::string n = "/a/";
  const size_t lengths[] = {
      StatTable::kInlineNameLength, StatTable::kInlineNameLength + 1,
      StatTable::kSplitNameLength + StatTable::kContinuationNameLength,
      StatTable::kSplitNameLength + StatTable::kContinuationNameLength + 1,
      StatTable::kMaxNameLength};
  for (size_t i = 0; i < std::size(lengths); i++) {
    Add(a, std::string(lengths[i], 'n').c_str(), StatTable::kFile, 20 + i);
    std::string twin(lengths[i], 'n');
    twin.back() = 't';
    Add(a, twin.c_str(), StatTable::kFile, 30 + i);
  }
  uint32 tooLong = fWriter.Allocate();
  EXPECT_EQ(fWriter.Link(tooLong, a,
                         std::string(StatTable::kMaxNameLength + 1, 'n')
                             .c_str(),
                         StatTable::kFile, &root),
            B_BAD_VALUE);

  struct Case {
    std::string path;
    int64 ino;
  } cases[] = {
      {"/", 2},         {"/a", 10},       {"/a/b", 11},  {"//a///b", 11},
      // A slash after a name asks for a directory: the server says a
      // file is none.
      {"/a/b/", -1},    {"/a/b//", -1},   {"/a/", 10},   {"/a//", 10},
      {"//", 2},        {"/a/./b", -1},   {"/a/../a/b", -1}, {"/.", -1},
      {"a/b", -1},      {"", -1},         {"/a/c", -1},  {"/b", -1},
      {"/a/b/c", -1},
      {n + std::string(StatTable::kMaxNameLength + 1, 'n'), -1},
      {n + std::string(StatTable::kInlineNameLength + 2, 'n'), -1},
      {n + std::string(StatTable::kInlineNameLength - 1, 'n'), -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Find(c.path.c_str()), c.ino) << c.path;
  for (size_t i = 0; i < std::size(lengths); i++) {
    std::string name(lengths[i], 'n');
    EXPECT_EQ(Find((n + name).c_str()), int64(20 + i)) << lengths[i];
    name.back() = 't';
    EXPECT_EQ(Find((n + name).c_str()), int64(30 + i)) << lengths[i];
  }
}

// A long name's continuation slots are the slot's own: they go with its
// next name or its unlinking, and a table without room for them leaves the
// name unpublished, never half written.
TEST_F(StatTableTest, ContinuationSlotsFollowTheirName) {
  const std::string longest(StatTable::kMaxNameLength, 'l');
  const std::string shorter(StatTable::kInlineNameLength + 1, 's');
  uint32 file = Add(StatTable::kRootSlot, longest.c_str(), StatTable::kFile,
                    5);
  EXPECT_EQ(fWriter.LiveSlots(), 2u + 3u);
  platform::full_stat record = make_record(5);
  ASSERT_EQ(fWriter.Link(file, StatTable::kRootSlot, shorter.c_str(),
                         StatTable::kFile, &record), B_OK);
  EXPECT_EQ(fWriter.LiveSlots(), 2u + 1u);
  EXPECT_EQ(Find(("/" + longest).c_str()), -1);
  EXPECT_EQ(Find(("/" + shorter).c_str()), 5);
  ASSERT_EQ(fWriter.Link(file, StatTable::kRootSlot, "f", StatTable::kFile,
                         &record), B_OK);
  EXPECT_EQ(fWriter.LiveSlots(), 2u);
  EXPECT_EQ(Find("/f"), 5);
  ASSERT_EQ(fWriter.Link(file, StatTable::kRootSlot, longest.c_str(),
                         StatTable::kFile, &record), B_OK);
  fWriter.Free(file);
  EXPECT_EQ(fWriter.LiveSlots(), 1u);
  EXPECT_EQ(fWriter.OwnedSlots(), 1u);

  // Room for the slot and one continuation: a name that needs two is not
  // published, and the slot's former name is gone.
  StatTable small;
  std::vector<uint64> words(StatTable::RegionSize(4) / 8);
  ASSERT_EQ(small.Format(words.data(), words.size() * 8, 1), B_OK);
  uint32 slot = small.Allocate();
  ASSERT_EQ(small.Link(slot, StatTable::kRootSlot, shorter.c_str(),
                       StatTable::kFile, &record), B_OK);
  ASSERT_EQ(small.UsedSlots(), 3u);
  EXPECT_EQ(small.Allocate(), 3u);
  EXPECT_EQ(small.Link(slot, StatTable::kRootSlot, longest.c_str(),
                       StatTable::kFile, &record), B_NO_MEMORY);
  EXPECT_EQ(small.LiveSlots(), 3u);
  platform::full_stat found;
  EXPECT_EQ(small.Lookup(("/" + shorter).c_str(), &found), B_NAME_NOT_FOUND);
  EXPECT_EQ(small.Lookup(("/" + longest).c_str(), &found), B_NAME_NOT_FOUND);
  // The name could not be linked, so the root may not answer its absence.
  small.SetComplete(StatTable::kRootSlot, true);
  ASSERT_EQ(small.Link(slot, StatTable::kRootSlot, shorter.c_str(),
                       StatTable::kFile, &record), B_OK);
  ASSERT_TRUE(small.IsComplete(StatTable::kRootSlot));
  EXPECT_EQ(small.Link(slot, StatTable::kRootSlot, longest.c_str(),
                       StatTable::kFile, &record), B_NO_MEMORY);
  EXPECT_FALSE(small.IsComplete(StatTable::kRootSlot));
  EXPECT_EQ(small.Lookup(("/" + longest).c_str(), &found), B_NAME_NOT_FOUND);
}

// A name absent from a complete directory is answered as not found; any
// other miss is asked. A name that leaves the directory makes it not
// complete, since the writer no longer vouches for every name there.
TEST_F(StatTableTest, AMissInACompleteDirectoryIsNotFound) {
  uint32 a = Add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  uint32 b = Add(a, "b", StatTable::kFile, 11);
  uint32 link = Add(a, "link", StatTable::kAsked, 12);
  uint32 sub = Add(a, "sub", StatTable::kDirectory, 13);
  platform::full_stat record;
  auto lookup = [&](const char* path) { return fReader.Lookup(path, &record); };
  EXPECT_EQ(lookup("/a/x"), B_NAME_NOT_FOUND);  // incomplete: asked

  fWriter.SetComplete(a, true);
  EXPECT_TRUE(fWriter.IsComplete(a));
  struct Case {
    const char* path;
    status_t answer;
  } cases[] = {
      {"/a/x", B_ENTRY_NOT_FOUND},
      {"/a//x", B_ENTRY_NOT_FOUND},
      {"/a/b", B_OK},
      {"/a/x/", B_NAME_NOT_FOUND},   // the kernel says more of a slash
      {"/a/x/y", B_NAME_NOT_FOUND},  // only the last name
      {"/a/b/x", B_NAME_NOT_FOUND},  // below a file
      {"/a/link", B_NAME_NOT_FOUND},  // there, but asked
      {"/a/link/x", B_NAME_NOT_FOUND},
      {"/a/sub/x", B_NAME_NOT_FOUND},  // below an incomplete directory
      {"/z", B_NAME_NOT_FOUND},        // the root is not complete
      {"/a/.", B_NAME_NOT_FOUND},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lookup(c.path), c.answer) << c.path;

  // Its record made fresh or stale, the name stays: so does completeness;
  // so it does when the directory moves, its names keyed by its slot.
  platform::full_stat fresh = make_record(11);
  fWriter.Link(b, a, "b", StatTable::kFile, nullptr);
  fWriter.Link(b, a, "b", StatTable::kFile, &fresh);
  fWriter.Link(a, StatTable::kRootSlot, "moved", StatTable::kDirectory,
               nullptr);
  EXPECT_EQ(lookup("/moved/x"), B_ENTRY_NOT_FOUND);
  fWriter.SetComplete(StatTable::kRootSlot, true);
  EXPECT_EQ(lookup("/a"), B_ENTRY_NOT_FOUND);

  // Each way of leaving: renamed, moved to another directory, unlinked,
  // freed.
  auto leaves = [&](const char* what, auto change) {
    fWriter.SetComplete(a, true);
    change();
    EXPECT_FALSE(fWriter.IsComplete(a)) << what;
    EXPECT_EQ(lookup("/moved/x"), B_NAME_NOT_FOUND) << what;
  };
  leaves("renamed", [&] {
    fWriter.Link(b, a, "c", StatTable::kFile, &fresh);
  });
  leaves("moved", [&] {
    fWriter.Link(b, sub, "c", StatTable::kFile, &fresh);
  });
  fWriter.Link(b, a, "b", StatTable::kFile, &fresh);
  leaves("unlinked", [&] { fWriter.Unlink(b); });
  leaves("freed", [&] { fWriter.Free(link); });
  // A directory slot that was unlinked and freed starts anew.
  fWriter.SetComplete(sub, true);
  fWriter.Free(sub);
  uint32 again = Add(a, "again", StatTable::kDirectory, 14);
  EXPECT_FALSE(fWriter.IsComplete(again));
}

// A record comes back whole, every time to the nanosecond, from the bytes
// the protocol gives for it; one the slot cannot hold exactly is asked.
TEST_F(StatTableTest, TheFullRecordComesBackToTheNanosecond) {
  platform::full_stat full = {};
  full.st_dev_major = 259;
  full.st_dev_minor = 0x12345;
  full.st_ino = 0x123456789ab;
  full.st_mode = 020620;
  full.st_nlink = 70000;
  full.st_uid = 1000;
  full.st_gid = 5;
  full.st_size = int64(1) << 40;
  full.st_blocks = 8;
  full.st_rdev_major = 136;
  full.st_rdev_minor = 4;
  full.st_blksize = 4096;
  full.st_flags = platform::kBirthTimeKnown;
  full.st_atim = {1700000000, 1};
  full.st_mtim = {1700000001, 999999999};
  full.st_ctim = {-1, 500};  // before the epoch
  full.st_btim = {1600000000, 123456789};
  uint32 slot = fWriter.Allocate();
  ASSERT_EQ(fWriter.Link(slot, StatTable::kRootSlot, "tty", StatTable::kFile,
                         &full), B_OK);
  platform::full_stat found;
  ASSERT_EQ(fReader.Lookup("/tty", &found), B_OK);
  EXPECT_EQ(memcmp(&found, &full, sizeof(full)), 0);

  // The slot's bytes as docs/protocol.md lays them out; the slots end
  // the region.
  const uint8* bytes = static_cast<const uint8*>(fMapped.Address()) +
                       StatTable::RegionSize(1 << 15) -
                       size_t((1 << 15) - slot) * StatTable::kSlotSize;
  auto field = [&](size_t offset, auto value) {
    decltype(value) stored;
    memcpy(&stored, bytes + offset, sizeof(stored));
    return stored == value;
  };
  EXPECT_TRUE(field(0, uint8(StatTable::kFile)));
  EXPECT_TRUE(field(1, uint8(1)));
  EXPECT_TRUE(field(2, uint8(3)));
  constexpr size_t kRecord = 28;
  EXPECT_TRUE(field(kRecord, int64(0x123456789ab)));
  EXPECT_TRUE(field(kRecord + 24, int64(1700000000) * 1000000000 + 1));
  EXPECT_TRUE(field(kRecord + 40, int64(-1) * 1000000000 + 500));
  EXPECT_TRUE(field(kRecord + 56, uint32(259 << 20 | 0x12345)));
  EXPECT_TRUE(field(kRecord + 60, uint32(136 << 20 | 4)));
  EXPECT_TRUE(field(kRecord + 80, uint16(020620)));
  EXPECT_TRUE(field(kRecord + 82, uint16(platform::kBirthTimeKnown)));
  EXPECT_EQ(memcmp(bytes + 8, "tty", 3), 0);
  // The index holds the slot's number beside a hash that is never 0.
  const uint8* index = static_cast<const uint8*>(fMapped.Address()) +
                       StatTable::kHeaderSize;
  size_t indexed = 0;
  for (size_t place = 0; place < 1024; place++) {
    uint64 entry;
    memcpy(&entry, index + place * 8, sizeof(entry));
    if (uint32(entry) == slot && (entry >> 32) != 0)
      indexed++;
  }
  EXPECT_EQ(indexed, 1u);

  // A time the compact form cannot hold: linked, not answered.
  full.st_mtim = {-20000000000, 0};
  fWriter.Link(slot, StatTable::kRootSlot, "tty", StatTable::kFile, &full);
  EXPECT_EQ(fReader.Lookup("/tty", &found), B_NAME_NOT_FOUND);
  fWriter.SetComplete(StatTable::kRootSlot, true);
  EXPECT_EQ(fReader.Lookup("/tty", &found), B_NAME_NOT_FOUND);
  EXPECT_EQ(fReader.Lookup("/other", &found), B_ENTRY_NOT_FOUND);
}

TEST_F(StatTableTest, StaleUnlinkedAndMovedNamesAreMisses) {
  uint32 a = Add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  uint32 b = Add(a, "b", StatTable::kFile, 11);
  ASSERT_EQ(Find("/a/b"), 11);
  EXPECT_EQ(Find("/"), -1);  // the root's record was never published

  fWriter.SetRecord(b, nullptr);
  EXPECT_EQ(Find("/a/b"), -1);
  platform::full_stat fresh = make_record(11);
  fWriter.SetRecord(b, &fresh);
  EXPECT_EQ(Find("/a/b"), 11);

  // A stale directory still leads to its names.
  fWriter.SetRecord(a, nullptr);
  EXPECT_EQ(Find("/a"), -1);
  EXPECT_EQ(Find("/a/b"), 11);

  // Moved: every name below goes along, none stays at the old path.
  platform::full_stat dir = make_record(10, 040755);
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

// The index grows past its first places, and an entry removed from a run
// of them leaves every other findable: those after it move back.
TEST_F(StatTableTest, GrowsItsIndexAndFindsEveryName) {
  uint32 dir = Add(StatTable::kRootSlot, "d", StatTable::kDirectory, 5);
  const int kCount = 6000;
  std::vector<uint32> slots;
  for (int i = 0; i < kCount; i++)
    slots.push_back(Add(dir, std::to_string(i).c_str(), StatTable::kFile,
                        1000 + i));
  for (int i = 0; i < kCount; i += 7)
    ASSERT_EQ(Find(("/d/" + std::to_string(i)).c_str()), 1000 + i);
  for (int i = 0; i < kCount; i += 3)
    fWriter.Free(slots[i]);
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(Find(("/d/" + std::to_string(i)).c_str()),
              i % 3 == 0 ? -1 : 1000 + i)
        << i;
  }
  // Names linked again, and renamed, are found under their new names only.
  for (int i = 1; i < kCount; i += 3) {
    platform::full_stat record = make_record(5000 + i, 0100644);
    ASSERT_EQ(fWriter.Link(slots[i], dir, ("r" + std::to_string(i)).c_str(),
                           StatTable::kFile, &record),
              B_OK);
  }
  for (int i = 1; i < kCount; i += 3) {
    ASSERT_EQ(Find(("/d/" + std::to_string(i)).c_str()), -1) << i;
    ASSERT_EQ(Find(("/d/r" + std::to_string(i)).c_str()), 5000 + i) << i;
    ASSERT_EQ(Find(("/d/" + std::to_string(i + 1)).c_str()), 1001 + i) << i;
  }
}

TEST_F(StatTableTest, AttachRefusesWhatIsNotATable) {
  StatTable reader;
  std::vector<uint64> zeros(StatTable::kHeaderSize / 8 * 2, 0);
  EXPECT_EQ(reader.Attach(zeros.data(), zeros.size() * 8), B_BAD_DATA);
  EXPECT_EQ(reader.Attach(fMapped.Address(), StatTable::kHeaderSize),
            B_BAD_DATA);
  platform::full_stat record;
  EXPECT_EQ(reader.Lookup("/", &record), B_NAME_NOT_FOUND);
  EXPECT_EQ(fReader.Generation(), 77u);
  EXPECT_FALSE(fReader.HasEnded());
  // A table of another layout is refused; its version is the second word.
  std::vector<uint64> header(StatTable::RegionSize(1 << 15) / 8);
  memcpy(header.data(), fMapped.Address(), StatTable::kHeaderSize);
  EXPECT_EQ(reader.Attach(header.data(), header.size() * 8), B_OK);
  header[0] = uint64(StatTable::kMagic) | uint64(1) << 32;
  EXPECT_EQ(reader.Attach(header.data(), header.size() * 8), B_BAD_DATA);
  header[0] = uint64(StatTable::kMagic) | uint64(StatTable::kVersion) << 32;
  // A capacity no index can serve (word 4: capacity, max places).
  for (uint64 capacity : {0x80000001ull, 0xffffffffull}) {
    header[4] = capacity;
    EXPECT_EQ(reader.Attach(header.data(), header.size() * 8), B_BAD_DATA)
        << capacity;
  }
  fWriter.MarkEnded();
  EXPECT_TRUE(fReader.HasEnded());
}

// A table that lost most of its names, copied compactly: the copy answers
// every path the table answered, and no other, from far fewer slots.
TEST_F(StatTableTest, ACompactCopyAnswersEveryLiveNameAndNoOther) {
  platform::full_stat root = make_record(2, 040755);
  fWriter.SetRecord(StatTable::kRootSlot, &root);
  struct Published {
    std::string path;
    uint32 slot;
    bool removed;
    bool directory;
  };
  std::vector<Published> published;
  uint32 kept = Add(StatTable::kRootSlot, "kept", StatTable::kDirectory, 3);
  published.push_back({"/kept", kept, false, true});
  // A directory kept unlinked, as a moved-away one is: its slot and the
  // names below it move along, still reached by no path.
  uint32 hidden = Add(StatTable::kRootSlot, "hidden", StatTable::kDirectory,
                      4);
  Add(hidden, "below", StatTable::kFile, 5);
  fWriter.Unlink(hidden);
  uint32 stale = Add(kept, "stale", StatTable::kFile, 6);
  fWriter.SetRecord(stale, nullptr);
  const int kDirectories = 8;
  const int kFiles = 900;
  for (int d = 0; d < kDirectories; d++) {
    std::string dir = "d" + std::to_string(d);
    uint32 slot = Add(StatTable::kRootSlot, dir.c_str(),
                      StatTable::kDirectory, 100 + d);
    published.push_back({"/" + dir, slot, false, true});
    for (int f = 0; f < kFiles; f++) {
      // Every third name needs a continuation slot.
      std::string name = std::to_string(f) +
                         (f % 3 == 0 ? std::string(40, 'x') : "");
      int64 ino = 1000 + d * kFiles + f;
      uint32 file = Add(slot, name.c_str(), StatTable::kFile, ino);
      published.push_back({"/" + dir + "/" + name, file, false, false});
    }
  }
  // Files go, most of them, the long-named ones among them.
  for (Published& p : published) {
    if (!p.directory && p.slot % 5 != 0) {
      fWriter.Free(p.slot);
      p.removed = true;
    }
  }
  ASSERT_TRUE(fWriter.IsSparse());
  fWriter.SetComplete(kept, true);

  platform::SharedMemory memory;
  ASSERT_EQ(memory.Create("stat-table-copy", StatTable::RegionSize(1 << 15)),
            B_OK);
  StatTable copy;
  ASSERT_EQ(copy.Format(memory.Address(), memory.Size(), 79), B_OK);
  std::vector<uint32> moved;
  ASSERT_EQ(fWriter.CopyCompacted(&copy, &moved), B_OK);
  EXPECT_EQ(copy.OwnedSlots(), fWriter.OwnedSlots());
  EXPECT_EQ(copy.LiveSlots(), fWriter.LiveSlots());
  EXPECT_EQ(copy.UsedSlots(), copy.LiveSlots());
  EXPECT_FALSE(copy.IsSparse());
  EXPECT_LT(copy.UsedBytes() * 2, fWriter.UsedBytes());

  StatTable reader;
  ASSERT_EQ(reader.Attach(memory.Address(), memory.Size()), B_OK);
  auto find = [&reader](const std::string& path) {
    platform::full_stat record = make_record(-1);
    return reader.Lookup(path.c_str(), &record) == B_OK ? record.st_ino : -1;
  };
  for (const Published& p : published) {
    EXPECT_EQ(find(p.path), p.removed ? -1 : Find(p.path.c_str())) << p.path;
    EXPECT_NE(find(p.path) == -1, !p.removed) << p.path;
    if (!p.removed) {
      EXPECT_LT(moved[p.slot], copy.UsedSlots()) << p.path;
    }
  }
  EXPECT_EQ(find("/"), 2);
  EXPECT_EQ(find("/kept/stale"), -1);
  platform::full_stat none;
  EXPECT_EQ(reader.Lookup("/kept/none", &none), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(reader.Lookup("/d0/none", &none), B_NAME_NOT_FOUND);
  EXPECT_EQ(find("/hidden/below"), -1);
  EXPECT_EQ(moved[StatTable::kRootSlot], StatTable::kRootSlot);
  ASSERT_NE(moved[hidden], StatTable::kNoSlot);
  // Linked again in the copy, the hidden directory shows its names.
  platform::full_stat dir = make_record(4, 040755);
  ASSERT_EQ(copy.Link(moved[hidden], StatTable::kRootSlot, "shown",
                      StatTable::kDirectory, &dir), B_OK);
  EXPECT_EQ(find("/shown/below"), 5);
  platform::full_stat fresh = make_record(6);
  copy.SetRecord(moved[stale], &fresh);
  EXPECT_EQ(find("/kept/stale"), 6);

  // Too small a copy says so.
  StatTable tiny;
  std::vector<uint64> words(StatTable::RegionSize(64) / 8);
  ASSERT_EQ(tiny.Format(words.data(), words.size() * 8, 81), B_OK);
  EXPECT_EQ(fWriter.CopyCompacted(&tiny, &moved), B_NO_MEMORY);
}

// The writer keeps changing one path's meaning and record while readers
// look it up, moving it between two directories and between a short name
// and one in continuation slots, and now and then replaces the table by a
// compact copy, as a server does once a table became sparse: every answer
// a reader gets is one the writer published, whole, and one that the table
// it read had when the reader found it current. Run under ThreadSanitizer,
// this is also the check that the protocol has no data race.
TEST_F(StatTableTest, ReadersNeverSeeATornRecordOrAnOldMeaning) {
  // The tables the writer moves to; readers follow it when one ends.
  const int kTables = 4;
  std::vector<platform::SharedMemory> memories(kTables);
  std::vector<StatTable> writers(kTables);
  std::vector<StatTable> readers(kTables);
  writers[0] = std::move(fWriter);
  readers[0] = std::move(fReader);
  for (int i = 1; i < kTables; i++) {
    ASSERT_EQ(memories[i].Create("stat-table", StatTable::RegionSize(1 << 15)),
              B_OK);
    ASSERT_EQ(writers[i].Format(memories[i].Address(), memories[i].Size(),
                                77 + 2 * i), B_OK);
    ASSERT_EQ(readers[i].Attach(memories[i].Address(), memories[i].Size()),
              B_OK);
  }
  std::atomic<int> current{0};
  StatTable* writer = &writers[0];
  auto add = [&writer](uint32 parent, const char* name, StatTable::Kind kind,
                       int64 ino) {
    uint32 slot = writer->Allocate();
    platform::full_stat record = make_record(ino);
    EXPECT_EQ(writer->Link(slot, parent, name, kind, &record), B_OK);
    return slot;
  };
  uint32 a = add(StatTable::kRootSlot, "a", StatTable::kDirectory, 10);
  uint32 b = add(StatTable::kRootSlot, "b", StatTable::kDirectory, 20);

  // In a record of version v every field is derived from v; a version lives
  // under /a when v is even, under /b when odd, and has the long name when
  // v / 2 is odd.
  const std::string longName(200, 'q');
  const std::string paths[] = {"/a/f", "/b/f", "/a/" + longName,
                               "/b/" + longName};
  auto record_of = [](int64 version) {
    platform::full_stat record = {};
    record.st_ino = version;
    record.st_size = version * 3;
    record.st_mtim.tv_sec = version * 5;
    record.st_mtim.tv_nsec = uint32(version % 1000000000);
    record.st_nlink = uint32(version % 1000);
    record.st_mode = 0100644;
    return record;
  };
  uint32 file = writer->Allocate();
  platform::full_stat first = record_of(0);
  writer->Link(file, a, "f", StatTable::kFile, &first);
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
      const StatTable& table = readers[current.load(std::memory_order_acquire)];
      for (size_t i = 0; i < std::size(paths); i++) {
        platform::full_stat record;
        if (table.Lookup(paths[i].c_str(), &record) != B_OK)
          continue;
        hits.fetch_add(1, std::memory_order_relaxed);
        int64 v = record.st_ino;
        bool whole = record.st_size == v * 3 &&
                     record.st_mtim.tv_sec == int64(v * 5) &&
                     record.st_mtim.tv_nsec == uint32(v % 1000000000) &&
                     record.st_nlink == uint32(v % 1000);
        bool placed = (i % 2 == 0) == (v % 2 == 0) &&
                      (i >= 2) == ((v / 2) % 2 == 1);
        if (!whole || !placed)
          bad.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; i++)
    threads.emplace_back(reader);

  int table = 0;
  for (int64 v = 2; v < kMaxVersions && (v < kVersions ||
                                         hits.load() < kMinHits); v++) {
    platform::full_stat record = record_of(v);
    const char* name = (v / 2) % 2 == 1 ? longName.c_str() : "f";
    writer->Link(file, v % 2 == 0 ? a : b, name, StatTable::kFile, &record);
    if (v % 3 == 0)
      writer->SetRecord(file, nullptr);
    if (v % 3 == 0)
      writer->SetRecord(file, &record);
    // Growth while readers walk, and names that go again.
    if (v % 4000 == 0 && v <= 16000) {
      std::vector<uint32> added;
      for (int i = 0; i < 1500; i++) {
        added.push_back(
            add(b, ("g" + std::to_string(v + i)).c_str(), StatTable::kFile, 7));
      }
      for (size_t i = 0; i < added.size(); i += 2)
        writer->Free(added[i]);
    }
    // A compact copy takes over: readers of the old table get misses once
    // it ended, and move on.
    if (v % 5000 == 0 && table + 1 < kTables) {
      std::vector<uint32> moved;
      ASSERT_EQ(writer->CopyCompacted(&writers[table + 1], &moved), B_OK);
      a = moved[a];
      b = moved[b];
      file = moved[file];
      StatTable* old = writer;
      writer = &writers[++table];
      current.store(table, std::memory_order_release);
      old->MarkEnded();
    }
  }
  done = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(table, kTables - 1);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(hits.load(), kMinHits);
}

}  // namespace
