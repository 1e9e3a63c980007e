/*
 * Derives a file's type letter from its mode and its last name from its path, without touching the
 * file system.
 */
#include "watchman/QueryFile.h"

namespace watchman {

namespace {

// The file-type bits of a mode, as every POSIX host numbers them.
constexpr uint32 kTypeMask = 0170000;
constexpr uint32 kSocket = 0140000;
constexpr uint32 kSymLink = 0120000;
constexpr uint32 kRegular = 0100000;
constexpr uint32 kBlockDevice = 0060000;
constexpr uint32 kDirectory = 0040000;
constexpr uint32 kCharacterDevice = 0020000;
constexpr uint32 kFifo = 0010000;

}  // namespace

char QueryFile::TypeLetter() const {
  // The type is one number, not a set of flags: kSocket holds the bits of both kRegular and
  // kDirectory, so the masked value is compared whole.
  switch (mode & kTypeMask) {
    case kRegular:
      return 'f';
    case kDirectory:
      return 'd';
    case kSymLink:
      return 'l';
    case kBlockDevice:
      return 'b';
    case kCharacterDevice:
      return 'c';
    case kFifo:
      return 'p';
    case kSocket:
      return 's';
  }
  return '?';
}

std::string_view QueryFile::BaseName() const {
  const size_t slash = name.rfind('/');
  // The result views the same bytes as name: \"sub/deep/c.TXT\" gives \"c.TXT\".
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace watchman
