// A port namespace: the per-user runtime directory in which ports are socket
// files named by their id, and names are symbolic links in names/ whose
// target is the id. The layout is described byte for byte in docs/ports.md.
#ifndef PLATFORM_KERNEL_PORT_DIRECTORY_H
#define PLATFORM_KERNEL_PORT_DIRECTORY_H

#include <string>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include "platform/base/FileDescriptor.h"
#include "platform/base/SupportDefs.h"

namespace platform {

// A socket address of a port, ready for bind, connect or sendto.
struct PortAddress {
  sockaddr_un address;
  socklen_t length;
};

class PortDirectory {
 public:
  // The directory that this process selects now: $OSTREVEL_RUNTIME_DIR when
  // set and not empty, else $XDG_RUNTIME_DIR/ostrevel, else
  // /tmp/ostrevel-<euid>. The environment is read at every call.
  static std::string CurrentPath();

  // Whether CurrentPath() is `path`, found without building it.
  static bool IsCurrentPath(const std::string& path);

  // Escapes a port name into the file name of its link: bytes of
  // [A-Za-z0-9_-] stay, every other byte becomes "%XX" (upper-case hex).
  static std::string EscapeName(const char* name);

  PortDirectory() = default;
  PortDirectory(const PortDirectory&) = delete;
  PortDirectory& operator=(const PortDirectory&) = delete;

  // Opens the namespace at `path` and its names/ directory, creating both
  // (mode 0700) when `create` is true. Each must be a directory of its own
  // (not a symbolic link), owned by the effective user, without group or
  // other permission bits; else B_PERMISSION_DENIED. A missing directory
  // with `create` false gives B_ENTRY_NOT_FOUND.
  status_t Open(const std::string& path, bool create);

  const std::string& Path() const { return fPath; }

  // Whether Path() still names the directory that Open checked, and it
  // still passes the checks of Open (names/ is not looked at again: only
  // its owner can change it). B_ENTRY_NOT_FOUND when the path is gone,
  // B_PERMISSION_DENIED when it names another directory or one that is no
  // longer ours alone. REQUIRES: Open succeeded.
  status_t Recheck() const;

  // The address of port `id`. When "<path>/<id>" does not fit into a socket
  // address, the directory is reached through this object's own descriptor
  // (/proc/self/fd/<fd>/<id>), which stays valid while the object lives.
  PortAddress AddressOf(port_id id) const;

  // The address of the socket file behind descriptor `fd`, through
  // /proc/self/fd, which leads to that very file.
  static PortAddress AddressOfFile(int fd);

  // Binds `socket` as port `id`. B_NAME_IN_USE when the file exists.
  status_t Bind(int socket, port_id id) const;

  // Connects a new socket to port `id`. B_BAD_PORT_ID when no socket file
  // exists or nobody owns it any more (a stale file); *socket is set on B_OK.
  // REQUIRES: `stale`, when given, is set to whether the file is stale.
  status_t Connect(port_id id, FileDescriptor* socket,
                   bool* stale = nullptr) const;

  // Connects a new socket to the port whose socket file `file` (an O_PATH
  // descriptor from OpenSocketFile) is, whatever name it has by now.
  // B_BAD_PORT_ID when its owner is gone.
  static status_t ConnectFile(int file, FileDescriptor* socket);

  // The identity of the socket file of port `id`; B_BAD_PORT_ID when there
  // is none.
  status_t Identity(port_id id, dev_t* device, ino_t* node) const;

  // An O_PATH descriptor of the socket file of port `id`: it stays with
  // that very file, so HasName() tells later whether the port's file was
  // removed, at the cost of an fstat and without a path lookup.
  // B_BAD_PORT_ID when there is no socket file, B_PERMISSION_DENIED when
  // the file belongs to another user.
  status_t OpenSocketFile(port_id id, FileDescriptor* file) const;

  // Whether the socket file behind `file` still has a name. Port files are
  // never renamed or linked, so a file without a name is a port that was
  // deleted, or whose id was taken over after its owner died.
  static bool HasName(int file);

  // Removes the socket file of port `id`.
  void UnlinkSocket(port_id id) const;

  // Removes the name links that point to `id`, then its socket file.
  // REQUIRES: the namespace lock; `id` is stale or being deleted.
  void RemovePort(port_id id) const;

  // The id that name link `name` points to. B_NAME_NOT_FOUND when there is
  // no link; a link whose target is not an id is removed and not found.
  // REQUIRES: the namespace lock.
  status_t ReadName(const char* name, port_id* id) const;

  // Makes `name` point to `id`. B_NAME_IN_USE when the name points to a
  // live port; a link to a dead port is replaced. REQUIRES: the namespace
  // lock.
  status_t LinkName(const char* name, port_id id) const;

  // Removes link `name` if it points to `id`. REQUIRES: the namespace lock.
  void UnlinkName(const char* name, port_id id) const;

  // The namespace lock: an exclusive flock on the directory, held while ids
  // are taken or given up and names are linked, looked up or removed. The
  // kernel drops it when its holder dies, so no file is left to block
  // anyone.
  class Lock {
   public:
    explicit Lock(const PortDirectory& directory);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    int fFd;
  };

 private:
  status_t _OpenDirectory(int parent, const char* path, bool create,
                          FileDescriptor* directory) const;
  void _UnlinkNamesOf(port_id id) const;

  std::string fPath;
  FileDescriptor fDirectory;
  FileDescriptor fNames;
  // The identity of the directory that Open checked.
  dev_t fDevice = 0;
  ino_t fNode = 0;
};

}  // namespace platform

#endif  // PLATFORM_KERNEL_PORT_DIRECTORY_H
