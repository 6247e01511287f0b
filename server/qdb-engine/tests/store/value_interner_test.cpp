#include <gtest/gtest.h>

#include "store/value_interner.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(ValueInternerTest, EqualTextsShareOnePayload) {
  ValueInterner interner(true);
  const Value a = interner.intern_string_value(Value::string("films"));
  const Value b = interner.intern_string_value(Value::string("films"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.as_string().data(), b.as_string().data());
  EXPECT_EQ(a.share_count(), 3u);  // a, b and the set
  EXPECT_EQ(interner.size(), 1u);
  const Value empty1 = interner.intern_string_value(Value::string(""));
  const Value empty2 = interner.intern_string_value(Value::string(""));
  EXPECT_EQ(empty1.as_string().data(), empty2.as_string().data());
  EXPECT_EQ(interner.size(), 2u);
}

TEST(ValueInternerTest, DisabledCopiesAndKeepsNothing) {
  ValueInterner interner(false);
  const Value source = Value::string("films");
  const Value a = interner.intern_string_value(source);
  const Value b = interner.intern_string_value(source);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.as_string().data(), b.as_string().data());
  EXPECT_NE(a.as_string().data(), source.as_string().data());
  EXPECT_EQ(interner.size(), 0u);
}

TEST(ValueInternerTest, OtherKindsAreCopiedAndListsNotEntered) {
  ValueInterner interner(true);
  const Value list = Value::list({Value::string("x")});
  const Value copy = interner.intern_string_value(list);
  EXPECT_EQ(copy.share_count(), 2u);  // the list payload is shared, not rebuilt
  EXPECT_EQ(interner.size(), 0u);
  EXPECT_EQ(interner.intern_string_value(Value::integer(5)), Value::integer(5));
}

TEST(ValueInternerTest, PurgeDropsPayloadsOnlyTheSetHolds) {
  ValueInterner interner(true);
  const Value kept = interner.intern_string_value(Value::string("kept"));
  interner.intern_string_value(Value::string("gone"));
  interner.purge_unshared();
  EXPECT_EQ(interner.size(), 1u);
  EXPECT_EQ(interner.intern_string_value(Value::string("kept")).as_string().data(), kept.as_string().data());
}

}  // namespace
}  // namespace qdb
