// For tests of a process that drives the real node manager: it is
// initialised once for the process, in a port namespace of its own. The
// trees stay until the process ends, so that no inode number of a cached
// node is given to a later test's node while the cache may still hold it.
// A test file registers it with ::testing::AddGlobalTestEnvironment.
#ifndef MANAGER_MANAGER_TEST_ENVIRONMENT_H
#define MANAGER_MANAGER_TEST_ENVIRONMENT_H

#include <cstdlib>

#include <gtest/gtest.h>

#include "manager/NodeManager.h"
#include "testsupport/ScratchTree.h"

class ManagerTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static testsupport::ScratchTree sBase(testsupport::ScratchTree::kUntilExit);
    ASSERT_TRUE(sBase.IsValid());
    setenv("OSTREVEL_RUNTIME_DIR", sBase.Path("ports").c_str(), 1);
    ASSERT_EQ(NodeManager::GetDefault()->Init(), B_OK);
  }
};

#endif  // MANAGER_MANAGER_TEST_ENVIRONMENT_H
