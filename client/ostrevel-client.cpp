// ostrevel-client: asks a running server for stat records and listings, or
// sends it raw request bytes. Scripts rely on its output and exit codes
// (docs/client.md).

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <ostrevel/Client.h>

#include "client/Json.h"

namespace {

using ostrevel::status_t;

const int kExitOk = 0;
const int kExitRequestFailed = 1;
const int kExitUsage = 2;
const int kExitUnreachable = 2;
const int kExitNoReply = 3;

const char kUsage[] =
    "usage: ostrevel-client stat [--json] [--fresh] PATH...\n"
    "       ostrevel-client ls [--json] PATH\n"
    "       ostrevel-client info [--json]\n"
    "       ostrevel-client send [--timeout MS]\n"
    "       ostrevel-client --help | --version\n"
    "\n"
    "Asks the ostrevel server of this user's port namespace\n"
    "(OSTREVEL_RUNTIME_DIR selects another one).\n"
    "\n"
    "  stat   the stat record of each absolute PATH, links followed; read\n"
    "         from the memory the server shares, without asking it, when\n"
    "         the path is there (it may miss a change made just before)\n"
    "  --fresh  (stat) ask the server for each PATH, so that every change\n"
    "         completed before the call is in the answer\n"
    "  ls     the listing of the directory PATH, in the server's order\n"
    "  info   the server's version and counters\n"
    "  send   sends standard input as one raw request (its first 4 bytes\n"
    "         replaced by the reply port) and writes the reply's body\n"
    "         to standard output; MS defaults to 5000\n"
    "  --json one JSON object per line\n"
    "\n"
    "Exit status: 0 all requests succeeded, 1 some request failed,\n"
    "2 usage error or no server, 3 (send) no reply within the timeout.\n";

// File types and permission bits of the mode, as on the wire.
const std::uint32_t kTypeMask = 0170000;
const std::uint32_t kTypeSocket = 0140000;
const std::uint32_t kTypeLink = 0120000;
const std::uint32_t kTypeRegular = 0100000;
const std::uint32_t kTypeBlock = 0060000;
const std::uint32_t kTypeDirectory = 0040000;
const std::uint32_t kTypeCharacter = 0020000;
const std::uint32_t kTypeFifo = 0010000;
const std::uint32_t kSetUid = 04000;
const std::uint32_t kSetGid = 02000;
const std::uint32_t kSticky = 01000;

int usage_error(const char* message) {
  fprintf(stderr, "ostrevel-client: %s\n%s", message, kUsage);
  return kExitUsage;
}

// For people: control bytes shown as '?', so that a name stays on its line.
std::string printable(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  }
  return result;
}

std::string mode_string(std::uint32_t mode) {
  char type = '?';
  switch (mode & kTypeMask) {
    case kTypeSocket: type = 's'; break;
    case kTypeLink: type = 'l'; break;
    case kTypeRegular: type = '-'; break;
    case kTypeBlock: type = 'b'; break;
    case kTypeDirectory: type = 'd'; break;
    case kTypeCharacter: type = 'c'; break;
    case kTypeFifo: type = 'p'; break;
  }
  std::string result(1, type);
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; i++)
    result += (mode & (0400u >> i)) != 0 ? letters[i] : '-';
  auto special = [&](int index, std::uint32_t bit, char set, char setNoExec) {
    if ((mode & bit) != 0)
      result[index] = result[index] == 'x' ? set : setNoExec;
  };
  special(3, kSetUid, 's', 'S');
  special(6, kSetGid, 's', 'S');
  special(9, kSticky, 't', 'T');
  return result;
}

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

void print_stat(const char* path, const ostrevel::StatRecord& st) {
  printf("%s %3" PRId32 " %5" PRIu32 " %5" PRIu32 " %10" PRId64
         " %s dev %" PRId32 " ino %" PRId64 " %s\n",
         mode_string(st.mode).c_str(), st.nlink, st.uid, st.gid,
         st.size, time_string(st.mtime).c_str(), st.dev, st.ino,
         printable(path).c_str());
}

