#include "session/result_memory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "resident_memory.h"

namespace qdb::session {
namespace QDB_FILE_LOCAL {

// The count of a held result is what the process takes to hold it: rows
// built as the engine builds them (one push at a time), measured by the
// growth of resident memory.
TEST(ResultMemory, CountMatchesResidentGrowth) {
  if (!qdb::testing::kResidentMemoryMeasurable) GTEST_SKIP() << "sanitizer allocators pad every block";
  const Value shared_list = [] {
    std::vector<Value> items;
    for (int i = 0; i < 1000; ++i) items.push_back(Value::string(std::string(40, char('a' + i % 26))));
    return Value::list(std::move(items));
  }();
  struct Case {
    const char* name;
    std::size_t rows;
    std::function<std::vector<Value>(std::size_t)> row;
  };
  const Case cases[] = {
      {"one integer", 2'000'000, [](std::size_t i) { return std::vector<Value>{Value::integer(std::int64_t(i))}; }},
      {"three short texts", 500'000,
       [](std::size_t i) {
         const std::string t = std::to_string(i) + "-abc";
         return std::vector<Value>{Value::string(t), Value::string(t + "d"), Value::string(t + "de")};
       }},
      {"a 200-byte text", 300'000, [](std::size_t i) { return std::vector<Value>{Value::string(std::string(200, char('a' + i % 26)))}; }},
      {"a list of ten integers", 300'000,
       [](std::size_t i) {
         std::vector<Value> l;
         for (int k = 0; k < 10; ++k) l.push_back(Value::integer(std::int64_t(i) + k));
         return std::vector<Value>{Value::list(std::move(l)), Value::integer(1)};
       }},
      {"a node-like map", 200'000,
       [](std::size_t i) {
         return std::vector<Value>{Value::map(ValueMap({{"_id", Value::integer(std::int64_t(i))},
                                                        {"_labels", Value::list({Value::string("Person")})},
                                                        {"a_property_name_longer_than_sso", Value::string("x")},
                                                        {"when", Value::datetime(DateTimeVal{std::int64_t(i), 0, 0, {}})}}))};
       }},
      // Held once, however many rows return it: only the rows count.
      {"one shared list", 1'000'000, [&](std::size_t) { return std::vector<Value>{shared_list}; }},
  };
  // Each case in a fresh process: memory another case freed would be taken
  // again without growing the resident set.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& c : cases) {
    const auto measure = [&c] {
      const std::uint64_t before = qdb::testing::resident_bytes();
      ServerRows rows;
      rows.columns = {"a", "b", "c"};
      // Sized up front: the copies a growing array leaves behind are the
      // allocator's to keep, not the result's.
      rows.rows.reserve(c.rows);
      for (std::size_t i = 0; i < c.rows; ++i) rows.rows.push_back(c.row(i));
      const double grown = double(qdb::testing::resident_bytes() - before);
      const double counted = double(result_bytes(rows));
      // Generous: the heap's bookkeeping differs by allocator and version.
      const bool near = std::abs(counted - grown) <= 0.2 * grown + double(4 << 20);
      std::fprintf(stderr, "counted %.0f, resident growth %.0f\n", counted, grown);
      std::exit(near ? 0 : 1);
    };
    EXPECT_EXIT(measure(), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::session
