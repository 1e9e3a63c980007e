// The public header beside ordinary code: the host's <sys/stat.h> with its
// field macros, and names of the program's own that the platform layer also
// has. This file compiling is most of the test.
#include <sys/stat.h>

#include <ostrevel/Client.h>

// The host's field macros are still there, and none of the platform's came.
#ifndef st_mtime
#error "<ostrevel/Client.h> undid a macro of <sys/stat.h>"
#endif
#if defined(B_GENERAL_ERROR_BASE) || defined(OSTREVEL_PORT_NAME) || \
    defined(OSTREVEL_RUNTIME_DIR_VARIABLE) || defined(OSTREVEL_VERSION) || \
    defined(PLATFORM_BASE_SUPPORT_DEFS_H) || defined(CLIENT_CLIENT_H)
#error "<ostrevel/Client.h> brought in a macro of the platform"
#endif

#include <gtest/gtest.h>

typedef long int32;
typedef int status_t;
enum { B_OK = 7 };

namespace {

TEST(PublicHeaderTest, LeavesTheHostAndTheProgramsNamesAlone) {
  struct ::stat st = {};
  st.st_mtime = 12;
  EXPECT_EQ(st.st_mtim.tv_sec, 12);

  int32 own = 1L << 40;
  EXPECT_EQ(own, 1L << 40);
  EXPECT_EQ(B_OK, 7);

  ostrevel::StatRecord record;
  record.mtime = st.st_mtime;
  EXPECT_EQ(record.mtime, 12);
  EXPECT_EQ(ostrevel::kOk, 0);
  EXPECT_STREQ(ostrevel::status_text(ostrevel::kEntryNotFound),
               "No such file or directory");
}

}  // namespace
