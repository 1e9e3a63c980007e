// One value of a Watchman PDU, as JSON and BSER carry it: null, a boolean,
// a 64-bit integer, a real, a string, an array, or an object whose keys
// keep the order they came in.
#ifndef WATCHMAN_PDU_VALUE_H
#define WATCHMAN_PDU_VALUE_H

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/SupportDefs.h"

namespace watchman {

class PduValue {
public:
  enum Type : uint8 { kNull, kBool, kInteger, kReal, kString, kArray, kObject };

  // How BSER version 2 carried a string, so that a reply can echo the same
  // kind: file names travel as byte strings, text as UTF-8 strings. JSON
  // knows only the second; BSER version 1 sends both as byte strings.
  enum StringKind : uint8 { kUtf8String, kByteString };

  PduValue() = default;  // null

  static PduValue Bool(bool value);
  static PduValue Integer(int64 value);
  static PduValue Real(double value);
  static PduValue String(std::string value, StringKind kind = kUtf8String);
  static PduValue ByteString(std::string value);
  static PduValue Array();
  static PduValue Object();

  Type GetType() const { return fType; }
  bool IsNull() const { return fType == kNull; }
  bool IsBool() const { return fType == kBool; }
  bool IsInteger() const { return fType == kInteger; }
  bool IsReal() const { return fType == kReal; }
  bool IsNumber() const { return fType == kInteger || fType == kReal; }
  bool IsString() const { return fType == kString; }
  bool IsArray() const { return fType == kArray; }
  bool IsObject() const { return fType == kObject; }
  // Only the boolean true, as Watchman reads its flags.
  bool IsTrue() const { return fType == kBool && fBool; }

  // Each accessor answers a neutral value (false, 0, the empty string) for
  // a value of another type; RealValue also converts an integer.
  bool BoolValue() const { return fType == kBool && fBool; }
  int64 IntegerValue() const { return fType == kInteger ? fInteger : 0; }
  double RealValue() const;
  const std::string& StringValue() const;
  StringKind GetStringKind() const { return fStringKind; }

  // The items of an array, or the number of fields of an object; 0 for
  // any other value.
  size_t CountItems() const;
  // An array's item, an object's value; the index must be below
  // CountItems().
  const PduValue& ItemAt(size_t index) const;
  PduValue& ItemAt(size_t index);
  // An object's key; the index must be below CountItems().
  const std::string& KeyAt(size_t index) const;

  // Appends to an array (a null value becomes an empty array first) and
  // answers the item as stored.
  PduValue& AddItem(PduValue item);
  // Sets an object's field (a null value becomes an empty object first):
  // an existing key keeps its place, a new one goes last.
  PduValue& SetField(std::string key, PduValue value);
  // Appends a field without looking for the key: for decoders, which keep
  // a repeated key as sent, and for builders that know the key is new.
  PduValue& AppendField(std::string key, PduValue value);
  // The value of an object's last field of that key (a repeated key
  // counts as sent last, as in Watchman), or null when the value is not an
  // object or has no such key.
  const PduValue* Find(std::string_view key) const;
  PduValue* Find(std::string_view key);
  void Reserve(size_t count);

  // The value with every string a byte string: what a peer reads back of
  // it from BSER version 1, or from pywatchman, which writes every string
  // as a byte string.
  PduValue WithByteStrings() const;

  // Deep equality of type and value; the kind of a string is compared
  // too, since a reply echoes it.
  bool operator==(const PduValue& other) const;
  bool operator!=(const PduValue& other) const { return !(*this == other); }

private:
  Type fType = kNull;
  StringKind fStringKind = kUtf8String;
  union {
    bool fBool;
    int64 fInteger;
    double fReal;
  };
  // A string's bytes; an object's keys are the string values at the even
  // places of fItems, each followed by its value.
  std::string fString;
  std::vector<PduValue> fItems;
};

const char* pdu_type_name(PduValue::Type type);

}  // namespace watchman

#endif  // WATCHMAN_PDU_VALUE_H
