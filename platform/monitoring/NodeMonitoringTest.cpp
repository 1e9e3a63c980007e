#include "platform/monitoring/NodeMonitoring.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <optional>
#include <set>
#include <sstream>

#include "platform/monitoring/DirectoryReader.h"
#include "platform/monitoring/InotifyService.h"
#include "platform/monitoring/NodeMonitoringTestSupport.h"
#include "platform/base/Seams.h"
#include "testsupport/Polling.h"
#include "testsupport/ScratchTree.h"

namespace {

using platform_test::Inbox;
using platform_test::RecordingLooper;
using platform_test::watch_path;

// Holds the reader while it lives: events wait in the kernel's queue.
class HeldReader {
 public:
  HeldReader() { platform::InotifyService::Default()->HoldReader(true); }
  ~HeldReader() { Release(); }
  void Release() {
    if (fHeld)
      platform::InotifyService::Default()->HoldReader(false);
    fHeld = false;
  }

 private:
  bool fHeld = true;
};

// The tree every case starts from. Watched, as the cache would: root/d1 and
// all in it but h, root/d2 and x, u/w (in a directory nobody watches), and
// the marker, whose stat change closes each case.
const char* const kDirectories[] = {"d1", "d1/sub", "d2", "u"};
const char* const kFiles[] = {"d1/f", "d1/g", "d1/h", "d2/x", "u/y", "u/w",
                              "marker"};
const char* const kWatched[] = {"d1",   "d1/f", "d1/g", "d1/l",   "d1/p",
                                "d1/s", "d1/sub", "d2", "d2/x", "u/w",
                                "marker"};

class NodeMonitoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fTree.IsValid());
    for (const char* directory : kDirectories)
      ASSERT_EQ(0, ::mkdir(Path(directory).c_str(), 0755)) << directory;
    for (const char* file : kFiles)
      ASSERT_NO_FATAL_FAILURE(MakeFile(file));
    ASSERT_EQ(0, ::symlink("f", Path("d1/l").c_str()));
    ASSERT_EQ(0, ::mkfifo(Path("d1/p").c_str(), 0644));
    ASSERT_NO_FATAL_FAILURE(MakeSocket("d1/s"));
    LabelTree();

    fLooper = platform_test::start_looper(&fInbox);
    for (const char* path : kWatched)
      ASSERT_EQ(B_OK, watch_path(Path(path), fLooper)) << path;
  }

  void TearDown() override {
    platform_test::end_looper(fLooper);
    fLooper = nullptr;
    platform::clear_failures();
    _kset_mon_limit_(kDefaultNodeMonitorLimit);
  }

  std::string Path(const std::string& relative) const {
    return fTree.Path(relative);
  }

  void MakeFile(const std::string& relative) {
    int fd = ::open(Path(relative).c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << relative;
    ::close(fd);
  }

  void MakeSocket(const std::string& relative) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = Path(relative);
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    int bound = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address),
                       sizeof(address));
    ::close(fd);
    ASSERT_EQ(0, bound);
  }

  // Names every node of the tree that has no label yet by its path
  // relative to the root, so that messages read as paths. A node keeps the
  // label it had when it was first seen.
  void LabelTree() {
    struct ::stat st;
    if (::lstat(fTree.Root().c_str(), &st) == 0) {
      fDevice = platform::encode_device(st.st_dev);
      fLabels.emplace(st.st_ino, "root");
    }
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(fTree.Root())) {
      if (::lstat(entry.path().c_str(), &st) != 0)
        continue;
      std::string relative =
          entry.path().string().substr(fTree.Root().size() + 1);
      fLabels.emplace(st.st_ino, relative);
    }
  }

  std::string Label(int64 node) const {
    if (node == -1)
      return "?";
    auto found = fLabels.find(node);
    return found != fLabels.end() ? found->second : std::to_string(node);
  }

  // A message as a line: "moved from=d1 to=d2 node=d1/f name=g from
  // name=f".
  std::string Describe(const BMessage& message) const {
    int32 opcode = -1;
    int32 device = -1;
    message.FindInt32("opcode", &opcode);
    message.FindInt32("device", &device);
    auto number = [&](const char* name) {
      int64 value;
      return message.FindInt64(name, &value) == B_OK ? Label(value)
                                                     : std::string("none");
    };
    const char* name = "none";
    message.FindString("name", &name);
    std::ostringstream line;
    int32 fields = 0;
    switch (opcode) {
      case B_ENTRY_CREATED:
      case B_ENTRY_REMOVED:
        line << (opcode == B_ENTRY_CREATED ? "created" : "removed")
             << " dir=" << number("directory") << " node=" << number("node")
             << " name=" << name;
        fields = 5;
        break;
      case B_ENTRY_MOVED: {
        line << "moved from=" << number("from directory")
             << " to=" << number("to directory") << " node=" << number("node")
             << " name=" << name;
        fields = 6;
        const char* fromName;
        if (message.FindString("from name", &fromName) == B_OK) {
          line << " from name=" << fromName;
          fields++;
        }
        break;
      }
      case B_STAT_CHANGED:
        line << "stat node=" << number("node");
        // A rescan says so.
        fields = message.HasField(kRescannedField) ? 4 : 3;
        break;
      default:
        line << "opcode " << opcode;
    }
    if (message.what != B_NODE_MONITOR || device != fDevice ||
        message.CountFields() != fields) {
      line << " (bad what, device or fields)";
    }
    return line.str();
  }

  // Changes the marker and returns, as lines, every message that arrived
  // before the marker's own: events arrive in order, so these are all the
  // messages of what was done before.
  std::vector<std::string> MessagesUntilMarker() {
    fMarkerMode = fMarkerMode == 0644 ? 0600 : 0644;
    EXPECT_EQ(0, ::chmod(Path("marker").c_str(), fMarkerMode));
    std::string marker = "stat node=marker";
    bool arrived = fInbox.WaitFor([&](const std::vector<BMessage>& messages) {
      return std::any_of(messages.begin(), messages.end(),
                         [&](const BMessage& m) { return Describe(m) == marker; });
    });
    EXPECT_TRUE(arrived) << "the marker's message did not arrive";
    std::vector<std::string> lines;
    for (const BMessage& message : fInbox.Take()) {
      std::string line = Describe(message);
      if (line == marker)
        break;
      lines.push_back(line);
    }
    return lines;
  }

  testsupport::ScratchTree fTree;
  platform::dev_t fDevice = -1;
  std::map<int64, std::string> fLabels;
  Inbox fInbox;
  RecordingLooper* fLooper = nullptr;
  mode_t fMarkerMode = 0644;
};

