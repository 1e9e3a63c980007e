// The names of users and groups, for people: what the host's user and
// group databases (files, NSS) call each id, asked once per id.
#ifndef PLATFORM_BASE_USER_NAMES_H
#define PLATFORM_BASE_USER_NAMES_H

#include <cstdint>
#include <map>
#include <string>

namespace platform {

class UserNames {
 public:
  // The name of user `uid`, or its number when the database has none.
  const std::string& User(uint32_t uid);
  // The name of group `gid`, or its number when the database has none.
  const std::string& Group(uint32_t gid);

 private:
  std::map<uint32_t, std::string> fUsers;
  std::map<uint32_t, std::string> fGroups;
};

}  // namespace platform

#endif  // PLATFORM_BASE_USER_NAMES_H
