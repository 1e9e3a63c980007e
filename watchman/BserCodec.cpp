/*
 * Decodes BSER bytes into PduValue trees and encodes such trees back into bytes. DecodePdu reads
 * the header, checks that its length matches the bytes that follow and hands those to DecodeValue,
 * which runs a BserParser over them. The parser descends recursively with one shared cursor,
 * bounding counts by the bytes left and nesting by a depth limit. EncodePdu goes the other way: a
 * BserWriter appends the value to the caller's string behind reserved room, and the length is
 * filled in afterwards. DecodeHeader also accepts a partial buffer, where B_WOULD_BLOCK asks for
 * more bytes.
 */
#include "watchman/BserCodec.h"

#include <cstring>

#include "watchman/Utf8.h"

namespace watchman {

namespace {

// Reads an encoded integer at *position. B_WOULD_BLOCK when the bytes end
// inside it, B_BAD_DATA when the type byte is not an integer's.
status_t read_int(std::string_view bytes, size_t* position, int64* value) {
  // Both failures return before *position and *value are written, so a caller can still report the
  // offset of the type byte.
  if (*position >= bytes.size())
    return B_WOULD_BLOCK;
  size_t width;
  switch (static_cast<uint8>(bytes[*position])) {
    case BserCodec::kInt8:
      width = 1;
      break;
    case BserCodec::kInt16:
      width = 2;
      break;
    case BserCodec::kInt32:
      width = 4;
      break;
    case BserCodec::kInt64:
      width = 8;
      break;
    default:
      return B_BAD_DATA;
  }
  // The type byte is known to be there, so the subtraction cannot wrap below zero.
  if (bytes.size() - *position - 1 < width)
    return B_WOULD_BLOCK;
  const char* data = bytes.data() + *position + 1;
  // The bytes may lie at any alignment, hence memcpy. Going through a signed type of the same
  // width keeps the sign: the single byte ff becomes -1, not 255.
  switch (width) {
    case 1: {
      int8 number;
      memcpy(&number, data, 1);
      *value = number;
      break;
    }
    case 2: {
      int16 number;
      memcpy(&number, data, 2);
      *value = number;
      break;
    }
    case 4: {
      int32 number;
      memcpy(&number, data, 4);
      *value = number;
      break;
    }
    default: {
      int64 number;
      memcpy(&number, data, 8);
      *value = number;
    }
  }
  *position += 1 + width;
  return B_OK;
}

// Recursive descent over one value, with fPosition as the cursor its methods share. A method that
// returns false has already had the reason recorded through _Fail, so callers just pass the false
// upward.
class BserParser {
public:
  BserParser(std::string_view bytes, int maxDepth)
      : fBytes(bytes), fMaxDepth(maxDepth) {}

  status_t Parse(PduValue* value, std::string* error);

private:
  bool _Value(PduValue* value, int depth);
  bool _Count(const char* what, int64* count);
  bool _String(std::string* text, uint8* type);
  bool _Template(PduValue* value, int depth);
  bool _Fail(const std::string& reason);
  // The cursor moves only over bytes already checked to be present, so it stays at or below the
  // size and this cannot wrap.
  size_t _Left() const { return fBytes.size() - fPosition; }

