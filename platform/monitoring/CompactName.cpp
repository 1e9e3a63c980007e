/*
 * Stores a name either inside the object's 16 bytes or in a heap block whose pointer and length
 * take their place. The last byte says which form holds, and each reader checks it first. _Set()
 * and _SetInline() overwrite the bytes without freeing, so a heap name must be freed or handed on
 * before.
 */
#include "platform/monitoring/CompactName.h"

#include <cstring>

namespace platform {

CompactName::CompactName(CompactName&& other) noexcept {
  std::memcpy(fBytes, other.fBytes, sizeof(fBytes));
  // Resets the source without freeing: the heap block now belongs to this object.
  other._SetInline(std::string_view());
}

CompactName& CompactName::operator=(CompactName&& other) noexcept {
  if (this != &other) {
    _Free();
    std::memcpy(fBytes, other.fBytes, sizeof(fBytes));
    other._SetInline(std::string_view());
  }
  return *this;
}

void CompactName::Assign(std::string_view name) {
  _Free();
  _Set(name);
}

std::string_view CompactName::View() const {
  if (IsInline()) {
    // For "file.txt" the tag is 15 - 8 = 7, which gives back the length 8.
    return std::string_view(reinterpret_cast<const char*>(fBytes),
                            kInlineLength - fBytes[kTagByte]);
  }
  return std::string_view(_HeapPointer(), _HeapLength());
}

const char* CompactName::CString() const {
  if (IsInline())
    return reinterpret_cast<const char*>(fBytes);
  return _HeapPointer();
}

void CompactName::_Set(std::string_view name) {
  if (name.size() <= kInlineLength) {
    _SetInline(name);
    return;
  }
  // Reached from 16 bytes on. If this throws during Assign(), the object is left as a valid empty
  // name.
  char* heap = new char[name.size() + 1];
  std::memcpy(heap, name.data(), name.size());
  heap[name.size()] = '\0';
  uint32_t length = static_cast<uint32_t>(name.size());
  std::memset(fBytes, 0, sizeof(fBytes));
  std::memcpy(fBytes, &heap, sizeof(heap));
  std::memcpy(fBytes + sizeof(heap), &length, sizeof(length));
  fBytes[kTagByte] = kHeapTag;
}

void CompactName::_SetInline(std::string_view name) {
  std::memset(fBytes, 0, sizeof(fBytes));
  if (!name.empty())
    std::memcpy(fBytes, name.data(), name.size());
  fBytes[kTagByte] = static_cast<unsigned char>(kInlineLength - name.size());
}

void CompactName::_Free() {
  if (!IsInline())
    delete[] _HeapPointer();
  _SetInline(std::string_view());
}

char* CompactName::_HeapPointer() const {
  char* heap;
  std::memcpy(&heap, fBytes, sizeof(heap));
  return heap;
}

uint32_t CompactName::_HeapLength() const {
  uint32_t length;
  std::memcpy(&length, fBytes + sizeof(char*), sizeof(length));
  return length;
}

}  // namespace platform