// --- Each change and the messages it produces -------------------------------

typedef std::function<std::string(const char*)> PathOf;

// A change, and the messages it gives once the layer has caught up.
struct ChangeStep {
  std::function<void(const PathOf& path)> change;
  std::vector<std::string> expected;
};

struct ChangeCase {
  const char* name;
  std::vector<ChangeStep> steps;
};

void touch(const std::string& path, int flags = 0) {
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), nullptr, flags)) << path;
}

const ChangeCase kChangeCases[] = {
    // Stat changes of each kind of node.
    {"ChmodFile",
     {{[](auto path) { ASSERT_EQ(0, ::chmod(path("d1/f").c_str(), 0600)); },
       {"stat node=d1/f"}}}},
    {"ChownFile",
     {{[](auto path) {
         ASSERT_EQ(0, ::chown(path("d1/f").c_str(), ::getuid(), ::getgid()));
       },
       {"stat node=d1/f"}}}},
    {"TouchFile",
     {{[](auto path) { touch(path("d1/f")); }, {"stat node=d1/f"}}}},
    {"WriteFile",
     {{[](auto path) {
         int fd = ::open(path("d1/f").c_str(), O_WRONLY | O_APPEND);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(5, ::write(fd, "hello", 5));
         ::close(fd);
       },
       {"stat node=d1/f"}}}},
    {"TruncateFile",
     {{[](auto path) { ASSERT_EQ(0, ::truncate(path("d1/f").c_str(), 4096)); },
       {"stat node=d1/f"}}}},
    {"TouchSymbolicLinkItself",
     {{[](auto path) { touch(path("d1/l"), AT_SYMLINK_NOFOLLOW); },
       {"stat node=d1/l"}}}},
    {"ChmodFifo",
     {{[](auto path) { ASSERT_EQ(0, ::chmod(path("d1/p").c_str(), 0600)); },
       {"stat node=d1/p"}}}},
    {"ChmodSocket",
     {{[](auto path) { ASSERT_EQ(0, ::chmod(path("d1/s").c_str(), 0600)); },
       {"stat node=d1/s"}}}},
    {"ChmodDirectory",
     {{[](auto path) { ASSERT_EQ(0, ::chmod(path("d1").c_str(), 0700)); },
       {"stat node=d1"}}}},

    // New names.
    {"CreateFile",
     {{[](auto path) {
         int fd = ::open(path("d1/n").c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_GE(fd, 0);
         ::close(fd);
       },
       {"created dir=d1 node=d1/n name=n", "stat node=d1"}}}},
    {"MakeDirectory",
     {{[](auto path) { ASSERT_EQ(0, ::mkdir(path("d1/nd").c_str(), 0755)); },
       {"created dir=d1 node=d1/nd name=nd", "stat node=d1"}}}},
    {"MakeSymbolicLink",
     {{[](auto path) { ASSERT_EQ(0, ::symlink("f", path("d1/nl").c_str())); },
       {"created dir=d1 node=d1/nl name=nl", "stat node=d1"}}}},
    {"HardLinkToWatchedNode",
     {{[](auto path) {
         ASSERT_EQ(0, ::link(path("d1/f").c_str(), path("d2/f2").c_str()));
       },
       {"stat node=d1/f", "created dir=d2 node=d1/f name=f2",
        "stat node=d2"}}}},

    // Removed names.
    {"RemoveWatchedFile",
     {{[](auto path) { ASSERT_EQ(0, ::unlink(path("d1/f").c_str())); },
       {"stat node=d1/f", "removed dir=d1 node=d1/f name=f",
        "stat node=d1"}}}},
    {"RemoveUnwatchedFile",
     {{[](auto path) { ASSERT_EQ(0, ::unlink(path("d1/h").c_str())); },
       {"removed dir=d1 node=? name=h", "stat node=d1"}}}},
    {"RemoveWatchedDirectory",
     {{[](auto path) { ASSERT_EQ(0, ::rmdir(path("d1/sub").c_str())); },
       {"removed dir=d1 node=d1/sub name=sub", "stat node=d1"}}}},
    {"RemoveEachNameOfAHardLinkedNode",
     {{[](auto path) {
         ASSERT_EQ(0, ::link(path("d1/f").c_str(), path("d2/f2").c_str()));
       },
       {"stat node=d1/f", "created dir=d2 node=d1/f name=f2", "stat node=d2"}},
      {[](auto path) { ASSERT_EQ(0, ::unlink(path("d1/f").c_str())); },
       {"stat node=d1/f", "removed dir=d1 node=d1/f name=f", "stat node=d1"}},
      {[](auto path) { ASSERT_EQ(0, ::unlink(path("d2/f2").c_str())); },
       {"stat node=d1/f", "removed dir=d2 node=d1/f name=f2",
        "stat node=d2"}}}},

    // Renames.
    {"RenameWithinDirectory",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("d1/f3").c_str()));
       },
       {"moved from=d1 to=d1 node=d1/f name=f3 from name=f", "stat node=d1",
        "stat node=d1/f"}}}},
    {"RenameUnwatchedNodeWithinDirectory",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/h").c_str(), path("d1/h2").c_str()));
       },
       {"removed dir=d1 node=? name=h", "moved from=d1 to=d1 node=d1/h name=h2 from name=h",
        "stat node=d1"}}}},
    {"RenameBetweenWatchedDirectories",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("d2/f").c_str()));
       },
       {"moved from=d1 to=d2 node=d1/f name=f from name=f", "stat node=d1",
        "stat node=d2", "stat node=d1/f"}}}},
    // A watched file keeps no descriptor, so where it went out of sight is
    // not known: for the watched directories its name is gone, a removal
    // of that node's name. A consumer that drops an entry moved into a
    // directory it does not hold does the same with either message.
    {"RenameWatchedNodeOutOfWatchedDirectories",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("u/f").c_str()));
       },
       {"removed dir=d1 node=d1/f name=f", "stat node=d1",
        "stat node=d1/f"}}}},
    {"RenameUnwatchedNodeOutOfWatchedDirectories",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/h").c_str(), path("u/h").c_str()));
       },
       {"removed dir=d1 node=? name=h", "stat node=d1"}}}},
    {"RenameUnwatchedNodeIntoWatchedDirectory",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("u/y").c_str(), path("d2/y").c_str()));
       },
       {"moved from=? to=d2 node=u/y name=y", "stat node=d2"}}}},
    {"RenameWatchedNodeIntoWatchedDirectory",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("u/w").c_str(), path("d2/w").c_str()));
       },
       {"moved from=u to=d2 node=u/w name=w from name=w", "stat node=d2",
        "stat node=u/w"}}}},
    {"RenameOverWatchedNode",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("d2/x").c_str()));
       },
       {"moved from=d1 to=d2 node=d1/f name=x from name=f", "stat node=d1",
        "stat node=d2", "stat node=d2/x", "stat node=d1/f"}}}},
    {"RenameDirectoryBetweenWatchedDirectories",
     {{[](auto path) {
         ASSERT_EQ(0,
                   ::rename(path("d1/sub").c_str(), path("d2/sub2").c_str()));
       },
       {"moved from=d1 to=d2 node=d1/sub name=sub2 from name=sub", "stat node=d1",
        "stat node=d2", "stat node=d1/sub"}}}},
    {"RenameDirectoryOutOfWatchedDirectories",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/sub").c_str(), path("u/sub").c_str()));
       },
       {"moved from=d1 to=u node=d1/sub name=sub from name=sub", "stat node=d1",
        "stat node=d1/sub"}}}},
    {"RenameThenRemoveInNewPlace",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("d2/f").c_str()));
       },
       {"moved from=d1 to=d2 node=d1/f name=f from name=f", "stat node=d1",
        "stat node=d2", "stat node=d1/f"}},
      {[](auto path) { ASSERT_EQ(0, ::unlink(path("d2/f").c_str())); },
       {"stat node=d1/f", "removed dir=d2 node=d1/f name=f",
        "stat node=d2"}}}},
    // The file's place out of sight was not known, so its way back in
    // comes from an unknown directory.
    {"RenameOutAndBackIn",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("u/f").c_str()));
       },
       {"removed dir=d1 node=d1/f name=f", "stat node=d1",
        "stat node=d1/f"}},
      {[](auto path) {
         ASSERT_EQ(0, ::rename(path("u/f").c_str(), path("d1/f4").c_str()));
       },
       {"moved from=? to=d1 node=d1/f name=f4", "stat node=d1",
        "stat node=d1/f"}}}},
    // A directory keeps its descriptor and is followed out of sight and
    // back.
    {"RenameDirectoryOutAndBackIn",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/sub").c_str(), path("u/sub").c_str()));
       },
       {"moved from=d1 to=u node=d1/sub name=sub from name=sub", "stat node=d1",
        "stat node=d1/sub"}},
      {[](auto path) {
         ASSERT_EQ(0,
                   ::rename(path("u/sub").c_str(), path("d2/sub3").c_str()));
       },
       {"moved from=u to=d2 node=d1/sub name=sub3 from name=sub", "stat node=d2",
        "stat node=d1/sub"}}}},
    // A watched file's last name goes: its watch ends (the kernel reports
    // that before the name's removal), and the removal still names it. So
    // for the file replaced by the rename, and for the one then removed.
    {"RenameOverWatchedNodeThenRemoveIt",
     {{[](auto path) {
         ASSERT_EQ(0, ::rename(path("d1/f").c_str(), path("d1/g").c_str()));
       },
       {"moved from=d1 to=d1 node=d1/f name=g from name=f", "stat node=d1",
        "stat node=d1/g", "stat node=d1/f"}},
      {[](auto path) { ASSERT_EQ(0, ::unlink(path("d1/g").c_str())); },
       {"stat node=d1/f", "removed dir=d1 node=d1/f name=g",
        "stat node=d1"}}}},
};

