// A query's "fields": which values of each matching file its reply lists,
// and how each is rendered. With one field, Watchman lists that field's
// value for each file (plain names for ["name"]); with more, or none, an
// object of the fields asked, in the order asked.
#ifndef WATCHMAN_QUERY_FIELDS_H
#define WATCHMAN_QUERY_FIELDS_H

#include <functional>
#include <string>
#include <vector>

#include "platform/base/SupportDefs.h"
#include "watchman/PduValue.h"
#include "watchman/QueryFile.h"

namespace watchman {

class QueryFields {
public:
  // The clock string of a journal position, as the endpoint writes its
  // clocks (the cclock and oclock fields).
  using ClockFormatter = std::function<std::string(uint64 ticks)>;

  // Watchman's default: name, exists, new, size, mode.
  QueryFields();

  // Reads a query's "fields"; an absent one (nullptr) is the default
  // list, a null one is refused as Watchman refuses it. B_BAD_VALUE leaves *fields as it was and puts the reply's error
  // text in *error: "failed to parse query: field list must be an array
  // of strings", or "... unknown field name 'x'".
  static status_t Parse(const PduValue* list, QueryFields* fields,
                        std::string* error);

  size_t CountFields() const { return fFields.size(); }
  const std::string& NameAt(size_t index) const;

  // One file's entry of the reply's "files".
  PduValue Render(const QueryFile& file, const ClockFormatter& clock) const;

  enum Field : uint8;

private:
  std::vector<Field> fFields;
  // No field is named twice: each entry's keys are new as they come.
  bool fDistinct = true;
};

}  // namespace watchman

#endif  // WATCHMAN_QUERY_FIELDS_H
