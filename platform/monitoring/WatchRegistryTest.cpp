#include "platform/monitoring/WatchRegistry.h"

#include <gtest/gtest.h>

#include <fcntl.h>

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
  WatchedNode* AddNode(ino_t node, int watch, BHandler* handler = NULL) {
    return fRegistry.Add(node_ref(kDevice, node), watch, FileDescriptor(),
                         WatchListener{handler != NULL ? handler : fHandler,
                                       NULL, fRegistry.TakeSerial(), 2});
  }

  ino_t NodeNamed(ino_t directory, const std::string& name) const {
    WatchedNode* node =
        fRegistry.NodeNamed(node_ref(kDevice, directory), name);
    return node != NULL ? node->ref.node : kUnknownNode;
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
  fRegistry.AddListener(node, WatchListener{second, NULL, 0, 8});
  fRegistry.AddListener(node, WatchListener{third, NULL, 0, 2});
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
                    WatchListener{fHandler, NULL, 0, 10});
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
                    WatchListener{fHandler, NULL, 0, 10});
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

}  // namespace
