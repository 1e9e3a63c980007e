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

#include "client/Client.h"
#include "client/Json.h"
#include "platform/base/Errors.h"
#include "platform/base/FileSystem.h"

namespace {

const int kExitOk = 0;
const int kExitRequestFailed = 1;
const int kExitUsage = 2;
const int kExitUnreachable = 2;
const int kExitNoReply = 3;

const char kUsage[] =
    "usage: ostrevel-client stat [--json] PATH...\n"
    "       ostrevel-client ls [--json] PATH\n"
    "       ostrevel-client send [--timeout MS]\n"
    "       ostrevel-client --help\n"
    "\n"
    "Asks the ostrevel server of this user's port namespace\n"
    "(OSTREVEL_RUNTIME_DIR selects another one).\n"
    "\n"
    "  stat   the stat record of each absolute PATH, links followed\n"
    "  ls     the listing of the directory PATH, in the server's order\n"
    "  send   sends standard input as one raw request (its first 4 bytes\n"
    "         replaced by the reply port) and writes the reply's body\n"
    "         to standard output; MS defaults to 5000\n"
    "  --json one JSON object per line\n"
    "\n"
    "Exit status: 0 all requests succeeded, 1 some request failed,\n"
    "2 usage error or no server, 3 (send) no reply within the timeout.\n";

// File types and permission bits of st_mode, as on the wire.
const uint32 kTypeMask = 0170000;
const uint32 kTypeSocket = 0140000;
const uint32 kTypeLink = 0120000;
const uint32 kTypeRegular = 0100000;
const uint32 kTypeBlock = 0060000;
const uint32 kTypeDirectory = 0040000;
const uint32 kTypeCharacter = 0020000;
const uint32 kTypeFifo = 0010000;
const uint32 kSetUid = 04000;
const uint32 kSetGid = 02000;
const uint32 kSticky = 01000;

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

std::string mode_string(uint32 mode) {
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
  auto special = [&](int index, uint32 bit, char set, char setNoExec) {
    if ((mode & bit) != 0)
      result[index] = result[index] == 'x' ? set : setNoExec;
  };
  special(3, kSetUid, 's', 'S');
  special(6, kSetGid, 's', 'S');
  special(9, kSticky, 't', 'T');
  return result;
}

std::string time_string(int32 seconds) {
  std::time_t time = seconds;
  char text[32];
  const std::tm* local = std::localtime(&time);
  if (local == nullptr ||
      std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M", local) == 0) {
    snprintf(text, sizeof(text), "%" PRId32, seconds);
  }
  return text;
}

void print_stat(const char* path, const platform::stat& st) {
  printf("%s %3" PRId32 " %5" PRIu32 " %5" PRIu32 " %10" PRId64
         " %s dev %" PRId32 " ino %" PRId64 " %s\n",
         mode_string(st.st_mode).c_str(), st.st_nlink, st.st_uid, st.st_gid,
         st.st_size, time_string(st.st_mtime).c_str(), st.st_dev, st.st_ino,
         printable(path).c_str());
}

void print_stat_json(const char* path, status_t status,
                     const platform::stat& st) {
  std::string line = "{\"path\":";
  ostrevel::append_json_string(line, path);
  line += ",\"status\":" + std::to_string(status);
  if (status != B_OK) {
    line += ",\"error\":";
    ostrevel::append_json_string(line, platform::strerror(status));
  } else {
    auto field = [&](const char* name, int64 value) {
      line += ",\"";
      line += name;
      line += "\":" + std::to_string(value);
    };
    field("dev", st.st_dev);
    field("ino", st.st_ino);
    field("mode", st.st_mode);
    field("nlink", st.st_nlink);
    field("uid", st.st_uid);
    field("gid", st.st_gid);
    field("size", st.st_size);
    field("rdev", st.st_rdev);
    field("blksize", st.st_blksize);
    field("atime", st.st_atime);
    field("mtime", st.st_mtime);
    field("ctime", st.st_ctime);
    field("crtime", st.st_crtime);
  }
  line += "}\n";
  fwrite(line.data(), 1, line.size(), stdout);
}

void print_listing_json(const char* path, status_t status,
                        const std::vector<ostrevel::DirectoryEntry>& entries) {
  std::string line = "{\"path\":";
  ostrevel::append_json_string(line, path);
  line += ",\"status\":" + std::to_string(status);
  if (status != B_OK) {
    line += ",\"error\":";
    ostrevel::append_json_string(line, platform::strerror(status));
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

void print_request_error(const char* path, status_t status) {
  fprintf(stderr, "ostrevel-client: %s: %s%s\n", printable(path).c_str(),
          platform::strerror(status),
          path[0] != '/' ? " (paths must be absolute)" : "");
}

// The exit code for a request that got no usable answer; says why.
int transport_failure(status_t error) {
  fprintf(stderr, "ostrevel-client: no answer from the server: %s\n",
          platform::strerror(error));
  return kExitUnreachable;
}

int connect(ostrevel::Client& client) {
  status_t error = client.Connect();
  if (error == B_OK)
    return kExitOk;
  fprintf(stderr,
          "ostrevel-client: cannot reach the server: %s (is ostrevel "
          "running in this port namespace?)\n",
          platform::strerror(error));
  return kExitUnreachable;
}

struct PathArguments {
  bool json = false;
  std::vector<const char*> paths;
};

// Parses "[--json] [--] PATH...". False on an unknown option.
bool parse_path_arguments(int argc, char** argv, PathArguments* arguments) {
  bool options = true;
  for (int i = 0; i < argc; i++) {
    const char* argument = argv[i];
    if (options && strcmp(argument, "--") == 0) {
      options = false;
    } else if (options && strcmp(argument, "--json") == 0) {
      arguments->json = true;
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
  if (!parse_path_arguments(argc, argv, &arguments))
    return usage_error("unknown option");
  if (arguments.paths.empty())
    return usage_error("stat needs at least one PATH");

  ostrevel::Client client;
  int exitCode = connect(client);
  if (exitCode != kExitOk)
    return exitCode;

  for (const char* path : arguments.paths) {
    status_t status;
    platform::stat st = {};
    status_t error = client.Stat(path, &status, &st);
    if (error == B_NAME_TOO_LONG)
      status = error;
    else if (error != B_OK)
      return transport_failure(error);

    if (status != B_OK)
      exitCode = kExitRequestFailed;
    if (arguments.json)
      print_stat_json(path, status, st);
    else if (status == B_OK)
      print_stat(path, st);
    else
      print_request_error(path, status);
  }
  return exitCode;
}

int run_ls(int argc, char** argv) {
  PathArguments arguments;
  if (!parse_path_arguments(argc, argv, &arguments))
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
  if (error == B_NAME_TOO_LONG)
    status = error;
  else if (error != B_OK)
    return transport_failure(error);

  if (arguments.json) {
    print_listing_json(path, status, entries);
  } else if (status == B_OK) {
    for (const ostrevel::DirectoryEntry& entry : entries)
      printf("%s\n", printable(entry.name).c_str());
  } else {
    print_request_error(path, status);
  }
  return status == B_OK ? kExitOk : kExitRequestFailed;
}

// Parses a count of milliseconds; false unless the whole text is a number.
bool parse_milliseconds(const char* text, bigtime_t* milliseconds) {
  if (text[0] < '0' || text[0] > '9')
    return false;
  char* end;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || value > INT64_MAX / 1000)
    return false;
  *milliseconds = bigtime_t(value);
  return true;
}

int run_send(int argc, char** argv) {
  bigtime_t timeout = ostrevel::Client::kDefaultTimeout / 1000;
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

  std::vector<uint8> request;
  uint8 chunk[65536];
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

  std::vector<uint8> reply;
  status_t error = client.SendRaw(std::move(request), &reply);
  if (error == B_TIMED_OUT) {
    fprintf(stderr, "ostrevel-client: no reply within %" PRId64 " ms\n",
            timeout);
    return kExitNoReply;
  }
  if (error != B_OK)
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
  return usage_error("unknown command");
}
