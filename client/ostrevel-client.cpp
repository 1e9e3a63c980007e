// ostrevel-client: asks a running server for stat records and listings, or
// sends it raw request bytes. Scripts rely on its output and exit codes
// (docs/client.md).

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unistd.h>

#include <ostrevel/Client.h>

#include "client/Json.h"
#include "client/LongListing.h"
#include "platform/base/FileSystem.h"
#include "platform/base/UserNames.h"

namespace {

using ostrevel::status_t;

// Code 2 stands for both a usage error and an unreachable server, so a script can tell those two
// apart only by the message. Code 1 means that the server was reached but some request failed.
const int kExitOk = 0;
const int kExitRequestFailed = 1;
const int kExitUsage = 2;
const int kExitUnreachable = 2;
const int kExitNoReply = 3;

const char kUsage[] =
    "usage: ostrevel-client stat [--json] [--fresh] PATH...\n"
    "       ostrevel-client ls [-l] [--json] [--quoting-style=STYLE] PATH\n"
    "       ostrevel-client info [--json]\n"
    "       ostrevel-client send [--timeout MS]\n"
    "       ostrevel-client watch ROOT | unwatch ROOT | watches [--json]\n"
    "       ostrevel-client changes ROOT [--since TOKEN] [--json]\n"
    "       ostrevel-client fsmonitor VERSION TOKEN\n"
    "       ostrevel-client --help | --version\n"
    "\n"
    "Asks the ostrevel server of this user's port namespace\n"
    "(OSTREVEL_RUNTIME_DIR selects another one).\n"
    "\n"
    "  stat   the stat record of each absolute PATH, links followed: of\n"
    "         several PATHs, read from the memory the server shares,\n"
    "         without asking it, where the path is there (it may miss a\n"
    "         change made just before); the others asked in one request.\n"
    "         With --json or --fresh all are asked, and --fresh answers\n"
    "         show every change completed before the call\n"
    "  ls     the listing of the directory PATH, in the server's order;\n"
    "         -l with each entry's own record, in one request, as ls -la\n"
    "         prints it; STYLE (literal or shell-escape, the default on a\n"
    "         terminal) quotes the names as ls does\n"
    "  info   the server's version and counters\n"
    "  send   sends standard input as one raw request (its first 4 bytes\n"
    "         replaced by the reply port) and writes the reply's body\n"
    "         to standard output; MS defaults to 5000\n"
    "  watch  reads the tree under ROOT into the server and keeps it\n"
    "         there, watched, journaling its changes, until unwatch\n"
    "  watches the watched roots and what each costs\n"
    "  changes the token of now, and with --since every path under ROOT\n"
    "         that may have changed since TOKEN (\"/\": everything)\n"
    "  fsmonitor git's fsmonitor hook (git config core.fsmonitor\n"
    "         ostrevel-fsmonitor: this tool under that name), run in the\n"
    "         work tree\n"
    "  --json one JSON object per line, times also in nanoseconds\n"
    "\n"
    "Exit status: 0 all requests succeeded, 1 some request failed,\n"
    "2 usage error or no server, 3 (send) no reply within the timeout.\n";


// One line that says what is wrong, and where to read more: the usage
// itself would bury it.
int usage_error(const char* message) {
  fprintf(stderr,
          "ostrevel-client: %s\n"
          "Try 'ostrevel-client --help' for more information.\n",
          message);
  return kExitUsage;
}

// For people: control bytes shown as '?', so that a name stays on its line.
std::string printable(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // The cast matters where char is signed: bytes of UTF-8 letters, 0x80 and up, would be
    // negative there, compare below 0x20 and turn into '?'.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  }
  return result;
}

// A usage error about one argument, which it names.
int usage_error(const char* message, const char* argument) {
  std::string text = std::string(message) + " \"" + printable(argument) + "\"";
  return usage_error(text.c_str());
}

// Formats in the process's local time zone, and falls back to the bare number of seconds when the
// time cannot be converted or formatted.
std::string time_string(std::int32_t seconds) {
  std::time_t time = seconds;
  char text[32];
  const std::tm* local = std::localtime(&time);
  if (local == nullptr ||
      std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", local) == 0) {
    snprintf(text, sizeof(text), "%" PRId32, seconds);
  }
  return text;
}

// The columns of `ls -l` that come from the record: mode, link count,
// owner, group, size and modification time.
std::string record_columns(const ostrevel::StatRecord& st) {
  char text[128];
  snprintf(text, sizeof(text),
           "%s %3" PRId32 " %5" PRIu32 " %5" PRIu32 " %10" PRId64 " %s",
           ostrevel::LongListing::Mode(st.mode).c_str(), st.nlink, st.uid, st.gid, st.size,
           time_string(st.mtime).c_str());
  return text;
}

// The device beside its number in the record's encoding: major,minor.
void print_stat(const char* path, const ostrevel::StatRecord& st) {
  const std::uint32_t dev = static_cast<std::uint32_t>(st.dev);
  printf("%s dev %" PRId32 " (%" PRIu32 ",%" PRIu32 ") ino %" PRId64 " %s\n",
         record_columns(st).c_str(), st.dev, dev >> 20, dev & 0xfffff, st.ino,
         printable(path).c_str());
}


// A time as one exact count of nanoseconds since the epoch, in decimal.
// Times before 1677 or after 2262 (a file touched to 1600 or 2400) have a
// count beyond 64 bits, so it is written from its seconds and nanoseconds
// (0 to 999,999,999) instead of being computed.
std::string nanoseconds(const ostrevel::Timestamp& time) {
  constexpr std::uint64_t kPerSecond = 1000000000;
  // The remainder keeps `low` below 10^9 even for a field out of range; the nine-digit padding at
  // the end relies on that.
  std::uint64_t nanos = std::uint64_t(time.nanoseconds) % kPerSecond;
  // The sign is split off and the seconds are negated as unsigned, which is well defined even for
  // the smallest 64-bit value, where signed negation would overflow.
  bool negative = time.seconds < 0;
  // The magnitude is high × 10^9 + low, with low below 10^9.
  std::uint64_t high = negative ? 0 - std::uint64_t(time.seconds) : time.seconds;
  std::uint64_t low = nanos;
  // The nanoseconds count forward from the second, so a negative time has to borrow. Seconds -2
  // with 300000000 ns is -1.7 s: `high` goes from 2 to 1, `low` becomes 700000000, and the text is
  // "-1700000000".
  if (negative && nanos != 0) {
    high -= 1;
    low = kPerSecond - nanos;
  }
  std::string text = negative ? "-" : "";
  // Without whole seconds there must be no padding, as JSON numbers have no leading zeros: seconds
  // -1 with 999999999 ns gives "-1". "-0" cannot arise, since a negative time leaves `high` or
  // `low` above zero.
  if (high == 0) return text + std::to_string(low);
  char digits[16];
  // Zeros inside the number must be kept: 5 s and 42 ns give "5000000042".
  snprintf(digits, sizeof(digits), "%09" PRIu64, low);
  return text + std::to_string(high) + digits;
}

void append_field(std::string& line, const char* name,
                  const std::string& value) {
  // Starts with a comma, so the object must already hold a member. The value goes in as it stands
  // and must be valid JSON; the name is not escaped either.
  line += ",\"";
  line += name;
  line += "\":" + value;
}

// 64 bits signed holds the unsigned 32-bit fields, such as `mode` and `uid`, without change.
void append_field(std::string& line, const char* name, std::int64_t value) {
  append_field(line, name, std::to_string(value));
}

// The JSON fields of a record after its identity: those of the 60-byte
// record, then what only the full record holds.
void append_record_fields(std::string& line,
                          const ostrevel::FullStatRecord& full) {
  // The short record supplies whole seconds and encoded device numbers. Its `crtime` has a
  // substitute value when there is no birth time, so only "btime_ns" tells a reader whether one
  // exists.
  ostrevel::StatRecord st = ostrevel::short_record(full);
  append_field(line, "mode", st.mode);
  append_field(line, "nlink", st.nlink);
  append_field(line, "uid", st.uid);
  append_field(line, "gid", st.gid);
  append_field(line, "size", st.size);
  append_field(line, "rdev", st.rdev);
  append_field(line, "blksize", st.blksize);
  append_field(line, "atime", st.atime);
  append_field(line, "mtime", st.mtime);
  append_field(line, "ctime", st.ctime);
  append_field(line, "crtime", st.crtime);
  append_field(line, "blocks", full.blocks);
  append_field(line, "dev_major", full.devMajor);
  append_field(line, "dev_minor", full.devMinor);
  append_field(line, "rdev_major", full.rdevMajor);
  append_field(line, "rdev_minor", full.rdevMinor);
  // Written as bare numbers, not strings, and possibly too large for a 64-bit integer.
  append_field(line, "atime_ns", nanoseconds(full.atime));
  append_field(line, "mtime_ns", nanoseconds(full.mtime));
  append_field(line, "ctime_ns", nanoseconds(full.ctime));
  // Null keeps a missing birth time apart from one at the epoch, because `btime` is zero in both
  // cases.
  if (full.hasBirthTime)
    append_field(line, "btime_ns", nanoseconds(full.btime));
  else
    line += ",\"btime_ns\":null";
}

void append_error(std::string& line, status_t status) {
  line += ",\"error\":";
  ostrevel::append_json_string(line, ostrevel::status_text(status));
}

// An answer carries either "error" or the record's fields, never both, so readers should look at
// "status" first.
void print_stat_json(const char* path, const ostrevel::PathStat& answer) {
  std::string line = "{\"path\":";
  ostrevel::append_json_string(line, path);
  line += ",\"status\":" + std::to_string(answer.status);
  if (answer.status != ostrevel::kOk) {
    append_error(line, answer.status);
  } else {
    ostrevel::StatRecord st = ostrevel::short_record(answer.record);
    append_field(line, "dev", st.dev);
    append_field(line, "ino", st.ino);
    append_record_fields(line, answer.record);
  }
  line += "}\n";
  // The line is written by its length after being built in full, so one object makes exactly one
  // line.
  fwrite(line.data(), 1, line.size(), stdout);
}

// One object for the listing of `path`; each entry gets its name and
// identity, then what `more` appends for it.
template <typename Entry, typename More>
void print_listing_json(const char* path, status_t status,
                        const std::vector<Entry>& entries, More more) {
  std::string line = "{\"path\":";
  ostrevel::append_json_string(line, path);
  line += ",\"status\":" + std::to_string(status);
  if (status != ostrevel::kOk)
    append_error(line, status);
  // The array is written on failure too. It is then empty, and a reader finds "entries" in either
  // case.
  line += ",\"entries\":[";
  bool first = true;
  for (const Entry& entry : entries) {
    line += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    ostrevel::append_json_string(line, entry.name);
    append_field(line, "dev", entry.device);
    append_field(line, "pdev", entry.parentDevice);
    append_field(line, "ino", entry.node);
    append_field(line, "pino", entry.parentNode);
    // Runs inside the entry's object, so what it appends must begin with a comma, as append_field
    // does.
    more(line, entry);
    line += "}";
  }
  line += "]}\n";
  fwrite(line.data(), 1, line.size(), stdout);
}

// An entry of `ls -l --json`: its record's status, and the record.
void append_entry_record(std::string& line,
                         const ostrevel::FullDirectoryEntry& entry) {
  // This status belongs to the one entry. The listing as a whole has its own, outside the array,
  // and can be kOk while an entry failed.
  append_field(line, "status", entry.status);
  if (entry.status != ostrevel::kOk)
    append_error(line, entry.status);
  else
    append_record_fields(line, entry.record);
}

// What a failed request's status asks of the user, or "".
const char* request_error_hint(const char* path, status_t status) {
  // Tested before the status, so a path without a leading slash gets this hint whatever the error
  // was. The empty path gets it too.
  if (path[0] != '/')
    return " (paths must be absolute)";
  if (status == ostrevel::kNoMoreFds) {
    return " (the server is out of file descriptors or inotify watches: "
           "raise its limit of open files or fs.inotify.max_user_watches; "
           "'ostrevel-client info' shows which)";
  }
  return "";
}

void print_request_error(const char* path, status_t status) {
  fprintf(stderr, "ostrevel-client: %s: %s%s\n", printable(path).c_str(),
          ostrevel::status_text(status), request_error_hint(path, status));
}

// The exit code for a request that got no usable answer; says why.
int transport_failure(status_t error) {
  // For errors of the exchange itself. A status that the server sent about a path goes through
  // print_request_error and gives exit code 1 instead.
  fprintf(stderr, "ostrevel-client: no answer from the server: %s\n",
          ostrevel::status_text(error));
  return kExitUnreachable;
}

// Returns kExitOk or the code to leave with, after printing the reason. run_stat goes on using the
// returned value as its own exit code.
int connect(ostrevel::Client& client) {
  status_t error = client.Connect();
  if (error == ostrevel::kOk)
    return kExitOk;
  // Only a missing name is cured by starting a server; a directory that
  // cannot be used (open to others, another user's, not a directory) would
  // refuse that server too.
  if (error == ostrevel::kNameNotFound) {
    fprintf(stderr,
            "ostrevel-client: cannot reach the server: %s: no server in %s "
            "(start one with 'ostrevel' or 'systemctl --user start "
            "ostrevel'; OSTREVEL_RUNTIME_DIR selects another directory)\n",
            ostrevel::status_text(error),
            printable(ostrevel::runtime_directory()).c_str());
  } else {
    fprintf(stderr,
            "ostrevel-client: cannot reach the server: %s: cannot use the "
            "port namespace %s (it must be a directory of this user's that "
            "no other user can open; OSTREVEL_RUNTIME_DIR selects another "
            "directory)\n",
            ostrevel::status_text(error),
            printable(ostrevel::runtime_directory()).c_str());
  }
  return kExitUnreachable;
}

struct PathArguments {
  bool json = false;
  bool records = false;  // -l
  bool fresh = false;
  // ls -l's names: as ls writes them, quoted on a terminal.
  ostrevel::LongListing::Quoting quoting =
      isatty(STDOUT_FILENO) ? ostrevel::LongListing::Quoting::kShellEscape
                            : ostrevel::LongListing::Quoting::kLiteral;
  // Points into argv and copies nothing, so the strings must outlive this object.
  std::vector<const char*> paths;
};

// Parses "[--json] [-l] [--fresh] [--] PATH..."; -l only where `records`
// allows it, --fresh only where `fresh` does. The first unknown option, or
// nullptr when every argument is known.
const char* parse_path_arguments(int argc, char** argv,
                                 PathArguments* arguments,
                                 bool records = false, bool fresh = false) {
  bool options = true;
  for (int i = 0; i < argc; i++) {
    const char* argument = argv[i];
    if (options && strcmp(argument, "--") == 0) {
      options = false;
    } else if (options && strcmp(argument, "--json") == 0) {
      arguments->json = true;
    } else if (options && records && strcmp(argument, "-l") == 0) {
      arguments->records = true;
    } else if (options && records &&
               strcmp(argument, "--quoting-style=literal") == 0) {
      arguments->quoting = ostrevel::LongListing::Quoting::kLiteral;
    } else if (options && records &&
               strcmp(argument, "--quoting-style=shell-escape") == 0) {
      arguments->quoting = ostrevel::LongListing::Quoting::kShellEscape;
    } else if (options && fresh && strcmp(argument, "--fresh") == 0) {
      arguments->fresh = true;
    } else if (options && argument[0] == '-' && argument[1] != '\0') {
      return argument;
    } else {
      arguments->paths.push_back(argument);
    }
  }
  return nullptr;
}

// Works in three steps: look paths up in shared memory, ask for the rest together, then print in
// the order of the arguments. Nothing is printed until the request has succeeded, so a transport
// failure leaves standard output empty.
int run_stat(int argc, char** argv) {
  PathArguments arguments;
  if (const char* unknown =
          parse_path_arguments(argc, argv, &arguments, false, true))
    return usage_error("unknown option", unknown);
  if (arguments.paths.empty())
    return usage_error("stat needs at least one PATH");

  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;

  // The shared memory holds the short records only: the JSON form, which
  // shows the full ones, asks for every path. Mapping it costs a round
  // trip, as the one request for a single path does, which is asked.
  const size_t count = arguments.paths.size();
  const bool fromSharedMemory = !arguments.json && !arguments.fresh && count > 1;
  // `shared` and `found` are indexed like the paths, whereas `asked` holds only the paths that
  // were not found, in the same order.
  std::vector<ostrevel::StatRecord> shared(count);
  std::vector<bool> found(count, false);
  std::vector<std::string> asked;
  for (size_t i = 0; i < count; i++) {
    const char* path = arguments.paths[i];
    // The flag comes first, so the shared memory is not even mapped when it is not to be used.
    found[i] = fromSharedMemory && client.StatShared(path, &shared[i]);
    if (!found[i])
      asked.push_back(path);
  }
  std::vector<ostrevel::PathStat> answers;
  // When every path was found, `asked` is empty. The call then sends nothing and `answers` stays
  // empty.
  status_t error = client.StatMany(asked, &answers);
  if (error != ostrevel::kOk)
    return transport_failure(error);

  // Position in `answers`, which advances only for paths that were asked. With paths A, B, C and B
  // found in shared memory, answers[0] belongs to A and answers[1] to C.
  size_t next = 0;
  for (size_t i = 0; i < count; i++) {
    const char* path = arguments.paths[i];
    if (found[i]) {
      print_stat(path, shared[i]);
      continue;
    }
    const ostrevel::PathStat& answer = answers[next++];
    // Remembers the failure and goes on, so one bad path does not hide the answers for the others.
    if (answer.status != ostrevel::kOk)
      exitCode = kExitRequestFailed;
    // With --json a failed path also becomes an object on standard output. Without it the failure
    // is reported on standard error only.
    if (arguments.json)
      print_stat_json(path, answer);
    else if (answer.status == ostrevel::kOk)
      print_stat(path, ostrevel::short_record(answer.record));
    else
      print_request_error(path, answer.status);
  }
  return exitCode;
}

// The target a link in `directory` has now, read here: the listing carries
// none. Empty when it cannot be read.
std::string link_target(const std::string& directory, const std::string& name) {
  std::string path = directory;
  if (path.empty() || path.back() != '/')
    path += '/';
  path += name;
  std::vector<char> buffer(4096);
  const ssize_t length =
      platform::readlink(path.c_str(), buffer.data(), buffer.size());
  return length > 0 ? std::string(buffer.data(), size_t(length))
                    : std::string();
}

void print_long_listing(ostrevel::Client& client, const char* path,
                        const std::vector<ostrevel::FullDirectoryEntry>& entries,
                        ostrevel::LongListing::Quoting quoting) {
  ostrevel::LongListing listing(quoting, std::int64_t(std::time(nullptr)));
  // The root's listing has no "." (docs/protocol.md); ls shows it.
  const bool hasDot =
      std::any_of(entries.begin(), entries.end(),
                  [](const ostrevel::FullDirectoryEntry& entry) {
                    return entry.name == ".";
                  });
  ostrevel::FullStatRecord self;
  status_t status;
  if (!hasDot && client.StatFull(path, &status, &self) == ostrevel::kOk &&
      status == ostrevel::kOk) {
    listing.Add(".", self);
  }
  for (const ostrevel::FullDirectoryEntry& entry : entries) {
    if (entry.status != ostrevel::kOk) {
      listing.AddUnreadable(entry.name);
    } else if (ostrevel::file_type(entry.record.mode) ==
               ostrevel::FileType::kSymlink) {
      listing.Add(entry.name, entry.record, link_target(path, entry.name));
    } else {
      listing.Add(entry.name, entry.record);
    }
  }
  platform::UserNames names;
  const std::string text = listing.Format(names);
  fwrite(text.data(), 1, text.size(), stdout);
}

// ls -l: the listing with each entry's record.
int run_long_ls(ostrevel::Client& client, const PathArguments& arguments) {
  const char* path = arguments.paths[0];
  status_t status;
  std::vector<ostrevel::FullDirectoryEntry> entries;
  status_t error = client.ReadDirectoryFull(path, &status, &entries);
  if (error == ostrevel::kNameTooLong || error == ostrevel::kBadValue)
    status = error;
  else if (error != ostrevel::kOk)
    return transport_failure(error);

  int exitCode = status == ostrevel::kOk ? kExitOk : kExitRequestFailed;
  for (const ostrevel::FullDirectoryEntry& entry : entries) {
    if (entry.status != ostrevel::kOk)
      exitCode = kExitRequestFailed;
  }
  if (arguments.json) {
    print_listing_json(path, status, entries, append_entry_record);
  } else if (status == ostrevel::kOk) {
    print_long_listing(client, path, entries, arguments.quoting);
  } else {
    print_request_error(path, status);
  }
  return exitCode;
}

int run_ls(int argc, char** argv) {
  PathArguments arguments;
  // Allows -l but not --fresh, which is therefore reported as an unknown option.
  if (const char* unknown = parse_path_arguments(argc, argv, &arguments, true))
    return usage_error("unknown option", unknown);
  if (arguments.paths.size() != 1)
    return usage_error("ls needs exactly one PATH");
  const char* path = arguments.paths[0];

  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;
  if (arguments.records)
    return run_long_ls(client, arguments);

  status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  status_t error = client.ReadDirectory(path, &status, &entries);
  // As in run_long_ls, a path that was refused before sending counts as a failed request, not as a
  // missing server.
  if (error == ostrevel::kNameTooLong || error == ostrevel::kBadValue)
    status = error;
  else if (error != ostrevel::kOk)
    return transport_failure(error);

  if (arguments.json) {
    // The plain listing has no records, so nothing is added after the name and ids.
    print_listing_json(path, status, entries,
                       [](std::string&, const ostrevel::DirectoryEntry&) {});
  } else if (status == ostrevel::kOk) {
    for (const ostrevel::DirectoryEntry& entry : entries)
      printf("%s\n", printable(entry.name).c_str());
  } else {
    print_request_error(path, status);
  }
  return status == ostrevel::kOk ? kExitOk : kExitRequestFailed;
}

// How a counter reads for people.
enum class InfoUnit { kCount, kMicroseconds, kBytes };

// The counters of an info reply: their JSON names, labels for people and
// units.
struct InfoField {
  const char* json;
  const char* label;
  std::int64_t ostrevel::ServerInfo::*value;
  InfoUnit unit = InfoUnit::kCount;
};

// A counter for people: a duration in days, hours, minutes and seconds, a
// size in binary units with its exact bytes; "unknown" for one the server
// does not report.
std::string for_people(std::int64_t value, InfoUnit unit) {
  if (value < 0)
    return "unknown";
  char text[64];
  switch (unit) {
    case InfoUnit::kCount:
      return std::to_string(value);
    case InfoUnit::kMicroseconds: {
      const std::int64_t seconds = value / 1000000;
      if (seconds < 60) {
        snprintf(text, sizeof(text), "%.1f s", double(value) / 1e6);
      } else if (seconds < 3600) {
        snprintf(text, sizeof(text), "%" PRId64 " min %02" PRId64 " s",
                 seconds / 60, seconds % 60);
      } else if (seconds < 86400) {
        snprintf(text, sizeof(text), "%" PRId64 " h %02" PRId64 " min",
                 seconds / 3600, seconds / 60 % 60);
      } else {
        snprintf(text, sizeof(text), "%" PRId64 " d %" PRId64 " h",
                 seconds / 86400, seconds / 3600 % 24);
      }
      return text;
    }
    case InfoUnit::kBytes: {
      const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
      double size = double(value);
      size_t index = 0;
      while (size >= 1024 && index + 1 < std::size(units)) {
        size /= 1024;
        index++;
      }
      if (index == 0)
        return std::to_string(value) + " bytes";
      snprintf(text, sizeof(text), "%.1f %s (%" PRId64 " bytes)", size,
               units[index], value);
      return text;
    }
  }
  return std::to_string(value);
}

const InfoField kInfoFields[] = {
    {"uptime_us", "uptime", &ostrevel::ServerInfo::uptime,
     InfoUnit::kMicroseconds},
    {"cached_nodes", "cached nodes", &ostrevel::ServerInfo::cachedNodes},
    {"cached_entries", "cached entries", &ostrevel::ServerInfo::cachedEntries},
    {"complete_directories", "complete directories",
     &ostrevel::ServerInfo::completeDirectories},
    {"watched_nodes", "inotify watches", &ostrevel::ServerInfo::watchedNodes},
    {"watch_limit", "watch limit (server)", &ostrevel::ServerInfo::watchLimit},
    {"inotify_watch_limit", "watch limit (max_user_watches)",
     &ostrevel::ServerInfo::inotifyWatchLimit},
    {"open_descriptors", "open descriptors",
     &ostrevel::ServerInfo::openDescriptors},
    {"descriptor_limit", "descriptor limit",
     &ostrevel::ServerInfo::descriptorLimit},
    {"resident_bytes", "resident memory", &ostrevel::ServerInfo::residentBytes,
     InfoUnit::kBytes},
    {"requests_served", "requests served",
     &ostrevel::ServerInfo::requestsServed},
    {"notifications_applied", "notifications applied",
     &ostrevel::ServerInfo::notificationsApplied},
    {"rescans", "rescans after lost notifications",
     &ostrevel::ServerInfo::rescans},
    {"descriptor_limit_hits", "descriptor limit hits",
     &ostrevel::ServerInfo::descriptorLimitHits},
    {"inotify_watch_limit_hits", "inotify watch limit hits",
     &ostrevel::ServerInfo::inotifyWatchLimitHits},
    {"watched_roots", "watched roots", &ostrevel::ServerInfo::watchedRoots},
    {"watched_root_nodes", "nodes under watched roots",
     &ostrevel::ServerInfo::watchedRootNodes},
    {"journal_records", "journal records",
     &ostrevel::ServerInfo::journalRecords},
    {"journal_bytes", "journal memory", &ostrevel::ServerInfo::journalBytes,
     InfoUnit::kBytes},
    {"journal_byte_limit", "journal memory limit",
     &ostrevel::ServerInfo::journalByteLimit, InfoUnit::kBytes},
};

int run_info(int argc, char** argv) {
  PathArguments arguments;
  if (const char* unknown = parse_path_arguments(argc, argv, &arguments))
    return usage_error("unknown option", unknown);
  if (!arguments.paths.empty())
    return usage_error("info takes no PATH");

  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;
  ostrevel::ServerInfo info;
  status_t error = client.Info(&info);
  if (error != ostrevel::kOk)
    return transport_failure(error);

  if (arguments.json) {
    std::string line = "{\"version\":";
    ostrevel::append_json_string(line, info.version);
    for (const InfoField& field : kInfoFields) {
      line += ",\"";
      line += field.json;
      line += "\":" + std::to_string(info.*field.value);
    }
    line += "}\n";
    fwrite(line.data(), 1, line.size(), stdout);
  } else {
    printf("%-33s %s\n", "version", printable(info.version).c_str());
    for (const InfoField& field : kInfoFields) {
      printf("%-33s %s\n", field.label,
             for_people(info.*field.value, field.unit).c_str());
    }
  }
  return kExitOk;
}

// Parses a count of milliseconds; false unless the whole text is a number.
bool parse_milliseconds(const char* text, std::int64_t* milliseconds) {
  // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value.
  // Requiring a digit first rules out those and the empty text.
  if (text[0] < '0' || text[0] > '9')
    return false;
  char* end;
  // strtoull sets errno on overflow but does not clear it on success, so an old error would
  // otherwise reject a good number.
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  // Rejects trailing text, as in "5000ms", and overflow. The division leaves room for run_send to
  // multiply by 1000 for microseconds without leaving the signed 64-bit range.
  if (*end != '\0' || errno != 0 || value > INT64_MAX / 1000)
    return false;
  *milliseconds = std::int64_t(value);
  return true;
}

int run_send(int argc, char** argv) {
  // Kept in milliseconds, 5000 by default, until the client is made. If the option is repeated,
  // the last one counts.
  std::int64_t timeout = ostrevel::Client::kDefaultTimeout / 1000;
  for (int i = 0; i < argc; i++) {
    const char* value = nullptr;
    if (strcmp(argv[i], "--timeout") == 0) {
      if (i + 1 == argc)
        return usage_error("--timeout needs a value");
      // Steps over the value so that the loop does not take it for an argument; the check above
      // guarantees that there is one.
      value = argv[++i];
    } else if (strncmp(argv[i], "--timeout=", 10) == 0) {
      // Skips the 10 characters of "--timeout=". With nothing behind them the value is empty and
      // is refused below.
      value = argv[i] + 10;
    } else {
      return usage_error("send reads its request from standard input");
    }
    if (!parse_milliseconds(value, &timeout))
      return usage_error("--timeout takes milliseconds");
  }

  // The whole input is read before connecting, so a slow producer on the pipe does not use up the
  // timeout.
  std::vector<std::uint8_t> request;
  std::uint8_t chunk[65536];
  size_t read;
  while ((read = fread(chunk, 1, sizeof(chunk), stdin)) > 0)
    request.insert(request.end(), chunk, chunk + read);
  // fread returns 0 both at the end and on an error. Without this check a request cut short by a
  // read error would be sent as if complete.
  if (ferror(stdin)) {
    fprintf(stderr, "ostrevel-client: cannot read standard input\n");
    return kExitUsage;
  }

  ostrevel::Client client(timeout * 1000);
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;

  std::vector<std::uint8_t> reply;
  status_t error = client.SendRaw(std::move(request), &reply);
  // Has its own exit code, so that a script can tell silence from a server that cannot be reached.
  // With "--timeout 0" no reply is waited for.
  if (error == ostrevel::kTimedOut) {
    fprintf(stderr, "ostrevel-client: no reply within %" PRId64 " ms\n",
            timeout);
    return kExitNoReply;
  }
  if (error != ostrevel::kOk)
    return transport_failure(error);
  // An empty body is a valid reply and simply writes nothing.
  if (!reply.empty() &&
      fwrite(reply.data(), 1, reply.size(), stdout) != reply.size()) {
    return kExitUnreachable;
  }
  // Standard output is buffered, so a full disk or a similar error may show up only at this flush.
  // Checking it keeps a lost reply from ending with exit code 0.
  return fflush(stdout) == 0 ? kExitOk : kExitUnreachable;
}

// `path` made absolute against the current directory: the roots of the
// watch commands may be given as "." and the like.
std::string absolute_path(const char* path) {
  if (path[0] == '/')
    return path;
  char* here = getcwd(nullptr, 0);
  if (here == nullptr)
    return path;
  std::string absolute = here;
  free(here);
  if (strcmp(path, ".") != 0)
    absolute += std::string("/") + path;
  return absolute;
}

// What to raise when a root cannot be held whole.
void print_limit(const char* root, const ostrevel::WatchProgress& progress) {
  if (progress.limit == ostrevel::Limit::kInotifyWatches) {
    fprintf(stderr,
            "ostrevel-client: %s: cannot be held whole: out of inotify "
            "watches (fs.inotify.max_user_watches = %" PRId64 "): raise it "
            "(sysctl fs.inotify.max_user_watches=N)\n",
            printable(root).c_str(), progress.limitValue);
  } else if (progress.limit == ostrevel::Limit::kDescriptors) {
    fprintf(stderr,
            "ostrevel-client: %s: cannot be held whole: the server is out of "
            "file descriptors (limit %" PRId64 "): raise its limit of open "
            "files (LimitNOFILE= of the service, or ulimit -n)\n",
            printable(root).c_str(), progress.limitValue);
  } else {
    print_request_error(root, ostrevel::kNoMoreFds);
  }
}

// Watches `root` whole, a slice at a time; with `progress`, says how far
// it came on standard error at each slice. The watch's status, or the
// request's error when `*error` is not kOk.
status_t watch_whole(ostrevel::Client& client, const char* root, bool progress,
                     ostrevel::WatchProgress* answer, status_t* error) {
  while (true) {
    status_t status;
    *error = client.Watch(root, &status, answer);
    if (*error != ostrevel::kOk || status != ostrevel::kOk)
      return status;
    if (progress) {
      fprintf(stderr, "\rwatching %s: %" PRId64 " directories, %" PRId64
              " files%s", printable(root).c_str(), answer->directories,
              answer->files, answer->done ? "\n" : "");
    }
    if (answer->done)
      return ostrevel::kOk;
  }
}

int run_watch(int argc, char** argv, bool watch) {
  if (argc != 1 || argv[0][0] == '-')
    return usage_error(watch ? "watch needs one ROOT" : "unwatch needs one ROOT");
  const std::string root = absolute_path(argv[0]);
  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;
  status_t error;
  status_t status;
  if (!watch) {
    error = client.Unwatch(root.c_str(), &status);
    if (error != ostrevel::kOk)
      return transport_failure(error);
    if (status == ostrevel::kNoInit) {
      fprintf(stderr, "ostrevel-client: %s: not watched\n",
              printable(root).c_str());
      return kExitRequestFailed;
    }
    if (status != ostrevel::kOk) {
      print_request_error(root.c_str(), status);
      return kExitRequestFailed;
    }
    return kExitOk;
  }
  ostrevel::WatchProgress progress;
  status = watch_whole(client, root.c_str(), isatty(STDERR_FILENO) != 0,
                       &progress, &error);
  if (error != ostrevel::kOk)
    return transport_failure(error);
  if (status == ostrevel::kNoMoreFds) {
    print_limit(root.c_str(), progress);
    return kExitRequestFailed;
  }
  if (status != ostrevel::kOk) {
    print_request_error(root.c_str(), status);
    return kExitRequestFailed;
  }
  printf("watched %s: %" PRId64 " directories, %" PRId64 " files, %" PRId64
         " bytes of memory\n", printable(root).c_str(), progress.directories,
         progress.files, progress.memory);
  return fflush(stdout) == 0 ? kExitOk : kExitUnreachable;
}

int run_watches(int argc, char** argv) {
  PathArguments arguments;
  if (const char* unknown = parse_path_arguments(argc, argv, &arguments))
    return usage_error("unknown option", unknown);
  if (!arguments.paths.empty())
    return usage_error("watches takes no PATH");
  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;
  std::vector<ostrevel::WatchedRoot> roots;
  status_t error = client.Watches(&roots);
  if (error != ostrevel::kOk)
    return transport_failure(error);
  for (const ostrevel::WatchedRoot& root : roots) {
    const char* state = root.lost ? "lost" : root.whole ? "whole" : "reading";
    if (arguments.json) {
      std::string line = "{\"root\":";
      ostrevel::append_json_string(line, root.path);
      line += ",\"state\":\"" + std::string(state) + "\"";
      line += ",\"directories\":" + std::to_string(root.directories);
      line += ",\"files\":" + std::to_string(root.files);
      line += ",\"memory_bytes\":" + std::to_string(root.memory) + "}\n";
      fwrite(line.data(), 1, line.size(), stdout);
    } else {
      printf("%s %s: %" PRId64 " directories, %" PRId64 " files, %" PRId64
             " bytes of memory\n", printable(root.path).c_str(), state,
             root.directories, root.files, root.memory);
    }
  }
  return fflush(stdout) == 0 ? kExitOk : kExitUnreachable;
}

// The status of a since-query that could not be answered, said.
int since_failure(const char* root, status_t status) {
  if (status == ostrevel::kNoInit) {
    fprintf(stderr, "ostrevel-client: %s: not watched (ostrevel-client watch "
            "ROOT)\n", printable(root).c_str());
  } else {
    print_request_error(root, status);
  }
  return kExitRequestFailed;
}

int run_changes(int argc, char** argv) {
  bool json = false;
  const char* token = "";
  const char* root = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (strcmp(argv[i], "--since") == 0) {
      if (++i == argc)
        return usage_error("--since needs a TOKEN");
      token = argv[i];
    } else if (strncmp(argv[i], "--since=", 8) == 0) {
      token = argv[i] + 8;
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return usage_error("unknown option", argv[i]);
    } else if (root == nullptr) {
      root = argv[i];
    } else {
      return usage_error("changes needs one ROOT");
    }
  }
  if (root == nullptr)
    return usage_error("changes needs one ROOT");
  const std::string path = absolute_path(root);
  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;
  status_t status;
  ostrevel::ChangeSet changes;
  status_t error = client.Changes(path.c_str(), token, &status, &changes);
  if (error != ostrevel::kOk)
    return transport_failure(error);
  if (status != ostrevel::kOk)
    return since_failure(path.c_str(), status);
  if (json) {
    std::string line = "{\"root\":";
    ostrevel::append_json_string(line, path);
    line += ",\"token\":";
    ostrevel::append_json_string(line, changes.token);
    line += changes.everything ? ",\"everything\":true" : ",\"everything\":false";
    line += ",\"paths\":[";
    for (size_t i = 0; i < changes.paths.size(); i++) {
      const ostrevel::ChangedPath& changed = changes.paths[i];
      line += i == 0 ? "{\"path\":" : ",{\"path\":";
      ostrevel::append_json_string(line, changed.path);
      std::uint8_t flags = changed.flags;
      line += flags & ostrevel::kChangedDirectory ? ",\"type\":\"directory\""
              : flags & ostrevel::kChangedUnknownKind ? ",\"type\":\"unknown\""
                                                      : ",\"type\":\"file\"";
      line += flags & ostrevel::kChangedEntries ? ",\"change\":\"entries\"}"
              : flags & ostrevel::kChangedRecord ? ",\"change\":\"record\"}"
                                                 : ",\"change\":\"name\"}";
    }
    line += "]}\n";
    fwrite(line.data(), 1, line.size(), stdout);
  } else {
    printf("%s\n", changes.token.c_str());
    // Without a token only the token is asked for.
    if (changes.everything && token[0] != '\0')
      printf("/\n");
    for (const ostrevel::ChangedPath& changed : changes.paths) {
      bool directory = (changed.flags & ostrevel::kChangedDirectory) != 0;
      printf("%s%s\n", printable(changed.path).c_str(), directory ? "/" : "");
    }
  }
  return fflush(stdout) == 0 ? kExitOk : kExitUnreachable;
}

