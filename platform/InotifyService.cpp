#include "platform/InotifyService.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/Looper.h"
#include "platform/NodeMonitoring.h"
#include "platform/OS.h"
#include "platform/RecentPaths.h"

namespace platform {

namespace {

// Every change that a watched node's stat record or a watched directory's
// entries can undergo. A directory's own writes do not exist, and leaving
// IN_MODIFY out spares it an event for every write to a file in it.
constexpr uint32 kNodeMask = IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF |
                             IN_DELETE_SELF;
constexpr uint32 kDirectoryMask = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF |
                                  IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO;

constexpr size_t kReadBufferSize = 64 * 1024;

bigtime_t monotonic_time() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The host's limits on descriptors and watches all read as "too many open
// files": the process ran out of something it needs one of per node.
status_t resource_error(int error) {
  if (error == EMFILE || error == ENFILE || error == ENOSPC)
    return B_NO_MORE_FDS;
  return status_from_errno(error);
}

void proc_fd_path(int fd, char (&path)[32]) {
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
}

}  // namespace

InotifyService* InotifyService::Default() {
  static std::once_flag sOnce;
  static InotifyService* sService;
  std::call_once(sOnce, [] { sService = new InotifyService; });
  return sService;
}

InotifyService::InotifyService()
    : fTranslator(fRegistry), fRunning(false), fLimit(kDefaultLimit) {
  RaiseOpenFilesLimit();
}

// The soft limit (1024 on most systems) would end monitoring long before the
// watch limit does. A failure leaves the limit as it was.
void InotifyService::RaiseOpenFilesLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

status_t InotifyService::Watch(const node_ref& ref, uint32 flags,
                               BHandler* handler, BLooper* target) {
  std::lock_guard<std::mutex> guard(fLock);
  status_t status = _Start();
  if (status != B_OK)
    return status;

  if (WatchedNode* node = fRegistry.Find(ref)) {
    for (WatchListener& listener : node->listeners) {
      if (listener.handler == handler) {
        listener.flags |= flags;
        listener.target = target;
        return B_OK;
      }
    }
    node->listeners.push_back(
        WatchListener{handler, target, flags, fRegistry.TakeSerial()});
    return B_OK;
  }

  if (static_cast<int64>(fRegistry.Count()) >= fLimit)
    return B_NO_MORE_FDS;
  std::string path;
  if (!recent_path(ref, &path))
    return B_ENTRY_NOT_FOUND;

  auto node = std::make_unique<WatchedNode>();
  node_ref parent;
  std::string name;
  status = _Open(path, ref, &node->descriptor, &node->isDirectory, &parent,
                 &name);
  if (status != B_OK)
    return status;

  // The proc link names the descriptor's own inode, a symbolic link
  // included; IN_DONT_FOLLOW would watch the proc link instead.
  char procPath[32];
  proc_fd_path(node->descriptor.Get(), procPath);
  int watch = ::inotify_add_watch(
      fInotify.Get(), procPath, node->isDirectory ? kDirectoryMask : kNodeMask);
  if (watch < 0)
    return resource_error(errno);
  if (WatchedNode* stale = fRegistry.FindByWatch(watch))
    fRegistry.Remove(stale);

  node->ref = ref;
  node->watch = watch;
  node->listeners.push_back(
      WatchListener{handler, target, flags, fRegistry.TakeSerial()});
  WatchedNode* added = fRegistry.Add(std::move(node));
  // A mount point's name lies on another device; nothing can rename or
  // remove it while it is mounted.
  if (!name.empty() && parent.device == ref.device)
    fRegistry.AddName(added, parent.node, name);
  if (added->isDirectory)
    _ForgetStaleNames(added);
  return B_OK;
}

status_t InotifyService::StopWatching(const node_ref& ref, BHandler* handler) {
  BLooper* target;
  {
    std::lock_guard<std::mutex> guard(fLock);
    WatchedNode* node = fRegistry.Find(ref);
    if (node == NULL)
      return B_ENTRY_NOT_FOUND;
    auto listener = std::find_if(
        node->listeners.begin(), node->listeners.end(),
        [&](const WatchListener& l) { return l.handler == handler; });
    if (listener == node->listeners.end())
      return B_ENTRY_NOT_FOUND;
    target = listener->target;
    node->listeners.erase(listener);
    if (node->listeners.empty())
      _Unwatch(node);
  }
  _Cancel(handler, &ref, target);
  return B_OK;
}

status_t InotifyService::StopWatching(BHandler* handler) {
  std::vector<BLooper*> targets;
  {
    std::lock_guard<std::mutex> guard(fLock);
    for (WatchedNode* node : fRegistry.Nodes()) {
      auto end = std::remove_if(
          node->listeners.begin(), node->listeners.end(),
          [&](const WatchListener& listener) {
            if (listener.handler != handler)
              return false;
            if (std::find(targets.begin(), targets.end(), listener.target) ==
                targets.end()) {
              targets.push_back(listener.target);
            }
            return true;
          });
      node->listeners.erase(end, node->listeners.end());
      if (node->listeners.empty())
        _Unwatch(node);
    }
  }
  if (targets.empty())
    _Cancel(handler, NULL, NULL);
  for (BLooper* target : targets)
    _Cancel(handler, NULL, target);
  return B_OK;
}

status_t InotifyService::SetLimit(int32 limit) {
  std::lock_guard<std::mutex> guard(fLock);
  fLimit = limit;
  return B_OK;
}

status_t InotifyService::DirectoryPath(const node_ref& ref, std::string* path) {
  std::lock_guard<std::mutex> guard(fLock);
  WatchedNode* node = fRegistry.Find(ref);
  if (node == NULL)
    return B_ENTRY_NOT_FOUND;
  if (!node->isDirectory)
    return B_NOT_A_DIRECTORY;
  struct ::stat st;
  if (::fstat(node->descriptor.Get(), &st) != 0 || st.st_nlink == 0)
    return B_ENTRY_NOT_FOUND;
  // The kernel keeps the descriptor's path current across renames.
  char procPath[32];
  proc_fd_path(node->descriptor.Get(), procPath);
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(procPath, buffer, sizeof(buffer));
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof(buffer)) ||
      buffer[0] != '/') {
    return B_ENTRY_NOT_FOUND;
  }
  path->assign(buffer, length);
  return B_OK;
}

