// The sockets through which a process writes to ports, its own and those of
// other processes: one per destination port, connected to it and kept for
// the next message, the least recently used closed first beyond a bound.
//
// A kept connection is used only while it leads to the port that holds the
// id now: before each message the port's socket file must still have its
// name, which one fstat of an O_PATH descriptor of that file tells without a
// path lookup. A port deleted by its owner or by another process, or whose
// owner died, therefore gives B_BAD_PORT_ID exactly as a fresh lookup
// would, and a port that took the id over later is reached through a new
// connection, never through the old one.
//
// A new connection is made only while the namespace directory still passes
// the checks it was opened with (PortDirectory::Recheck), and only to a
// socket file of our own user: what is written to a port never reaches a
// socket that another user bound in its place.
//
// A process out of descriptors still sends: it closes its kept connections
// and gives back its DescriptorReserve for the message, and takes the
// reserve again after it.
//
// A message never waits on a kept socket. When the port's queue or the
// socket's own send buffer is full, the message goes through a socket of
// its own, as a writer without connections would send it, so a full port
// holds up only the writer that waits for it.
#ifndef PLATFORM_KERNEL_PORT_CONNECTIONS_H
#define PLATFORM_KERNEL_PORT_CONNECTIONS_H

#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/kernel/PortDirectory.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class PortConnections {
 public:
  // REQUIRES: capacity > 0.
  explicit PortConnections(size_t capacity);
  PortConnections(const PortConnections&) = delete;
  PortConnections& operator=(const PortConnections&) = delete;

  // The connections of this process. Made on first use and never
  // destroyed: a thread may still write while the process exits.
  static PortConnections& Default();

  // The bound of Default().
  static constexpr size_t kDefaultCapacity = 64;

  // Sends one message to port `id` of `directory`. `timeout` is in
  // microseconds: negative waits while the port is full, 0 gives
  // B_WOULD_BLOCK at once, a positive one B_TIMED_OUT when it passes.
  // B_BAD_PORT_ID when no live port has the id; B_PERMISSION_DENIED or
  // B_ENTRY_NOT_FOUND when a new connection is needed and the directory
  // fails its checks, B_PERMISSION_DENIED when the port's socket file is
  // not ours. A descriptor `memory` (not negative) goes along for the
  // reader to keep (send_port_message_with_memory).
  status_t Send(const std::shared_ptr<const PortDirectory>& directory,
                port_id id, int32 code, const void* buffer, size_t size,
                bigtime_t timeout, int memory = -1);

  // Closes the connection to port `id` of `directory`, if one is kept.
  void Forget(const PortDirectory* directory, port_id id);

  // The number of connections kept.
  size_t Count() const;

 private:
  struct Connection {
    FileDescriptor socket;  // connected to the port
    FileDescriptor file;    // O_PATH: the port's socket file
  };

  struct Key {
    const PortDirectory* directory;
    port_id id;
    bool operator==(const Key& other) const {
      return directory == other.directory && id == other.id;
    }
  };

  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<const void*>()(key.directory) ^
             (static_cast<size_t>(key.id) * 0x9e3779b97f4a7c15ull);
    }
  };

  // Holds the directory so that its address, the key, is not reused while
  // the slot lives.
  struct Slot {
    Key key;
    std::shared_ptr<const PortDirectory> directory;
    std::shared_ptr<Connection> connection;
  };

  typedef std::list<Slot> Slots;

  // Send without the fallback for a process out of descriptors.
  status_t _Send(const std::shared_ptr<const PortDirectory>& directory,
                 port_id id, int32 code, const void* buffer, size_t size,
                 bigtime_t timeout, int memory);
  // Closes every kept connection.
  void _CloseAll();

  // The kept connection to `id`, or a new one (*fresh then), which is kept
  // unless another thread kept one first.
  status_t _Get(const std::shared_ptr<const PortDirectory>& directory,
                port_id id, std::shared_ptr<Connection>* connection,
                bool* fresh);
  // Drops the slot of `key` if it still holds `connection`.
  void _Drop(const Key& key, const Connection* connection);
  // Sends through a socket made for this one message.
  status_t _SendAlone(const Connection& connection, int32 code,
                      const void* buffer, size_t size, bigtime_t timeout,
                      int memory, FileDescriptor* body);
  // One send on `socket`: with `memory` attached when it is not negative,
  // else as send_port_message.
  static status_t _SendOn(int socket, const PortAddress* to, int32 code,
                          const void* buffer, size_t size, bigtime_t timeout,
                          int memory, FileDescriptor* body);
  // A forked child inherits copies of its parent's descriptors; it keeps
  // none of them. Returns the slots to close once the lock is released.
  Slots _TakeAllIfForked() REQUIRES(fLock);

  const size_t fCapacity;
  mutable Mutex fLock;
  pid_t fProcess GUARDED_BY(fLock) = 0;
  Slots fSlots GUARDED_BY(fLock);  // the most recently used first
  std::unordered_map<Key, Slots::iterator, KeyHash> fIndex GUARDED_BY(fLock);
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_CONNECTIONS_H