class NodeMonitoringChangeTest
    : public NodeMonitoringTest,
      public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(NodeMonitoringChangeTest, GivesExactlyTheseMessagesInOrder) {
  int index = 0;
  for (const ChangeStep& step : GetParam().steps) {
    SCOPED_TRACE(testing::Message() << "step " << index++);
    ASSERT_NO_FATAL_FAILURE(
        step.change([this](const char* relative) { return Path(relative); }));
    LabelTree();
    EXPECT_EQ(step.expected, MessagesUntilMarker());
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachChange, NodeMonitoringChangeTest, ::testing::ValuesIn(kChangeCases),
    [](const ::testing::TestParamInfo<ChangeCase>& info) {
      return std::string(info.param.name);
    });

// --- Names that are gone by the time their events are read ----------------

// v/a and v/b name one file that was there before v was watched, so the
// layer learns its names only from the watches made through them. b is
// renamed to c, and c removed, before the reader reads any of it: the
// rename's node can then only come from what the layer knew of b. When
// nothing was known, the old name's removal comes before the move, so that
// a listener holding b still drops it.
TEST_F(NodeMonitoringTest, RenameOfANameThatIsGoneWhenRead) {
  struct Case {
    bool watchedThroughB;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true,
       {"moved from=v to=v node=v/a name=c from name=b", "stat node=v", "stat node=v/a",
        "stat node=v/a", "removed dir=v node=v/a name=c", "stat node=v"}},
      {false,
       {"removed dir=v node=? name=b", "moved from=v to=v node=? name=c from name=b",
        "stat node=v", "stat node=v/a", "stat node=v/a",
        "removed dir=v node=? name=c", "stat node=v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watchedThroughB ? "watched through b" : "watched through a");
    std::error_code ignored;
    std::filesystem::remove_all(Path("v"), ignored);
    ASSERT_EQ(0, ::mkdir(Path("v").c_str(), 0755));
    ASSERT_NO_FATAL_FAILURE(MakeFile("v/a"));
    ASSERT_EQ(0, ::link(Path("v/a").c_str(), Path("v/b").c_str()));
    fLabels.clear();
    LabelTree();
    node_ref directory;
    node_ref file;
    ASSERT_EQ(B_OK, watch_path(Path("v"), fLooper, &directory));
    ASSERT_EQ(B_OK, watch_path(Path("v/a"), fLooper, &file));
    fLabels[file.node] = "v/a";  // the node's two names give one label
    if (c.watchedThroughB) {
      ASSERT_EQ(B_OK, watch_path(Path("v/b"), fLooper));
    }
    {
      HeldReader held;
      ASSERT_EQ(0, ::rename(Path("v/b").c_str(), Path("v/c").c_str()));
      ASSERT_EQ(0, ::unlink(Path("v/c").c_str()));
    }
    EXPECT_EQ(c.expected, MessagesUntilMarker());
    EXPECT_EQ(B_OK, watch_node(&file, B_STOP_WATCHING, fLooper));
    EXPECT_EQ(B_OK, watch_node(&directory, B_STOP_WATCHING, fLooper));
  }
}

// --- Watching and stopping --------------------------------------------------

TEST_F(NodeMonitoringTest, NoMessageAfterStopWatching) {
  platform::stat st;
  ASSERT_EQ(0, platform::lstat(Path("d1/f").c_str(), &st));
  node_ref file(st.st_dev, st.st_ino);
  ASSERT_EQ(B_OK, watch_node(&file, B_STOP_WATCHING, fLooper));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, watch_node(&file, B_STOP_WATCHING, fLooper));

  ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), 0600));
  touch(Path("d1/f"));
  EXPECT_EQ(std::vector<std::string>{}, MessagesUntilMarker());

  // The directory is still watched: its entry changes still arrive, as
  // for any node nobody watches; the node's own stat change does not.
  ASSERT_EQ(0, ::rename(Path("d1/f").c_str(), Path("d1/f3").c_str()));
  EXPECT_EQ((std::vector<std::string>{"removed dir=d1 node=? name=f",
                                      "moved from=d1 to=d1 node=d1/f name=f3 from name=f",
                                      "stat node=d1"}),
            MessagesUntilMarker());
}

