/*
 * Keeps change records in a queue bounded by bytes, and writes and reads the tokens that name a
 * position in it. Append numbers records without gaps and drops only from the front, so the record
 * at index i has sequence fDroppedThrough + 1 + i. The time of the last dropped record tells
 * SequenceBefore whether it can still answer.
 */
#include "manager/ChangeJournal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

ChangeJournal::ChangeJournal(uint64 instance, size_t byteLimit)
    : fInstance(instance), fByteLimit(byteLimit) {
}

size_t ChangeJournal::RecordBytes(const Record& record) {
  // A short path lies inside the string itself.
  size_t heap = record.path.capacity() > 15 ? record.path.capacity() + 1 : 0;
  return sizeof(Record) + heap;
}

uint64 ChangeJournal::Append(std::string path, uint8 flags, int64 time) {
  // Times that never fall keep the queue sorted for the binary search in SequenceBefore.
  fLastTime = std::max(fLastTime, time);
  fRecords.push_back(Record{++fLastSequence, fLastTime, flags,
                            std::move(path)});
  // Shrunk before it is counted, since RecordBytes goes by capacity and the same figure must come
  // off when the record is dropped.
  fRecords.back().path.shrink_to_fit();
  fBytes += RecordBytes(fRecords.back());
  while (fBytes > fByteLimit && fRecords.size() > 1) {
    const Record& oldest = fRecords.front();
    fBytes -= RecordBytes(oldest);
    fDroppedThrough = oldest.sequence;
    fDroppedTime = oldest.time;
    fRecords.pop_front();
  }
  if (fAppendHook)
    fAppendHook();
  return fLastSequence;
}

bool ChangeJournal::SequenceBefore(int64 time, uint64* sequence) const {
  // Equality fails too: a dropped record of this very time would belong after the position.
  if (fDroppedTime >= time)
    return false;
  auto first = std::lower_bound(
      fRecords.begin(), fRecords.end(), time,
      [](const Record& record, int64 t) { return record.time < t; });
  *sequence = first == fRecords.end() ? fLastSequence : first->sequence - 1;
  return true;
}

std::string format_token(uint64 instance, uint64 sequence) {
  char text[64];
  snprintf(text, sizeof(text), "ostrevel:%016" PRIx64 ":%" PRIu64, instance,
           sequence);
  return text;
}

bool parse_token(const char* token, uint64* instance, uint64* sequence) {
  const char* prefix = "ostrevel:";
  if (strncmp(token, prefix, strlen(prefix)) != 0)
    return false;
  const char* at = token + strlen(prefix);
  char* end;
  // At least 18 characters: 16 hex digits, the colon and one decimal digit.
  if (strlen(at) < 18 || at[16] != ':')
    return false;
  uint64 id = strtoull(at, &end, 16);
  if (end != at + 16)
    return false;
  at += 17;
  // strtoull would accept a sign or leading spaces here.
  if (*at < '0' || *at > '9')
    return false;
  uint64 position = strtoull(at, &end, 10);
  if (*end != '\0')
    return false;
  *instance = id;
  *sequence = position;
  return true;
}
