// find ROOT -newer REFERENCE, asked of the server: every path under ROOT,
// ROOT included, whose modification time is later than REFERENCE's, to the
// nanosecond, one a line.
//
//   ostrevel-find-newer ROOT REFERENCE
#include <cstdio>
#include <cstring>

#include <ostrevel/Client.h>

// Exit status is 0 when the whole tree was compared, 1 when REFERENCE or some entry could not be
// read, and 2 for bad usage, an unreachable server or a failed walk.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ostrevel-find-newer ROOT REFERENCE\n");
    return 2;
  }
  ostrevel::Client client;
  ostrevel::status_t error = client.Connect();
  if (error != ostrevel::kOk) {
    std::fprintf(stderr, "ostrevel-find-newer: cannot reach the server in "
                 "%s: %s\n", ostrevel::runtime_directory().c_str(),
                 ostrevel::status_text(error));
    return 2;
  }
  // Fetched once, before the walk, so that all entries are compared with the same time.
  ostrevel::FullStatRecord reference;
  error = client.GetFull(argv[2], &reference);
  if (error != ostrevel::kOk) {
    std::fprintf(stderr, "ostrevel-find-newer: '%s': %s\n", argv[2],
                 ostrevel::status_text(error));
    return 1;
  }
  int status = 0;
  error = client.Walk(argv[1], [&](const ostrevel::WalkEntry& entry) {
    // Such an entry is reported and left before its record is looked at; the walk goes on, and
    // only the exit status remembers it.
    if (entry.status != ostrevel::kOk) {
      std::fprintf(stderr, "ostrevel-find-newer: '%s': %s\n",
                   entry.path.c_str(), ostrevel::status_text(entry.status));
      status = 1;
      return ostrevel::Client::kWalkContinue;
    }
    // Strictly later: an entry with exactly the reference's time is not printed.
    if (entry.record.mtime > reference.mtime)
      std::printf("%s\n", entry.path.c_str());
    // Checked after the comparison, because a directory that cannot be listed still has its own
    // time and may already have been printed.
    if (entry.listStatus != ostrevel::kOk) {
      std::fprintf(stderr, "ostrevel-find-newer: '%s': %s\n",
                   entry.path.c_str(),
                   ostrevel::status_text(entry.listStatus));
      status = 1;
    }
    return ostrevel::Client::kWalkContinue;
  });
  // Overrides a 1 set by the callback; paths printed before the failure stay printed.
  if (error != ostrevel::kOk) {
    std::fprintf(stderr, "ostrevel-find-newer: %s: %s\n", argv[1],
                 ostrevel::status_text(error));
    return 2;
  }
  return status;
}
