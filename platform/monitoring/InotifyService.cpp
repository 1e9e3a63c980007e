#include "platform/monitoring/InotifyService.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>

#include "platform/kit/Looper.h"
#include "platform/monitoring/NodeMonitoring.h"
#include "platform/kernel/OS.h"
#include "platform/kernel/ReadinessProbe.h"
#include "platform/base/HostNode.h"
#include "platform/base/MutexLock.h"
#include "platform/base/NodePathRing.h"
#include "platform/base/PathNames.h"
#include "platform/base/ProcFdPath.h"
#include "platform/base/ProcessUsage.h"
#include "platform/base/RecentPaths.h"
#include "platform/base/Seams.h"

namespace platform {

namespace {

constexpr size_t kReadBufferSize = 64 * 1024;

// A listener slower than the writers would let the messages pile up
// without bound: past kMostNotificationsOnTheirWay units on their way, the
// reader leaves the events in the kernel's queue, which holds them up to
// its own limit, and reports them lost past it (the translator then
// rescans). It waits this long at most each time, for a listener that
// never counts its messages.
constexpr bigtime_t kReaderPatience = 1000000;

// The host's limits on descriptors and watches all read as "too many open
// files": the process ran out of something it needs one of per node.
status_t resource_error(int error) {
  if (error == ENOSPC)
    note_limit_hit(Limit::kInotifyWatches);
  else if (error == EMFILE || error == ENFILE)
    note_limit_hit(Limit::kDescriptors);
  if (error == EMFILE || error == ENFILE || error == ENOSPC)
    return B_NO_MORE_FDS;
  return status_from_errno(error);
}

// The directory paths that DirectoryPath() gave this thread last, and whose
// they were. A caller builds the path of a new name from one, looks it up
// and watches the node; when the directory is renamed in between, the
// watch finds the node through the directory's descriptor instead.
thread_local NodePathRing<16> tGivenDirectoryPaths;

}  // namespace

InotifyService* InotifyService::Default() {
  static std::once_flag sOnce;
  static InotifyService* sService;
  std::call_once(sOnce, [] { sService = new InotifyService; });
  return sService;
}

InotifyService::InotifyService()
    : fProber(fRegistry),
      fTranslator(fRegistry, &fProber),
      fRunning(false),
      fLimit(kDefaultNodeMonitorLimit),
      fReadBuffer(new char[kReadBufferSize]) {
  RaiseOpenFilesLimit();
  fDescriptorBudget = DirectoryDescriptorBudget();
}

size_t InotifyService::DirectoryDescriptorBudget() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  size_t files = static_cast<size_t>(limit.rlim_cur);
  size_t reserve = std::min<size_t>(256, files / 2);
  return files - reserve;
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

status_t InotifyService::Watch(const node_ref& ref, const found_place* found,
                               uint32 flags, BHandler* handler,
                               BLooper* target) {
  MutexLock guard(fLock);
  // The registry grows with each watched node. A watch it could not hold
  // is refused; the caller then does without, as at any other limit.
  try {
    return _Watch(ref, found, flags, handler, target);
  } catch (const std::bad_alloc&) {
    return B_NO_MEMORY;
  }
}

status_t InotifyService::_Watch(const node_ref& ref, const found_place* found,
                                uint32 flags, BHandler* handler,
                                BLooper* target) {
  status_t status = _Start();
  if (status != B_OK)
    return status;
  WatchedNode* node = fRegistry.Find(ref);
  if (node == nullptr && static_cast<int64>(fRegistry.Count()) >= fLimit)
    return B_NO_MORE_FDS;
  // Where the node was found, as the caller says, or else its path among
  // this thread's last lookups.
  bool located = found != nullptr;
  OpenedNode opened;
  if (located) {
    opened.isDirectory = found->isDirectory;
    opened.links = found->links;
    opened.parent = found->directory;
    opened.name = found->name;
  }
  std::string path;
  bool lookedUp = !located && recent_path(ref, &path);

  if (node != nullptr) {
    // A directory's descriptor pins its inode. Another node's may be gone,
    // its end still queued, and its number be the looked-up node's.
    if (!node->IsDirectory() &&
        (located || (lookedUp && _Open(path, ref, &opened) == B_OK))) {
      return _RenewWatch(node, std::move(opened), flags, handler, target);
    }
    return _AddListener(node, flags, handler, target);
  }

  if (!located) {
    if (!lookedUp)
      return B_ENTRY_NOT_FOUND;
    status = _Open(path, ref, &opened);
    if (status == B_ENTRY_NOT_FOUND)
      status = _OpenInGivenDirectory(path, ref, &opened);
    if (status != B_OK)
      return status;
  }
  if (opened.isDirectory &&
      fRegistry.DescriptorCount() >= fDescriptorBudget) {
    return resource_error(EMFILE);
  }
  WatchListener listener{handler, target, fRegistry.TakeSerial(), flags};
  if (_IsServedByDirectory(ref, opened)) {
    _Register(ref, -1, std::move(opened), listener);
    return B_OK;
  }
  status = _OpenFound(ref, &opened);
  if (status != B_OK)
    return status;
  int watch = _AddWatch(opened, 0);
  if (watch < 0)
    return resource_error(errno);
  _Register(ref, watch, std::move(opened), listener);
  return B_OK;
}

// The node has a record and was found again, as `opened`. A record with a
// watch of its own checks that the watch is the node's: the kernel gives
// the record's own watch back for the same inode, a new one for another
// inode, which then gets a fresh record. A record served by its
// directory's watch cannot be checked so; when the node found needs a
// watch of its own (it has several links, or was found in a directory
// that is not watched), a fresh record with its own watch takes over the
// node, and the served record, superseded, keeps its names for the
// removals still to be reported.
status_t InotifyService::_RenewWatch(WatchedNode* node, OpenedNode opened,
                                     uint32 flags, BHandler* handler,
                                     BLooper* target) {
  const node_ref ref = node->ref;
  bool served = node->watch < 0;
  if (served && _IsServedByDirectory(ref, opened)) {
    if (fRegistry.NodeNamed(opened.parent, opened.name) == nullptr)
      fRegistry.AddName(node, opened.parent.node, opened.name);
    return _AddListener(node, flags, handler, target);
  }
  if (_OpenFound(ref, &opened) != B_OK)
    return _AddListener(node, flags, handler, target);
  int watch = _AddWatch(opened, served ? 0 : IN_MASK_ADD);
  if (watch < 0) {
    status_t error = resource_error(errno);
    _AddListener(node, flags, handler, target);
    return error;
  }
  if (served || watch != node->watch) {
    fRegistry.Supersede(node);
    _Register(ref, watch, std::move(opened),
              WatchListener{handler, target, fRegistry.TakeSerial(), flags});
    return B_OK;
  }
  // The same node, perhaps by another of its names (a hard link that was
  // there before its directory was watched). Its removal or rename must
  // name the node even when the name is gone by the time the event is
  // translated. A name that another record holds is left to the queued
  // events that will settle it.
  if (!opened.name.empty() && opened.parent.device == ref.device &&
      fRegistry.NodeNamed(opened.parent, opened.name) == nullptr) {
    fRegistry.AddName(node, opened.parent.node, opened.name);
  }
  return _AddListener(node, flags, handler, target);
}

status_t InotifyService::_AddListener(WatchedNode* node, uint32 flags,
                                      BHandler* handler, BLooper* target) {
  if (fRegistry.UpdateListener(node, handler, flags, target))
    return B_OK;
  fRegistry.AddListener(
      node, WatchListener{handler, target, fRegistry.TakeSerial(), flags});
  return B_OK;
}

// A file with one link, found in a watched directory, is watched through
// that directory's watch: inotify reports the changes of a directory's
// children (attributes, writes) there, with the name. A second link would
// let changes through another name reach only the inode's own watch, and a
// directory has entries to report, so those get a watch of their own.
bool InotifyService::_IsServedByDirectory(const node_ref& ref,
                                          const OpenedNode& opened) const {
  if (opened.isDirectory || opened.links != 1 || opened.name.empty() ||
      opened.parent.device != ref.device) {
    return false;
  }
  WatchedNode* directory = fRegistry.Find(opened.parent);
  return directory != nullptr && directory->IsDirectory();
}

// Opens a node that was only found (named in a watched directory), through
// that directory's descriptor, checked to be the node `ref`. A node already
// opened is left as it is.
status_t InotifyService::_OpenFound(const node_ref& ref, OpenedNode* opened) {
  if (opened->descriptor.IsValid())
    return B_OK;
  if (opened->name.empty())
    return B_ENTRY_NOT_FOUND;
  return _OpenInWatchedDirectory(opened->parent, opened->name, ref, opened);
}

// Opens `name` in the watched directory `directoryRef` through the
// directory's descriptor, which follows renames, and fills `opened`, that
// place included, when it is the node `ref`.
status_t InotifyService::_OpenInWatchedDirectory(const node_ref& directoryRef,
                                                 std::string name,
                                                 const node_ref& ref,
                                                 OpenedNode* opened) {
  WatchedNode* directory = fRegistry.Find(directoryRef);
  if (directory == nullptr || !directory->IsDirectory())
    return B_ENTRY_NOT_FOUND;
  FileDescriptor descriptor(::openat(fRegistry.DescriptorOf(directory),
                                     name.c_str(),
                                     O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return _TakeIfNode(std::move(descriptor), ref, directoryRef, std::move(name),
                     opened);
}

// Keeps `descriptor`, just opened (invalid, with errno set, when the open
// failed) as `name` in `parent` (empty when not known), in `opened` when it
// is the node `ref`: its name may lead to another node by now.
status_t InotifyService::_TakeIfNode(FileDescriptor descriptor,
                                     const node_ref& ref,
                                     const node_ref& parent, std::string name,
                                     OpenedNode* opened) {
  if (!descriptor.IsValid())
    return resource_error(errno);
  struct ::stat st = {};
  status_t status = stat_if_node(descriptor.Get(), ref, &st);
  if (status != B_OK)
    return status;
  opened->descriptor = std::move(descriptor);
  opened->isDirectory = S_ISDIR(st.st_mode);
  opened->links = static_cast<uint32>(st.st_nlink);
  opened->parent = parent;
  opened->name = std::move(name);
  return B_OK;
}

status_t InotifyService::StopWatching(const node_ref& ref, BHandler* handler,
                                      BLooper* target) {
  bool found = false;
  {
    MutexLock guard(fLock);
    _RemoveListeners(fRegistry.FindAll(ref),
                     [&](const WatchListener& listener) {
                       if (listener.handler != handler)
                         return false;
                       found = true;
                       return true;
                     });
  }
  // Messages of a watch that the kernel ended may still wait.
  _Cancel(handler, &ref, target);
  return found ? B_OK : B_ENTRY_NOT_FOUND;
}

status_t InotifyService::StopWatching(BHandler* handler) {
  std::vector<BLooper*> targets;
  {
    MutexLock guard(fLock);
    _RemoveListeners(fRegistry.Nodes(), [&](const WatchListener& listener) {
      if (listener.handler != handler)
        return false;
      if (std::find(targets.begin(), targets.end(), listener.target) ==
          targets.end()) {
        targets.push_back(listener.target);
      }
      return true;
    });
  }
  if (targets.empty())
    _Cancel(handler, nullptr, nullptr);
  for (BLooper* target : targets)
    _Cancel(handler, nullptr, target);
  return B_OK;
}

void InotifyService::HoldReader(bool hold) {
  MutexLock guard(fLock);
  fReaderHeld = hold;
  fReaderReleased.notify_all();
}

status_t InotifyService::SetLimit(int32 limit) {
  MutexLock guard(fLock);
  fLimit = limit;
  return B_OK;
}

void InotifyService::GetInfo(node_monitoring_info* info) {
  MutexLock guard(fLock);
  info->watched_nodes = static_cast<int64>(fRegistry.WatchCount());
  info->watch_limit = fLimit;
  info->rescans = fTranslator.RescanCount();
}

status_t InotifyService::DirectoryPath(const node_ref& ref, std::string* path) {
  MutexLock guard(fLock);
  WatchedNode* node = fRegistry.Find(ref);
  if (node == nullptr)
    return B_ENTRY_NOT_FOUND;
  if (!node->IsDirectory())
    return B_NOT_A_DIRECTORY;
  struct ::stat st;
  if (::fstat(fRegistry.DescriptorOf(node), &st) != 0 || st.st_nlink == 0)
    return B_ENTRY_NOT_FOUND;
  // The kernel keeps the descriptor's path current across renames.
  ProcFdPath procPath(fRegistry.DescriptorOf(node));
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(procPath.Path(), buffer, sizeof(buffer));
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof(buffer)) ||
      buffer[0] != '/') {
    return B_ENTRY_NOT_FOUND;
  }
  path->assign(buffer, length);
  tGivenDirectoryPaths.Add(ref, false)->assign(*path);
  return B_OK;
}

// The lookup is made relative to the directory's descriptor, which the
// kernel keeps on the directory wherever it is now; the lock keeps the
// descriptor open meanwhile. The proc path of the descriptor is remembered
// for a watch that is not told where the node was found.
int InotifyService::StatIn(const node_ref& directory, const char* name,
                           full_stat* st, bool* watched) {
  MutexLock guard(fLock);
  WatchedNode* node = fRegistry.Find(directory);
  *watched = node != nullptr && node->IsDirectory();
  if (!*watched)
    return -1;
  full_stat found;
  if (lstat_at(fRegistry.DescriptorOf(node), name, &found) != 0)
    return -1;
  node_ref ref(device_of(found), found.st_ino);
  std::string path(ProcFdPath(fRegistry.DescriptorOf(node)).Path());
  path += '/';
  path += name;
  remember_path(ref, path.c_str());
  *st = found;
  return 0;
}

// The lock keeps the directory's descriptor open during the look-up, which
// is not remembered for a watch: it answers a question and finds nothing
// to watch.
bool InotifyService::NameLeadsTo(const node_ref& directory, const char* name,
                                 const node_ref& node, uint32 fileType,
                                 bool* watched) {
  MutexLock guard(fLock);
  WatchedNode* record = fRegistry.Find(directory);
  *watched = record != nullptr && record->IsDirectory();
  if (!*watched)
    return false;
  node_ref found;
  uint32 foundType;
  return HostNodeProber::NodeIn(fRegistry.DescriptorOf(record), name, &found,
                                &foundType) == B_OK &&
         found == node && foundType == (fileType & S_IFMT);
}

uint64 InotifyService::MissedChangesIn(const node_ref& directory) {
  MutexLock guard(fLock);
  WatchedNode* node = fRegistry.Find(directory);
  return node != nullptr ? fRegistry.MissedChanges(node) : 0;
}

status_t InotifyService::OpenDirectory(const node_ref& ref,
                                       FileDescriptor* descriptor) {
  MutexLock guard(fLock);
  WatchedNode* node = fRegistry.Find(ref);
  if (node == nullptr || !node->IsDirectory())
    return B_ENTRY_NOT_FOUND;
  FileDescriptor opened;
  do {
    opened.Reset(::openat(fRegistry.DescriptorOf(node), ".",
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (!opened.IsValid() && errno == EINTR);
  if (!opened.IsValid())
    return errno == ENOENT ? B_ENTRY_NOT_FOUND : resource_error(errno);
  *descriptor = std::move(opened);
  return B_OK;
}

status_t InotifyService::_Start() {
  if (fRunning)
    return B_OK;
  FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify.IsValid())
    return resource_error(errno);
  fInotify = std::move(inotify);
  fProber.SetInotify(fInotify.Get());
  try {
    std::thread(_ThreadEntry, this).detach();
  } catch (...) {
    fInotify.Reset();
    return B_NO_MORE_THREADS;
  }
  fRunning = true;
  fPendingProbe = fInotify.Get();
  // From now on the reader may post to any looper that has a watch; a
  // looper that goes must end its watches first.
  set_looper_destroyed_hook(_LooperDestroyedHook);
  return B_OK;
}

// Opens the node that `path` led to when it was looked up, without
// following a final link, and checks that it is still the node `ref`: a
// rename since the look-up must not make us watch another node. The name
// is only known for certain in the directory the node was opened in.
status_t InotifyService::_Open(const std::string& path, const node_ref& ref,
                               OpenedNode* opened) {
  // The recent paths are absolute.
  std::string parentPath;
  std::string last;
  bool named = split_path(path, &parentPath, &last) && !last.empty() &&
               !is_dot_or_dotdot(last.c_str());

  FileDescriptor descriptor;
  node_ref parentRef;
  struct ::stat st;
  if (named) {
    FileDescriptor parentDescriptor(
        ::open(parentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parentDescriptor.IsValid())
      return resource_error(errno);
    if (::fstat(parentDescriptor.Get(), &st) != 0)
      return status_from_errno(errno);
    parentRef = node_of(st);
    descriptor.Reset(::openat(parentDescriptor.Get(), last.c_str(),
                              O_PATH | O_NOFOLLOW | O_CLOEXEC));
  } else {
    descriptor.Reset(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  return _TakeIfNode(std::move(descriptor), ref, parentRef,
                     named ? std::move(last) : std::string(), opened);
}

// The node's path was built from a watched directory's path that this
// thread was given, and no longer leads to the node: the directory, or one
// above it, was renamed since. The node is looked for under its name in
// the directory itself, through its descriptor, which follows renames.
status_t InotifyService::_OpenInGivenDirectory(const std::string& path,
                                               const node_ref& ref,
                                               OpenedNode* opened) {
  // The root is never renamed: a top-level name not found is not there.
  std::string parentPath;
  std::string last;
  node_ref directoryRef;
  if (!split_path(path, &parentPath, &last) || parentPath == "/" ||
      last.empty() || is_dot_or_dotdot(last.c_str()) ||
      !tGivenDirectoryPaths.FindNode(parentPath, &directoryRef)) {
    return B_ENTRY_NOT_FOUND;
  }
  return _OpenInWatchedDirectory(directoryRef, std::move(last), ref, opened);
}

// The watch is added through the descriptor's proc link, which names the
// descriptor's own inode, a symbolic link included (IN_DONT_FOLLOW would
// watch the proc link instead): no rename between the check of the node
// and the watch can make it watch another node. Returns the watch, or -1
// with errno set.
int InotifyService::_AddWatch(const OpenedNode& opened, uint32 extraMask) {
  status_t refused;
  if (should_fail(Call::kAddWatch, &refused)) {
    errno = ENOSPC;
    return -1;
  }
  ProcFdPath procPath(opened.descriptor.Get());
  uint32 mask = opened.isDirectory ? kDirectoryWatchMask : kNodeWatchMask;
  return ::inotify_add_watch(fInotify.Get(), procPath.Path(),
                             mask | extraMask);
}

// Makes the record of a new watch. Only a directory keeps its descriptor;
// any other node's is closed on return, so that the number of watched
// files is not bounded by the limit of open files.
// REQUIRES: no live record for `ref`.
void InotifyService::_Register(const node_ref& ref, int watch,
                               OpenedNode opened,
                               const WatchListener& listener) {
  if (WatchedNode* stale = fRegistry.FindByWatch(watch))
    fRegistry.Remove(stale);
  FileDescriptor kept;
  if (opened.isDirectory)
    kept = std::move(opened.descriptor);
  WatchedNode* added = fRegistry.Add(ref, watch, std::move(kept), listener);
  // A mount point's name lies on another device; nothing can rename or
  // remove it while it is mounted.
  if (!opened.name.empty() && opened.parent.device == ref.device)
    fRegistry.AddName(added, opened.parent.node, opened.name);
  if (added->IsDirectory())
    _ForgetStaleNames(added);
  fRegistry.Collect();
}

// A directory that was not watched may have changed unseen: names that the
// registry holds for it from watches of its entries are checked.
void InotifyService::_ForgetStaleNames(WatchedNode* directory) {
  for (const auto& [name, owner] : fRegistry.NamesIn(directory->ref)) {
    struct ::stat st;
    if (!owner->IsLive() ||
        ::fstatat(fRegistry.DescriptorOf(directory), name.c_str(), &st,
                  AT_SYMLINK_NOFOLLOW) != 0 ||
        static_cast<ino_t>(st.st_ino) != owner->ref.node) {
      fRegistry.RemoveName(directory->ref, name);
    }
  }
}

template <typename Predicate>
void InotifyService::_RemoveListeners(const std::vector<WatchedNode*>& nodes,
                                      Predicate remove) {
  for (WatchedNode* node : nodes) {
    if (fRegistry.RemoveListeners(node, remove))
      _Unwatch(node);
  }
  fRegistry.Collect();
}

// REQUIRES: fRegistry.Collect() follows. Events of the watch
// still queued find no node and are dropped. An ended record's watch is
// the kernel's no more.
void InotifyService::_Unwatch(WatchedNode* node) {
  if (node->state != WatchedNode::kEnded && node->watch >= 0)
    ::inotify_rm_watch(fInotify.Get(), node->watch);
  fRegistry.Remove(node);
}

void InotifyService::_ThreadEntry(InotifyService* service) {
  ::pthread_setname_np(::pthread_self(), "inotify reader");
  service->_Run();
}

void InotifyService::LoseMessages() {
  fMessagesLost.store(true);
}

void InotifyService::_Run() {
  for (;;) {
    fProgress.WaitFewerOnTheirWay(kMostNotificationsOnTheirWay,
                                   kReaderPatience);
    int timeout = -1;
    {
      MutexLock guard(fLock);
      if (fMessagesLost.exchange(false))
        fTranslator.LoseEvents(system_time());
      bigtime_t deadline = fTranslator.Deadline();
      if (deadline >= 0) {
        bigtime_t wait = deadline - system_time();
        timeout = wait > 0 ? static_cast<int>((wait + 999) / 1000) : 0;
      }
    }
    struct pollfd poller = {fInotify.Get(), POLLIN, 0};
    int ready = ::poll(&poller, 1, timeout);
    if (ready < 0 && errno != EINTR)
      return;
    if (!_TakeEvents(ready > 0, false))
      return;
  }
}

bool InotifyService::EventsPending(uint64* posted, bool queueSeenEmpty) {
  // The order of the three looks is what makes a "no" true. A batch counts
  // itself in fBatches under fLock before it reads, and counts its messages
  // in fPosted before it leaves fBatches; the kernel's queue lock orders
  // its read before a FIONREAD that no longer sees the events. So an event
  // queued before this call is either still counted by FIONREAD, or in a
  // batch seen here, or held by the translator, or counted in *posted.
  int inotify = fPendingProbe.load();
  if (inotify >= 0 && !queueSeenEmpty) {
    int queued = 0;
    if (::ioctl(inotify, FIONREAD, &queued) != 0 || queued > 0)
      return true;
  }
  if (fBatches.load() > 0 || fHolding.load())
    return true;
  *posted = fPosted.load();
  return false;
}

status_t InotifyService::OpenProbe(FileDescriptor* probe) {
  int inotify = fPendingProbe.load();
  if (inotify < 0)
    return B_NO_INIT;
  return ReadinessProbe::Make(inotify, probe);
}

void InotifyService::Flush() {
  if (!_TakeEvents(true, true))
    return;
  // A post that another thread took from the outbox before this one found
  // it empty ends before this returns.
  MutexLock wait(fPostLock);
}

// One batch: reads what the kernel holds (all of it when `flush`),
// translates it and posts the messages. A flush also lets go of the first
// halves of renames still waiting for their second: every event queued
// before it has been read, so a rename that had ended has both halves in
// hand, and a half whose partner comes later goes as a move out and a move
// in, as it does when it ages out. False when the instance failed for
// good. A flush while the reader is held does nothing.
bool InotifyService::_TakeEvents(bool readable, bool flush) {
  std::vector<Delivery> batch;
  {
    // Events are read under the lock, so that none is taken while the
    // reader is held.
    MutexLock guard(fLock);
    if (flush) {
      if (!fRunning || fReaderHeld)
        return true;
    } else {
      guard.Wait(fReaderReleased,
                 [this]() REQUIRES(fLock) { return !fReaderHeld; });
    }
    fBatches++;
    fProgress.Begin(1);
    if (fMessagesLost.exchange(false))
      fTranslator.LoseEvents(system_time());
    ssize_t length;
    // Events read but not translated, or messages made but not queued, for
    // want of memory, are changes lost: the translator rescans for them.
    // The messages made before stay: the registry has taken them in.
    try {
      do {
        length = 0;
        if (readable) {
          length = ::read(fInotify.Get(), fReadBuffer.get(), kReadBufferSize);
          if (length < 0 && errno != EAGAIN && errno != EINTR) {
            fProgress.Finish(1);
            fBatches--;
            return false;
          }
        }
        if (length > 0)
          _Read(fReadBuffer.get(), length, system_time());
      } while (flush && (length > 0 || (length < 0 && errno == EINTR)));
      bigtime_t now = system_time();
      if (flush)
        now += InotifyTranslator::kMoveAgeOut + 1;
      fTranslator.Translate(now, &batch);
    } catch (const std::bad_alloc&) {
      fTranslator.LoseEvents(system_time());
    }
    fRegistry.Collect();
    const bool held = fHolding;
    fHolding = fTranslator.Deadline() >= 0;
    // The batch ends once its messages and a hold it began are counted.
    fProgress.Update(batch.size() + (!held && fHolding),
                     1 + (held && !fHolding));
    if (!batch.empty()) {
      MutexLock outbox(fOutboxLock);
      try {
        fOutbox.insert(fOutbox.end(), batch.begin(), batch.end());
      } catch (const std::bad_alloc&) {
        // Done with, as a message the backlog drops; the rescan due is a
        // hold of its own until it is made.
        for (const Delivery& delivery : batch)
          delete delivery.message;
        fProgress.Finish(batch.size());
        fTranslator.LoseEvents(system_time());
        if (!fHolding)
          fProgress.Begin(1);
        fHolding = true;
      }
    }
  }
  _Deliver();
  fBatches--;
  return true;
}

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
    MutexLock post(fPostLock);
    Delivery delivery;
    {
      MutexLock outbox(fOutboxLock);
      if (fOutbox.empty())
        return;
      delivery = fOutbox.front();
      fOutbox.pop_front();
      fPosting = delivery.target;
    }
    // The looper takes the message either way.
    status_t status = delivery.target->PostOwnedMessage(delivery.message);
    if (status == B_OK)
      fPosted++;
    else
      fProgress.Finish(1);
    {
      MutexLock outbox(fOutboxLock);
      fPosting = nullptr;
    }
    post.Unlock();
    // A looper short of memory still listens: the change is lost, not the
    // listener.
    if (status == B_NO_MEMORY)
      LoseMessages();
    else if (status != B_OK)
      _DropListeners(delivery.target, delivery.serial);
  }
}

template <typename Predicate>
void InotifyService::_DropFromOutbox(Predicate drop) {
  auto end = std::remove_if(fOutbox.begin(), fOutbox.end(),
                            [&](const Delivery& delivery) {
                              if (!drop(delivery))
                                return false;
                              delete delivery.message;
                              return true;
                            });
  fProgress.Finish(uint64(fOutbox.end() - end));
  fOutbox.erase(end, fOutbox.end());
}

// Cancels the messages not yet posted for the handler (for its watch of
// `via` only, when given), then waits for a post under way. The target
// looper's own thread, while it dispatches a message, does not wait: the
// post may be waiting for room in its queue, which only that thread makes.
// Once its loop has ended (its destructor), posts to it fail at once.
void InotifyService::_Cancel(BHandler* handler, const node_ref* via,
                             BLooper* target) {
  {
    MutexLock outbox(fOutboxLock);
    _DropFromOutbox([&](const Delivery& delivery) {
      return delivery.handler == handler &&
             (via == nullptr || delivery.via == *via);
    });
  }
  if (target != nullptr && target->Thread() == find_thread(nullptr) &&
      target->IsLocked()) {
    return;
  }
  MutexLock wait(fPostLock);
}

// The looper refused a message: it has quit. Its watches made before that
// message end, and its messages not yet posted are dropped. A looper made
// later at the same address keeps the watches it made.
void InotifyService::_DropListeners(BLooper* target, uint64 before) {
  {
    MutexLock guard(fLock);
    _RemoveListeners(fRegistry.Nodes(), [&](const WatchListener& listener) {
      return listener.target == target && listener.serial < before;
    });
  }
  MutexLock outbox(fOutboxLock);
  _DropFromOutbox([&](const Delivery& delivery) {
    return delivery.target == target && delivery.serial <= before;
  });
}

void InotifyService::_LooperDestroyedHook(BLooper* looper) {
  Default()->_LooperDestroyed(looper);
}

// The looper is being destroyed: posts to it already fail. Its watches,
// as handler or as target, end; its messages not yet posted are dropped,
// and a post to it under way is waited for, so the reader never touches
// it afterwards.
void InotifyService::_LooperDestroyed(BLooper* looper) {
  {
    MutexLock guard(fLock);
    _RemoveListeners(fRegistry.Nodes(), [&](const WatchListener& listener) {
      return listener.target == looper || listener.handler == looper;
    });
  }
  bool posting;
  {
    MutexLock outbox(fOutboxLock);
    _DropFromOutbox([&](const Delivery& delivery) {
      return delivery.target == looper || delivery.handler == looper;
    });
    posting = fPosting == looper;
  }
  if (posting)
    MutexLock wait(fPostLock);
}

}  // namespace platform
