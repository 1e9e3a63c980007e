/*
 * Holds one PDU value as a type tag with storage beside it: a union for booleans and numbers,
 * fString for text, fItems for containers. An object keeps its fields flat in fItems, key and
 * value by turns, so the methods that count, index or search it work in pairs. The factories set
 * the tag together with its storage, and the readers look at the tag before they touch the union.
 */
#include "watchman/PduValue.h"

#include <utility>

namespace watchman {

namespace {

// StringValue answers a reference, so it needs an empty string that outlives the call.
const std::string kNoString;

}  // namespace

PduValue PduValue::Bool(bool value) {
  PduValue result;
  result.fType = kBool;
  result.fBool = value;
  return result;
}

PduValue PduValue::Integer(int64 value) {
  PduValue result;
  result.fType = kInteger;
  result.fInteger = value;
  return result;
}

PduValue PduValue::Real(double value) {
  PduValue result;
  result.fType = kReal;
  result.fReal = value;
  return result;
}

PduValue PduValue::String(std::string value, StringKind kind) {
  PduValue result;
  result.fType = kString;
  result.fStringKind = kind;
  result.fString = std::move(value);
  return result;
}

PduValue PduValue::ByteString(std::string value) {
  return String(std::move(value), kByteString);
}

PduValue PduValue::Array() {
  PduValue result;
  result.fType = kArray;
  return result;
}

PduValue PduValue::Object() {
  PduValue result;
  result.fType = kObject;
  return result;
}

double PduValue::RealValue() const {
  if (fType == kReal)
    return fReal;
  if (fType == kInteger)
    return static_cast<double>(fInteger);
  return 0;
}

const std::string& PduValue::StringValue() const {
  return fType == kString ? fString : kNoString;
}

size_t PduValue::CountItems() const {
  if (fType == kArray)
    return fItems.size();
  if (fType == kObject)
    return fItems.size() / 2;
  return 0;
}

const PduValue& PduValue::ItemAt(size_t index) const {
  // Field 1 of an object has its key at place 2 and its value at place 3.
  return fType == kObject ? fItems[2 * index + 1] : fItems[index];
}

PduValue& PduValue::ItemAt(size_t index) {
  return fType == kObject ? fItems[2 * index + 1] : fItems[index];
}

const std::string& PduValue::KeyAt(size_t index) const {
  return fItems[2 * index].fString;
}

// The reference answered holds until the next item is added, which may move the vector's storage.
PduValue& PduValue::AddItem(PduValue item) {
  if (fType == kNull)
    fType = kArray;
  fItems.push_back(std::move(item));
  return fItems.back();
}

PduValue& PduValue::SetField(std::string key, PduValue value) {
  // With a repeated key Find gives the last one, so that is the one replaced.
  if (PduValue* existing = Find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return AppendField(std::move(key), std::move(value));
}

PduValue& PduValue::AppendField(std::string key, PduValue value) {
  if (fType == kNull)
    fType = kObject;
  // The key must go in just before its value; Find, KeyAt and ItemAt rely on even and odd places.
  fItems.push_back(String(std::move(key)));
  fItems.push_back(std::move(value));
  return fItems.back();
}

const PduValue* PduValue::Find(std::string_view key) const {
  if (fType != kObject)
    return nullptr;
  // Goes from the last pair back, so a repeated key gives its last value. With three fields i runs
  // 6, 4, 2 and ends at 0 without the unsigned i wrapping.
  for (size_t i = fItems.size(); i >= 2; i -= 2) {
    if (fItems[i - 2].fString == key)
      return &fItems[i - 1];
  }
  return nullptr;
}

PduValue* PduValue::Find(std::string_view key) {
  // The cast only takes back the const that as_const added.
  return const_cast<PduValue*>(std::as_const(*this).Find(key));
}

void PduValue::Reserve(size_t count) {
  // A null value reserves as an array does, so it must be an object first to get room for both
  // halves of a field.
  fItems.reserve(fType == kObject ? 2 * count : count);
}

PduValue PduValue::WithByteStrings() const {
  PduValue result = *this;
  if (result.fType == kString)
    result.fStringKind = kByteString;
  if (result.fType == kArray) {
    for (PduValue& item : result.fItems)
      item = item.WithByteStrings();
  } else if (result.fType == kObject) {
    // Starts at 1 to reach the values; the keys keep their kind.
    for (size_t i = 1; i < result.fItems.size(); i += 2)
      result.fItems[i] = result.fItems[i].WithByteStrings();
  }
  return result;
}

bool PduValue::operator==(const PduValue& other) const {
  if (fType != other.fType)
    return false;
  switch (fType) {
    case kNull:
      return true;
    case kBool:
      return fBool == other.fBool;
    case kInteger:
      return fInteger == other.fInteger;
    case kReal:
      // A NaN is unequal to itself, so a value holding one does not equal its own copy.
      return fReal == other.fReal;
    case kString:
      return fStringKind == other.fStringKind && fString == other.fString;
    case kArray:
    case kObject:
      return fItems == other.fItems;
  }
  return false;
}

const char* pdu_type_name(PduValue::Type type) {
  switch (type) {
    case PduValue::kNull:
      return "null";
    case PduValue::kBool:
      return "boolean";
    case PduValue::kInteger:
      return "integer";
    case PduValue::kReal:
      return "real";
    case PduValue::kString:
      return "string";
    case PduValue::kArray:
      return "array";
    case PduValue::kObject:
      return "object";
  }
  return "unknown";
}

}  // namespace watchman
