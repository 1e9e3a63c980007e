// Ports on Unix datagram sockets. A port is a SOCK_DGRAM socket bound in the
// namespace directory (PortDirectory) and owned by the process that created
// it: only that process reads it; any process of the same user writes to it
// or deletes it. The transport is described byte for byte in docs/ports.md.
#include "platform/kernel/OS.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/PortConnections.h"
#include "platform/kernel/PortDatagram.h"
#include "platform/kernel/PortMessage.h"
#include "platform/base/FileDescriptor.h"
#include "platform/base/Mutex.h"
#include "platform/base/MutexLock.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/kernel/PortDirectory.h"
#include "platform/base/Seams.h"

using platform::PortConnections;
using platform::PortDatagram;
using platform::FileDescriptor;
using platform::PortDirectory;

namespace {

// The socket of a port that this process created.
class OwnedSocket {
 public:
  // `file` is an O_PATH descriptor of the socket file that `socket` is
  // bound to.
  OwnedSocket(FileDescriptor socket, FileDescriptor file)
      : fSocket(std::move(socket)), fFile(std::move(file)) {}

  int Get() const { return fSocket.Get(); }
  bool IsDeleted() const { return fDeleted.load(); }
  int File() const { return fFile.Get(); }

  // Whether the port's socket file lost its name: another process deleted
  // the port.
  bool IsUnlinked() const { return !PortDirectory::HasName(fFile.Get()); }

  // Wakes every reader of this process at once: a blocked recvmsg returns
  // 0, and every later one too. The descriptor stays open until the last
  // reader lets go, so it is never closed under a reader's feet.
  void ShutDown() {
    fDeleted = true;
    shutdown(fSocket.Get(), SHUT_RDWR);
  }

 private:
  FileDescriptor fSocket;
  FileDescriptor fFile;
  std::atomic<bool> fDeleted{false};
};

struct OwnedPort {
  pid_t owner = 0;  // a forked child does not own its parent's ports
  // The user whose datagrams are messages: the one who created the port,
  // who also owns its directory.
  uid_t user = 0;
  std::string name;
  // Identity of the bound socket file: another file under the port's id
  // means that another process deleted the port.
  dev_t device = 0;
  ino_t node = 0;
  std::shared_ptr<const PortDirectory> directory;
  // Null once another process has deleted the port; the entry then only
  // makes the owner's own delete_port fail.
  std::shared_ptr<OwnedSocket> socket;
};

// What a reader holds while it waits, without the table's lock.
struct PortHandle {
  port_id id = 0;
  uid_t user = 0;
  std::shared_ptr<OwnedSocket> socket;
};

platform::Mutex sPortsLock;
std::unordered_map<port_id, OwnedPort> sPorts GUARDED_BY(sPortsLock);
// Ids being bound by create_port; no other thread of ours may take them.
std::unordered_set<port_id> sReservedIds GUARDED_BY(sPortsLock);

// True (and *handle set) for a live port of this process.
bool find_owned_port(port_id id, PortHandle* handle) {
  platform::MutexLock guard(sPortsLock);
  auto found = sPorts.find(id);
  if (found == sPorts.end() ||
      found->second.owner != platform::port_process() ||
      found->second.socket == nullptr) {
    return false;
  }
  handle->id = id;
  handle->user = found->second.user;
  handle->socket = found->second.socket;
  return true;
}

bool deleted_elsewhere(const PortHandle& handle) {
  return handle.socket->IsUnlinked();
}

void forget_deleted_port(const PortHandle& handle) {
  {
    platform::MutexLock guard(sPortsLock);
    auto found = sPorts.find(handle.id);
    if (found != sPorts.end() && found->second.socket == handle.socket)
      found->second.socket.reset();
  }
  handle.socket->ShutDown();
}

// A deadline from the flags and timeout of an _etc call.
class Wait {
 public:
  Wait(uint32 flags, bigtime_t timeout) {
    fEndless = (flags & B_TIMEOUT) == 0 ||
               platform::is_endless_timeout(timeout);
    fTimeout = timeout > 0 ? timeout : 0;
    fDeadline = fEndless ? 0 : system_time() + fTimeout;
  }

  bool IsEndless() const { return fEndless; }
  // The timeout for a sender: negative for endless.
  bigtime_t SendTimeout() const { return fEndless ? -1 : fTimeout; }
  bigtime_t Remaining() const { return fDeadline - system_time(); }
  status_t Expired() const {
    return fTimeout == 0 ? B_WOULD_BLOCK : B_TIMED_OUT;
  }

