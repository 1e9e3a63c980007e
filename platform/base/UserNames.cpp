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

}  // namespace

const std::string& UserNames::User(uint32_t uid) {
  auto found = fUsers.find(uid);
  if (found == fUsers.end()) {
    found = fUsers.emplace(uid, name_of<passwd>(uid, getpwuid_r,
                                                    &passwd::pw_name))
                .first;
  }
  return found->second;
}

const std::string& UserNames::Group(uint32_t gid) {
  auto found = fGroups.find(gid);
  if (found == fGroups.end()) {
    found = fGroups.emplace(gid, name_of<group>(gid, getgrgid_r,
                                                    &group::gr_name))
                .first;
  }
  return found->second;
}

}  // namespace platform
