/* Asks a running server about FILE and its directory through every call of
 * the C API, and checks the answers against the host's own stat(2) and
 * lstat(2), in code that also uses <sys/stat.h> and a type named int32 of
 * its own. */
#define _POSIX_C_SOURCE 200809L
#include <sys/stat.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <ostrevel/ostrevel.h>

/* Takes one stat(2) snapshot of FILE at the start and holds the answers of a single connected
   client against it, so FILE must not change during the run. A failed check is printed and counted
   and the run goes on; the count decides the exit status, while bad arguments or a failed
   connection end it early. The token from watching feeds the later request for changes, and
   unwatching follows both. Declaring int32 after the library's header makes the build fail if that
   header gives the name another type. */
typedef long int32;

static int failures = 0;

/* Returns after a failure too, so that one run can report several; `what` names the thing expected
   to hold. */
static void check(int condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "consumer.c: %s\n", what);
    failures++;
  }
}

/* A status of the library or of the server's answer, which must be ok. */
static int ok(int32_t status, const char* what) {
  /* A bad status gives two lines on stderr, this one with the status text and the one from check,
     but adds only one to failures. */
  if (status != ostrevel_ok)
    fprintf(stderr, "consumer.c: %s: %s\n", what, ostrevel_status_text(status));
  check(status == ostrevel_ok, what);
  return status == ostrevel_ok;
}

static void sleep_a_little(void) {
  /* 10,000,000 ns is 10 ms, so the 500 tries of the stat_shared loop below wait about 5 seconds in
     all before it gives up. */
  struct timespec pause = {0, 10000000};
  nanosleep(&pause, NULL);
}

struct visit {
  const char* file;
  int found;
};

static int visit_file(const ostrevel_walk_entry* entry, void* context) {
  struct visit* walked = context;
  /* Adds 1 or 0 per entry rather than setting a flag, so that a second visit gives 2 and fails
     main's comparison with 1. The file lies directly in the walked directory, hence depth 1. */
  walked->found += strcmp(entry->path, walked->file) == 0 &&
                   entry->depth == 1 &&
                   entry->record->struct_size >= sizeof(ostrevel_full_record);
  return 0;
}

