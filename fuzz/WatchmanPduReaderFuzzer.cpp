// Any stream, in pieces whose sizes the input chooses: the reader gives
// whole PDUs and errors, never holds much more than its limit, and answers
// nothing once broken.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "watchman/PduReader.h"

using watchman::Pdu;
using watchman::PduReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const size_t limit = 64;
  const size_t step = 1 + data[0] % 16;
  PduReader reader(limit);
  for (size_t offset = 1; offset < size; offset += step) {
    const size_t length = size - offset < step ? size - offset : step;
    reader.Append(std::string_view(reinterpret_cast<const char*>(data) + offset,
                                   length));
    while (true) {
      Pdu pdu;
      std::string error;
      const bool broken = reader.IsBroken();
      const status_t status = reader.Next(&pdu, &error);
      if (status == B_WOULD_BLOCK)
        break;
      if (broken)
        abort();
      if (status != B_OK && (status != B_BAD_DATA || error.empty()))
        abort();
    }
    // A header, the PDU of the limit, and the piece that came after it.
    if (reader.BufferedSize() > limit + 16 + step)
      abort();
  }
  return 0;
}
