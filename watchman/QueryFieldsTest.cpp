/*
 * Checks field parsing and rendering from end to end: a JSON field list goes through Parse, a
 * sample file through Render, and the result is compared as JSON text. The two sample files and
 * the clock formatter are fixed, so the expected strings can be written out in full. Where JSON
 * can't show a difference, as between kinds of string, a test looks at the PduValue itself.
 */
#include "watchman/QueryFields.h"

#include <gtest/gtest.h>

#include "watchman/JsonCodec.h"
#include "watchman/PduTestSupport.h"

namespace watchman {
namespace {

// Only the last number varies, so a position of 2 shows as a clock ending in \":2\".
std::string clock_string(uint64 ticks) {
  return "c:1799029477:10391:1:" + std::to_string(ticks);
}

// sub/deep/c.TXT and link as the daemon listed them.
QueryFile regular_file() {
  // What isn't set keeps QueryFile's default: exists is true, and size, uid and gid are 0, as the
  // expected texts show.
  QueryFile file;
  file.name = "sub/deep/c.TXT";
  file.isNew = true;
  // Octal 0100644: a regular file, hence type \"f\".
  file.mode = 33188;
  file.nlink = 1;
  file.dev = 65024;
  file.ino = 11475512;
  file.mtimeNs = 1799029486053758912;
  file.ctimeNs = 1799029486053758912;
  file.oclock = 2;
  file.cclock = 2;
  return file;
}

QueryFile symbolic_link() {
  QueryFile file = regular_file();
  file.name = "link";
  // Octal 0120777: a symbolic link, hence type \"l\".
  file.mode = 41471;
  file.size = 5;
  file.ino = 10970809;
  file.symlinkTarget = "a.txt";
  file.hasSymlinkTarget = true;
  return file;
}

// A refused list comes back as text after \"error: \", so one comparison covers both outcomes.
std::string rendered(const std::string& list, const QueryFile& file) {
  QueryFields fields;
  std::string error;
  const PduValue value = json(list);
  if (QueryFields::Parse(&value, &fields, &error) != B_OK)
    return "error: " + error;
  std::string out;
  JsonCodec::Encode(fields.Render(file, clock_string), &out);
  return out;
}

TEST(QueryFieldsTest, RendersEachFieldAsTheDaemonDoes) {
  const std::string list =
      "[\"name\",\"size\",\"mtime_f\",\"mtime\",\"mtime_ms\",\"mtime_us\","
      "\"mtime_ns\",\"type\",\"symlink_target\",\"new\",\"exists\",\"mode\","
      "\"oclock\",\"cclock\",\"ino\",\"dev\",\"nlink\",\"uid\",\"gid\","
      "\"ctime_f\"]";
  // The mtime splits into 1799029486 s and 53758912 ns. The remainder gives 53 ms or 53758 us, cut
  // and not rounded, and the real shows as many digits as the encoder writes. The symlink_target
  // is null because hasSymlinkTarget is false.
  EXPECT_EQ(rendered(list, regular_file()),
            "{\"name\":\"sub/deep/c.TXT\",\"size\":0,"
            "\"mtime_f\":1799029486.0537589,\"mtime\":1799029486,"
            "\"mtime_ms\":1799029486053,\"mtime_us\":1799029486053758,"
            "\"mtime_ns\":1799029486053758912,\"type\":\"f\","
            "\"symlink_target\":null,\"new\":true,\"exists\":true,"
            "\"mode\":33188,\"oclock\":\"c:1799029477:10391:1:2\","
            "\"cclock\":\"c:1799029477:10391:1:2\",\"ino\":11475512,"
            "\"dev\":65024,\"nlink\":1,\"uid\":0,\"gid\":0,"
            "\"ctime_f\":1799029486.0537589}");
  EXPECT_EQ(rendered("[\"name\",\"type\",\"symlink_target\",\"size\"]",
                     symbolic_link()),
            "{\"name\":\"link\",\"type\":\"l\",\"symlink_target\":\"a.txt\","
            "\"size\":5}");
}

// The daemon answers one field with bare values, no fields with empty
// objects, and the default list when none is given.
TEST(QueryFieldsTest, OneFieldIsListedBare) {
  const QueryFile file = regular_file();
  EXPECT_EQ(rendered("[\"name\"]", file), "\"sub/deep/c.TXT\"");
  EXPECT_EQ(rendered("[\"exists\"]", file), "true");
  EXPECT_EQ(rendered("[\"mtime_ns\"]", file), "1799029486053758912");
  EXPECT_EQ(rendered("[]", file), "{}");
  QueryFields fields;
  // A null pointer stands for a query with no field list, and gives the five default fields even
  // on an object parsed before.
  ASSERT_EQ(QueryFields::Parse(nullptr, &fields, nullptr), B_OK);
  std::string out;
  JsonCodec::Encode(fields.Render(file, clock_string), &out);
  EXPECT_EQ(out,
            "{\"name\":\"sub/deep/c.TXT\",\"exists\":true,\"new\":true,"
            "\"size\":0,\"mode\":33188}");
  EXPECT_EQ(fields.CountFields(), 5u);
  EXPECT_EQ(fields.NameAt(4), "mode");
  // Asked twice, one field is still an object of one key.
  EXPECT_EQ(rendered("[\"name\",\"name\"]", file),
            "{\"name\":\"sub/deep/c.TXT\"}");
  // A repeated field is listed once, where it was first asked.
  EXPECT_EQ(rendered("[\"size\",\"name\",\"size\"]", file),
            "{\"size\":0,\"name\":\"sub/deep/c.TXT\"}");
}

TEST(QueryFieldsTest, NamesAreByteStringsAndTextIsUtf8) {
  QueryFields fields;
  // In JSON both kinds of string are plain quoted text, so the kinds are read from the rendered
  // entry. Names and link targets are bytes from the file system and need not be UTF-8; type
  // letters and clocks are text.
  const PduValue list = json("[\"name\",\"type\",\"symlink_target\",\"cclock\"]");
  ASSERT_EQ(QueryFields::Parse(&list, &fields, nullptr), B_OK);
  const PduValue entry = fields.Render(symbolic_link(), clock_string);
  EXPECT_EQ(entry.Find("name")->GetStringKind(), PduValue::kByteString);
  EXPECT_EQ(entry.Find("symlink_target")->GetStringKind(),
            PduValue::kByteString);
  EXPECT_EQ(entry.Find("type")->GetStringKind(), PduValue::kUtf8String);
  EXPECT_EQ(entry.Find("cclock")->GetStringKind(), PduValue::kUtf8String);
}

TEST(QueryFieldsTest, TimesBeforeTheEpochCountWholeSecondsDown) {
  QueryFile file;
  // Splits into -2 s and 500000000 ns, so ms is -2000 + 500 = -1500 and the real is -2 + 0.5 =
  // -1.5.
  file.mtimeNs = -1500000000;  // 1.5 s before the epoch
  EXPECT_EQ(rendered("[\"mtime\",\"mtime_ms\",\"mtime_us\",\"mtime_ns\","
                     "\"mtime_f\"]",
                     file),
            "{\"mtime\":-2,\"mtime_ms\":-1500,\"mtime_us\":-1500000,"
            "\"mtime_ns\":-1500000000,\"mtime_f\":-1.5}");
  // One nanosecond short of 3 s: the remainder 999999999 gives 999 ms, so neither value rounds up
  // to 3.
  file.atimeNs = 2999999999;
  EXPECT_EQ(rendered("[\"atime\",\"atime_ms\"]", file),
            "{\"atime\":2,\"atime_ms\":2999}");
}

TEST(QueryFieldsTest, RefusesAsTheDaemonDoes) {
  const std::string prefix = "error: failed to parse query: ";
  EXPECT_EQ(rendered("[\"bogus\"]", regular_file()),
            prefix + "unknown field name 'bogus'");
  // One good name before the bad one doesn't save the list.
  EXPECT_EQ(rendered("[\"name\", \"content.sha1hex\"]", regular_file()),
            prefix + "unknown field name 'content.sha1hex'");
  EXPECT_EQ(rendered("\"name\"", regular_file()),
            prefix + "field list must be an array of strings");
  // A JSON null is a value that is not an array, unlike the null pointer that asks for the
  // defaults.
  EXPECT_EQ(rendered("null", regular_file()),
            prefix + "field list must be an array of strings");
  EXPECT_EQ(rendered("[\"name\", 5]", regular_file()),
            prefix + "field list must be an array of strings");
  // A refused list leaves the fields as they were.
  QueryFields fields;
  const PduValue bad = json("[\"bogus\"]");
  EXPECT_EQ(QueryFields::Parse(&bad, &fields, nullptr), B_BAD_VALUE);
  // Still the five defaults the constructor set.
  EXPECT_EQ(fields.CountFields(), 5u);
}

}  // namespace
}  // namespace watchman