// A node unwatched and watched again at once, also while the old watch's
// events and its end still wait in the kernel's queue: the new watch
// reports, the old one's end takes nothing with it.
TEST_F(NodeMonitoringTest, WatchAgainRightAfterAStop) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "reader held" : "reader running");
    std::optional<HeldReader> holder;
    if (held)
      holder.emplace();
    ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), held ? 0600 : 0640));
    platform::stat st;
    ASSERT_EQ(0, platform::lstat(Path("d1/f").c_str(), &st));
    node_ref file(st.st_dev, st.st_ino);
    ASSERT_EQ(B_OK, watch_node(&file, B_STOP_WATCHING, fLooper));
    ASSERT_EQ(B_OK, watch_path(Path("d1/f"), fLooper));
    ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), 0644));
    holder.reset();
    std::vector<std::string> lines = MessagesUntilMarker();
    // The first change may be reported through either watch.
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.size(),
              static_cast<size_t>(std::count(lines.begin(), lines.end(),
                                             "stat node=d1/f")));
    touch(Path("d1/f"));
    EXPECT_EQ(std::vector<std::string>{"stat node=d1/f"}, MessagesUntilMarker());
  }
}

TEST_F(NodeMonitoringTest, StopWatchingEndsEveryWatchOfTheHandler) {
  Inbox otherInbox;
  RecordingLooper* other = platform_test::start_looper(&otherInbox);
  node_ref marker;
  ASSERT_EQ(B_OK, watch_path(Path("marker"), other, &marker));

  ASSERT_EQ(B_OK, stop_watching(fLooper));
  ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), 0600));
  ASSERT_EQ(0, ::unlink(Path("d1/g").c_str()));
  ASSERT_EQ(0, ::chmod(Path("marker").c_str(), 0600));
  // The other looper's message comes after any the first could get.
  EXPECT_TRUE(otherInbox.WaitFor(
      [](const std::vector<BMessage>& messages) { return !messages.empty(); }));
  EXPECT_TRUE(fLooper->Sync());
  EXPECT_TRUE(fInbox.Take().empty());
  platform_test::end_looper(other);
}

TEST_F(NodeMonitoringTest, EachHandlerGetsItsOwnMessages) {
  Inbox otherInbox;
  RecordingLooper* other = platform_test::start_looper(&otherInbox);
  ASSERT_EQ(B_OK, watch_path(Path("d1/f"), other));
  // Watching again adds nothing.
  ASSERT_EQ(B_OK, watch_path(Path("d1/f"), fLooper));

  ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), 0600));
  EXPECT_EQ(std::vector<std::string>{"stat node=d1/f"}, MessagesUntilMarker());
  EXPECT_TRUE(otherInbox.WaitFor(
      [](const std::vector<BMessage>& messages) { return !messages.empty(); }));
  std::vector<BMessage> received = otherInbox.Take();
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ("stat node=d1/f", Describe(received[0]));
  platform_test::end_looper(other);
}

