// NodeManager::Init runs once per process on the one static manager, so
// every case that calls it runs in a child process of its own, checks the
// state that Init left and then exits normally, which also runs the
// manager's destruction in that state.
#include "manager/NodeManager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "manager/FileSystemKinds.h"
#include "manager/ManagerTestSupport.h"
#include "monitor/NodeMonitor.h"
#include "platform/base/PathNames.h"
#include "platform/base/Seams.h"
#include "testsupport/MountNamespace.h"

namespace {

using namespace manager_test;

NodeManager* Manager() RETURN_CAPABILITY(NodeManager::GetDefault()) {
  return NodeManager::GetDefault();
}

// Ends the child with a failure that names the check.
void Check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "check failed: %s\n", what);
    fflush(stderr);
    // _exit runs no static destructors, so a failed check skips the manager's destruction, where a
    // crash or hang could hide which check failed.
    _exit(1);
  }
}

// Disarms every injected failure first, so that none still armed can spoil the lookup. This ends
// the injection for the whole process, so call it only after Init has met the failure.
node_ref RootRef() {
  platform::clear_failures();
  return RefOf("/");
}

// Runs `body` in a child process; it passes when the child's checks pass
// and its exit (with the manager's destruction) ends with status 0.
void InChild(const std::function<void()>& body) {
  // The threadsafe style starts the test binary anew instead of only forking, so the child has a
  // manager on which Init has not run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The body returns before exit(0), so a BAutolock in it is released before static destruction
  // reaches the manager. A crash in that destruction ends the child by a signal, which fails the
  // expectation too.
  EXPECT_EXIT(
      {
        platform::clear_failures();
        body();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The cases about mounts: each runs in a child in a mount namespace of its
// own (no root needed), with the manager initialised and a scratch tree
// that holds the directory "point" to mount over.
class NodeManagerMountTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::MountNamespace::Available())
      GTEST_SKIP() << testsupport::MountNamespace::kUnavailable;
  }

  static void InMountNamespace(const std::function<void(ScratchTree&)>& body) {
    InChild([&] {
      Check(testsupport::MountNamespace::Enter(), "own mount namespace");
      Check(Manager()->Init() == B_OK, "Init");
      ScratchTree tree(ScratchTree::kUntilExit);
      Check(tree.IsValid(), "tree");
      tree.MakeDirectory("point");
      body(tree);
    });
  }
};

TEST(NodeManagerInitTest, BeforeInitNothingIsCached) {
  NodeManager* manager = Manager();
  EXPECT_EQ(manager, NodeManager::GetDefault());
  EXPECT_EQ(nullptr, manager->GetRootDirectory());
  EXPECT_EQ(nullptr, manager->GetNodeMonitor());
  EXPECT_EQ(-1, manager->GetNodeMonitoringProcessor());
  node_ref root = RootRef();
  BAutolock locker(NodeManager::GetDefault());
  EXPECT_EQ(nullptr, manager->GetNode(root));
  EXPECT_EQ(nullptr, manager->GetEntry(entry_ref(root.device, root.node, ".")));
  EXPECT_STREQ("node manager", manager->Name());
}

TEST(NodeManagerInitTest, Succeeds) {
  InChild([] {
    Check(Manager()->Init() == B_OK, "Init");
    BAutolock locker(Manager());
    Directory* root = Manager()->GetRootDirectory();
    node_ref rootRef = RootRef();
    Check(root != nullptr, "root directory");
    Check(Manager()->GetNode(rootRef) == root, "root registered");
    Entry* dot = Manager()->GetEntry(entry_ref(rootRef.device, rootRef.node,
                                               "."));
    Check(dot != nullptr && root->GetEntry() == dot, "root's primary entry");
    Check(root->CountReferences() == 2, "root held by manager and entry");
    Check(dot->CountReferences() == 2, "entry held by manager and root");
    Check(root->GetFirstEntry() == nullptr, "root's list empty");
    Check(root->IsStatValid(), "root's record read");
    NodeMonitor* monitor = Manager()->GetNodeMonitor();
    Check(monitor != nullptr && monitor->Thread() >= 0, "monitor runs");
    Check(Manager()->GetNodeMonitoringProcessor() >= 0, "processor runs");
  });
}

