// End-to-end tests of the client tool against the real server: its output,
// JSON included, and its exit codes, on which scripts rely.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ostrevel/Client.h>
#include "platform/base/Errors.h"
#include "platform/kernel/OS.h"
#include "tests/RunningServerTest.h"
#include "tests/ServerProcess.h"
#include "testsupport/ScopedEnvironmentVariable.h"
#include "wire/Protocol.h"

namespace {

using e2e::field;
using e2e::full_lstat_of;
using e2e::lstat_of;
using e2e::run_tool;
using e2e::ToolResult;

// One int64 parameter takes the integer types of all the fields printed here, so the JSON builders
// below need no casts of their own.
std::string number(int64 value) {
  return std::to_string(value);
}

// tv_nsec counts forward from tv_sec, also before the epoch: {-2, 500000000} gives -1500000000.
// The result must fit 64 bits, which is why the test of far times compares with literal strings
// and not with this helper.
int64 nanoseconds(const platform::stat_time& time) {
  return time.tv_sec * 1000000000 + time.tv_nsec;
}

// The JSON fields of a record after its identity, as the tool prints them:
// those of the 60-byte record, then those only the full one has.
std::string record_fields(const platform::full_stat& full) {
  // The short record is derived from the full one, so its whole seconds and the nanosecond counts
  // below come from one and the same lookup.
  platform::stat st = platform::to_stat(full);
  // Without this flag the birth time is printed as null, not as a number that a script could take
  // for a real time.
  bool birth = (full.st_flags & platform::kBirthTimeKnown) != 0;
  // The order of the keys is part of what is compared. The text starts with a comma and leaves the
  // brace open, since both callers put it behind an identity they have already begun and then
  // close the object themselves.
  return ",\"mode\":" + number(st.st_mode) +
         ",\"nlink\":" + number(st.st_nlink) + ",\"uid\":" +
         number(st.st_uid) + ",\"gid\":" + number(st.st_gid) +
         ",\"size\":" + number(st.st_size) + ",\"rdev\":" +
         number(st.st_rdev) + ",\"blksize\":" + number(st.st_blksize) +
         ",\"atime\":" + number(st.st_atime) + ",\"mtime\":" +
         number(st.st_mtime) + ",\"ctime\":" + number(st.st_ctime) +
         ",\"crtime\":" + number(st.st_crtime) +
         ",\"blocks\":" + number(full.st_blocks) +
         ",\"dev_major\":" + number(full.st_dev_major) +
         ",\"dev_minor\":" + number(full.st_dev_minor) +
         ",\"rdev_major\":" + number(full.st_rdev_major) +
         ",\"rdev_minor\":" + number(full.st_rdev_minor) +
         ",\"atime_ns\":" + number(nanoseconds(full.st_atim)) +
         ",\"mtime_ns\":" + number(nanoseconds(full.st_mtim)) +
         ",\"ctime_ns\":" + number(nanoseconds(full.st_ctim)) +
         ",\"btime_ns\":" +
         (birth ? number(nanoseconds(full.st_btim)) : "null");
}

// The JSON line of a successful stat, as the tool prints it.
std::string stat_line(const std::string& path,
                      const platform::full_stat& full) {
  // The path goes into the JSON as it is, without escaping, so callers may pass only paths that
  // need none. The same holds for error_line().
  platform::stat st = platform::to_stat(full);
  return "{\"path\":\"" + path + "\",\"status\":0,\"dev\":" +
         number(st.st_dev) + ",\"ino\":" + number(st.st_ino) +
         record_fields(full) + "}";
}

// A failed path gets the status and its text but no field of a record, not even an empty one.
std::string error_line(const std::string& path, status_t status) {
  return "{\"path\":\"" + path + "\",\"status\":" + number(status) +
         ",\"error\":\"" + platform::strerror(status) + "\"}";
}

// The access time is the one the server read last; it is not compared.
std::string without_atime(std::string text) {
  // The quote and the colon belong to each key, so that "atime": does not match the start of
  // "atime_ns": and both have to be named.
  for (const char* key : {"\"atime\":", "\"atime_ns\":"}) {
    size_t start;
    // A listing holds many records on a single line, hence the search goes on until no key is
    // left.
    while ((start = text.find(key)) != std::string::npos) {
      size_t end = text.find(',', start);
      // Without this way out the same key would be found again and again, since nothing was
      // erased. The tool prints further fields after both times, so a comma normally follows.
      if (end == std::string::npos)
        break;
      // Key, value and the comma after them go together: {"atime":5,"mtime":6} becomes
      // {"mtime":6}.
      text.erase(start, end + 1 - start);
    }
  }
  return text;
}

// A newline ends a line and does not start another: "a\nb\n" gives two lines and "" gives none. A
// last line without its newline is kept, and empty lines in between count, so the size of the
// result can be compared with the number of lines expected.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Fixture of the tests that need answers. The sandbox comes from the base class, and the files a
// test makes in it are what the server is then asked about.
class ClientToolTest : public e2e::RunningServerTest {
 protected:
  ToolResult Run(const std::vector<std::string>& arguments,
                 const std::string& input = "") {
    return run_tool(fSandbox, arguments, input);
  }
};

TEST_F(ClientToolTest, StatJsonOneLinePerPath) {
  fSandbox.MakeFile("file", "twelve bytes");
  fSandbox.MakeDirectory("dir");
  fSandbox.MakeLink("link", "file");
  const std::string file = fSandbox.Tree("file");
  const std::string dir = fSandbox.Tree("dir");
  const std::string link = fSandbox.Tree("link");
  const std::string missing = fSandbox.Tree("missing");

  // The missing path stands before the link on purpose: a failure must not keep the later paths
  // from being answered. It only turns the exit code to 1, and with --json it is reported on
  // standard output while standard error stays empty.
  ToolResult result = Run({"stat", "--json", file, dir, missing, link});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "");
  std::vector<std::string> lines = lines_of(result.out);
  // An assertion and not an expectation, because the lines are indexed from here on.
  ASSERT_EQ(lines.size(), 4u) << result.out;
  EXPECT_EQ(without_atime(lines[0]),
            without_atime(stat_line(file, full_lstat_of(file))));
  EXPECT_EQ(without_atime(lines[1]),
            without_atime(stat_line(dir, full_lstat_of(dir))));
  EXPECT_EQ(lines[2], error_line(missing, B_ENTRY_NOT_FOUND));
  // A link gives its target's record under its own path.
  EXPECT_EQ(without_atime(lines[3]),
            without_atime(stat_line(link, full_lstat_of(file))));
  // A literal check beside the computed ones: "twelve bytes" is 12 characters long, whatever the
  // helpers above make of the record.
  EXPECT_NE(lines[0].find("\"size\":12,"), std::string::npos);

