// The installed C++ layer beside ordinary code: the host's <sys/stat.h>
// with its field macros, and names of the program's own that the platform
// layer also has; built against the shared library alone, as a program
// outside is. This file compiling is most of the test.
#include <stdlib.h>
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

TEST(PublicHeaderTest, TheLayerAnswersWithoutAServer) {
  const char* runtime = "/nonexistent/ostrevel-public-header-test";
  setenv("OSTREVEL_RUNTIME_DIR", runtime, 1);
  EXPECT_EQ(ostrevel::runtime_directory(), runtime);
  ostrevel::Client client(1000);
  EXPECT_EQ(client.Timeout(), 1000);
  EXPECT_NE(client.Connect(), ostrevel::kOk);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_LT(client.ServerPort(), 0);
  ostrevel::status_t status = 1;
  ostrevel::StatRecord record;
  record.ino = 5;
  EXPECT_EQ(client.Stat("/", &status, &record), ostrevel::kNoInit);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(record.ino, 5);
  EXPECT_STREQ(ostrevel::version(), ostrevel_version());
  unsetenv("OSTREVEL_RUNTIME_DIR");
}

}  // namespace
