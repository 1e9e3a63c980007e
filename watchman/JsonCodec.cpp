/*
 * Turns JSON text into a PduValue tree and such a tree back into text. Decoding is a recursive
 * descent over one string view: a shared position moves forward through the text, and the first
 * failure records a message with that position and unwinds through false returns. Encoding is a
 * separate recursion that appends to the caller's string, with one routine serving both the
 * compact and the indented form. Containers recurse through the general value routine in both
 * directions, passing the nesting depth along.
 */
#include "watchman/JsonCodec.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "watchman/Utf8.h"

namespace watchman {

namespace {

// Good for one Parse call, since the position is never reset. It holds only a view, so the text
// must outlive the parser.
class JsonParser {
public:
  JsonParser(std::string_view text, int maxDepth)
      : fText(text), fMaxDepth(maxDepth) {}

  status_t Parse(PduValue* value, std::string* error);

private:
  // These share a convention: on entry fPosition is at the first character of the construct, on
  // success just past its last one. False means that _Fail has already set the message, so callers
  // return at once.
  bool _Value(PduValue* value, int depth);
  bool _Array(PduValue* value, int depth);
  bool _Object(PduValue* value, int depth);
  bool _String(std::string* out);
  bool _Escape(std::string* out);
  bool _Hex4(uint32* unit);
  bool _Number(PduValue* value);
  bool _Word(std::string_view word);
  void _SkipSpace();
  bool _Fail(const char* reason);
  bool _AtEnd() const { return fPosition >= fText.size(); }
  // Does no bounds check; callers test _AtEnd first.
  char _Peek() const { return fText[fPosition]; }

