/*
 * Compiles a query's expression term into a tree of nodes and tests files against it.
 * ExpressionCompiler goes down the term recursively, checks the form of each part and builds a
 * Node for it; the first error stops the work and is kept as the text for the reply. What can be
 * settled once, such as lowered names, wildcard flags and resolved clocks, is settled while
 * compiling, so that Node::Matches just compares. The checks made there are also what Matches
 * relies on, since it does not repeat them.
 */
#include "watchman/QueryExpression.h"

#include <unordered_set>

#include "watchman/WildcardMatch.h"

namespace watchman {

namespace {

// Folds ASCII letters and leaves other bytes as they are, whatever the locale, so the bytes of a
// UTF-8 name outside ASCII compare exactly.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Used both for the names put into a set and for the name looked up in it; the two sides must fold
// alike or the lookup misses.
std::string lowered(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    c = lower(c);
  return result;
}

// Folding keeps the length, so different sizes settle it. It compares in place and makes no
// lowered copies.
bool equal_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return true;
}

// Watchman counts '\' as a separator of names in dirname terms, on every
// host; so do we, so that the same query selects the same files.
bool is_separator(char c) { return c == '/' || c == '\\'; }

enum class Compare : uint8 { kEq, kNe, kGt, kGe, kLt, kLe };

struct IntCompare {
  // The defaults say "at least 0", which holds for any depth; a dirname term without a depth part
  // therefore takes files at any level below the directory.
  Compare op = Compare::kGe;
  int64 operand = 0;

  bool Holds(int64 value) const {
    switch (op) {
      case Compare::kEq:
        return value == operand;
      case Compare::kNe:
        return value != operand;
      case Compare::kGt:
        return value > operand;
      case Compare::kGe:
        return value >= operand;
      case Compare::kLt:
        return value < operand;
      case Compare::kLe:
        return value <= operand;
    }
    return false;
  }
};

enum class SinceField : uint8 { kOclock, kCclock, kMtime, kCtime };

}  // namespace

// One struct serves all kinds of term, and the kind decides which of the fields count; the others
// keep their defaults. A node is filled by the compiler and not changed by Matches.
struct QueryExpression::Node {
  enum Kind : uint8 {
    kTrue,
    kFalse,
    kAllOf,
    kAnyOf,
    kNot,
    kName,
    kNameSet,
    kSuffix,
    kMatch,
    kType,
    kExists,
    kEmpty,
    kSize,
    kDirName,
    kSince,
  };

  explicit Node(Kind kind) : kind(kind) {}
  bool Matches(const QueryFile& file) const;

  Kind kind;
  // False means that the base name is compared, which is also what a term without a scope gets.
  bool wholeName = false;
  // Read for names and directories. A match term has its folding in the flags of its
  // WildcardMatch, and suffixes are folded in any case.
  bool caseFold = false;
  char type = 0;
  SinceField field = SinceField::kOclock;
  IntCompare compare;
  SinceClock since;
  // The name, suffix (lowered) or directory of the term.
  std::string text;
  // The names of a kNameSet term, lowered when caseFold is set, or the suffixes of a kSuffix term,
  // which are lowered in any case.
  std::unordered_set<std::string> names;
  std::unique_ptr<WildcardMatch> match;
  // One for kNot, one or more for kAllOf and kAnyOf, none for the other kinds.
  std::vector<std::unique_ptr<Node>> children;
};

namespace {

using Node = QueryExpression::Node;

// Serves one expression: the error is not cleared between calls, so a second term would need a new
// compiler. A null node from any method means that fError holds the reason.
class ExpressionCompiler {
public:
  explicit ExpressionCompiler(const QueryExpression::Options& options)
      : fOptions(options) {}

  std::unique_ptr<Node> Compile(const PduValue& term);
  // The reply's text of the first error.
  const std::string& Error() const { return fError; }

private:
  std::unique_ptr<Node> _List(const PduValue& term, bool all);
  std::unique_ptr<Node> _Not(const PduValue& term);
  std::unique_ptr<Node> _Name(const PduValue& term, const std::string& which,
                              bool caseFold);
  std::unique_ptr<Node> _Match(const PduValue& term, const std::string& which,
                               bool caseFold);
  std::unique_ptr<Node> _Suffix(const PduValue& term);
  std::unique_ptr<Node> _Type(const PduValue& term);
  std::unique_ptr<Node> _Size(const PduValue& term);
  std::unique_ptr<Node> _DirName(const PduValue& term,
                                 const std::string& which, bool caseFold);
  std::unique_ptr<Node> _Since(const PduValue& term);
  bool _IntCompare(const PduValue& term, IntCompare* compare);
  std::nullptr_t _Fail(std::string reason);
  // Does what _Fail does, for a method that answers a bool and not a node.
  bool _Refuse(std::string reason) {
    _Fail(std::move(reason));
    return false;
  }
  std::nullptr_t _FailAsIs(std::string text);