  result = Run({"stat", "--json", file, dir});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(lines_of(result.out).size(), 2u);
}

TEST_F(ClientToolTest, StatForPeople) {
  fSandbox.MakeFile("file");
  const std::string file = fSandbox.Tree("file");
  // Mode 04751 is set-user-ID with rwx, r-x and --x. The set-user-ID bit shows as an "s" in place
  // of the owner's "x", which gives -rwsr-x--x below.
  ASSERT_EQ(chmod(file.c_str(), 04751), 0);
  platform::stat st = lstat_of(file);

  ToolResult result = Run({"stat", file});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(lines_of(result.out).size(), 1u);
  // rfind() with position 0 can match only at the very start, so this asks whether the output
  // begins with the text. The same form is used for prefixes throughout.
  EXPECT_EQ(result.out.rfind("-rwsr-x--x ", 0), 0u) << result.out;
  // The device as encoded, and as major,minor beside it.
  const uint32 dev = uint32(st.st_dev);
  // The low 20 bits are the minor number and those above them the major: 271581196 is printed as
  // (259,12). The shift works on an unsigned copy, so no sign bit is drawn into the major number.
  std::string tail = " dev " + number(st.st_dev) + " (" + number(dev >> 20) +
                     "," + number(dev & 0xfffff) + ") ino " +
                     number(st.st_ino) + " " + file + "\n";
  // Only the two ends of the line are compared, not the columns between them. The size is tested
  // first, because the subtraction would wrap around for an output shorter than the tail.
  EXPECT_TRUE(result.out.size() > tail.size() &&
              result.out.compare(result.out.size() - tail.size(),
                                 tail.size(), tail) == 0)
      << result.out;

  // Both failures are reported, in the order of the arguments, and nothing goes to standard
  // output. Only the relative path gets the hint about absolute paths.
  result = Run({"stat", fSandbox.Tree("missing"), "relative"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "ostrevel-client: " + fSandbox.Tree("missing") + ": " +
                platform::strerror(B_ENTRY_NOT_FOUND) +
                "\nostrevel-client: relative: " +
                platform::strerror(B_BAD_VALUE) +
                " (paths must be absolute)\n");
}

TEST_F(ClientToolTest, ListingJsonInReplyOrderWithEscapedNames) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/plain");
  // One name with a case for each rule: a quote, a backslash, a newline, a control byte, the byte
  // 0xff, which no valid UTF-8 contains, and a valid two-byte character.
  const std::string weird = "q\"\\\n\x01\xff\xc3\xa9";
  fSandbox.MakeFile("d/" + weird);
  const std::string d = fSandbox.Tree("d");
  // Looked up first, so the listing's order is known.
  ToolResult looked = Run({"stat", d + "/.", d + "/..", d + "/plain",
                           d + "/" + weird});
  ASSERT_EQ(looked.exitCode, 0) << looked.err;

  platform::stat dir = lstat_of(d);
  // The caller passes the name already escaped. The parent fields are those of the listed
  // directory for all entries, ".." included, although the node of ".." is that of the directory
  // above.
  auto entry = [&](const std::string& json, const platform::stat& st) {
    return "{\"name\":\"" + json + "\",\"dev\":" + number(st.st_dev) +
           ",\"pdev\":" + number(dir.st_dev) + ",\"ino\":" +
           number(st.st_ino) + ",\"pino\":" + number(dir.st_ino) + "}";
  };
  std::string expected =
      "{\"path\":\"" + d + "\",\"status\":0,\"entries\":[" +
      entry(".", dir) + "," + entry("..", lstat_of(fSandbox.Tree())) + "," +
      entry("plain", lstat_of(d + "/plain")) + "," +
      entry("q\\\"\\\\\\n\\u0001\\udcff\xc3\xa9", lstat_of(d + "/" + weird)) +
      "]}\n";

  ToolResult result = Run({"ls", "--json", d});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  // Compared whole, since entries without -l hold no access time that could differ.
  EXPECT_EQ(result.out, expected);

  result = Run({"ls", d});
  EXPECT_EQ(result.exitCode, 0);
  // For people the newline and the control byte each become "?", so one entry stays on one line.
  // The quote, the backslash and the bytes from 0xff on are written as they are.
  EXPECT_EQ(result.out, ".\n..\nplain\nq\"\\??\xff\xc3\xa9\n");
}

