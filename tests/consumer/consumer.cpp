// Stats a path through a running server and checks the answer against the
// host's own stat(2), in code that also uses <sys/stat.h> (whose st_mtime is
// a macro) and a type named int32 of its own.
#include <sys/stat.h>

#include <cstdio>

#include <ostrevel/Client.h>

typedef long int32;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer PATH\n");
    return 2;
  }
  const int32 wanted = 1;
  if (wanted != 1)
    return 2;

  struct stat host;
  if (stat(argv[1], &host) != 0) {
    std::perror(argv[1]);
    return 1;
  }

  ostrevel::Client client;
  ostrevel::status_t error = client.Connect();
  if (error != ostrevel::kOk) {
    std::fprintf(stderr, "cannot reach the server: %s\n",
                 ostrevel::status_text(error));
    return 1;
  }
  ostrevel::status_t status;
  ostrevel::StatRecord record;
  error = client.Stat(argv[1], &status, &record);
  if (error != ostrevel::kOk || status != ostrevel::kOk) {
    std::fprintf(stderr, "stat %s: %s\n", argv[1],
                 ostrevel::status_text(error != ostrevel::kOk ? error
                                                              : status));
    return 1;
  }
  if (record.mtime != host.st_mtime || record.ino != long(host.st_ino) ||
      record.size != host.st_size || record.mode != host.st_mode) {
    std::fprintf(stderr, "%s: the server's record differs from stat(2)\n",
                 argv[1]);
    return 1;
  }
  std::printf("%s: ino %lld mtime %lld, as stat(2) says (ostrevel %s)\n",
              argv[1], static_cast<long long>(record.ino),
              static_cast<long long>(record.mtime), ostrevel::version());
  return 0;
}