void print_stat_json(const char* path, status_t status,
                     const ostrevel::StatRecord& st) {
  std::string line = "{\"path\":";
  ostrevel::append_json_string(line, path);
  line += ",\"status\":" + std::to_string(status);
  if (status != ostrevel::kOk) {
    line += ",\"error\":";
    ostrevel::append_json_string(line, ostrevel::status_text(status));
  } else {
    auto field = [&](const char* name, std::int64_t value) {
      line += ",\"";
      line += name;
      line += "\":" + std::to_string(value);
    };
    field("dev", st.dev);
    field("ino", st.ino);
    field("mode", st.mode);
    field("nlink", st.nlink);
    field("uid", st.uid);
    field("gid", st.gid);
    field("size", st.size);
    field("rdev", st.rdev);
    field("blksize", st.blksize);
    field("atime", st.atime);
    field("mtime", st.mtime);
    field("ctime", st.ctime);
    field("crtime", st.crtime);
  }
  line += "}\n";
  fwrite(line.data(), 1, line.size(), stdout);
}

void print_listing_json(const char* path, status_t status,
                        const std::vector<ostrevel::DirectoryEntry>& entries) {
  std::string line = "{\"path\":";
  ostrevel::append_json_string(line, path);
  line += ",\"status\":" + std::to_string(status);
  if (status != ostrevel::kOk) {
    line += ",\"error\":";
    ostrevel::append_json_string(line, ostrevel::status_text(status));
  }
  line += ",\"entries\":[";
  bool first = true;
  for (const ostrevel::DirectoryEntry& entry : entries) {
    line += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    ostrevel::append_json_string(line, entry.name);
    line += ",\"dev\":" + std::to_string(entry.device);
    line += ",\"pdev\":" + std::to_string(entry.parentDevice);
    line += ",\"ino\":" + std::to_string(entry.node);
    line += ",\"pino\":" + std::to_string(entry.parentNode) + "}";
  }
  line += "]}\n";
  fwrite(line.data(), 1, line.size(), stdout);
}

// What a failed request's status asks of the user, or "".
const char* request_error_hint(const char* path, status_t status) {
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
  fprintf(stderr, "ostrevel-client: no answer from the server: %s\n",
          ostrevel::status_text(error));
  return kExitUnreachable;
}

int connect(ostrevel::Client& client) {
  status_t error = client.Connect();
  if (error == ostrevel::kOk)
    return kExitOk;
  fprintf(stderr,
          "ostrevel-client: cannot reach the server: %s: no server in %s "
          "(start one with 'ostrevel' or 'systemctl --user start ostrevel'; "
          "OSTREVEL_RUNTIME_DIR selects another directory)\n",
          ostrevel::status_text(error),
          printable(ostrevel::runtime_directory()).c_str());
  return kExitUnreachable;
}

struct PathArguments {
  bool json = false;
  bool fresh = false;
  std::vector<const char*> paths;
};

// Parses "[--json] [--fresh] [--] PATH...", --fresh only when `fresh` is
// allowed. False on an unknown option.
bool parse_path_arguments(int argc, char** argv, bool fresh,
                          PathArguments* arguments) {
  bool options = true;
  for (int i = 0; i < argc; i++) {
    const char* argument = argv[i];
    if (options && strcmp(argument, "--") == 0) {
      options = false;
    } else if (options && strcmp(argument, "--json") == 0) {
      arguments->json = true;
    } else if (options && fresh && strcmp(argument, "--fresh") == 0) {
      arguments->fresh = true;
    } else if (options && argument[0] == '-' && argument[1] != '\0') {
      return false;
    } else {
      arguments->paths.push_back(argument);
    }
  }
  return true;
}

int run_stat(int argc, char** argv) {
  PathArguments arguments;
  if (!parse_path_arguments(argc, argv, true, &arguments))
    return usage_error("unknown option");
  if (arguments.paths.empty())
    return usage_error("stat needs at least one PATH");

  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;

  for (const char* path : arguments.paths) {
    status_t status;
    ostrevel::StatRecord st = {};
    status_t error = client.Stat(path, &status, &st,
                                 arguments.fresh ? ostrevel::Freshness::kFresh
                                                 : ostrevel::Freshness::kCached);
    if (error == ostrevel::kNameTooLong || error == ostrevel::kBadValue)
      status = error;
    else if (error != ostrevel::kOk)
      return transport_failure(error);

    if (status != ostrevel::kOk)
      exitCode = kExitRequestFailed;
    if (arguments.json)
      print_stat_json(path, status, st);
    else if (status == ostrevel::kOk)
      print_stat(path, st);
    else
      print_request_error(path, status);
  }
  return exitCode;
}

