/*
 * Stores a message's fields in one flat list, in the order they were added, and searches it
 * linearly by name. The typed Add methods go through _Add(), which refuses a second type for a
 * name, and the typed Find methods go through _Find(). Integers of both widths share one 64-bit
 * member and strings use another, so the type tag decides which of the two counts. Nothing here
 * locks.
 */
#include "platform/kit/Message.h"

#include <cstring>

BMessage::BMessage() : what(0) {}

BMessage::BMessage(uint32 what) : what(what) {}

BMessage::BMessage(const BMessage& other)
    : what(other.what), fFields(other.fFields) {}

BMessage& BMessage::operator=(const BMessage& other) {
  if (this != &other) {
    what = other.what;
    fFields = other.fFields;
  }
  return *this;
}

BMessage::~BMessage() {}

status_t BMessage::AddInt32(const char* name, int32 value) {
  return _Add(name, Type::kInt32, value, nullptr);
}

status_t BMessage::AddInt64(const char* name, int64 value) {
  return _Add(name, Type::kInt64, value, nullptr);
}

status_t BMessage::AddString(const char* name, const char* value) {
  if (value == nullptr)
    return B_BAD_VALUE;
  return _Add(name, Type::kString, 0, value);
}

status_t BMessage::FindInt32(const char* name, int32* value) const {
  status_t status;
  const Field* field = _Find(name, Type::kInt32, &status);
  if (field == nullptr)
    return status;
  // A null `value` turns the call into a test for name and type. The narrowing loses nothing,
  // since only AddInt32() makes kInt32 fields.
  if (value != nullptr)
    *value = static_cast<int32>(field->number);
  return B_OK;
}

status_t BMessage::FindInt64(const char* name, int64* value) const {
  status_t status;
  const Field* field = _Find(name, Type::kInt64, &status);
  if (field == nullptr)
    return status;
  if (value != nullptr)
    *value = field->number;
  return B_OK;
}

status_t BMessage::FindString(const char* name, const char** value) const {
  status_t status;
  const Field* field = _Find(name, Type::kString, &status);
  if (field == nullptr)
    return status;
  if (value != nullptr)
    *value = field->text.c_str();
  return B_OK;
}

bool BMessage::HasField(const char* name) const {
  if (name == nullptr)
    return false;
  for (const Field& field : fFields) {
    if (field.name == name)
      return true;
  }
  return false;
}

// Counts an entry only if no earlier one has its name: a, b, a gives 2. The time grows with the
// square of the number of entries.
int32 BMessage::CountFields() const {
  int32 count = 0;
  for (size_t i = 0; i < fFields.size(); i++) {
    bool first = true;
    for (size_t j = 0; j < i && first; j++)
      first = fFields[j].name != fFields[i].name;
    if (first)
      count++;
  }
  return count;
}

// Also ends the strings that FindString() handed out; `what` stays.
void BMessage::MakeEmpty() {
  fFields.clear();
}

const BMessage::Field* BMessage::_Find(const char* name, Type type,
                                       status_t* status) const {
  if (name == nullptr) {
    *status = B_BAD_VALUE;
    return nullptr;
  }
  *status = B_NAME_NOT_FOUND;
  for (const Field& field : fFields) {
    if (field.name != name)
      continue;
    if (field.type == type)
      return &field;
    *status = B_BAD_TYPE;
  }
  return nullptr;
}

status_t BMessage::_Add(const char* name, Type type, int64 number,
                        const char* text) {
  if (name == nullptr)
    return B_BAD_VALUE;
  // The check comes before the push, so a refused add leaves the message unchanged.
  for (const Field& field : fFields) {
    if (field.name == name && field.type != type)
      return B_BAD_TYPE;
  }
  fFields.push_back(Field{name, type, number, text != nullptr ? text : ""});
  return B_OK;
}
