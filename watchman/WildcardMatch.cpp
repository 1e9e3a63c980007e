#include "watchman/WildcardMatch.h"


namespace watchman {

namespace {

bool is_special(unsigned char c) {
  return c == '*' || c == '?' || c == '[' || c == '\\';
}

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }

// The POSIX classes, in the C locale whatever the process's locale;
// *known is false for a name that is none of them.
bool in_class(std::string_view name, unsigned char c, bool caseFold,
              bool* known) {
  const bool digit = c >= '0' && c <= '9';
  const bool alpha = is_upper(c) || is_lower(c);
  const bool print = c >= 0x20 && c < 0x7f;
  const struct {
    const char* name;
    bool member;
  } classes[] = {
      {"alnum", alpha || digit},
      {"alpha", alpha},
      {"blank", c == ' ' || c == '\t'},
      {"cntrl", c < 0x20 || c == 0x7f},
      {"digit", digit},
      {"graph", print && c != ' '},
      {"lower", is_lower(c)},
      {"print", print},
      {"punct", print && c != ' ' && !alpha && !digit},
      {"space", c == ' ' || (c >= '\t' && c <= '\r')},
      {"upper", is_upper(c) || (caseFold && is_lower(c))},
      {"xdigit", digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')},
  };
  for (const auto& entry : classes) {
    if (name == entry.name) {
      *known = true;
      return entry.member;
    }
  }
  *known = false;
  return false;
}

}  // namespace

WildcardMatch::WildcardMatch(std::string pattern, uint32 flags)
    : fPattern(std::move(pattern)),
      fFlags(flags),
      fCaseFold((flags & kCaseFold) != 0),
      fWholeName((flags & kWholeName) != 0),
      fPeriod((flags & kIncludeDotFiles) == 0),
      fEscape((flags & kNoEscape) == 0) {}

bool WildcardMatch::Matches(std::string_view text) const {
  return _Match(0, text, 0) == kMatched;
}

// 0 past the end, as the pattern's terminator.
unsigned char WildcardMatch::_At(size_t p) const {
  return p < fPattern.size() ? static_cast<unsigned char>(fPattern[p]) : 0;
}

unsigned char WildcardMatch::_Fold(unsigned char c) const {
  return fCaseFold && is_upper(c) ? static_cast<unsigned char>(c - 'A' + 'a')
                                  : c;
}

// Matches the pattern from p against the text from t. kAbortAll says that
// the text ran out before the pattern: no later start of an enclosing '*'
// can match either, which keeps the search polynomial; kAbortToStarStar
// says that a '*' met a '/' it may not cross, for an enclosing '**' to go
// on with.
WildcardMatch::Result WildcardMatch::_Match(size_t p, std::string_view text,
                                            size_t t) const {
  auto textAt = [&](size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  // A name that starts with '.' needs a literal '.' to match it.
  bool leadingPeriod = fPeriod && textAt(t) == '.';
  for (; p < fPattern.size(); p++, t++) {
    unsigned char pc = _At(p);
    if (t >= text.size() && pc != '*')
      return kAbortAll;
    const unsigned char tc = _Fold(textAt(t));
    pc = _Fold(pc);
    switch (pc) {
      case '?':
        if (fWholeName && tc == '/')
          return kNotMatched;
        continue;
      case '*': {
        Result result = _MatchStar(&p, text, &t, leadingPeriod);
        if (result == kMatched && p == fPattern.size())
          return kMatched;
        if (result != kMatched)
          return result;
        // The star ran up to a slash; the loop's step takes the pair.
        continue;
      }
      case '[': {
        Result result = _MatchClass(&p, tc);
        if (result != kMatched)
          return result;
        continue;
      }
      case '\\':
        if (fEscape) {
          // The escaped character is compared as written.
          p++;
          pc = _At(p);
        }
        [[fallthrough]];
      default:
        if (pc == '/') {
          while (_At(p + 1) == '/')
            p++;
        }
        if (tc != pc)
          return kNotMatched;
        if (fPeriod && fWholeName && tc == '/' && textAt(t + 1) == '.' &&
            _At(p + 1) != '.') {
          return kNotMatched;
        }
        leadingPeriod = false;
        continue;
    }
  }
  return t >= text.size() ? kMatched : kNotMatched;
}

// At a '*' of the pattern (at *p) and the text at *t. kMatched with *p at
// the pattern's end is a match of all that is left; kMatched otherwise
// leaves *p at a '/' of the pattern and *t at the '/' of the text that a
// single '*' ran up to, for the caller to go on from.
WildcardMatch::Result WildcardMatch::_MatchStar(size_t* p, std::string_view text,
                                                size_t* t,
                                                bool leadingPeriod) const {
  auto textAt = [&](size_t i) -> unsigned char {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
  };
  const size_t first = *p;
  size_t next = first + 1;
  bool crossesSlash = !fWholeName;
  if (_At(next) == '*') {
    while (_At(next) == '*')
      next++;
    if (fWholeName) {
      // '**' is a run of whole directories: alone in its name, and followed
      // by a slash or by nothing.
      const bool startsName = first == 0 || _At(first - 1) == '/';
      const bool endsName = next == fPattern.size() || _At(next) == '/' ||
                            (_At(next) == '\\' && _At(next + 1) == '/');
      if (!startsName || !endsName)
        return kMalformed;
      // "a/**/b" also matches "a/b": the run may be empty.
      if (_At(next) == '/' && _Match(next + 1, text, *t) == kMatched) {
        *p = fPattern.size();
        return kMatched;
      }
      crossesSlash = true;
    }
  }
  if (next == fPattern.size()) {
    if (leadingPeriod)
      return kNotMatched;
    if (!crossesSlash && text.find('/', *t) != std::string_view::npos)
      return kNotMatched;
    *p = next;
    return kMatched;
  }
  if (!crossesSlash && _At(next) == '/') {
    // A single '*' before a slash takes the rest of this name.
    size_t slash = text.find('/', *t);
    if (slash == std::string_view::npos)
      return kNotMatched;
    *p = next;
    *t = slash;
    return kMatched;
  }
  size_t position = *t;
  unsigned char tc = _Fold(textAt(position));
  while (position < text.size()) {
    const unsigned char literal = _At(next);
    if (!is_special(literal)) {
      // What comes before the literal's next appearance is the star's.
      const unsigned char wanted = _Fold(literal);
      while (position < text.size()) {
        tc = _Fold(textAt(position));
        if (tc == wanted || (!crossesSlash && tc == '/'))
          break;
        position++;
      }
      if (position >= text.size() || tc != wanted)
        return kNotMatched;
    }
    if (leadingPeriod)
      return kNotMatched;
    Result result = _Match(next, text, position);
    if (result != kNotMatched) {
      if (!crossesSlash || result != kAbortToStarStar) {
        if (result == kMatched)
          *p = fPattern.size();
        return result;
      }
    } else if (!crossesSlash && tc == '/') {
      return kAbortToStarStar;
    } else if (fPeriod && fWholeName && tc == '/' &&
               textAt(position + 1) == '.' && _At(next + 1) != '.') {
      return kNotMatched;
    }
    position++;
    tc = _Fold(textAt(position));
  }
  return kAbortAll;
}

// At a '[' of the pattern (at *p) and the text's character c; leaves *p at
// the class's closing ']'.
WildcardMatch::Result WildcardMatch::_MatchClass(size_t* p,
                                                 unsigned char c) const {
  size_t i = *p + 1;
  unsigned char pc = _At(i);
  const bool negated = pc == '!' || pc == '^';
  if (negated)
    pc = _At(++i);
  unsigned char previous = 0;
  bool matched = false;
  // The first member may be ']' itself.
  do {
    if (i >= fPattern.size())
      return kAbortAll;
    if (pc == '\\') {
      pc = _At(++i);
      if (i >= fPattern.size())
        return kAbortAll;
      if (c == pc)
        matched = true;
    } else if (pc == '-' && previous != 0 && i + 1 < fPattern.size() &&
               _At(i + 1) != ']') {
      pc = _At(++i);
      if (pc == '\\') {
        pc = _At(++i);
        if (i >= fPattern.size())
          return kAbortAll;
      }
      if (c >= previous && c <= pc)
        matched = true;
      else if (fCaseFold && is_lower(c) && c - 'a' + 'A' >= previous &&
               c - 'a' + 'A' <= pc)
        matched = true;
      pc = 0;  // a range is no start of another
    } else if (pc == '[' && _At(i + 1) == ':') {
      const size_t start = i + 2;
      size_t end = start;
      while (end < fPattern.size() && _At(end) != ']')
        end++;
      if (end >= fPattern.size())
        return kAbortAll;
      if (end == start || _At(end - 1) != ':') {
        // No ":]": an ordinary '['.
        if (c == '[')
          matched = true;
      } else {
        bool known;
        if (in_class(std::string_view(fPattern).substr(start, end - 1 - start),
                     c, fCaseFold, &known)) {
          matched = true;
        }
        if (!known)
          return kAbortAll;
        i = end;
        pc = 0;
      }
    } else if (c == pc) {
      matched = true;
    }
    previous = pc;
    pc = _At(++i);
  } while (pc != ']');
  if (matched == negated || (fWholeName && c == '/'))
    return kNotMatched;
  *p = i;
  return kMatched;
}

}  // namespace watchman