int run_ls(int argc, char** argv) {
  PathArguments arguments;
  if (!parse_path_arguments(argc, argv, false, &arguments))
    return usage_error("unknown option");
  if (arguments.paths.size() != 1)
    return usage_error("ls needs exactly one PATH");
  const char* path = arguments.paths[0];

  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;

  status_t status;
  std::vector<ostrevel::DirectoryEntry> entries;
  status_t error = client.ReadDirectory(path, &status, &entries);
  if (error == ostrevel::kNameTooLong || error == ostrevel::kBadValue)
    status = error;
  else if (error != ostrevel::kOk)
    return transport_failure(error);

  if (arguments.json) {
    print_listing_json(path, status, entries);
  } else if (status == ostrevel::kOk) {
    for (const ostrevel::DirectoryEntry& entry : entries)
      printf("%s\n", printable(entry.name).c_str());
  } else {
    print_request_error(path, status);
  }
  return status == ostrevel::kOk ? kExitOk : kExitRequestFailed;
}

// The counters of an info reply: their JSON names and labels for people.
struct InfoField {
  const char* json;
  const char* label;
  std::int64_t ostrevel::ServerInfo::*value;
};

const InfoField kInfoFields[] = {
    {"uptime_us", "uptime (microseconds)", &ostrevel::ServerInfo::uptime},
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
    {"resident_bytes", "resident memory (bytes)",
     &ostrevel::ServerInfo::residentBytes},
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
};

int run_info(int argc, char** argv) {
  PathArguments arguments;
  if (!parse_path_arguments(argc, argv, false, &arguments))
    return usage_error("unknown option");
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
    for (const InfoField& field : kInfoFields)
      printf("%-33s %" PRId64 "\n", field.label, info.*field.value);
  }
  return kExitOk;
}

// Parses a count of milliseconds; false unless the whole text is a number.
bool parse_milliseconds(const char* text, std::int64_t* milliseconds) {
  if (text[0] < '0' || text[0] > '9')
    return false;
  char* end;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || value > INT64_MAX / 1000)
    return false;
  *milliseconds = std::int64_t(value);
  return true;
}

int run_send(int argc, char** argv) {
  std::int64_t timeout = ostrevel::Client::kDefaultTimeout / 1000;
  for (int i = 0; i < argc; i++) {
    const char* value = nullptr;
    if (strcmp(argv[i], "--timeout") == 0) {
      if (i + 1 == argc)
        return usage_error("--timeout needs a value");
      value = argv[++i];
    } else if (strncmp(argv[i], "--timeout=", 10) == 0) {
      value = argv[i] + 10;
    } else {
      return usage_error("send reads its request from standard input");
    }
    if (!parse_milliseconds(value, &timeout))
      return usage_error("--timeout takes milliseconds");
  }

  std::vector<std::uint8_t> request;
  std::uint8_t chunk[65536];
  size_t read;
  while ((read = fread(chunk, 1, sizeof(chunk), stdin)) > 0)
    request.insert(request.end(), chunk, chunk + read);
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
  if (error == ostrevel::kTimedOut) {
    fprintf(stderr, "ostrevel-client: no reply within %" PRId64 " ms\n",
            timeout);
    return kExitNoReply;
  }
  if (error != ostrevel::kOk)
    return transport_failure(error);
  if (!reply.empty() &&
      fwrite(reply.data(), 1, reply.size(), stdout) != reply.size()) {
    return kExitUnreachable;
  }
  return fflush(stdout) == 0 ? kExitOk : kExitUnreachable;
}

}  // namespace

int main(int argc, char** argv) {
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
  return usage_error("unknown command");
}