  // Held by reference, so the options must outlive the compiler.
  const QueryExpression::Options& fOptions;
  std::string fError;
};

// Keeps the first error, which lies nearest to the cause. The null it answers converts to an empty
// node pointer, so that a caller can refuse a term in one return.
std::nullptr_t ExpressionCompiler::_Fail(std::string reason) {
  if (fError.empty())
    fError = "failed to parse query: " + reason;
  return nullptr;
}

// For clock errors, which go out without the "failed to parse query" prefix.
std::nullptr_t ExpressionCompiler::_FailAsIs(std::string text) {
  if (fError.empty())
    fError = std::move(text);
  return nullptr;
}

// A bare string stands for a term without arguments, so "exists" and ["exists"] compile to the
// same node. A bare "name" or "size" gets as far as its own method, which refuses it because it is
// not an array.
std::unique_ptr<Node> ExpressionCompiler::Compile(const PduValue& term) {
  std::string name;
  if (term.IsString()) {
    name = term.StringValue();
  } else if (term.IsArray() && term.CountItems() > 0) {
    if (!term.ItemAt(0).IsString())
      return _Fail("first element of an expression must be a string");
    name = term.ItemAt(0).StringValue();
  } else {
    return _Fail("expected array or string for an expression");
  }
  // The terms whose names start with i fold case whatever the option says; their plain forms fold
  // when the query is not case sensitive.
  const bool caseFold = !fOptions.caseSensitive;
  if (name == "allof" || name == "anyof")
    return _List(term, name == "allof");
  if (name == "not")
    return _Not(term);
  // The terms without arguments do not look at what follows their name: ["true", 1] compiles as
  // "true" does.
  if (name == "true")
    return std::make_unique<Node>(Node::kTrue);
  if (name == "false")
    return std::make_unique<Node>(Node::kFalse);
  if (name == "name" || name == "iname")
    return _Name(term, name, name == "iname" || caseFold);
  if (name == "match" || name == "imatch")
    return _Match(term, name, name == "imatch" || caseFold);
  if (name == "suffix")
    return _Suffix(term);
  if (name == "type")
    return _Type(term);
  if (name == "exists")
    return std::make_unique<Node>(Node::kExists);
  if (name == "empty")
    return std::make_unique<Node>(Node::kEmpty);
  if (name == "size")
    return _Size(term);
  if (name == "dirname" || name == "idirname")
    return _DirName(term, name, name == "idirname" || caseFold);
  if (name == "since")
    return _Since(term);
  return _Fail("unknown expression term '" + name + "'");
}

// At least one expression must follow the name, so an allof or anyof node is never without
// children.
std::unique_ptr<Node> ExpressionCompiler::_List(const PduValue& term,
                                                bool all) {
  if (!term.IsArray() || term.CountItems() < 2)
    return _Fail(all ? "must use [\"allof\", expr...]"
                     : "must use [\"anyof\", expr...]");
  auto node = std::make_unique<Node>(all ? Node::kAllOf : Node::kAnyOf);
  node->children.reserve(term.CountItems() - 1);
  for (size_t i = 1; i < term.CountItems(); i++) {
    // The child has already recorded why it failed; the null is just passed up and the half-built
    // list is freed with its node.
    std::unique_ptr<Node> child = Compile(term.ItemAt(i));
    if (child == nullptr)
      return nullptr;
    node->children.push_back(std::move(child));
  }
  return node;
}

// Exactly one expression is taken, and Matches reads children[0] without looking.
std::unique_ptr<Node> ExpressionCompiler::_Not(const PduValue& term) {
  if (!term.IsArray() || term.CountItems() != 2)
    return _Fail("must use [\"not\", expr]");
  std::unique_ptr<Node> child = Compile(term.ItemAt(1));
  if (child == nullptr)
    return nullptr;
  auto node = std::make_unique<Node>(Node::kNot);
  node->children.push_back(std::move(child));
  return node;
}

// The scope argument that name and match terms share.
bool parse_scope(const PduValue& scope, bool* wholeName) {
  if (scope.StringValue() == "wholename") {
    *wholeName = true;
    return true;
  }
  *wholeName = false;
  // Any other scope also leaves *wholeName false, so the caller must look at the answer to tell
  // "basename" from an invalid scope.
  return scope.StringValue() == "basename";
}

// Builds a kName node for one string and a kNameSet node for a list, which is then searched by
// hash however long it is.
std::unique_ptr<Node> ExpressionCompiler::_Name(const PduValue& term,
                                                const std::string& which,
                                                bool caseFold) {
  if (!term.IsArray())
    return _Fail("Expected array for '" + which + "' term");
  if (term.CountItems() > 3 || term.CountItems() < 2)
    return _Fail("Invalid number of arguments for '" + which + "' term");
  auto node = std::make_unique<Node>(Node::kName);
  node->caseFold = caseFold;
  if (term.CountItems() == 3) {
    const PduValue& scope = term.ItemAt(2);
    if (!scope.IsString())
      return _Fail("Argument 3 to '" + which + "' must be a string");
    if (!parse_scope(scope, &node->wholeName))
      return _Fail("Invalid scope '" + scope.StringValue() + "' for " + which +
                   " expression");
  }
  const PduValue& name = term.ItemAt(1);
  const std::string wrongName = "Argument 2 to '" + which +
                                "' must be either a string or an array of "
                                "string";
  if (name.IsString()) {
    // Kept as written even when case is folded, since equal_caseless lowers both sides as it
    // compares.
    node->text = name.StringValue();
    return node;
  }
  if (!name.IsArray())
    return _Fail(wrongName);
  // An empty list is accepted and matches no file, unlike an empty suffix list, which is refused.
  node->kind = Node::kNameSet;
  for (size_t i = 0; i < name.CountItems(); i++) {
    if (!name.ItemAt(i).IsString())
      return _Fail(wrongName);
    const std::string& item = name.ItemAt(i).StringValue();
    // A hash lookup needs the stored form to be lowered already. Names that differ just in case
    // become one entry.
    node->names.insert(caseFold ? lowered(item) : item);
  }
  return node;
}

// The pattern, the folding and the options all go into the WildcardMatch, which is built once here
// and used for every file tested.
std::unique_ptr<Node> ExpressionCompiler::_Match(const PduValue& term,
                                                 const std::string& which,
                                                 bool caseFold) {
  const std::string usage =
      "Expected [\"" + which + "\", \"pattern\", \"scope\"?]";
  if (!term.IsArray() || term.CountItems() < 2 || !term.ItemAt(1).IsString())
    return _Fail(usage);
  bool wholeName = false;
  uint32 flags = caseFold ? uint32(WildcardMatch::kCaseFold) : 0;
  if (term.CountItems() >= 3) {
    const PduValue& scope = term.ItemAt(2);
    if (!scope.IsString())
      return _Fail(usage);
    if (!parse_scope(scope, &wholeName))
      return _Fail("Invalid scope '" + scope.StringValue() + "' for " + which +
                   " expression");
  }
  // The options count only when each one given is a boolean; otherwise
  // none does, as in Watchman.
  if (term.CountItems() >= 4 && term.ItemAt(3).IsObject()) {
    // With {"noescape": true, "includedotfiles": 1} neither option counts, because 1 is not a
    // boolean. A fourth element that is not an object is ignored.
    const PduValue* noEscape = term.ItemAt(3).Find("noescape");
    const PduValue* dotFiles = term.ItemAt(3).Find("includedotfiles");
    if ((noEscape == nullptr || noEscape->IsBool()) &&
        (dotFiles == nullptr || dotFiles->IsBool())) {
      if (noEscape != nullptr && noEscape->IsTrue())
        flags |= WildcardMatch::kNoEscape;
      if (dotFiles != nullptr && dotFiles->IsTrue())
        flags |= WildcardMatch::kIncludeDotFiles;
    }
  }
  if (wholeName)
    flags |= WildcardMatch::kWholeName;
  auto node = std::make_unique<Node>(Node::kMatch);
  node->match =
      std::make_unique<WildcardMatch>(term.ItemAt(1).StringValue(), flags);
  // Needed beside the flag: the flag tells the matcher how to read the name, this one tells
  // Matches which name to give it.
  node->wholeName = wholeName;
  return node;
}

// One suffix or a list of them; each is compared without case with what
// follows the base name's last '.'.
std::unique_ptr<Node> ExpressionCompiler::_Suffix(const PduValue& term) {
  const char* usage = "must use [\"suffix\", \"suffixstring\"]";
  if (!term.IsArray() || term.CountItems() < 2)
    return _Fail(usage);
  const PduValue& suffix = term.ItemAt(1);
  auto node = std::make_unique<Node>(Node::kSuffix);
  if (suffix.IsString()) {
    node->names.insert(lowered(suffix.StringValue()));
    return node;
  }
  // An empty list gets the usage error and not a term that matches nothing.
  if (!suffix.IsArray() || suffix.CountItems() == 0)
    return _Fail(usage);
  for (size_t i = 0; i < suffix.CountItems(); i++) {
    if (!suffix.ItemAt(i).IsString())
      return _Fail(usage);
    node->names.insert(lowered(suffix.ItemAt(i).StringValue()));
  }
  return node;
}

std::unique_ptr<Node> ExpressionCompiler::_Type(const PduValue& term) {
  if (!term.IsArray() || term.CountItems() < 2 || !term.ItemAt(1).IsString())
    return _Fail("must use [\"type\", \"typestr\"]");
  const std::string& type = term.ItemAt(1).StringValue();
  // The size is tested first, so that type[0] is there to read; an empty string is refused like a
  // longer one.
  if (type.size() != 1 ||
      std::string_view("bcdfplsD").find(type[0]) == std::string_view::npos) {
    return _Fail("invalid type string '" + type + "'");
  }
  auto node = std::make_unique<Node>(Node::kType);
  node->type = type[0];
  return node;
}

// [name, op, operand]: size's own form, and that of dirname's depth.
bool ExpressionCompiler::_IntCompare(const PduValue& term,
                                     IntCompare* compare) {
  static const struct {
    const char* name;
    Compare op;
  } kOperators[] = {
      {"eq", Compare::kEq}, {"ne", Compare::kNe}, {"gt", Compare::kGt},
      {"ge", Compare::kGe}, {"lt", Compare::kLt}, {"le", Compare::kLe},
  };
  // Proves that places 1 and 2 exist before they are read. In ["size", "ge", 1024] the operator is
  // at 1 and the operand at 2; place 0 is left to the caller. The caller must have made sure that
  // the term is an array.
  if (term.CountItems() != 3)
    return _Refuse("integer comparator must have 3 elements");
  if (!term.ItemAt(1).IsString())
    return _Refuse("integer comparator op must be a string");
  // A real is refused even when it is whole, such as 1.0.
  if (!term.ItemAt(2).IsInteger())
    return _Refuse("integer comparator operand must be an integer");
  const std::string& name = term.ItemAt(1).StringValue();
  for (const auto& entry : kOperators) {
    if (name == entry.name) {
      compare->op = entry.op;
      compare->operand = term.ItemAt(2).IntegerValue();
      return true;
    }
  }
  return _Refuse("integer comparator opname `" + name + "' is invalid");
}

std::unique_ptr<Node> ExpressionCompiler::_Size(const PduValue& term) {
  if (!term.IsArray())
    return _Fail("Expected array for 'size' term");
  auto node = std::make_unique<Node>(Node::kSize);
  // The whole term is itself the comparison, so there is nothing more to take apart; the error is
  // already recorded.
  if (!_IntCompare(term, &node->compare))
    return nullptr;
  return node;
}

std::unique_ptr<Node> ExpressionCompiler::_DirName(const PduValue& term,
                                                   const std::string& which,
                                                   bool caseFold) {
  if (!term.IsArray())
    return _Fail("Expected array for '" + which + "' term");
  if (term.CountItems() < 2 || term.CountItems() > 3)
    return _Fail("Invalid number of arguments for '" + which + "' term");
  if (!term.ItemAt(1).IsString())
    return _Fail("Argument 2 to '" + which + "' must be a string");
  auto node = std::make_unique<Node>(Node::kDirName);
  node->caseFold = caseFold;
  // Matches adds the separator itself, so a directory given as "src" takes "src/a" and not
  // "srcs/a".
  node->text = term.ItemAt(1).StringValue();
  if (term.CountItems() == 3) {
    const PduValue& depth = term.ItemAt(2);
    if (!depth.IsArray())
      return _Fail("Invalid number of arguments for '" + which + "' term");
    // Goes before the look at the word "depth": it has made sure of three elements, so ItemAt(0)
    // exists. A first element that is not a string reads as empty and is refused below.
    if (!_IntCompare(depth, &node->compare))
      return nullptr;
    if (depth.ItemAt(0).StringValue() != "depth")
      return _Fail("Third parameter to '" + which +
                   "' should be a relational depth term");
  }
  return node;
}

// Takes a point in time or a clock, and the field of the file to compare with it. The two are
// checked against each other last, because the field comes after the clock and may be left out.
std::unique_ptr<Node> ExpressionCompiler::_Since(const PduValue& term) {
  static const struct {
    const char* name;
    SinceField field;
  } kFields[] = {
      {"oclock", SinceField::kOclock},
      {"cclock", SinceField::kCclock},
      {"mtime", SinceField::kMtime},
      {"ctime", SinceField::kCtime},
  };
  if (!term.IsArray())
    return _Fail("\"since\" term must be an array");
  if (term.CountItems() < 2 || term.CountItems() > 3)
    return _Fail("\"since\" term has invalid number of parameters");
  auto node = std::make_unique<Node>(Node::kSince);
  const PduValue& clock = term.ItemAt(1);
  if (clock.IsNull())
    return _Fail("invalid clockspec for \"since\" term");
  // A plain integer is a timestamp and needs no resolver.
  if (clock.IsInteger()) {
    node->since.kind = SinceClock::kTimestamp;
    node->since.timestamp = clock.IntegerValue();
  } else if (clock.IsString() && clock.StringValue().rfind("n:", 0) == 0) {
    return _Fail("named cursors are not allowed in \"since\" terms");
  } else if ((clock.IsString() || clock.IsObject()) && fOptions.resolveClock) {
    // Other strings and objects are left to the caller's resolveClock, which fills in the kind and
    // value of the clock. Without a resolver they end in the branch below as invalid.
    std::string error;
    if (fOptions.resolveClock(clock, &node->since, &error) != B_OK)
      return _FailAsIs(error.empty() ? "invalid clockspec" : error);
  } else {
    return _FailAsIs("invalid clockspec");
  }
  // Agrees with the node's default field, for a term that names none.
  const char* fieldName = "oclock";
  if (term.CountItems() == 3) {
    const PduValue& field = term.ItemAt(2);
    if (!field.IsString())
      return _Fail("field name for \"since\" term must be a string");
    bool known = false;
    for (const auto& entry : kFields) {
      if (field.StringValue() == entry.name) {
        node->field = entry.field;
        fieldName = entry.name;
        known = true;
      }
    }
    if (!known)
      return _Fail("invalid field name \"" + field.StringValue() +
                   "\" for \"since\" term");
  }
  // Matches compares these two fields with since.timestamp without looking at the kind of clock,
  // so a clock of another kind must be stopped here.
  if ((node->field == SinceField::kMtime || node->field == SinceField::kCtime) &&
      node->since.kind != SinceClock::kTimestamp) {
    return _Fail(std::string("field \"") + fieldName +
                 "\" requires a timestamp value for comparison in \"since\" "
                 "term");
  }
  return node;
}

// Seconds of a time in nanoseconds, rounded down as a timespec's are.
int64 seconds_of(int64 nanoseconds) {
  // Division cuts towards zero, so a negative time with a fraction needs one second less: -1 ns
  // gives 0 and then -1, while 1999999999 ns gives 1.
  int64 seconds = nanoseconds / 1000000000;
  if (nanoseconds % 1000000000 < 0)
    seconds--;
  return seconds;
}

// The suffix must be lowered already; just the name is folded here. For "a.TXT" and "txt" the base
// is 2 and the dot is looked for at 1.
bool has_suffix(std::string_view name, const std::string& suffix) {
  // Leaves room for the dot, so that base - 1 cannot wrap: "txt" alone does not have the suffix
  // "txt", but ".txt" does.
  if (name.size() < suffix.size() + 1)
    return false;
  const size_t base = name.size() - suffix.size();
  if (name[base - 1] != '.')
    return false;
  for (size_t i = 0; i < suffix.size(); i++) {
    if (lower(name[base + i]) != suffix[i])
      return false;
  }
  return true;
}

}  // namespace

