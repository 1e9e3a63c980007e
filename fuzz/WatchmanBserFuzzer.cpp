// Any bytes as a BSER PDU: the decoder refuses them or gives a value that
// our encoder writes back, in either version, as a PDU that decodes to the
// same value (strings as byte strings in version 1).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "watchman/BserCodec.h"

using watchman::BserCodec;
using watchman::PduValue;

namespace {

bool same(const PduValue& a, const PduValue& b) {
  // A real that is NaN equals nothing, itself included.
  if (a.IsReal() && b.IsReal())
    return a.RealValue() == b.RealValue() ||
           (a.RealValue() != a.RealValue() && b.RealValue() != b.RealValue());
  if (a.GetType() != b.GetType() || a.CountItems() != b.CountItems())
    return false;
  if (!a.IsArray() && !a.IsObject())
    return a == b;
  for (size_t i = 0; i < a.CountItems(); i++) {
    if (a.IsObject() && a.KeyAt(i) != b.KeyAt(i))
      return false;
    if (!same(a.ItemAt(i), b.ItemAt(i)))
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  PduValue value;
  std::string error;
  const status_t status = BserCodec::DecodePdu(bytes, &value, &error, 32);
  if (status != B_OK) {
    if (status != B_BAD_DATA || error.empty())
      abort();
    return 0;
  }
  for (int version : {1, 2}) {
    for (bool templates : {false, true}) {
      std::string pdu;
      BserCodec::EncodePdu(value, version, 0, &pdu, templates);
      PduValue again;
      // A template adds no depth of its own beyond its array.
      if (BserCodec::DecodePdu(pdu, &again, &error, 33) != B_OK)
        abort();
      if (!same(again, version == 1 ? value.WithByteStrings() : value))
        abort();
    }
  }
  return 0;
}
