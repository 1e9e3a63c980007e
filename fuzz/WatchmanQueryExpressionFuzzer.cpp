// Any JSON value as a query's expression: it compiles, or is refused with
// the text of a reply's error, and a compiled one evaluates over a few
// files without fault.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "watchman/JsonCodec.h"
#include "watchman/QueryExpression.h"

using watchman::JsonCodec;
using watchman::PduValue;
using watchman::QueryExpression;
using watchman::QueryFile;
using watchman::SinceClock;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PduValue term;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Bytes that are not JSON, or nest too deeply for the limit of 32, never reach the compiler.
  if (JsonCodec::Decode(text, &term, nullptr, 32) != B_OK)
    return 0;
  QueryExpression::Options options;
  // The input's length picks the case rule, so the whole input stays the expression's text.
  options.caseSensitive = size % 2 == 0;
  // Stands in for the resolver of clocks, with both outcomes in reach: "abcd" becomes a position
  // with ticks 4, while "abc" or a value that is no string is refused with an error text, as
  // Compile's own refusals must be.
  options.resolveClock = [](const PduValue& clock, SinceClock* since,
                            std::string* error) {
    if (clock.IsString() && clock.StringValue().size() % 2 == 0) {
      since->kind = SinceClock::kPosition;
      since->ticks = clock.StringValue().size();
      return B_OK;
    }
    *error = "invalid clockspec";
    return B_BAD_VALUE;
  };
  QueryExpression expression;
  std::string error;
  const status_t status =
      QueryExpression::Compile(term, options, &expression, &error);
  if (status != B_OK) {
    if (status != B_BAD_VALUE || error.empty())
      abort();
    return 0;
  }
  const char* names[] = {"", "a", ".hidden", "sub/b.c", "sub/deep/c.TXT",
                         "a\\b/", "//x"};
  for (const char* name : names) {
    QueryFile file;
    file.name = name;
    // Each name is tried as an existing regular file, then as a directory that no longer exists.
    file.mode = 0100644;
    file.oclock = 3;
    (void)expression.Matches(file);
    file.exists = false;
    file.mode = 040755;
    (void)expression.Matches(file);
  }
  return 0;
}
