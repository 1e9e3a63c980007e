/*
 * Sets up the node manager for tests and resolves a path to its cached entry one component at a
 * time, each directory's lookup supplying the next starting point.
 */
#include "cache/CacheTestSupport.h"

#include <sstream>

#include "cache/Directory.h"
#include "cache/Entry.h"
#include "manager/NodeManager.h"

status_t init_node_manager() {
  static status_t sStatus = NodeManager::GetDefault()->Init();
  return sStatus;
}

status_t walk(const std::string& path, Entry** entry) {
  Directory* root = NodeManager::GetDefault()->GetRootDirectory();
  if (root == nullptr)
    return B_NO_INIT;
  Entry* current = root->GetEntry();
  std::stringstream components(path);
  std::string name;
  while (std::getline(components, name, '/')) {
    // "/a//b" splits into "", "a", "" and "b"; the empty parts name nothing, and "/" alone yields
    // the root's own entry.
    if (name.empty())
      continue;
    // Also null when the entry has no node, so that case ends as B_NOT_A_DIRECTORY too.
    Directory* directory = dynamic_cast<Directory*>(current->GetNode());
    if (directory == nullptr)
      return B_NOT_A_DIRECTORY;
    status_t error = directory->FindEntry(name.c_str(), &current);
    // A complete directory sets current to null for a missing name, so the walk has to stop before
    // using it again.
    if (error != B_OK)
      return error;
  }
  *entry = current;
  return B_OK;
}
