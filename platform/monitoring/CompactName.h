// Internal to the platform layer: a file name in 16 bytes. A name of up to
// 15 bytes is kept inline; a longer one lives on the heap. The node
// monitoring keeps one of these for every name of every watched node, so
// its size is the size of the common record.
#ifndef PLATFORM_MONITORING_COMPACT_NAME_H
#define PLATFORM_MONITORING_COMPACT_NAME_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class CompactName {
 public:
  static constexpr size_t kInlineLength = 15;

  CompactName() { _SetInline(std::string_view()); }
  explicit CompactName(std::string_view name) { _Set(name); }
  ~CompactName() { _Free(); }

  CompactName(CompactName&& other) noexcept;
  CompactName& operator=(CompactName&& other) noexcept;
  CompactName(const CompactName&) = delete;
  CompactName& operator=(const CompactName&) = delete;

  // REQUIRES: `name` does not point into this object.
  void Assign(std::string_view name);
  void Clear() { Assign(std::string_view()); }

  std::string_view View() const;
  // Always terminated by a null byte.
  const char* CString() const;
  bool IsEmpty() const { return View().empty(); }
  bool IsInline() const { return fBytes[kTagByte] != kHeapTag; }

 private:
  // Byte 15 tells the form: for an inline name it is 15 minus the length,
  // so that a name of 15 bytes finds its terminating null there; kHeapTag
  // marks a heap name, whose pointer and length fill the first 12 bytes.
  static constexpr size_t kTagByte = 15;
  static constexpr unsigned char kHeapTag = 0xff;

  void _Set(std::string_view name);
  void _SetInline(std::string_view name);
  void _Free();
  char* _HeapPointer() const;
  uint32_t _HeapLength() const;

  alignas(8) unsigned char fBytes[16];
};

static_assert(sizeof(CompactName) == 16);

}  // namespace platform

#endif  // PLATFORM_MONITORING_COMPACT_NAME_H