  std::string_view fText;
  size_t fPosition = 0;
  int fMaxDepth;
  std::string fError;
};

// Builds into a local result, so a failure halfway through a container leaves *value as it was. A
// null error drops the message.
status_t JsonParser::Parse(PduValue* value, std::string* error) {
  PduValue result;
  _SkipSpace();
  bool parsed = _Value(&result, 0);
  if (parsed) {
    _SkipSpace();
    if (!_AtEnd())
      parsed = _Fail("end of input expected after the value");
  }
  if (!parsed) {
    if (error != nullptr)
      *error = fError;
    return B_BAD_DATA;
  }
  *value = std::move(result);
  return B_OK;
}

// Reports the current fPosition, so a caller that has moved past the offending byte must step back
// first. The result is always false, which lets callers fail in one return statement.
bool JsonParser::_Fail(const char* reason) {
  fError = "invalid JSON at byte " + std::to_string(fPosition) + ": " + reason;
  return false;
}

void JsonParser::_SkipSpace() {
  while (!_AtEnd()) {
    char c = _Peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      return;
    fPosition++;
  }
}

// The first character decides the kind. Whatever matches no case goes to _Number, which also
// rejects plain garbage with "a value expected".
bool JsonParser::_Value(PduValue* value, int depth) {
  if (_AtEnd())
    return _Fail("a value expected");
  switch (_Peek()) {
    case '[':
      // Depth counts open containers: a top-level array is at depth 1, and scalars add nothing.
      return _Array(value, depth + 1);
    case '{':
      return _Object(value, depth + 1);
    case '"': {
      std::string text;
      if (!_String(&text))
        return false;
      *value = PduValue::String(std::move(text));
      return true;
    }
    case 't':
      *value = PduValue::Bool(true);
      return _Word("true");
    case 'f':
      *value = PduValue::Bool(false);
      return _Word("false");
    case 'n':
      *value = PduValue();
      return _Word("null");
    default:
      return _Number(value);
  }
}

// substr stops at the end of the text, so a cut-off "tru" compares unequal instead of being read
// past its end. Letters after a full word are left for the caller, which expects a separator or
// the end.
bool JsonParser::_Word(std::string_view word) {
  if (fText.substr(fPosition, word.size()) != word)
    return _Fail("unknown word");
  fPosition += word.size();
  return true;
}

bool JsonParser::_Array(PduValue* value, int depth) {
  // Checked before any recursion, so the limit also bounds the call stack.
  if (depth > fMaxDepth)
    return _Fail("nested too deeply");
  fPosition++;
  *value = PduValue::Array();
  _SkipSpace();
  // An empty array is accepted only here. After a comma the loop demands a value, which is why
  // "[1,]" fails.
  if (!_AtEnd() && _Peek() == ']') {
    fPosition++;
    return true;
  }
  while (true) {
    PduValue item;
    _SkipSpace();
    if (!_Value(&item, depth))
      return false;
    value->AddItem(std::move(item));
    _SkipSpace();
    if (_AtEnd())
      return _Fail("',' or ']' expected");
    char c = _Peek();
    fPosition++;
    if (c == ']')
      return true;
    if (c != ',') {
      // Steps back so that the error names the wrong character itself: "[1 2]" fails at byte 3,
      // the '2'.
      fPosition--;
      return _Fail("',' or ']' expected");
    }
  }
}

bool JsonParser::_Object(PduValue* value, int depth) {
  if (depth > fMaxDepth)
    return _Fail("nested too deeply");
  fPosition++;
  *value = PduValue::Object();
  _SkipSpace();
  if (!_AtEnd() && _Peek() == '}') {
    fPosition++;
    return true;
  }
  while (true) {
    _SkipSpace();
    // Runs again after each comma, so the '}' in {"a":1,} is refused as a missing key.
    if (_AtEnd() || _Peek() != '"')
      return _Fail("a string key expected");
    std::string key;
    if (!_String(&key))
      return false;
    _SkipSpace();
    if (_AtEnd() || _Peek() != ':')
      return _Fail("':' expected");
    fPosition++;
    _SkipSpace();
    PduValue item;
    if (!_Value(&item, depth))
      return false;
    // Fields are appended in the order sent, and a repeated key becomes a further field instead of
    // replacing the earlier one.
    value->AppendField(std::move(key), std::move(item));
    _SkipSpace();
    if (_AtEnd())
      return _Fail("',' or '}' expected");
    char c = _Peek();
    fPosition++;
    if (c == '}')
      return true;
    if (c != ',') {
      fPosition--;
      return _Fail("',' or '}' expected");
    }
  }
}

bool JsonParser::_String(std::string* out) {
  fPosition++;
  while (true) {
    if (_AtEnd())
      return _Fail("unterminated string");
    unsigned char c = static_cast<unsigned char>(_Peek());
    if (c == '"') {
      fPosition++;
      return true;
    }
    if (c == '\\') {
      if (!_Escape(out))
        return false;
      continue;
    }
    // Control characters are accepted only as escapes; 0x7f is not among them and passes through
    // below.
    if (c < 0x20)
      return _Fail("control character in a string");
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      fPosition++;
      continue;
    }
    // A length of 0 marks an invalid sequence. A valid one is copied whole, so the loop resumes at
    // the start of a character.
    size_t length = utf8_sequence_length(fText.substr(fPosition));
    if (length == 0)
      return _Fail("invalid UTF-8 in a string");
    out->append(fText.substr(fPosition, length));
    fPosition += length;
  }
}

// Reads one UTF-16 unit, 0 to 0xffff. The position moves only once all four digits are good, so an
// error names the first digit's offset.
bool JsonParser::_Hex4(uint32* unit) {
  if (fText.size() - fPosition < 4)
    return _Fail("four hexadecimal digits expected after \\u");
  uint32 result = 0;
  for (int i = 0; i < 4; i++) {
    char c = fText[fPosition + i];
    result <<= 4;
    if (c >= '0' && c <= '9')
      result |= c - '0';
    else if (c >= 'a' && c <= 'f')
      result |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      result |= c - 'A' + 10;
    else
      return _Fail("four hexadecimal digits expected after \\u");
  }
  fPosition += 4;
  *unit = result;
  return true;
}

bool JsonParser::_Escape(std::string* out) {
  fPosition++;
  if (_AtEnd())
    return _Fail("unterminated string");
  char c = _Peek();
  fPosition++;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out->push_back(c);
      return true;
    case 'b':
      out->push_back('\b');
      return true;
    case 'f':
      out->push_back('\f');
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 'r':
      out->push_back('\r');
      return true;
    case 't':
      out->push_back('\t');
      return true;
    case 'u':
      break;
    default:
      fPosition--;
      return _Fail("invalid escape");
  }
  uint32 unit;
  if (!_Hex4(&unit))
    return false;
  uint32 codePoint = unit;
  // A low surrogate seen here has no partner, because a proper pair is consumed together below.
  if (unit >= 0xdc00 && unit <= 0xdfff)
    return _Fail("lone low surrogate");
  if (unit >= 0xd800 && unit <= 0xdbff) {
    uint32 low;
    if (fText.substr(fPosition, 2) != "\\u")
      return _Fail("high surrogate without its low surrogate");
    fPosition += 2;
    if (!_Hex4(&low))
      return false;
    if (low < 0xdc00 || low > 0xdfff)
      return _Fail("high surrogate without its low surrogate");
    // Each half carries ten bits above 0x10000: for d83d de00 that is 0x10000 + 0xf400 + 0x200 =
    // 0x1f600.
    codePoint = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
  }
  append_utf8(codePoint, out);
  return true;
}

