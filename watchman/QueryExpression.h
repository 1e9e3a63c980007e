// A query's "expression", compiled once from its PDU value into a tree that
// is then evaluated for every candidate file. Terms: allof, anyof, not,
// true, false, name, iname, match, imatch, suffix, type, exists, empty,
// size, dirname, idirname, since; errors are worded as Watchman words them.
#ifndef WATCHMAN_QUERY_EXPRESSION_H
#define WATCHMAN_QUERY_EXPRESSION_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"
#include "watchman/QueryFile.h"

namespace watchman {

// What a since term compares against, once its clock value is resolved.
struct SinceClock {
  enum Kind : uint8 {
    // Files whose change (oclock) or creation (cclock) came after ticks.
    kPosition,
    // A clock of another server instance, or of none: every existing file
    // is in, as for a fresh instance.
    kFreshInstance,
    // Seconds since the epoch.
    kTimestamp,
  };
  Kind kind = kFreshInstance;
  uint64 ticks = 0;
  int64 timestamp = 0;
};

class QueryExpression {
public:
  // Turns a since term's clock (a string other than a named cursor, or an
  // object) into a SinceClock. It refuses a clock it cannot read with
  // B_BAD_VALUE and the reply's text in *error (Watchman: "invalid
  // clockspec").
  using ClockResolver = std::function<status_t(
      const PduValue& clock, SinceClock* since, std::string* error)>;

  struct Options {
    // The query's case_sensitive: name, match and dirname fold case
    // when it is false (iname, imatch and idirname always do).
    bool caseSensitive = true;
    // Without one, a clock string is refused as an invalid clockspec.
    ClockResolver resolveClock;
  };

  // An expression that every file matches, as a query without one.
  QueryExpression();
  ~QueryExpression();
  QueryExpression(QueryExpression&&) noexcept;
  QueryExpression& operator=(QueryExpression&&) noexcept;

  // Compiles a term: a string ("true", "exists", ...) or an array whose
  // first item names it. B_BAD_VALUE leaves *expression as it was and puts
  // the text of the reply's "error" field in *error: "failed to parse
  // query: " and Watchman's reason, or "invalid clockspec" as is.
  static status_t Compile(const PduValue& term, const Options& options,
                          QueryExpression* expression, std::string* error);

  bool Matches(const QueryFile& file) const;

  struct Node;

private:
  std::unique_ptr<Node> fRoot;
};

}  // namespace watchman

#endif  // WATCHMAN_QUERY_EXPRESSION_H
