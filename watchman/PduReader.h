// The framing of Watchman's PDUs over a byte stream. Each PDU announces
// its encoding by its first bytes: 00 01 is BSER version 1, 00 02 BSER
// version 2, anything else a JSON value on one line. A connection may mix
// them; each reply goes out in the encoding of its request.
#ifndef WATCHMAN_PDU_READER_H
#define WATCHMAN_PDU_READER_H

#include <string>
#include <string_view>

#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"

namespace watchman {

enum class PduEncoding : uint8 { kJson, kBserV1, kBserV2 };

const char* pdu_encoding_name(PduEncoding encoding);

struct Pdu {
  PduEncoding encoding = PduEncoding::kJson;
  uint32 capabilities = 0;  // what a BSER version 2 sender offered
  PduValue value;
};

class PduReader {
public:
  // A PDU larger than this is refused (and its bytes dropped as they
  // come) rather than buffered.
  static constexpr size_t kDefaultMaxPduSize = 32 * 1024 * 1024;

  explicit PduReader(size_t maxPduSize = kDefaultMaxPduSize);

  // Takes bytes as they were read from the stream. The bound on what is
  // held assumes that the caller takes every PDU (Next until
  // B_WOULD_BLOCK) after each Append.
  void Append(std::string_view bytes);

  // The next whole PDU. B_OK fills *pdu; B_WOULD_BLOCK: no whole PDU is
  // buffered yet; B_BAD_DATA: the next PDU could not be taken, *error
  // says why in words a reply can carry, and LastEncoding() tells in which
  // encoding to answer. After a PDU that did not decode or was too long,
  // the reader goes on with the one after it; after bytes that frame no
  // PDU (IsBroken()), it drops all that comes and answers B_BAD_DATA no
  // more: the connection is to be answered and closed.
  status_t Next(Pdu* pdu, std::string* error);

  PduEncoding LastEncoding() const { return fLastEncoding; }
  bool IsBroken() const { return fBroken; }
  // The bytes held for the PDU under way; never much above the limit.
  size_t BufferedSize() const { return fBuffer.size() - fStart; }

private:
  status_t _NextJson(Pdu* pdu, std::string* error);
  status_t _NextBser(Pdu* pdu, std::string* error);
  status_t _Fail(std::string reason, std::string* error);
  void _Consume(size_t size);

  size_t fMaxPduSize;
  std::string fBuffer;
  size_t fStart = 0;
  // How far past fStart a JSON line's newline has been looked for.
  size_t fScanned = 0;
  // Bytes still to drop of a PDU refused as too long, and whether to drop
  // up to the next newline (a JSON line of unknown length).
  uint64 fSkipBytes = 0;
  bool fSkipLine = false;
  bool fBroken = false;
  PduEncoding fLastEncoding = PduEncoding::kJson;
};

}  // namespace watchman

#endif  // WATCHMAN_PDU_READER_H
