/*
 * Translates between host errno values, the platform's status codes and readable text by searching
 * small constant tables. An errno without a row is carried as an offset from B_POSIX_ERROR_BASE,
 * which the reverse mapping and the text lookup both recognise by its range. Descriptor exhaustion
 * is also noted while an errno is translated.
 */
#include "platform/base/Errors.h"

#include <cerrno>
#include <cstdio>
#include <string.h>

#include "platform/base/ProcessUsage.h"

namespace platform {

namespace {

// One pair, searched from either side: status_from_errno looks for the error, errno_from_status
// for the status.
struct ErrnoMapping {
  int error;
  int32_t status;
};

// Host errno values that have a platform name of their own. Every other
// value maps to B_POSIX_ERROR_BASE + errno, which keeps it distinct.
constexpr ErrnoMapping kErrnoMappings[] = {
    {ENOMEM, B_NO_MEMORY},
    {EIO, B_IO_ERROR},
    {EACCES, B_PERMISSION_DENIED},
    {EINVAL, B_BAD_VALUE},
    {ETIMEDOUT, B_TIMED_OUT},
    {EINTR, B_INTERRUPTED},
    {EAGAIN, B_WOULD_BLOCK},
    {ECANCELED, B_CANCELED},
    {EBUSY, B_BUSY},
    {EPERM, B_NOT_ALLOWED},
    {EFAULT, B_BAD_ADDRESS},
    {EBADF, B_FILE_ERROR},
    {EEXIST, B_FILE_EXISTS},
    {ENOENT, B_ENTRY_NOT_FOUND},
    {ENAMETOOLONG, B_NAME_TOO_LONG},
    {ENOTDIR, B_NOT_A_DIRECTORY},
    {ENOTEMPTY, B_DIRECTORY_NOT_EMPTY},
    {ENOSPC, B_DEVICE_FULL},
    {EROFS, B_READ_ONLY_DEVICE},
    {EISDIR, B_IS_A_DIRECTORY},
    {EMFILE, B_NO_MORE_FDS},
    {EXDEV, B_CROSS_DEVICE_LINK},
    {ELOOP, B_LINK_LIMIT},
    {EPIPE, B_BUSTED_PIPE},
    {EOPNOTSUPP, B_UNSUPPORTED},
};

// The platform's own failures, which no host errno maps to, as the errno a
// host call meeting the same would give. A missing name is what a client
// meets when no server serves it, hence a refused connection.
constexpr ErrnoMapping kStatusErrnos[] = {
    {ECONNREFUSED, B_NAME_NOT_FOUND},
    {ENOTCONN, B_NO_INIT},
    {EBADMSG, B_BAD_DATA},
    {ECONNRESET, B_BAD_PORT_ID},
    {EADDRINUSE, B_NAME_IN_USE},
    {ENOSPC, B_NO_MORE_PORTS},
    {EAGAIN, B_NO_MORE_THREADS},
    {EAGAIN, B_NOT_CACHED},
    {ERANGE, B_BAD_INDEX},
    {EINVAL, B_BAD_TYPE},
    {EINVAL, B_MISMATCHED_VALUES},
};

struct StatusText {
  int32_t status;
  const char* text;
};

// Searched before the errno range is tried, so a code listed here gets this wording and not the
// host's.
constexpr StatusText kStatusTexts[] = {
    {B_OK, "No error"},
    {B_ERROR, "General system error"},
    {B_NO_MEMORY, "Out of memory"},
    {B_IO_ERROR, "I/O error"},
    {B_PERMISSION_DENIED, "Permission denied"},
    {B_BAD_INDEX, "Index not in range for the data set"},
    {B_BAD_TYPE, "Bad argument type passed to function"},
    {B_BAD_VALUE, "Invalid argument"},
    {B_MISMATCHED_VALUES, "Mismatched values passed to function"},
    {B_NAME_NOT_FOUND, "Name not found"},
    {B_NAME_IN_USE, "Name in use"},
    {B_TIMED_OUT, "Operation timed out"},
    {B_INTERRUPTED, "Interrupted system call"},
    {B_WOULD_BLOCK, "Operation would block"},
    {B_CANCELED, "Operation canceled"},
    {B_NO_INIT, "Initialization failed"},
    {B_BUSY, "Device/File/Resource busy"},
    {B_NOT_ALLOWED, "Operation not allowed"},
    {B_BAD_DATA, "Bad data"},
    {B_BAD_SEM_ID, "Bad semaphore ID"},
    {B_NO_MORE_SEMS, "No more semaphores"},
    {B_BAD_THREAD_ID, "No such process"},
    {B_NO_MORE_THREADS, "No more threads"},
    {B_BAD_THREAD_STATE, "Thread is inappropriate state"},
    {B_BAD_PORT_ID, "Bad port ID"},
    {B_NO_MORE_PORTS, "No more ports"},
    {B_BAD_ADDRESS, "Bad address"},
    {B_BAD_HANDLER, "Bad handler"},
    {B_FILE_ERROR, "Bad file descriptor"},
    {B_FILE_EXISTS, "File or directory already exists"},
    {B_ENTRY_NOT_FOUND, "No such file or directory"},
    {B_NAME_TOO_LONG, "File or directory name too long"},
    {B_NOT_A_DIRECTORY, "Not a directory"},
    {B_DIRECTORY_NOT_EMPTY, "Directory not empty"},
    {B_DEVICE_FULL, "No space left on device"},
    {B_READ_ONLY_DEVICE, "Read-only file system"},
    {B_IS_A_DIRECTORY, "Is a directory"},
    {B_NO_MORE_FDS, "Too many open files"},
    {B_CROSS_DEVICE_LINK, "Cross-device link"},
    {B_LINK_LIMIT, "Too many symbolic links"},
    {B_BUSTED_PIPE, "Broken pipe"},
    {B_UNSUPPORTED, "Operation not supported"},
    {B_NOT_CACHED, "Not answered from the cache: ask the file system"},
};

// Holds the text of codes without a row in the table. Each thread has its own, and the next such
// lookup on the same thread overwrites it, so a caller that keeps the text must copy it.
thread_local char tUnknownText[64];

}  // namespace

int32_t status_from_errno(int error) {
  if (error == 0)
    return B_OK;
  // Host errno values are positive and failure codes negative, so the sign tells them apart and a
  // caller may pass either.
  if (error < 0)
    return error;  // already a status code
  // Every host failure passes here first: the one place that sees a run
  // out of descriptors, whichever call met it.
  if (error == EMFILE || error == ENFILE)
    note_limit_hit(Limit::kDescriptors);
  // EMFILE has a row and becomes B_NO_MORE_FDS. ENFILE, though counted above, has none and falls
  // through to the offset form.
  for (const ErrnoMapping& mapping : kErrnoMappings) {
    if (mapping.error == error)
      return mapping.status;
  }
  return B_POSIX_ERROR_BASE + error;
}

int errno_from_status(int32_t status) {
  if (status == B_OK)
    return 0;
  // Undoes the offset: EDOM, 33 on Linux, travels as 0x80007021 and comes back as 33. The base
  // itself is excluded, since it would give errno 0, which means success.
  if (status > B_POSIX_ERROR_BASE && status < B_POSIX_ERROR_BASE + 0x1000)
    return status - B_POSIX_ERROR_BASE;
  for (const ErrnoMapping& mapping : kErrnoMappings) {
    if (mapping.status == status)
      return mapping.error;
  }
  // This table serves only this direction, as several codes share an errno. B_NO_MORE_THREADS
  // gives EAGAIN, but EAGAIN maps to B_WOULD_BLOCK, so such a code does not survive a round trip.
  for (const ErrnoMapping& mapping : kStatusErrnos) {
    if (mapping.status == status)
      return mapping.error;
  }
  // Codes such as B_ERROR and B_BAD_HANDLER, which neither table lists, end here.
  return EIO;
}

const char* strerror(int32_t status) {
  for (const StatusText& entry : kStatusTexts) {
    if (entry.status == status)
      return entry.text;
  }
  // The host describes its own errno values. strerrordesc_np returns null for a number it does not
  // know, hence the fallback, and snprintf cuts a long description to the buffer.
  if (status > B_POSIX_ERROR_BASE && status < B_POSIX_ERROR_BASE + 0x1000) {
    std::snprintf(tUnknownText, sizeof(tUnknownText), "%s",
                  ::strerrordesc_np(status - B_POSIX_ERROR_BASE)
                      ? ::strerrordesc_np(status - B_POSIX_ERROR_BASE)
                      : "Unknown error");
    return tUnknownText;
  }
  // Positive numbers other than B_OK's zero also end here: 12345 gives "Unknown error 12345".
  std::snprintf(tUnknownText, sizeof(tUnknownText), "Unknown error %d",
                static_cast<int>(status));
  return tUnknownText;
}

}  // namespace platform