TEST(NodeManagerInitTest, FailsWhenTheSemaphoreCannotBeMade) {
  InChild([] {
    platform::inject_failure(platform::Call::kCreateSem, B_NO_MORE_SEMS);
    Check(Manager()->Init() == B_NO_MORE_SEMS, "Init's status");
    NodeMonitor* monitor = Manager()->GetNodeMonitor();
    Check(monitor != nullptr, "monitor made");
    Check(monitor->Thread() < 0, "monitor not running");
    Check(Manager()->GetNodeMonitoringProcessor() == -1, "no processor");
    Check(Manager()->GetRootDirectory() == nullptr, "no root");
  });
}

TEST(NodeManagerInitTest, FailsWhenTheProcessorCannotBeSpawned) {
  InChild([] {
    // The first spawn is the monitor's own thread.
    platform::inject_failure(platform::Call::kSpawnThread, B_NO_MORE_THREADS,
                             1, 1);
    Check(Manager()->Init() == B_NO_MORE_THREADS, "Init's status");
    Check(Manager()->GetNodeMonitoringProcessor() == B_NO_MORE_THREADS,
          "the error kept as the processor's id");
    Check(Manager()->GetNodeMonitor()->Thread() >= 0, "monitor runs");
    Check(Manager()->GetRootDirectory() == nullptr, "no root");
  });
}

TEST(NodeManagerInitTest, FailsWhenTheRootCannotBeRead) {
  InChild([] {
    platform::inject_failure(platform::Call::kLstat, B_PERMISSION_DENIED);
    Check(Manager()->Init() == B_PERMISSION_DENIED, "Init's status");
    BAutolock locker(Manager());
    Check(Manager()->GetRootDirectory() == nullptr, "no root");
    node_ref root = RootRef();
    Check(Manager()->GetNode(root) == nullptr, "nothing registered");
    Check(Manager()->GetEntry(entry_ref(root.device, root.node, ".")) == nullptr,
          "no entry registered");
    Check(Manager()->GetNodeMonitor()->Thread() >= 0, "monitor runs");
    Check(Manager()->GetNodeMonitoringProcessor() >= 0, "processor runs");
  });
}

TEST(NodeManagerInitTest, FailsWhenTheRootCannotBeWatched) {
  InChild([] {
    platform::inject_failure(platform::Call::kWatchNode, B_BUSY);
    platform::inject_failure(platform::Call::kSetMonLimit, B_NOT_ALLOWED);
    Check(Manager()->Init() == B_NOT_ALLOWED, "Init's status");
    BAutolock locker(Manager());
    Directory* root = Manager()->GetRootDirectory();
    node_ref rootRef = RootRef();
    Check(root != nullptr && Manager()->GetNode(rootRef) == root,
          "root registered");
    Entry* dot = Manager()->GetEntry(entry_ref(rootRef.device, rootRef.node,
                                               "."));
    Check(dot != nullptr && dot->GetNode() == root, "entry registered");
    Check(root->GetEntry() == nullptr, "no primary entry");
    Check(!root->IsStatValid(), "record not read");
    Check(Manager()->GetNodeMonitor()->CurrentNodeMonitorLimit() == 4608,
          "limit raised once");
  });
}

TEST(NodeManagerInitTest, FailsWhenTheRootsRecordCannotBeReadAgain) {
  InChild([] {
    platform::inject_failure(platform::Call::kLstat, B_IO_ERROR, 1, 1);
    Check(Manager()->Init() == B_IO_ERROR, "Init's status");
    BAutolock locker(Manager());
    Directory* root = Manager()->GetRootDirectory();
    Check(root != nullptr, "root registered");
    Entry* dot = root->GetEntry();
    Check(dot != nullptr, "primary entry set");
    Check(dot->CountReferences() == 2, "entry held by manager and root");
    Check(!root->IsStatValid(), "record stale");
  });
}

// Destruction while the processor is busy applying notifications: it must
// stop the processor before the monitor goes. Run under ThreadSanitizer to
// show it free of races.
TEST(NodeManagerInitTest, DestructionWhileNotificationsArePending) {
  InChild([] {
    Check(Manager()->Init() == B_OK, "Init");
    ScratchTree tree(ScratchTree::kUntilExit);
    Check(tree.IsValid(), "tree");
    tree.MakeDirectory("d");
    {
      BAutolock locker(Manager());
      Directory* d = dynamic_cast<Directory*>(FindNode(tree.Path("d")));
      Check(d != nullptr && d->ReadAllEntries() == B_OK, "directory read");
    }
    for (int i = 0; i < 300; i++)
      tree.MakeFile("d/f" + std::to_string(i));
    Check(WaitUntil([&]() REQUIRES(Manager()) {
            return Manager()->GetEntry(EntryRefOf(tree.Path("d"), "f0")) !=
                   nullptr;
          }),
          "processor at work");
  });
}

