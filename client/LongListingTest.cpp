/*
 * Compares the text of a long listing exactly. One test runs a table of names through Quote in
 * both styles and checks the text and the flag for enclosing quotes. The other fills one listing
 * with unlike entries, added out of order, and compares all of Format's output, so sorting, total
 * and column widths are checked together.
 */
#include "client/LongListing.h"

#include <gtest/gtest.h>

namespace {

using ostrevel::LongListing;

TEST(LongListingTest, NamesAreQuotedAsLsQuotesThemForAShell) {
  // What ls --quoting-style=shell-escape writes in the C locale.
  const struct {
    const char* name;
    const char* quoted;
  } kCases[] = {
      {"plain", "plain"},           {"a b", "'a b'"},
      {"it's", "\"it's\""},         {"it's!", "'it'\\''s!'"},
      {"x\"y", "'x\"y'"},           {"#hash", "'#hash'"},
      {"mid#hash", "mid#hash"},     {"~tilde", "'~tilde'"},
      {"{", "'{'"},                 {"br{a}", "br{a}"},
      {"-lead", "-lead"},           {"nl\nx", "'nl'$'\\n''x'"},
      {"bad\xffx", "'bad'$'\\377''x'"},
      {"bad2\xff\xfe", "'bad2'$'\\377\\376'"},
      {"\x01'x", "''$'\\001'\\''x'"},
      {"q'\xff", "'''q'\\'''$'\\377'"},
      {"\xc3\xa9", "''$'\\303\\251'"},
  };
  for (const auto& c : kCases) {
    // Starts as true so that a name written bare, such as `plain`, passes only if Quote clears the
    // flag.
    bool quoted = true;
    EXPECT_EQ(LongListing::Quote(c.name, LongListing::Quoting::kShellEscape,
                                 &quoted),
              c.quoted)
        << c.name;
    EXPECT_EQ(quoted, c.quoted[0] == '\'' || c.quoted[0] == '"') << c.name;
    EXPECT_EQ(LongListing::Quote(c.name, LongListing::Quoting::kLiteral,
                                 &quoted),
              c.name);
    EXPECT_FALSE(quoted);
  }
}

TEST(LongListingTest, ColumnsAreAsWideAsTheirWidestValue) {
  // The listing writes local time, so the zone is fixed: in UTC, `now - 60` is Nov 14 22:12.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::int64_t now = 1700000000;
  LongListing listing(LongListing::Quoting::kShellEscape, now);
  ostrevel::FullStatRecord file;
  file.mode = 0100644;
  file.nlink = 1;
  file.size = 5;
  file.blocks = 3;  // 1536 bytes: the total rounds up to 2
  file.mtime.seconds = now - 60;
  ostrevel::FullStatRecord device = file;
  device.mode = 0020666;
  device.nlink = 12;
  device.rdevMajor = 136;
  device.rdevMinor = 2;
  device.blocks = 0;
  device.mtime.seconds = 1000000000;  // older than six months: the year
  ostrevel::FullStatRecord link = file;
  link.mode = 0120777;
  link.blocks = 0;
  listing.Add("b file", file);
  listing.Add("a-device", device);
  listing.Add("c-link", link, "b file");
  listing.AddUnreadable("d-gone");
  platform::UserNames names;
  // `136, 2` makes the size column six wide and `12` the links column two; as `b file` is quoted,
  // the bare names get one space more.
  EXPECT_EQ(listing.Format(names),
            "total 2\n"
            "crw-rw-rw- 12 root root 136, 2 Sep  9  2001  a-device\n"
            "-rw-r--r--  1 root root      5 Nov 14 22:12 'b file'\n"
            "lrwxrwxrwx  1 root root      5 Nov 14 22:12  c-link -> 'b file'\n"
            "??????????  ? ?    ?         ? ?  d-gone\n");
}

}  // namespace
