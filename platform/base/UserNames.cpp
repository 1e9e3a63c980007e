#include "platform/base/UserNames.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

// Asks with `lookup` (getpwuid_r or getgrgid_r) in a buffer that grows
// while the entry does not fit; the name, or the id's number.
template <typename Entry, typename Lookup>
std::string name_of(uint32_t id, Lookup lookup,
                    char* Entry::*name) {
  std::vector<char> buffer(1024);
  Entry entry;
  Entry* found = nullptr;
  int error;
  while ((error = lookup(id, &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (size_t(1) << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr || found->*name == nullptr)
    return std::to_string(id);
  return found->*name;
}

// The name of `id` in `cache`, looked up with `lookup` the first time.
template <typename Entry, typename Lookup>
const std::string& cached_name(std::map<uint32_t, std::string>* cache,
                               uint32_t id, Lookup lookup,
                               char* Entry::*name) {
  auto found = cache->find(id);
  if (found == cache->end())
    found = cache->emplace(id, name_of<Entry>(id, lookup, name)).first;
  return found->second;
}

}  // namespace

const std::string& UserNames::User(uint32_t uid) {
  return cached_name<passwd>(&fUsers, uid, getpwuid_r, &passwd::pw_name);
}

const std::string& UserNames::Group(uint32_t gid) {
  return cached_name<group>(&fGroups, gid, getgrgid_r, &group::gr_name);
}

}  // namespace platform