TEST_F(NodeMonitoringTest, NameWatchersHearOfTheNodesOwnNames) {
  Inbox otherInbox;
  RecordingLooper* other = platform_test::start_looper(&otherInbox);
  platform::stat st;
  ASSERT_EQ(0, platform::lstat(Path("d1/f").c_str(), &st));
  node_ref file(st.st_dev, st.st_ino);
  ASSERT_EQ(B_OK, watch_node(&file, B_WATCH_NAME, other));

  ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), 0600));
  MessagesUntilMarker();
  ASSERT_EQ(0, ::rename(Path("d1/f").c_str(), Path("u/f").c_str()));
  MessagesUntilMarker();
  ASSERT_EQ(0, ::rename(Path("u/f").c_str(), Path("d2/x").c_str()));
  MessagesUntilMarker();
  ASSERT_EQ(0, ::unlink(Path("d2/x").c_str()));
  MessagesUntilMarker();
  ASSERT_TRUE(other->Sync());
  std::vector<std::string> lines;
  for (const BMessage& message : otherInbox.Take())
    lines.push_back(Describe(message));
  // Out of sight the file's place is unknown (see
  // RenameWatchedNodeOutOfWatchedDirectories).
  EXPECT_EQ((std::vector<std::string>{"removed dir=d1 node=d1/f name=f",
                                      "moved from=? to=d2 node=d1/f name=x",
                                      "removed dir=d2 node=d1/f name=x"}),
            lines);
  platform_test::end_looper(other);
}

TEST_F(NodeMonitoringTest, WatchNeedsANodeThisThreadJustLookedUp) {
  platform::stat st;
  ASSERT_EQ(0, platform::lstat(Path("d1/h").c_str(), &st));
  node_ref unwatched(st.st_dev, st.st_ino);

  node_ref unknown(st.st_dev, 0x7fffffff12345LL);
  EXPECT_EQ(B_ENTRY_NOT_FOUND, watch_node(&unknown, B_WATCH_STAT, fLooper));

  // A lookup on another thread does not count.
  ASSERT_EQ(0, ::mkdir(Path("d2/t").c_str(), 0755));
  node_ref elsewhere;
  std::thread([&] {
    platform::stat other;
    if (platform::lstat(Path("d2/t").c_str(), &other) == 0)
      elsewhere = node_ref(other.st_dev, other.st_ino);
  }).join();
  EXPECT_EQ(B_ENTRY_NOT_FOUND, watch_node(&elsewhere, B_WATCH_STAT, fLooper));

  // A rename between look-up and watch: the path now leads elsewhere.
  ASSERT_EQ(0, ::rename(Path("d1/h").c_str(), Path("d1/h2").c_str()));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, watch_node(&unwatched, B_WATCH_STAT, fLooper));
  ASSERT_EQ(0, ::link(Path("d1/g").c_str(), Path("d1/h").c_str()));
  EXPECT_EQ(B_ENTRY_NOT_FOUND, watch_node(&unwatched, B_WATCH_STAT, fLooper));

  EXPECT_EQ(B_BAD_VALUE, watch_node(nullptr, B_WATCH_STAT, fLooper));
  EXPECT_EQ(B_BAD_VALUE, watch_node(&unwatched, B_WATCH_STAT, nullptr));
  BHandler loose;
  ASSERT_EQ(0, platform::lstat(Path("d1/h2").c_str(), &st));
  EXPECT_EQ(B_BAD_HANDLER, watch_node(&unwatched, B_WATCH_STAT, &loose));
  // The node is found where it is now, once looked up there.
  EXPECT_EQ(B_OK, watch_node(&unwatched, B_WATCH_STAT, fLooper));
}

// A node found in a watched directory is watched where it was found, by
// any thread: the place travels with the call. Read on another thread,
// whose lookups this one never sees, as the cache's listing may be.
TEST_F(NodeMonitoringTest, WatchTakesWhereTheNodeWasFoundFromAnyThread) {
  ASSERT_NO_FATAL_FAILURE(MakeFile("d2/one"));
  ASSERT_NO_FATAL_FAILURE(MakeFile("d2/two"));
  ASSERT_EQ(0, ::link(Path("d2/two").c_str(), Path("u/two").c_str()));
  LabelTree();
  MessagesUntilMarker();  // the creations
  struct ::stat host;
  ASSERT_EQ(0, ::lstat(Path("d2").c_str(), &host));
  const node_ref d2(platform::encode_device(host.st_dev), host.st_ino);

  std::map<std::string, std::pair<node_ref, found_place>> listed;
  std::thread([&] {
    platform::DirectoryReader reader;
    if (reader.Open(d2) != B_OK)
      return;
    const char* name;
    platform::full_stat st;
    while (reader.Next(&name, &st) == B_OK) {
      listed[name] = {node_ref(platform::device_of(st), st.st_ino),
                      found_place(d2, name, st)};
    }
  }).join();
  ASSERT_EQ(1u, listed.count("one"));
  ASSERT_EQ(1u, listed.count("two"));

  // A file with one link is served by the directory's watch, with no
  // watch of its own; one with two links gets its own.
  struct Case {
    const char* name;
    int64 ownWatches;
  };
  for (const Case& c : {Case{"one", 0}, Case{"two", 1}}) {
    SCOPED_TRACE(c.name);
    const auto& [ref, place] = listed[c.name];
    EXPECT_EQ(B_ENTRY_NOT_FOUND, watch_node(&ref, B_WATCH_STAT, fLooper))
        << "this thread never looked the node up";
    node_monitoring_info before;
    get_node_monitoring_info(&before);
    ASSERT_EQ(B_OK, watch_node(&ref, place, B_WATCH_STAT, fLooper));
    node_monitoring_info after;
    get_node_monitoring_info(&after);
    EXPECT_EQ(before.watched_nodes + c.ownWatches, after.watched_nodes);

    ASSERT_EQ(0, ::chmod(Path(std::string("d2/") + c.name).c_str(), 0600));
    EXPECT_EQ(std::vector<std::string>{std::string("stat node=d2/") + c.name},
              MessagesUntilMarker());
  }

  // The place must be a watched directory's, and name the node.
  platform::full_stat st;
  ASSERT_EQ(0, platform::lstat(Path("u/y").c_str(), &st));
  node_ref y(platform::device_of(st), st.st_ino);
  ASSERT_EQ(0, ::lstat(Path("u").c_str(), &host));
  found_place inUnwatched(
      node_ref(platform::encode_device(host.st_dev), host.st_ino), "y", st);
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            watch_node(&y, inUnwatched, B_WATCH_STAT, fLooper));
  found_place elsewhere(d2, "one", st);
  elsewhere.links = 2;
  EXPECT_EQ(B_ENTRY_NOT_FOUND,
            watch_node(&y, elsewhere, B_WATCH_STAT, fLooper));
  found_place unnamed(d2, "", st);
  EXPECT_EQ(B_BAD_VALUE, watch_node(&y, unnamed, B_WATCH_STAT, fLooper));
}

