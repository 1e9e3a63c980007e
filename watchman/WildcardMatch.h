// Watchman's wildcard patterns, for the match and imatch terms and the glob
// generator: '*' (within a name when matching whole names), '**' (any number
// of whole directories), '?', '[...]' classes (ranges, '!' or '^' to negate,
// [:alpha:] and the other POSIX classes), '\' escapes.
#ifndef WATCHMAN_WILDCARD_MATCH_H
#define WATCHMAN_WILDCARD_MATCH_H

#include <string>
#include <string_view>

#include "platform/base/SupportDefs.h"

namespace watchman {

class WildcardMatch {
public:
  enum Flags : uint32 {
    // ASCII letters match either case (imatch).
    kCaseFold = 1,
    // The text is a whole name relative to the root: '*' and '?' and classes
    // stop at '/', '**' spans directories. (In either scope, repeated
    // slashes in the pattern match one.)
    kWholeName = 2,
    // A name (each name, for whole names) starting with '.' can be matched
    // by a wildcard; without it, only by a literal '.'.
    kIncludeDotFiles = 4,
    // '\' is an ordinary character.
    kNoEscape = 8,
  };

  WildcardMatch(std::string pattern, uint32 flags);

  const std::string& Pattern() const { return fPattern; }
  uint32 GetFlags() const { return fFlags; }

  // A malformed pattern (an unterminated class, '**' inside a name when
  // matching whole names) matches nothing.
  bool Matches(std::string_view text) const;

private:
  enum Result { kMatched, kNotMatched, kAbortAll, kAbortToStarStar, kMalformed };

  Result _Match(size_t p, std::string_view text, size_t t) const;
  Result _MatchStar(size_t* p, std::string_view text, size_t* t,
                    bool leadingPeriod) const;
  Result _MatchClass(size_t* p, unsigned char c) const;
  unsigned char _At(size_t p) const;
  unsigned char _Fold(unsigned char c) const;

  std::string fPattern;
  uint32 fFlags;
  bool fCaseFold;
  bool fWholeName;
  bool fPeriod;
  bool fEscape;
};

}  // namespace watchman

#endif  // WATCHMAN_WILDCARD_MATCH_H
