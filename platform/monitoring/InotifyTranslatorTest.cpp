// The translation of inotify events without the kernel: synthetic
// sequences of events against a file system that a fake prober makes up.

#include "platform/monitoring/InotifyTranslator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/kit/Handler.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/monitoring/NodeProber.h"
#include "platform/monitoring/WatchRegistry.h"

namespace {

using platform::Delivery;
using platform::FileDescriptor;
using platform::InotifyEvent;
using platform::InotifyTranslator;
using platform::WatchedNode;
using platform::WatchListener;
using platform::WatchRegistry;
using platform::kUnknownNode;

constexpr platform::dev_t kDevice = 7;

// A file system of names: (directory inode, name) -> inode. Watches are
// numbered from 100 on; each inode keeps the one it was given.
class FakeProber : public platform::NodeProber {
 public:
  void Name(platform::ino_t directory, const std::string& name,
            platform::ino_t node) {
    fNames[{directory, name}] = node;
  }
  void Unname(platform::ino_t directory, const std::string& name) {
    fNames.erase({directory, name});
  }

  platform::ino_t NodeAt(const WatchedNode* directory,
                         const std::string& name) override {
    auto found = fNames.find({directory->ref.node, name});
    return found != fNames.end() ? found->second : kUnknownNode;
  }
  bool Names(const WatchedNode* directory, std::vector<std::string>* names,
             bool* gone) override {
    *gone = false;
    for (const auto& [key, node] : fNames) {
      if (key.first == directory->ref.node)
        names->push_back(key.second);
    }
    return true;
  }
  bool PlaceOf(const WatchedNode*, platform::ino_t*, std::string*) override {
    return false;
  }
  int WatchOf(const WatchedNode* directory, const std::string& name,
              const node_ref& node) override {
    if (NodeAt(directory, name) != node.node)
      return -1;
    auto [watch, made] = fWatches.try_emplace(node.node, fNextWatch);
    if (made)
      fNextWatch++;
    return watch->second;
  }
  void EndWatch(int watch) override { fEnded.push_back(watch); }

  const std::vector<int>& Ended() const { return fEnded; }

 private:
  std::map<std::pair<platform::ino_t, std::string>, platform::ino_t> fNames;
  std::map<platform::ino_t, int> fWatches;
  int fNextWatch = 100;
  std::vector<int> fEnded;
};

// Two watched directories, d1 (inode 1, watch 1) and d2 (inode 2, watch
// 2), and the files each case adds, watched by one handler.
class InotifyTranslatorTest : public ::testing::Test {
 protected:
  InotifyTranslatorTest() : fTranslator(fRegistry, &fProber) {
    AddDirectory(1, 1);
    AddDirectory(2, 2);
  }

  void AddDirectory(platform::ino_t node, int watch) {
    // Any descriptor marks a directory's record; the fake never uses it.
    fRegistry.Add(node_ref(kDevice, node), watch,
                  FileDescriptor(::open("/", O_PATH | O_CLOEXEC)),
                  Listener(B_WATCH_STAT | B_WATCH_DIRECTORY));
  }
  // A file named `name` in `directory`: served by the directory's watch
  // when `watch` is -1.
  WatchedNode* AddFile(platform::ino_t directory, const std::string& name,
                       platform::ino_t node, int watch = -1) {
    WatchedNode* file = fRegistry.Add(node_ref(kDevice, node), watch,
                                      FileDescriptor(),
                                      Listener(B_WATCH_STAT | B_WATCH_NAME));
    fRegistry.AddName(file, directory, name);
    fProber.Name(directory, name, node);
    return file;
  }
  WatchListener Listener(uint32 flags) {
    return WatchListener{&fHandler, nullptr, fRegistry.TakeSerial(), flags};
  }

  void Event(int watch, uint32 mask, const std::string& name = "",
             uint32 cookie = 0) {
    fTranslator.Append(InotifyEvent{watch, mask, cookie, name, 0});
  }

  // The messages made, described, and deleted.
  std::vector<std::string> Translate(bigtime_t now = 0) {
    std::vector<Delivery> out;
    fTranslator.Translate(now, &out);
    fRegistry.Collect();
    std::vector<std::string> lines;
    for (const Delivery& delivery : out) {
      lines.push_back(Describe(*delivery.message));
      delete delivery.message;
    }
    return lines;
  }

