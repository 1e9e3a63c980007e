/*
 * Checks PduValue by itself, without a codec: how objects place and replace fields, how a null
 * value turns into a container, what accessors answer for the wrong type, and what equality takes
 * into account. The tests build their own values and share nothing.
 */
#include "watchman/PduValue.h"

#include <gtest/gtest.h>

namespace watchman {
namespace {

TEST(PduValueTest, ObjectKeepsInsertionOrderAndReplacesInPlace) {
  PduValue object = PduValue::Object();
  object.SetField("zeta", PduValue::Integer(1));
  object.SetField("alpha", PduValue::Integer(2));
  object.SetField("mid", PduValue::Integer(3));
  // Repeats a key, so the count stays at three and zeta stays first, now with a value of another
  // type.
  object.SetField("zeta", PduValue::String("again"));

  ASSERT_EQ(object.CountItems(), 3u);
  EXPECT_EQ(object.KeyAt(0), "zeta");
  EXPECT_EQ(object.KeyAt(1), "alpha");
  EXPECT_EQ(object.KeyAt(2), "mid");
  EXPECT_EQ(object.ItemAt(0), PduValue::String("again"));
  ASSERT_NE(object.Find("mid"), nullptr);
  EXPECT_EQ(object.Find("mid")->IntegerValue(), 3);
  EXPECT_EQ(object.Find("missing"), nullptr);
  EXPECT_EQ(PduValue::Array().Find("zeta"), nullptr);
}

TEST(PduValueTest, NullBecomesTheContainerItIsFilledAs) {
  PduValue array;
  array.AddItem(PduValue::Bool(true));
  EXPECT_TRUE(array.IsArray());
  EXPECT_EQ(array.CountItems(), 1u);

  PduValue object;
  // A null field still counts as a field, which tells it from a missing key.
  object.AppendField("a", PduValue());
  EXPECT_TRUE(object.IsObject());
  EXPECT_EQ(object.CountItems(), 1u);
  EXPECT_TRUE(object.ItemAt(0).IsNull());
}

TEST(PduValueTest, AccessorsOfAnotherTypeAnswerNeutralValues) {
  const PduValue text = PduValue::String("5");
  EXPECT_EQ(text.IntegerValue(), 0);
  EXPECT_FALSE(text.BoolValue());
  EXPECT_EQ(text.CountItems(), 0u);
  EXPECT_EQ(PduValue::Integer(5).StringValue(), "");
  EXPECT_EQ(PduValue::Integer(5).RealValue(), 5.0);
  EXPECT_FALSE(PduValue::Integer(1).IsTrue());
  EXPECT_TRUE(PduValue::Bool(true).IsTrue());
}

TEST(PduValueTest, EqualityIsDeepAndSeesTypeAndStringKind) {
  PduValue a = PduValue::Object();
  // SetField answers the stored array, so the item is added inside the object and not to a copy.
  a.SetField("files", PduValue::Array()).AddItem(PduValue::String("x"));
  PduValue b = a;
  EXPECT_EQ(a, b);
  // The bytes stay the same; the string's kind alone makes the two differ, two levels down.
  b.Find("files")->ItemAt(0) = PduValue::ByteString("x");
  EXPECT_NE(a, b);
  EXPECT_NE(PduValue::Integer(1), PduValue::Real(1.0));
  EXPECT_NE(PduValue(), PduValue::Bool(false));
  // The same fields in another order are another object: the order is
  // part of what a reply shows.
  PduValue c = PduValue::Object(), d = PduValue::Object();
  c.SetField("a", PduValue());
  c.SetField("b", PduValue());
  d.SetField("b", PduValue());
  d.SetField("a", PduValue());
  EXPECT_NE(c, d);
}

}  // namespace
}  // namespace watchman
