/*
 * Stores ports as socket files and their names as symbolic links in one directory, using two
 * descriptors that Open sets together, once both directories have passed the ownership check. Most
 * later work goes relative to those descriptors; Recheck tells whether the path still leads to the
 * same directory. Ids travel as decimal text: IdText writes file names and link targets, parse_id
 * reads targets back. Whether a port is alive is judged by connecting to its socket, which
 * LinkName does before it replaces a link. The methods don't take the Lock themselves, so callers
 * hold it around a whole sequence of them.
 */
#include "platform/kernel/PortDirectory.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/ProcFdPath.h"
#include "platform/kernel/OS.h"

namespace platform {

namespace {

const char* const kNamesDirectory = "names";

// The decimal text of an id, without an allocation.
class IdText {
 public:
  explicit IdText(port_id id) {
    // A positive int32 has at most 10 digits, so the 15 usable bytes suffice and the error code of
    // to_chars is not looked at. to_chars writes no terminator; the next line adds it.
    fLength = static_cast<size_t>(
        std::to_chars(fText, fText + sizeof(fText) - 1, id).ptr - fText);
    fText[fLength] = '\0';
  }
  const char* c_str() const { return fText; }
  size_t size() const { return fLength; }

 private:
  char fText[16];
  size_t fLength;
};

// Fills `result` with `path` as a socket address.
// REQUIRES: `length` < sizeof(sun_path); path[length] is the terminator.
void set_address(PortAddress* result, const char* path, size_t length) {
  memset(&result->address, 0, sizeof(result->address));
  result->address.sun_family = AF_UNIX;
  memcpy(result->address.sun_path, path, length + 1);
  // The length counts the header before sun_path, the path and its terminator: with a 2-byte
  // header, "/tmp/x/42" (9 characters) gives 2 + 9 + 1 = 12.
  result->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                          length + 1);
}

// A directory that others can enter or write to could hold sockets
// planted by them, or let them reach ours.
bool is_ours_alone(const struct ::stat& info) {
  // The mask 077 covers all group and other bits: mode 0700 passes, while 0750 leaves 050 and
  // fails.
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & 077) == 0;
}

// Parses a link target: decimal digits only, a positive int32.
bool parse_id(const char* text, size_t length, port_id* id) {
  // Ten digits cannot overflow the int64 below, so the from_chars result needs no check.
  // "4294967296" passes here and is refused by the range test. On failure `*id` stays untouched.
  if (length == 0 || length > 10)
    return false;
  for (size_t i = 0; i < length; i++) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  int64 value = 0;
  std::from_chars(text, text + length, value);
  if (value <= 0 || value > INT32_MAX)
    return false;
  *id = static_cast<port_id>(value);
  return true;
}

bool is_dead(int error) {
  return error == ENOENT || error == ECONNREFUSED;
}

}  // namespace

std::string PortDirectory::CurrentPath() {
  const char* own = getenv(OSTREVEL_RUNTIME_DIR_VARIABLE);
  if (own != nullptr && own[0] != '\0')
    return own;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0')
    return std::string(runtime) + "/ostrevel";
  return "/tmp/ostrevel-" + std::to_string(geteuid());
}

// Must follow the same order of choices as CurrentPath; a change to one needs the same change in
// the other, or a kept directory would be judged against the wrong path.
bool PortDirectory::IsCurrentPath(const std::string& path) {
  const char* own = getenv(OSTREVEL_RUNTIME_DIR_VARIABLE);
  if (own != nullptr && own[0] != '\0')
    return path == own;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') {
    static const char kSuffix[] = "/ostrevel";
    size_t length = strlen(runtime);
    // Sizes are compared first, so the two partial compares cover the whole path: "/run/user/1000"
    // (14) plus the suffix (9) needs exactly 23 characters.
    return path.size() == length + sizeof(kSuffix) - 1 &&
           path.compare(0, length, runtime) == 0 &&
           path.compare(length, std::string::npos, kSuffix) == 0;
  }
  static const char kPrefix[] = "/tmp/ostrevel-";
  char uid[16];
  size_t length = static_cast<size_t>(
      std::to_chars(uid, uid + sizeof(uid), geteuid()).ptr - uid);
  return path.size() == sizeof(kPrefix) - 1 + length &&
         path.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0 &&
         path.compare(sizeof(kPrefix) - 1, length, uid, length) == 0;
}

