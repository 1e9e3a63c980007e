#include "platform/base/UserNames.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(UserNamesTest, NamesFromTheDatabasesAndNumbersWithout) {
  platform::UserNames names;
  EXPECT_EQ(names.User(0), "root");
  const passwd* own = getpwuid(geteuid());
  if (own != nullptr) {
    EXPECT_EQ(names.User(geteuid()), own->pw_name);
  }
  const group* rootGroup = getgrgid(0);
  ASSERT_NE(rootGroup, nullptr);
  EXPECT_EQ(names.Group(0), rootGroup->gr_name);
  // An id no database names is shown as its number, and asked once.
  EXPECT_EQ(names.User(4000000001u), "4000000001");
  EXPECT_EQ(&names.User(4000000001u), &names.User(4000000001u));
  EXPECT_EQ(names.Group(4000000002u), "4000000002");
}

}  // namespace
