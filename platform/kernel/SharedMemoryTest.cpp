#include "platform/kernel/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/Errors.h"

namespace platform {
namespace {

// 1048576 bytes, so the 4096-byte probes below stay well inside the region.
constexpr size_t kSize = 1 << 20;

// A reader's own descriptor of the region, as a client gets it.
FileDescriptor duplicate(const SharedMemory& memory) {
  return memory.ReaderDescriptor();
}

TEST(SharedMemoryTest, ReaderSeesTheCreatorsWritesInItsReadOnlyMapping) {
  SharedMemory writer;
  ASSERT_EQ(writer.Create("test", kSize), B_OK);
  SharedMemory reader;
  ASSERT_EQ(reader.MapReadOnly(duplicate(writer)), B_OK);
  ASSERT_EQ(reader.Size(), kSize);

  char* out = static_cast<char*>(writer.Address());
  const char* in = static_cast<const char*>(reader.Address());
  // Offset 1048575 is the last byte; reading zero there shows that the mapping reaches the full
  // size and that the region starts out zero-filled.
  EXPECT_EQ(in[kSize - 1], 0);
  // Six bytes are "hello" and its terminator, so the string comparison stops on the region's last
  // byte.
  memcpy(out + kSize - 6, "hello", 6);
  EXPECT_STREQ(in + kSize - 6, "hello");
}

// Every way a reader could get write access to the region fails, in this
// process and in another one that got the descriptor.
void expect_no_write_access(int fd, void* readOnly) {
  EXPECT_NE(mprotect(readOnly, 4096, PROT_READ | PROT_WRITE), 0);
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0),
            MAP_FAILED);
  EXPECT_LT(write(fd, "x", 1), 0);
  EXPECT_LT(pwrite(fd, "x", 1, 0), 0);
  EXPECT_NE(ftruncate(fd, 0), 0);
  EXPECT_NE(ftruncate(fd, kSize * 2), 0);
  EXPECT_NE(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                      4096), 0);
  // Allocating pages within the size would make them resident, at the
  // creator's cost.
  EXPECT_NE(fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kSize), 0);
  EXPECT_NE(fallocate(fd, 0, 0, 4096), 0);
  EXPECT_NE(fcntl(fd, F_GET_SEALS) & F_SEAL_SEAL, 0);

  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FileDescriptor reopened(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (reopened.IsValid()) {
    EXPECT_LT(write(reopened.Get(), "x", 1), 0);
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
                   reopened.Get(), 0), MAP_FAILED);
  }
  FileDescriptor readOnlyAgain(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnlyAgain.IsValid());
  EXPECT_EQ(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED,
                 readOnlyAgain.Get(), 0), MAP_FAILED);
}

TEST(SharedMemoryTest, NoReaderCanWriteOrResizeTheRegion) {
  SharedMemory writer;
  ASSERT_EQ(writer.Create("test", kSize), B_OK);
  static_cast<char*>(writer.Address())[0] = 7;
  SharedMemory reader;
  ASSERT_EQ(reader.MapReadOnly(duplicate(writer)), B_OK);

  expect_no_write_access(reader.Descriptor(), reader.Address());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code: 2 when it could not map the region, 1 when an attempt got
  // through, 0 when all failed. It leaves through _exit() so that the parent's test framework and
  // exit handlers do not run a second time.
  if (child == 0) {
    // Another process with the descriptor: the same attempts, and the
    // region's first byte must survive them.
    SharedMemory own;
    if (own.MapReadOnly(FileDescriptor(dup(reader.Descriptor()))) != B_OK)
      _exit(2);
    int fd = own.Descriptor();
    bool any = mprotect(own.Address(), 4096, PROT_READ | PROT_WRITE) == 0 ||
               mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                    0) != MAP_FAILED ||
               pwrite(fd, "x", 1, 0) >= 0;
    _exit(any ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal killed the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  EXPECT_EQ(static_cast<const char*>(reader.Address())[0], 7);
  // The creator's mapping stays writable.
  static_cast<char*>(writer.Address())[0] = 8;
  EXPECT_EQ(static_cast<const char*>(reader.Address())[0], 8);
}

TEST(SharedMemoryTest, RejectsARegionThatIsNotSealed) {
  FileDescriptor plain(memfd_create("plain", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_TRUE(plain.IsValid());
  ASSERT_EQ(ftruncate(plain.Get(), 4096), 0);
  // Sealed against writes but free to shrink: a reader's mapping could
  // lose its pages.
  ASSERT_EQ(fcntl(plain.Get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
  SharedMemory reader;
  // Only one of the four seals in kSeals is set, so the mask comparison in MapReadOnly fails
  // before anything is mapped.
  EXPECT_EQ(reader.MapReadOnly(std::move(plain)), B_BAD_VALUE);
  EXPECT_FALSE(reader.IsValid());

  // A device has no seals at all: F_GET_SEALS itself fails, the other path to B_BAD_VALUE.
  FileDescriptor file(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(reader.MapReadOnly(std::move(file)), B_BAD_VALUE);
}

TEST(SharedMemoryTest, MovingHandsTheMappingOver) {
  SharedMemory first;
  ASSERT_EQ(first.Create("test", 4096), B_OK);
  void* address = first.Address();
  SharedMemory second(std::move(first));
  // Reading `first` after the move is intended: the move constructor leaves it a null address and
  // size 0, so its destructor does not unmap the pages `second` now owns.
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(second.Address(), address);
  SharedMemory third;
  third = std::move(second);
  EXPECT_EQ(third.Address(), address);
  EXPECT_EQ(third.Size(), 4096u);
}

}  // namespace
}  // namespace platform