TEST_F(ClientToolTest, ListingErrors) {
  fSandbox.MakeFile("file");
  const std::string file = fSandbox.Tree("file");
  ToolResult result = Run({"ls", "--json", file});
  EXPECT_EQ(result.exitCode, 1);
  // A failed listing still has its entries array, empty, so a script can read that key without
  // looking at the status first.
  EXPECT_EQ(result.out, "{\"path\":\"" + file + "\",\"status\":" +
                            number(B_NOT_A_DIRECTORY) + ",\"error\":\"" +
                            platform::strerror(B_NOT_A_DIRECTORY) +
                            "\",\"entries\":[]}\n");

  result = Run({"ls", file});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "ostrevel-client: " + file + ": " +
                            platform::strerror(B_NOT_A_DIRECTORY) + "\n");
}

TEST_F(ClientToolTest, LongListingWithRecordsForScriptsAndPeople) {
  fSandbox.MakeDirectory("d");
  fSandbox.MakeFile("d/file", "four");
  fSandbox.MakeLink("d/link", "file");
  const std::string d = fSandbox.Tree("d");
  // Times with nanoseconds that whole seconds would lose.
  struct timespec times[2] = {{1600000000, 123456789},
                              {1600000000, 123456789}};
  // Sets both access and modification time. The modification time is looked for below as a literal
  // value.
  ASSERT_EQ(utimensat(AT_FDCWD, (d + "/file").c_str(), times, 0), 0);
  ToolResult looked = Run({"stat", d + "/.", d + "/..", d + "/file"});
  ASSERT_EQ(looked.exitCode, 0) << looked.err;
  // The link is looked up as itself, as the listing lists it.
  ASSERT_EQ(Run({"ls", "-l", d}).exitCode, 0);

  platform::stat dir = lstat_of(d);
  // Name and path are separate, because "." and ".." are listed under names that differ from the
  // paths their records are read from. Each entry carries a status of its own before its record.
  auto entry = [&](const std::string& name, const std::string& path) {
    platform::full_stat full = full_lstat_of(path);
    platform::stat st = platform::to_stat(full);
    return "{\"name\":\"" + name + "\",\"dev\":" + number(st.st_dev) +
           ",\"pdev\":" + number(dir.st_dev) + ",\"ino\":" +
           number(st.st_ino) + ",\"pino\":" + number(dir.st_ino) +
           ",\"status\":0" + record_fields(full) + "}";
  };
  std::string expected =
      "{\"path\":\"" + d + "\",\"status\":0,\"entries\":[" +
      entry(".", d) + "," + entry("..", fSandbox.Tree()) + "," +
      entry("file", d + "/file") + "," + entry("link", d + "/link") + "]}\n";

  ToolResult result = Run({"ls", "-l", "--json", d});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(without_atime(result.out), without_atime(expected));
  // 1600000000 seconds followed by 123456789 nanoseconds, joined to one number. The comma after it
  // makes sure that no digit follows.
  EXPECT_NE(result.out.find("\"mtime_ns\":1600000000123456789,"),
            std::string::npos);

  // For people: a total line, then ls's columns, sorted as ls sorts.
  result = Run({"ls", "-l", d});
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> lines = lines_of(result.out);
  // The total, ".", "..", "file" and "link", in this order. The indexes 3 and 4 below rest on it.
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[0].rfind("total ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[3].rfind("-rw", 0), 0u) << lines[3];
  EXPECT_NE(lines[3].find(" 4 "), std::string::npos) << lines[3];
  // " file" is 5 characters long and " link -> file" 13, so these compare the ends of the lines
  // and leave the date before them alone.
  EXPECT_EQ(lines[3].substr(lines[3].size() - 5), " file");
  EXPECT_EQ(lines[4].rfind("lrwxrwxrwx", 0), 0u) << lines[4];
  EXPECT_EQ(lines[4].substr(lines[4].size() - 13), " link -> file");

  // A file is no directory; -l belongs to ls alone.
  result = Run({"ls", "-l", d + "/file"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "ostrevel-client: " + d + "/file: " +
                            platform::strerror(B_NOT_A_DIRECTORY) + "\n");
  // Exit code 2 stands for a wrong command line, in contrast to the 1 of a path that could not be
  // listed.
  EXPECT_EQ(Run({"stat", "-l", d}).exitCode, 2);
}

// The output of `ls -la` itself, or "" when it cannot be run.
std::string ls_output(const std::string& options, const std::string& path) {
  // The path is put in single quotes and must not contain one itself, while the options are left
  // to the shell to split. Errors of ls are sent into the same pipe, so they show up in the text
  // that a failing assertion prints.
  std::string command = "ls -la " + options + " '" + path + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return "";
  std::string output;
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
    output.append(buffer, read);
  // The exit status of ls is not looked at. The caller tells a failure by the missing "total " at
  // the start of the text.
  pclose(pipe);
  return output;
}

TEST_F(ClientToolTest, LongListingIsTheOneOfLs) {
  fSandbox.MakeDirectory("d");
  const std::string d = fSandbox.Tree("d");
  // Names that quoting treats differently: blanks, either or both kinds of quotes, "$", "#" and
  // "~" at the start or inside, a leading dash, braces, a newline, a tab, control bytes and bytes
  // that are not UTF-8.
  const char* const kNames[] = {
      "plain", "a b", "it's", "x\"y", "a$b", "#hash", "mid#hash", "~tilde",
      "-lead", "{", "br{a}", "both'\"", "nl\nx", "tab\tx", "bad\xffx",
      "bad2\xff\xfe", "\x01'x", "q'\xff", "\xc3\xa9", "ends!"};
  for (const char* name : kNames)
    fSandbox.MakeFile(std::string("d/") + name, "some bytes");
  // A size of five digits beside the two of "some bytes", so that the size column has to be
  // padded.
  fSandbox.MakeFile("d/big", std::string(70000, 'x'));
  fSandbox.MakeDirectory("d/sub");
  fSandbox.MakeLink("d/link", "a b");
  fSandbox.MakeLink("d/odd link", "bad\xffx");
  // A time in 2001. For files that old ls prints the year in place of the time of day, so both
  // forms of the date occur in the listing.
  struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d + "/plain").c_str(), old, 0), 0);
  // Making device files and giving files away takes root's rights. Other users run the test
  // without these entries.
  if (geteuid() == 0) {
    // Device files, and owners besides the caller.
    ASSERT_EQ(mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    // In the place of a size ls shows major and minor number of a device. 259 and 12 have other
    // widths than 1 and 3, which tests how these columns are aligned.
    ASSERT_EQ(mknod((d + "/disk").c_str(), S_IFBLK | 0660, makedev(259, 12)),
              0);
    ASSERT_EQ(lchown((d + "/big").c_str(), 65534, 65534), 0);
    // The user id 4000000001 is above 2147483647, the largest signed 32-bit number, and would come
    // out negative if it were printed as one.
    ASSERT_EQ(lchown((d + "/it's").c_str(), 4000000001u, 1), 0);
  }

  // The order, the dates and the quoting of ls depend on locale and time zone. Both are fixed
  // until the end of the test, for the default style compared last as well.
  testsupport::ScopedEnvironmentVariable locale("LC_ALL", "C");
  testsupport::ScopedEnvironmentVariable zone("TZ", "UTC");
  for (const char* style : {"--quoting-style=shell-escape",
                            "--quoting-style=literal"}) {
    SCOPED_TRACE(style);
    const std::string want = ls_output(style, d);
    // If ls cannot run or does not know the style, its message stands here in place of a total,
    // and the test stops and shows it.
    ASSERT_EQ(want.rfind("total ", 0), 0u) << want;
    ToolResult result = Run({"ls", "-l", style, d});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, want);
  }
  // Into a pipe, literal, as ls writes there.
  EXPECT_EQ(Run({"ls", "-l", d}).out,
            ls_output("--quoting-style=literal", d));
}

