// Kernel services: ports, threads and semaphores.
//
// Ports connect processes of one user on one machine. A port is found by
// name within a namespace, the directory given by OSTREVEL_RUNTIME_DIR when
// set, else $XDG_RUNTIME_DIR/ostrevel, else /tmp/ostrevel-<uid>. The
// transport is described byte for byte in docs/ports.md.
//
// The calls of the kernel API that the rest of the system is written
// against (create_port, spawn_thread, acquire_sem_etc, system_time, ...)
// are global, with the names, signatures and status codes that API has
// always had, so that code written for it reads unchanged. Every call this
// layer adds to that API is in namespace platform, as is the rest of
// platform/; they are declared together at the end.
#ifndef PLATFORM_KERNEL_OS_H
#define PLATFORM_KERNEL_OS_H

#include <string>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

#define B_OS_NAME_LENGTH 32
#define B_INFINITE_TIMEOUT INT64_MAX

// Flags of the _etc calls.
enum {
  B_TIMEOUT = 0x8,           // relative timeout in microseconds
  B_RELATIVE_TIMEOUT = 0x8,
};

// Thread priorities.
enum {
  B_LOW_PRIORITY = 5,
  B_NORMAL_PRIORITY = 10,
  B_DISPLAY_PRIORITY = 15,
  B_URGENT_DISPLAY_PRIORITY = 20,
  B_REAL_TIME_DISPLAY_PRIORITY = 100,
  B_URGENT_PRIORITY = 110,
  B_REAL_TIME_PRIORITY = 120,
};

// The name of the environment variable that selects a port namespace.
#define OSTREVEL_RUNTIME_DIR_VARIABLE "OSTREVEL_RUNTIME_DIR"

// --- Ports ---------------------------------------------------------------
// A name is at most B_OS_NAME_LENGTH - 1 bytes; a longer one gives
// B_BAD_VALUE. Messages keep their boundaries; a body may be of any size the
// process can allocate.

// B_NAME_IN_USE when a live port of the namespace has `name`.
port_id create_port(int32 capacity, const char* name);
port_id find_port(const char* name);
status_t write_port(port_id port, int32 code, const void* buffer,
                    size_t bufferSize);
status_t write_port_etc(port_id port, int32 code, const void* buffer,
                        size_t bufferSize, uint32 flags, bigtime_t timeout);
// Returns the number of bytes copied (at most bufferSize; the rest of a
// longer message is dropped), or an error: B_INTERRUPTED when a signal ended
// the wait, B_BAD_PORT_ID once the port is deleted or unusable.
ssize_t read_port(port_id port, int32* code, void* buffer, size_t bufferSize);
ssize_t read_port_etc(port_id port, int32* code, void* buffer,
                      size_t bufferSize, uint32 flags, bigtime_t timeout);
// As write_port_etc and read_port_etc, for a message that carries a region
// of shared memory besides its body (at most 65536 bytes): `memory` is a
// descriptor of a region sealed against writes (platform::SharedMemory),
// which the reader gets as its own, in `*memory`; a message without one
// gives an invalid descriptor there.
status_t write_port_with_memory(port_id port, int32 code, const void* buffer,
                                size_t bufferSize, int memory, uint32 flags,
                                bigtime_t timeout);
ssize_t read_port_with_memory(port_id port, int32* code, void* buffer,
                              size_t bufferSize,
                              platform::FileDescriptor* memory, uint32 flags,
                              bigtime_t timeout);
// Blocks until a message is waiting and returns its body size.
ssize_t port_buffer_size(port_id port);
ssize_t port_buffer_size_etc(port_id port, uint32 flags, bigtime_t timeout);
// B_OK only if the port still existed. A reader blocked on the port, in this
// or another process, wakes with an error.
status_t delete_port(port_id port);

// --- Threads -------------------------------------------------------------

typedef int32 (*thread_func)(void* data);

// The new thread waits until resume_thread(). Names longer than the host
// allows are cut; the priority is accepted and recorded.
thread_id spawn_thread(thread_func function, const char* name, int32 priority,
                       void* data);
status_t resume_thread(thread_id thread);
// Returns once the thread has ended, with its function's return value; a
// thread never resumed is resumed first. The thread's id is freed then.
status_t wait_for_thread(thread_id thread, status_t* exitValue);
thread_id find_thread(const char* name);  // nullptr name: the calling thread

