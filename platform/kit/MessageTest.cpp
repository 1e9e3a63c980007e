/*
 * Tests what a message gives back: the status and value of a find, the handling of repeated and
 * refused names, and the separation of copies. The find cases run from a table through one
 * parameterized test; they and two of the other tests start from the five-field message of
 * entry_created().
 */
#include "platform/kit/Message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kit/AppDefs.h"

namespace {

// A notification as the node monitoring layer builds it.
BMessage entry_created() {
  BMessage message(B_NODE_MONITOR);
  EXPECT_EQ(message.AddInt32("opcode", 1), B_OK);
  EXPECT_EQ(message.AddInt32("device", 2049), B_OK);
  // Needs more than 32 bits: cut to an int32 it would be 2, so a narrowed value would show.
  EXPECT_EQ(message.AddInt64("directory", 0x100000002LL), B_OK);
  EXPECT_EQ(message.AddInt64("node", 77), B_OK);
  EXPECT_EQ(message.AddString("name", "file.txt"), B_OK);
  return message;
}

// One look-up in the message of entry_created(): `type` picks the Find method and `status` is what
// it must return.
struct FindCase {
  const char* name;
  char type;  // 'i' int32, 'l' int64, 's' string
  status_t status;
};

class MessageFindTest : public testing::TestWithParam<FindCase> {};

TEST_P(MessageFindTest, FindsByNameAndType) {
  const FindCase& c = GetParam();
  BMessage message = entry_created();
  int32 int32Value = -1;
  int64 int64Value = -1;
  const char* text = nullptr;
  // No case expects B_ERROR, so a `type` letter that the switch does not know fails the test.
  status_t status = B_ERROR;
  switch (c.type) {
    case 'i': status = message.FindInt32(c.name, &int32Value); break;
    case 'l': status = message.FindInt64(c.name, &int64Value); break;
    case 's': status = message.FindString(c.name, &text); break;
  }
  EXPECT_EQ(status, c.status);
  if (status != B_OK) {
    // Out-parameters are left alone on failure.
    EXPECT_EQ(int32Value, -1);
    EXPECT_EQ(int64Value, -1);
    EXPECT_EQ(text, nullptr);
  }
}

// "nam" shows that whole names are compared, not prefixes. "opcode" as int64 is refused although
// the number would fit: types are matched, not converted.
INSTANTIATE_TEST_SUITE_P(
    Fields, MessageFindTest,
    testing::Values(FindCase{"opcode", 'i', B_OK},
                    FindCase{"directory", 'l', B_OK},
                    FindCase{"name", 's', B_OK},
                    FindCase{"to directory", 'l', B_NAME_NOT_FOUND},
                    FindCase{"nam", 's', B_NAME_NOT_FOUND},
                    FindCase{"opcode", 'l', B_BAD_TYPE},
                    FindCase{"node", 'i', B_BAD_TYPE},
                    FindCase{"node", 's', B_BAD_TYPE},
                    FindCase{"name", 'i', B_BAD_TYPE},
                    FindCase{nullptr, 'i', B_BAD_VALUE},
                    FindCase{nullptr, 's', B_BAD_VALUE}));

TEST(MessageTest, GivesTheValuesAdded) {
  BMessage message = entry_created();
  EXPECT_EQ(message.what, static_cast<uint32>(B_NODE_MONITOR));
  int32 device = 0;
  int64 directory = 0;
  const char* name = nullptr;
  ASSERT_EQ(message.FindInt32("device", &device), B_OK);
  ASSERT_EQ(message.FindInt64("directory", &directory), B_OK);
  ASSERT_EQ(message.FindString("name", &name), B_OK);
  EXPECT_EQ(device, 2049);
  EXPECT_EQ(directory, 0x100000002LL);
  EXPECT_STREQ(name, "file.txt");
  EXPECT_EQ(message.CountFields(), 5);
  EXPECT_TRUE(message.HasField("node"));
  EXPECT_FALSE(message.HasField("to directory"));
  EXPECT_FALSE(message.HasField(nullptr));
}

TEST(MessageTest, DuplicateNamesKeepBothAndFindGivesTheFirst) {
  BMessage message(7);
  ASSERT_EQ(message.AddString("name", "first"), B_OK);
  const char* first = nullptr;
  ASSERT_EQ(message.FindString("name", &first), B_OK);
  ASSERT_EQ(message.AddString("name", "second"), B_OK);
  // Many more fields: the string handed out stays where it is.
  for (int i = 0; i < 100; i++)
    ASSERT_EQ(message.AddInt32(("n" + std::to_string(i)).c_str(), i), B_OK);
  const char* found = nullptr;
  ASSERT_EQ(message.FindString("name", &found), B_OK);
  // The same address, not just the same text: the later adds neither moved nor replaced the first
  // string.
  EXPECT_EQ(found, first);
  EXPECT_STREQ(first, "first");
  // The two "name" fields count once, and n0 to n99 add 100.
  EXPECT_EQ(message.CountFields(), 101);

  EXPECT_EQ(message.AddInt64("name", 1), B_BAD_TYPE);
  EXPECT_EQ(message.AddInt32(nullptr, 1), B_BAD_VALUE);
  EXPECT_EQ(message.AddString("text", nullptr), B_BAD_VALUE);
  // The null string was refused before a field was made, so the name does not appear.
  EXPECT_FALSE(message.HasField("text"));
}

TEST(MessageTest, CopiesAreIndependent) {
  BMessage original = entry_created();
  BMessage copy(original);
  BMessage assigned(1);
  assigned = original;
  // Changed after both copies were made: a copy that shared its fields with the original would
  // show it.
  ASSERT_EQ(original.AddInt32("extra", 1), B_OK);
  original.what = 0;
  const char* name = nullptr;
  ASSERT_EQ(copy.FindString("name", &name), B_OK);
  EXPECT_STREQ(name, "file.txt");
  EXPECT_EQ(copy.what, static_cast<uint32>(B_NODE_MONITOR));
  EXPECT_FALSE(copy.HasField("extra"));
  EXPECT_FALSE(assigned.HasField("extra"));
  EXPECT_EQ(assigned.CountFields(), 5);

  copy.MakeEmpty();
  EXPECT_EQ(copy.CountFields(), 0);
  // The failed find leaves `name` pointing to a string that MakeEmpty() has ended, so it must not
  // be read from here on.
  EXPECT_EQ(copy.FindString("name", &name), B_NAME_NOT_FOUND);
}

}  // namespace