// --- Limits -----------------------------------------------------------------

TEST_F(NodeMonitoringTest, WatchLimitRefusesAndCanBeRaised) {
  int32 watched = static_cast<int32>(std::size(kWatched));
  for (const char* name : {"e1", "e2", "e3"})
    ASSERT_NO_FATAL_FAILURE(MakeFile(name));

  ASSERT_EQ(B_OK, _kset_mon_limit_(watched + 2));
  EXPECT_EQ(B_OK, watch_path(Path("e1"), fLooper));
  EXPECT_EQ(B_OK, watch_path(Path("e2"), fLooper));
  EXPECT_EQ(B_NO_MORE_FDS, watch_path(Path("e3"), fLooper));
  // A node already watched takes no more of the limit.
  EXPECT_EQ(B_OK, watch_path(Path("d1/f"), fLooper));

  ASSERT_EQ(B_OK, _kset_mon_limit_(watched + 3));
  EXPECT_EQ(B_OK, watch_path(Path("e3"), fLooper));

  // A limit below the number watched keeps the watches and refuses more.
  ASSERT_EQ(B_OK, _kset_mon_limit_(1));
  ASSERT_NO_FATAL_FAILURE(MakeFile("e4"));
  EXPECT_EQ(B_NO_MORE_FDS, watch_path(Path("e4"), fLooper));
  ASSERT_EQ(0, ::chmod(Path("e3").c_str(), 0600));
  LabelTree();
  EXPECT_EQ(std::vector<std::string>{"stat node=e3"}, MessagesUntilMarker());

  EXPECT_EQ(B_BAD_VALUE, _kset_mon_limit_(0));
  EXPECT_EQ(B_BAD_VALUE, _kset_mon_limit_(-3));
}

TEST_F(NodeMonitoringTest, SeamsRefuseWatchesAndLimitChanges) {
  ASSERT_NO_FATAL_FAILURE(MakeFile("e1"));
  platform::reset_call_counts();
  platform::inject_failure(platform::Call::kWatchNode, B_NO_MEMORY);
  EXPECT_EQ(B_NO_MEMORY, watch_path(Path("e1"), fLooper));
  EXPECT_EQ(B_OK, watch_path(Path("e1"), fLooper));
  platform::stat st;
  ASSERT_EQ(0, platform::lstat(Path("e1").c_str(), &st));
  node_ref file(st.st_dev, st.st_ino);
  EXPECT_EQ(B_OK, watch_node(&file, B_STOP_WATCHING, fLooper));
  EXPECT_EQ(3, platform::call_count(platform::Call::kWatchNode));

  ASSERT_EQ(B_OK, _kset_mon_limit_(static_cast<int>(std::size(kWatched))));
  platform::inject_failure(platform::Call::kSetMonLimit, B_NOT_ALLOWED);
  EXPECT_EQ(B_NOT_ALLOWED, _kset_mon_limit_(10000));
  EXPECT_EQ(2, platform::call_count(platform::Call::kSetMonLimit));
  // The refused change left the limit where it was.
  EXPECT_EQ(B_NO_MORE_FDS, watch_path(Path("e1"), fLooper));
}

int count_open_files() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    count++;
  }
  return count;
}

// Only a watched directory holds a descriptor.
TEST_F(NodeMonitoringTest, RunningOutOfOpenFilesIsAnError) {
  for (int i = 0; i < 20; i++)
    ASSERT_EQ(0, ::mkdir(Path("e" + std::to_string(i)).c_str(), 0755));
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit lowered = saved;
  lowered.rlim_cur = count_open_files() + 4;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));

  status_t status = B_OK;
  int watchedBefore = 0;
  for (int i = 0; i < 20 && status == B_OK; i++) {
    status = watch_path(Path("e" + std::to_string(i)), fLooper);
    if (status == B_OK)
      watchedBefore++;
  }
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(B_NO_MORE_FDS, status);
  EXPECT_GT(watchedBefore, 0);
  EXPECT_LT(watchedBefore, 20);
}

TEST_F(NodeMonitoringTest, WatchedFilesHoldNoDescriptor) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; i++)
    ASSERT_NO_FATAL_FAILURE(MakeFile("e" + std::to_string(i)));
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  int before = count_open_files();
  // Room for the descriptors a watch uses while it is made, no more.
  struct rlimit lowered = saved;
  lowered.rlim_cur = before + 8;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  int watched = 0;
  status_t status = B_OK;
  for (int i = 0; i < kFiles && status == B_OK; i++) {
    status = watch_path(Path("e" + std::to_string(i)), fLooper);
    if (status == B_OK)
      watched++;
  }
  int after = count_open_files();
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(B_OK, status);
  EXPECT_EQ(kFiles, watched);
  EXPECT_EQ(before, after);

  // And they are watched.
  ASSERT_EQ(0, ::chmod(Path("e" + std::to_string(kFiles - 1)).c_str(), 0600));
  LabelTree();
  EXPECT_EQ(std::vector<std::string>{"stat node=e" + std::to_string(kFiles - 1)},
            MessagesUntilMarker());
}

TEST(NodeMonitoringStartTest, SoftOpenFilesLimitIsRaisedToTheHardOne) {
  struct rlimit saved;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &saved));
  if (saved.rlim_max < 256)
    GTEST_SKIP() << "the hard limit of open files is " << saved.rlim_max;
  struct rlimit lowered = saved;
  lowered.rlim_cur = 128;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  platform::InotifyService::RaiseOpenFilesLimit();
  struct rlimit raised;
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &raised));
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(saved.rlim_max, raised.rlim_cur);
}

