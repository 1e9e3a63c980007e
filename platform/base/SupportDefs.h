// Basic types of the platform layer: fixed-width integers, status codes and
// the handles of kernel objects. Everything the server exchanges with the
// platform, and everything that crosses the wire, is expressed in these.
#ifndef PLATFORM_BASE_SUPPORT_DEFS_H
#define PLATFORM_BASE_SUPPORT_DEFS_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

typedef int32 status_t;
typedef int64 bigtime_t;  // microseconds

typedef int32 port_id;
typedef int32 thread_id;
typedef int32 sem_id;

#include "platform/base/Errors.h"

#endif  // PLATFORM_BASE_SUPPORT_DEFS_H