// --- Semaphores ----------------------------------------------------------
// Process-local counting semaphores.

sem_id create_sem(int32 count, const char* name);
status_t delete_sem(sem_id sem);
// B_INTERRUPTED when a signal ended the wait; B_BAD_SEM_ID once deleted.
status_t acquire_sem(sem_id sem);
status_t acquire_sem_etc(sem_id sem, int32 count, uint32 flags,
                         bigtime_t timeout);
status_t release_sem(sem_id sem);
status_t release_sem_etc(sem_id sem, int32 count, uint32 flags);
// The units available or, when none are, minus the number of waiters.
status_t get_sem_count(sem_id sem, int32* count);

// --- Time ----------------------------------------------------------------

// Monotonic, in microseconds: the clock that every deadline and interval
// of the system is measured on.
bigtime_t system_time();
// system_time() as of the host's last clock tick (a few milliseconds at
// most behind it), at a fraction of its cost: for a check made at every
// call against a bound of seconds.
bigtime_t system_time_coarse();

// --- Additions of this layer ---------------------------------------------

namespace platform {

// Timeouts longer than this (some 30 years) are waits without limit, as
// B_INFINITE_TIMEOUT is; it keeps the deadline arithmetic far from
// overflow.
constexpr bigtime_t kLongestTimeout = 1000000000000000LL;

// Whether an _etc call's relative `timeout` waits without limit.
inline bool is_endless_timeout(bigtime_t timeout) {
  return timeout > kLongestTimeout;
}

// Gives the calling thread its host name (ps -T shows it), cut to 15
// bytes: for a thread a service keeps for itself, which has no thread_id.
void name_own_thread(const char* name);

// The directory of the port namespace that this process selects now, the
// one find_port looks in: $OSTREVEL_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/ostrevel, else /tmp/ostrevel-<euid>.
std::string port_namespace_path();

// For a spawned thread that nobody will wait for: its record is freed when
// it ends (at once if it has ended). A later wait_for_thread() of it may
// give B_BAD_THREAD_ID.
status_t detach_thread(thread_id thread);

// B_OK while a live port has the id `port`: one of this process, or one of
// the namespace this process selects now whose owner lives. B_BAD_PORT_ID
// otherwise. Sends nothing.
status_t check_port(port_id port);

// Whether `port` was created by this process (and not yet deleted by it),
// live or deleted by another: false in a forked child for its parent's
// ports, which the child may neither read nor delete.
bool owns_port(port_id port);

// For a thread that sends large messages one after another, each read
// before the next is sent (the server's replies): makes ready now, while
// no reader waits, the memory of its next message body of up to `size`
// bytes that travels in a memfd, which the send would otherwise allocate.
// From the first call on, the thread also keeps each such body it sent
// until it sends the next one, so that the memory is given back here, not
// by the reader. Holds up to `size` bytes besides the body sent last; 0
// gives both back and ends the keeping.
void prepare_port_body(size_t size);

// Whether the namespace directory of `port`, a port of this process, is
// still reachable: its path still leads to the directory the port was made
// in, and that directory is still ours alone. B_ENTRY_NOT_FOUND when the
// path is gone, B_PERMISSION_DENIED when it leads elsewhere or the directory
// was opened to others, B_BAD_PORT_ID when `port` is not ours. `path`, when
// given, is set to the directory's path unless the result is
// B_BAD_PORT_ID.
status_t check_port_namespace(port_id port, std::string* path = nullptr);

// Copies of the socket of `port`, a port of this process, and of an
// O_PATH descriptor of its socket file, for a wait that watches the port
// beside other descriptors (PortChannelSet). B_BAD_PORT_ID when `port` is
// not a live port of ours. Messages are still read with read_port_*.
status_t duplicate_port_descriptors(port_id port,
                                    platform::FileDescriptor* socket,
                                    platform::FileDescriptor* file);

// For messages: the namespace directory this process selects now, with
// its owner and mode as they are now, as in
// "/run/user/1000/ostrevel (owner uid 1000, mode 0700)", or with
// "(missing)".
std::string describe_port_namespace();

}  // namespace platform

#endif  // PLATFORM_KERNEL_OS_H