bool QueryExpression::Node::Matches(const QueryFile& file) const {
  switch (kind) {
    case kTrue:
      return true;
    case kFalse:
      return false;
    case kAllOf:
      // Stops at the first child that fails, so cheap terms put first save the work of later ones.
      for (const auto& child : children) {
        if (!child->Matches(file))
          return false;
      }
      return true;
    case kAnyOf:
      for (const auto& child : children) {
        if (child->Matches(file))
          return true;
      }
      return false;
    case kNot:
      return !children[0]->Matches(file);
    case kName: {
      const std::string_view name = wholeName ? file.name : file.BaseName();
      return caseFold ? equal_caseless(name, text) : name == text;
    }
    case kNameSet: {
      const std::string_view name = wholeName ? file.name : file.BaseName();
      // The set was filled with lowered names when caseFold is set, so the name must be lowered
      // the same way before the lookup.
      return names.count(caseFold ? lowered(name) : std::string(name)) > 0;
    }
    case kSuffix: {
      const std::string_view name = file.BaseName();
      for (const std::string& suffix : names) {
        if (has_suffix(name, suffix))
          return true;
      }
      return false;
    }
    case kMatch:
      return match->Matches(wholeName ? file.name : file.BaseName());
    case kType:
      // Looks at the letter alone: a deleted file can match by type, and a query that wants living
      // files adds "exists".
      return file.TypeLetter() == type;
    case kExists:
      return file.exists;
    case kEmpty: {
      const char letter = file.TypeLetter();
      // Other types, such as links, do not count as empty even when their size is 0.
      return file.exists && (letter == 'f' || letter == 'd') && file.size == 0;
    }
    case kSize:
      // A file that no longer exists matches no size, not even with "ne".
      return file.exists && compare.Holds(file.size);
    case kDirName: {
      const std::string_view name = file.name;
      // A file strictly below the directory: its name, a separator, more.
      if (name.size() <= text.size())
        return false;
      if (!text.empty() && !is_separator(name[text.size()]))
        return false;
      // The size check above makes sure that this prefix and the separator after it are there.
      const std::string_view prefix = name.substr(0, text.size());
      if (caseFold ? !equal_caseless(prefix, text) : prefix != text)
        return false;
      int64 depth = 0;
      // Counts the separators after the one that follows the directory. For "src" the file
      // "src/b.c" has depth 0 and "src/a/b.c" depth 1. An empty directory starts at place 1, so
      // "a/b" has depth 1 and "b" depth 0.
      for (size_t i = text.size() + 1; i < name.size(); i++) {
        if (is_separator(name[i]))
          depth++;
      }
      return compare.Holds(depth);
    }
    case kSince: {
      // The boundary is inclusive for timestamps: a client that asks from
      // a whole second misses nothing changed within it.
      if (field == SinceField::kMtime)
        return seconds_of(file.mtimeNs) >= since.timestamp;
      if (field == SinceField::kCtime)
        return seconds_of(file.ctimeNs) >= since.timestamp;
      // From here on the field is cclock or oclock, and each has a time and a tick count to
      // compare.
      const bool created = field == SinceField::kCclock;
      if (since.kind == SinceClock::kTimestamp)
        return (created ? file.cclockTime : file.oclockTime) >= since.timestamp;
      // There are no ticks to compare with here, so the files that exist are given and deleted
      // ones are left out.
      if (since.kind == SinceClock::kFreshInstance)
        return file.exists;
      // Strict, unlike the timestamps: with a clock at tick 10, a file at 10 is left out and one
      // at 11 is given.
      return (created ? file.cclock : file.oclock) > since.ticks;
    }
  }
  return false;
}

