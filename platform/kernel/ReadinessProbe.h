// A descriptor that tells whether another descriptor has input waiting,
// without giving access to that input: an epoll instance that holds it.
// The server hands one to each client, holding its inotify instance, so
// that the client can tell with one system call whether the kernel still
// queues an event for the server (docs/protocol.md, "Event-probe reply").
//
// Who holds the probe can wait on it and learn readiness, nothing more:
// epoll_wait gives an event mask, never the watched descriptor's data, and
// the probe does not give the watched descriptor back (EPOLL_CTL_DEL and
// EPOLL_CTL_MOD name a descriptor of the caller's own table, which holds
// no copy of it). Each probe is an instance of its own, so that a holder
// that changes it or closes it changes only its own.
#ifndef PLATFORM_KERNEL_READINESS_PROBE_H
#define PLATFORM_KERNEL_READINESS_PROBE_H

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

class ReadinessProbe {
 public:
  ReadinessProbe() = default;
  // Adopts `probe`, a descriptor that Make made, for this process.
  explicit ReadinessProbe(FileDescriptor probe);

  // A new probe of `watched`, readable when `watched` has input.
  static status_t Make(int watched, FileDescriptor* probe);

  // Whether it holds a probe this process may ask: a forked child holds
  // its parent's instance, whose readiness two processes asking at once
  // could each miss, and asks none.
  bool IsValid() const;
  // Whether the watched descriptor has input now: one epoll_wait that
  // waits for nothing. Also true when it cannot tell (no valid probe, an
  // error): the caller then takes the slow way, which is always right.
  bool IsReady() const;
  // Makes the probe readable also while `other` has input, so that the
  // one call of IsReady covers both; the caller tells them apart. Only
  // for a probe this process may ask; the probe holds `other` until it is
  // closed everywhere.
  status_t AlsoWatch(int other);

  int Get() const { return fProbe.Get(); }

 private:
  FileDescriptor fProbe;
  uint64 fForks = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_READINESS_PROBE_H
