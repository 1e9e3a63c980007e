/*
 * Formats collected entries as a long directory listing in the style of ls. Add and AddUnreadable
 * store lines, and Format sorts pointers to them, turns each into text columns while measuring
 * widths, then pads and joins the columns in a second pass. Quote makes names readable to a shell,
 * while Mode and Time render single fields. Character classes, sort order and month names follow
 * the process locale, so setlocale must have run before for anything but the C locale to apply.
 */
#include "client/LongListing.h"

#include <algorithm>
#include <cinttypes>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>

namespace ostrevel {

namespace {

// 15778476 seconds; Time shows the clock time for younger stamps and the year for older ones.
const std::int64_t kSixMonths = 31556952 / 2;  // half a Gregorian year

// Bytes a shell reads as more than themselves: the name is quoted. '#'
// and '~' only begin a word; a brace alone is a word of its own.
bool is_shell_special(const std::string& name, size_t index) {
  // The caller passes printable bytes only. A NUL would match here, since strchr also finds the
  // terminator.
  const char c = name[index];
  if (strchr(" !\"$&'()*;<=>?[\\]^`|", c) != nullptr)
    return true;
  // "a#b" needs no quotes for its '#', but "#a" does.
  if (c == '#' || c == '~')
    return index == 0;
  return (c == '{' || c == '}') && name.size() == 1;
}

// The length of the printable character at `index` in the current locale,
// or 0 when the bytes there are none (invalid, incomplete, a control).
size_t printable_length(const std::string& name, size_t index) {
  const unsigned char c = static_cast<unsigned char>(name[index]);
  if (c < 0x80)
    return c >= 0x20 && c != 0x7f ? 1 : 0;
  // A fresh state for each call, so a broken sequence does not affect how the next byte is
  // decoded.
  std::mbstate_t state = {};
  wchar_t wide;
  const size_t length = std::mbrtowc(&wide, name.data() + index,
                                     name.size() - index, &state);
  // -1 means an invalid sequence and -2 one cut off by the end of the name; both are escaped byte
  // by byte.
  if (length == size_t(-1) || length == size_t(-2) || length == 0 ||
      !std::iswprint(std::wint_t(wide))) {
    return 0;
  }
  return length;
}

// A byte a shell's $'...' writes: by its letter, or in octal.
std::string escaped(unsigned char c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
  }
  char text[8];
  // Three digits at all times: 0x1b gives \033, and the largest byte gives \377, which fits the
  // buffer.
  snprintf(text, sizeof(text), "\\%03o", c);
  return text;
}

std::string number(std::uint64_t value) {
  return std::to_string(value);
}

}  // namespace

LongListing::LongListing(Quoting quoting, std::int64_t now)
    : fQuoting(quoting), fNow(now) {}

void LongListing::Add(const std::string& name, const FullStatRecord& record,
                      const std::string& linkTarget) {
  Line& line = fLines.emplace_back();
  line.name = name;
  // Format reads the record and link target only when this is set.
  line.readable = true;
  line.record = record;
  line.linkTarget = linkTarget;
}

void LongListing::AddUnreadable(const std::string& name) {
  fLines.emplace_back().name = name;
}

