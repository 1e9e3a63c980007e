/*
 * Tests the decoder on valid and broken byte sequences, then checks that what append_utf8 writes
 * is accepted by the decoder.
 */
#include "watchman/Utf8.h"

#include <gtest/gtest.h>

namespace watchman {
namespace {

TEST(Utf8Test, SequenceLengths) {
  struct Case {
    std::string text;
    size_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {"\xc3\xa9", 2},           // é
      {"\xe2\x82\xac", 3},       // €
      {"\xf0\x9f\x98\x80", 4},   // U+1F600
      {"\xc3", 0},               // cut short
      {"\xc0\xaf", 0},           // overlong '/'
      {"\xe0\x80\xaf", 0},       // overlong '/'
      {"\xed\xa0\x80", 0},       // a surrogate
      {"\xf4\x90\x80\x80", 0},   // above U+10FFFF
      {"\x80", 0},               // a continuation byte first
      {"\xff", 0},
      {"\xc3\x28", 0},           // bad continuation
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8_sequence_length(c.text), c.length) << testing::PrintToString(c.text);
}

TEST(Utf8Test, AppendWritesEachWidth) {
  // One code point for each width from one to four bytes, then the highest one allowed.
  for (uint32 codePoint : {0x24u, 0xe9u, 0x20acu, 0x1f600u, 0x10ffffu}) {
    std::string text;
    append_utf8(codePoint, &text);
    EXPECT_TRUE(is_valid_utf8(text));
    // A length equal to the whole size shows that one sequence was written, not several valid
    // ones.
    EXPECT_EQ(utf8_sequence_length(text), text.size());
  }
  std::string euro;
  append_utf8(0x20ac, &euro);
  // Pins the exact bytes, which the round trip above doesn't.
  EXPECT_EQ(euro, "\xe2\x82\xac");
}

}  // namespace
}  // namespace watchman