// The processor learns from the host's list of mounts that a mount ended,
// and forgets the kinds of the devices' file systems, so that the next
// lookup asks whatever is mounted under a number then.
TEST_F(NodeManagerMountTest, TheFileSystemKindsAreForgottenAfterAnUnmount) {
  using testsupport::MountNamespace;
  InMountNamespace([](ScratchTree& tree) {
    Check(MountNamespace::MountScratch(tree.Path("point")), "mount");
    tree.MakeFile("point/f");
    const platform::dev_t mounted = RefOf(tree.Path("point/f")).device;
    const platform::dev_t below = RefOf(tree.Path()).device;
    Check(mounted != below, "the mount is a device of its own");
    auto known = [](platform::dev_t device) {
      BAutolock locker(Manager());
      bool reports;
      return Manager()->GetFileSystemKinds()->Find(device, &reports) &&
             reports;
    };
    auto look_up = [&](const std::string& path) {
      BAutolock locker(Manager());
      return FindNode(path) != nullptr;
    };
    // The mount itself is a change: its kind is known for good only once
    // the processor has taken that, several intervals after.
    Check(testsupport::eventually([&] {
            return look_up(tree.Path("point/f")) &&
                   testsupport::stays_false([&] { return !known(mounted); },
                                            std::chrono::milliseconds(250));
          }),
          "the mount's kind known");
    // The mount's root is cached and watched, which pins it: only a lazy
    // unmount ends it.
    Check(MountNamespace::Unmount(tree.Path("point"), true), "unmount");
    Check(testsupport::eventually(
              [&] { return !known(mounted) && !known(below); }),
          "the kinds forgotten");
    Check(look_up(tree.Path()) && known(below) && !known(mounted),
          "asked again by the next lookup");
  });
}

// No watch reports a mount: the processor reads the mounts once they
// changed, and a cached name that a mount now covers (or that led into a
// mount that ended) is looked up again, so that the covered directory's
// node and list no longer answer for it, and come back after the unmount.
TEST_F(NodeManagerMountTest, AMountOverACachedDirectoryIsSeenAndSoIsItsEnd) {
  using testsupport::MountNamespace;
  InMountNamespace([](ScratchTree& tree) {
    tree.MakeFile("point/old");
    const std::string point = tree.Path("point");
    // The names the cache lists in `path`, read whole; empty when it
    // cannot, or when the path is not answered from the cache.
    auto listed = [](const std::string& path) {
      BAutolock locker(Manager());
      std::vector<std::string> names;
      Directory* directory = dynamic_cast<Directory*>(FindNode(path, true));
      if (directory == nullptr || directory->ReadAllEntries() != B_OK)
        return names;
      for (Entry* entry = directory->GetFirstEntry(); entry != nullptr;
           entry = directory->GetNextEntry(entry)) {
        if (!platform::is_dot_or_dotdot(entry->GetName()))
          names.push_back(entry->GetName());
      }
      return names;
    };
    auto cached_ref = [](const std::string& path) {
      BAutolock locker(Manager());
      Node* node = FindNode(path);
      return node != nullptr ? node->GetNodeRef() : node_ref();
    };
    using Names = std::vector<std::string>;
    Check(listed(point) == Names{"old"}, "the directory listed");
    Check(listed(tree.Path()) == Names{"point"}, "its parent listed");
    const node_ref covered = cached_ref(point);

    Check(MountNamespace::MountScratch(point), "mount");
    tree.MakeFile("point/new");
    const node_ref mounted = RefOf(point);
    Check(mounted != covered, "the mount is another node");
    Check(testsupport::eventually([&] { return cached_ref(point) == mounted; }),
          "the mount's root answers for the path");
    Check(listed(point) == Names{"new"}, "the mount's names");
    Check(cached_ref(tree.Path("point/old")) == node_ref(),
          "the covered name is gone");
    Check(listed(tree.Path()) == Names{"point"}, "the parent still lists it");

    // The mount's root is cached and watched, which pins it: only a lazy
    // unmount ends it.
    Check(MountNamespace::Unmount(point, true), "unmount");
    Check(testsupport::eventually([&] { return cached_ref(point) == covered; }),
          "the covered directory answers again");
    Check(listed(point) == Names{"old"}, "its names again");
  });
}

}  // namespace
