/*
 * Checks WildcardMatch against tables of text, pattern and expected answer, then against one input
 * built to provoke heavy backtracking. A table row goes through expect_cases, which turns the
 * row's wildmatch flags into WildcardMatch flags, builds a matcher for that row alone and compares
 * the answer. The backtracking test skips that translation and passes WildcardMatch flags
 * directly. A new row must therefore use the wildmatch numbering, in which the dot file bit has
 * the opposite sense.
 */
#include "watchman/WildcardMatch.h"

#include <gtest/gtest.h>

namespace watchman {
namespace {

// Flags as Watchman's wildmatch tests give them: 1 folds case, 2 matches
// whole names, 4 keeps wildcards off a leading '.', 8 turns escapes off.
uint32 flags_of(int wildmatchFlags) {
  uint32 flags = 0;
  if (wildmatchFlags & 1)
    flags |= WildcardMatch::kCaseFold;
  if (wildmatchFlags & 2)
    flags |= WildcardMatch::kWholeName;
  // The sense flips here: wildmatch's 4 forbids what kIncludeDotFiles allows, so the flag is set
  // when the bit is absent. A row with 0 thus lets "*" match ".bar", and a row with 4 does not.
  if ((wildmatchFlags & 4) == 0)
    flags |= WildcardMatch::kIncludeDotFiles;
  if (wildmatchFlags & 8)
    flags |= WildcardMatch::kNoEscape;
  // Both numberings use the value 4, so mixing them up still compiles. A row's 2 comes out as 6
  // (kWholeName and kIncludeDotFiles), and a row's 6 comes out as 2 (kWholeName alone).
  return flags;
}

struct Case {
  bool matches;
  // In wildmatch numbering, to be passed through flags_of and not straight to the constructor.
  int flags;
  const char* text;
  // Written as a C++ literal, so its backslashes are halved before the matcher sees them: "foo\\*"
  // is the five characters foo\*, an escaped star.
  const char* pattern;
};

// Taking the array by reference keeps its length, so a table can grow without a count or an end
// marker.
template <size_t N>
void expect_cases(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    // Construction reports no error for a malformed pattern; Matches just answers false. A false
    // row therefore doesn't tell a bad pattern from a plain mismatch:
    // "[[:digit:][:upper:][:spaci:]]" fails on "1" because of the unknown class name, although
    // [:digit:] had already matched.
    WildcardMatch match(c.pattern, flags_of(c.flags));
    // EXPECT, not ASSERT, so the rows after a failing one still run. The rows share this source
    // line, so the message has to identify the row; the flags it prints are the row's own, before
    // translation.
    EXPECT_EQ(match.Matches(c.text), c.matches)
        << "pattern [" << c.pattern << "] text [" << c.text << "] flags "
        << c.flags;
  }
}

// The cases of Watchman's own wildmatch test suite, as it lists them.
const Case kWatchmanCases[] = {
      {true, 2, "foo", "foo"},
      {false, 2, "foo", "bar"},
      {true, 2, "", ""},
      {true, 2, "foo", "???"},
      {false, 2, "foo", "??"},
      {true, 2, "foo", "*"},
      {true, 2, "foo", "f*"},
      {false, 2, "foo", "*f"},
      {true, 2, "foo", "*foo*"},
      {true, 2, "foobar", "*ob*a*r*"},
      {true, 2, "aaaaaaabababab", "*ab"},
      {true, 2, "foo*", "foo\\*"},
      {false, 2, "foobar", "foo\\*bar"},
      {true, 2, "f\\oo", "f\\\\oo"},
      {true, 2, "ball", "*[al]?"},
      {false, 2, "ten", "[ten]"},
      {true, 0, "ten", "**[!te]"},
      {false, 0, "ten", "**[!ten]"},
      {false, 2, "ten", "**[!te]"},
      {false, 2, "ten", "**[!ten]"},
      {true, 2, "ten", "t[a-g]n"},
      {false, 2, "ten", "t[!a-g]n"},
      {true, 2, "ton", "t[!a-g]n"},
      {true, 2, "ton", "t[^a-g]n"},
      {true, 2, "a]b", "a[]]b"},
      {true, 2, "a-b", "a[]-]b"},
      {true, 2, "a]b", "a[]-]b"},
      {false, 2, "aab", "a[]-]b"},
      {true, 2, "aab", "a[]a-]b"},
      {true, 2, "]", "]"},
      {false, 2, "foo/baz/bar", "foo*bar"},
      {true, 0, "foo/baz/bar", "foo**bar"},
      {false, 2, "foo/baz/bar", "foo**bar"},
      {false, 2, "foo/bar", "foo?bar"},
      {false, 2, "foo/bar", "foo[/]bar"},
      {true, 0, "foo/bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r"},
      {false, 2, "foo/bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r"},
      {true, 0, "foo-bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r"},
      {true, 2, "foo-bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r"},
      {false, 0, "foo", "**/foo"},
      {true, 2, "foo", "**/foo"},
      {true, 2, "/foo", "**/foo"},
      {true, 2, "bar/baz/foo", "**/foo"},
      {false, 2, "bar/baz/foo", "*/foo"},
      {false, 2, "foo/bar/baz", "**/bar*"},
      {true, 2, "deep/foo/bar/baz", "**/bar/*"},
      {false, 2, "deep/foo/bar/baz/", "**/bar/*"},
      {true, 2, "deep/foo/bar/baz/", "**/bar/**"},
      {false, 2, "deep/foo/bar", "**/bar/*"},
      {true, 2, "deep/foo/bar/", "**/bar/**"},
      {true, 0, "foo/bar/baz", "**/bar**"},
      {false, 2, "foo/bar/baz", "**/bar**"},
      {true, 2, "foo/bar/baz/x", "*/bar/**"},
      {false, 2, "deep/foo/bar/baz/x", "*/bar/**"},
      {true, 2, "deep/foo/bar/baz/x", "**/bar/*/*"},
      {false, 2, "acrt", "a[c-c]st"},
      {true, 2, "acrt", "a[c-c]rt"},
      {false, 2, "]", "[!]-]"},
      {true, 2, "a", "[!]-]"},
      {false, 2, "", "\\"},
      {false, 2, "\\", "\\"},
      {false, 2, "/\\", "*/\\"},
      {true, 2, "/\\", "*/\\\\"},
      {true, 2, "foo", "foo"},
      {true, 2, "@foo", "@foo"},
      {false, 2, "foo", "@foo"},
      {true, 2, "[ab]", "\\[ab]"},
      {true, 2, "[ab]", "[[]ab]"},
      {true, 2, "[ab]", "[[:]ab]"},
      {false, 2, "[ab]", "[[::]ab]"},
      {true, 2, "[ab]", "[[:digit]ab]"},
      {true, 2, "[ab]", "[\\[:]ab]"},
      {true, 2, "?a?b", "\\??\\?b"},
      {true, 2, "abc", "\\a\\b\\c"},
      {false, 2, "foo", ""},
      {true, 2, "foo/bar/baz/to", "**/t[o]"},
      {true, 2, "a1B", "[[:alpha:]][[:digit:]][[:upper:]]"},
      {false, 2, "a", "[[:digit:][:upper:][:space:]]"},
      {true, 2, "A", "[[:digit:][:upper:][:space:]]"},
      {true, 2, "1", "[[:digit:][:upper:][:space:]]"},
      {false, 2, "1", "[[:digit:][:upper:][:spaci:]]"},
      {true, 2, " ", "[[:digit:][:upper:][:space:]]"},
      {false, 2, ".", "[[:digit:][:upper:][:space:]]"},
      {true, 2, ".", "[[:digit:][:punct:][:space:]]"},
      {true, 2, "5", "[[:xdigit:]]"},
      {true, 2, "f", "[[:xdigit:]]"},
      {true, 2, "D", "[[:xdigit:]]"},
      {true, 2, "_", "[[:alnum:][:alpha:][:blank:][:cntrl:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]"},
      {true, 2, "\x7f", "[^[:alnum:][:alpha:][:blank:][:digit:][:graph:][:lower:][:print:][:punct:][:space:][:upper:][:xdigit:]]"},
      {true, 2, ".", "[^[:alnum:][:alpha:][:blank:][:cntrl:][:digit:][:lower:][:space:][:upper:][:xdigit:]]"},
      {true, 2, "5", "[a-c[:digit:]x-z]"},
      {true, 2, "b", "[a-c[:digit:]x-z]"},
      {true, 2, "y", "[a-c[:digit:]x-z]"},
      {false, 2, "q", "[a-c[:digit:]x-z]"},
      {true, 2, "]", "[\\\\-^]"},
      {false, 2, "[", "[\\\\-^]"},
      {true, 2, "-", "[\\-_]"},
      {true, 2, "]", "[\\]]"},
      {false, 2, "\\]", "[\\]]"},
      {false, 2, "\\", "[\\]]"},
      {false, 2, "ab", "a[]b"},
      {false, 2, "a[]b", "a[]b"},
      {false, 2, "ab[", "ab["},
      {false, 2, "ab", "[!"},
      {false, 2, "ab", "[-"},
      {true, 2, "-", "[-]"},
      {false, 2, "-", "[a-"},
      {false, 2, "-", "[!a-"},
      {true, 2, "-", "[--A]"},
      {true, 2, "5", "[--A]"},
      {true, 2, " ", "[ --]"},
      {true, 2, "$", "[ --]"},
      {true, 2, "-", "[ --]"},
      {false, 2, "0", "[ --]"},
      {true, 2, "-", "[---]"},
      {true, 2, "-", "[------]"},
      {false, 2, "j", "[a-e-n]"},
      {true, 2, "-", "[a-e-n]"},
      {true, 2, "a", "[!------]"},
      {false, 2, "[", "[]-a]"},
      {true, 2, "^", "[]-a]"},
      {false, 2, "^", "[!]-a]"},
      {true, 2, "[", "[!]-a]"},
      {true, 2, "^", "[a^bc]"},
      {true, 2, "-b]", "[a-]b]"},
      {false, 2, "\\", "[\\]"},
      {true, 2, "\\", "[\\\\]"},
      {false, 2, "\\", "[!\\\\]"},
      {true, 2, "G", "[A-\\\\]"},
      {false, 2, "aaabbb", "b*a"},
      {false, 2, "aabcaa", "*ba*"},
      {true, 2, ",", "[,]"},
      {true, 2, ",", "[\\\\,]"},
      {true, 2, "\\", "[\\\\,]"},
      {true, 2, "-", "[,-.]"},
      {false, 2, "+", "[,-.]"},
      {false, 2, "-.]", "[,-.]"},
      {true, 2, "2", "[\\1-\\3]"},
      {true, 2, "3", "[\\1-\\3]"},
      {false, 2, "4", "[\\1-\\3]"},
      {true, 2, "\\", "[[-\\]]"},
      {true, 2, "[", "[[-\\]]"},
      {true, 2, "]", "[[-\\]]"},
      {false, 2, "-", "[[-\\]]"},
      {true, 2, "-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1", "-*-*-*-*-*-*-12-*-*-*-m-*-*-*"},
      {false, 2, "-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1", "-*-*-*-*-*-*-12-*-*-*-m-*-*-*"},
      {false, 2, "-adobe-courier-bold-o-normal--12-120-75-75-/-70-iso8859-1", "-*-*-*-*-*-*-12-*-*-*-m-*-*-*"},
      {true, 2, "/adobe/courier/bold/o/normal//12/120/75/75/m/70/iso8859/1", "/*/*/*/*/*/*/12/*/*/*/m/*/*/*"},
      {false, 2, "/adobe/courier/bold/o/normal//12/120/75/75/X/70/iso8859/1", "/*/*/*/*/*/*/12/*/*/*/m/*/*/*"},
      {true, 2, "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt", "**/*a*b*g*n*t"},
      {false, 2, "abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz", "**/*a*b*g*n*t"},
      {true, 0, ".bar", "*"},
      {true, 2, ".bar", "*"},
      {false, 4, ".bar", "*"},
      {false, 6, ".bar", "*"},
      {true, 0, ".bar", ".*"},
      {true, 2, ".bar", ".*"},
      {true, 4, ".bar", ".*"},
      {true, 6, ".bar", ".*"},
      {true, 0, ".bar.txt", "*.txt"},
      {true, 2, ".bar.txt", "*.txt"},
      {false, 4, ".bar.txt", "*.txt"},
      {false, 6, ".bar.txt", "*.txt"},
      {false, 0, ".bar", "**/*"},
      {true, 2, ".bar", "**/*"},
      {false, 4, ".bar", "**/*"},
      {false, 6, ".bar", "**/*"},
      {false, 0, ".bar", "**/.*"},
      {true, 2, ".bar", "**/.*"},
      {false, 4, ".bar", "**/.*"},
      {true, 6, ".bar", "**/.*"},
      {true, 0, "foo/.bar", "*"},
      {false, 2, "foo/.bar", "*"},
      {true, 4, "foo/.bar", "*"},
      {false, 6, "foo/.bar", "*"},
      {false, 0, "foo/.bar", ".*"},
      {false, 2, "foo/.bar", ".*"},
      {false, 4, "foo/.bar", ".*"},
      {false, 6, "foo/.bar", ".*"},
      {true, 0, "foo/.bar", "**/*"},
      {true, 2, "foo/.bar", "**/*"},
      {true, 4, "foo/.bar", "**/*"},
      {false, 6, "foo/.bar", "**/*"},
      {true, 0, "foo/.bar", "**/.*"},
      {true, 2, "foo/.bar", "**/.*"},
      {true, 4, "foo/.bar", "**/.*"},
      {true, 6, "foo/.bar", "**/.*"},
      {true, 0, "foo/.bar/baz", "**/*"},
      {true, 2, "foo/.bar/baz", "**/*"},
      {true, 4, "foo/.bar/baz", "**/*"},
      {false, 6, "foo/.bar/baz", "**/*"},
      {true, 0, "foo/.bar/baz", "**/.*"},
      {false, 2, "foo/.bar/baz", "**/.*"},
      {true, 4, "foo/.bar/baz", "**/.*"},
      {false, 6, "foo/.bar/baz", "**/.*"},
      {true, 0, "foo/bar/.baz", "**/*"},
      {true, 2, "foo/bar/.baz", "**/*"},
      {true, 4, "foo/bar/.baz", "**/*"},
      {false, 6, "foo/bar/.baz", "**/*"},
      {true, 0, "foo/bar/.baz", "**/.*"},
      {true, 2, "foo/bar/.baz", "**/.*"},
      {true, 4, "foo/bar/.baz", "**/.*"},
      {true, 6, "foo/bar/.baz", "**/.*"},
      {true, 0, "foobar", "foo\\bar"},
      {false, 8, "foobar", "foo\\bar"},
      {true, 8, "foo\\bar", "foo\\bar"},
      {true, 2, "foo/bar/baz", "foo//bar/baz"},
      {true, 2, "foo/bar/baz", "foo/////bar/////////baz"}
,
};

TEST(WildcardMatchTest, WatchmansOwnCases) {
  expect_cases(kWatchmanCases);
}

// What the real daemon answers for the match terms of a query over a small
// tree: basename scope unless wholename, dot files left out unless asked.
TEST(WildcardMatchTest, WhatTheDaemonAnswers) {
  // The matcher doesn't cut a path down to its base name, so the base name rows give that name as
  // the text. Here 4 is base name scope, 5 adds case folding and 6 is whole name scope, all three
  // keeping wildcards off a leading '.'.
  const Case cases[] = {
      // ["match", "*.txt"] on the base name.
      {true, 4, "a.txt", "*.txt"},
      {false, 4, "c.TXT", "*.txt"},
      // ["imatch", "*.TXT"]
      {true, 5, "a.txt", "*.TXT"},
      {true, 5, "c.TXT", "*.TXT"},
      // ["match", "*", "basename"] leaves ".hidden" out; with
      // {"includedotfiles": true} it is in.
      {false, 4, ".hidden", "*"},
      {true, 0, ".hidden", "*"},
      // ["match", "*.txt", "wholename"]: '*' stops at '/'.
      {true, 6, "a.txt", "*.txt"},
      {false, 6, "sub/a.txt", "*.txt"},
      {true, 6, "sub/deep/c.txt", "**/*.txt"},
      {true, 6, "c.txt", "**/*.txt"},
      // An unterminated class matches nothing.
      {false, 4, "[", "["},
  };
  expect_cases(cases);
}

// A pattern of many stars against a long text that almost matches is
// answered without exponential backtracking.
TEST(WildcardMatchTest, ManyStarsStayFast) {
  std::string pattern;
  for (int i = 0; i < 40; i++)
    pattern += "*a";
  // The text without a 'b' can fail only at this last star, after the forty before it have found
  // their 'a'.
  pattern += "*b";
  const std::string text(4000, 'a');
  // The cast gives both list elements one type, which the braced list needs for its type to be
  // deduced.
  for (uint32 flags : {0u, uint32(WildcardMatch::kWholeName)}) {
    // The first 39 stars settle at once, and the fortieth tries the remaining positions, scanning
    // for a 'b' from each: about eight million steps. When the text runs out it returns kAbortAll,
    // which the outer stars pass up without trying later starts. If they retried instead, the work
    // would multiply at each star. No time is asserted, so a regression would show as a test that
    // doesn't finish.
    EXPECT_FALSE(WildcardMatch(pattern, flags).Matches(text));
    // The same pattern must still match once a 'b' is there, which shows that giving up early
    // doesn't lose a real match.
    EXPECT_TRUE(WildcardMatch(pattern, flags).Matches(text + "b"));
  }
}

}  // namespace
}  // namespace watchman