// --- Events on their way ------------------------------------------------------

// An event in the kernel's queue counts as on its way until its message is
// posted: a "no" from node_monitoring_pending is never given while one
// waits. A flush while the reader is held leaves it where it is; one that
// may read posts the message, a move out of sight among them, at once.
TEST_F(NodeMonitoringTest, EventsOnTheirWayAreToldAndFlushed) {
  uint64 posted = 0;
  {
    HeldReader held;
    ASSERT_EQ(0, ::chmod(Path("d1/f").c_str(), 0600));
    EXPECT_TRUE(node_monitoring_pending(&posted));
    flush_node_monitoring();
    EXPECT_TRUE(node_monitoring_pending(&posted));
    ASSERT_EQ(0, std::rename(Path("d1/g").c_str(), Path("u/g").c_str()));
    EXPECT_TRUE(node_monitoring_pending(&posted));
  }
  flush_node_monitoring();
  auto both = [&](const std::vector<BMessage>& messages) {
    bool stat = false;
    bool gone = false;
    for (const BMessage& message : messages) {
      std::string line = Describe(message);
      stat = stat || line == "stat node=d1/f";
      gone = gone || line.find("name=g") != std::string::npos;
    }
    return stat && gone;
  };
  EXPECT_TRUE(fInbox.WaitFor(both));
  EXPECT_TRUE(testsupport::eventually(
      [&] { return !node_monitoring_pending(&posted); }));
}

// --- Lost events ------------------------------------------------------------

int max_queued_events() {
  std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
  int value = 0;
  file >> value;
  return value;
}

