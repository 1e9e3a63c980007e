#ifndef PLATFORM_KIT_APP_DEFS_H
#define PLATFORM_KIT_APP_DEFS_H

#include "platform/base/SupportDefs.h"

// Message codes of the kits.
enum : uint32 {
  B_QUIT_REQUESTED = 0x5f515251,  // '_QRQ'
  B_NODE_MONITOR = 0x4e444d4e,    // 'NDMN'
};

#endif  // PLATFORM_KIT_APP_DEFS_H
