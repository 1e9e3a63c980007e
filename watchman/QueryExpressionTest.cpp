/*
 * Compiles expression texts and checks either the names they select or the error text they leave.
 * daemon_tree() builds the sample files and matching() carries one text through Compile and
 * Matches, folding both outcomes into a single string, so a table row is just an input and an
 * expected string. Tests that need their own files, a clock resolver or a reused expression call
 * Compile and Matches directly. Expected names follow the order of the file list, so reordering
 * the files changes the expectations too.
 */
#include "watchman/QueryExpression.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "watchman/JsonCodec.h"
#include "watchman/PduTestSupport.h"

namespace watchman {
namespace {

// The tree the real daemon was asked about: its answers are the cases
// below. All changed within second 1799029486.
std::vector<QueryFile> daemon_tree() {
  // Modes are octal with the POSIX file type in the high bits: 0100000 regular, 040000 directory,
  // 0120000 symlink, 010000 fifo. The type and empty rows of the selection table depend on them,
  // and the size rows on the sizes: 5 and 6 sit on either side of "gt 5".
  struct Row {
    const char* name;
    uint32 mode;
    int64 size;
  } rows[] = {
      {"sub/deep/c.TXT", 0100644, 0}, {"sub/b.c", 0100644, 0},
      {"sub/deep", 040755, 4096},     {"a.txt", 0100644, 6},
      {"sub", 040755, 4096},          {"link", 0120777, 5},
      {"fifo", 010644, 0},            {".hidden", 0100644, 0},
  };
  std::vector<QueryFile> files;
  // The names are string literals, so they stay valid after rows goes out of scope, whether or not
  // the file copies them.
  for (const Row& row : rows) {
    QueryFile file;
    file.name = row.name;
    file.mode = row.mode;
    file.size = row.size;
    // This is second 1799029486 plus 53758912 ns. A since term on mtime works in whole seconds and
    // includes its own second, so 1799029486 selects the file and 1799029487 does not.
    file.mtimeNs = 1799029486053758912;
    file.ctimeNs = 1799029486053758912;
    // These two are plain seconds, unlike the nanosecond fields above. The row ["since", 5], which
    // names no field, is compared with oclockTime and so takes every file.
    file.oclockTime = 1799029486;
    file.cclockTime = 1799029486;
    // The letter comes from the mode, so only "link" gets a target. Its size of 5 is the length of
    // "a.txt", as for a real symlink.
    if (file.TypeLetter() == 'l') {
      file.symlinkTarget = "a.txt";
      file.hasSymlinkTarget = true;
    }
    files.push_back(file);
  }
  return files;
}

// Returns the selected names joined by single spaces, an empty string when nothing matches, or
// "error: " and Compile's text. No name in the tree starts with "error:", so the outcomes can't be
// confused. The default options are case sensitive and have no clock resolver.
std::string matching(const std::string& expression,
                     const QueryExpression::Options& options = {}) {
  QueryExpression compiled;
  std::string error;
  if (QueryExpression::Compile(json(expression), options, &compiled, &error) !=
      B_OK) {
    return "error: " + error;
  }
  // Names appear in tree order whatever the order inside the expression: ["iname", ["A.TXT",
  // "SUB"]] gives "a.txt sub" because a.txt comes first in the tree.
  std::string names;
  for (const QueryFile& file : daemon_tree()) {
    if (compiled.Matches(file))
      names += (names.empty() ? "" : " ") + std::string(file.name);
  }
  return names;
}

// Rules the rows pin down: suffix folds case and takes no dot, so "TXT" finds a.txt and ".txt"
// finds nothing. dirname works on whole path components and leaves out the directory itself, so
// "su" selects nothing and "sub" does not select sub. Depth counts the directories in between:
// sub/b.c is 0 below sub, sub/deep/c.TXT is 1. Surplus arguments to true, exists and type are
// ignored.
TEST(QueryExpressionTest, SelectsWhatTheDaemonSelects) {
  // Every name in tree order, for the rows that must select the whole tree.
  const std::string all =
      "sub/deep/c.TXT sub/b.c sub/deep a.txt sub link fifo .hidden";
  struct Case {
    const char* expression;
    std::string names;
  } cases[] = {
      {"\"true\"", all},
      {"[\"true\", 5]", all},
      {"\"false\"", ""},
      {"[\"exists\", 5]", all},
      {"[\"not\", \"exists\"]", ""},
      {"[\"allof\", [\"type\", \"f\"], [\"not\", [\"empty\"]]]", "a.txt"},
      {"[\"anyof\", [\"type\", \"l\"], [\"type\", \"p\"]]", "link fifo"},
      {"[\"suffix\", \"TXT\"]", "sub/deep/c.TXT a.txt"},
      {"[\"suffix\", \".txt\"]", ""},
      {"[\"suffix\", \"\"]", ""},
      {"[\"suffix\", \"c\", \"x\"]", "sub/b.c"},
      {"[\"suffix\", [\"c\", \"txt\"]]", "sub/deep/c.TXT sub/b.c a.txt"},
      {"[\"type\", \"f\"]", "sub/deep/c.TXT sub/b.c a.txt .hidden"},
      {"[\"type\", \"f\", 5]", "sub/deep/c.TXT sub/b.c a.txt .hidden"},
      {"[\"type\", \"d\"]", "sub/deep sub"},
      {"[\"type\", \"D\"]", ""},
      {"[\"type\", \"s\"]", ""},
      {"[\"empty\"]", "sub/deep/c.TXT sub/b.c .hidden"},
      {"[\"size\", \"gt\", 5]", "sub/deep a.txt sub"},
      {"[\"size\", \"le\", 0]", "sub/deep/c.TXT sub/b.c fifo .hidden"},
      {"[\"size\", \"eq\", -1]", ""},
      {"[\"size\", \"eq\", 9223372036854775807]", ""},
      {"[\"dirname\", \"sub\"]", "sub/deep/c.TXT sub/b.c sub/deep"},
      {"[\"dirname\", \"SUB\"]", ""},
      {"[\"idirname\", \"SUB\"]", "sub/deep/c.TXT sub/b.c sub/deep"},
      {"[\"dirname\", \"\"]", all},
      {"[\"dirname\", \"sub\", [\"depth\", \"eq\", 0]]", "sub/b.c sub/deep"},
      {"[\"dirname\", \"sub\", [\"depth\", \"ge\", 1]]", "sub/deep/c.TXT"},
      {"[\"dirname\", \"\", [\"depth\", \"eq\", 0]]",
       "a.txt sub link fifo .hidden"},
      {"[\"dirname\", \"su\"]", ""},
      {"[\"dirname\", \"sub/\"]", ""},
      {"[\"name\", \"a.txt\"]", "a.txt"},
      {"[\"name\", \"A.TXT\"]", ""},
      {"[\"iname\", \"A.TXT\"]", "a.txt"},
      {"[\"name\", [\"a.txt\", \"link\"], \"wholename\"]", "a.txt link"},
      {"[\"name\", \"sub/b.c\", \"wholename\"]", "sub/b.c"},
      {"[\"name\", \"b.c\", \"wholename\"]", ""},
      {"[\"iname\", \"SUB/B.C\", \"wholename\"]", "sub/b.c"},
      {"[\"iname\", [\"A.TXT\", \"SUB\"]]", "a.txt sub"},
      {"[\"name\", []]", ""},
      {"[\"match\", \"*.txt\"]", "a.txt"},
      {"[\"match\", \"*.txt\", \"wholename\"]", "a.txt"},
      {"[\"match\", \"**/*.txt\", \"wholename\"]", "a.txt"},
      {"[\"match\", \"**/*.TXT\", \"wholename\"]", "sub/deep/c.TXT"},
      {"[\"match\", \"*\", \"basename\", {\"includedotfiles\": true}]", all},
      {"[\"match\", \"*\", \"basename\", {\"includedotfiles\": 5}]",
       "sub/deep/c.TXT sub/b.c sub/deep a.txt sub link fifo"},
      {"[\"match\", \"*\", \"basename\", 5]",
       "sub/deep/c.TXT sub/b.c sub/deep a.txt sub link fifo"},
      {"[\"match\", \"*idden\", \"basename\", "
       "{\"includedotfiles\": true, \"noescape\": 5}]",
       ""},
      {"[\"match\", \"*.c\", \"basename\", {\"noescape\": true}, 7]",
       "sub/b.c"},
      {"[\"match\", \"*.c\", \"wholename\", {\"noescape\": true}]", ""},
      {"[\"match\", \"?hidden\"]", ".hidden"},
      {"[\"match\", \"[\", \"basename\"]", ""},
      {"[\"imatch\", \"*.TXT\"]", "sub/deep/c.TXT a.txt"},
      {"[\"since\", 1799029486, \"mtime\"]", all},
      {"[\"since\", 1799029487, \"mtime\"]", ""},
      {"[\"since\", 1799029486, \"ctime\"]", all},
      {"[\"since\", 5]", all},
  };
  // Each row compiles afresh against a new tree, so rows can't affect one another, and EXPECT lets
  // the loop go on to report every row that differs.
  for (const Case& c : cases)
    EXPECT_EQ(matching(c.expression), c.names) << c.expression;
}

// The same name and dirname terms select nothing under the default options, so a match here can
// come only from the query-level flag.
TEST(QueryExpressionTest, QueryLevelCaseInsensitivityFoldsNameMatchAndDirname) {
  QueryExpression::Options options;
  options.caseSensitive = false;
  EXPECT_EQ(matching("[\"name\", \"A.TXT\"]", options), "a.txt");
  EXPECT_EQ(matching("[\"match\", \"A.*\"]", options), "a.txt");
  // Both components fold. sub/deep itself is not in the result, since a directory is not inside
  // itself.
  EXPECT_EQ(matching("[\"dirname\", \"SUB/DEEP\"]", options),
            "sub/deep/c.TXT");
}

// Each refusal as the daemon words it in its "error" field.
TEST(QueryExpressionTest, RefusesAsTheDaemonDoes) {
  // The "error: " part is added by matching() and the rest comes from Compile. Rows without this
  // prefix expect "invalid clockspec" to come through bare.
  const std::string prefix = "error: failed to parse query: ";
  // The rows also fix which check wins. A nested failure surfaces in its own words, without the
  // enclosing term. For dirname, a third argument that is not an array counts as a wrong number of
  // arguments, and an array that does not start with "depth" gets the relational depth text. 5.0
  // is refused because it is a real, not an integer. "n:foo" is refused as a named cursor, ahead
  // of the missing resolver that turns "bogus" into an invalid clockspec.
  struct Case {
    const char* expression;
    std::string error;
  } cases[] = {
      {"\"bogus\"", prefix + "unknown expression term 'bogus'"},
      {"[\"bogus\"]", prefix + "unknown expression term 'bogus'"},
      {"[]", prefix + "expected array or string for an expression"},
      {"42", prefix + "expected array or string for an expression"},
      {"[42]", prefix + "first element of an expression must be a string"},
      {"[\"allof\"]", prefix + "must use [\"allof\", expr...]"},
      {"\"allof\"", prefix + "must use [\"allof\", expr...]"},
      {"[\"allof\", \"bogus\"]", prefix + "unknown expression term 'bogus'"},
      {"[\"anyof\"]", prefix + "must use [\"anyof\", expr...]"},
      {"[\"anyof\", \"true\", 5]",
       prefix + "expected array or string for an expression"},
      {"[\"not\"]", prefix + "must use [\"not\", expr]"},
      {"\"not\"", prefix + "must use [\"not\", expr]"},
      {"[\"not\", \"true\", \"false\"]", prefix + "must use [\"not\", expr]"},
      {"[\"not\", 5]", prefix + "expected array or string for an expression"},
      {"\"name\"", prefix + "Expected array for 'name' term"},
      {"[\"name\"]", prefix + "Invalid number of arguments for 'name' term"},
      {"[\"name\", 5]",
       prefix +
           "Argument 2 to 'name' must be either a string or an array of string"},
      {"[\"name\", [\"a.txt\", 5]]",
       prefix +
           "Argument 2 to 'name' must be either a string or an array of string"},
      {"[\"name\", \"a.txt\", \"bogus\"]",
       prefix + "Invalid scope 'bogus' for name expression"},
      {"[\"iname\", \"a.txt\", \"bogus\"]",
       prefix + "Invalid scope 'bogus' for iname expression"},
      {"[\"name\", \"a.txt\", 5]",
       prefix + "Argument 3 to 'name' must be a string"},
      {"[\"name\", \"a.txt\", \"basename\", 4]",
       prefix + "Invalid number of arguments for 'name' term"},
      {"\"match\"", prefix + "Expected [\"match\", \"pattern\", \"scope\"?]"},
      {"[\"match\"]", prefix + "Expected [\"match\", \"pattern\", \"scope\"?]"},
      {"[\"match\", 5]",
       prefix + "Expected [\"match\", \"pattern\", \"scope\"?]"},
      {"[\"imatch\", 5]",
       prefix + "Expected [\"imatch\", \"pattern\", \"scope\"?]"},
      {"[\"match\", \"*.txt\", \"bogus\"]",
       prefix + "Invalid scope 'bogus' for match expression"},
      {"\"suffix\"", prefix + "must use [\"suffix\", \"suffixstring\"]"},
      {"[\"suffix\"]", prefix + "must use [\"suffix\", \"suffixstring\"]"},
      {"[\"suffix\", 5]", prefix + "must use [\"suffix\", \"suffixstring\"]"},
      {"[\"suffix\", []]", prefix + "must use [\"suffix\", \"suffixstring\"]"},
      {"[\"suffix\", [\"txt\", 5]]",
       prefix + "must use [\"suffix\", \"suffixstring\"]"},
      {"\"type\"", prefix + "must use [\"type\", \"typestr\"]"},
      {"[\"type\"]", prefix + "must use [\"type\", \"typestr\"]"},
      {"[\"type\", 5]", prefix + "must use [\"type\", \"typestr\"]"},
      {"[\"type\", \"x\"]", prefix + "invalid type string 'x'"},
      {"[\"type\", \"fd\"]", prefix + "invalid type string 'fd'"},
      {"[\"type\", \"\"]", prefix + "invalid type string ''"},
      {"\"size\"", prefix + "Expected array for 'size' term"},
      {"[\"size\"]", prefix + "integer comparator must have 3 elements"},
      {"[\"size\", \"gt\"]", prefix + "integer comparator must have 3 elements"},
      {"[\"size\", \"gt\", 5, 6]",
       prefix + "integer comparator must have 3 elements"},
      {"[\"size\", \"gt\", \"x\"]",
       prefix + "integer comparator operand must be an integer"},
      {"[\"size\", \"eq\", 5.0]",
       prefix + "integer comparator operand must be an integer"},
      {"[\"size\", \"bogus\", 5]",
       prefix + "integer comparator opname `bogus' is invalid"},
      {"[\"size\", 5, 5]", prefix + "integer comparator op must be a string"},
      {"\"dirname\"", prefix + "Expected array for 'dirname' term"},
      {"[\"dirname\"]", prefix + "Invalid number of arguments for 'dirname' term"},
      {"[\"dirname\", 5]", prefix + "Argument 2 to 'dirname' must be a string"},
      {"[\"idirname\", 5]",
       prefix + "Argument 2 to 'idirname' must be a string"},
      {"[\"dirname\", \"sub\", 5]",
       prefix + "Invalid number of arguments for 'dirname' term"},
      {"[\"dirname\", \"sub\", \"x\", \"y\"]",
       prefix + "Invalid number of arguments for 'dirname' term"},
      {"[\"dirname\", \"sub\", [\"depth\", \"eq\", 0], 1]",
       prefix + "Invalid number of arguments for 'dirname' term"},
      {"[\"dirname\", \"sub\", [\"depth\", \"ge\"]]",
       prefix + "integer comparator must have 3 elements"},
      {"[\"dirname\", \"sub\", [\"depth\", \"bogus\", 1]]",
       prefix + "integer comparator opname `bogus' is invalid"},
      {"[\"dirname\", \"sub\", [\"deptx\", \"ge\", 1]]",
       prefix +
           "Third parameter to 'dirname' should be a relational depth term"},
      // The daemon crashes on this one.
      {"[\"dirname\", \"sub\", [5, \"eq\", 0]]",
       prefix +
           "Third parameter to 'dirname' should be a relational depth term"},
      {"\"since\"", prefix + "\"since\" term must be an array"},
      {"[\"since\"]", prefix + "\"since\" term has invalid number of parameters"},
      {"[\"since\", 5, \"mtime\", 5]",
       prefix + "\"since\" term has invalid number of parameters"},
      {"[\"since\", null]", prefix + "invalid clockspec for \"since\" term"},
      {"[\"since\", \"n:foo\"]",
       prefix + "named cursors are not allowed in \"since\" terms"},
      {"[\"since\", 5, \"bogus\"]",
       prefix + "invalid field name \"bogus\" for \"since\" term"},
      {"[\"since\", 5, 5]",
       prefix + "field name for \"since\" term must be a string"},
      // Not a parse error in Watchman's wording.
      {"[\"since\", \"bogus\"]", "error: invalid clockspec"},
      {"[\"since\", true]", "error: invalid clockspec"},
      {"[\"since\", 1799029486.5, \"mtime\"]", "error: invalid clockspec"},
  };
  // Texts must be equal to the character, including the uneven quotes around `bogus'. An
  // expression that compiled by mistake would show up here as a list of names.
  for (const Case& c : cases)
    EXPECT_EQ(matching(c.expression), c.error) << c.expression;
}

// Starts from "false" because it differs from a default expression: had the failed compile reset
// the target, the file would match.
TEST(QueryExpressionTest, AFailedCompileLeavesTheExpressionAsItWas) {
  QueryExpression expression;
  ASSERT_EQ(QueryExpression::Compile(json("\"false\""), {}, &expression,
                                     nullptr),
            B_OK);
  std::string error;
  // The first operand is valid and the second is not, so the failure comes when part of the new
  // tree may already exist. None of it may reach the target.
  EXPECT_EQ(QueryExpression::Compile(json("[\"allof\", \"true\", \"bogus\"]"),
                                     {}, &expression, &error),
            B_BAD_VALUE);
  EXPECT_FALSE(expression.Matches(daemon_tree()[0]));
  // A default expression matches everything, as a query without one.
  EXPECT_TRUE(QueryExpression().Matches(daemon_tree()[0]));
}

// Clocks go through the endpoint's resolver; positions compare strictly
// after, timestamps inclusively, a fresh instance takes what exists.
TEST(QueryExpressionTest, SinceComparesClocksAndTimestamps) {
  // matching() can't serve here, as its tree leaves the ticks unset. This test brings its own
  // files, with ticks and times on both sides of the clock.
  QueryExpression::Options options;
  // Logs the text of each clock handed to the resolver. The lambda holds it by reference, so the
  // resolver must not run after this test returns.
  std::vector<std::string> seen;
  options.resolveClock = [&seen](const PduValue& clock, SinceClock* since,
                                 std::string* error) {
    // A clock string, or an object that holds one under "clock".
    const PduValue& text = clock.IsObject() ? *clock.Find("clock") : clock;
    // Logged before the clock is judged, so refused clocks are in the list too.
    seen.push_back(text.StringValue());
    if (text.StringValue() == "c:here:10") {
      since->kind = SinceClock::kPosition;
      since->ticks = 10;
      return B_OK;
    }
    // ticks stays 0 because a fresh instance compares no position, only whether the file exists.
    if (text.StringValue() == "c:elsewhere:10") {
      since->kind = SinceClock::kFreshInstance;
      return B_OK;
    }
    *error = "invalid clockspec";
    // Compile must hand this text on as it stands, without "failed to parse query: "; the
    // "c:bogus" check below relies on that.
    return B_BAD_VALUE;
  };
  // The files straddle both limits: oclock 9, 10, 11 around tick 10 and oclockTime 99, 100, 101
  // around second 100. No cclock exceeds 10, so the cclock row selects nothing even though "after"
  // changed later.
  QueryFile before, at, after, gone;
  before.name = "before";
  before.oclock = 9;
  before.cclock = 2;
  before.oclockTime = 99;
  at.name = "at";
  at.oclock = 10;
  at.cclock = 10;
  at.oclockTime = 100;
  after.name = "after";
  after.oclock = 11;
  after.cclock = 3;
  after.oclockTime = 101;
  // Copied once "after" is complete, so the two differ only in name and existence. Any row that
  // selects one without the other does so because of exists.
  gone = after;
  gone.name = "gone";
  gone.exists = false;
  const QueryFile* files[] = {&before, &at, &after, &gone};
  // Tick 10 leaves out "at" (10 is not after 10), while timestamp 100 takes it in. "gone" is
  // selected by position and by timestamp, since a deletion is a change too, but not by a fresh
  // instance, which takes existing files only. Leaving out the field gives the same result as
  // "oclock".
  struct Case {
    const char* expression;
    const char* names;
  } cases[] = {
      {"[\"since\", \"c:here:10\"]", "after gone"},
      {"[\"since\", \"c:here:10\", \"oclock\"]", "after gone"},
      {"[\"since\", \"c:here:10\", \"cclock\"]", ""},
      {"[\"since\", \"c:elsewhere:10\"]", "before at after"},
      {"[\"since\", \"c:elsewhere:10\", \"cclock\"]", "before at after"},
      {"[\"since\", 100]", "at after gone"},
      {"[\"since\", {\"clock\": \"c:here:10\"}]", "after gone"},
  };
  for (const Case& c : cases) {
    QueryExpression expression;
    std::string error;
    // ASSERT, because matching with an expression that failed to compile would test the default
    // one, which takes every file. A failure ends the whole test, so later rows don't run.
    ASSERT_EQ(QueryExpression::Compile(json(c.expression), options, &expression,
                                       &error),
              B_OK)
        << c.expression << ": " << error;
    std::string names;
    for (const QueryFile* file : files) {
      if (expression.Matches(*file))
        names += (names.empty() ? "" : " ") + std::string(file->name);
    }
    EXPECT_EQ(names, c.names) << c.expression;
  }
  QueryExpression expression;
  std::string error;
  EXPECT_EQ(QueryExpression::Compile(json("[\"since\", \"c:bogus\"]"), options,
                                     &expression, &error),
            B_BAD_VALUE);
  EXPECT_EQ(error, "invalid clockspec");
  // The resolver accepts this clock, so the refusal comes from Compile itself: it yields a
  // position in ticks, and mtime can be compared only with a time. Unlike the bare clockspec error
  // above, this text has the parse prefix.
  EXPECT_EQ(QueryExpression::Compile(json("[\"since\", \"c:here:10\", \"mtime\"]"),
                                     options, &expression, &error),
            B_BAD_VALUE);
  EXPECT_EQ(error,
            "failed to parse query: field \"mtime\" requires a timestamp value "
            "for comparison in \"since\" term");
  // Integers are timestamps and never reach the resolver.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), ""), 0);
}

// Integer division in C++ truncates toward zero, which would put -1 ns in second 0 and let the
// file match "since 0". Rounding down puts it in second -1. The two checks together allow only
// that value: below 0, and at least -1.
TEST(QueryExpressionTest, TimesBeforeTheEpochRoundDown) {
  QueryFile file;
  file.name = "old";
  file.mtimeNs = -1;  // 1969-12-31T23:59:59.999999999
  QueryExpression expression;
  // Integer clocks need no resolver, so default options are enough.
  ASSERT_EQ(QueryExpression::Compile(json("[\"since\", 0, \"mtime\"]"), {},
                                     &expression, nullptr),
            B_OK);
  EXPECT_FALSE(expression.Matches(file));
  // Compiles into the same object: a successful compile replaces the earlier expression.
  ASSERT_EQ(QueryExpression::Compile(json("[\"since\", -1, \"mtime\"]"), {},
                                     &expression, nullptr),
            B_OK);
  EXPECT_TRUE(expression.Matches(file));
}

}  // namespace
}  // namespace watchman
