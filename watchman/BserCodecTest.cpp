#include "watchman/BserCodec.h"

#include <gtest/gtest.h>

#include "watchman/JsonCodec.h"
#include "watchman/PduTestSupport.h"

namespace watchman {
namespace {

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text.push_back(kDigits[c >> 4]);
    text.push_back(kDigits[c & 15]);
  }
  return text;
}

// What pywatchman's dumps writes for these values (its header always
// gives the length as an int32; the values are the same bytes).
TEST(BserCodecTest, DecodesWhatPywatchmanWrites) {
  struct Case {
    const char* pdu;
    const char* json;
  } cases[] = {
      {"0001050d00000000030102030776657273696f6e", "[\"version\"]"},
      {"000205000000050d00000000030102030776657273696f6e", "[\"version\"]"},
      {"000105180000000103020203046e616d650203016102030473697a65042c01",
       "{\"name\":\"a\",\"size\":300}"},
      {"0001051b0000000003060a0809047fff06000000000001000007000000000000f83f",
       "[null,true,false,-129,1099511627776,1.5]"},
  };
  for (const Case& c : cases) {
    PduValue value;
    std::string error;
    ASSERT_EQ(BserCodec::DecodePdu(unhex(c.pdu), &value, &error), B_OK)
        << c.pdu << ": " << error;
    EXPECT_EQ(value, json(c.json).WithByteStrings()) << c.pdu;
  }
}

TEST(BserCodecTest, EncodesTheSmallestWidthsAndWatchmansStringTypes) {
  struct Case {
    PduValue value;
    int version;
    const char* pdu;
  } cases[] = {
      {json("[\"version\"]"), 1, "0001030d 000301 02030776657273696f6e"},
      {json("[\"version\"]"), 2,
       "000205000000 030d 000301 0d030776657273696f6e"},
      {PduValue::ByteString("by"), 2, "000205000000 0305 02030262 79"},
      {json("{\"size\":300}"), 1, "0001030d 010301 02030473697a65 042c01"},
      // Keys are byte strings in version 2 too.
      {json("{\"a\":\"b\"}"), 2, "000205000000 030b 010301 02030161 0d030162"},
      {json("[127,128,-32768,-32769,2147483648]"), 1,
       "00010319 000305 037f 048000 040080 05ff7fffff 060000008000000000"},
      {json("[1.5,null,true,false]"), 1,
       "0001030f 000304 07000000000000f83f 0a 08 09"},
  };
  for (const Case& c : cases) {
    std::string expected;
    for (char digit : std::string(c.pdu)) {
      if (digit != ' ')
        expected.push_back(digit);
    }
    std::string out;
    BserCodec::EncodePdu(c.value, c.version, 5, &out);
    EXPECT_EQ(hex(out), expected);
  }
}

TEST(BserCodecTest, StringKindsTravelInVersionTwoOnly) {
  PduValue value = PduValue::Array();
  value.AddItem(PduValue::String("text"));
  value.AddItem(PduValue::ByteString("name\xff"));
  for (int version : {1, 2}) {
    std::string pdu;
    BserCodec::EncodePdu(value, version, 0, &pdu);
    PduValue back;
    ASSERT_EQ(BserCodec::DecodePdu(pdu, &back, nullptr), B_OK);
    EXPECT_EQ(back, version == 2 ? value : value.WithByteStrings());
  }
}

TEST(BserCodecTest, TemplatesDecodeIntoObjectsAndSkipsLeaveFieldsOut) {
  // Keys "n" and "s"; rows {"n":"a","s":1} and {"s":2} (n skipped) and
  // {"n":"c"} (s skipped).
  const std::string pdu = unhex(
      "0001031c"
      "0b" "000302" "0203016e" "02030173" "0303"
      "02030161" "0301"
      "0c" "0302"
      "02030163" "0c");
  PduValue value;
  std::string error;
  ASSERT_EQ(BserCodec::DecodePdu(pdu, &value, &error), B_OK) << error;
  EXPECT_EQ(value, json("[{\"n\":\"a\",\"s\":1},{\"s\":2},{\"n\":\"c\"}]")
                       .WithByteStrings());
}

TEST(BserCodecTest, EncodesUniformObjectListsAsTemplatesWhenAsked) {
  PduValue files = json(
      "{\"files\":[{\"name\":\"a\",\"size\":1},{\"name\":\"b\",\"size\":2}],"
      "\"mixed\":[{\"name\":\"a\"},{\"size\":2}]}");
  std::string plain, templated;
  BserCodec::EncodePdu(files, 2, 0, &plain);
  BserCodec::EncodePdu(files, 2, 0, &templated, true);
  EXPECT_LT(templated.size(), plain.size());
  EXPECT_NE(templated.find('\x0b'), std::string::npos);
  for (const std::string* pdu : {&plain, &templated}) {
    PduValue back;
    ASSERT_EQ(BserCodec::DecodePdu(*pdu, &back, nullptr), B_OK);
    // Keys go out as byte strings and come back as keys; values keep
    // their kind.
    EXPECT_EQ(back, files);
  }

  // Objects of no keys go out plain: as a table their rows would take no
  // bytes, which a reader refuses beyond the bytes left.
  PduValue empty = PduValue::Array();
  for (int i = 0; i < 26; i++)
    empty.AddItem(PduValue::Object());
  for (int version : {1, 2}) {
    std::string pdu;
    BserCodec::EncodePdu(empty, version, 0, &pdu, true);
    EXPECT_EQ(pdu.find('\x0b'), std::string::npos) << version;
    PduValue back;
    ASSERT_EQ(BserCodec::DecodePdu(pdu, &back, nullptr), B_OK) << version;
    EXPECT_EQ(back, empty) << version;
  }
}