// "a/b" becomes "a%2Fb". Because '%' is escaped too, two different names never share a file, and
// because '.' and '/' are escaped, no name can be "..", or lead out of names/.
std::string PortDirectory::EscapeName(const char* name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(name);
       *byte != '\0'; byte++) {
    unsigned char c = *byte;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '_' || c == '-') {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0xf];
    }
  }
  return escaped;
}

status_t PortDirectory::_OpenDirectory(int parent, const char* path,
                                       bool create,
                                       FileDescriptor* directory) const {
  // An existing directory is no error here, since it goes through the same checks below as a new
  // one. Only the last path component is made; a missing parent fails.
  if (create && mkdirat(parent, path, 0700) != 0 && errno != EEXIST)
    return status_from_errno(errno);

  // O_NOFOLLOW: a symbolic link in the last place could lead into a
  // directory that somebody else controls.
  FileDescriptor fd(openat(parent, path,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsValid()) {
    if (errno == ELOOP || errno == ENOTDIR)
      return B_PERMISSION_DENIED;
    return status_from_errno(errno);
  }
  struct ::stat info;
  // Checks the opened descriptor, not the path, so the directory that passes is the very one used
  // afterwards.
  if (fstat(fd.Get(), &info) != 0)
    return status_from_errno(errno);
  if (!is_ours_alone(info))
    return B_PERMISSION_DENIED;
  *directory = std::move(fd);
  return B_OK;
}

status_t PortDirectory::Open(const std::string& path, bool create) {
  if (path.empty())
    return B_BAD_VALUE;
  FileDescriptor directory;
  status_t status = _OpenDirectory(AT_FDCWD, path.c_str(), create, &directory);
  if (status != B_OK)
    return status;
  FileDescriptor names;
  // Opened relative to the checked directory, so a path swapped in the meantime cannot supply a
  // names/ from elsewhere.
  status = _OpenDirectory(directory.Get(), kNamesDirectory, create, &names);
  if (status != B_OK)
    return status;
  struct ::stat info;
  if (fstat(directory.Get(), &info) != 0)
    return status_from_errno(errno);
  // Members change only after every step has succeeded; a failed Open leaves the object as it was.
  fPath = path;
  fDirectory = std::move(directory);
  fNames = std::move(names);
  fDevice = info.st_dev;
  fNode = info.st_ino;
  return B_OK;
}

status_t PortDirectory::Recheck() const {
  struct ::stat info;
  // lstat does not follow a link in the last place, so a symbolic link put there fails the
  // directory test even if it leads back to the same directory.
  if (::lstat(fPath.c_str(), &info) != 0)
    return status_from_errno(errno);
  if (info.st_dev != fDevice || info.st_ino != fNode || !is_ours_alone(info))
    return B_PERMISSION_DENIED;
  return B_OK;
}

PortAddress PortDirectory::AddressOf(port_id id) const {
  PortAddress result;
  IdText text(id);
  char path[sizeof(result.address.sun_path)];
  // Excludes the terminator, hence the strict `<` below: with a 108-byte sun_path, a 100-character
  // path takes ids of up to 6 digits (107) and a 7-digit id goes through the descriptor. A
  // relative path does too, as its meaning would change with the working directory.
  size_t length = fPath.size() + 1 + text.size();
  if (fPath[0] == '/' && length < sizeof(path)) {
    memcpy(path, fPath.data(), fPath.size());
    path[fPath.size()] = '/';
    memcpy(path + fPath.size() + 1, text.c_str(), text.size() + 1);
  } else {
    // Long or relative paths: the descriptor names the directory itself.
    length = static_cast<size_t>(snprintf(path, sizeof(path), "%s/%s",
                                          ProcFdPath(fDirectory.Get()).Path(),
                                          text.c_str()));
  }
  set_address(&result, path, length);
  return result;
}

PortAddress PortDirectory::AddressOfFile(int fd) {
  PortAddress result;
  ProcFdPath path(fd);
  set_address(&result, path.Path(), path.Length());
  return result;
}

status_t PortDirectory::Bind(int socket, port_id id) const {
  PortAddress address = AddressOf(id);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address.address),
           address.length) == 0) {
    return B_OK;
  }
  // bind never replaces a file, so a stale one gives this result as well; the caller has to probe
  // it with Connect and remove it before trying again.
  if (errno == EADDRINUSE)
    return B_NAME_IN_USE;
  return status_from_errno(errno);
}

