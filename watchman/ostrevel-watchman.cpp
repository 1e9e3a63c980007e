// ostrevel-watchman: Watchman's command line for the common commands,
// spoken to the server's Watchman endpoint, so that it can be linked as
// `watchman` for the clients that run that (docs/watchman.md).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Errors.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/FileSystem.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/Streams.h"
#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"
#include "watchman/PduReader.h"
#include "watchman/PduValue.h"
#include "Version.h"

namespace {

using watchman::BserCodec;
using watchman::JsonCodec;
using watchman::Pdu;
using watchman::PduEncoding;
using watchman::PduReader;
using watchman::PduValue;

// Scripts tell the outcomes apart by these. kExitUsage covers bad options, undecodable JSON and a
// command that is no array led by a string. kExitFailed covers a connection that fails, a reply
// that cannot be read or printed, and an answer that carries an "error" field.
const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitUsage = 2;

// Printed on standard output for --help, but on standard error after a usage mistake, so that a
// program parsing standard output sees no usage text there.
const char kUsage[] =
    "usage: ostrevel-watchman [OPTIONS] COMMAND [ARGS...]\n"
    "       ostrevel-watchman [OPTIONS] -j < COMMAND.json\n"
    "\n"
    "Watchman's command line, answered by the ostrevel server's Watchman\n"
    "endpoint (the socket `get-sockname` names; WATCHMAN_SOCK or\n"
    "--sockname selects another one). Link it as `watchman` for the tools\n"
    "that run that.\n"
    "\n"
    "Commands: get-sockname, version, watch PATH, watch-project PATH,\n"
    "watch-list, watch-del PATH, watch-del-all, clock PATH,\n"
    "query PATH QUERY (or -j), since PATH CLOCK [PATTERN...],\n"
    "find PATH [PATTERN...], subscribe PATH NAME QUERY (with -p),\n"
    "unsubscribe PATH NAME, get-config PATH, list-capabilities,\n"
    "shutdown-server; any other command is sent as it is.\n"
    "\n"
    "Options:\n"
    "  -j, --json-command        read the command, a JSON array, from\n"
    "                            standard input\n"
    "  -p, --persistent          keep printing the PDUs that follow (for\n"
    "                            subscribe)\n"
    "  -U, --sockname=PATH       the endpoint's socket\n"
    "  --output-encoding=ENC     json (default), bser or bser-v2\n"
    "  --server-encoding=ENC     json or bser (default) to the server\n"
    "  --no-pretty               JSON on one line\n"
    "  --no-spawn, --no-local    accepted; the server is never started here\n"
    "  -h, --help; -v, --version\n";

// The commands whose first argument is a path, resolved here as Watchman's
// command line resolves it.
const char* const kPathCommands[] = {
    "watch", "watch-project", "watch-del", "clock",     "query",
    "since", "find",          "subscribe", "unsubscribe", "get-config",
    "state-enter", "state-leave", "trigger", "trigger-list", "trigger-del",
};

// `server` shapes only the request and `output` only what is printed. PduReader is told neither,
// so replies are decoded the same way whatever these say. `pretty` matters for JSON output alone.
struct Options {
  std::string socket;
  PduEncoding output = PduEncoding::kJson;
  PduEncoding server = PduEncoding::kBserV1;
  bool pretty = true;
  bool fromInput = false;
  bool persistent = false;
};

// The socket clients find: WATCHMAN_SOCK, else the endpoint's file in the
// port namespace.
std::string default_socket() {
  // A variable that is set but empty counts as unset. main() calls this before it parses the
  // options, so --sockname or -U overrides both sources.
  if (const char* socket = getenv("WATCHMAN_SOCK"); socket && *socket)
    return socket;
  return platform::port_namespace_path() + "/watchman";
}

// Names match exactly, case included. An unknown name returns false and leaves `*encoding`
// untouched; main() then exits with kExitUsage.
bool parse_encoding(std::string_view name, PduEncoding* encoding) {
  if (name == "json")
    *encoding = PduEncoding::kJson;
  else if (name == "bser" || name == "bser-v1")
    *encoding = PduEncoding::kBserV1;
  else if (name == "bser-v2")
    *encoding = PduEncoding::kBserV2;
  else
    return false;
  return true;
}

std::string encode(const PduValue& value, PduEncoding encoding, bool pretty) {
  std::string out;
  switch (encoding) {
    case PduEncoding::kJson:
      if (pretty)
        JsonCodec::EncodePretty(value, &out);
      else
        JsonCodec::Encode(value, &out);
      // In Watchman's JSON protocol a newline ends each PDU, so it is part of the request as well
      // as of the printed text. BSER PDUs carry their own length, and an extra byte after one
      // would be taken for the start of the next.
      out += '\n';
      break;
    case PduEncoding::kBserV1:
      BserCodec::EncodePdu(value, 1, 0, &out);
      break;
    case PduEncoding::kBserV2:
      BserCodec::EncodePdu(value, 2, 0, &out);
      break;
  }
  return out;
}

bool write_out(const std::string& bytes) {
  // Written by length and not as a C string, because BSER output may hold NUL bytes.
  return fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

bool read_input(std::string* text) {
  char buffer[65536];
  size_t got;
  // fread returns a short count both at the end of input and on an error, so the loop runs until
  // it gets 0 and ferror() then tells the two apart.
  while ((got = fread(buffer, 1, sizeof(buffer), stdin)) > 0)
    text->append(buffer, got);
  return !ferror(stdin);
}

// The command line's arguments as the command array: each a string, but a
// JSON object or array (a query) decoded.
bool build_command(const std::vector<std::string>& words, PduValue* command,
                   std::string* error) {
  *command = PduValue::Array();
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& word = words[i];
    // The first word stays a string even if it starts with a bracket, since it is the command's
    // name. For example, `query src {"fields":["name"]}` becomes two strings and an object. A
    // later word that starts with a bracket but does not decode fails the whole command.
    if (i > 0 && !word.empty() && (word[0] == '{' || word[0] == '[')) {
      PduValue value;
      if (JsonCodec::Decode(word, &value, error) != B_OK)
        return false;
      command->AddItem(std::move(value));
    } else {
      command->AddItem(PduValue::String(word));
    }
  }
  return true;
}

// Makes the path argument of a command that takes one absolute, as seen
// from here.
void resolve_path_argument(PduValue* command) {
  // Commands without an argument, such as `version`, and those whose second item is an object or
  // array pass through unchanged.
  if (command->CountItems() < 2 || !command->ItemAt(0).IsString() ||
      !command->ItemAt(1).IsString()) {
    return;
  }
  const std::string& name = command->ItemAt(0).StringValue();
  bool takesPath = false;
  for (const char* each : kPathCommands)
    takesPath = takesPath || name == each;
  if (!takesPath)
    return;
  std::string resolved;
  // The server is another process with its own working directory, so a relative path has to be
  // resolved before it is sent. If that fails, the path stays as typed and the server gets to
  // answer for it.
  if (platform::real_path(command->ItemAt(1).StringValue().c_str(),
                          &resolved) == B_OK) {
    command->ItemAt(1) = PduValue::String(resolved);
  }
}

// Reads PDUs from the server and prints each; the first one's error
// decides the exit status. With `persistent`, until the server ends.
int print_replies(int socket, const Options& options) {
  PduReader reader;
  int status = kExitOk;
  // True until the answer has been printed. Unilateral PDUs leave it true, so they neither end the
  // loop nor count as the answer.
  bool first = true;
  char buffer[65536];
  for (;;) {
    Pdu pdu;
    std::string error;
    // Buffered PDUs are drained before the socket is read again, because one read can bring
    // several. Reading first could block while a complete answer waits in the buffer. A status
    // other than B_OK and B_BAD_DATA is taken to mean that more bytes are needed.
    status_t next = reader.Next(&pdu, &error);
    if (next == B_OK) {
      // A subscription's PDU that comes before the answer is printed as
      // well; the answer is the first one that is not unilateral.
      const PduValue* unilateral = pdu.value.Find("unilateral");
      bool answer = unilateral == nullptr || !unilateral->IsTrue();
      // Only the answer can set the failure status. With --persistent the loop goes on after an
      // error, and the status is kept until the server closes the connection.
      if (answer && first && pdu.value.Find("error") != nullptr)
        status = kExitFailed;
      if (!write_out(encode(pdu.value, options.output, options.pretty)))
        return kExitFailed;
      // stdout is fully buffered when it is a pipe, so without this a subscriber would not see a
      // PDU until much later.
      fflush(stdout);
      if (answer)
        first = false;
      // If a unilateral PDU arrives and then the answer, the first pass leaves `first` true and
      // reads on; the second clears it and returns here unless --persistent was given.
      if (!first && !options.persistent)
        return status;
      continue;
    }
    if (next == B_BAD_DATA) {
      fprintf(stderr, "ostrevel-watchman: bad reply from %s: %s\n",
              options.socket.c_str(), error.c_str());
      return kExitFailed;
    }
    size_t got = 0;
    status_t read = platform::read_stream(socket, buffer, sizeof(buffer), &got);
    // A successful read of 0 bytes is the end of the stream. After the answer that is the normal
    // end of a persistent session; before it, or on a read error at any time, it is a failure.
    if (read != B_OK || got == 0) {
      if (first || read != B_OK) {
        fprintf(stderr,
                "ostrevel-watchman: the endpoint at %s ended the connection\n",
                options.socket.c_str());
        return kExitFailed;
      }
      return status;
    }
    reader.Append(std::string_view(buffer, got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  options.socket = default_socket();
  std::vector<std::string> words;
  for (int i = 1; i < argc; i++) {
    std::string_view argument = argv[i];
    auto value_of = [&](std::string_view name, std::string* value) {
      // Handles the NAME=VALUE form. For `--sockname=/tmp/s` the name has 10 characters, so the
      // first 11 are compared and the value starts at index 11. substr() shortens itself for a
      // shorter argument, which then just does not match.
      if (argument.substr(0, name.size() + 1) == std::string(name) + "=") {
        *value = std::string(argument.substr(name.size() + 1));
        return true;
      }
      // Handles the value as a separate word and moves the outer loop's `i` past it. If no word
      // follows, nothing is consumed and the argument ends up reported as an unknown option.
      if (argument == name && i + 1 < argc) {
        *value = argv[++i];
        return true;
      }
      return false;
    };
    std::string value;
    // Once the command's name is seen, everything after it belongs to the command, even words that
    // start with a dash. Options must therefore come first: in `subscribe src name {} -p` the `-p`
    // is sent to the server.
    if (!words.empty()) {
      words.push_back(std::string(argument));
    } else if (argument == "-h" || argument == "--help") {
      fputs(kUsage, stdout);
      return kExitOk;
    } else if (argument == "-v" || argument == "--version") {
      printf("ostrevel-watchman %s (Watchman 4.9.0's protocol)\n",
             OSTREVEL_VERSION);
      return kExitOk;
    } else if (argument == "-j" || argument == "--json-command") {
      options.fromInput = true;
    } else if (argument == "-p" || argument == "--persistent") {
      options.persistent = true;
    } else if (argument == "--no-pretty") {
      options.pretty = false;
    } else if (argument == "--no-spawn" || argument == "--no-local" ||
               argument == "--no-save-state") {
    } else if (value_of("--sockname", &value) || value_of("-U", &value)) {
      options.socket = value;
    } else if (value_of("--output-encoding", &value)) {
      if (!parse_encoding(value, &options.output)) {
        fprintf(stderr, "ostrevel-watchman: unknown encoding \"%s\"\n%s",
                value.c_str(), kUsage);
        return kExitUsage;
      }
    } else if (value_of("--server-encoding", &value)) {
      if (!parse_encoding(value, &options.server)) {
        fprintf(stderr, "ostrevel-watchman: unknown encoding \"%s\"\n%s",
                value.c_str(), kUsage);
        return kExitUsage;
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      fprintf(stderr, "ostrevel-watchman: unknown option \"%s\"\n%s",
              argv[i], kUsage);
      return kExitUsage;
    } else {
      words.push_back(std::string(argument));
    }
  }

  PduValue command;
  std::string error;
  // Standard input takes precedence: with -j, words on the command line are not looked at.
  if (options.fromInput) {
    std::string text;
    if (!read_input(&text) ||
        JsonCodec::Decode(text, &command, &error) != B_OK) {
      fprintf(stderr, "ostrevel-watchman: the command on standard input is "
                      "no JSON value: %s\n", error.c_str());
      return kExitUsage;
    }
  } else if (words.empty()) {
    fputs(kUsage, stderr);
    return kExitUsage;
  } else if (!build_command(words, &command, &error)) {
    fprintf(stderr, "ostrevel-watchman: bad JSON argument: %s\n",
            error.c_str());
    return kExitUsage;
  }
  // JSON from standard input can be any value, so its shape is checked here. The code below reads
  // item 0 as a string without checking again.
  if (!command.IsArray() || command.CountItems() == 0 ||
      !command.ItemAt(0).IsString()) {
    fprintf(stderr, "ostrevel-watchman: a command is an array that starts "
                    "with its name\n");
    return kExitUsage;
  }
  // Applies to commands from standard input too, so their relative paths are also taken from this
  // process's directory.
  resolve_path_argument(&command);

  // Answered here, as Watchman's command line answers it, so that a
  // client can find the socket before it connects.
  if (command.ItemAt(0).StringValue() == "get-sockname") {
    // Reports the socket chosen by the options, the environment or the default, without testing
    // that anything listens there.
    PduValue response = PduValue::Object();
    response.AppendField("version", PduValue::String("4.9.0"));
    response.AppendField("sockname", PduValue::ByteString(options.socket));
    response.AppendField("unix_domain", PduValue::ByteString(options.socket));
    return write_out(encode(response, options.output, options.pretty))
               ? kExitOk
               : kExitFailed;
  }

  platform::FileDescriptor socket;
  status_t connected = platform::connect_stream(options.socket.c_str(),
                                                &socket);
  if (connected != B_OK) {
    fprintf(stderr,
            "ostrevel-watchman: cannot reach the Watchman endpoint at %s: %s "
            "(is the ostrevel server running? it listens there unless "
            "started with --no-watchman)\n",
            options.socket.c_str(), platform::strerror(connected));
    return kExitFailed;
  }
  // Never pretty-printed, so a JSON request stays on one line, as the newline that ends it
  // requires.
  std::string request = encode(command, options.server, false);
  if (platform::write_stream_all(socket.Get(), request.data(),
                                 request.size()) != B_OK) {
    fprintf(stderr, "ostrevel-watchman: the endpoint at %s ended the "
                    "connection\n", options.socket.c_str());
    return kExitFailed;
  }
  return print_replies(socket.Get(), options);
}