// Nanosecond counts of times beyond what 64 bits hold (before 1677, after
// 2262) and before the epoch are printed exactly, by stat and by ls -l.
TEST_F(ClientToolTest, JsonNanosecondsOfFarAndNegativeTimesAreExact) {
  // The expected count is kept as text, since not every one fits 64 bits: 13569465600987654321 is
  // above 9223372036854775807.
  struct Case {
    const char* name;
    struct timespec time;
    const char* mtimeNs;
  };
  // The nanoseconds are added to the seconds, also when these are negative: -2 s and 500000000 ns
  // are -1.5 s, and -1 s and 999999999 ns are just -1 ns. In the same way -11676096000 s and
  // 123456789 ns end in 876543211.
  const Case kCases[] = {
      {"future", {13569465600, 987654321}, "13569465600987654321"},  // 2400
      {"past", {-11676096000, 123456789}, "-11676095999876543211"},  // 1600
      {"before-epoch", {-2, 500000000}, "-1500000000"},
      {"just-before-epoch", {-1, 999999999}, "-1"},
      {"whole-seconds-before", {-7, 0}, "-7000000000"},
  };
  fSandbox.MakeDirectory("d");
  std::vector<std::string> paths;
  std::vector<const Case*> kept;
  for (const Case& c : kCases) {
    std::string path = fSandbox.Tree(std::string("d/") + c.name);
    fSandbox.MakeFile(std::string("d/") + c.name, "");
    struct timespec times[2] = {c.time, c.time};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    // A file system keeps what it can (ext4: 1901 to 2446) and clamps the
    // rest without an error.
    platform::stat_time kept_time = full_lstat_of(path).st_mtim;
    // A case whose time was changed by the file system is left out of what is checked. Its file
    // stays in the directory, so the listing below may have more entries than there are cases
    // kept.
    if (kept_time.tv_sec != c.time.tv_sec ||
        kept_time.tv_nsec != c.time.tv_nsec) {
      std::printf("the scratch file system does not keep %s\n", c.name);
      continue;
    }
    // paths and kept grow together, so the line that answers paths[i] belongs to kept[i].
    paths.push_back(path);
    kept.push_back(&c);
  }
  // With no case left the loop below would check nothing and the test would pass without having
  // tested anything.
  ASSERT_FALSE(kept.empty());

  std::vector<std::string> arguments = {"stat", "--json"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  ToolResult stat = Run(arguments);
  EXPECT_EQ(stat.exitCode, 0) << stat.err;
  std::vector<std::string> lines = lines_of(stat.out);
  ASSERT_EQ(lines.size(), kept.size()) << stat.out;
  ToolResult listing = Run({"ls", "-l", "--json", fSandbox.Tree("d")});
  EXPECT_EQ(listing.exitCode, 0) << listing.err;
  for (size_t i = 0; i < kept.size(); i++) {
    SCOPED_TRACE(kept[i]->name);
    // The commas on both sides bound the number: "-1," is not found in "-1500000000,".
    std::string field = std::string(",\"mtime_ns\":") + kept[i]->mtimeNs + ",";
    EXPECT_NE(lines[i].find(field), std::string::npos) << lines[i];
    EXPECT_NE(listing.out.find("\"name\":\"" + std::string(kept[i]->name) +
                               "\""),
              std::string::npos);
    EXPECT_NE(listing.out.find(field), std::string::npos) << listing.out;
  }
}

TEST_F(ClientToolTest, PathTooLongIsRefused) {
  // The slash and 1023 letters make 1024 bytes, one more than the longest path accepted. The "/"
  // asked for after it shows that the refusal concerns this path alone.
  const std::string path = "/" + std::string(1023, 'x');
  ToolResult result = Run({"stat", "--json", path, "/"});
  EXPECT_EQ(result.exitCode, 1);
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], error_line(path, B_NAME_TOO_LONG));
  EXPECT_NE(lines[1].find("\"status\":0,"), std::string::npos);

  result = Run({"ls", path});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find(platform::strerror(B_NAME_TOO_LONG)),
            std::string::npos);

  // 1023 bytes still fit.
  result = Run({"stat", "--json", std::string(1023, '/')});
  // Slashes in a row count as one, so this path of full length names the root directory and has a
  // valid answer.
  EXPECT_EQ(result.exitCode, 0) << result.out;
}

