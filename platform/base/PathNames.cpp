/*
 * Classifies and splits names by their characters alone, without asking the file system.
 */
#include "platform/base/PathNames.h"

namespace platform {

bool is_dot_or_dotdot(const char* name) {
  if (name == nullptr || name[0] != '.')
    return false;
  if (name[1] == '\0')
    return true;
  return name[1] == '.' && name[2] == '\0';
}

bool split_path(std::string_view path, std::string* parent,
                std::string* name) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos)
    return false;
  // A slash at index 0 is itself the parent: "/a" gives "/", not an empty string.
  parent->assign(slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
  name->assign(path.substr(slash + 1));
  return true;
}

}  // namespace platform