// An expression that was never compiled matches every file.
QueryExpression::QueryExpression()
    : fRoot(std::make_unique<Node>(Node::kTrue)) {}

// Defined here, where Node is complete, because destroying the root needs its full type.
QueryExpression::~QueryExpression() = default;
// The expression moved from is left without a root, so it must be assigned again before Matches is
// called on it.
QueryExpression::QueryExpression(QueryExpression&&) noexcept = default;
QueryExpression& QueryExpression::operator=(QueryExpression&&) noexcept =
    default;

// Builds the tree aside and moves it in at the end, so a term that fails leaves *expression as it
// was. The compiler, and with it the reference to the options, ends with this call.
status_t QueryExpression::Compile(const PduValue& term, const Options& options,
                                  QueryExpression* expression,
                                  std::string* error) {
  ExpressionCompiler compiler(options);
  std::unique_ptr<Node> root = compiler.Compile(term);
  if (root == nullptr) {
    // The error text is optional; the status alone tells that the term was refused.
    if (error != nullptr)
      *error = compiler.Error();
    return B_BAD_VALUE;
  }
  expression->fRoot = std::move(root);
  return B_OK;
}

// Needs a root, which the constructor and a successful Compile both give.
bool QueryExpression::Matches(const QueryFile& file) const {
  return fRoot->Matches(file);
}

}  // namespace watchman
