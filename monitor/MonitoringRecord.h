#ifndef MONITOR_MONITORING_RECORD_H
#define MONITOR_MONITORING_RECORD_H

#include <memory>

#include "platform/base/FileSystem.h"
#include "platform/kit/Message.h"
#include "platform/monitoring/CompactName.h"

// One node-monitoring message as the monitoring processor applies it, in
// 80 bytes instead of a message's fields: the backlog of a mass change (an
// rm -rf of a large tree) holds hundreds of thousands.
//
// A field a message does not carry is -1 (a name: empty). A message
// without the fields its opcode needs, or of another kind, is kept whole as
// `other`, with opcode 0, for those who read messages.
struct MonitoringRecord {
  int32 opcode = 0;
  platform::dev_t device = -1;
  // "directory", or "from directory" of a move.
  platform::ino_t directory = -1;
  platform::ino_t toDirectory = -1;
  platform::ino_t node = -1;
  platform::CompactName name;
  // The name a move left, when the platform knows it: empty otherwise.
  platform::CompactName fromName;
  // A stat change that only a rescan after lost notifications reported:
  // the node's record may or may not differ from the cached one.
  bool rescanned = false;
  std::unique_ptr<BMessage> other;

  // Takes the message over: its fields, or the message itself.
  static MonitoringRecord From(BMessage* message);
};

#endif  // MONITOR_MONITORING_RECORD_H
