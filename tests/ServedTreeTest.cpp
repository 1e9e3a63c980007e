/*
 * Puts a running server and a connected client around each test and folds each client call into
 * one status. SetUp's order matters: the client can connect only after the server has started and
 * its port is found. TearDown stops the server before it reads the standard error, so that output
 * is complete.
 */
#include "tests/ServedTreeTest.h"

#include <signal.h>

#include <algorithm>

namespace e2e {

void ServedTreeTest::SetUp() {
  ASSERT_TRUE(fServer.Start());
  ASSERT_TRUE(fServer.WaitForPort());
  ASSERT_EQ(fClient.Connect(), B_OK);
}

void ServedTreeTest::TearDown() {
  EXPECT_EQ(fServer.Stop(SIGTERM), 0);
  EXPECT_EQ(fServer.Stderr(), "");
}

status_t ServedTreeTest::StatStatus(const std::string& path,
                                    ostrevel::StatRecord* st,
                                    ostrevel::Freshness freshness) {
  status_t status;
  ostrevel::StatRecord record;
  status_t sent = fClient.Stat(path.c_str(), &status, &record, freshness);
  // This check comes first because `status` has no initial value: `sent` tells whether an answer
  // came, `status` what it was.
  if (sent != B_OK)
    return sent;
  if (status == B_OK && st != nullptr)
    *st = record;
  return status;
}

status_t ServedTreeTest::ListNames(const std::string& path,
                                   std::vector<std::string>* names) {
  status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  status_t sent = fClient.ReadDirectory(path.c_str(), &status, &entries);
  if (sent != B_OK)
    return sent;
  if (status == B_OK && names != nullptr) {
    names->clear();
    for (const ostrevel::DirectoryEntry& entry : entries)
      names->push_back(entry.name);
  }
  return status;
}

bool ServedTreeTest::Lists(const std::string& path, const std::string& name) {
  std::vector<std::string> names;
  return ListNames(path, &names) == B_OK &&
         std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace e2e