// REQUIRES: fLock held.
status_t InotifyService::_Start() {
  if (fRunning)
    return B_OK;
  NodeDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.IsValid())
    return resource_error(errno);
  fInotify = std::move(inotify);
  try {
    std::thread(_ThreadEntry, this).detach();
  } catch (...) {
    fInotify.Reset();
    return B_NO_MORE_THREADS;
  }
  fRunning = true;
  return B_OK;
}

// Opens the node that `path` led to when it was looked up, without
// following a final link, and checks that it is still the node `ref`: a
// rename since the look-up must not make us watch another node. The name
// is only known for certain in the directory the node was opened in.
status_t InotifyService::_Open(const std::string& path, const node_ref& ref,
                               NodeDescriptor* descriptor, bool* isDirectory,
                               node_ref* parent, std::string* name) {
  size_t slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  bool named = !last.empty() && last != "." && last != "..";

  NodeDescriptor opened;
  node_ref parentRef;
  struct ::stat st;
  if (named) {
    std::string parentPath = slash == 0 ? "/" : path.substr(0, slash);
    NodeDescriptor parentDescriptor(
        ::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentDescriptor.IsValid())
      return resource_error(errno);
    if (::fstat(parentDescriptor.Get(), &st) != 0)
      return status_from_errno(errno);
    parentRef = node_ref(encode_device(st.st_dev), st.st_ino);
    opened.Reset(::openat(parentDescriptor.Get(), last.c_str(),
                          O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else {
    opened.Reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!opened.IsValid())
    return resource_error(errno);
  if (::fstat(opened.Get(), &st) != 0)
    return status_from_errno(errno);
  if (encode_device(st.st_dev) != ref.device ||
      static_cast<ino_t>(st.st_ino) != ref.node) {
    return B_ENTRY_NOT_FOUND;
  }
  *descriptor = std::move(opened);
  *isDirectory = S_ISDIR(st.st_mode);
  *parent = parentRef;
  *name = named ? last : std::string();
  return B_OK;
}

// A directory that was not watched may have changed unseen: names that the
// registry holds for it from watches of its entries are checked.
void InotifyService::_ForgetStaleNames(WatchedNode* directory) {
  const WatchRegistry::NameMap* names = fRegistry.NamesIn(directory->ref);
  if (names == NULL)
    return;
  std::vector<std::string> stale;
  for (const auto& entry : *names) {
    struct ::stat st;
    if (::fstatat(directory->descriptor.Get(), entry.first.c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<ino_t>(st.st_ino) != entry.second) {
      stale.push_back(entry.first);
    }
  }
  for (const std::string& name : stale)
    fRegistry.RemoveName(directory->ref, name);
}

// REQUIRES: fLock held. Events of the watch still queued find no node and
// are dropped.
void InotifyService::_Unwatch(WatchedNode* node) {
  ::inotify_rm_watch(fInotify.Get(), node->watch);
  fRegistry.Remove(node);
}

void InotifyService::_ThreadEntry(InotifyService* service) {
  ::pthread_setname_np(::pthread_self(), "inotify reader");
  service->_Run();
}

void InotifyService::_Run() {
  std::unique_ptr<char[]> storage(new char[kReadBufferSize]);
  char* buffer = storage.get();
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard<std::mutex> guard(fLock);
      bigtime_t deadline = fTranslator.Deadline();
      if (deadline >= 0) {
        bigtime_t wait = deadline - monotonic_time();
        timeout = wait > 0 ? static_cast<int>((wait + 999) / 1000) : 0;
      }
    }
    struct pollfd poller = {fInotify.Get(), POLLIN, 0};
    int ready = ::poll(&poller, 1, timeout);
    if (ready < 0 && errno != EINTR)
      return;
    ssize_t length = 0;
    if (ready > 0) {
      length = ::read(fInotify.Get(), buffer, kReadBufferSize);
      if (length < 0 && errno != EAGAIN && errno != EINTR)
        return;
    }

    bigtime_t now = monotonic_time();
    std::vector<Delivery> batch;
    {
      std::lock_guard<std::mutex> guard(fLock);
      if (length > 0)
        _Read(buffer, length, now);
      fTranslator.Translate(now, &batch);
      if (!batch.empty()) {
        std::lock_guard<std::mutex> outbox(fOutboxLock);
        fOutbox.insert(fOutbox.end(), batch.begin(), batch.end());
      }
    }
    _Deliver();
  }
}

// REQUIRES: fLock held.
void InotifyService::_Read(const char* buffer, size_t length, bigtime_t now) {
  size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= length) {
    struct inotify_event header;
    std::memcpy(&header, buffer + offset, sizeof(header));
    const char* name = buffer + offset + sizeof(header);
    size_t nameLength = header.len > 0 ? ::strnlen(name, header.len) : 0;
    fTranslator.Append(InotifyEvent{header.wd, header.mask, header.cookie,
                                    std::string(name, nameLength), now});
    offset += sizeof(header) + header.len;
  }
}

// Posts the messages made, oldest first. fPostLock covers the taking of a
// message and its posting, so that a stop that waits for it knows the
// message is posted or cancelled.
void InotifyService::_Deliver() {
  for (;;) {
    std::unique_lock<std::mutex> post(fPostLock);
    Delivery delivery;
    {
      std::lock_guard<std::mutex> outbox(fOutboxLock);
      if (fOutbox.empty())
        return;
      delivery = fOutbox.front();
      fOutbox.pop_front();
    }
    // The looper takes the message either way.
    status_t status = delivery.target->PostOwnedMessage(delivery.message);
    post.unlock();
    if (status != B_OK)
      _DropListeners(delivery.target, delivery.serial);
  }
}

// Cancels the messages not yet posted for the handler (for its watch of
// `via` only, when given), then waits for a post under way. The target
// looper's own thread, while it dispatches a message, does not wait: the
// post may be waiting for room in its queue, which only that thread makes.
// Once its loop has ended (its destructor), posts to it fail at once.
void InotifyService::_Cancel(BHandler* handler, const node_ref* via,
                             BLooper* target) {
  {
    std::lock_guard<std::mutex> outbox(fOutboxLock);
    auto end = std::remove_if(
        fOutbox.begin(), fOutbox.end(), [&](const Delivery& delivery) {
          if (delivery.handler != handler ||
              (via != NULL && delivery.via != *via)) {
            return false;
          }
          delete delivery.message;
          return true;
        });
    fOutbox.erase(end, fOutbox.end());
  }
  if (target != NULL && target->Thread() == find_thread(NULL) &&
      target->IsLocked()) {
    return;
  }
  std::lock_guard<std::mutex> wait(fPostLock);
}

// The looper refused a message: it has quit. Its watches made before that
// message end, and its messages not yet posted are dropped. A looper made
// later at the same address keeps the watches it made.
void InotifyService::_DropListeners(BLooper* target, uint64 before) {
  {
    std::lock_guard<std::mutex> guard(fLock);
    for (WatchedNode* node : fRegistry.Nodes()) {
      auto end = std::remove_if(
          node->listeners.begin(), node->listeners.end(),
          [&](const WatchListener& listener) {
            return listener.target == target && listener.serial < before;
          });
      node->listeners.erase(end, node->listeners.end());
      if (node->listeners.empty())
        _Unwatch(node);
    }
  }
  std::lock_guard<std::mutex> outbox(fOutboxLock);
  auto end = std::remove_if(
      fOutbox.begin(), fOutbox.end(), [&](const Delivery& delivery) {
        if (delivery.target != target || delivery.serial > before)
          return false;
        delete delivery.message;
        return true;
      });
  fOutbox.erase(end, fOutbox.end());
}

}  // namespace platform
