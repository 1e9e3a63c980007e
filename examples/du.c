/* du -s --apparent-size, asked of the server: the apparent size of each
 * tree given (the sizes of every node in it, the root included, a node of
 * several names counted once), in units of 1024 bytes rounded up.
 *
 *   ostrevel-du PATH...
 *
 * The server answers each tree in one request; a directory that cannot be
 * read is reported, and the sum goes on without it, as du does. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <ostrevel/ostrevel.h>

struct usage {
  uint64_t bytes;
  int failures;
};

static int add(const ostrevel_walk_entry* entry, void* context) {
  struct usage* usage = context;
  if (entry->status != ostrevel_ok) {
    fprintf(stderr, "ostrevel-du: cannot access '%s': %s\n", entry->path,
            ostrevel_status_text(entry->status));
    usage->failures++;
    return 0;
  }
  usage->bytes += (uint64_t)entry->record->size;
  if (entry->list_status != ostrevel_ok) {
    fprintf(stderr, "ostrevel-du: cannot read directory '%s': %s\n",
            entry->path, ostrevel_status_text(entry->list_status));
    usage->failures++;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || strcmp(argv[1], "--help") == 0) {
    fprintf(argc < 2 ? stderr : stdout, "usage: ostrevel-du PATH...\n");
    return argc < 2 ? 2 : 0;
  }
  ostrevel_client* client = ostrevel_client_new(ostrevel_default_timeout());
  int32_t error = client != NULL ? ostrevel_connect(client, NULL)
                                 : ostrevel_no_memory;
  if (error != ostrevel_ok) {
    char directory[4096];
    ostrevel_runtime_directory(directory, sizeof(directory));
    fprintf(stderr, "ostrevel-du: cannot reach the server in %s: %s\n",
            directory, ostrevel_status_text(error));
    ostrevel_client_free(client);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; i++) {
    struct usage usage = {0, 0};
    error = ostrevel_walk(client, argv[i], ostrevel_walk_unique_nodes, add,
                          &usage);
    if (error != ostrevel_ok) {
      fprintf(stderr, "ostrevel-du: %s: %s\n", argv[i],
              ostrevel_status_text(error));
      status = 2;
      continue;
    }
    if (usage.failures > 0)
      status = status > 1 ? status : 1;
    printf("%llu\t%s\n", (unsigned long long)((usage.bytes + 1023) / 1024),
           argv[i]);
  }
  ostrevel_client_free(client);
  return status;
}