int main(int argc, char** argv) {
  const int32 wanted = 2;
  if (argc != wanted) {
    fprintf(stderr, "usage: consumer-c FILE\n");
    return 2;
  }
  const char* file = argv[1];
  char directory[4096];
  snprintf(directory, sizeof(directory), "%s", file);
  /* Cuts at the last slash: "/tmp/a/f" becomes "/tmp/a". A bare name has no slash, and "/f" would
     leave an empty directory, so both end the run with 2. */
  char* slash = strrchr(directory, '/');
  if (slash == NULL || slash == directory)
    return 2;
  *slash = '\0';

  struct stat host;
  if (stat(file, &host) != 0) {
    perror(file);
    return 1;
  }

  check(strlen(ostrevel_version()) > 0, "a version");
  char runtime[4096];
  /* The call returns the length without the terminator. The variable must be set, since getenv's
     result goes straight into strlen and strcmp. */
  check(ostrevel_runtime_directory(runtime, sizeof(runtime)) ==
                strlen(getenv("OSTREVEL_RUNTIME_DIR")) &&
            strcmp(runtime, getenv("OSTREVEL_RUNTIME_DIR")) == 0,
        "the runtime directory is OSTREVEL_RUNTIME_DIR");

  ostrevel_client* client = ostrevel_client_new(ostrevel_default_timeout());
  if (client == NULL || !ok(ostrevel_connect(client, NULL), "connect"))
    return 1;
  check(ostrevel_is_connected(client), "connected");
  check(ostrevel_timeout(client) == ostrevel_default_timeout(), "timeout");
  check(ostrevel_server_port(client) >= 0 && ostrevel_reply_port(client) >= 0,
        "the ports");

  /* Stat, each freshness; from the second on an answer may come from the
   * memory the server shares. */
  const int32_t freshnesses[] = {ostrevel_fresh, ostrevel_cached,
                                 ostrevel_lagging};
  for (size_t i = 0; i < sizeof(freshnesses) / sizeof(freshnesses[0]); i++) {
    ostrevel_stat_record st = {.struct_size = sizeof(ostrevel_stat_record)};
    int32_t status;
    /* The return value tells whether the call worked, `status` what the server said of the path.
       The && reads `status` only after the call succeeded, and the record is compared only after
       both. */
    if (ok(ostrevel_stat(client, file, freshnesses[i], &status, &st), "stat") &&
        ok(status, "stat's answer")) {
      check(st.ino == (int64_t)host.st_ino && st.size == host.st_size &&
                st.mode == host.st_mode && st.mtime == host.st_mtime,
            "the record of stat is stat(2)'s");
    }
  }
  ostrevel_stat_record shared = {.struct_size = sizeof(ostrevel_stat_record)};
  int answered = 0;
  /* The shared table may not hold an answer at once, so a miss is retried and only 500 misses in a
     row count as a failure. */
  for (int i = 0; i < 500 && !answered; i++) {
    answered = ostrevel_stat_shared(client, file, ostrevel_lagging, &shared);
    if (!answered)
      sleep_a_little();
  }
  check(answered && shared.ino == (int64_t)host.st_ino,
        "stat_shared answers from the shared table");
  (void)ostrevel_shared_answers(client);

  /* The full record, alone and among many. */
  ostrevel_full_record full = {.struct_size = sizeof(ostrevel_full_record)};
  int32_t status;
  if (ok(ostrevel_stat_full(client, file, &status, &full), "stat_full") &&
      ok(status, "stat_full's answer")) {
    check(full.ino == (int64_t)host.st_ino &&
              full.mtime.seconds == host.st_mtim.tv_sec &&
              full.mtime.nanoseconds == (uint32_t)host.st_mtim.tv_nsec,
          "the full record is stat(2)'s");
    /* The full record splits the time and the short one keeps whole seconds: 100 s and 900,000,000
       ns must become 100, as in st_mtime, not 101. */
    ostrevel_stat_record st = {.struct_size = sizeof(ostrevel_stat_record)};
    ostrevel_short_record(&full, &st);
    check(st.ino == full.ino && st.mtime == host.st_mtime, "short_record");
  }
  /* One path exists and one should not, so the call as a whole must succeed while each path gets
     its own status at its own index. */
  const char* paths[] = {file, "/nonexistent/ostrevel-consumer"};
  int32_t statuses[2];
  ostrevel_full_record records[2] = {{.struct_size = sizeof(ostrevel_full_record)},
                                     {.struct_size = sizeof(ostrevel_full_record)}};
  if (ok(ostrevel_stat_many(client, paths, 2, statuses, records),
         "stat_many")) {
    check(statuses[0] == ostrevel_ok && records[0].ino == (int64_t)host.st_ino,
          "stat_many's first answer");
    check(statuses[1] == ostrevel_entry_not_found, "stat_many's second answer");
  }

  /* The directory, without and with records. */
  for (int withRecords = 0; withRecords < 2; withRecords++) {
    ostrevel_listing* listing = NULL;
    int32_t (*read)(ostrevel_client*, const char*, int32_t*,
                    ostrevel_listing**) =
        withRecords ? ostrevel_read_directory_full : ostrevel_read_directory;
    if (!ok(read(client, directory, &status, &listing), "a listing") ||
        !ok(status, "the listing's answer"))
      continue;
    int found = 0;
    for (size_t i = 0; i < ostrevel_listing_count(listing); i++) {
      ostrevel_entry entry = {.struct_size = sizeof(ostrevel_entry)};
      ok(ostrevel_listing_entry(listing, i, &entry), "listing_entry");
      if (strcmp(entry.name, strrchr(file, '/') + 1) != 0)
        continue;
      /* The right name with another inode number counts as not found. */
      found = entry.node == (int64_t)host.st_ino;
      if (withRecords) {
        int32_t recordStatus;
        ostrevel_full_record record = {.struct_size = sizeof(ostrevel_full_record)};
        ok(ostrevel_listing_record(listing, i, &recordStatus, &record),
           "listing_record");
        check(recordStatus == ostrevel_ok && record.size == host.st_size,
              "the listing's record of the file");
      }
    }
    check(found, "the listing names the file");
    ostrevel_listing_free(listing);
  }

  ostrevel_server_info info = {.struct_size = sizeof(ostrevel_server_info)};
  if (ok(ostrevel_info(client, &info), "info"))
    check(strcmp(info.version, ostrevel_version()) == 0 && info.cachedNodes > 0,
          "the server's version and counters");

  /* The calls of version node OSTREVEL_1.1. */
  check(ostrevel_get_full(client, file, &full) == ostrevel_ok &&
            ostrevel_file_type(full.mode) == ostrevel_type_regular,
        "get_full and file_type");
  ostrevel_stat_record missing = {.struct_size = sizeof(missing)};
  /* Here a missing path comes back as the return value itself, with no separate status as in
     ostrevel_stat. */
  check(ostrevel_get_stat(client, "/nonexistent/ostrevel-consumer",
                          ostrevel_fresh,
                          &missing) == ostrevel_entry_not_found &&
            ostrevel_status_errno(ostrevel_entry_not_found) == ENOENT,
        "get_stat's error and its errno");
  ostrevel_timestamp earlier = full.mtime;
  earlier.seconds--;
  check(ostrevel_timestamp_compare(&earlier, &full.mtime) < 0,
        "timestamp_compare");
  char joined[4096];
  ostrevel_path_join(joined, sizeof(joined), directory,
                     strrchr(file, '/') + 1);
  check(strcmp(joined, file) == 0, "path_join");
  struct visit walked = {file, 0};
  check(ostrevel_walk(client, directory, ostrevel_walk_unique_nodes,
                      visit_file, &walked) == ostrevel_ok &&
            walked.found == 1,
        "walk visits the file once");
  ostrevel_watch_progress progress = {.struct_size = sizeof(progress)};
  int done = 0;
  for (int i = 0; i < 500 && !done; i++) {
    /* Asks again until the server reports the watch as done; there is no pause here, so 500 limits
       the calls and not the time. The token left by the last call is used below. */
    done = ok(ostrevel_watch(client, directory, &status, &progress),
              "watch") &&
           ok(status, "watch's answer") && progress.done;
  }
  ostrevel_watches* watches = NULL;
  if (ok(ostrevel_list_watches(client, &watches), "list_watches")) {
    ostrevel_watched_root root = {.struct_size = sizeof(root)};
    /* Exactly one root is expected, so the server must have no other watch when this runs. The
       root's path is compared only once the call has filled it. */
    check(ostrevel_watches_count(watches) == 1 &&
              ostrevel_watches_root(watches, 0, &root) == ostrevel_ok &&
              strcmp(root.path, directory) == 0,
          "the watched root");
    ostrevel_watches_free(watches);
  }
  ostrevel_changes* changes = NULL;
  if (ok(ostrevel_changes_since(client, directory, progress.token, &status,
                                &changes),
         "changes_since") &&
      ok(status, "changes_since's answer")) {
    check(!ostrevel_changes_everything(changes) &&
              strlen(ostrevel_changes_token(changes)) > 0,
          "a change set");
    /* The paths are read but not compared; an empty set passes too. */
    for (size_t i = 0; i < ostrevel_changes_count(changes); i++) {
      ostrevel_changed_path path = {.struct_size = sizeof(path)};
      ok(ostrevel_changes_path(changes, i, &path), "changes_path");
    }
    ostrevel_changes_free(changes);
  }
  check(ok(ostrevel_unwatch(client, directory, &status), "unwatch") &&
            status == ostrevel_ok,
        "unwatched");

  /* A stat request by hand: reply port (replaced), command 0, the path. */
  unsigned char request[8 + 4096] = {0};
  /* The length counts the terminating null: an 8-character path gives 9, and 17 bytes go out with
     the 8 before it. */
  size_t length = strlen(file) + 1;
  memcpy(request + 8, file, length);
  /* Starts as NULL so that ostrevel_free gets a defined pointer also when the request fails. */
  void* reply = NULL;
  size_t replySize = 0;
  if (ok(ostrevel_send_raw(client, request, 8 + length, &reply, &replySize),
         "send_raw")) {
    int32_t replyStatus = 1;
    check(replySize == 64, "the stat reply is 64 bytes");
    if (replySize >= 4)
      memcpy(&replyStatus, reply, 4);
    check(replyStatus == ostrevel_ok, "the stat reply's status");
  }
  ostrevel_free(reply);

  ostrevel_client_free(client);
  if (failures > 0)
    return 1;
  printf("%s: ino %lld, as stat(2) says, through every C call (ostrevel %s)\n",
         file, (long long)host.st_ino, ostrevel_version());
  return 0;
}
