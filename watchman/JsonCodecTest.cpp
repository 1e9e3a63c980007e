/*
 * Checks the JSON codec from both sides: text that must decode, text that must be refused, and
 * values that must be written in an exact form. Most tests are tables of inputs run through one
 * loop, with the input added to the failure message where it helps. The rest pin down single
 * rules: number types, error offsets, the nesting limit, indentation and repeated keys.
 */
#include "watchman/JsonCodec.h"

#include <gtest/gtest.h>

namespace watchman {
namespace {

// Starts from an empty string, because Encode appends to what is there.
std::string compact(const PduValue& value) {
  std::string out;
  JsonCodec::Encode(value, &out);
  return out;
}

// Each input decodes, and its compact form is the expected text: what
// Watchman's own encoder writes for the same value.
TEST(JsonCodecTest, DecodesAndWritesTheCompactForm) {
  struct Case {
    const char* input;
    const char* compact;
  } cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false", "false"},
      {"0", "0"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"-2.5E-1", "-0.25"},
      {"1799029486.0537589", "1799029486.0537589"},
      {"\"\"", "\"\""},
      {"\"a\\\"b\\\\c\\/d\"", "\"a\\\"b\\\\c/d\""},
      {"\"\\b\\f\\n\\r\\t\\u0001\\u001f\"", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\""},
      {"\"\\u00e9\\u20ac\"", "\"\xc3\xa9\xe2\x82\xac\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\xc3\xa9\x7f\"", "\"\xc3\xa9\x7f\""},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ 2 , { } ] ]", "[1,[2,{}]]"},
      {"{\"b\": 1, \"a\": [\"x\", null]}", "{\"b\":1,\"a\":[\"x\",null]}"},
      {"\r\n[\"version\"]\n", "[\"version\"]"},
  };
  for (const Case& c : cases) {
    PduValue value;
    std::string error;
    ASSERT_EQ(JsonCodec::Decode(c.input, &value, &error), B_OK)
        << c.input << ": " << error;
    EXPECT_EQ(compact(value), c.compact) << c.input;
  }
}

// 5.0 and 5e0 have whole values but stay reals, because a fraction or an exponent in the text
// decides the type.
TEST(JsonCodecTest, NumbersKeepTheirType) {
  PduValue value;
  ASSERT_EQ(JsonCodec::Decode("[5, 5.0, 5e0]", &value, nullptr), B_OK);
  EXPECT_EQ(value.ItemAt(0), PduValue::Integer(5));
  EXPECT_EQ(value.ItemAt(1), PduValue::Real(5.0));
  EXPECT_EQ(value.ItemAt(2), PduValue::Real(5.0));
}

// The table covers empty input, broken words, misplaced separators, bad strings and escapes,
// malformed numbers, and values just outside the range, such as 9223372036854775808, which is
// 2^63.
TEST(JsonCodecTest, RefusesWhatIsNotStrictJson) {
  const char* cases[] = {
      "",
      "   ",
      "garbage",
      "tru",
      "nul",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{a:1}",
      "[1] [2]",
      "\"unterminated",
      "\"tab\there\"",
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\ud800\\u0041\"",
      "\"\\udc00\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "01",
      "+1",
      "1.",
      ".5",
      "1e",
      "-",
      "9223372036854775808",
      "-9223372036854775809",
      "1e400",
      "[",
      "{",
      "'single'",
  };
  for (const char* input : cases) {
    // The preset string shows that a failed decode leaves the output alone, even for "[1 2]",
    // where an item had already been read.
    PduValue value = PduValue::String("untouched");
    std::string error;
    EXPECT_EQ(JsonCodec::Decode(input, &value, &error), B_BAD_DATA) << input;
    EXPECT_EQ(value, PduValue::String("untouched")) << input;
    // Only the common prefix is compared here, as offset and reason differ from input to input.
    EXPECT_NE(error.find("invalid JSON at byte"), std::string::npos) << input;
  }
}

