// BSER, Watchman's binary encoding, versions 1 and 2, as pywatchman and
// fb-watchman send and expect it. Integers are in the host's byte order
// (the peers are on the same host); a PDU is
//   v1: 00 01 <length>            <value>
//   v2: 00 02 <capabilities:u32>  <length> <value>
// where <length> is an encoded integer giving the bytes of <value>.
#ifndef WATCHMAN_BSER_CODEC_H
#define WATCHMAN_BSER_CODEC_H

#include <string>
#include <string_view>

#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"

namespace watchman {

class BserCodec {
public:
  // The type bytes of the encoding.
  enum : uint8 {
    kArray = 0x00,
    kObject = 0x01,
    kByteString = 0x02,
    kInt8 = 0x03,
    kInt16 = 0x04,
    kInt32 = 0x05,
    kInt64 = 0x06,
    kReal = 0x07,
    kTrue = 0x08,
    kFalse = 0x09,
    kNull = 0x0a,
    kTemplate = 0x0b,
    kSkip = 0x0c,
    kUtf8String = 0x0d,
  };

  static constexpr int kMaxDepth = 128;

  struct Header {
    int version = 0;        // 1 or 2
    uint32 capabilities = 0;  // version 2 only
    size_t headerSize = 0;  // bytes before the value
    uint64 valueSize = 0;   // bytes of the value
  };

  // Reads the header that bytes start with. B_OK fills *header;
  // B_WOULD_BLOCK says more bytes are needed to tell; B_BAD_DATA (with a
  // reason) is a header that is not BSER's or gives a negative length.
  static status_t DecodeHeader(std::string_view bytes, Header* header,
                               std::string* error);

  // Decodes one whole PDU, header included; bytes must hold exactly it.
  static status_t DecodePdu(std::string_view bytes, PduValue* value,
                            std::string* error, int maxDepth = kMaxDepth);
  // Decodes the value of a PDU whose header was read: the value must span
  // all of bytes. Every count is checked against the bytes left, so that a
  // hostile length cannot make it allocate more than the input justifies;
  // a template's rows become an array of objects, a skipped field absent.
  // Strings keep their kind; a UTF-8 string must be valid UTF-8.
  static status_t DecodeValue(std::string_view bytes, PduValue* value,
                              std::string* error, int maxDepth = kMaxDepth);

  // Appends a whole PDU of version 1 or 2 (capabilities are written in
  // version 2 only). Integers and lengths take their smallest width; keys
  // are byte strings, as Watchman writes them; version 1 writes every
  // string as a byte string, version 2 keeps each string's kind. With
  // templates, an array of two or more objects that all have the same
  // keys in the same order is written as a template, which is how
  // Watchman sends its lists of files.
  static void EncodePdu(const PduValue& value, int version,
                        uint32 capabilities, std::string* out,
                        bool templates = false);
};

}  // namespace watchman

#endif  // WATCHMAN_BSER_CODEC_H