TEST_F(ClientToolTest, EmptyPathIsRefusedWithoutSending) {
  // The server would drop it unanswered, and the tool wait for its timeout.
  ToolResult result = Run({"stat", "--json", "", "/"});
  EXPECT_EQ(result.exitCode, 1);
  std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], error_line("", B_BAD_VALUE));
  EXPECT_NE(lines[1].find("\"status\":0,"), std::string::npos);

  for (const char* command : {"stat", "ls"}) {
    result = Run({command, ""});
    EXPECT_EQ(result.exitCode, 1) << command;
    // The message has an empty place between its two colons where the path would stand.
    EXPECT_EQ(result.err, std::string("ostrevel-client: : ") +
                              platform::strerror(B_BAD_VALUE) +
                              " (paths must be absolute)\n")
        << command;
  }
}

// A raw request is four bytes of reply port, four bytes of command, lowest byte first, and a path
// with its closing zero byte. The length has to be given explicitly, or the string would end at
// its first zero byte.
TEST_F(ClientToolTest, SendWritesTheReplyBodyUnchanged) {
  // Bytes 0 to 3 are replaced by the tool's reply port.
  std::string request("\xff\xff\xff\xff\0\0\0\0/\0", 10);
  ToolResult result = Run({"send"}, request);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::vector<uint8> body(result.out.begin(), result.out.end());
  // The answer to command 0 has 64 bytes, with the status at offset 0 and the node at offset 8.
  ASSERT_EQ(body.size(), 64u);
  EXPECT_EQ(field<status_t>(body, 0), B_OK);
  EXPECT_EQ(field<platform::ino_t>(body, 8), int64(lstat_of("/").st_ino));

  fSandbox.MakeFile("file");
  request = std::string(4, '\0') + std::string("\x01\0\0\0", 4) +
            fSandbox.Tree("file") + std::string(1, '\0');
  result = Run({"send", "--timeout=10000"}, request);
  // The reply carries an error status, yet the exit code is 0: send reports only whether a reply
  // came and leaves its content to the caller.
  EXPECT_EQ(result.exitCode, 0);
  body.assign(result.out.begin(), result.out.end());
  ASSERT_EQ(body.size(), 16u);
  EXPECT_EQ(field<status_t>(body, 0), B_NOT_A_DIRECTORY);
}