// Whether git needs to hear of `changed`: the names of the work tree
// outside .git, but not a directory reported only for its list of names
// or its own record (git keeps neither), nor the work tree itself.
bool git_needs(const ostrevel::ChangedPath& changed) {
  const std::string& path = changed.path;
  if (path == "." || path == ".git" || path.compare(0, 5, ".git/") == 0)
    return false;
  if ((changed.flags & ostrevel::kChangedEntries) != 0)
    return false;
  const std::uint8_t directoryRecord =
      ostrevel::kChangedDirectory | ostrevel::kChangedRecord;
  return (changed.flags & directoryRecord) != directoryRecord;
}

// How far before the time of the token git gives back the hook names the
// changes again. git records a file's times to the second and trusts an
// entry the hook does not name; an entry whose stat data git took in the
// same second as the file's change is racily clean, and so is one git
// refreshes itself after asking the hook (a file it rewrites, a name it
// moves). Naming those again makes git look at them.
constexpr long long kRacyNanoseconds = 1000000000LL;

long long nanoseconds_now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

bool all_digits(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// Adds to `changes` each path of `more` it does not name yet with the same
// flags. The flags of two answers are not joined: each answer says alone
// what git needs to hear of a path, and joined, a file's record in one and
// a directory's name in the other would read as a directory's record,
// which git is not told of.
void merge_changes(ostrevel::ChangeSet* changes,
                   const ostrevel::ChangeSet& more) {
  std::set<std::pair<std::string, std::uint8_t>> found;
  for (const ostrevel::ChangedPath& changed : changes->paths)
    found.emplace(changed.path, changed.flags);
  for (const ostrevel::ChangedPath& changed : more.paths) {
    if (found.emplace(changed.path, changed.flags).second)
      changes->paths.push_back(changed);
  }
}

// git's fsmonitor hook, run by git in the work tree: version 2 prints the
// new token, a NUL and the changed paths, each ended by a NUL (a directory
// with a trailing "/", "/" alone for everything); version 1 prints the
// paths changed since a time in nanoseconds, or fails. Any failure exits
// non-zero, so that git scans: an empty list would say nothing changed.
//
// The token given to git is the server's with "@" and a time: the next
// call also names what changed since then, the racy second before this
// call, but not before the call that found the root whole (the journal
// cannot answer that exactly, and git scanned then).
int run_fsmonitor(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[0], "1") != 0 && strcmp(argv[0], "2") != 0))
    return usage_error("fsmonitor needs VERSION (1 or 2) and TOKEN");
  const bool version1 = strcmp(argv[0], "1") == 0;
  std::string token = argv[1];
  long long racySince = 0;
  // git's first token, and every token of version 1, is a time.
  bool time = all_digits(token);
  if (time) {
    token = "@" + token;
  } else if (size_t at = token.rfind('@');
             at != std::string::npos && at > 0 &&
             all_digits(token.substr(at + 1))) {
    racySince = atoll(token.c_str() + at + 1);
    token.resize(at);
  }
  if (version1 && !time)
    return kExitRequestFailed;
  const std::string root = absolute_path(".");

  ostrevel::Client client;
  if (client.Connect() != ostrevel::kOk)
    return kExitUnreachable;
  const long long askedAt = nanoseconds_now();
  status_t status;
  ostrevel::ChangeSet changes;
  status_t error = client.Changes(root.c_str(), token.c_str(), &status,
                                  &changes);
  if (error != ostrevel::kOk)
    return kExitUnreachable;
  if (status == ostrevel::kNoInit) {
    // A work tree not seen before: from now on it is journaled, and this
    // time git scans it.
    ostrevel::WatchProgress progress;
    status = watch_whole(client, root.c_str(), false, &progress, &error);
    if (error != ostrevel::kOk)
      return kExitUnreachable;
    if (status == ostrevel::kNoMoreFds)
      print_limit(root.c_str(), progress);
    if (status != ostrevel::kOk || version1)
      return kExitRequestFailed;
    changes.token = progress.token;
    changes.everything = true;
  } else if (status != ostrevel::kOk) {
    if (status == ostrevel::kNoMoreFds)
      print_request_error(root.c_str(), status);
    return kExitRequestFailed;
  }
  if (version1 && changes.everything)
    return kExitRequestFailed;
  long long racyNext = nanoseconds_now();
  if (!changes.everything) {
    if (racySince > 0) {
      // The journal may no longer reach that far back: the exact answer
      // stands alone then.
      const std::string since = "@" + std::to_string(racySince);
      ostrevel::ChangeSet racy;
      error = client.Changes(root.c_str(), since.c_str(), &status, &racy);
      if (error != ostrevel::kOk)
        return kExitUnreachable;
      if (status == ostrevel::kOk && !racy.everything)
        merge_changes(&changes, racy);
    }
    racyNext = std::max(askedAt - kRacyNanoseconds, racySince);
  }
  if (!version1)
    changes.token += "@" + std::to_string(racyNext);

  std::string out;
  if (!version1) {
    out += changes.token;
    out += '\0';
  }
  if (changes.everything) {
    out += "/";
    out += '\0';
  }
  // Each name once: a path may come from both answers.
  std::unordered_set<std::string> named;
  auto name = [&](std::string path) {
    if (named.insert(path).second) {
      out += path;
      out += '\0';
    }
  };
  for (const ostrevel::ChangedPath& changed : changes.paths) {
    if (!git_needs(changed))
      continue;
    // git finds a path without "/" in its index, else takes it for a
    // directory; with "/" it takes only the names below. A directory may
    // have been a file, a symbolic link or a submodule's commit of the
    // index, so it is given both ways, as is a path of unknown kind.
    name(changed.path);
    if ((changed.flags & (ostrevel::kChangedDirectory |
                          ostrevel::kChangedUnknownKind)) != 0) {
      name(changed.path + "/");
    }
  }
  if (fwrite(out.data(), 1, out.size(), stdout) != out.size() ||
      fflush(stdout) != 0) {
    return kExitUnreachable;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // As ls: names sorted, judged printable and times written in the user's
  // locale; numbers stay those of C.
  setlocale(LC_COLLATE, "");
  setlocale(LC_CTYPE, "");
  setlocale(LC_TIME, "");
  // Under this name, git's hook alone (git config core.fsmonitor
  // ostrevel-fsmonitor): git runs a hook command without a space itself,
  // where one with a space costs it a shell.
  const char* name = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  name = name != nullptr ? name + 1 : argc > 0 ? argv[0] : "";
  if (strcmp(name, "ostrevel-fsmonitor") == 0)
    return run_fsmonitor(argc - 1, argv + 1);
  if (argc < 2)
    return usage_error("a command is needed");
  const char* command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "help") == 0) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (strcmp(command, "--version") == 0) {
    if (argc > 2)
      return usage_error("--version takes no arguments");
    printf("ostrevel-client %s\n", ostrevel::version());
    return kExitOk;
  }
  for (int i = 2; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "--help") == 0) {
      fputs(kUsage, stdout);
      return kExitOk;
    }
  }

  int rest = argc - 2;
  char** arguments = argv + 2;
  if (strcmp(command, "stat") == 0)
    return run_stat(rest, arguments);
  if (strcmp(command, "ls") == 0)
    return run_ls(rest, arguments);
  if (strcmp(command, "send") == 0)
    return run_send(rest, arguments);
  if (strcmp(command, "info") == 0)
    return run_info(rest, arguments);
  if (strcmp(command, "watch") == 0 || strcmp(command, "unwatch") == 0)
    return run_watch(rest, arguments, strcmp(command, "watch") == 0);
  if (strcmp(command, "watches") == 0)
    return run_watches(rest, arguments);
  if (strcmp(command, "changes") == 0)
    return run_changes(rest, arguments);
  if (strcmp(command, "fsmonitor") == 0)
    return run_fsmonitor(rest, arguments);
  return usage_error("unknown command", command);
}
