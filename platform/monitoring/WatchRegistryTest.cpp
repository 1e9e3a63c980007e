#include "platform/monitoring/WatchRegistry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "platform/monitoring/CompactName.h"
#include "platform/monitoring/IdTable.h"

namespace {

using platform::CompactName;
using platform::IdTable;
using platform::kUnknownNode;
using platform::FileDescriptor;
using platform::WatchedNode;
using platform::WatchListener;
using platform::WatchRegistry;

// --- CompactName ------------------------------------------------------------

TEST(CompactNameTest, KeepsNamesOfEveryLength) {
  for (size_t length : {0, 1, 9, 14, 15, 16, 17, 40, 255}) {
    std::string text(length, 'a');
    for (size_t i = 0; i < length; i++)
      text[i] = static_cast<char>('a' + i % 26);
    CompactName name(text);
    EXPECT_EQ(text, name.View()) << length;
    EXPECT_EQ(text, std::string(name.CString())) << length;
    EXPECT_EQ(length <= CompactName::kInlineLength, name.IsInline()) << length;

    CompactName moved(std::move(name));
    EXPECT_EQ(text, moved.View()) << length;
    EXPECT_TRUE(name.IsEmpty()) << length;
    name = std::move(moved);
    EXPECT_EQ(text, name.View()) << length;
    name.Assign("short");
    EXPECT_EQ("short", name.View());
    name.Assign(text);
    EXPECT_EQ(text, name.View());
  }
}

// --- IdTable ----------------------------------------------------------------

// Ids index keys in a plain array; every operation is compared with a set,
// through growth, shrinking and many erases that shift ids back.
TEST(IdTableTest, AgreesWithASetThroughInsertsAndErases) {
  std::vector<uint64_t> keys(4000);
  std::mt19937 random(7);
  for (uint64_t& key : keys)
    key = random() % 1500;  // collisions of keys are allowed between ids
  // A poor hash on purpose: runs of equal home slots exercise the shifts.
  auto hashOf = [&](uint32_t id) { return static_cast<size_t>(keys[id] % 97); };
  IdTable table;
  std::set<uint32_t> reference;
  for (int step = 0; step < 20000; step++) {
    uint32_t id = random() % keys.size();
    if (reference.count(id) == 0 && random() % 3 != 0) {
      table.Insert(id, hashOf);
      reference.insert(id);
    } else {
      EXPECT_EQ(reference.erase(id) == 1, table.Erase(id, hashOf));
    }
    ASSERT_EQ(reference.size(), table.Count());
  }
  for (uint32_t id = 0; id < keys.size(); id++) {
    uint32_t found = table.Find(hashOf(id), [&](uint32_t other) {
      return other == id;
    });
    EXPECT_EQ(reference.count(id) == 1 ? id : IdTable::kNone, found);
  }
  for (uint32_t id : std::vector<uint32_t>(reference.begin(), reference.end()))
    EXPECT_TRUE(table.Erase(id, hashOf));
  EXPECT_EQ(0u, table.Count());
  EXPECT_LE(table.Capacity(), 16u);
}

// --- WatchRegistry ----------------------------------------------------------

constexpr platform::dev_t kDevice = 7;

class WatchRegistryTest : public ::testing::Test {
 protected:
  WatchedNode* AddNode(ino_t node, int watch, BHandler* handler = nullptr) {
    return fRegistry.Add(node_ref(kDevice, node), watch, FileDescriptor(),
                         WatchListener{handler != nullptr ? handler : fHandler,
                                       nullptr, fRegistry.TakeSerial(), 2});
  }

  ino_t NodeNamed(ino_t directory, const std::string& name) const {
    WatchedNode* node =
        fRegistry.NodeNamed(node_ref(kDevice, directory), name);
    return node != nullptr ? node->ref.node : kUnknownNode;
  }