TEST_F(ClientToolTest, SendWithoutReplyTimesOut) {
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nine bytes", std::string("\0\0\0\0\0\0\0\0/", 9)},
      {"three bytes", std::string("abc")},
      {"nothing", std::string()},
      {"unknown command", std::string("\0\0\0\0\x09\0\0\0/\0", 10)},
  };
  // The four requests are too short, lack the zero byte after the path, or name an unknown
  // command. None gets a reply, so each run lasts until its timeout of 300 ms.
  for (const Case& c : cases) {
    ToolResult result = Run({"send", "--timeout", "300"}, c.bytes);
    // Code 3 is kept for a missing reply, so a script can tell it from a path that failed (1) and
    // from a server that cannot be reached (2).
    EXPECT_EQ(result.exitCode, 3) << c.what;
    EXPECT_EQ(result.out, "") << c.what;
  }
  // A timeout of 0 does not wait: it has passed at once.
  ToolResult none = Run({"send", "--timeout", "0"}, cases[0].bytes);
  EXPECT_EQ(none.exitCode, 3) << none.err;
  EXPECT_EQ(none.err, "ostrevel-client: no reply within 0 ms\n");
  // The server goes on serving.
  ToolResult result = Run({"stat", "/"});
  EXPECT_EQ(result.exitCode, 0);
  // Only the unknown command adds to the server's expected error output; the shorter requests add
  // nothing to it.
  fExpectedStderr = "Unknown command: 9\n";
}

