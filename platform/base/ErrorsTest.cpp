#include "platform/base/Errors.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

// The codes the server itself puts on the wire; their values are fixed.
TEST(ErrorsTest, WireCodesHaveTheirFixedValues) {
  EXPECT_EQ(B_OK, 0);
  EXPECT_EQ(B_ERROR, -1);
  // The cast shows the bit pattern of a negative code: 0x80000000 + 5.
  EXPECT_EQ(static_cast<uint32_t>(B_BAD_VALUE), 0x80000005u);
  EXPECT_EQ(static_cast<uint32_t>(B_ENTRY_NOT_FOUND), 0x80006003u);
  EXPECT_EQ(static_cast<uint32_t>(B_NOT_A_DIRECTORY), 0x80006005u);
  EXPECT_EQ(static_cast<uint32_t>(B_LINK_LIMIT), 0x8000600cu);
  EXPECT_EQ(B_BAD_VALUE, -2147483643);
  // The same code as a signed number: -2147483648 + 0x6003 (24579) = -2147459069.
  EXPECT_EQ(B_ENTRY_NOT_FOUND, -2147459069);
}

TEST(ErrorsTest, MapsHostErrnoValues) {
  // EDOM stands for the values without a row in the table, which get the base plus errno.
  struct Case {
    int error;
    int32_t status;
  } cases[] = {
      {0, B_OK},
      {ENOENT, B_ENTRY_NOT_FOUND},
      {EACCES, B_PERMISSION_DENIED},
      {ENOTDIR, B_NOT_A_DIRECTORY},
      {ELOOP, B_LINK_LIMIT},
      {ENAMETOOLONG, B_NAME_TOO_LONG},
      {ENOMEM, B_NO_MEMORY},
      {EINTR, B_INTERRUPTED},
      {EMFILE, B_NO_MORE_FDS},
      {ENOSPC, B_DEVICE_FULL},
      {EDOM, B_POSIX_ERROR_BASE + EDOM},
      {B_BAD_VALUE, B_BAD_VALUE},  // a status code passes unchanged
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::status_from_errno(c.error), c.status) << c.error;
}

TEST(ErrorsTest, StatusesMapBackToErrno) {
  // Every host errno comes back from the code it maps to.
  for (int error = 1; error < 134; error++) {
    if (::strerrordesc_np(error) == nullptr)
      continue;
    EXPECT_EQ(platform::errno_from_status(platform::status_from_errno(error)),
              error)
        << error;
  }
  // The platform's own failures, as a host call would have failed.
  struct Case {
    int32_t status;
    int error;
  } cases[] = {
      {B_OK, 0},
      {B_NAME_NOT_FOUND, ECONNREFUSED},
      {B_BAD_PORT_ID, ECONNRESET},
      {B_BAD_DATA, EBADMSG},
      {B_NO_INIT, ENOTCONN},
      {B_ERROR, EIO},
      {B_BAD_HANDLER, EIO},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::errno_from_status(c.status), c.error) << c.status;
}

TEST(ErrorsTest, EveryMappedStatusIsDistinctAndHasText) {
  // insert() reports false when a status is already present, which exposes two errno values
  // sharing one code.
  std::set<int32_t> seen;
  for (int error = 1; error < 134; error++) {
    if (::strerrordesc_np(error) == nullptr)
      continue;  // no such errno on this host
    int32_t status = platform::status_from_errno(error);
    EXPECT_LT(status, 0) << error;
    // EAGAIN and EWOULDBLOCK, EOPNOTSUPP and ENOTSUP are one value on Linux.
    EXPECT_TRUE(seen.insert(status).second) << "errno " << error;
    std::string text = platform::strerror(status);
    EXPECT_FALSE(text.empty());
    // An errno without a platform name must still get the host's description, not the numbered
    // fallback.
    EXPECT_EQ(text.find("Unknown error"), std::string::npos) << error;
  }
}

TEST(ErrorsTest, TextsForKnownAndUnknownCodes) {
  EXPECT_STREQ(platform::strerror(B_ENTRY_NOT_FOUND),
               "No such file or directory");
  EXPECT_STREQ(platform::strerror(B_NOT_A_DIRECTORY), "Not a directory");
  EXPECT_STREQ(platform::strerror(B_OK), "No error");
  // 12345 is in no table and lies above the range of errno-based codes, so the text carries its
  // number.
  EXPECT_STREQ(platform::strerror(12345), "Unknown error 12345");
}

}  // namespace
