/*
 * Turns a query's list of field names into Field values and renders one file's record by them. A
 * Field's number is its index in kFieldNames and also picks the case in render_field, so Parse
 * searches the table once and Render needs no further lookup by name. Parse also records in
 * fDistinct whether a name repeats, which decides how Render adds keys. Times go through split and
 * time_field, so the coarser units round down, before the epoch too.
 */
#include "watchman/QueryFields.h"

namespace watchman {

// The order matters: it is that of kFieldNames, and the five units of a time follow each other,
// with ctime after mtime after atime. render_field subtracts the first of a group to get the unit:
// kMtimeUs - kMtime is 2, microseconds.
enum QueryFields::Field : uint8 {
  kName,
  kExists,
  kNew,
  kSize,
  kMode,
  kUid,
  kGid,
  kIno,
  kDev,
  kNlink,
  kType,
  kSymlinkTarget,
  kAtime,
  kAtimeMs,
  kAtimeUs,
  kAtimeNs,
  kAtimeF,
  kMtime,
  kMtimeMs,
  kMtimeUs,
  kMtimeNs,
  kMtimeF,
  kCtime,
  kCtimeMs,
  kCtimeUs,
  kCtimeNs,
  kCtimeF,
  kCclock,
  kOclock,
  kFieldCount,
};

namespace {

const std::string kFieldNames[] = {
    "name",     "exists",  "new",     "size",     "mode",
    "uid",      "gid",     "ino",     "dev",      "nlink",
    "type",     "symlink_target",
    "atime",    "atime_ms", "atime_us", "atime_ns", "atime_f",
    "mtime",    "mtime_ms", "mtime_us", "mtime_ns", "mtime_f",
    "ctime",    "ctime_ms", "ctime_us", "ctime_ns", "ctime_f",
    "cclock",   "oclock",
};
// Catches a name added or left out, but not two names that changed places.
static_assert(std::size(kFieldNames) == QueryFields::kFieldCount);

constexpr int64 kNanosecondsPerSecond = 1000000000;

// A time as a timespec holds it: whole seconds rounded down, and the
// nanoseconds after them.
struct Time {
  int64 seconds;
  int64 nanoseconds;
};

Time split(int64 nanoseconds) {
  // Integer division cuts toward zero, so a time before the epoch leaves a negative remainder:
  // -1500000000 gives -1 and -500000000, which the step below turns into -2 and 500000000.
  Time time{nanoseconds / kNanosecondsPerSecond,
            nanoseconds % kNanosecondsPerSecond};
  if (time.nanoseconds < 0) {
    time.seconds--;
    time.nanoseconds += kNanosecondsPerSecond;
  }
  return time;
}

// Field kAtime + unit of a time: seconds, ms, us, ns, then the real.
PduValue time_field(int64 nanoseconds, int unit) {
  const Time time = split(nanoseconds);
  switch (unit) {
    case 0:
      return PduValue::Integer(time.seconds);
    case 1:
      // Both parts round down, and so does their sum: -1 ns is second -1 and 999999999 ns, giving
      // -1000 + 999 = -1 ms.
      return PduValue::Integer(time.seconds * 1000 + time.nanoseconds / 1000000);
    case 2:
      return PduValue::Integer(time.seconds * 1000000 + time.nanoseconds / 1000);
    case 3:
      return PduValue::Integer(nanoseconds);
    default:
      return PduValue::Real(static_cast<double>(time.seconds) +
                            1e-9 * static_cast<double>(time.nanoseconds));
  }
}

}  // namespace

QueryFields::QueryFields() : fFields{kName, kExists, kNew, kSize, kMode} {}

status_t QueryFields::Parse(const PduValue* list, QueryFields* fields,
                            std::string* error) {
  // The error text is optional; a caller that passes no string still gets the status.
  auto fail = [error](const std::string& reason) {
    if (error != nullptr)
      *error = "failed to parse query: " + reason;
    return B_BAD_VALUE;
  };
  if (list == nullptr) {
    *fields = QueryFields();
    return B_OK;
  }
  if (!list->IsArray())
    return fail("field list must be an array of strings");
  // Names are gathered here first, so a bad name late in the list leaves *fields untouched.
  std::vector<Field> parsed;
  for (size_t i = 0; i < list->CountItems(); i++) {
    const PduValue& name = list->ItemAt(i);
    if (!name.IsString())
      return fail("field list must be an array of strings");
    // A search that finds no match ends at kFieldCount, which is no field.
    size_t field = 0;
    while (field < kFieldCount && kFieldNames[field] != name.StringValue())
      field++;
    if (field == kFieldCount)
      return fail("unknown field name '" + name.StringValue() + "'");
    parsed.push_back(static_cast<Field>(field));
  }
  // Set anew because *fields may hold the result of an earlier list. Each name is compared with
  // those before it; a list of none or one stays distinct.
  fields->fDistinct = true;
  for (size_t i = 0; i < parsed.size(); i++) {
    for (size_t j = 0; j < i; j++)
      fields->fDistinct = fields->fDistinct && parsed[i] != parsed[j];
  }
  fields->fFields = std::move(parsed);
  return B_OK;
}

// The index must be below CountFields().
const std::string& QueryFields::NameAt(size_t index) const {
  return kFieldNames[fFields[index]];
}

namespace {

PduValue render_field(QueryFields::Field field, const QueryFile& file,
                      const QueryFields::ClockFormatter& clock) {
  switch (field) {
    case QueryFields::kName:
      // The name is a view, so its bytes are copied into a string of their own for the value.
      return PduValue::ByteString(std::string(file.name));
    case QueryFields::kExists:
      return PduValue::Bool(file.exists);
    case QueryFields::kNew:
      return PduValue::Bool(file.isNew);
    case QueryFields::kSize:
      return PduValue::Integer(file.size);
    case QueryFields::kMode:
      return PduValue::Integer(file.mode);
    case QueryFields::kUid:
      return PduValue::Integer(file.uid);
    case QueryFields::kGid:
      return PduValue::Integer(file.gid);
    case QueryFields::kIno:
      return PduValue::Integer(static_cast<int64>(file.ino));
    case QueryFields::kDev:
      return PduValue::Integer(static_cast<int64>(file.dev));
    case QueryFields::kNlink:
      return PduValue::Integer(static_cast<int64>(file.nlink));
    case QueryFields::kType:
      return PduValue::String(std::string(1, file.TypeLetter()));
    case QueryFields::kSymlinkTarget:
      return file.hasSymlinkTarget
                 ? PduValue::ByteString(std::string(file.symlinkTarget))
                 : PduValue();
    case QueryFields::kCclock:
    case QueryFields::kOclock:
      // Calling an empty std::function throws, so without a formatter the clock fields are null.
      if (!clock)
        return PduValue();
      return PduValue::String(
          clock(field == QueryFields::kCclock ? file.cclock : file.oclock));
    default:
      break;
  }
  // Only times get here. Each test is a lower bound alone, so the latest group must be tested
  // first: kCtimeMs would pass the mtime test as well.
  if (field >= QueryFields::kCtime)
    return time_field(file.ctimeNs, field - QueryFields::kCtime);
  if (field >= QueryFields::kMtime)
    return time_field(file.mtimeNs, field - QueryFields::kMtime);
  return time_field(file.atimeNs, field - QueryFields::kAtime);
}

}  // namespace

PduValue QueryFields::Render(const QueryFile& file,
                             const ClockFormatter& clock) const {
  // This counts names as asked, not distinct ones: a name given twice still makes an object.
  if (fFields.size() == 1)
    return render_field(fFields[0], file, clock);
  PduValue entry = PduValue::Object();
  entry.Reserve(fFields.size());
  for (Field field : fFields) {
    // With distinct names no key can be there already, so each is appended; a list with repeats
    // goes through SetField, which leaves one key where it first came.
    if (fDistinct)
      entry.AppendField(kFieldNames[field], render_field(field, file, clock));
    else
      entry.SetField(kFieldNames[field], render_field(field, file, clock));
  }
  return entry;
}

}  // namespace watchman