  // A view, not a copy: the caller's bytes must stay alive while the parser runs.
  std::string_view fBytes;
  size_t fPosition = 0;
  int fMaxDepth;
  std::string fError;
};

status_t BserParser::Parse(PduValue* value, std::string* error) {
  // Built aside and moved out at the end, so that a failure halfway leaves the caller's value as
  // it was.
  PduValue result;
  bool parsed = _Value(&result, 0);
  if (parsed && fPosition != fBytes.size())
    parsed = _Fail("bytes left after the value");
  if (!parsed) {
    if (error != nullptr)
      *error = fError;
    return B_BAD_DATA;
  }
  *value = std::move(result);
  return B_OK;
}

bool BserParser::_Fail(const std::string& reason) {
  // The offset counts from the start of the value, not of the PDU, since DecodePdu cuts the header
  // off first.
  fError = "invalid BSER at byte " + std::to_string(fPosition) + ": " + reason;
  return false;
}

// A count of items, each of which takes at least one byte: a count above
// the bytes left cannot be true, and is refused before anything is made.
bool BserParser::_Count(const char* what, int64* count) {
  status_t status = read_int(fBytes, &fPosition, count);
  if (status == B_WOULD_BLOCK)
    return _Fail(std::string("the value ends inside the length of ") + what);
  if (status != B_OK)
    return _Fail(std::string("an integer expected for the length of ") + what);
  if (*count < 0)
    return _Fail(std::string("negative length of ") + what);
  // Negative counts are gone by now, so the cast keeps the number. In 00 03 02 0a the count is 2
  // with one byte left, and the array is refused.
  if (static_cast<uint64>(*count) > _Left())
    return _Fail(std::string("the length of ") + what +
                 " exceeds the bytes left");
  return true;
}

bool BserParser::_String(std::string* text, uint8* type) {
  if (_Left() == 0)
    return _Fail("a string expected");
  *type = static_cast<uint8>(fBytes[fPosition]);
  if (*type != BserCodec::kByteString && *type != BserCodec::kUtf8String)
    return _Fail("a string expected");
  fPosition++;
  int64 length;
  if (!_Count("a string", &length))
    return false;
  // _Count has made sure that length bytes are left, so substr cannot come back short.
  text->assign(fBytes.substr(fPosition, static_cast<size_t>(length)));
  if (*type == BserCodec::kUtf8String && !is_valid_utf8(*text))
    return _Fail("invalid UTF-8 in a UTF-8 string");
  // Moved only after the UTF-8 check, so that an error there names the start of the text.
  fPosition += static_cast<size_t>(length);
  return true;
}

bool BserParser::_Value(PduValue* value, int depth) {
  if (_Left() == 0)
    return _Fail("a value expected");
  const uint8 type = static_cast<uint8>(fBytes[fPosition]);
  switch (type) {
    case BserCodec::kInt8:
    case BserCodec::kInt16:
    case BserCodec::kInt32:
    case BserCodec::kInt64: {
      int64 number;
      // The type byte is already known to be an integer's, so the one failure possible here is
      // running out of bytes.
      if (read_int(fBytes, &fPosition, &number) != B_OK)
        return _Fail("the value ends inside an integer");
      *value = PduValue::Integer(number);
      return true;
    }
    case BserCodec::kReal: {
      double number;
      // The cursor is still on the type byte, hence the extra one.
      if (_Left() < 1 + sizeof(number))
        return _Fail("the value ends inside a real");
      memcpy(&number, fBytes.data() + fPosition + 1, sizeof(number));
      fPosition += 1 + sizeof(number);
      *value = PduValue::Real(number);
      return true;
    }
    case BserCodec::kTrue:
    case BserCodec::kFalse:
      fPosition++;
      *value = PduValue::Bool(type == BserCodec::kTrue);
      return true;
    case BserCodec::kNull:
      fPosition++;
      *value = PduValue();
      return true;
    case BserCodec::kByteString:
    case BserCodec::kUtf8String: {
      std::string text;
      uint8 kind;
      if (!_String(&text, &kind))
        return false;
      *value = PduValue::String(std::move(text),
                                kind == BserCodec::kByteString
                                    ? PduValue::kByteString
                                    : PduValue::kUtf8String);
      return true;
    }
    default:
      break;
  }
  if (type != BserCodec::kArray && type != BserCodec::kObject &&
      type != BserCodec::kTemplate) {
    if (type == BserCodec::kSkip)
      return _Fail("a skip marker outside a template");
    return _Fail("unknown type byte " + std::to_string(type));
  }
  // Only containers are held to the limit, which bounds the recursion. With a limit of 6, six
  // nested arrays sit at depths 0 to 5 and a null inside them at 6 is accepted; a seventh array at
  // depth 6 is refused.
  if (depth >= fMaxDepth)
    return _Fail("nested too deeply");
  // The cursor is left on the type byte, which _Template steps over itself.
  if (type == BserCodec::kTemplate)
    return _Template(value, depth + 1);
  fPosition++;
  int64 count;
  if (!_Count(type == BserCodec::kArray ? "an array" : "an object", &count))
    return false;
  *value = type == BserCodec::kArray ? PduValue::Array() : PduValue::Object();
  // The count is at most the number of bytes left, which keeps the reservation in proportion to
  // the input.
  value->Reserve(static_cast<size_t>(count));
  for (int64 i = 0; i < count; i++) {
    PduValue item;
    if (type == BserCodec::kArray) {
      if (!_Value(&item, depth + 1))
        return false;
      value->AddItem(std::move(item));
      continue;
    }
    std::string key;
    uint8 kind;
    // The key is read before its value, as the bytes have them. Either string kind is accepted for
    // a key, and the kind is then dropped.
    if (!_String(&key, &kind) || !_Value(&item, depth + 1))
      return false;
    value->AppendField(std::move(key), std::move(item));
  }
  return true;
}

// 0b, the array of keys, the number of rows, then each row's values in the
// keys' order, 0c for a field the row lacks.
bool BserParser::_Template(PduValue* value, int depth) {
  fPosition++;
  // The keys' array is read here and not through _Value, because its items must all be strings.
  if (_Left() == 0 || static_cast<uint8>(fBytes[fPosition]) != BserCodec::kArray)
    return _Fail("a template's keys must be an array");
  fPosition++;
  int64 keyCount;
  if (!_Count("a template's keys", &keyCount))
    return false;
  std::vector<std::string> keys(static_cast<size_t>(keyCount));
  for (std::string& key : keys) {
    uint8 kind;
    if (!_String(&key, &kind))
      return false;
  }
  int64 rows;
  if (!_Count("a template", &rows))
    return false;
  // Each row takes a byte a key; rows of no keys are held to the same
  // bound, as if each took one.
  const uint64 cells = keys.empty() ? 1 : keys.size();
  // Dividing avoids the overflow that rows times keys could run into. With 3 keys and 10 bytes
  // left, at most 3 rows pass.
  if (static_cast<uint64>(rows) > _Left() / cells)
    return _Fail("the rows of a template exceed the bytes left");
  *value = PduValue::Array();
  value->Reserve(static_cast<size_t>(rows));
  for (int64 row = 0; row < rows; row++) {
    // The reference is used only until the next row is added.
    PduValue& object = value->AddItem(PduValue::Object());
    for (const std::string& key : keys) {
      // Has to be tested before _Value, which refuses a skip marker. The field is simply not
      // appended, so it is absent and not null.
      if (_Left() > 0 && static_cast<uint8>(fBytes[fPosition]) == BserCodec::kSkip) {
        fPosition++;
        continue;
      }
      PduValue item;
      // The depth passed in already counts the template, so it goes on unchanged. The row objects
      // add no level of their own.
      if (!_Value(&item, depth))
        return false;
      object.AppendField(key, std::move(item));
    }
  }
  return true;
}

// Appends encoded values to a string the caller owns. What the string held before is kept, which
// lets several PDUs share one buffer.
class BserWriter {
public:
  BserWriter(int version, bool templates, std::string* out)
      : fVersion(version), fTemplates(templates), fOut(out) {}