TEST_F(NodeMonitoringTest, LostEventsAreRecoveredByARescan) {
  int queueLength = max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  ASSERT_EQ(B_OK, stop_watching(fLooper));

  // A looper that takes nothing while its gate is closed, with room for
  // two messages: the reader stops posting, and so stops reading.
  Inbox slowInbox;
  slowInbox.SetGate(false);
  RecordingLooper* slow = platform_test::start_looper(&slowInbox, 2);
  for (const char* path : {"d1", "d1/f", "d1/g"})
    ASSERT_EQ(B_OK, watch_path(Path(path), slow)) << path;

  // Changes that alternate between two files are never merged. Each gives
  // one event (on the directory's watch, which serves both files); twice
  // the queue's length fill it even while the reader takes a buffer.
  for (int i = 0; i <= 2 * queueLength; i++) {
    ASSERT_EQ(0, ::chmod(Path(i % 2 == 0 ? "d1/f" : "d1/g").c_str(),
                         i % 4 < 2 ? 0600 : 0644));
  }
  // These are lost: the queue is full. g is held open, so that n cannot
  // take its inode number (ReusedInodeNumberAfterLostEvents does that).
  int holder = ::open(Path("d1/g").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(0, ::unlink(Path("d1/g").c_str()));
  ASSERT_NO_FATAL_FAILURE(MakeFile("d1/n"));
  LabelTree();
  slowInbox.SetGate(true);

  // The rescan removes the name that is gone, reports the new one, and then
  // a stat change of every watched node. Looked at as messages arrive.
  size_t seen = 0;
  bool removed = false;
  bool created = false;
  std::set<std::string> statsAfter;
  auto converged = [&](const std::vector<BMessage>& messages) {
    for (; seen < messages.size(); seen++) {
      std::string line = Describe(messages[seen]);
      if (line == "removed dir=d1 node=d1/g name=g")
        removed = true;
      else if (line == "created dir=d1 node=d1/n name=n" && removed)
        created = true;
      else if (created)
        statsAfter.insert(line);
    }
    return created && statsAfter.count("stat node=d1") == 1 &&
           statsAfter.count("stat node=d1/f") == 1 &&
           statsAfter.count("stat node=d1/g") == 1;
  };
  EXPECT_TRUE(slowInbox.WaitFor(converged)) << [&] {
    std::vector<BMessage> messages = slowInbox.Take();
    std::ostringstream summary;
    summary << messages.size() << " messages, the last ones:";
    for (size_t i = messages.size() > 8 ? messages.size() - 8 : 0;
         i < messages.size(); i++) {
      summary << "\n  " << Describe(messages[i]);
    }
    return summary.str();
  }();
  platform_test::end_looper(slow);
  ::close(holder);
}

// --- Inode numbers used again ---------------------------------------------

// Makes files in the directory `relative` until one gets the inode number
// `number`: its path, or "" when the file system did not give it again.
std::string make_file_with_inode(const testsupport::ScratchTree& tree,
                                 const std::string& relative, ino_t number,
                                 const std::string& prefix) {
  std::string name = tree.ReuseInodeNumber(
      relative, number, testsupport::ScratchTree::kFile, prefix);
  return name.empty() ? name : tree.Path(relative + "/" + name);
}

// f's last name goes while its watch's end still waits in the kernel's
// queue, and a new file gets f's inode number and is watched: it gets a
// watch of its own, and neither node's messages go to the other's
// listeners.
TEST_F(NodeMonitoringTest, ReusedInodeNumberGetsAFreshWatch) {
  struct ::stat st;
  ASSERT_EQ(0, ::lstat(Path("d1/f").c_str(), &st));
  ino_t number = st.st_ino;
  Inbox otherInbox;
  RecordingLooper* other = platform_test::start_looper(&otherInbox);

  HeldReader held;
  ASSERT_EQ(0, ::unlink(Path("d1/f").c_str()));
  std::string newcomer = make_file_with_inode(fTree, "u", number, "n");
  status_t watched = B_ERROR;
  if (!newcomer.empty()) {
    platform::stat newStat;
    ASSERT_EQ(0, platform::lstat(newcomer.c_str(), &newStat));
    node_ref ref(newStat.st_dev, newStat.st_ino);
    watched = watch_node(&ref, B_WATCH_STAT | B_WATCH_NAME, other);
  }
  held.Release();
  if (newcomer.empty()) {
    platform_test::end_looper(other);
    GTEST_SKIP() << testsupport::ScratchTree::kInodeNumberNotReused;
  }
  ASSERT_EQ(B_OK, watched);
  ASSERT_EQ(0, ::chmod(newcomer.c_str(), 0600));

  // The node labelled d1/f is f for the fixture's looper, the newcomer for
  // the other.
  EXPECT_EQ((std::vector<std::string>{"stat node=d1/f",
                                      "removed dir=d1 node=d1/f name=f",
                                      "stat node=d1"}),
            MessagesUntilMarker());
  EXPECT_TRUE(otherInbox.WaitFor(
      [](const std::vector<BMessage>& messages) { return !messages.empty(); }));
  ASSERT_TRUE(other->Sync());
  std::vector<std::string> lines;
  for (const BMessage& message : otherInbox.Take())
    lines.push_back(Describe(message));
  EXPECT_EQ(std::vector<std::string>{"stat node=d1/f"}, lines);
  platform_test::end_looper(other);
}

// Lost events hide that a watched file went and a new one took its name
// and inode number: the rescan finds the record's watch is not the new
// file's, and reports the name removed and created. g is watched before its
// directory, so it has a watch of its own to ask with (a file served by its
// directory's watch has none; see docs/node-monitoring.md).
TEST_F(NodeMonitoringTest, ReusedInodeNumberAfterLostEvents) {
  int queueLength = max_queued_events();
  if (queueLength <= 0 || queueLength > 200000)
    GTEST_SKIP() << "inotify's queue length is " << queueLength;
  ASSERT_EQ(B_OK, stop_watching(fLooper));
  struct ::stat st;
  ASSERT_EQ(0, ::lstat(Path("d1/g").c_str(), &st));
  ino_t number = st.st_ino;

  Inbox slowInbox;
  slowInbox.SetGate(false);
  RecordingLooper* slow = platform_test::start_looper(&slowInbox, 2);
  for (const char* path : {"d1/g", "d1", "d1/f"})
    ASSERT_EQ(B_OK, watch_path(Path(path), slow)) << path;
  for (int i = 0; i <= 2 * queueLength; i++) {
    ASSERT_EQ(0, ::chmod(Path(i % 2 == 0 ? "d1/f" : "d1/h").c_str(),
                         i % 4 < 2 ? 0600 : 0644));
  }
  // Lost: the queue is full.
  ASSERT_EQ(0, ::unlink(Path("d1/g").c_str()));
  std::string newcomer = make_file_with_inode(fTree, "d1", number, "t");
  if (!newcomer.empty()) {
    ASSERT_EQ(0, ::rename(newcomer.c_str(), Path("d1/g").c_str()));
  }
  slowInbox.SetGate(true);
  if (newcomer.empty()) {
    platform_test::end_looper(slow);
    GTEST_SKIP() << testsupport::ScratchTree::kInodeNumberNotReused;
  }

  size_t seen = 0;
  bool removed = false;
  bool created = false;
  std::set<std::string> statsAfter;
  auto converged = [&](const std::vector<BMessage>& messages) {
    for (; seen < messages.size(); seen++) {
      std::string line = Describe(messages[seen]);
      if (line == "removed dir=d1 node=d1/g name=g")
        removed = true;
      else if (line == "created dir=d1 node=d1/g name=g" && removed)
        created = true;
      else if (created)
        statsAfter.insert(line);
    }
    return created && statsAfter.count("stat node=d1") == 1 &&
           statsAfter.count("stat node=d1/f") == 1;
  };
  EXPECT_TRUE(slowInbox.WaitFor(converged))
      << "removed " << removed << ", created " << created;
  ASSERT_TRUE(slow->Sync());
  slowInbox.WaitFor([&](const std::vector<BMessage>& messages) {
    converged(messages);
    return true;
  });
  // The old record no longer stands for the node.
  EXPECT_EQ(0u, statsAfter.count("stat node=d1/g"));
  platform_test::end_looper(slow);
}

// --- Loopers deleted while they watch ---------------------------------------

// Changes two files until it goes.
class Changer {
 public:
  Changer(std::string first, std::string second)
      : fThread([this, first, second] {
          for (int i = 0; !fStop.load(); i++) {
            ::chmod(first.c_str(), i % 2 == 0 ? 0600 : 0644);
            ::chmod(second.c_str(), i % 2 == 0 ? 0600 : 0644);
          }
        }) {}
  ~Changer() {
    fStop.store(true);
    fThread.join();
  }

 private:
  std::atomic<bool> fStop{false};
  std::thread fThread;
};

// A looper deleted by Quit() without ending its watches first: the reader
// must neither post to it afterwards nor wait for it. Its queue is short,
// so that posts to it often wait for room when it quits.
TEST_F(NodeMonitoringTest, DeletingAWatchingLooperEndsItsWatches) {
  ASSERT_EQ(B_OK, stop_watching(fLooper));
  {
    Changer changer(Path("d1/f"), Path("d1/g"));
    for (int round = 0; round < 40; round++) {
      Inbox inbox;
      RecordingLooper* looper = platform_test::start_looper(&inbox, 2);
      bool watching = true;
      for (const char* path : {"d1", "d1/f", "d1/g"})
        watching = watching && watch_path(Path(path), looper) == B_OK;
      bool arrived = watching && inbox.WaitFor([](const auto& messages) {
        return !messages.empty();
      });
      looper->Lock();
      looper->Quit();
      ASSERT_TRUE(watching) << "round " << round;
      ASSERT_TRUE(arrived) << "round " << round;
    }
  }
  // The watches went with the loopers: the layer still serves others.
  ASSERT_EQ(B_OK, watch_path(Path("marker"), fLooper));
  EXPECT_EQ(std::vector<std::string>{}, MessagesUntilMarker());
}

}  // namespace
