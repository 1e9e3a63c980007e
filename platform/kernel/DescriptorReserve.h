// Descriptors held back so that a process out of descriptors can still send
// a message: a reply to a new port needs a socket and an O_PATH descriptor,
// a large body a memfd. The reserve holds descriptors of the root
// directory, opened early, when there is room; giving them back makes room
// for one message, after which the reserve is taken again as far as room
// allows.
#ifndef PLATFORM_KERNEL_DESCRIPTOR_RESERVE_H
#define PLATFORM_KERNEL_DESCRIPTOR_RESERVE_H

#include <cstddef>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class DescriptorReserve {
 public:
  // Enough for the descriptors one message can need at once.
  static constexpr size_t kDefaultCount = 6;

  explicit DescriptorReserve(size_t count);
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // The reserve of this process: empty, and taken by no shortage, until
  // KeepDefault() fills it. Never destroyed.
  static DescriptorReserve& Default();
  // Makes this process keep the default reserve of kDefaultCount from now
  // on: a server, which must answer while its cache holds every other
  // descriptor. A process that links the client library keeps none, so
  // that it holds no descriptor it does not use.
  static void KeepDefault();

  // Whether `status` says that the process or the system is out of
  // descriptors.
  static bool IsExhausted(status_t status);

  // Takes descriptors until the reserve is full or none is left.
  void Fill();
  // Gives every held descriptor back.
  void Release();
  size_t Count() const;

 private:
  mutable Mutex fLock;
  size_t fCount GUARDED_BY(fLock);
  std::vector<FileDescriptor> fHeld GUARDED_BY(fLock);
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_DESCRIPTOR_RESERVE_H