std::string LongListing::Quote(const std::string& name, Quoting quoting,
                               bool* quoted) {
  *quoted = false;
  if (quoting == Quoting::kLiteral)
    return name;
  // The first pass only classifies the name, to choose between no quotes, double quotes and single
  // quotes.
  bool special = false, apostrophe = false, unprintable = false,
       doubleQuotable = true;
  for (size_t i = 0; i < name.size();) {
    const size_t length = printable_length(name, i);
    if (length == 0) {
      unprintable = true;
      // Only one byte is skipped, so decoding starts again at the very next one.
      i++;
      continue;
    }
    if (length == 1) {
      special = special || is_shell_special(name, i);
      apostrophe = apostrophe || name[i] == '\'';
      // Inside double quotes these still mean something.
      if (strchr("\"$`\\!", name[i]) != nullptr)
        doubleQuotable = false;
    }
    i += length;
  }
  // An empty name falls through and comes out as '', as it would otherwise vanish from a command
  // line.
  if (!special && !unprintable && !name.empty())
    return name;
  *quoted = true;
  // "it's" takes double quotes; "it's $5" cannot, because of the '$', and becomes 'it'\''s $5'.
  if (apostrophe && !unprintable && doubleQuotable)
    return "\"" + name + "\"";
  // Single quotes, with each apostrophe as '\'' and each run of bytes
  // that are not printable as '$'...'' between them.
  std::string text = "'";
  for (size_t i = 0; i < name.size();) {
    const size_t length = printable_length(name, i);
    if (length == 0) {
      // Closes the single quotes and opens $'...'. A name of a, newline, b becomes 'a'$'\n''b'.
      text += "'$'";
      for (; i < name.size() && printable_length(name, i) == 0; i++)
        text += escaped(static_cast<unsigned char>(name[i]));
      text += "'";
      // Ended by such a run, a name with an apostrophe begins with an
      // empty pair of quotes, as ls writes it.
      if (i == name.size())
        return apostrophe ? "''" + text : text;
      // Reopened, unless an apostrophe follows: that one is written
      // unquoted and reopens.
      if (name[i] != '\'')
        text += "'";
      else
        text += "\\''";
      // Steps past the apostrophe just written, or the next round would write it again.
      i += name[i] == '\'' ? 1 : 0;
      continue;
    }
    if (name[i] == '\'')
      text += "'\\''";
    else
      text.append(name, i, length);
    i += length;
  }
  return text + "'";
}

std::string LongListing::Time(const Timestamp& time, std::int64_t now) {
  // A time in the future is not recent and so shows its year.
  const bool recent = time.seconds > now - kSixMonths && time.seconds <= now;
  std::time_t seconds = time.seconds;
  std::tm local;
  char text[64];
  // A time that cannot be converted or does not fit is shown as plain seconds.
  if (localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof(text),
                    recent ? "%b %e %H:%M" : "%b %e  %Y", &local) == 0) {
    return std::to_string(time.seconds);
  }
  return text;
}

std::string LongListing::Mode(std::uint32_t mode) {
  char type = '?';
  switch (file_type(mode)) {
    case FileType::kSocket: type = 's'; break;
    case FileType::kSymlink: type = 'l'; break;
    case FileType::kRegular: type = '-'; break;
    case FileType::kBlockDevice: type = 'b'; break;
    case FileType::kDirectory: type = 'd'; break;
    case FileType::kCharacterDevice: type = 'c'; break;
    case FileType::kFifo: type = 'p'; break;
    case FileType::kUnknown: break;
  }
  std::string result(1, type);
  const char* letters = "rwxrwxrwx";
  for (int i = 0; i < 9; i++)
    result += (mode & (0400u >> i)) != 0 ? letters[i] : '-';
  // The bit shares the place of an execute letter: lower case when execute is also set, upper case
  // when not. Mode 04755 of a regular file gives -rwsr-xr-x, and 04644 gives -rwSr--r--.
  auto special = [&](int index, std::uint32_t bit, char set, char setNoExec) {
    if ((mode & bit) != 0)
      result[index] = result[index] == 'x' ? set : setNoExec;
  };
  // Position 0 is the type, so 3, 6 and 9 are the execute places of owner, group and others.
  special(3, 04000, 's', 'S');
  special(6, 02000, 's', 'S');
  special(9, 01000, 't', 'T');
  return result;
}

