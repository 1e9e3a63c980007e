/*
 * Turns the kernel's mount list into pairs of path and device. read_mount_points gathers
 * characters into lines and hands each to parse_mount_line, which splits off the leading fields
 * and decodes the mount path with unescaped. Entries collect in a local vector that replaces the
 * caller's once the whole list is read.
 */
#include "platform/base/MountTable.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>

#include "platform/base/Errors.h"

namespace platform {

namespace {

// The list escapes a space, a tab, a newline and a backslash as three octal
// digits after a backslash.
std::string unescaped(const std::string& field) {
  std::string text;
  for (size_t i = 0; i < field.size(); i++) {
    // The first digit stops at 3 so that the value fits a byte: \377 is 255, and \040 gives 0 * 64
    // + 4 * 8 + 0 = 32, a space. A backslash without three such digits is kept as text.
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' &&
        field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      text += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                   (field[i + 3] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

}  // namespace

bool parse_mount_line(const std::string& line, mount_point* point) {
  // "36 35 98:0 /root /mount/point options ... - type source options":
  // the third field is the device, the fifth where it is mounted.
  std::istringstream fields(line);
  std::string id, parent, device, root, where;
  if (!(fields >> id >> parent >> device >> root >> where))
    return false;
  unsigned major = 0, minor = 0;
  char colon = 0;
  std::istringstream numbers(device);
  // For 0-20 both numbers parse but colon holds '-', so the line is refused.
  if (!(numbers >> major >> colon >> minor) || colon != ':')
    return false;
  std::string path = unescaped(where);
  if (path.empty() || path[0] != '/')
    return false;
  point->path = std::move(path);
  point->device = encode_device(major, minor);
  return true;
}

status_t read_mount_points(std::vector<mount_point>* points,
                           const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> list(fopen(path, "re"), fclose);
  if (!list)
    return status_from_errno(errno);
  std::vector<mount_point> read;
  std::string line;
  int c;
  mount_point point;
  while ((c = fgetc(list.get())) != EOF) {
    if (c != '\n') {
      line += char(c);
      continue;
    }
    if (parse_mount_line(line, &point))
      read.push_back(point);
    line.clear();
  }
  if (!line.empty() && parse_mount_line(line, &point))
    read.push_back(point);
  // fgetc returns EOF on a read error too; ferror tells a list cut short from a complete one.
  if (ferror(list.get()))
    return status_from_errno(errno);
  *points = std::move(read);
  return B_OK;
}

}  // namespace platform
