/*
 * Turns a node-monitoring message into a compact record, looking up the fields its opcode calls
 * for. While `complete` holds, the values are copied and the message is deleted; otherwise a
 * record with only `other` set takes the message over.
 */
#include "monitor/MonitoringRecord.h"

#include "platform/monitoring/NodeMonitoring.h"

namespace {

// A missing field leaves *value alone, so the record keeps its -1.
bool find_node_field(BMessage* message, const char* field,
                     platform::ino_t* value) {
  int64 found;
  if (message->FindInt64(field, &found) != B_OK)
    return false;
  *value = found;
  return true;
}

}  // namespace

MonitoringRecord MonitoringRecord::From(BMessage* message) {
  MonitoringRecord record;
  int32 opcode;
  int32 device;
  const char* name = nullptr;
  bool complete = message->FindInt32("opcode", &opcode) == B_OK &&
                  message->FindInt32("device", &device) == B_OK &&
                  find_node_field(message, "node", &record.node);
  if (complete) {
    switch (opcode) {
      case B_ENTRY_CREATED:
        complete = find_node_field(message, "directory", &record.directory) &&
                   message->FindString("name", &name) == B_OK;
        break;
      // Directory and name are optional here: a removal without them still becomes a record.
      case B_ENTRY_REMOVED:
        find_node_field(message, "directory", &record.directory);
        message->FindString("name", &name);
        break;
      case B_ENTRY_MOVED: {
        find_node_field(message, "from directory", &record.directory);
        complete =
            find_node_field(message, "to directory", &record.toDirectory) &&
            message->FindString("name", &name) == B_OK;
        const char* fromName = nullptr;
        if (complete && message->FindString("from name", &fromName) == B_OK)
          record.fromName.Assign(fromName);
        break;
      }
      case B_STAT_CHANGED: {
        int32 rescanned;
        // An absent or zero field means a plain change.
        record.rescanned =
            message->FindInt32(kRescannedField, &rescanned) == B_OK &&
            rescanned != 0;
        break;
      }
      default:
        complete = false;
        break;
    }
  }
  // Starts afresh, since `record` may already hold some of the fields.
  if (!complete) {
    MonitoringRecord whole;
    whole.other.reset(message);
    return whole;
  }
  record.opcode = opcode;
  record.device = device;
  if (name != nullptr)
    record.name.Assign(name);
  // Only now, because `name` points into the message's own data.
  delete message;
  return record;
}
static_assert(sizeof(MonitoringRecord) <= 80, "the backlog of a mass change holds hundreds of thousands");