std::string LongListing::Format(platform::UserNames& names) const {
  // Sorted as ls sorts: by the locale's collation of the names.
  std::vector<const Line*> lines;
  for (const Line& line : fLines)
    lines.push_back(&line);
  // Stable, so names that collate as equal keep the order in which they were added.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line* a, const Line* b) {
                     return strcoll(a->name.c_str(), b->name.c_str()) < 0;
                   });

  struct Columns {
    std::string mode, links, owner, group, size, major, minor, time, name,
        target;
    bool device = false, quoted = false;
  };
  std::vector<Columns> columns;
  size_t linksWidth = 0, ownerWidth = 0, groupWidth = 0, sizeWidth = 0,
         majorWidth = 0, minorWidth = 0;
  std::uint64_t blocks = 0;
  bool someQuoted = false;
  for (const Line* line : lines) {
    Columns& c = columns.emplace_back();
    c.name = Quote(line->name, fQuoting, &c.quoted);
    // Only names count here; a quoted link target does not shift the name column.
    someQuoted = someQuoted || c.quoted;
    if (!line->readable) {
      // An unreadable line adds nothing to the block total.
      c.mode = "?\?????????";
      c.links = c.owner = c.group = c.size = c.time = "?";
    } else {
      const FullStatRecord& r = line->record;
      blocks += std::uint64_t(r.blocks);
      c.mode = Mode(r.mode);
      c.links = number(r.nlink);
      c.owner = names.User(r.uid);
      c.group = names.Group(r.gid);
      const FileType type = file_type(r.mode);
      c.device =
          type == FileType::kBlockDevice || type == FileType::kCharacterDevice;
      // Devices have no size text yet, since the padding of their numbers depends on the widest of
      // the whole listing.
      if (c.device) {
        c.major = number(r.rdevMajor);
        c.minor = number(r.rdevMinor);
        majorWidth = std::max(majorWidth, c.major.size());
        minorWidth = std::max(minorWidth, c.minor.size());
      } else {
        c.size = number(std::uint64_t(r.size));
      }
      c.time = Time(r.mtime, fNow);
      if (type == FileType::kSymlink) {
        bool targetQuoted;
        c.target = " -> " + Quote(line->linkTarget, fQuoting, &targetQuoted);
      }
    }
    linksWidth = std::max(linksWidth, c.links.size());
    ownerWidth = std::max(ownerWidth, c.owner.size());
    groupWidth = std::max(groupWidth, c.group.size());
    sizeWidth = std::max(sizeWidth, c.size.size());
  }
  // The 2 is for ", ". With "8, 0" and "136, 12" the widths are 3 and 2, so the size column is at
  // least 7 wide. majorWidth is 0 only when no device is listed.
  if (majorWidth > 0)
    sizeWidth = std::max(sizeWidth, majorWidth + 2 + minorWidth);

  // The blocks of 512 bytes, counted in units of 1024 rounded up.
  std::string text = "total " + number((blocks + 1) / 2) + "\n";
  for (Columns& c : columns) {
    // Both widths are final now, so the commas of the device lines fall under each other.
    if (c.device) {
      c.size = std::string(majorWidth - c.major.size(), ' ') + c.major +
               ", " + std::string(minorWidth - c.minor.size(), ' ') +
               c.minor;
    }
    // The min keeps the unsigned subtraction from wrapping when a value is wider than its column.
    auto right = [](const std::string& value, size_t width) {
      return std::string(width - std::min(width, value.size()), ' ') + value;
    };
    auto left = [](const std::string& value, size_t width) {
      return value + std::string(width - std::min(width, value.size()), ' ');
    };
    // Once some name is quoted, the unquoted ones get a space in front, so their first letters
    // line up with those behind a quote.
    text += c.mode + " " + right(c.links, linksWidth) + " " +
            left(c.owner, ownerWidth) + " " + left(c.group, groupWidth) +
            " " + right(c.size, sizeWidth) + " " + c.time + " " +
            (someQuoted && !c.quoted ? " " : "") + c.name + c.target + "\n";
  }
  return text;
}

}  // namespace ostrevel
