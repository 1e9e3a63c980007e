// A walk of a tree through the server: the whole tree in one request where
// the server can answer it so (Client::ReadTree), visited depth first.
#ifndef CLIENT_TREE_WALK_H
#define CLIENT_TREE_WALK_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <ostrevel/Client.h>

namespace ostrevel {

class TreeWalk {
 public:
  // What a visitor returns: go on, or do not visit what is in this
  // directory; any other value ends the walk and is its result.
  static constexpr int kContinue = 0;
  static constexpr int kSkip = 1;
  // A node of several names (hard links) is visited at its first name
  // only; directories are visited at every name.
  static constexpr std::uint32_t kUniqueNodes = 0x1;

  // A node as the visitor sees it: the strings and the record live until
  // it returns.
  struct Visit {
    const std::string& path;
    const std::string& name;
    int depth;
    status_t status;
    status_t listStatus;
    const FullStatRecord& record;
  };
  using Visitor = std::function<int(const Visit&)>;

  TreeWalk(Client* client, std::uint32_t flags);

  // Visits `root` (every link followed) and everything below it (a link
  // never). kOk once visited whole; the error of a request, which ends
  // the walk; or the visitor's value that ended it. A directory that
  // cannot be listed is visited with its listStatus and the walk goes on.
  int Walk(const char* root, const Visitor& visit);

 private:
  // Visits what is in directory `index` of fTree, whose path is fPath.
  int _VisitDirectory(size_t index, int depth, const Visitor& visit);
  // The index in fTree of the directory `relative`, which is, as the walk
  // visits in the server's order, the next one it has not visited but
  // where some were skipped; fTree.size() when it is not in the tree.
  size_t _FindDirectory(const std::string& relative);
  bool _SeenBefore(const FullStatRecord& record);

  Client* fClient;
  std::uint32_t fFlags;
  std::vector<TreeDirectory> fTree;
  size_t fNext = 0;  // the directory of fTree to be visited next
  std::unordered_map<std::string, size_t> fDirectories;  // made on demand
  std::string fPath;      // of the node being visited
  std::string fRelative;  // the same, relative to the root; "" for it
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> fSeen;
};

}  // namespace ostrevel

#endif  // CLIENT_TREE_WALK_H
