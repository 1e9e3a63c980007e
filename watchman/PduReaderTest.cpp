/*
 * Feeds PduReader streams of mixed JSON and BSER PDUs and checks what comes out, which errors are
 * told and how many bytes stay held. The bser helper builds the binary PDUs, and read_all plays
 * the caller: it appends one piece, then calls Next until B_WOULD_BLOCK, as the reader's bound on
 * memory asks. Two of the tests run one stream with several piece sizes, since a cut may fall
 * inside a header, a value or a line.
 */
#include "watchman/PduReader.h"

#include <gtest/gtest.h>

#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"

namespace watchman {
namespace {

PduValue command(const char* name) {
  PduValue value = PduValue::Array();
  value.AddItem(PduValue::String(name));
  return value;
}

std::string bser(const PduValue& value, int version, uint32 capabilities = 0) {
  std::string pdu;
  BserCodec::EncodePdu(value, version, capabilities, &pdu);
  return pdu;
}

// Reads every PDU the stream gives when it arrives in pieces of `step`
// bytes, with the errors in between as "error: ...".
std::vector<std::string> read_all(const std::string& stream, size_t step,
                                  PduReader* reader) {
  std::vector<std::string> taken;
  for (size_t offset = 0; offset < stream.size(); offset += step) {
    reader->Append(std::string_view(stream).substr(offset, step));
    while (true) {
      Pdu pdu;
      std::string error;
      status_t status = reader->Next(&pdu, &error);
      if (status == B_WOULD_BLOCK)
        break;
      if (status != B_OK) {
        taken.push_back(std::string(pdu_encoding_name(reader->LastEncoding())) +
                        " error: " + error);
        // An error does not end the reading: the PDU after it may already be in the buffer.
        continue;
      }
      std::string text = pdu_encoding_name(pdu.encoding);
      text += " " + std::to_string(pdu.capabilities) + " ";
      JsonCodec::Encode(pdu.value, &text);
      taken.push_back(text);
    }
  }
  return taken;
}

TEST(PduReaderTest, TellsTheEncodingsApartInAnySplit) {
  // The line ends and spaces between PDUs belong to none of them; the carriage return of the last
  // line is left to the JSON decoder as part of the line.
  const std::string stream = "[\"version\"]\n" + bser(command("clock"), 1) +
                             "\n\r\n" + bser(command("watch-list"), 2, 9) +
                             "  [\"get-sockname\"]\r\n";
  const std::vector<std::string> expected = {
      "json 0 [\"version\"]",
      "bser 0 [\"clock\"]",
      "bser-v2 9 [\"watch-list\"]",
      "json 0 [\"get-sockname\"]",
  };
  // The first step gives the whole stream at once; a step of 1 makes headers and values arrive in
  // parts.
  for (size_t step : {stream.size(), size_t(1), size_t(2), size_t(3), size_t(7)}) {
    PduReader reader;
    EXPECT_EQ(read_all(stream, step, &reader), expected) << step;
    EXPECT_EQ(reader.BufferedSize(), 0u);
    EXPECT_FALSE(reader.IsBroken());
  }
}

TEST(PduReaderTest, BadPdusAreAnsweredAndTheNextOnesStillRead) {
  const size_t limit = 32;
  PduValue big = PduValue::Array();
  big.AddItem(PduValue::String(std::string(100, 'x')));
  // The JSON line is 104 bytes and the BSER value 106, its 100 characters and 6 bytes around them,
  // both above 32. The explicit size keeps the literal's leading zero byte from ending the string.
  const std::string stream =
      "garbage\n" + std::string("\x00\x01\x03\x02\x0c\x0c", 6) +
      "[\"" + std::string(100, 'y') + "\"]\n" + bser(big, 2) +
      "[\"version\"]\n";
  const std::vector<std::string> expected = {
      "json error: invalid JSON at byte 0: a value expected",
      "bser error: invalid BSER at byte 0: a skip marker outside a template",
      "json error: the JSON PDU exceeds 32 bytes",
      "bser-v2 error: the BSER PDU of 106 bytes exceeds 32 bytes",
      "json 0 [\"version\"]",
  };
  for (size_t step : {stream.size(), size_t(1), size_t(5), size_t(40)}) {
    PduReader reader(limit);
    EXPECT_EQ(read_all(stream, step, &reader), expected) << step;
    EXPECT_LE(reader.BufferedSize(), 2 * limit + step);
  }
}

TEST(PduReaderTest, NeverHoldsMuchMoreThanTheLimit) {
  const size_t limit = 1024;
  PduReader reader(limit);
  const std::string chunk(4096, 'z');
  size_t errors = 0;
  for (int i = 0; i < 256; i++) {
    reader.Append(chunk);
    Pdu pdu;
    std::string error;
    // The first chunk is already over the limit; the later ones are dropped in Append, and Next
    // answers B_WOULD_BLOCK for them.
    if (reader.Next(&pdu, &error) == B_BAD_DATA)
      errors++;
    EXPECT_LE(reader.BufferedSize(), limit + chunk.size());
  }
  // One over-long line, one answer; its end lets the next PDU through.
  EXPECT_EQ(errors, 1u);
  // The newline ends the refused line and clears the skip; the rest of the same Append is buffered
  // as usual.
  reader.Append("\n[\"clock\"]\n");
  Pdu pdu;
  ASSERT_EQ(reader.Next(&pdu, nullptr), B_OK);
  EXPECT_EQ(pdu.value, command("clock"));
}

TEST(PduReaderTest, BytesThatFrameNoPduBreakTheStream) {
  for (const std::string& bad : {std::string("\x00\x07rest", 6),
                                 std::string("\x00\x01\x0a\n", 4),
                                 std::string("\x00\x02\0\0\0\0\x03\xff", 8)}) {
    PduReader reader;
    // The good line after the bad bytes is lost with them, since nothing tells where it starts.
    reader.Append(bad + "[\"version\"]\n");
    Pdu pdu;
    std::string error;
    EXPECT_EQ(reader.Next(&pdu, &error), B_BAD_DATA);
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(reader.IsBroken());
    reader.Append("[\"version\"]\n");
    // The error is told once; afterwards the broken reader just answers that it waits, and holds
    // nothing.
    EXPECT_EQ(reader.Next(&pdu, &error), B_WOULD_BLOCK);
    EXPECT_EQ(reader.BufferedSize(), 0u);
  }
}

}  // namespace
}  // namespace watchman
