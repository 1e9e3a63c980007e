#ifndef PLATFORM_KIT_MESSAGE_H
#define PLATFORM_KIT_MESSAGE_H

#include <deque>
#include <string>

#include "platform/kit/AppDefs.h"

// A message: a code and named, typed fields. A field is found by name and
// type; Find of a missing name gives B_NAME_NOT_FOUND, of a name held with
// another type B_BAD_TYPE. Adding a name twice keeps both values; Find gives
// the first. A name is held with one type only: adding it with another
// type gives B_BAD_TYPE. A null name gives B_BAD_VALUE.
class BMessage {
 public:
  BMessage();
  explicit BMessage(uint32 what);
  BMessage(const BMessage& other);
  BMessage& operator=(const BMessage& other);
  virtual ~BMessage();

  status_t AddInt32(const char* name, int32 value);
  status_t AddInt64(const char* name, int64 value);
  status_t AddString(const char* name, const char* value);

  status_t FindInt32(const char* name, int32* value) const;
  status_t FindInt64(const char* name, int64* value) const;
  // *value points into the message and lives as long as the message.
  status_t FindString(const char* name, const char** value) const;

  bool HasField(const char* name) const;
  int32 CountFields() const;  // distinct names
  void MakeEmpty();

  uint32 what;

 private:
  enum class Type { kInt32, kInt64, kString };
  struct Field {
    std::string name;
    Type type;
    int64 number;
    std::string text;
  };
  const Field* _Find(const char* name, Type type, status_t* status) const;
  status_t _Add(const char* name, Type type, int64 number, const char* text);

  // A deque, so that a string handed out by FindString() stays where it is
  // while fields are added.
  std::deque<Field> fFields;
};

#endif  // PLATFORM_KIT_MESSAGE_H
