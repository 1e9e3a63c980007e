#include "cache/Slab.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Whether the build cuts objects from slabs: under AddressSanitizer every
// object comes from the global allocator.
bool uses_slabs() {
  void* probe = Slab::Allocate(64);
  const bool held = Slab::HeldBytes() > 0;
  Slab::Free(probe, 64);
  return held;
}

// Objects of one size are distinct, keep what is written in them, and
// come back after being freed; once all are freed, their blocks go back to
// the system but one, whatever order they were freed in.
TEST(SlabTest, FreedBlocksGoBack) {
  if (!uses_slabs())
    GTEST_SKIP() << "objects come from the global allocator in this build";
  const size_t before = Slab::HeldBytes();
  const size_t kCount = 20000;
  const size_t kSize = 112;
  std::vector<void*> objects;
  for (size_t i = 0; i < kCount; i++) {
    void* object = Slab::Allocate(kSize);
    memset(object, int(i & 0xff), kSize);
    objects.push_back(object);
  }
  EXPECT_EQ(std::set<void*>(objects.begin(), objects.end()).size(), kCount);
  for (void* object : objects)
    EXPECT_EQ(reinterpret_cast<uintptr_t>(object) % 8, 0u);
  const size_t held = Slab::HeldBytes();
  EXPECT_GE(held - before, kCount * kSize);
  // Within a quarter of the objects' own size.
  EXPECT_LE(held - before, kCount * kSize * 5 / 4 + 2 * Slab::kBlockSize);
  for (size_t i = 0; i < kCount; i++) {
    const uint8_t expected = uint8_t(i & 0xff);
    const uint8_t* bytes = static_cast<const uint8_t*>(objects[i]);
    ASSERT_TRUE(std::all_of(bytes, bytes + kSize,
                            [&](uint8_t b) { return b == expected; }));
  }

  std::shuffle(objects.begin(), objects.end(), std::mt19937(7));
  // Half freed and made again: the freed ones serve the new ones.
  for (size_t i = 0; i < kCount / 2; i++)
    Slab::Free(objects[i], kSize);
  for (size_t i = 0; i < kCount / 2; i++)
    objects[i] = Slab::Allocate(kSize);
  EXPECT_EQ(Slab::HeldBytes(), held);

  for (void* object : objects)
    Slab::Free(object, kSize);
  EXPECT_LE(Slab::HeldBytes(), before + Slab::kBlockSize);
}

}  // namespace