 private:
  bool fEndless;
  bigtime_t fTimeout;
  bigtime_t fDeadline;
};

// Receives the next message of our user into *datagram, waiting as `wait`
// allows; with MSG_PEEK in `flags` the message stays queued. Datagrams that
// are rejected are dropped and the wait goes on.
status_t receive_message(const PortHandle& handle, const Wait& wait,
                         int flags, PortDatagram* datagram) {
  int socket = handle.socket->Get();
  for (;;) {
    if (handle.socket->IsDeleted())
      return B_BAD_PORT_ID;
    status_t status = datagram->Receive(socket, flags | MSG_DONTWAIT,
                                        handle.user);
    if (status == B_WOULD_BLOCK) {
      // The queue is empty. A deleter that found it full could leave no
      // notice; the missing socket file tells instead.
      if (deleted_elsewhere(handle)) {
        forget_deleted_port(handle);
        return B_BAD_PORT_ID;
      }
      if (!wait.IsEndless()) {
        bigtime_t remaining = wait.Remaining();
        if (remaining <= 0)
          return wait.Expired();
        status = platform::wait_for_port_datagram(socket, remaining);
        if (status != B_OK)
          return status;
        continue;
      }
      // EINTR is not retried: a signal ends the wait with B_INTERRUPTED.
      status = datagram->Receive(socket, flags, handle.user);
    }
    if (status != B_OK)
      return status;
    if (handle.socket->IsDeleted())
      return B_BAD_PORT_ID;

    switch (datagram->GetKind()) {
      case PortDatagram::kMessage:
        return B_OK;
      case PortDatagram::kShutDown:
        return B_BAD_PORT_ID;
      case PortDatagram::kDeleted:
        // Believed only when the socket file is gone: the deleter removes
        // it before it sends the notice.
        if (deleted_elsewhere(handle)) {
          forget_deleted_port(handle);
          return B_BAD_PORT_ID;
        }
        break;
      case PortDatagram::kRejected:
        break;
    }
    if ((flags & MSG_PEEK) != 0) {
      PortDatagram dropped;
      dropped.Receive(socket, MSG_DONTWAIT, handle.user);
    }
  }
}

port_id random_id() {
  uint32 value;
  if (getrandom(&value, sizeof(value), GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof(value))) {
    value = static_cast<uint32>(system_time()) * 2654435761u ^
            static_cast<uint32>(getpid());
  }
  return static_cast<port_id>(value % INT32_MAX) + 1;
}

// Binds `socket` under a free id. Ids are drawn at random so that the id of
// a deleted port is not soon given to another one: a late reply to it would
// reach a stranger. REQUIRES: the namespace lock.
status_t bind_new_id(const PortDirectory& directory, int socket,
                     port_id* id) {
  for (int attempt = 0; attempt < 1000; attempt++) {
    port_id candidate = random_id();
    {
      platform::MutexLock guard(sPortsLock);
      if (sPorts.count(candidate) != 0 || sReservedIds.count(candidate) != 0)
        continue;
      sReservedIds.insert(candidate);
    }
    status_t status = directory.Bind(socket, candidate);
    if (status == B_NAME_IN_USE) {
      FileDescriptor probe;
      if (directory.Connect(candidate, &probe) == B_BAD_PORT_ID) {
        // The file's owner is gone without deleting its port.
        directory.RemovePort(candidate);
        status = directory.Bind(socket, candidate);
      }
    }
    if (status == B_OK) {
      *id = candidate;
      return B_OK;
    }
    {
      platform::MutexLock guard(sPortsLock);
      sReservedIds.erase(candidate);
    }
    if (status != B_NAME_IN_USE)
      return status;
  }
  return B_NO_MORE_PORTS;
}

bool valid_name_length(const char* name) {
  return strnlen(name, B_OS_NAME_LENGTH) < B_OS_NAME_LENGTH;
}

// The namespace that the environment selects, kept open for the process.
struct CurrentNamespace {
  platform::Mutex lock;
  pid_t process GUARDED_BY(lock) = 0;
  std::shared_ptr<const PortDirectory> directory GUARDED_BY(lock);
};

// Never destroyed: a thread may still use ports while the process exits.
CurrentNamespace& current_namespace() {
  static CurrentNamespace* sCurrent = new CurrentNamespace;
  return *sCurrent;
}

// The namespace directory that the environment selects now, opened once
// and kept: opened again when the selection changes and in a forked child
// (which may have become another user). With `recheck` the kept one is
// also opened again when its path no longer leads to it or it is no longer
// ours alone; writes skip that lookup. A failure is not kept. A missing
// directory gives `missing`, or is made when `create` is set.
status_t current_directory(bool create, bool recheck, status_t missing,
                           std::shared_ptr<const PortDirectory>* result) {
  CurrentNamespace& current = current_namespace();
  std::shared_ptr<const PortDirectory> kept;
  {
    platform::MutexLock guard(current.lock);
    if (current.process == platform::port_process() &&
        current.directory != nullptr &&
        PortDirectory::IsCurrentPath(current.directory->Path())) {
      kept = current.directory;
    }
  }
  if (kept != nullptr && (!recheck || kept->Recheck() == B_OK)) {
    *result = std::move(kept);
    return B_OK;
  }

  auto directory = std::make_shared<PortDirectory>();
  status_t status = directory->Open(PortDirectory::CurrentPath(), create);
  std::shared_ptr<const PortDirectory> dropped;
  {
    platform::MutexLock guard(current.lock);
    if (status == B_OK || current.directory == kept) {
      dropped = std::move(current.directory);
      current.directory = nullptr;
    }
    if (status == B_OK) {
      current.directory = directory;
      current.process = platform::port_process();
    }
  }
  if (status != B_OK)
    return status == B_ENTRY_NOT_FOUND ? missing : status;
  *result = std::move(directory);
  return B_OK;
}

}  // namespace

