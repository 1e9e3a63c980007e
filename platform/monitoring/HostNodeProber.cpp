#include "platform/monitoring/HostNodeProber.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/HostNode.h"
#include "platform/base/PathNames.h"
#include "platform/base/ProcFdPath.h"
#include "platform/base/Seams.h"
#include "platform/monitoring/InotifyTranslator.h"

namespace platform {

status_t HostNodeProber::NodeIn(int directory, const char* name,
                                node_ref* node, uint32* fileType) {
  struct ::stat st;
  if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return status_from_errno(errno);
  *node = node_of(st);
  *fileType = st.st_mode & S_IFMT;
  return B_OK;
}

ino_t HostNodeProber::NodeAt(const WatchedNode* directory,
                             const std::string& name) {
  node_ref found;
  uint32 fileType;
  if (NodeIn(fRegistry.DescriptorOf(directory), name.c_str(), &found,
             &fileType) != B_OK) {
    return kUnknownNode;
  }
  return found.node;
}

bool HostNodeProber::Names(const WatchedNode* node,
                           std::vector<std::string>* names, bool* gone) {
  *gone = false;
  int fd = ::openat(fRegistry.DescriptorOf(node), ".",
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *gone = errno == ENOENT;
    return false;
  }
  ::DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return false;
  }
  while (struct ::dirent* entry = ::readdir(stream)) {
    if (!is_dot_or_dotdot(entry->d_name))
      names->push_back(entry->d_name);
  }
  ::closedir(stream);
  return true;
}

// Where a watched directory is now: the kernel keeps the path of its
// descriptor current across renames, and /proc/self/fd shows it. The place
// is checked against the node's identity, since the path is only a name.
bool HostNodeProber::PlaceOf(const WatchedNode* node, ino_t* directory,
                             std::string* name) {
  char path[PATH_MAX];
  ssize_t length = ::readlink(ProcFdPath(fRegistry.DescriptorOf(node)).Path(),
                              path, sizeof(path) - 1);
  if (length <= 0 || path[0] != '/')
    return false;
  std::string parent;
  std::string last;
  if (!split_path(std::string_view(path, length), &parent, &last) ||
      last.empty()) {
    return false;
  }

  FileDescriptor parentDescriptor(
      ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parentDescriptor.IsValid())
    return false;
  struct ::stat st;
  if (::fstatat(parentDescriptor.Get(), last.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0 ||
      node_of(st) != node->ref) {
    return false;
  }
  if (::fstat(parentDescriptor.Get(), &st) != 0)
    return false;
  *directory = static_cast<ino_t>(st.st_ino);
  *name = last;
  return true;
}

// The watch is asked for with IN_MASK_ADD, which gives back the inode's own
// watch when it has one, through the descriptor's proc link, which names
// the inode opened and checked, whatever happens to the name meanwhile.
int HostNodeProber::WatchOf(const WatchedNode* directory,
                            const std::string& name, const node_ref& node) {
  status_t refused;
  if (fInotify < 0 || should_fail(Call::kAddWatch, &refused))
    return -1;
  FileDescriptor opened(::openat(fRegistry.DescriptorOf(directory),
                                 name.c_str(),
                                 O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct ::stat st = {};
  if (!opened.IsValid() || stat_if_node(opened.Get(), node, &st) != B_OK ||
      S_ISDIR(st.st_mode)) {
    return -1;
  }
  return ::inotify_add_watch(fInotify, ProcFdPath(opened.Get()).Path(),
                             kNodeWatchMask | IN_MASK_ADD);
}

void HostNodeProber::EndWatch(int watch) {
  if (fInotify >= 0)
    ::inotify_rm_watch(fInotify, watch);
}

}  // namespace platform
