#include "platform/kernel/PortConnections.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "platform/base/MutexLock.h"
#include "platform/kernel/DescriptorReserve.h"
#include "platform/kernel/PortDatagram.h"

namespace platform {

PortConnections::PortConnections(size_t capacity) : fCapacity(capacity) {}

PortConnections& PortConnections::Default() {
  static PortConnections* sDefault = new PortConnections(kDefaultCapacity);
  return *sDefault;
}

status_t PortConnections::Send(
    const std::shared_ptr<const PortDirectory>& directory, port_id id,
    int32 code, const void* buffer, size_t size, bigtime_t timeout,
    int memory) {
  status_t status = _Send(directory, id, code, buffer, size, timeout, memory);
  if (!DescriptorReserve::IsExhausted(status))
    return status;
  // Out of descriptors: the kept connections and the reserve (a process
  // that keeps one) make room for this message. What it keeps is given up
  // again at the next shortage.
  _CloseAll();
  DescriptorReserve& reserve = DescriptorReserve::Default();
  reserve.Release();
  status = _Send(directory, id, code, buffer, size, timeout, memory);
  reserve.Fill();
  return status;
}

status_t PortConnections::_Send(
    const std::shared_ptr<const PortDirectory>& directory, port_id id,
    int32 code, const void* buffer, size_t size, bigtime_t timeout,
    int memory) {
  const Key key{directory.get(), id};
  FileDescriptor body;
  // A kept connection that fails gives way to one fresh lookup, which
  // decides.
  for (int attempt = 0; attempt < 2; attempt++) {
    std::shared_ptr<Connection> connection;
    bool fresh;
    status_t status = _Get(directory, id, &connection, &fresh);
    if (status != B_OK)
      return status;
    if (!fresh && !PortDirectory::HasName(connection->file.Get())) {
      _Drop(key, connection.get());
      continue;
    }
    status = _SendOn(connection->socket.Get(), nullptr, code, buffer, size,
                     0, memory, &body);
    // Also with a timeout of 0: the kept socket's own send buffer may be
    // what is full, and the port may still have room.
    if (status == B_WOULD_BLOCK)
      return _SendAlone(*connection, code, buffer, size, timeout, memory,
                        &body);
    if (status != B_BAD_PORT_ID)
      return status;
    // The port's owner shut it down or died.
    _Drop(key, connection.get());
    if (fresh)
      return status;
  }
  return B_BAD_PORT_ID;
}

void PortConnections::Forget(const PortDirectory* directory, port_id id) {
  Slots closed;
  MutexLock guard(fLock);
  closed = _TakeAllIfForked();
  auto found = fIndex.find(Key{directory, id});
  if (found == fIndex.end())
    return;
  closed.splice(closed.end(), fSlots, found->second);
  fIndex.erase(found);
}

void PortConnections::_CloseAll() {
  Slots closed;
  MutexLock guard(fLock);
  closed = _TakeAllIfForked();
  closed.splice(closed.end(), fSlots);
  fIndex.clear();
}

size_t PortConnections::Count() const {
  MutexLock guard(fLock);
  return fProcess == port_process() ? fSlots.size() : 0;
}

status_t PortConnections::_Get(
    const std::shared_ptr<const PortDirectory>& directory, port_id id,
    std::shared_ptr<Connection>* connection, bool* fresh) {
  const Key key{directory.get(), id};
  Slots closed;
  {
    MutexLock guard(fLock);
    closed = _TakeAllIfForked();
    auto found = fIndex.find(key);
    if (found != fIndex.end()) {
      fSlots.splice(fSlots.begin(), fSlots, found->second);
      *connection = found->second->connection;
      *fresh = false;
      return B_OK;
    }
  }

  // Each new lookup checks the namespace again: a directory opened to
  // others since it was last checked could hold a socket planted by them
  // under the id.
  status_t status = directory->Recheck();
  if (status != B_OK)
    return status;
  // The file first, then the socket connected through it: both then lead
  // to one file, even when the id changes hands in between.
  auto made = std::make_shared<Connection>();
  status = directory->OpenSocketFile(id, &made->file);
  if (status != B_OK)
    return status;
  status = PortDirectory::ConnectFile(made->file.Get(), &made->socket);
  if (status != B_OK)
    return status;

  {
    MutexLock guard(fLock);
    closed.splice(closed.end(), _TakeAllIfForked());
    if (fIndex.count(key) == 0) {
      fSlots.push_front(Slot{key, directory, made});
      fIndex[key] = fSlots.begin();
      while (fSlots.size() > fCapacity) {
        fIndex.erase(fSlots.back().key);
        closed.splice(closed.end(), fSlots, std::prev(fSlots.end()));
      }
    }
  }
  *connection = std::move(made);
  *fresh = true;
  return B_OK;
}

void PortConnections::_Drop(const Key& key, const Connection* connection) {
  Slots closed;
  MutexLock guard(fLock);
  auto found = fIndex.find(key);
  if (found == fIndex.end() ||
      found->second->connection.get() != connection) {
    return;
  }
  closed.splice(closed.end(), fSlots, found->second);
  fIndex.erase(found);
}

status_t PortConnections::_SendAlone(const Connection& connection,
                                     int32 code, const void* buffer,
                                     size_t size, bigtime_t timeout,
                                     int memory, FileDescriptor* body) {
  FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.IsValid())
    return status_from_errno(errno);
  // Addressed through the checked file, never through a path that might
  // lead elsewhere by now.
  PortAddress to = PortDirectory::AddressOfFile(connection.file.Get());
  return _SendOn(socket.Get(), &to, code, buffer, size, timeout, memory,
                 body);
}

status_t PortConnections::_SendOn(int socket, const PortAddress* to,
                                  int32 code, const void* buffer,
                                  size_t size, bigtime_t timeout, int memory,
                                  FileDescriptor* body) {
  if (memory >= 0) {
    return send_port_message_with_memory(socket, to, code, buffer, size,
                                         memory, timeout);
  }
  return send_port_message(socket, to, code, buffer, size, timeout, body);
}

PortConnections::Slots PortConnections::_TakeAllIfForked() {
  Slots taken;
  pid_t process = port_process();
  if (fProcess != process) {
    taken.swap(fSlots);
    fIndex.clear();
    fProcess = process;
  }
  return taken;
}

}  // namespace platform
