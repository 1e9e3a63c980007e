// The journal of the changes the monitoring processor applied under the
// watched roots: one record a changed name or node, numbered in the order
// they were applied, the oldest dropped when the records outgrow their
// memory. A position in the journal (a sequence number) and the server
// instance make a token; a since-query answers the records after it.
//
// Not locked: its owner (WatchedRoots, under the node manager's lock)
// serialises every use.
#ifndef MANAGER_CHANGE_JOURNAL_H
#define MANAGER_CHANGE_JOURNAL_H

#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "platform/base/SupportDefs.h"

class ChangeJournal {
 public:
  // The memory the records may take unless OSTREVEL_JOURNAL_BYTES says
  // otherwise: some 600,000 changes of paths of 40 bytes.
  static constexpr size_t kDefaultByteLimit = 64 << 20;
  static constexpr const char* kByteLimitVariable = "OSTREVEL_JOURNAL_BYTES";

  struct Record {
    uint64 sequence;
    int64 time;    // when it was applied: nanoseconds since the epoch
    uint8 flags;   // kChange* of wire/Protocol.h
    std::string path;  // absolute, as the cache knew it then
  };

  // `instance` tells this journal from those of other server runs.
  ChangeJournal(uint64 instance, size_t byteLimit);

  // Appends a record and drops the oldest ones while the records take more
  // than the limit (the newest is always kept). Times are made to grow:
  // a record is never older than the one before.
  uint64 Append(std::string path, uint8 flags, int64 time);

  uint64 Instance() const { return fInstance; }
  // The sequence of the newest record, 0 before the first.
  uint64 LastSequence() const { return fLastSequence; }
  // Whether every record after `sequence` is still held.
  bool Holds(uint64 sequence) const {
    return sequence >= fDroppedThrough && sequence <= fLastSequence;
  }
  // The position before the first record applied at or after `time`;
  // false when records of that time or later were dropped.
  bool SequenceBefore(int64 time, uint64* sequence) const;

  // Calls function(record) for each record after `sequence`, oldest first.
  // REQUIRES: Holds(sequence). Costs the number of those records.
  template <typename Function>
  void ForEachSince(uint64 sequence, Function function) const {
    size_t first = size_t(sequence - fDroppedThrough);
    for (size_t i = first; i < fRecords.size(); i++)
      function(fRecords[i]);
  }

  // Called after each Append, under the owner's lock; it must be quick and
  // take no lock (it wakes a thread that waits for changes). An empty one
  // ends the calls.
  void SetAppendHook(std::function<void()> hook) {
    fAppendHook = std::move(hook);
  }

  size_t Count() const { return fRecords.size(); }
  size_t Bytes() const { return fBytes; }
  size_t ByteLimit() const { return fByteLimit; }

  // The memory `record` is counted for.
  static size_t RecordBytes(const Record& record);

 private:
  uint64 fInstance;
  size_t fByteLimit;
  size_t fBytes = 0;
  uint64 fLastSequence = 0;
  // Every record up to this one was dropped (0: none).
  uint64 fDroppedThrough = 0;
  int64 fDroppedTime = -1;  // the time of the newest dropped record
  int64 fLastTime = 0;
  std::deque<Record> fRecords;
  std::function<void()> fAppendHook;
};

// A token: "ostrevel:<instance, 16 hex digits>:<sequence, decimal>".
std::string format_token(uint64 instance, uint64 sequence);
// False for a text that is no token.
bool parse_token(const char* token, uint64* instance, uint64* sequence);

#endif  // MANAGER_CHANGE_JOURNAL_H