// Checks the JSON grammar by hand before converting, since from_chars alone would take forms JSON
// forbids, such as "01". Until success fPosition stays at the start, so a range error names the
// whole number.
bool JsonParser::_Number(PduValue* value) {
  size_t start = fPosition;
  size_t end = fPosition;
  auto digits = [&]() {
    size_t first = end;
    while (end < fText.size() && fText[end] >= '0' && fText[end] <= '9')
      end++;
    return end > first;
  };
  if (end < fText.size() && fText[end] == '-')
    end++;
  // A leading zero ends the integer part. In "01" the number is 0, and the leftover 1 makes the
  // caller fail.
  if (end < fText.size() && fText[end] == '0') {
    end++;
  } else if (!digits()) {
    return _Fail("a value expected");
  }
  bool integral = true;
  if (end < fText.size() && fText[end] == '.') {
    integral = false;
    end++;
    if (!digits()) {
      fPosition = end;
      return _Fail("digits expected after '.'");
    }
  }
  if (end < fText.size() && (fText[end] == 'e' || fText[end] == 'E')) {
    integral = false;
    end++;
    if (end < fText.size() && (fText[end] == '+' || fText[end] == '-'))
      end++;
    if (!digits()) {
      fPosition = end;
      return _Fail("digits expected in the exponent");
    }
  }
  const char* first = fText.data() + start;
  const char* last = fText.data() + end;
  // The spelling decides the type, not the value: 5 is an integer, while 5.0 and 5e0 are reals.
  // "-0" becomes the integer 0 and loses its sign.
  if (integral) {
    int64 number;
    auto [ptr, error] = std::from_chars(first, last, number);
    if (error != std::errc() || ptr != last)
      return _Fail("integer out of the 64-bit range");
    *value = PduValue::Integer(number);
  } else {
    double number;
    auto [ptr, error] = std::from_chars(first, last, number);
    if (error != std::errc() || ptr != last || !std::isfinite(number))
      return _Fail("real out of range");
    *value = PduValue::Real(number);
  }
  fPosition = end;
  return true;
}

// Takes arbitrary bytes, as byte strings need not be UTF-8.
void encode_string(const std::string& text, std::string* out) {
  out->push_back('"');
  std::string_view rest = text;
  while (!rest.empty()) {
    unsigned char c = static_cast<unsigned char>(rest[0]);
    size_t length = 1;
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      switch (c) {
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default: {
          // Holds a backslash, 'u', four digits and the terminator, seven bytes in all.
          char escape[8];
          snprintf(escape, sizeof(escape), "\\u%04x", c);
          out->append(escape);
        }
      }
    } else if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else {
      length = utf8_sequence_length(rest);
      // Skips just one byte, so valid text right after a bad byte survives.
      if (length == 0) {
        append_utf8(kReplacementCharacter, out);
        length = 1;
      } else {
        out->append(rest.substr(0, length));
      }
    }
    rest.remove_prefix(length);
  }
  out->push_back('"');
}

void encode_real(double number, std::string* out) {
  if (!std::isfinite(number)) {
    out->append("null");
    return;
  }
  char text[32];
  // 17 significant digits bring back the same double when read, at the price of forms like
  // 0.10000000000000001. The longest result, 24 characters, fits the buffer.
  int length = snprintf(text, sizeof(text), "%.17g", number);
  out->append(text, length);
  // 1000 prints without a point and would be read back as an integer; ".0" keeps it a real.
  if (strpbrk(text, ".eE") == nullptr)
    out->append(".0");
}

// An indent of 0 selects the compact form. Depth is the level of the line the value starts on: its
// items go one level deeper, its closing bracket back to depth.
void encode_value(const PduValue& value, int indent, int depth,
                  std::string* out) {
  auto newline = [&](int level) {
    if (indent == 0)
      return;
    out->push_back('\n');
    out->append(static_cast<size_t>(indent) * level, ' ');
  };
  switch (value.GetType()) {
    case PduValue::kNull:
      out->append("null");
      return;
    case PduValue::kBool:
      out->append(value.BoolValue() ? "true" : "false");
      return;
    case PduValue::kInteger:
      out->append(std::to_string(value.IntegerValue()));
      return;
    case PduValue::kReal:
      encode_real(value.RealValue(), out);
      return;
    case PduValue::kString:
      encode_string(value.StringValue(), out);
      return;
    case PduValue::kArray:
    case PduValue::kObject:
      break;
  }
  const bool object = value.IsObject();
  const size_t count = value.CountItems();
  out->push_back(object ? '{' : '[');
  for (size_t i = 0; i < count; i++) {
    if (i > 0)
      out->push_back(',');
    newline(depth + 1);
    if (object) {
      encode_string(value.KeyAt(i), out);
      out->append(indent == 0 ? ":" : ": ");
    }
    encode_value(value.ItemAt(i), indent, depth + 1, out);
  }
  // An empty container stays on one line, as [] or {}, even in the indented form.
  if (count > 0)
    newline(depth);
  out->push_back(object ? '}' : ']');
}

}  // namespace

status_t JsonCodec::Decode(std::string_view text, PduValue* value,
                           std::string* error, int maxDepth) {
  return JsonParser(text, maxDepth).Parse(value, error);
}

void JsonCodec::Encode(const PduValue& value, std::string* out) {
  encode_value(value, 0, 0, out);
}

void JsonCodec::EncodePretty(const PduValue& value, std::string* out) {
  encode_value(value, 4, 0, out);
}

}  // namespace watchman