port_id create_port(int32 capacity, const char* name) {
  status_t failure;
  if (platform::should_fail(platform::Call::kCreatePort, &failure))
    return failure;
  // The kernel, not the capacity, bounds the queue; see docs/ports.md.
  if (capacity <= 0 || (name != nullptr && !valid_name_length(name)))
    return B_BAD_VALUE;

  std::shared_ptr<const PortDirectory> directory;
  status_t status = current_directory(true, true, B_ENTRY_NOT_FOUND,
                                      &directory);
  if (status != B_OK)
    return status;
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsValid())
    return platform::status_from_errno(errno);
  // Every datagram then carries its sender's credentials, which are
  // checked against ours before anything is delivered.
  int on = 1;
  if (setsockopt(socket.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0)
    return platform::status_from_errno(errno);

  OwnedPort port;
  port.owner = platform::port_process();
  port.user = geteuid();
  port.name = name != nullptr ? name : "";
  port.directory = directory;
  FileDescriptor file;
  port_id id;
  {
    PortDirectory::Lock lock(*directory);
    status = bind_new_id(*directory, socket.Get(), &id);
    if (status != B_OK)
      return status;
    status = directory->Identity(id, &port.device, &port.node);
    if (status == B_OK)
      status = directory->OpenSocketFile(id, &file);
    if (status == B_OK && !port.name.empty())
      status = directory->LinkName(port.name.c_str(), id);
    if (status != B_OK)
      directory->UnlinkSocket(id);
  }

  platform::MutexLock guard(sPortsLock);
  sReservedIds.erase(id);
  if (status != B_OK)
    return status;
  port.socket = std::make_shared<OwnedSocket>(std::move(socket),
                                              std::move(file));
  sPorts[id] = std::move(port);
  return id;
}

std::string platform::port_namespace_path() {
  return platform::PortDirectory::CurrentPath();
}

port_id find_port(const char* name) {
  if (name == nullptr || !valid_name_length(name))
    return B_BAD_VALUE;
  if (name[0] == '\0')
    return B_NAME_NOT_FOUND;
  std::shared_ptr<const PortDirectory> directory;
  status_t status = current_directory(false, true, B_NAME_NOT_FOUND,
                                      &directory);
  if (status != B_OK)
    return status;

  PortDirectory::Lock lock(*directory);
  port_id id;
  status = directory->ReadName(name, &id);
  if (status != B_OK)
    return status;
  FileDescriptor probe;
  bool stale;
  status = directory->Connect(id, &probe, &stale);
  if (status == B_OK)
    return id;
  if (status != B_BAD_PORT_ID)
    return status;
  // The name outlived its port, whose owner died without deleting it.
  if (stale)
    directory->RemovePort(id);
  directory->UnlinkName(name, id);
  return B_NAME_NOT_FOUND;
}

status_t write_port(port_id port, int32 code, const void* buffer,
                    size_t bufferSize) {
  return write_port_etc(port, code, buffer, bufferSize, 0, 0);
}

status_t write_port_etc(port_id port, int32 code, const void* buffer,
                        size_t bufferSize, uint32 flags, bigtime_t timeout) {
  return write_port_with_memory(port, code, buffer, bufferSize, -1, flags,
                                timeout);
}

