#include "watchman/WatchmanEndpoint.h"

#include <algorithm>
#include <vector>

#include "manager/WatchedRoots.h"
#include "platform/base/StandardError.h"
#include "platform/kernel/OS.h"
#include "platform/kit/Autolock.h"

namespace watchman {

namespace {

// The most connections served at once; further ones are closed as soon as
// they are taken, so that a runaway client cannot take every descriptor.
const size_t kMaxConnections = 256;

// The endpoint thread's stack: a read buffer, and the codecs' recursion,
// bounded by their depth limits; with room for the sanitizers' frames.
const size_t kStackSize = 1 << 20;

// How long no connection is taken after accept failed (microseconds).
const bigtime_t kAcceptPause = 100000;

}  // namespace

WatchmanEndpoint::WatchmanEndpoint() = default;

WatchmanEndpoint::~WatchmanEndpoint() {
  Stop();
}

status_t WatchmanEndpoint::Start() {
  status_t error = fPoller.Init();
  if (error == B_OK)
    error = fListener.Open(kSocketName);
  if (error != B_OK)
    return error;
  fCommands.SetSocketPath(fListener.Path());
  fCommands.SetConnections(&fConnections);
  {
    BAutolock locker(NodeManager::GetDefault());
    NodeManager::GetDefault()->GetWatchedRoots()->Journal().SetAppendHook(
        [this] {
          if (fWantsChanges.exchange(false, std::memory_order_acq_rel))
            fPoller.Wake();
        });
  }
  fStopping.store(false);
  error = fThread.Start([this] { _Run(); }, kStackSize, "watchman");
  if (error != B_OK) {
    BAutolock locker(NodeManager::GetDefault());
    NodeManager::GetDefault()->GetWatchedRoots()->Journal().SetAppendHook(
        nullptr);
    fListener.Close();
  }
  return error;
}

void WatchmanEndpoint::Stop() {
  if (!fThread.IsStarted())
    return;
  {
    BAutolock locker(NodeManager::GetDefault());
    NodeManager::GetDefault()->GetWatchedRoots()->Journal().SetAppendHook(
        nullptr);
  }
  fStopping.store(true);
  fPoller.Wake();
  fThread.Join();
  fConnections.clear();
  fListener.Close();
}

void WatchmanEndpoint::_Accept() {
  for (;;) {
    platform::FileDescriptor socket;
    status_t error = fListener.Accept(&socket);
    if (error == B_WOULD_BLOCK)
      return;
    // Another user's connection is closed unanswered: it learns nothing.
    if (error == B_PERMISSION_DENIED)
      continue;
    if (error != B_OK) {
      // Out of descriptors, say: the waiting client stays queued and is
      // taken once the pause is over, rather than the loop spinning on a
      // socket that stays readable.
      fAcceptAfter = system_time() + kAcceptPause;
      return;
    }
    if (fConnections.size() >= kMaxConnections)
      continue;
    fConnections.push_back(
        std::make_unique<WatchmanConnection>(std::move(socket)));
  }
}

bool WatchmanEndpoint::_Serve(WatchmanConnection& connection, bool readable,
                              bool writable) {
  if (readable && !connection.Read())
    return false;
  // Answers one request at a time, in order; a watch still being read
  // holds the requests behind it, and reads on for a slice each turn.
  if (connection.IsBusy())
    fCommands.Continue(connection);
  // Until the requests read are answered, or the client's answers wait
  // for it to read them (it is then woken again by its socket's room).
  for (;;) {
    bool answered = false;
    while (!connection.IsBusy() && !connection.IsBacklogged() &&
           fCommands.Continue(connection)) {
      answered = true;
    }
    if ((writable || connection.HasOutput()) && !connection.Write())
      return false;
    writable = false;
    if (!answered || connection.IsBacklogged() || connection.IsBusy())
      break;
  }
  // A client that ended its stream, or whose bytes frame no PDU any more,
  // gets what was answered and is closed.
  bool done = connection.IsEnded() || connection.IsBroken();
  return !done || connection.HasOutput();
}

bigtime_t WatchmanEndpoint::_UntilDue() const {
  bigtime_t due = -1;
  const bigtime_t now = system_time();
  for (const auto& connection : fConnections) {
    bigtime_t at = connection->NextDue();
    if (at < 0)
      continue;
    bigtime_t wait = std::max<bigtime_t>(0, at - now);
    if (due < 0 || wait < due)
      due = wait;
  }
  return due;
}

void WatchmanEndpoint::_Run() {
  std::vector<platform::StreamPoller::Interest> interests;
  while (!fStopping.load()) {
    if (fCommands.HasSubscriptions(fConnections)) {
      // A change applied after the journal is looked at wakes the wait.
      fWantsChanges.store(true, std::memory_order_release);
      fCommands.CheckSubscriptions(fConnections);
    }
    interests.clear();
    const bool accepts = system_time() >= fAcceptAfter;
    interests.push_back({fListener.Descriptor(), accepts, false});
    bool busy = false;
    for (const auto& connection : fConnections) {
      bool reads = !connection->IsBacklogged() && !connection->IsEnded() &&
                   !connection->IsBroken();
      interests.push_back(
          {connection->Descriptor(), reads, connection->HasOutput()});
      busy = busy || connection->IsBusy();
    }
    bigtime_t timeout = busy ? 0 : _UntilDue();
    if (!accepts) {
      bigtime_t pause = std::max<bigtime_t>(0, fAcceptAfter - system_time());
      timeout = timeout < 0 ? pause : std::min(timeout, pause);
    }
    fPoller.Wait(interests, timeout);
    fWantsChanges.store(false, std::memory_order_relaxed);
    if (fStopping.load())
      break;

    if (interests[0].readable)
      _Accept();
    size_t index = 1;
    for (auto it = fConnections.begin(); it != fConnections.end();) {
      WatchmanConnection& connection = **it;
      bool readable = false;
      bool writable = false;
      // Connections accepted in this turn come after those polled.
      if (index < interests.size() &&
          interests[index].fd == connection.Descriptor()) {
        readable = interests[index].readable || interests[index].closed;
        writable = interests[index].writable;
        index++;
      } else {
        readable = true;
      }
      if (!_Serve(connection, readable, writable)) {
        it = fConnections.erase(it);
        continue;
      }
      ++it;
    }
    if (fCommands.TakeShutdown()) {
      // The endpoint's part ends: its clients and their subscriptions go,
      // each given what was answered as far as its socket takes it; the
      // next client finds a fresh instance.
      for (auto& connection : fConnections)
        connection->Write();
      fConnections.clear();
    }
  }
}

}  // namespace watchman