// --- Without a server -------------------------------------------------------

class ClientToolAloneTest : public ::testing::Test {
 protected:
  ToolResult Run(const std::vector<std::string>& arguments,
                 const std::string& input = "") {
    return run_tool(fSandbox, arguments, input);
  }
  // GoogleTest builds a new fixture for each test, so each has a sandbox object of its own, in
  // which no server is started.
  e2e::Sandbox fSandbox;
};

TEST_F(ClientToolAloneTest, UnreachableServerIsExitTwo) {
  const std::vector<std::vector<std::string>> commands = {
      {"stat", "/"}, {"stat", "--json", "/"}, {"ls", "/"}, {"send"}};
  for (const auto& command : commands) {
    // The input is a complete request of ten bytes, so that send has no reason to fail but the
    // missing server.
    ToolResult result = Run(command, std::string("\0\0\0\0\0\0\0\0/\0", 10));
    EXPECT_EQ(result.exitCode, 2) << command[0];
    // Even with --json no line is printed per path: the failure concerns the whole run and goes to
    // standard error.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
    EXPECT_NE(result.err.find("cannot reach the server"), std::string::npos);
    // It names where it looked.
    EXPECT_NE(result.err.find(" no server in " + fSandbox.RuntimeDir() + " "),
              std::string::npos)
        << result.err;
  }
}

// A namespace directory that no server may use is named as such: the
// advice to start a server there would not help.
TEST_F(ClientToolAloneTest, UnusableNamespaceIsNamedNotAdvisedToStart) {
  ASSERT_EQ(mkdir(fSandbox.RuntimeDir().c_str(), 0700), 0);
  // The umask may take bits away from the mode given to mkdir() but does not affect chmod(), so
  // only this call makes the directory writable for everyone, whatever the umask.
  ASSERT_EQ(chmod(fSandbox.RuntimeDir().c_str(), 0777), 0);
  ToolResult result = Run({"stat", "/"});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(lines_of(result.err).size(), 1u) << result.err;
  EXPECT_NE(result.err.find("cannot use the port namespace " +
                            fSandbox.RuntimeDir() + " "),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("start one"), std::string::npos) << result.err;
}

