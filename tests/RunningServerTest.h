// Test support: a fixture with the real server running over a sandbox, for
// tests that speak to it by hand-made messages or through the client tool.
// Every test ends with an orderly stop of the server: exit status 0, no
// output, and on its standard error exactly fExpectedStderr.
#ifndef TESTS_RUNNING_SERVER_TEST_H
#define TESTS_RUNNING_SERVER_TEST_H

#include <string>

#include <gtest/gtest.h>

#include "tests/ServerProcess.h"

namespace e2e {

class RunningServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  Sandbox fSandbox;
  ServerProcess fServer{fSandbox};
  // What a test expects the server to say on its standard error.
  std::string fExpectedStderr;
};

}  // namespace e2e

#endif  // TESTS_RUNNING_SERVER_TEST_H
