// What the fuzz targets of the two read-directory replies share: the
// decoder's call with out-parameters it must leave alone on refusal.
#ifndef FUZZ_LISTING_DECODING_H
#define FUZZ_LISTING_DECODING_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "client/Replies.h"

// Decodes `body` with `decode` into *status and *entries, which hold
// markers before. Returns whether the body was accepted; aborts when it
// was refused other than with B_BAD_DATA or the markers were touched.
template <typename Entry, typename Decoder>
bool decode_listing(Decoder decode, const std::vector<uint8>& body,
                    ostrevel::status_t* status, std::vector<Entry>* entries) {
  *status = 12345;
  entries->assign(1, Entry());
  (*entries)[0].name = "untouched";
  const ostrevel::status_t result =
      decode(body.data(), body.size(), status, entries);
  if (result == B_OK)
    return true;
  if (result != B_BAD_DATA || *status != 12345 || entries->size() != 1 ||
      (*entries)[0].name != "untouched") {
    abort();
  }
  return false;
}

#endif  // FUZZ_LISTING_DECODING_H
