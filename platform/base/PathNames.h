// The names within a path, as every layer reads them.
#ifndef PLATFORM_BASE_PATH_NAMES_H
#define PLATFORM_BASE_PATH_NAMES_H

#include <string>
#include <string_view>

namespace platform {

// True exactly for "." and ".."; false for nullptr.
bool is_dot_or_dotdot(const char* name);

// Splits `path` at its last slash: *parent is what comes before it ("/"
// when that is the only slash and leads the path), *name what follows it,
// empty when the path ends in a slash. False, with nothing written, when
// the path has no slash.
bool split_path(std::string_view path, std::string* parent,
                std::string* name);

}  // namespace platform

#endif  // PLATFORM_BASE_PATH_NAMES_H
