/*
 * Checks the JSON string writer against a table of inputs and exact outputs, covering plain text,
 * escapes, valid UTF-8 and malformed sequences, and checks separately that existing text is kept.
 * The helper starts from an empty string each time, so table cases cannot affect each other.
 */
#include "client/Json.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string json(std::string_view bytes) {
  std::string out;
  ostrevel::append_json_string(out, bytes);
  return out;
}

TEST(JsonTest, EscapesStrings) {
  // The fields are std::string so that a case can hold a zero byte: "a\0b" is built with its
  // length 3, as a plain literal would end after "a".
  struct Case {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", "\"\""},
      {"/etc/hostname", "\"/etc/hostname\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\x7f", "\"\x7f\""},
      // Valid UTF-8 passes unchanged: 2, 3 and 4 bytes.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Invalid bytes become surrogate escapes, one per byte.
      {"\xff", "\"\\udcff\""},
      {"a\x80z", "\"a\\udc80z\""},
      {"\xc3", "\"\\udcc3\""},                      // cut sequence
      {"\xc3(", "\"\\udcc3(\""},                    // bad continuation
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},           // overlong
      {"\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},  // overlong
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},  // encoded surrogate
      {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // > U+10FFFF
      {"\xe2\x82", "\"\\udce2\\udc82\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json(c.bytes), c.expected);
}

// The text already in `out` must survive in front of the literal.
TEST(JsonTest, Appends) {
  std::string out = "x:";
  ostrevel::append_json_string(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

}  // namespace
