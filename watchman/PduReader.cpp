/*
 * Turns a byte stream into whole PDUs. Append gathers the bytes in fBuffer, and Next looks at the
 * first byte at fStart to hand the work to _NextBser or _NextJson, which decode one PDU through
 * the codecs and move on with _Consume. A PDU over the limit is refused once, and what is still to
 * come of it is dropped in Append, through fSkipBytes or fSkipLine, before it reaches the buffer.
 * Bytes without a usable length set fBroken, after which Append and Next do nothing more.
 */
#include "watchman/PduReader.h"

#include <cstring>

#include "watchman/BserCodec.h"
#include "watchman/JsonCodec.h"

namespace watchman {

const char* pdu_encoding_name(PduEncoding encoding) {
  switch (encoding) {
    case PduEncoding::kJson:
      return "json";
    case PduEncoding::kBserV1:
      return "bser";
    case PduEncoding::kBserV2:
      return "bser-v2";
  }
  return "unknown";
}

PduReader::PduReader(size_t maxPduSize) : fMaxPduSize(maxPduSize) {}

void PduReader::Append(std::string_view bytes) {
  if (fBroken)
    return;
  // Next sets one of the two skips after it has emptied the buffer, so the bytes to drop are at
  // the front of what comes in now.
  while (!bytes.empty() && (fSkipBytes > 0 || fSkipLine)) {
    if (fSkipBytes > 0) {
      size_t dropped = bytes.size() < fSkipBytes ? bytes.size()
                                                 : static_cast<size_t>(fSkipBytes);
      fSkipBytes -= dropped;
      bytes.remove_prefix(dropped);
      continue;
    }
    size_t newline = bytes.find('\n');
    if (newline == std::string_view::npos)
      return;
    fSkipLine = false;
    bytes.remove_prefix(newline + 1);
  }
  // Drop what was taken before growing, so that the buffer holds one PDU
  // under way and what came after it.
  if (fStart > 0 && fStart * 2 >= fBuffer.size()) {
    // fScanned counts from fStart, so it stays right when the front goes. Waiting until half is
    // taken keeps the moves few: with 60 of 100 bytes taken 40 move, with 40 taken none do.
    fBuffer.erase(0, fStart);
    fStart = 0;
  }
  fBuffer.append(bytes);
}

void PduReader::_Consume(size_t size) {
  fStart += size;
  // The next PDU's newline has not been looked for yet.
  fScanned = 0;
  if (fStart == fBuffer.size()) {
    fBuffer.clear();
    fStart = 0;
  }
}

status_t PduReader::_Fail(std::string reason, std::string* error) {
  if (error != nullptr)
    *error = std::move(reason);
  return B_BAD_DATA;
}

status_t PduReader::Next(Pdu* pdu, std::string* error) {
  while (!fBroken && fSkipBytes == 0 && !fSkipLine) {
    std::string_view rest(fBuffer.data() + fStart, fBuffer.size() - fStart);
    // Blank lines between PDUs carry nothing.
    size_t blank = 0;
    while (blank < rest.size() &&
           (rest[blank] == '\n' || rest[blank] == '\r' || rest[blank] == ' ' ||
            rest[blank] == '\t')) {
      blank++;
    }
    if (blank > 0) {
      // The view in rest is stale after this, so the loop takes a new one.
      _Consume(blank);
      continue;
    }
    if (rest.empty())
      return B_WOULD_BLOCK;
    if (rest[0] == '\0')
      return _NextBser(pdu, error);
    return _NextJson(pdu, error);
  }
  return B_WOULD_BLOCK;
}

status_t PduReader::_NextJson(Pdu* pdu, std::string* error) {
  fLastEncoding = PduEncoding::kJson;
  std::string_view rest(fBuffer.data() + fStart, fBuffer.size() - fStart);
  size_t newline = rest.find('\n', fScanned);
  if (newline == std::string_view::npos) {
    // A line of exactly the limit still waits for its newline; one byte more is refused.
    if (rest.size() > fMaxPduSize) {
      _Consume(rest.size());
      fSkipLine = true;
      return _Fail("the JSON PDU exceeds " + std::to_string(fMaxPduSize) +
                       " bytes",
                   error);
    }
    fScanned = rest.size();
    return B_WOULD_BLOCK;
  }
  if (newline > fMaxPduSize) {
    _Consume(newline + 1);
    return _Fail(
        "the JSON PDU exceeds " + std::to_string(fMaxPduSize) + " bytes",
        error);
  }
  PduValue value;
  std::string reason;
  status_t status = JsonCodec::Decode(rest.substr(0, newline), &value, &reason);
  // Goes before the status check so that a bad line is passed too, and after Decode, which reads
  // from the buffer.
  _Consume(newline + 1);
  if (status != B_OK)
    return _Fail(std::move(reason), error);
  pdu->encoding = PduEncoding::kJson;
  pdu->capabilities = 0;
  pdu->value = std::move(value);
  return B_OK;
}

status_t PduReader::_NextBser(Pdu* pdu, std::string* error) {
  std::string_view rest(fBuffer.data() + fStart, fBuffer.size() - fStart);
  if (rest.size() >= 2 && rest[1] == '\x02')
    fLastEncoding = PduEncoding::kBserV2;
  else
    fLastEncoding = PduEncoding::kBserV1;
  BserCodec::Header header;
  std::string reason;
  status_t status = BserCodec::DecodeHeader(rest, &header, &reason);
  // Nothing is consumed, so the next call decodes the header again with more bytes.
  if (status == B_WOULD_BLOCK)
    return status;
  if (status != B_OK) {
    // Without a length there is no telling where the next PDU starts.
    fBroken = true;
    fBuffer.clear();
    fStart = 0;
    return _Fail(std::move(reason), error);
  }
  // Refused as soon as the header is known. With a limit of 32, a value of 106 bytes and 40 of
  // them held, 66 are left for Append to drop.
  if (header.valueSize > fMaxPduSize) {
    const size_t held = rest.size() - header.headerSize;
    if (held >= header.valueSize) {
      _Consume(header.headerSize + static_cast<size_t>(header.valueSize));
    } else {
      _Consume(rest.size());
      fSkipBytes = header.valueSize - held;
    }
    return _Fail("the BSER PDU of " + std::to_string(header.valueSize) +
                     " bytes exceeds " + std::to_string(fMaxPduSize) + " bytes",
                 error);
  }
  if (rest.size() - header.headerSize < header.valueSize)
    return B_WOULD_BLOCK;
  PduValue value;
  status = BserCodec::DecodeValue(
      rest.substr(header.headerSize, static_cast<size_t>(header.valueSize)),
      &value, &reason);
  // The length is known, so a value that does not decode costs this one PDU and not the stream.
  _Consume(header.headerSize + static_cast<size_t>(header.valueSize));
  if (status != B_OK)
    return _Fail(std::move(reason), error);
  pdu->encoding = header.version == 2 ? PduEncoding::kBserV2
                                      : PduEncoding::kBserV1;
  pdu->capabilities = header.capabilities;
  pdu->value = std::move(value);
  return B_OK;
}

}  // namespace watchman
