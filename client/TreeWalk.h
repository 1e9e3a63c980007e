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

  using Visitor = std::function<int(const WalkEntry&)>;

  TreeWalk(Client* client, std::uint32_t flags);

  // Visits `root` (every link followed) and everything below it (a link
  // never). kOk once visited whole; the error of a request, which ends
  // the walk; or the visitor's value that ended it. A directory that
  // cannot be listed is visited with its listStatus and the walk goes on.
  int Walk(const char* root, const Visitor& visit);

 private:
  int _VisitDirectory(size_t index, const std::string& path, int depth,
                      const Visitor& visit);
  bool _SeenBefore(const FullStatRecord& record);

  Client* fClient;
  std::uint32_t fFlags;
  std::vector<TreeDirectory> fTree;
  std::unordered_map<std::string, size_t> fDirectories;  // by relative path
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> fSeen;
};

}  // namespace ostrevel

#endif  // CLIENT_TREE_WALK_H