status_t write_port_with_memory(port_id port, int32 code, const void* buffer,
                                size_t bufferSize, int memory, uint32 flags,
                                bigtime_t timeout) {
  if (port <= 0)
    return B_BAD_PORT_ID;
  if (buffer == nullptr && bufferSize > 0)
    return B_BAD_VALUE;
  Wait wait(flags, timeout);

  std::shared_ptr<const PortDirectory> directory;
  {
    platform::MutexLock guard(sPortsLock);
    auto found = sPorts.find(port);
    if (found != sPorts.end() &&
        found->second.owner == platform::port_process()) {
      if (found->second.socket == nullptr)
        return B_BAD_PORT_ID;
      directory = found->second.directory;
    }
  }
  const bool ours = directory != nullptr;
  if (!ours) {
    status_t status = current_directory(false, false, B_BAD_PORT_ID,
                                        &directory);
    if (status != B_OK)
      return status;
  }
  status_t status = PortConnections::Default().Send(
      directory, port, code, buffer, bufferSize, wait.SendTimeout(), memory);
  if (ours || (status != B_PERMISSION_DENIED && status != B_ENTRY_NOT_FOUND))
    return status;
  // The kept namespace failed its check: the directory at the selected
  // path now, if it passes, decides.
  std::shared_ptr<const PortDirectory> current;
  status_t reopened = current_directory(false, true, B_BAD_PORT_ID, &current);
  if (reopened != B_OK)
    return reopened;
  if (current == directory)
    return status;
  return PortConnections::Default().Send(current, port, code, buffer,
                                         bufferSize, wait.SendTimeout(),
                                         memory);
}

ssize_t read_port(port_id port, int32* code, void* buffer, size_t bufferSize) {
  return read_port_etc(port, code, buffer, bufferSize, 0, 0);
}

ssize_t read_port_etc(port_id port, int32* code, void* buffer,
                      size_t bufferSize, uint32 flags, bigtime_t timeout) {
  return read_port_with_memory(port, code, buffer, bufferSize, nullptr, flags,
                               timeout);
}

namespace {

// Waits for the next message of `port` as read_port_etc does and returns
// what `take` makes of it; a message whose body turns out shorter than
// announced (`take` gives B_BAD_DATA) is no message, and the wait goes on.
template <typename Take>
ssize_t take_next_message(port_id port, uint32 flags, bigtime_t timeout,
                          Take take) {
  PortHandle handle;
  if (!find_owned_port(port, &handle))
    return B_BAD_PORT_ID;
  Wait wait(flags, timeout);
  PortDatagram datagram;
  for (;;) {
    status_t status = receive_message(handle, wait, 0, &datagram);
    if (status != B_OK)
      return status;
    ssize_t result = take(datagram);
    if (result != B_BAD_DATA)
      return result;
  }
}

}  // namespace

ssize_t read_port_with_memory(port_id port, int32* code, void* buffer,
                              size_t bufferSize,
                              platform::FileDescriptor* memory, uint32 flags,
                              bigtime_t timeout) {
  status_t failure;
  if (platform::should_fail(platform::Call::kReadPort, &failure))
    return failure;
  if (buffer == nullptr && bufferSize > 0)
    return B_BAD_VALUE;
  if (bufferSize > SSIZE_MAX)
    bufferSize = SSIZE_MAX;
  return take_next_message(port, flags, timeout, [&](PortDatagram& datagram) {
    ssize_t count = datagram.CopyBody(buffer, bufferSize);
    if (count < 0)
      return count;
    if (code != nullptr)
      *code = datagram.Code();
    if (memory != nullptr)
      *memory = datagram.TakeAttachedMemory();
    return count;
  });
}

namespace platform {

status_t read_port_message(port_id port, PortMessage* message, uint32 flags,
                           bigtime_t timeout) {
  status_t failure;
  if (should_fail(Call::kReadPort, &failure))
    return failure;
  message->Unset();
  return status_t(take_next_message(
      port, flags, timeout,
      [&](PortDatagram& datagram) { return message->Take(datagram); }));
}

}  // namespace platform

ssize_t port_buffer_size(port_id port) {
  return port_buffer_size_etc(port, 0, 0);
}

ssize_t port_buffer_size_etc(port_id port, uint32 flags, bigtime_t timeout) {
  PortHandle handle;
  if (!find_owned_port(port, &handle))
    return B_BAD_PORT_ID;
  Wait wait(flags, timeout);
  PortDatagram datagram;
  status_t status = receive_message(handle, wait, MSG_PEEK, &datagram);
  if (status != B_OK)
    return status;
  if (datagram.Size() > static_cast<uint64>(SSIZE_MAX))
    return B_BAD_DATA;
  return static_cast<ssize_t>(datagram.Size());
}

