#include "platform/kernel/PortChannelSet.h"

#include <cerrno>
#include <string>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/base/Errors.h"
#include "platform/base/Seams.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/PortDatagram.h"

namespace platform {

namespace {

// The tags of the port and of its file's watch in the epoll instance; a
// channel's tag is its descriptor.
constexpr uint64 kPortTag = ~uint64(0);
constexpr uint64 kFileTag = ~uint64(0) - 1;
constexpr uint64 kProbeTag = ~uint64(0) - 2;

// Room for every descriptor of the set, so that a wait reports all that
// are ready: the probe is never left out.
constexpr int kMaxEvents = int(PortChannelSet::kMaxChannels) + 3;

status_t watch_in(int epoll, int fd, uint64 tag) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = tag;
  if (epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0)
    return status_from_errno(errno);
  return B_OK;
}

}  // namespace

status_t PortChannelSet::Init(port_id port, bigtime_t fileCheckDelay) {
  fPort = port;
  fFileCheckDelay = fileCheckDelay;
  FileDescriptor file;
  status_t status = duplicate_port_descriptors(port, &fSocket, &file);
  if (status != B_OK)
    return status;
  fEpoll.Reset(epoll_create1(EPOLL_CLOEXEC));
  fWatch.Reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fEpoll.IsValid() || !fWatch.IsValid()) {
    status = status_from_errno(errno);
    fEpoll.Reset();
    return status;
  }
  // An unlink of the socket file, or a rename over it, changes its link
  // count, which inotify reports to the file's own watch as IN_ATTRIB.
  std::string path = "/proc/self/fd/" + std::to_string(file.Get());
  if (inotify_add_watch(fWatch.Get(), path.c_str(),
                        IN_ATTRIB | IN_DELETE_SELF) < 0) {
    status = status_from_errno(errno);
  }
  if (status == B_OK)
    status = watch_in(fEpoll.Get(), fSocket.Get(), kPortTag);
  if (status == B_OK)
    status = watch_in(fEpoll.Get(), fWatch.Get(), kFileTag);
  if (status != B_OK)
    fEpoll.Reset();
  return status;
}

status_t PortChannelSet::AlsoWatch(FileDescriptor probe) {
  if (!fEpoll.IsValid() || !probe.IsValid())
    return B_NO_INIT;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = kProbeTag;
  if (epoll_ctl(fEpoll.Get(), EPOLL_CTL_ADD, probe.Get(), &event) != 0)
    return status_from_errno(errno);
  fProbe = std::move(probe);
  fProbeArmed = true;
  return B_OK;
}

status_t PortChannelSet::Add(FileDescriptor end, PortChannel** channel) {
  if (!end.IsValid())
    return B_BAD_VALUE;
  if (!fEpoll.IsValid() || fChannels.size() >= kMaxChannels)
    return B_NO_MORE_FDS;
  auto adopted = std::make_unique<PortChannel>();
  status_t status = adopted->Adopt(std::move(end), geteuid());
  if (status != B_OK)
    return status;
  const int fd = adopted->Get();
  status = watch_in(fEpoll.Get(), fd, uint64(fd));
  if (status != B_OK)
    return status == B_BAD_VALUE ? status : B_NO_MORE_FDS;
  *channel = adopted.get();
  fChannels[fd] = std::move(adopted);
  return B_OK;
}

void PortChannelSet::Remove(PortChannel* channel) {
  // Closing the only copy of the descriptor takes it out of the epoll
  // instance; a readiness of it still pending finds no channel.
  fChannels.erase(channel->Get());
}

ssize_t PortChannelSet::_ReadPort(void* buffer, size_t capacity,
                                  FileDescriptor* attached) {
  int32 code;
  return read_port_with_memory(fPort, &code, buffer, capacity, attached,
                               B_RELATIVE_TIMEOUT, 0);
}

ssize_t PortChannelSet::Next(void* buffer, size_t capacity,
                             FileDescriptor* attached, PortChannel** from) {
  attached->Reset();
  *from = nullptr;
  fLastQuiet = false;
  // The failure seam of a read of the port, as read_port has it, also
  // before a wait that nothing may end.
  status_t failure;
  if (should_fail(Call::kReadPort, &failure))
    return failure;
  if (!fEpoll.IsValid()) {
    int32 code;
    return read_port_with_memory(fPort, &code, buffer, capacity, attached, 0,
                                 0);
  }
  if (fProbe.IsValid() && !fProbeArmed) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kProbeTag;
    fProbeArmed =
        epoll_ctl(fEpoll.Get(), EPOLL_CTL_MOD, fProbe.Get(), &event) == 0;
  }
  for (;;) {
    if (fNextPending == fPending.size()) {
      fPending.clear();
      fNextPending = 0;
      int timeout = -1;
      if (fCheckFileAt != 0) {
        const bigtime_t left = fCheckFileAt - system_time();
        if (left <= 0) {
          // Read as read_port reads: a port whose socket file is gone is
          // deleted once its queue is empty.
          ssize_t result = _ReadPort(buffer, capacity, attached);
          if (result != B_WOULD_BLOCK)
            return result;
          fCheckFileAt = 0;
        } else {
          timeout = int((left + 999) / 1000);
        }
      }
      // Armed, the probe is polled by every wait: were it ready, it would
      // be reported with the rest.
      const bool armed = fProbeArmed;
      epoll_event events[kMaxEvents];
      int count = epoll_wait(fEpoll.Get(), events, kMaxEvents, timeout);
      if (count < 0)
        return errno == EINTR ? B_INTERRUPTED : status_from_errno(errno);
      fWaitQuiet = armed && count < kMaxEvents;
      for (int i = 0; i < count; i++) {
        if (events[i].data.u64 == kProbeTag) {
          fProbeArmed = false;
          fWaitQuiet = false;
        } else {
          fPending.push_back(events[i].data.u64);
        }
      }
      continue;
    }

    const uint64 tag = fPending[fNextPending++];
    if (tag == kPortTag) {
      ssize_t result = _ReadPort(buffer, capacity, attached);
      if (result == B_WOULD_BLOCK || result == B_INTERRUPTED)
        continue;
      return result;
    }
    if (tag == kFileTag) {
      char events[4096];
      while (read(fWatch.Get(), events, sizeof(events)) > 0) {
      }
      if (fCheckFileAt == 0)
        fCheckFileAt = system_time() + fFileCheckDelay;
      continue;
    }
    auto found = fChannels.find(int(tag));
    if (found == fChannels.end())
      continue;
    PortChannel* channel = found->second.get();
    PortDatagram datagram;
    status_t status = channel->ReceiveNow(&datagram);
    if (status == B_WOULD_BLOCK || status == B_INTERRUPTED)
      continue;
    if (status != B_OK) {
      fChannels.erase(found);
      continue;
    }
    if (datagram.GetKind() != PortDatagram::kMessage)
      continue;
    ssize_t size = datagram.CopyBody(buffer, capacity);
    if (size < 0)
      continue;
    *from = channel;
    fLastQuiet = fWaitQuiet;
    return size;
  }
}

}  // namespace platform
