#include <map>
#include <random>
#include <string>
#include <vector>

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

// Against a model of which texts the set holds: interning, releases and
// purges in any order keep one payload per text for as long as the set holds
// it, through growth and the removals that shift other entries back.
TEST(ValueInternerTest, AModelOfHeldTextsThroughGrowthAndRemovals) {
  for (std::uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    ValueInterner interner(true);
    // The values kept by the "database", by text; the set holds each text
    // that one of them uses, or that no release has taken out yet.
    std::map<std::string, std::vector<Value>> kept;
    std::map<std::string, const char*> payload;  // text -> the payload the set holds
    for (int step = 0; step < 4000; ++step) {
      const std::string text = "t" + std::to_string(rng() % 700);
      const std::uint64_t pick = rng() % 10;
      if (pick < 6) {
        // By copy, by adoption, or adopted among others at once; an adopted
        // text the set lacked keeps its own payload.
        const Value given = Value::string(text);
        Value v;
        if (pick < 2) {
          v = interner.intern_string_value(given);
        } else if (pick < 4) {
          v = interner.adopt(given);
        } else {
          Value other = Value::integer(step);
          v = given;
          Value* batch[] = {&other, &v};
          interner.adopt_all(batch);
          ASSERT_EQ(other, Value::integer(step));
        }
        ASSERT_EQ(v.as_string(), text);
        if (auto it = payload.find(text); it != payload.end()) {
          ASSERT_EQ(v.as_string().data(), it->second) << text;
        } else if (pick >= 2) {
          ASSERT_EQ(v.as_string().data(), given.as_string().data()) << text;
        }
        payload[text] = v.as_string().data();
        kept[text].push_back(v);
      } else if (pick < 9) {
        auto it = kept.find(text);
        if (it == kept.end() || it->second.empty()) continue;
        Value v = std::move(it->second.back());
        it->second.pop_back();
        if (pick == 8) continue;  // dropped unannounced: the set keeps the text until a purge
        // The last holder leaving takes the text out of the set.
        if (it->second.empty()) payload.erase(text);
        interner.release_interned_value(std::move(v));
      } else {
        interner.purge_unshared();
        for (auto it = payload.begin(); it != payload.end();) {
          it = kept[it->first].empty() ? payload.erase(it) : std::next(it);
        }
      }
      ASSERT_EQ(interner.size(), payload.size()) << "step " << step;
    }
    for (const auto& [text, data] : payload) {
      EXPECT_EQ(interner.intern_string_value(Value::string(text)).as_string().data(), data) << text;
    }
  }
}

}  // namespace
}  // namespace qdb
