/*
 * Implements a directory entry's identity with a name kept in malloc'ed memory, which the
 * destructor frees. Constructors and copy assignment report a failed copy by throwing
 * std::bad_alloc, set_name by returning B_NO_MEMORY.
 */
#include "platform/base/EntryRef.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Returns a malloc'ed copy, or nullptr for a null name or when memory ran out.
char* copy_name(const char* name) {
  return name != nullptr ? ::strdup(name) : nullptr;
}

}  // namespace

entry_ref::entry_ref() : device(-1), directory(-1), name(nullptr) {}

entry_ref::entry_ref(platform::dev_t dev, platform::ino_t dir,
                     const char* entryName)
    : device(dev), directory(dir), name(copy_name(entryName)) {
  // A null copy means failure only when there was a name to copy.
  if (entryName != nullptr && name == nullptr)
    throw std::bad_alloc();
}

entry_ref::entry_ref(const entry_ref& other)
    : entry_ref(other.device, other.directory, other.name) {}

entry_ref::entry_ref(entry_ref&& other) noexcept
    : device(other.device), directory(other.directory), name(other.name) {
  other.name = nullptr;
}

entry_ref::~entry_ref() { std::free(name); }

entry_ref& entry_ref::operator=(const entry_ref& other) {
  if (this != &other) {
    // The copy is made first, so if it throws, this ref is unchanged.
    entry_ref copy(other);
    *this = std::move(copy);
  }
  return *this;
}

entry_ref& entry_ref::operator=(entry_ref&& other) noexcept {
  if (this != &other) {
    std::free(name);
    device = other.device;
    directory = other.directory;
    name = other.name;
    other.name = nullptr;
  }
  return *this;
}

status_t entry_ref::set_name(const char* newName) {
  // Copying before freeing lets newName point into the current name, and keeps the old name when
  // memory runs out.
  char* copy = copy_name(newName);
  if (newName != nullptr && copy == nullptr)
    return B_NO_MEMORY;
  std::free(name);
  name = copy;
  return B_OK;
}

bool entry_ref::operator==(const entry_ref& other) const {
  if (device != other.device || directory != other.directory)
    return false;
  // strcmp needs two real strings, so nulls are settled here.
  if (name == nullptr || other.name == nullptr)
    return name == other.name;
  return std::strcmp(name, other.name) == 0;
}