  static std::string Describe(const BMessage& message) {
    int32 opcode = 0;
    int64 node = 0;
    int64 directory = 0;
    int64 from = 0;
    int64 to = 0;
    const char* name = "";
    message.FindInt32("opcode", &opcode);
    message.FindInt64("node", &node);
    message.FindInt64("directory", &directory);
    message.FindInt64("from directory", &from);
    message.FindInt64("to directory", &to);
    message.FindString("name", &name);
    std::string n = std::to_string(node);
    switch (opcode) {
      case B_ENTRY_CREATED:
        return "created " + std::to_string(directory) + "/" + name + " " + n;
      case B_ENTRY_REMOVED:
        return "removed " + std::to_string(directory) + "/" + name + " " + n;
      case B_ENTRY_MOVED:
        return "moved " + std::to_string(from) + " to " +
               std::to_string(to) + "/" + name + " " + n;
      case B_STAT_CHANGED:
        return "stat " + n;
    }
    return "?";
  }

  using Lines = std::vector<std::string>;

  BHandler fHandler;
  WatchRegistry fRegistry;
  FakeProber fProber;
  InotifyTranslator fTranslator;
};

// A served file's changes come by name on its directory's watch; a write
// to a name nobody watches gives nothing, and counts as a change missed in
// that directory (only there), for a reader of its records to see.
TEST_F(InotifyTranslatorTest, ServedFileChangesComeThroughItsDirectory) {
  AddFile(1, "f", 10);
  AddFile(2, "own", 12, 5);
  fProber.Name(1, "other", 11);
  WatchedNode* first = fRegistry.Find(node_ref(kDevice, 1));
  WatchedNode* second = fRegistry.Find(node_ref(kDevice, 2));
  Event(1, IN_ATTRIB, "f");
  Event(1, IN_MODIFY, "f");
  Event(1, IN_MODIFY, "other");
  Event(2, IN_ATTRIB, "own");  // reported by the file's own watch
  EXPECT_EQ(Translate(), (Lines{"stat 10", "stat 10"}));
  EXPECT_EQ(1u, fRegistry.MissedChanges(first));
  EXPECT_EQ(0u, fRegistry.MissedChanges(second));
  Event(1, IN_ATTRIB, "other");
  Event(1, IN_ATTRIB, "f");
  EXPECT_EQ(Translate(), (Lines{"stat 10"}));
  EXPECT_EQ(2u, fRegistry.MissedChanges(first));
}

// The halves of a rename with other events between them are one move, told
// when the first half is reached; a served file gets the stat change that
// its own watch's IN_MOVE_SELF would give.
TEST_F(InotifyTranslatorTest, RenameHalvesFarApartAreOneMove) {
  AddFile(1, "f", 10);
  fProber.Unname(1, "f");
  fProber.Name(2, "f2", 10);
  fProber.Name(2, "n", 11);
  Event(1, IN_MOVED_FROM, "f", 7);
  Event(2, IN_ATTRIB, "unrelated");
  Event(2, IN_CREATE, "n");
  Event(2, IN_MOVED_TO, "f2", 7);
  EXPECT_EQ(Translate(), (Lines{"moved 1 to 2/f2 10", "stat 1", "stat 2",
                                "stat 10", "created 2/n 11", "stat 2"}));
  // The file is known by its new name: a change there reaches it.
  Event(2, IN_ATTRIB, "f2");
  EXPECT_EQ(Translate(), (Lines{"stat 10"}));
}

// An overflow between a rename's halves: the first half cannot wait for a
// second that was lost, so the name is removed; the rescan then finds the
// file under its new name and reports it created, and every watched node's
// stat change follows.
TEST_F(InotifyTranslatorTest, OverflowInTheMiddleOfAMove) {
  AddFile(1, "f", 10);
  fProber.Unname(1, "f");
  fProber.Name(2, "f2", 10);
  Event(1, IN_MOVED_FROM, "f", 9);
  Event(-1, IN_Q_OVERFLOW);
  Lines lines = Translate();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{"removed 1/f 10", "stat 1", "stat 10", "created 2/f2 10"}));
  std::vector<std::string> stats(lines.begin() + 4, lines.end());
  std::sort(stats.begin(), stats.end());
  EXPECT_EQ(stats, (Lines{"stat 1", "stat 10", "stat 2"}));
  Event(2, IN_MODIFY, "f2");
  EXPECT_EQ(Translate(), (Lines{"stat 10"}));
}

