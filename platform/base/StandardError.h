// Diagnostics of a server process: lines on standard error that never stop
// it. Whatever standard error is (a pipe whose reader is gone or never
// reads, a stopped terminal), writing to it neither blocks nor kills.
#ifndef PLATFORM_BASE_STANDARD_ERROR_H
#define PLATFORM_BASE_STANDARD_ERROR_H

#include <cstddef>

#include "platform/base/SupportDefs.h"

namespace platform {

// From now on a write to a pipe or socket whose reader is gone fails with
// an error (B_BAD_PORT_ID or EPIPE) instead of ending the process.
void ignore_broken_pipes();

// Writes `length` bytes to standard error in one write when there is room
// for them now; else they are dropped. True when they were written.
bool write_standard_error(const char* text, size_t length);

// printf into a line of at most 512 bytes, written as write_standard_error
// does.
bool print_standard_error(const char* format, ...)
    __attribute__((format(printf, 1, 2)));

}  // namespace platform

#endif  // PLATFORM_BASE_STANDARD_ERROR_H