namespace {

status_t connect_to(const PortAddress& address, FileDescriptor* socket,
                    bool* stale) {
  // Cleared before anything can fail, because callers such as LinkName pass an uninitialized
  // variable and read it after errors.
  if (stale != nullptr)
    *stale = false;
  FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.IsValid())
    return status_from_errno(errno);
  int result;
  do {
    result = connect(fd.Get(), reinterpret_cast<const sockaddr*>(
                                   &address.address),
                     address.length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // ENOENT means there is no file, ECONNREFUSED that a file is left without a socket behind it.
    // Only the second is stale, with something for the caller to remove. Other errors, such as
    // running out of descriptors, say nothing about the port and are passed on.
    if (is_dead(errno)) {
      if (stale != nullptr)
        *stale = errno == ECONNREFUSED;
      return B_BAD_PORT_ID;
    }
    return status_from_errno(errno);
  }
  *socket = std::move(fd);
  return B_OK;
}

}  // namespace

status_t PortDirectory::Connect(port_id id, FileDescriptor* socket,
                                bool* stale) const {
  return connect_to(AddressOf(id), socket, stale);
}

status_t PortDirectory::ConnectFile(int file, FileDescriptor* socket) {
  return connect_to(AddressOfFile(file), socket, nullptr);
}

status_t PortDirectory::Identity(port_id id, dev_t* device,
                                 ino_t* node) const {
  struct ::stat info;
  // create_port records this pair and delete_port compares it, to tell its own file from a later
  // one under the same id.
  if (fstatat(fDirectory.Get(), IdText(id).c_str(), &info,
              AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? B_BAD_PORT_ID : status_from_errno(errno);
  }
  if (!S_ISSOCK(info.st_mode))
    return B_BAD_PORT_ID;
  *device = info.st_dev;
  *node = info.st_ino;
  return B_OK;
}

status_t PortDirectory::OpenSocketFile(port_id id,
                                       FileDescriptor* file) const {
  // A socket file cannot be opened for reading; O_PATH gives a handle to it without that. With
  // O_NOFOLLOW a symbolic link yields the link itself, which the S_ISSOCK test then refuses.
  FileDescriptor fd(openat(fDirectory.Get(), IdText(id).c_str(),
                           O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.IsValid())
    return errno == ENOENT ? B_BAD_PORT_ID : status_from_errno(errno);
  struct ::stat info;
  if (fstat(fd.Get(), &info) != 0)
    return status_from_errno(errno);
  if (!S_ISSOCK(info.st_mode))
    return B_BAD_PORT_ID;
  // A socket of another user, bound here while the directory was open to
  // others, would receive what we meant for one of our ports.
  if (info.st_uid != geteuid())
    return B_PERMISSION_DENIED;
  *file = std::move(fd);
  return B_OK;
}

bool PortDirectory::HasName(int file) {
  struct ::stat info;
  return fstat(file, &info) == 0 && info.st_nlink > 0;
}

void PortDirectory::UnlinkSocket(port_id id) const {
  unlinkat(fDirectory.Get(), IdText(id).c_str(), 0);
}

void PortDirectory::RemovePort(port_id id) const {
  // Names go first: a process that dies between the two steps leaves a nameless socket file, not
  // names leading to an id that another port may take.
  _UnlinkNamesOf(id);
  UnlinkSocket(id);
}

void PortDirectory::_UnlinkNamesOf(port_id id) const {
  // closedir closes the descriptor it was given, so the stream gets a duplicate and fNames stays
  // open.
  int fd = dup(fNames.Get());
  if (fd < 0)
    return;
  DIR* names = fdopendir(fd);
  if (names == nullptr) {
    close(fd);
    return;
  }
  // fdopendir shares the offset of the descriptor it was given.
  rewinddir(names);
  IdText target(id);
  char link[32];
  while (struct ::dirent* entry = ::readdir(names)) {
    ssize_t length = readlinkat(fNames.Get(), entry->d_name, link,
                                sizeof(link));
    // readlinkat adds no terminator, so lengths are compared first; target "12" then does not
    // match a link to "123". Entries that are not links, "." and ".." among them, give -1 and are
    // passed over.
    if (length == static_cast<ssize_t>(target.size()) &&
        memcmp(link, target.c_str(), target.size()) == 0) {
      unlinkat(fNames.Get(), entry->d_name, 0);
    }
  }
  ::closedir(names);
}

status_t PortDirectory::ReadName(const char* name, port_id* id) const {
  std::string file = EscapeName(name);
  char link[32];
  ssize_t length = readlinkat(fNames.Get(), file.c_str(), link, sizeof(link));
  if (length < 0) {
    // EINVAL means that the entry exists but is not a symbolic link.
    if (errno == ENOENT || errno == EINVAL)
      return B_NAME_NOT_FOUND;
    return status_from_errno(errno);
  }
  // A target cut off at 32 bytes is still longer than the 10 digits parse_id allows, so it is
  // never mistaken for an id.
  if (!parse_id(link, static_cast<size_t>(length), id)) {
    unlinkat(fNames.Get(), file.c_str(), 0);
    return B_NAME_NOT_FOUND;
  }
  return B_OK;
}

status_t PortDirectory::LinkName(const char* name, port_id id) const {
  std::string file = EscapeName(name);
  IdText target(id);
  // symlinkat fails if the name exists, so the first round may only clear a dead link and the
  // second then creates the new one.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (symlinkat(target.c_str(), fNames.Get(), file.c_str()) == 0)
      return B_OK;
    if (errno != EEXIST)
      return status_from_errno(errno);
    port_id holder;
    if (ReadName(name, &holder) == B_OK) {
      FileDescriptor socket;
      bool stale;
      status_t status = Connect(holder, &socket, &stale);
      // A live holder keeps its name: a second server in the namespace
      // must fail at once rather than wait for requests that go to the
      // first one.
      if (status == B_OK)
        return B_NAME_IN_USE;
      // The holder's state is unknown, so its link is kept.
      if (status != B_BAD_PORT_ID)
        return status;
      // Clears the dead port's file and all its names, not just this one. Without a file, only
      // this link goes, below.
      if (stale)
        RemovePort(holder);
    }
    unlinkat(fNames.Get(), file.c_str(), 0);
  }
  // Reached when the entry survived both rounds, for example a directory, which unlinkat without
  // AT_REMOVEDIR does not remove.
  return B_NAME_IN_USE;
}

void PortDirectory::UnlinkName(const char* name, port_id id) const {
  port_id holder;
  // The name may have passed to another port since; that link must stay.
  if (ReadName(name, &holder) == B_OK && holder == id)
    unlinkat(fNames.Get(), EscapeName(name).c_str(), 0);
}

// Borrows the directory's descriptor, so the PortDirectory must outlive the lock. A signal during
// the wait only restarts it.
PortDirectory::Lock::Lock(const PortDirectory& directory)
    : fFd(directory.fDirectory.Get()) {
  while (flock(fFd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

PortDirectory::Lock::~Lock() {
  // Unlocks explicitly, because the descriptor stays open for the directory's further use and
  // closing it cannot be relied on to release the lock.
  flock(fFd, LOCK_UN);
}

}  // namespace platform
