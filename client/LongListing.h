// The listing of `ostrevel-client ls -l` for people, column for column as
// `ls -la` prints it: a `total` line, the entries sorted as ls sorts them
// in the current locale, mode, links, owner and group names, the size (a
// device's major and minor instead), the time, the name and a link's
// target, each column as wide as its widest value.
#ifndef CLIENT_LONG_LISTING_H
#define CLIENT_LONG_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include <ostrevel/Client.h>

#include "platform/base/UserNames.h"

namespace ostrevel {

class LongListing {
 public:
  // How names are written: as they are (ls into a pipe), or quoted and
  // escaped as a shell reads them back (ls on a terminal).
  enum class Quoting { kLiteral, kShellEscape };

  // `now` (seconds since the epoch) tells recent times from old ones.
  LongListing(Quoting quoting, std::int64_t now);

  // An entry whose record was read; a link with the target it has now.
  void Add(const std::string& name, const FullStatRecord& record,
           const std::string& linkTarget = std::string());
  // An entry whose record could not be read: question marks.
  void AddUnreadable(const std::string& name);

  // The whole listing, lines ended by "\n".
  std::string Format(platform::UserNames& names) const;

  // `name` as `quoting` writes it; `*quoted` tells whether it is enclosed
  // in quotes (others are then indented by one space to align with them).
  static std::string Quote(const std::string& name, Quoting quoting,
                           bool* quoted);
  // The time column: "%b %e %H:%M" within six months before `now`, else
  // "%b %e  %Y", in the current locale.
  static std::string Time(const Timestamp& time, std::int64_t now);
  // The mode column: the type letter and the permission bits.
  static std::string Mode(std::uint32_t mode);

 private:
  struct Line {
    std::string name;
    bool readable = false;
    FullStatRecord record;
    std::string linkTarget;
  };

  Quoting fQuoting;
  std::int64_t fNow;
  std::vector<Line> fLines;
};

}  // namespace ostrevel

#endif  // CLIENT_LONG_LISTING_H
