// The paths that end in a slash, or go on after a file's name, and how they
// are answered: one table for the resolver's own test and for the lookups
// through the real server, so that both hold the cache to the same rules.
#ifndef TESTSUPPORT_TRAILING_SLASH_CASES_H
#define TESTSUPPORT_TRAILING_SLASH_CASES_H

namespace testsupport {

// A slash after the last name asks for a directory, as the kernel has it: a
// link there is followed also by an lstat, and a file is not a directory.
// A file before a later name is a name not found, the protocol's answer for
// it, where the kernel says "Not a directory".
enum class SlashAnswer {
  kDirectory,      // found: the directory "dir"
  kNotADirectory,  // the kernel's ENOTDIR, and the cache's too
  kNotFound,       // the kernel's ENOTDIR, the cache's name not found
};

struct TrailingSlashCase {
  const char* relative;
  SlashAnswer answer;
};

// Relative to a directory that holds the file "file", the directory "dir",
// and the links "to-file" to "file" and "to-dir" to "dir".
inline constexpr TrailingSlashCase kTrailingSlashCases[] = {
    {"file/", SlashAnswer::kNotADirectory}, {"dir/", SlashAnswer::kDirectory},
    {"file//", SlashAnswer::kNotADirectory}, {"dir//", SlashAnswer::kDirectory},
    {"to-file/", SlashAnswer::kNotADirectory},
    {"file/.", SlashAnswer::kNotFound}, {"to-dir/", SlashAnswer::kDirectory},
    {"file/..", SlashAnswer::kNotFound}, {"to-dir/.", SlashAnswer::kDirectory},
    {"file/more", SlashAnswer::kNotFound}, {"dir/.", SlashAnswer::kDirectory},
    {"to-file/.", SlashAnswer::kNotFound},
};

}  // namespace testsupport

#endif  // TESTSUPPORT_TRAILING_SLASH_CASES_H