// A status of a run out of descriptors names what to raise. The server is
// played by the test: a real one that is out of descriptors cannot answer a
// new client at all.
TEST_F(ClientToolAloneTest, LimitStatusNamesWhatToRaise) {
  port_id port = create_port(1, OSTREVEL_PORT_NAME);
  ASSERT_GT(port, 0);
  std::thread server([port] {
    // A server without channels: the channel's request goes unanswered.
    ostrevel_request request;
    int32 code;
    do {
      // A result below 10 covers errors, which are negative, as well as requests too short to hold
      // eight bytes of header, one character and a zero byte. The timeout of 20 seconds, given in
      // microseconds, lets the thread end when the tool never sends.
      if (read_port_etc(port, &code, &request, sizeof(request),
                        B_RELATIVE_TIMEOUT, 20000000) < 10) {
        return;
      }
    } while (request.command == kChannelCommand);
    // The tool asks for its paths in one many-stats request.
    struct {
      full_reply_header header;
      stat_many_record record;
    } reply = {};
    // The request as a whole succeeds, and only the record of the single path carries the limit
    // status.
    reply.header.status = B_OK;
    reply.header.count = 1;
    reply.record.status = B_NO_MORE_FDS;
    write_port(request.reply_port, 0, &reply, sizeof(reply));
  });
  ToolResult result = Run({"stat", "/etc"});
  // The thread still uses the port, so it has to end before the port is deleted.
  server.join();
  delete_port(port);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err,
            "ostrevel-client: /etc: Too many open files (the server is out of "
            "file descriptors or inotify watches: raise its limit of open "
            "files or fs.inotify.max_user_watches; 'ostrevel-client info' "
            "shows which)\n");
}

TEST_F(ClientToolAloneTest, UsageErrorsAndHelp) {
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"frobnicate"},
      {"stat"},
      {"stat", "--json"},
      {"stat", "--bogus", "/"},
      {"ls"},
      {"ls", "/a", "/b"},
      {"send", "extra"},
      {"send", "--timeout"},
      {"send", "--timeout", "soon"},
      {"send", "--timeout", "-5"},
      {"--version", "x"},
  };
  for (const auto& arguments : usage) {
    // No server runs here, so a wrong command line must be noticed before the tool looks for one;
    // otherwise the message would be about the server.
    ToolResult result = Run(arguments);
    // back() must not be called on the empty vector, the first case of the list.
    std::string what = arguments.empty() ? "(none)" : arguments.back();
    EXPECT_EQ(result.exitCode, 2) << what;
    EXPECT_EQ(result.out, "") << what;
    // What is wrong, and a pointer to the help, not the help itself.
    const std::vector<std::string> lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0].rfind("ostrevel-client: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "Try 'ostrevel-client --help' for more information.");
  }
  // An argument that is not known is named.
  const std::vector<std::pair<std::vector<std::string>, std::string>>
      unknown = {
          {{"frobnicate"}, "unknown command \"frobnicate\""},
          {{"stat", "--bogus", "/"}, "unknown option \"--bogus\""},
          {{"ls", "-x", "/"}, "unknown option \"-x\""},
          {{"info", "--jsn"}, "unknown option \"--jsn\""},
      };
  for (const auto& [arguments, message] : unknown) {
    ToolResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 2) << message;
    // The newline is part of the comparison, so nothing may follow the message on its line.
    EXPECT_EQ(result.err.rfind("ostrevel-client: " + message + "\n", 0), 0u)
        << result.err;
  }
  // Asking for help wins over the missing path of "stat", which alone would be a usage error. The
  // same text is printed for every command, on standard output and with exit code 0.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--help"}, {"stat", "--help"}, {"send", "--help"}}) {
    ToolResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out.rfind("usage: ostrevel-client stat", 0), 0u);
    EXPECT_EQ(result.err, "");
  }
  ToolResult version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out,
            std::string("ostrevel-client ") + ostrevel::version() + "\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