  std::map<std::string, ino_t> NamesIn(ino_t directory) const {
    std::map<std::string, ino_t> names;
    for (const auto& [name, node] :
         fRegistry.NamesIn(node_ref(kDevice, directory))) {
      names[name] = node->ref.node;
    }
    return names;
  }

  WatchRegistry fRegistry;
  BHandler* fHandler = reinterpret_cast<BHandler*>(0x10);
};

TEST_F(WatchRegistryTest, FindsRecordsByNodeAndByWatch) {
  std::vector<WatchedNode*> added;
  for (int i = 0; i < 2000; i++)
    added.push_back(AddNode(1000 + i, 5000 + i));
  EXPECT_EQ(2000u, fRegistry.Count());
  for (int i = 0; i < 2000; i++) {
    EXPECT_EQ(added[i], fRegistry.Find(node_ref(kDevice, 1000 + i)));
    EXPECT_EQ(added[i], fRegistry.FindByWatch(5000 + i));
  }
  EXPECT_EQ(nullptr, fRegistry.Find(node_ref(kDevice + 1, 1000)));
  for (int i = 0; i < 2000; i += 2)
    fRegistry.Remove(added[i]);
  EXPECT_EQ(1000u, fRegistry.Count());
  EXPECT_EQ(1000u, fRegistry.Nodes().size());
  for (int i = 0; i < 2000; i++) {
    WatchedNode* expected = i % 2 == 0 ? nullptr : added[i];
    EXPECT_EQ(expected, fRegistry.Find(node_ref(kDevice, 1000 + i)));
    EXPECT_EQ(expected, fRegistry.FindByWatch(5000 + i));
  }
}

TEST_F(WatchRegistryTest, KeepsEveryNameOfANodeAndEachNameOnce) {
  WatchedNode* file = AddNode(10, 1);
  WatchedNode* other = AddNode(11, 2);
  std::string longName(40, 'x');
  fRegistry.AddName(file, 100, "f");
  fRegistry.AddName(file, 200, longName);
  fRegistry.AddName(file, 100, "f2");
  fRegistry.AddName(file, 100, "f");  // known already
  EXPECT_EQ(10, NodeNamed(100, "f"));
  EXPECT_EQ(10, NodeNamed(200, longName));
  EXPECT_EQ(3u, fRegistry.NamesOf(file).size());
  EXPECT_EQ((std::map<std::string, ino_t>{{"f", 10}, {"f2", 10}}),
            NamesIn(100));

  // A name taken by another node leaves the first.
  fRegistry.AddName(other, 100, "f2");
  EXPECT_EQ(11, NodeNamed(100, "f2"));
  EXPECT_EQ(2u, fRegistry.NamesOf(file).size());

  // The first name goes; another takes its place in the record.
  EXPECT_EQ(file, fRegistry.RemoveName(node_ref(kDevice, 100), "f"));
  EXPECT_EQ(kUnknownNode, NodeNamed(100, "f"));
  EXPECT_EQ(10, NodeNamed(200, longName));
  EXPECT_EQ(200, file->name.directory);
  EXPECT_EQ((std::map<std::string, ino_t>{{"f2", 11}}), NamesIn(100));
  EXPECT_EQ(nullptr, fRegistry.RemoveName(node_ref(kDevice, 100), "f"));

  fRegistry.Remove(file);
  EXPECT_EQ(kUnknownNode, NodeNamed(200, longName));
  EXPECT_TRUE(NamesIn(200).empty());
  EXPECT_EQ(11, NodeNamed(100, "f2"));
}

TEST_F(WatchRegistryTest, ListsTheNamesOfADirectoryThroughRemovals) {
  std::vector<WatchedNode*> files;
  for (int i = 0; i < 50; i++) {
    files.push_back(AddNode(10 + i, 1 + i));
    fRegistry.AddName(files.back(), 100, "n" + std::to_string(i));
  }
  for (int i = 0; i < 50; i += 3)
    fRegistry.RemoveName(node_ref(kDevice, 100), "n" + std::to_string(i));
  for (int i = 1; i < 50; i += 3)
    fRegistry.Remove(files[i]);
  std::map<std::string, ino_t> expected;
  for (int i = 0; i < 50; i++) {
    if (i % 3 == 2)
      expected["n" + std::to_string(i)] = 10 + i;
  }
  EXPECT_EQ(expected, NamesIn(100));
}

TEST_F(WatchRegistryTest, ListenersBeyondTheFirst) {
  BHandler* second = reinterpret_cast<BHandler*>(0x20);
  BHandler* third = reinterpret_cast<BHandler*>(0x30);
  WatchedNode* node = AddNode(10, 1);
  fRegistry.AddListener(node, WatchListener{second, nullptr, 0, 8});
  fRegistry.AddListener(node, WatchListener{third, nullptr, 0, 2});
  ASSERT_NE(nullptr, fRegistry.FindListener(node, second));
  EXPECT_EQ(8u, fRegistry.FindListener(node, second)->flags);
  auto handlers = [&] {
    std::vector<BHandler*> all;
    fRegistry.ForEachListener(node, [&](const WatchListener& listener) {
      all.push_back(listener.handler);
    });
    return all;
  };
  EXPECT_EQ((std::vector<BHandler*>{fHandler, second, third}), handlers());
  auto is = [](BHandler* handler) {
    return [handler](const WatchListener& l) { return l.handler == handler; };
  };
  EXPECT_FALSE(fRegistry.RemoveListeners(node, is(fHandler)));
  EXPECT_EQ((std::vector<BHandler*>{second, third}), handlers());
  EXPECT_EQ(nullptr, fRegistry.FindListener(node, fHandler));
  EXPECT_FALSE(fRegistry.RemoveListeners(node, is(third)));
  EXPECT_EQ((std::vector<BHandler*>{second}), handlers());
  EXPECT_TRUE(fRegistry.RemoveListeners(node, is(second)));
}

// A node's inode goes and its number is used again: the old record is
// found only by its watch (superseded), then only by its names (ended),
// and goes with its last name; the new record is the node_ref's.
TEST_F(WatchRegistryTest, ARecordOutlivedByItsInodeNumber) {
  WatchedNode* directory =
      fRegistry.Add(node_ref(kDevice, 100), 1,
                    FileDescriptor(::open("/", O_PATH | O_CLOEXEC)),
                    WatchListener{fHandler, nullptr, 0, 10});
  ASSERT_TRUE(directory->IsDirectory());
  WatchedNode* old = AddNode(10, 2);
  fRegistry.AddName(old, 100, "f");
  fRegistry.AddName(old, 300, "elsewhere");  // a directory not watched

  fRegistry.Supersede(old);
  EXPECT_EQ(nullptr, fRegistry.Find(node_ref(kDevice, 10)));
  EXPECT_EQ(old, fRegistry.FindByWatch(2));
  WatchedNode* fresh = AddNode(10, 3);
  EXPECT_EQ(fresh, fRegistry.Find(node_ref(kDevice, 10)));
  EXPECT_EQ((std::vector<WatchedNode*>{fresh, old}),
            fRegistry.FindAll(node_ref(kDevice, 10)));
  EXPECT_EQ(2u, fRegistry.Count());  // the directory and the fresh one

  // Its end: only the name in the watched directory stays.
  fRegistry.MarkEnded(old);
  fRegistry.Collect();
  EXPECT_EQ(nullptr, fRegistry.FindByWatch(2));
  EXPECT_EQ(old, fRegistry.NodeNamed(node_ref(kDevice, 100), "f"));
  EXPECT_EQ(kUnknownNode, NodeNamed(300, "elsewhere"));
  EXPECT_EQ(3u, fRegistry.Nodes().size());

  EXPECT_EQ(old, fRegistry.RemoveName(node_ref(kDevice, 100), "f"));
  fRegistry.Collect();
  EXPECT_EQ(2u, fRegistry.Nodes().size());
  EXPECT_EQ((std::vector<WatchedNode*>{fresh}),
            fRegistry.FindAll(node_ref(kDevice, 10)));
}

TEST_F(WatchRegistryTest, AnEndedRecordGoesWithItsDirectorysWatch) {
  WatchedNode* directory =
      fRegistry.Add(node_ref(kDevice, 100), 1,
                    FileDescriptor(::open("/", O_PATH | O_CLOEXEC)),
                    WatchListener{fHandler, nullptr, 0, 10});
  WatchedNode* gone = AddNode(10, 2);
  WatchedNode* kept = AddNode(11, 3);
  fRegistry.AddName(gone, 100, "gone");
  fRegistry.AddName(kept, 100, "kept");
  fRegistry.MarkEnded(gone);
  fRegistry.Collect();
  EXPECT_EQ(3u, fRegistry.Nodes().size());

  fRegistry.Remove(directory);
  fRegistry.Collect();
  // The live node keeps its name in the directory no longer watched.
  EXPECT_EQ(1u, fRegistry.Nodes().size());
  EXPECT_EQ(11, NodeNamed(100, "kept"));
  EXPECT_EQ(kUnknownNode, NodeNamed(100, "gone"));
}

// First listeners name their (handler, target) pair by number in a table
// of distinct pairs: a pair whose last record goes is let go, its number
// used again for another pair, and every record keeps telling its own
// handler, target, serial and flags, through many handlers.
TEST_F(WatchRegistryTest, FirstListenersKeepTheirPairsThroughReuse) {
  struct Expected {
    BHandler* handler;
    BLooper* target;
    uint64 serial;
    uint32 flags;
  };
  std::map<WatchedNode*, Expected> expected;
  std::vector<WatchedNode*> nodes;
  auto add = [&](ino_t ino, uintptr_t handler, uintptr_t target,
                 uint64 serial) {
    Expected listener{reinterpret_cast<BHandler*>(handler),
                      reinterpret_cast<BLooper*>(target), serial,
                      static_cast<uint32>(1 + ino % 15)};
    WatchedNode* node = fRegistry.Add(
        node_ref(kDevice, ino), -1, FileDescriptor(),
        WatchListener{listener.handler, listener.target, listener.serial,
                      listener.flags});
    expected[node] = listener;
    nodes.push_back(node);
  };
  auto check = [&] {
    for (const auto& entry : expected) {
      const Expected& listener = entry.second;
      SCOPED_TRACE(entry.first->ref.node);
      int seen = 0;
      fRegistry.ForEachListener(entry.first, [&](const WatchListener& first) {
        seen++;
        EXPECT_EQ(listener.handler, first.handler);
        EXPECT_EQ(listener.target, first.target);
        EXPECT_EQ(listener.serial, first.serial);
        EXPECT_EQ(listener.flags, first.flags);
      });
      EXPECT_EQ(1, seen);
    }
  };

  // 300 handlers of one looper, and one handler on a second looper; the
  // serials use all 56 bits.
  constexpr uint64 kHighSerial = (uint64(1) << 55) + 12345;
  for (int i = 0; i < 300; i++)
    add(1000 + i, 0x1000 + 16 * i, 0x50, kHighSerial + i);
  add(2000, 0x1000, 0x60, 7);
  EXPECT_EQ(301u, fRegistry.ListenerPairCount());
  check();

  // Every other handler's only record goes; their pairs go with them.
  for (int i = 0; i < 300; i += 2) {
    EXPECT_TRUE(fRegistry.RemoveListeners(
        nodes[i], [](const WatchListener&) { return true; }));
    fRegistry.Remove(nodes[i]);
    expected.erase(nodes[i]);
  }
  EXPECT_EQ(151u, fRegistry.ListenerPairCount());
  check();

  // New pairs take the numbers let go; a pair in use is shared.
  for (int i = 0; i < 150; i++)
    add(3000 + i, 0x9000 + 16 * i, 0x50, i);
  add(4000, 0x1010, 0x50, 99);  // the pair of the record for inode 1001
  EXPECT_EQ(301u, fRegistry.ListenerPairCount());
  check();

  // A listener whose looper changes moves to that pair; the old one, no
  // longer used, goes.
  WatchedNode* moved = fRegistry.Find(node_ref(kDevice, 1003));
  BHandler* handler = expected[moved].handler;
  ASSERT_TRUE(fRegistry.UpdateListener(
      moved, handler, 16, reinterpret_cast<BLooper*>(0x60)));
  expected[moved].target = reinterpret_cast<BLooper*>(0x60);
  expected[moved].flags |= 16;
  EXPECT_EQ(301u, fRegistry.ListenerPairCount());
  EXPECT_FALSE(fRegistry.UpdateListener(
      moved, reinterpret_cast<BHandler*>(0x7), 1, nullptr));
  check();

  // A second listener that takes the first's place takes its pair.
  fRegistry.AddListener(
      moved, WatchListener{reinterpret_cast<BHandler*>(0x1010),
                           reinterpret_cast<BLooper*>(0x50), 5, 4});
  EXPECT_FALSE(fRegistry.RemoveListeners(
      moved, [&](const WatchListener& l) { return l.handler == handler; }));
  expected[moved] = Expected{reinterpret_cast<BHandler*>(0x1010),
                             reinterpret_cast<BLooper*>(0x50), 5, 4};
  EXPECT_EQ(300u, fRegistry.ListenerPairCount());
  check();

  for (const auto& [node, listener] : expected)
    fRegistry.Remove(node);
  EXPECT_EQ(0u, fRegistry.ListenerPairCount());
}

// A directory's descriptor lives beside its record: a superseded
// directory keeps it for its last events, and its end and its removal
// close it.
TEST_F(WatchRegistryTest, ADirectorysDescriptorGoesWithItsWatch) {
  auto isOpen = [](int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1;
  };
  auto addDirectory = [&](ino_t ino, int watch) {
    return fRegistry.Add(node_ref(kDevice, ino), watch,
                         FileDescriptor(::open("/", O_PATH | O_CLOEXEC)),
                         WatchListener{fHandler, nullptr, 0, 10});
  };
  WatchedNode* ended = addDirectory(100, 1);
  WatchedNode* removed = addDirectory(101, 2);
  WatchedNode* file = AddNode(10, -1);
  EXPECT_EQ(-1, fRegistry.DescriptorOf(file));
  EXPECT_FALSE(file->IsDirectory());
  int endedDescriptor = fRegistry.DescriptorOf(ended);
  int removedDescriptor = fRegistry.DescriptorOf(removed);
  ASSERT_TRUE(isOpen(endedDescriptor));
  ASSERT_TRUE(isOpen(removedDescriptor));
  EXPECT_NE(endedDescriptor, removedDescriptor);
  EXPECT_EQ(2u, fRegistry.DescriptorCount());

  fRegistry.Supersede(ended);
  EXPECT_TRUE(ended->IsDirectory());
  EXPECT_EQ(endedDescriptor, fRegistry.DescriptorOf(ended));
  fRegistry.MarkEnded(ended);
  EXPECT_FALSE(ended->IsDirectory());
  EXPECT_EQ(-1, fRegistry.DescriptorOf(ended));
  EXPECT_FALSE(isOpen(endedDescriptor));
  EXPECT_EQ(1u, fRegistry.DescriptorCount());

  fRegistry.Remove(removed);
  EXPECT_FALSE(isOpen(removedDescriptor));
  EXPECT_EQ(0u, fRegistry.DescriptorCount());

  // A record used again for a file holds no descriptor.
  fRegistry.Collect();
  WatchedNode* again = AddNode(11, -1);
  EXPECT_FALSE(again->IsDirectory());
  EXPECT_EQ(-1, fRegistry.DescriptorOf(again));
}

}  // namespace
