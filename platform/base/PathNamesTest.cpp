/*
 * Checks the dot names against near misses, and split_path against paths with a leading, trailing,
 * single or absent slash.
 */
#include "platform/base/PathNames.h"

#include <gtest/gtest.h>

namespace {

TEST(PathNamesTest, IsDotOrDotDot) {
  for (const char* name : {".", ".."})
    EXPECT_TRUE(platform::is_dot_or_dotdot(name)) << name;
  // "..." and "..a" begin like ".." and fail only at the third character; "" fails at the first.
  for (const char* name : {"", "...", ".a", "..a", "a", "a."})
    EXPECT_FALSE(platform::is_dot_or_dotdot(name)) << name;
  EXPECT_FALSE(platform::is_dot_or_dotdot(nullptr));
}

TEST(PathNamesTest, SplitPath) {
  struct Case {
    const char* path;
    bool result;
    const char* parent;
    const char* name;
  };
  const Case kCases[] = {
      {"/a/b/c", true, "/a/b", "c"},
      {"/a", true, "/", "a"},
      {"/", true, "/", ""},
      {"/a/b/", true, "/a/b", ""},
      {"a/b", true, "a", "b"},
      {"a", false, "unchanged", "unchanged"},
      {"", false, "unchanged", "unchanged"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // Filled beforehand so that the rows returning false show that neither output was written.
    std::string parent = "unchanged";
    std::string name = "unchanged";
    EXPECT_EQ(c.result, platform::split_path(c.path, &parent, &name));
    EXPECT_EQ(c.parent, parent);
    EXPECT_EQ(c.name, name);
  }
}

}  // namespace
