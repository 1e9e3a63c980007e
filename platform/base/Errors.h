// The platform's status codes. Values are part of the wire protocol: clients
// read them off replies, so they never change. Host errno values are mapped
// to them in one place, status_from_errno().
#ifndef PLATFORM_BASE_ERRORS_H
#define PLATFORM_BASE_ERRORS_H

#include <climits>
#include <cstdint>

#define B_GENERAL_ERROR_BASE INT32_MIN
#define B_OS_ERROR_BASE (B_GENERAL_ERROR_BASE + 0x1000)
#define B_APP_ERROR_BASE (B_GENERAL_ERROR_BASE + 0x2000)
#define B_STORAGE_ERROR_BASE (B_GENERAL_ERROR_BASE + 0x6000)
#define B_POSIX_ERROR_BASE (B_GENERAL_ERROR_BASE + 0x7000)

enum {
  B_OK = 0,
  B_ERROR = -1,

  B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0,
  B_IO_ERROR = B_GENERAL_ERROR_BASE + 1,
  B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 2,
  B_BAD_INDEX = B_GENERAL_ERROR_BASE + 3,
  B_BAD_TYPE = B_GENERAL_ERROR_BASE + 4,
  B_BAD_VALUE = B_GENERAL_ERROR_BASE + 5,
  B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 6,
  B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 7,
  B_NAME_IN_USE = B_GENERAL_ERROR_BASE + 8,
  B_TIMED_OUT = B_GENERAL_ERROR_BASE + 9,
  B_INTERRUPTED = B_GENERAL_ERROR_BASE + 10,
  B_WOULD_BLOCK = B_GENERAL_ERROR_BASE + 11,
  B_CANCELED = B_GENERAL_ERROR_BASE + 12,
  B_NO_INIT = B_GENERAL_ERROR_BASE + 13,
  B_BUSY = B_GENERAL_ERROR_BASE + 14,
  B_NOT_ALLOWED = B_GENERAL_ERROR_BASE + 15,
  B_BAD_DATA = B_GENERAL_ERROR_BASE + 16,

  B_BAD_SEM_ID = B_OS_ERROR_BASE + 0,
  B_NO_MORE_SEMS = B_OS_ERROR_BASE + 1,
  B_BAD_THREAD_ID = B_OS_ERROR_BASE + 0x100,
  B_NO_MORE_THREADS = B_OS_ERROR_BASE + 0x101,
  B_BAD_THREAD_STATE = B_OS_ERROR_BASE + 0x102,
  B_BAD_PORT_ID = B_OS_ERROR_BASE + 0x200,
  B_NO_MORE_PORTS = B_OS_ERROR_BASE + 0x201,
  B_BAD_ADDRESS = B_OS_ERROR_BASE + 0x301,

  B_BAD_HANDLER = B_APP_ERROR_BASE + 4,

  B_FILE_ERROR = B_STORAGE_ERROR_BASE + 0,
  B_FILE_EXISTS = B_STORAGE_ERROR_BASE + 2,
  B_ENTRY_NOT_FOUND = B_STORAGE_ERROR_BASE + 3,
  B_NAME_TOO_LONG = B_STORAGE_ERROR_BASE + 4,
  B_NOT_A_DIRECTORY = B_STORAGE_ERROR_BASE + 5,
  B_DIRECTORY_NOT_EMPTY = B_STORAGE_ERROR_BASE + 6,
  B_DEVICE_FULL = B_STORAGE_ERROR_BASE + 7,
  B_READ_ONLY_DEVICE = B_STORAGE_ERROR_BASE + 8,
  B_IS_A_DIRECTORY = B_STORAGE_ERROR_BASE + 9,
  B_NO_MORE_FDS = B_STORAGE_ERROR_BASE + 10,
  B_CROSS_DEVICE_LINK = B_STORAGE_ERROR_BASE + 11,
  B_LINK_LIMIT = B_STORAGE_ERROR_BASE + 12,
  B_BUSTED_PIPE = B_STORAGE_ERROR_BASE + 13,
  B_UNSUPPORTED = B_STORAGE_ERROR_BASE + 14,

  // The server's own: the path leads where its cache cannot answer (a file
  // system that reports no changes); the client asks the file system.
  B_NOT_CACHED = B_STORAGE_ERROR_BASE + 0x100,
};

namespace platform {

// Maps a host errno value to the platform's status code. 0 maps to B_OK; a
// value without a platform name maps to B_POSIX_ERROR_BASE + value. EMFILE
// and ENFILE are also counted as hits of the descriptor limit
// (ProcessUsage.h).
int32_t status_from_errno(int error);

// The host errno value nearest to a status code, for callers that speak
// errno: the inverse of status_from_errno for every code it makes, and for
// the codes of the platform's own failures the errno a host call would
// have failed with (a port gone is ECONNRESET, a malformed reply EBADMSG).
// B_OK maps to 0; a code without a near errno to EIO.
int errno_from_status(int32_t status);

// Text for a status code, for people. Never null; an unknown code gives a
// text that names its number.
const char* strerror(int32_t status);

}  // namespace platform

#endif  // PLATFORM_BASE_ERRORS_H
