// What the tests of the watchman library share: values written as JSON.
#ifndef WATCHMAN_PDU_TEST_SUPPORT_H
#define WATCHMAN_PDU_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "watchman/JsonCodec.h"

namespace watchman {

// The value the JSON text holds; a text that does not decode fails the
// test and gives null.
inline PduValue json(const std::string& text) {
  PduValue value;
  std::string error;
  EXPECT_EQ(JsonCodec::Decode(text, &value, &error), B_OK) << text << ": "
                                                           << error;
  return value;
}

}  // namespace watchman

#endif  // WATCHMAN_PDU_TEST_SUPPORT_H
