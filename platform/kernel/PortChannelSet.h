// What the server's request thread waits on: its request port and the
// channels (PortChannel) its clients handed it, in one epoll instance, so
// that one wait and one read take the next request from whichever has one.
// The port's socket file is watched with inotify besides: a deletion of the
// port by another process whose notice found the queue full still wakes
// the wait, without a check of the file before every wait.
#ifndef PLATFORM_KERNEL_PORT_CHANNEL_SET_H
#define PLATFORM_KERNEL_PORT_CHANNEL_SET_H

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"
#include "platform/kernel/PortChannel.h"

namespace platform {

class PortChannelSet {
 public:
  // The most channels held at once: each is a descriptor of the server's.
  // A client refused one stays on its reply port.
  static constexpr size_t kMaxChannels = 256;

  PortChannelSet() = default;
  PortChannelSet(const PortChannelSet&) = delete;
  PortChannelSet& operator=(const PortChannelSet&) = delete;

  // Watches `port`, a port of this process. Without a successful Init,
  // Next reads the port alone, as read_port does. A change of the port's
  // socket file is looked into `fileCheckDelay` (microseconds) after it
  // is seen: a file gone then, with the queue empty, is a port deleted by
  // another process. The delay leaves the time to tell a namespace
  // removed whole (whose files go one after the other before its
  // directory) to whoever checks the directory.
  status_t Init(port_id port, bigtime_t fileCheckDelay = 0);

  // Adopts `end` (PortChannel::Adopt, for this process's effective user)
  // and waits on it from now on: B_NO_MORE_FDS at kMaxChannels, or when the
  // host refuses; B_BAD_VALUE for an end that is not one of our user.
  // `*channel` is the new channel, the set's.
  status_t Add(FileDescriptor end, PortChannel** channel);
  // Also waits on `probe`, a descriptor readable while another has input
  // (a ReadinessProbe of the kernel's queue of notifications), to tell
  // for each message whether that queue was empty when it came: see
  // QuietAtWait. Without it, QuietAtWait is always false.
  status_t AlsoWatch(FileDescriptor probe);
  // Whether the probe was found without input by the wait after which
  // the message Next returned last was already queued: the kernel's queue
  // was then empty at a moment after the message was sent. Only a
  // message of a channel tells (one packet is taken per readiness, so it
  // is the one that made its channel ready); false for the port's.
  bool QuietAtWait() const { return fLastQuiet; }

  // Closes `channel`, one of the set's; its client reads the end.
  void Remove(PortChannel* channel);
  size_t Count() const { return fChannels.size(); }

  // Waits for the next message of the port or of a channel, and copies the
  // first bytes of its body, at most `capacity`, into `buffer`: their
  // number, or the port's error (B_BAD_PORT_ID once it is deleted,
  // B_INTERRUPTED on a signal). `*from` is the channel the message came
  // over, null for the port; `*attached` the descriptor that came with a
  // port message, invalid for any other. A channel whose client closed its
  // end, or that failed, is closed on the way. Each reported readiness is
  // taken one message at a time, the port and the channels in turn.
  ssize_t Next(void* buffer, size_t capacity, FileDescriptor* attached,
               PortChannel** from);

 private:
  ssize_t _ReadPort(void* buffer, size_t capacity, FileDescriptor* attached);

  port_id fPort = -1;
  FileDescriptor fEpoll;
  FileDescriptor fSocket;  // a copy of the port's, held in fEpoll
  FileDescriptor fWatch;   // inotify, watching the port's socket file
  bigtime_t fFileCheckDelay = 0;
  bigtime_t fCheckFileAt = 0;  // 0: no change of the file to look into
  // The probe, reported once (EPOLLONESHOT) and armed again at the next
  // Next: a queue that stays full wakes the wait once a request, not
  // without end.
  FileDescriptor fProbe;
  bool fProbeArmed = false;
  bool fWaitQuiet = false;  // of the wait whose readiness is being taken
  bool fLastQuiet = false;
  std::unordered_map<int, std::unique_ptr<PortChannel>> fChannels;
  std::vector<uint64> fPending;  // readiness reported, not yet taken
  size_t fNextPending = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_CHANNEL_SET_H
