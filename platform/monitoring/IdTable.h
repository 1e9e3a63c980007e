// Internal to the platform layer: the open-addressed table of the node
// monitoring's 32-bit record numbers, four bytes a slot, so that an index
// of the records costs about six to twelve bytes per record.
#ifndef PLATFORM_MONITORING_ID_TABLE_H
#define PLATFORM_MONITORING_ID_TABLE_H

#include <cstdint>

#include "platform/base/OpenTable.h"

namespace platform {

using IdTable = OpenTable<uint32_t, 0xffffffffu>;

}  // namespace platform

#endif  // PLATFORM_MONITORING_ID_TABLE_H