status_t delete_port(port_id port) {
  if (port <= 0)
    return B_BAD_PORT_ID;
  OwnedPort owned;
  bool ours = false;
  {
    platform::MutexLock guard(sPortsLock);
    auto found = sPorts.find(port);
    if (found != sPorts.end() &&
        found->second.owner == platform::port_process()) {
      owned = std::move(found->second);
      sPorts.erase(found);
      ours = true;
    }
  }

  if (ours) {
    if (owned.socket == nullptr)
      return B_BAD_PORT_ID;  // another process deleted it first
    status_t status = B_OK;
    {
      PortDirectory::Lock lock(*owned.directory);
      dev_t device;
      ino_t node;
      if (owned.directory->Identity(port, &device, &node) == B_OK &&
          device == owned.device && node == owned.node) {
        if (!owned.name.empty())
          owned.directory->UnlinkName(owned.name.c_str(), port);
        owned.directory->UnlinkSocket(port);
      } else {
        status = B_BAD_PORT_ID;
      }
    }
    owned.socket->ShutDown();
    PortConnections::Default().Forget(owned.directory.get(), port);
    return status;
  }

  std::shared_ptr<const PortDirectory> directory;
  status_t status = current_directory(false, true, B_BAD_PORT_ID,
                                      &directory);
  if (status != B_OK)
    return status;
  PortConnections::Default().Forget(directory.get(), port);
  PortDirectory::Lock lock(*directory);
  // Connected before the files go, the notice reaches this very socket and
  // not a port that takes the id later.
  FileDescriptor target;
  bool stale;
  status = directory->Connect(port, &target, &stale);
  if (status != B_OK) {
    if (stale)
      directory->RemovePort(port);
    return status;
  }
  directory->RemovePort(port);
  platform::send_port_deleted_notice(target.Get());
  return B_OK;
}

namespace platform {

bool owns_port(port_id port) {
  platform::MutexLock guard(sPortsLock);
  auto found = sPorts.find(port);
  return found != sPorts.end() && found->second.owner == port_process();
}

status_t check_port(port_id port) {
  if (port <= 0)
    return B_BAD_PORT_ID;
  {
    platform::MutexLock guard(sPortsLock);
    auto found = sPorts.find(port);
    if (found != sPorts.end() && found->second.owner == port_process())
      return found->second.socket != nullptr ? B_OK : B_BAD_PORT_ID;
  }
  std::shared_ptr<const PortDirectory> directory;
  status_t status = current_directory(false, false, B_BAD_PORT_ID,
                                      &directory);
  if (status != B_OK)
    return B_BAD_PORT_ID;
  // A datagram socket connects only to a socket that is still bound and
  // owned: a deleted port has no file, a dead owner's file refuses. Any
  // other failure (out of descriptors, say) does not prove the port gone.
  FileDescriptor probe;
  status = directory->Connect(port, &probe);
  return status == B_BAD_PORT_ID ? B_BAD_PORT_ID : B_OK;
}

status_t check_port_namespace(port_id port, std::string* path) {
  std::shared_ptr<const PortDirectory> directory;
  {
    platform::MutexLock guard(sPortsLock);
    auto found = sPorts.find(port);
    if (found == sPorts.end() || found->second.owner != port_process())
      return B_BAD_PORT_ID;
    directory = found->second.directory;
  }
  if (path != nullptr)
    *path = directory->Path();
  return directory->Recheck();
}

status_t duplicate_port_descriptors(port_id port, FileDescriptor* socket,
                                    FileDescriptor* file) {
  PortHandle handle;
  if (!find_owned_port(port, &handle))
    return B_BAD_PORT_ID;
  FileDescriptor socketCopy(fcntl(handle.socket->Get(), F_DUPFD_CLOEXEC, 0));
  FileDescriptor fileCopy(fcntl(handle.socket->File(), F_DUPFD_CLOEXEC, 0));
  if (!socketCopy.IsValid() || !fileCopy.IsValid())
    return status_from_errno(errno);
  *socket = std::move(socketCopy);
  *file = std::move(fileCopy);
  return B_OK;
}

std::string describe_port_namespace() {
  std::string path = PortDirectory::CurrentPath();
  struct ::stat info;
  if (::lstat(path.c_str(), &info) != 0)
    return path + " (missing)";
  char details[64];
  snprintf(details, sizeof(details), " (owner uid %lu, mode 0%lo)",
           static_cast<unsigned long>(info.st_uid),
           static_cast<unsigned long>(info.st_mode & 07777));
  return path + details;
}

}  // namespace platform
