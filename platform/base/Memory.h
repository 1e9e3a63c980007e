// The process's heap as the host's allocator keeps it.
#ifndef PLATFORM_BASE_MEMORY_H
#define PLATFORM_BASE_MEMORY_H

namespace platform {

// Gives the free memory of the heap back to the system: the allocator
// keeps what a burst freed (a drained backlog of notifications) for the
// process otherwise.
void release_free_memory();

}  // namespace platform

#endif  // PLATFORM_BASE_MEMORY_H
