/*
 * Gives cache tests real directories to work in and a way to look paths up in the node manager's
 * cache. Each tree is a numbered directory beneath one directory shared by the process, which is
 * made on first use and removed by a global test environment. The file helpers act on the disk,
 * whereas walk resolves a path through Directory and Entry objects.
 */
#include "cache/TestTree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "manager/NodeManager.h"

namespace fs = std::filesystem;

namespace {

std::string& process_directory() {
  static std::string directory;
  return directory;
}

const std::string& get_process_directory() {
  std::string& directory = process_directory();
  // Empty means not made yet, so after a failed mkdtemp the next caller tries again.
  if (directory.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != NULL && base[0] != '\0'
                                          ? base : "/tmp") +
                          "/ostrevel-cache-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer that ends
    // in a NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == NULL)
      ADD_FAILURE() << "mkdtemp failed for " << pattern;
    else
      directory = fs::canonical(buffer.data()).string();
  }
  return directory;
}

class ProcessDirectoryCleanup : public testing::Environment {
 public:
  void TearDown() override {
    std::string& directory = process_directory();
    if (!directory.empty()) {
      std::error_code error;
      fs::remove_all(directory, error);
      directory.clear();
    }
  }
};

// googletest owns the registered environment and deletes it itself.
testing::Environment* const sCleanup =
    testing::AddGlobalTestEnvironment(new ProcessDirectoryCleanup);

}  // namespace

TestTree::TestTree() {
  static int sCount = 0;
  const std::string& base = get_process_directory();
  if (base.empty())
    return;
  fRoot = base + "/t" + std::to_string(++sCount);
  fs::create_directory(fRoot);
}

std::string TestTree::Path(const std::string& relative) const {
  return fRoot + "/" + relative;
}

void TestTree::MakeFile(const std::string& relative,
                        const std::string& contents) {
  std::ofstream(Path(relative)) << contents;
}

void TestTree::MakeDirectory(const std::string& relative) {
  fs::create_directory(Path(relative));
}

void TestTree::MakeLink(const std::string& relative,
                        const std::string& target) {
  fs::create_symlink(target, Path(relative));
}

void TestTree::Rename(const std::string& from, const std::string& to) {
  fs::rename(Path(from), Path(to));
}

status_t init_node_manager() {
  static status_t sStatus = NodeManager::GetDefault()->Init();
  return sStatus;
}

status_t walk(const std::string& path, Entry** entry) {
  Directory* root = NodeManager::GetDefault()->GetRootDirectory();
  if (root == NULL)
    return B_NO_INIT;
  Entry* current = root->GetEntry();
  std::stringstream components(path);
  std::string name;
  // Splitting "/a//b" yields "", "a", "", "b". Empty pieces are skipped, so "/" gives the root's
  // own entry. `*entry` is written only on success.
  while (std::getline(components, name, '/')) {
    if (name.empty())
      continue;
    Directory* directory = dynamic_cast<Directory*>(current->GetNode());
    if (directory == NULL)
      return B_NOT_A_DIRECTORY;
    status_t error = directory->FindEntry(name.c_str(), &current);
    if (error != B_OK)
      return error;
  }
  *entry = current;
  return B_OK;
}