// Events lost for want of memory: those held are dropped, and a rescan
// follows at the first translation after the retry interval, which the
// deadline names; until then nothing is made of the loss.
TEST_F(InotifyTranslatorTest, LostEventsAreRescannedOnceTheRetryIsDue) {
  AddFile(1, "f", 10);
  fProber.Unname(1, "f");
  fProber.Name(1, "g", 11);
  Event(1, IN_MOVED_FROM, "f", 9);
  const int64 rescans = fTranslator.RescanCount();
  fTranslator.LoseEvents(1000);
  EXPECT_EQ(fTranslator.Deadline(), 1000 + InotifyTranslator::kLostEventsRetry);
  EXPECT_EQ(Translate(1000), Lines{});
  EXPECT_EQ(fTranslator.RescanCount(), rescans);

  Lines lines = Translate(1000 + InotifyTranslator::kLostEventsRetry);
  EXPECT_EQ(fTranslator.RescanCount(), rescans + 1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2),
            (Lines{"removed 1/f 10", "created 1/g 11"}));
  EXPECT_EQ(fTranslator.Deadline(), -1);
  EXPECT_EQ(Translate(1000000), Lines{});
}

// A file's inode number given to a new file after the old one's removal:
// the new name is the new node's, and the old node's listener hears
// nothing of it. For a file with its own watch (5) the kernel ends the
// watch before the name's removal; a served file (-1) ends with its last
// name. Both are told the same way.
class ReusedInodeNumberTest : public InotifyTranslatorTest,
                              public ::testing::WithParamInterface<int> {};

TEST_P(ReusedInodeNumberTest, IsANewNode) {
  int watch = GetParam();
  AddFile(1, "g", 20, watch);
  fProber.Unname(1, "g");
  fProber.Name(1, "h", 20);
  if (watch >= 0) {
    Event(watch, IN_ATTRIB);
    Event(watch, IN_DELETE_SELF);
    Event(watch, IN_IGNORED);
  }
  Event(1, IN_DELETE, "g");
  Event(1, IN_CREATE, "h");
  EXPECT_EQ(Translate(), (Lines{"stat 20", "removed 1/g 20", "stat 1",
                                "created 1/h 20", "stat 1"}));
  // The new node is not the old one's: its changes reach nobody.
  Event(1, IN_ATTRIB, "h");
  EXPECT_EQ(Translate(), Lines{});
}

INSTANTIATE_TEST_SUITE_P(OwnWatchOrServed, ReusedInodeNumberTest,
                         ::testing::Values(5, -1));

// A served file that gains a second name in a watched directory gets a
// watch of its own: its link count change is told, and from then on its
// changes come through that watch, not by name.
TEST_F(InotifyTranslatorTest, SecondNameGivesAServedFileItsOwnWatch) {
  WatchedNode* file = AddFile(1, "f", 10);
  fProber.Name(2, "f2", 10);
  Event(2, IN_CREATE, "f2");
  EXPECT_EQ(Translate(), (Lines{"stat 10", "created 2/f2 10", "stat 2"}));
  ASSERT_GE(file->watch, 100);
  EXPECT_EQ(fRegistry.FindByWatch(file->watch), file);
  Event(1, IN_ATTRIB, "f");
  Event(file->watch, IN_ATTRIB);
  EXPECT_EQ(Translate(), (Lines{"stat 10"}));
}

// A rename over a served file: the replaced file's link count is told
// after the directories', before the moved file's, as the kernel orders
// them for watched files; the replaced record, left without names, ends.
TEST_F(InotifyTranslatorTest, RenameOverAServedFile) {
  AddFile(1, "f", 10);
  AddFile(2, "x", 30);
  fProber.Unname(1, "f");
  fProber.Name(2, "x", 10);
  Event(1, IN_MOVED_FROM, "f", 3);
  Event(2, IN_MOVED_TO, "x", 3);
  EXPECT_EQ(Translate(), (Lines{"removed 2/x 30", "moved 1 to 2/x 10",
                                "stat 1", "stat 2", "stat 30", "stat 10"}));
  EXPECT_EQ(fRegistry.Find(node_ref(kDevice, 30)), nullptr);
}

}  // namespace
