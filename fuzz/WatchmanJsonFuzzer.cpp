// Any bytes as a JSON PDU: the decoder refuses them or gives a value whose
// compact form decodes to the same value, and never reads past them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "watchman/JsonCodec.h"

using watchman::JsonCodec;
using watchman::PduValue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PduValue value;
  std::string error;
  const status_t status = JsonCodec::Decode(text, &value, &error, 32);
  if (status != B_OK) {
    if (status != B_BAD_DATA || error.empty())
      abort();
    return 0;
  }
  std::string compact;
  JsonCodec::Encode(value, &compact);
  PduValue again;
  if (JsonCodec::Decode(compact, &again, &error, 32) != B_OK || !(again == value))
    abort();
  std::string pretty;
  JsonCodec::EncodePretty(value, &pretty);
  if (JsonCodec::Decode(pretty, &again, &error, 32) != B_OK || !(again == value))
    abort();
  return 0;
}
