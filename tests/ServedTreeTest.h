// Test support: a fixture with the real server running over a sandbox and a
// client of the library connected to it. Every test ends with an orderly
// stop of the server (status 0, nothing on its standard error).
#ifndef TESTS_SERVED_TREE_TEST_H
#define TESTS_SERVED_TREE_TEST_H

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <ostrevel/Client.h>

#include "tests/ServerProcess.h"

namespace e2e {

class ServedTreeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The status of a stat of `path` as the client library gives it, or the
  // library's own error when it got no answer; `*st` on B_OK only.
  status_t StatStatus(
      const std::string& path, ostrevel::StatRecord* st = nullptr,
      ostrevel::Freshness freshness = ostrevel::Freshness::kCached);
  // The same for a listing; `*names` on B_OK only, in reply order.
  status_t ListNames(const std::string& path,
                     std::vector<std::string>* names = nullptr);
  // Whether a listing of `path` succeeds and holds `name`.
  bool Lists(const std::string& path, const std::string& name);

  Sandbox fSandbox;
  ServerProcess fServer{fSandbox};
  ostrevel::Client fClient;
};

}  // namespace e2e

#endif  // TESTS_SERVED_TREE_TEST_H