  void Value(const PduValue& value);
  void Int(int64 number);
  // The integer's type byte and bytes at `encoded`, in its narrowest
  // width; answers their count, at most kIntSize.
  static size_t Encode(int64 number, char* encoded);
  // A type byte and the eight bytes of the widest integer.
  static constexpr size_t kIntSize = 9;

private:
  void _String(const std::string& text, uint8 type);
  // Whether the array may be written as a table: the first step, and a
  // cheap one, of _Table's check.
  bool _IsTable(const PduValue& array) const;
  // Writes the array as a table when every item is an object with the
  // same keys in the same order; false, and nothing written, otherwise.
  bool _Table(const PduValue& array);

  int fVersion;
  bool fTemplates;
  std::string* fOut;
};

void BserWriter::Int(int64 number) {
  char encoded[kIntSize];
  // Arguments are evaluated before the call, so Encode has filled the buffer by the time append
  // reads it.
  fOut->append(encoded, Encode(number, encoded));
}

size_t BserWriter::Encode(int64 number, char* encoded) {
  // One append per value: a reply of many small values spends its time
  // in the appends.
  auto put = [encoded](uint8 type, const void* data, size_t size) {
    encoded[0] = static_cast<char>(type);
    memcpy(encoded + 1, data, size);
    return 1 + size;
  };
  // The ranges are tried from narrow to wide and the first fit wins: 127 takes one byte after its
  // type, 128 and -32768 take two, -32769 takes four.
  if (number >= INT8_MIN && number <= INT8_MAX) {
    int8 narrow = static_cast<int8>(number);
    return put(BserCodec::kInt8, &narrow, 1);
  }
  if (number >= INT16_MIN && number <= INT16_MAX) {
    int16 narrow = static_cast<int16>(number);
    return put(BserCodec::kInt16, &narrow, 2);
  }
  if (number >= INT32_MIN && number <= INT32_MAX) {
    int32 narrow = static_cast<int32>(number);
    return put(BserCodec::kInt32, &narrow, 4);
  }
  return put(BserCodec::kInt64, &number, 8);
}

void BserWriter::_String(const std::string& text, uint8 type) {
  // Holds the string's type byte and its encoded length, so both go out in one append. A byte
  // string of 7 bytes starts 02 03 07.
  char header[1 + kIntSize];
  header[0] = static_cast<char>(type);
  fOut->append(header,
               1 + Encode(static_cast<int64>(text.size()), header + 1));
  fOut->append(text);
}

// Objects of no keys are never a table: a reader bounds a table's rows by
// the bytes left, as if each took one, and such rows take none.
bool BserWriter::_IsTable(const PduValue& array) const {
  // The count is tested first, so that ItemAt(0) is not reached on an empty array.
  return fTemplates && array.CountItems() >= 2 &&
         array.ItemAt(0).IsObject() && array.ItemAt(0).CountItems() > 0;
}

bool BserWriter::_Table(const PduValue& array) {
  // Written as a table while each row has the first one's keys, in one
  // pass over the rows: a large reply is read from memory once. A row
  // that differs takes the bytes back, and the array is written plain.
  const size_t start = fOut->size();
  const PduValue& first = array.ItemAt(0);
  const size_t keys = first.CountItems();
  fOut->push_back(static_cast<char>(BserCodec::kTemplate));
  fOut->push_back(static_cast<char>(BserCodec::kArray));
  Int(static_cast<int64>(keys));
  for (size_t key = 0; key < keys; key++)
    _String(first.KeyAt(key), BserCodec::kByteString);
  Int(static_cast<int64>(array.CountItems()));
  for (size_t i = 0; i < array.CountItems(); i++) {
    const PduValue& row = array.ItemAt(i);
    // The key counts must match before KeyAt is compared, or a shorter row would be asked for a
    // key it lacks.
    bool same = row.IsObject() && row.CountItems() == keys;
    for (size_t key = 0; same && key < keys; key++)
      same = i == 0 || row.KeyAt(key) == first.KeyAt(key);
    if (!same) {
      // Drops the template header and the rows written so far, nested values included. Value then
      // writes the whole array again from the same place.
      fOut->resize(start);
      return false;
    }
    for (size_t key = 0; key < keys; key++)
      Value(row.ItemAt(key));
  }
  return true;
}

void BserWriter::Value(const PduValue& value) {
  switch (value.GetType()) {
    case PduValue::kNull:
      fOut->push_back(static_cast<char>(BserCodec::kNull));
      return;
    case PduValue::kBool:
      fOut->push_back(static_cast<char>(value.BoolValue() ? BserCodec::kTrue
                                                          : BserCodec::kFalse));
      return;
    case PduValue::kInteger:
      Int(value.IntegerValue());
      return;
    case PduValue::kReal: {
      double number = value.RealValue();
      fOut->push_back(static_cast<char>(BserCodec::kReal));
      // Copied as it lies in memory, in the host's byte order, just as the parser reads it back.
      fOut->append(reinterpret_cast<const char*>(&number), sizeof(number));
      return;
    }
    case PduValue::kString:
      _String(value.StringValue(),
              fVersion == 2 && value.GetStringKind() == PduValue::kUtf8String
                  ? BserCodec::kUtf8String
                  : BserCodec::kByteString);
      return;
    case PduValue::kArray:
      // When _Table answers false it has restored the output, so the plain form below can follow
      // directly.
      if (_IsTable(value) && _Table(value))
        return;
      fOut->push_back(static_cast<char>(BserCodec::kArray));
      Int(static_cast<int64>(value.CountItems()));
      for (size_t i = 0; i < value.CountItems(); i++)
        Value(value.ItemAt(i));
      return;
    case PduValue::kObject:
      fOut->push_back(static_cast<char>(BserCodec::kObject));
      Int(static_cast<int64>(value.CountItems()));
      for (size_t i = 0; i < value.CountItems(); i++) {
        _String(value.KeyAt(i), BserCodec::kByteString);
        Value(value.ItemAt(i));
      }
      return;
  }
}

}  // namespace

status_t BserCodec::DecodeHeader(std::string_view bytes, Header* header,
                                 std::string* error) {
  auto fail = [error](const char* reason) {
    if (error != nullptr)
      *error = reason;
    return B_BAD_DATA;
  };
  // Asks for more even if the one byte present could not start a header; both bytes are judged
  // together.
  if (bytes.size() < 2)
    return B_WOULD_BLOCK;
  if (bytes[0] != '\0' || (bytes[1] != '\x01' && bytes[1] != '\x02'))
    return fail("not a BSER header");
  Header result;
  result.version = bytes[1];
  size_t position = 2;
  if (result.version == 2) {
    if (bytes.size() < position + sizeof(result.capabilities))
      return B_WOULD_BLOCK;
    memcpy(&result.capabilities, bytes.data() + position,
           sizeof(result.capabilities));
    position += sizeof(result.capabilities);
  }
  int64 length;
  // On success position has moved past the length and so equals the header's size. For 00 02
  // 07000000 04 e803 that is 2 + 4 + 3 = 9, with a value of 1000 bytes.
  status_t status = read_int(bytes, &position, &length);
  if (status == B_WOULD_BLOCK)
    return status;
  if (status != B_OK)
    return fail("invalid BSER header: the length is not an integer");
  if (length < 0)
    return fail("invalid BSER header: negative length");
  result.headerSize = position;
  result.valueSize = static_cast<uint64>(length);
  *header = result;
  return B_OK;
}

status_t BserCodec::DecodePdu(std::string_view bytes, PduValue* value,
                              std::string* error, int maxDepth) {
  Header header;
  status_t status = DecodeHeader(bytes, &header, error);
  // The PDU is supposed to be whole, so waiting for more bytes would make no sense: a header cut
  // short is bad data here.
  if (status == B_WOULD_BLOCK) {
    if (error != nullptr)
      *error = "the PDU ends inside its BSER header";
    return B_BAD_DATA;
  }
  if (status != B_OK)
    return status;
  // The header was read out of these bytes, so the subtraction cannot wrap. A value either shorter
  // or longer than announced is refused.
  if (bytes.size() - header.headerSize != header.valueSize) {
    if (error != nullptr)
      *error = "the BSER header's length differs from the PDU's";
    return B_BAD_DATA;
  }
  return DecodeValue(bytes.substr(header.headerSize), value, error, maxDepth);
}

status_t BserCodec::DecodeValue(std::string_view bytes, PduValue* value,
                                std::string* error, int maxDepth) {
  return BserParser(bytes, maxDepth).Parse(value, error);
}

void BserCodec::EncodePdu(const PduValue& value, int version,
                          uint32 capabilities, std::string* out,
                          bool templates) {
  // The value is encoded in place behind room for the widest length, and
  // moved back once its length is known: a large reply is not copied
  // from a buffer of its own.
  out->push_back('\0');
  out->push_back(version == 2 ? '\x02' : '\x01');
  if (version == 2)
    out->append(reinterpret_cast<const char*>(&capabilities),
                sizeof(capabilities));
  // Kept as offsets and not pointers, because the appends that follow may move the string's
  // memory.
  const size_t lengthAt = out->size();
  out->append(BserWriter::kIntSize, '\0');
  const size_t bodyAt = out->size();
  BserWriter(version, templates, out).Value(value);
  char length[BserWriter::kIntSize];
  const size_t lengthSize = BserWriter::Encode(
      static_cast<int64>(out->size() - bodyAt), length);
  memcpy(out->data() + lengthAt, length, lengthSize);
  // Closes the gap between the length and the value. A value of 13 bytes has the length 03 0d, so
  // 7 of the 9 reserved bytes are removed.
  out->erase(lengthAt + lengthSize, BserWriter::kIntSize - lengthSize);
}

}  // namespace watchman
