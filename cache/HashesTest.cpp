#include "cache/Hashes.h"

#include <gtest/gtest.h>

namespace {

TEST(HashesTest, StringHash) {
  struct Case {
    const char* name;
    uint32 hash;
  };
  const Case kCases[] = {
      {nullptr, 0},
      {"", 0},
      {"abc", 26499},
      {".", 46},
      {"..", 782},
      // The fold acts before the ninth and tenth bytes.
      {"abcdefghij", 0x9ABAA6FA},
      // A high byte is sign-extended, then folded.
      {"\xE9\x61", 0xFFFFF1F1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(c.hash, string_hash(c.name));
  }
}

TEST(HashesTest, EntryRefHash) {
  EXPECT_EQ(41816u, EntryRefHash()(entry_ref(3, 2, "abc")));
  EXPECT_EQ(15317u, EntryRefHash()(entry_ref(3, 2, nullptr)));

  entry_ref key(-1, 0x100000002LL, "\xE9\x61");
  entry_ref copy(key);
  EXPECT_EQ(EntryRefHash()(key), EntryRefHash()(copy));
}

}  // namespace