TEST(BserCodecTest, HeaderLengthTakesTheWidthTheValueNeeds) {
  // The value is written before its length is known: each width of the
  // length, and a value after the PDU, must come out right.
  for (size_t size : {size_t(10), size_t(200), size_t(40000)}) {
    PduValue value = PduValue::Object();
    value.AppendField("s", PduValue::String(std::string(size, 'x')));
    std::string out = "before";
    BserCodec::EncodePdu(value, 2, 0, &out, true);
    BserCodec::EncodePdu(PduValue::Integer(7), 1, 0, &out, true);
    std::string_view pdu = std::string_view(out).substr(6);
    BserCodec::Header header;
    ASSERT_EQ(BserCodec::DecodeHeader(pdu, &header, nullptr), B_OK);
    const size_t length = header.headerSize + header.valueSize;
    PduValue back;
    ASSERT_EQ(BserCodec::DecodePdu(pdu.substr(0, length), &back, nullptr),
              B_OK) << size;
    EXPECT_EQ(back, value);
    ASSERT_EQ(BserCodec::DecodePdu(pdu.substr(length), &back, nullptr), B_OK);
    EXPECT_EQ(back, PduValue::Integer(7));
  }
}

TEST(BserCodecTest, HeaderNeedsMoreBytesOrIsRefused) {
  struct Case {
    const char* bytes;
    status_t status;
  } cases[] = {
      {"", B_WOULD_BLOCK},
      {"00", B_WOULD_BLOCK},
      {"0001", B_WOULD_BLOCK},
      {"000105000000", B_WOULD_BLOCK},
      {"0002050000", B_WOULD_BLOCK},
      {"00020500000003", B_WOULD_BLOCK},
      {"000103ff", B_BAD_DATA},    // negative length
      {"00010a", B_BAD_DATA},      // length not an integer
      {"0003", B_BAD_DATA},
      {"7b22", B_BAD_DATA},
  };
  for (const Case& c : cases) {
    BserCodec::Header header;
    EXPECT_EQ(BserCodec::DecodeHeader(unhex(c.bytes), &header, nullptr),
              c.status)
        << c.bytes;
  }
  BserCodec::Header header;
  ASSERT_EQ(BserCodec::DecodeHeader(unhex("00020700000004e803"), &header,
                                    nullptr),
            B_OK);
  EXPECT_EQ(header.version, 2);
  EXPECT_EQ(header.capabilities, 7u);
  EXPECT_EQ(header.headerSize, 9u);
  EXPECT_EQ(header.valueSize, 1000u);
}

// Hostile or broken values are refused without reading past the bytes or
// allocating what their counts claim.
TEST(BserCodecTest, RefusesBrokenValues) {
  const char* cases[] = {
      "",                            // nothing
      "0c",                          // skip outside a template
      "0e",                          // unknown type
      "0003",                        // array without its count
      "000305",                      // count cut short
      "0003ff",                      // negative count
      "00067fffffffffffffff",        // a count no input can hold
      "0003020a",                    // fewer items than counted
      "01030103010a",                // a key that is not a string
      "0203056162",                  // string shorter than its length
      "0d0301ff",                    // invalid UTF-8 in a UTF-8 string
      "07000000",                    // real cut short
      "050000",                      // integer cut short
      "0a0a",                        // bytes after the value
      "0b0a",                        // template keys not an array
      "0b0003010203016e06ffffffffffffff7f",  // rows beyond the bytes
      "0b000300067fffffffffffffff",  // keyless rows beyond the bytes
      "0b00030102030161030203",      // a row cut short
  };
  for (const char* bytes : cases) {
    PduValue value = PduValue::String("untouched");
    std::string error;
    EXPECT_EQ(BserCodec::DecodeValue(unhex(bytes), &value, &error), B_BAD_DATA)
        << bytes;
    EXPECT_EQ(value, PduValue::String("untouched"));
    EXPECT_NE(error.find("invalid BSER at byte"), std::string::npos) << bytes;
  }
  // A whole PDU whose header disagrees with its size.
  EXPECT_EQ(BserCodec::DecodePdu(unhex("0001030a0a"), nullptr, nullptr),
            B_BAD_DATA);
  EXPECT_EQ(BserCodec::DecodePdu(unhex("000103020a"), nullptr, nullptr),
            B_BAD_DATA);
}

TEST(BserCodecTest, NestingBeyondTheLimitIsRefused) {
  const int limit = 6;
  std::string nested;
  for (int i = 0; i < limit; i++)
    nested += unhex("000301");
  nested += unhex("0a");
  PduValue value;
  EXPECT_EQ(BserCodec::DecodeValue(nested, &value, nullptr, limit), B_OK);
  EXPECT_EQ(BserCodec::DecodeValue(unhex("000301") + nested, &value, nullptr,
                                   limit),
            B_BAD_DATA);
  std::string templates;
  for (int i = 0; i <= limit; i++)
    templates += unhex("0b00030102030161" "0301");
  templates += unhex("0a");
  EXPECT_EQ(BserCodec::DecodeValue(templates, &value, nullptr, limit),
            B_BAD_DATA);
}

}  // namespace
}  // namespace watchman