TEST(JsonCodecTest, ErrorsNameTheOffset) {
  std::string error;
  PduValue value;
  ASSERT_EQ(JsonCodec::Decode("[1, x]", &value, &error), B_BAD_DATA);
  // Counting from 0, the x is at byte 4. No bracket or quote matches it, so it is tried as a
  // number and fails without moving the position.
  EXPECT_EQ(error, "invalid JSON at byte 4: a value expected");
}

TEST(JsonCodecTest, NestingBeyondTheLimitIsRefused) {
  const int limit = 8;
  PduValue value;
  // Eight brackets reach exactly the limit and pass; the ninth, added below, is refused.
  std::string deep(limit, '[');
  deep += std::string(limit, ']');
  EXPECT_EQ(JsonCodec::Decode(deep, &value, nullptr, limit), B_OK);
  std::string deeper = "[" + deep + "]";
  EXPECT_EQ(JsonCodec::Decode(deeper, &value, nullptr, limit), B_BAD_DATA);
  std::string objects;
  // The loop includes i == limit, so it opens nine objects, one more than allowed. This covers the
  // object path, which has its own depth check.
  for (int i = 0; i <= limit; i++)
    objects += "{\"a\":";
  objects += "1" + std::string(limit + 1, '}');
  EXPECT_EQ(JsonCodec::Decode(objects, &value, nullptr, limit), B_BAD_DATA);

  // The default limit holds against a stack-breaking input.
  std::string hostile(1 << 20, '[');
  // Of the million opening brackets the decoder reads 128 and stops at the next one, so the
  // recursion stays shallow.
  EXPECT_EQ(JsonCodec::Decode(hostile, &value, nullptr), B_BAD_DATA);
}

TEST(JsonCodecTest, EncodesStringsAsJsonRequires) {
  // Values are built directly, since decoding would never yield the invalid bytes or the infinity.
  // The explicit length 3 keeps the NUL inside the first string, which would otherwise end at "a".
  struct Case {
    PduValue value;
    const char* json;
  } cases[] = {
      {PduValue::String(std::string("a\0b", 3)), "\"a\\u0000b\""},
      {PduValue::ByteString("\x1b[0m"), "\"\\u001b[0m\""},
      // An invalid byte becomes U+FFFD; the valid text around it stays.
      {PduValue::ByteString("caf\xe9.txt"), "\"caf\xef\xbf\xbd.txt\""},
      {PduValue::ByteString("\xc3"), "\"\xef\xbf\xbd\""},
      {PduValue::Real(1.0), "1.0"},
      {PduValue::Real(1e300), "1.0000000000000001e+300"},
      {PduValue::Real(0.1), "0.10000000000000001"},
      {PduValue::Real(-0.0), "-0.0"},
      {PduValue::Real(1.0 / 0.0), "null"},
      {PduValue::Integer(INT64_MIN), "-9223372036854775808"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compact(c.value), c.json);
}

// The form Watchman's command line prints.
TEST(JsonCodecTest, PrettyFormIndentsByFourSpaces) {
  PduValue value;
  // The input nests an object in an array and has an empty array and an empty object, which must
  // stay on one line below.
  ASSERT_EQ(JsonCodec::Decode(
                "{\"version\":\"4.9.0\",\"files\":[\"a\",{\"n\":1}],"
                "\"empty\":[],\"none\":{}}",
                &value, nullptr),
            B_OK);
  std::string out;
  JsonCodec::EncodePretty(value, &out);
  EXPECT_EQ(out,
            "{\n"
            "    \"version\": \"4.9.0\",\n"
            "    \"files\": [\n"
            "        \"a\",\n"
            "        {\n"
            "            \"n\": 1\n"
            "        }\n"
            "    ],\n"
            "    \"empty\": [],\n"
            "    \"none\": {}\n"
            "}");
}

TEST(JsonCodecTest, RepeatedKeysAreKeptAsSent) {
  PduValue value;
  ASSERT_EQ(JsonCodec::Decode("{\"a\":1,\"a\":2}", &value, nullptr), B_OK);
  EXPECT_EQ(value.CountItems(), 2u);
  // Both fields are kept, and a lookup by name gives the later one.
  EXPECT_EQ(value.Find("a")->IntegerValue(), 2);
}

}  // namespace
}  // namespace watchman
