// The sorting order of rows by flat key lists: the typed single-key and
// multi-key paths answer exactly what a stable sort of the same rows by
// sort_cmp_values gives, cut to the rows kept, over random key tables of
// integers, floats (NaN and -0.0 among them), strings, nulls, mixed kinds and
// numbers of every kind mixed at the edges of their nearest doubles. Long
// lists beside them: copies, slices and concatenations of many elements give
// the same answers as a plain copy and stop with their statement; long lists
// are let go of off the statement's thread; an ORDER BY over more rows than
// one buffer part sorts across its parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "query/apoc/apoc_bodies.h"
#include "query/control/query_control.h"
#include "query/exec/functions/string_list.h"
#include "query/exec/index_slice.h"
#include "query/exec/operators.h"
#include "query/exec/sort_keys.h"
#include "query/exec/statement_entry.h"
#include "exec_test_util.h"
#include "util/byte_budget.h"
#include "util/late_release.h"
#include "value/value_order.h"
#include "value/value_release.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// SmallInts, HighInts and LowInts span few integers (down to the ends of
// the range), so they are ordered by counting.
enum class Mix { Ints, Floats, Strings, Mixed, Numbers, SmallInts, HighInts, LowInts };

Value decimal(__int128 coef, std::uint8_t scale) { return Value::decimal(DecimalVal{coef, scale}); }

// Numbers that tie at one nearest double but differ, or are equal across
// kinds, and the ends of each kind's range.
const Value kEdgeNumbers[] = {
    Value::integer(0), Value::float64(0.0), Value::float64(-0.0), decimal(0, 0), decimal(0, 2),
    Value::integer(1), Value::float64(1.0), decimal(1, 0), decimal(10, 1), decimal(15, 1), Value::float64(1.5),
    decimal(1, 1), Value::float64(0.1), decimal(10, 2), decimal(3, 1), Value::float64(0.3),
    Value::float64(0.30000000000000004), decimal(1, 22), Value::float64(1e-22), decimal(-1, 22),
    Value::integer(std::int64_t{1} << 53), Value::integer((std::int64_t{1} << 53) + 1),
    Value::integer(-(std::int64_t{1} << 53) - 1), Value::float64(9007199254740992.0),
    Value::float64(9007199254740994.0), Value::float64(-9007199254740992.0),
    decimal((__int128{1} << 53) - 1, 0), Value::integer((std::int64_t{1} << 53) - 1),
    Value::integer(INT64_MAX), Value::integer(INT64_MAX - 1), Value::integer(INT64_MIN),
    Value::float64(9223372036854775808.0), Value::float64(-9223372036854775808.0),
    Value::float64(INFINITY), Value::float64(-INFINITY), Value::float64(std::nan("")),
};

Value random_key(Mix mix, std::mt19937_64& rng) {
  if (rng() % 8 == 0) return Value::null();
  const auto small = static_cast<std::int64_t>(rng() % 7) - 3;  // many ties
  switch (mix) {
    case Mix::Ints:
      return rng() % 4 == 0 ? Value::integer(rng() % 2 ? INT64_MIN + small + 3 : INT64_MAX - small - 3)
                            : Value::integer(small * 1000 + static_cast<std::int64_t>(rng() % 3));
    case Mix::SmallInts: return Value::integer(static_cast<std::int64_t>(rng() % 73) - 20);
    case Mix::HighInts: return Value::integer(INT64_MAX - static_cast<std::int64_t>(rng() % 5));
    case Mix::LowInts: return Value::integer(INT64_MIN + static_cast<std::int64_t>(rng() % 5));
    case Mix::Floats:
      switch (rng() % 6) {
        case 0: return Value::float64(std::nan(""));
        case 1: return Value::float64(-0.0);
        case 2: return Value::float64(0.0);
        case 3: return Value::float64(rng() % 2 ? INFINITY : -INFINITY);
        default: return Value::float64(static_cast<double>(small) / 2);
      }
    case Mix::Strings: {
      static const char* const kWords[] = {"", "a", "ab", "b", "\xC3\xA9", "B", "a\x01"};
      return Value::string(kWords[rng() % 7]);
    }
    case Mix::Mixed:
      switch (rng() % 5) {
        case 0: return Value::integer(small);
        case 1: return Value::float64(rng() % 3 == 0 ? std::nan("") : static_cast<double>(small));
        case 2: return Value::string(small > 0 ? "x" : "");
        case 3: return Value::boolean(small > 0);
        default: return Value::list({Value::integer(small)});
      }
    case Mix::Numbers:
      // Now and then a Decimal too long for a cheap nearest double.
      if (rng() % 1000 == 0) return decimal((__int128{1} << 53) + 1, 0);
      if (rng() % 2 == 0) return kEdgeNumbers[rng() % std::size(kEdgeNumbers)];
      switch (rng() % 3) {
        case 0: return Value::integer(small);
        case 1: return Value::float64(static_cast<double>(small) / 2);
        default: return decimal(small * 5, 1);
      }
  }
  return Value::null();
}

std::vector<std::size_t> reference_order(const std::vector<OrderKey>& order_by, const std::vector<Value>& keys,
                                         std::size_t rows, std::size_t keep) {
  const std::size_t width = order_by.size();
  std::vector<std::size_t> order(rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < width; ++k) {
      std::weak_ordering c = sort_cmp_values(keys[a * width + k], keys[b * width + k]);
      if (order_by[k].desc) c = 0 <=> c;
      if (c != 0) return c < 0;
    }
    return false;
  });
  order.resize(std::min(keep, rows));
  return order;
}

TEST(SortKeysTest, MatchesAStableSortByTheSortingOrder) {
  std::mt19937_64 rng(3);
  const Mix mixes[] = {Mix::Ints,   Mix::Floats,    Mix::Strings,  Mix::Mixed,
                       Mix::Numbers, Mix::SmallInts, Mix::HighInts, Mix::LowInts};
  for (int round = 0; round < 500; ++round) {
    const std::size_t width = 1 + rng() % 3;
    const std::size_t rows = rng() % 4 == 0 ? rng() % 5 : 50 + rng() % 400;
    std::vector<OrderKey> order_by;
    std::vector<Mix> column_mix;
    for (std::size_t k = 0; k < width; ++k) {
      order_by.push_back(OrderKey{Expr(Expr::Literal{Value::null()}), rng() % 2 == 0});
      column_mix.push_back(mixes[rng() % std::size(mixes)]);
    }
    std::vector<Value> keys;
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t k = 0; k < width; ++k) keys.push_back(random_key(column_mix[k], rng));
    }
    std::optional<std::uint64_t> keep;
    if (rng() % 2 == 0) keep = rng() % 3 == 0 ? rows + 5 : rng() % (rows / 4 + 2);
    const auto got = *exec::sorted_order(order_by, keys, rows, keep);
    const auto want = reference_order(order_by, keys, rows, keep ? static_cast<std::size_t>(*keep) : rows);
    ASSERT_EQ(got, want) << "round " << round << ", " << width << " keys over " << rows << " rows, first mix "
                         << static_cast<int>(column_mix[0]) << (order_by[0].desc ? " desc" : "");
    // The same keys cut into parts at random row boundaries (empty parts
    // among them) answer the same order.
    std::vector<std::span<const Value>> parts;
    for (std::size_t at = 0; at < rows;) {
      const std::size_t n = std::min(rows - at, rng() % 3 == 0 ? 0 : 1 + rng() % (rows / 3 + 1));
      parts.push_back(std::span<const Value>(keys).subspan(at * width, n * width));
      at += n;
    }
    ASSERT_EQ(*exec::sorted_order(order_by, parts, rows, keep), want) << "round " << round << " in " << parts.size()
                                                                     << " parts";
  }
}

// Sorts long enough to run as merged runs, which poll the statement's
// control: the same order as the stable reference, and a stopped statement
// ends the sort with its error.
TEST(SortKeysTest, ALongSortMatchesTheReferenceAndStopsWithItsStatement) {
  std::mt19937_64 rng(5);
  // Two keys take the generic comparison; one of texts the typed one.
  const std::vector<std::vector<Mix>> key_mixes = {{Mix::Mixed, Mix::SmallInts}, {Mix::Strings}};
  for (const std::size_t rows : {std::size_t{40000}, std::size_t{70001}}) {
    for (const std::vector<Mix>& mixes : key_mixes) {
      std::vector<OrderKey> order_by;
      for (std::size_t k = 0; k < mixes.size(); ++k) {
        order_by.push_back(OrderKey{Expr(Expr::Literal{Value::null()}), k == 1});
      }
      std::vector<Value> keys;
      for (std::size_t i = 0; i < rows; ++i) {
        for (const Mix mix : mixes) keys.push_back(random_key(mix, rng));
      }
      const auto want = reference_order(order_by, keys, rows, rows);
      EXPECT_EQ(*exec::sorted_order(order_by, keys, rows, std::nullopt), want) << rows << " rows";
      const auto control = QueryControl::create(std::nullopt);
      const ControlInstall installed(control);
      control->cancel();
      const auto stopped = exec::sorted_order(order_by, keys, rows, std::nullopt);
      ASSERT_FALSE(stopped) << rows << " rows, " << mixes.size() << " keys";
      EXPECT_EQ(stopped.error().kind(), EngineError::Kind::Terminated);
    }
  }
}

// More elements than a few stretches between polls, texts among them so
// that copies share payloads.
std::vector<Value> long_items() {
  std::vector<Value> items;
  for (std::int64_t i = 0; i < 70001; ++i) {
    items.push_back(i % 3 == 0 ? Value::string("t" + std::to_string(i)) : Value::integer(i));
  }
  return items;
}

std::vector<Value> joined(std::vector<Value> a, const std::vector<Value>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The copies learn their depth as they copy: the deepest element comes
// first (tail and the slice drop it) and a shallower nested one later.
TEST(LongListsTest, CopiesMatchAPlainCopyAndStopWithTheirStatement) {
  const std::vector<Value> flat = long_items();
  std::vector<Value> items = flat;
  items[0] = Value::list({Value::list({Value::integer(0)})});
  items[35000] = Value::list({});
  const Value list = Value::list(items);
  ASSERT_EQ(list.nesting_depth(), 3U);
  const Value flat_list = Value::list(flat);
  const std::vector<Value> tail_items(items.begin() + 1, items.end());
  ASSERT_EQ(Value::list(tail_items).nesting_depth(), 2U);
  std::vector<Value> range_items;
  for (std::int64_t i = 1; i <= 70001; ++i) range_items.push_back(Value::integer(i));
  std::string joined_text;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    if (i > 0) joined_text += ",";
    joined_text += flat[i].is(Value::Kind::String) ? std::string(flat[i].as_string()) : std::to_string(flat[i].as_int());
  }
  struct Case {
    const char* name;
    std::function<Result<Value>()> run;
    Value want;
  };
  const std::vector<Case> cases = {
      {"reverse", [&] { return exec::fn_reverse(list); }, Value::list(std::vector<Value>(items.rbegin(), items.rend()))},
      {"tail", [&] { return exec::fn_tail(list); }, Value::list(tail_items)},
      {"slice", [&] { return exec::eval_slice(list, Value::integer(1), std::nullopt); }, Value::list(tail_items)},
      {"list + list", [&] { return exec::eval_arithmetic_op(BinaryOp::Add, list, list); },
       Value::list(joined(items, items))},
      {"a chain of +",
       [&]() -> Result<Value> {
         exec::ChainAccumulator chain(list);
         QDB_TRY(chain.apply(BinaryOp::Add, list));
         QDB_TRY(chain.apply(BinaryOp::Add, Value::integer(-1)));
         QDB_TRY(chain.apply(BinaryOp::Add, list));
         return std::move(chain).finish();
       },
       Value::list(joined(joined(joined(items, items), {Value::integer(-1)}), items))},
      {"range",
       [&] {
         std::vector<Value> args{Value::integer(1), Value::integer(70001)};
         return exec::fn_range(args);
       },
       Value::list(range_items)},
      {"apoc.text.join",
       [&] {
         std::vector<Value> args{flat_list, Value::string(",")};
         return apoc::text_join("apoc.text.join", args);
       },
       Value::string(joined_text)},
  };
  for (const Case& c : cases) {
    const Result<Value> got = c.run();
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(got->nesting_depth(), c.want.nesting_depth()) << c.name;
    const auto control = QueryControl::create(std::nullopt);
    const ControlInstall installed(control);
    control->cancel();
    const Result<Value> stopped = c.run();
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.error().kind(), EngineError::Kind::Terminated) << c.name;
  }
}

TEST(LongListsTest, ALongListIsLetGoOfOnTheReleaseThread) {
  const Value shared = Value::string("a text every element shares");
  for (const std::size_t n : {std::size_t{100}, kLateReleaseItems + 1}) {
    {
      const Value list = Value::list(std::vector<Value>(n, shared));
      EXPECT_EQ(shared.share_count(), n + 1);
    }
    drain_late_releases();
    EXPECT_EQ(shared.share_count(), 1u) << n << " elements";
    std::vector<Value> building(n, shared);
    release_vector_later(building);
    EXPECT_TRUE(building.empty());
    drain_late_releases();
    EXPECT_EQ(shared.share_count(), 1u) << n << " elements, a vector";
  }
}

// A + chain whose step the statement's budget refuses after the run took
// a long list leaves that buffer to the release thread, not to the step's
// caller: held back behind a blocked release, the elements are still
// referenced after the chain is gone.
TEST(LongListsTest, AChainStoppedInItsRunLetsGoOfItsBufferOnTheReleaseThread) {
  const Value shared = Value::string("a text every element shares");
  const Value list = Value::list(std::vector<Value>(kLateReleaseItems + 1, shared));
  std::atomic<bool> go{false};
  struct Gate {
    std::atomic<bool>* go;
    ~Gate() {
      while (!go->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  release_later(std::make_shared<Gate>(&go), 0);
  {
    // Room for the run's first copy, not for the list joined twice.
    const auto control = QueryControl::create(
        std::nullopt, std::make_shared<ByteBudget>(3 * (kLateReleaseItems + 1) * sizeof(Value) / 2, "test"));
    const ControlInstall installed(control);
    exec::ChainAccumulator chain(list);
    const Result<> step = chain.apply(BinaryOp::Add, list);
    ASSERT_FALSE(step);
  }
  EXPECT_GT(shared.share_count(), kLateReleaseItems + 2);  // the list's and the run's
  go.store(true);
  drain_late_releases();
  EXPECT_EQ(shared.share_count(), kLateReleaseItems + 2);  // the list's, and `shared`
}

TEST(LongListsTest, AnOrderByOverManyRowsSortsAcrossItsBufferParts) {
  exec::install_cypher_executor();
  testing::ExecDb db;
  // Several parts of keys and cells on each worker: the first is put aside
  // at 8,192.
  constexpr int kRows = 200'000;
  std::vector<std::string> want;
  for (int i = 1; i <= kRows; ++i) want.push_back(std::to_string((static_cast<std::int64_t>(i) * 7919) % 200'003));
  std::ranges::sort(want);
  const auto rows = testing::statement_rows(
      db.db(), "WITH range(1, 200000) AS l UNWIND l AS i WITH toString((i * 7919) % 200003) AS s, i ORDER BY s RETURN s, i");
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0].as_string(), want[i]) << "row " << i;
    ASSERT_EQ(std::to_string((rows[i][1].as_int() * 7919) % 200'003), want[i]) << "row " << i;
  }
  const auto page = testing::statement_rows(
      db.db(), "UNWIND range(1, 200000) AS i WITH toString((i * 7919) % 200003) AS s ORDER BY s DESC SKIP 70000 LIMIT 3 "
      "RETURN s");
  ASSERT_EQ(page.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(page[i][0].as_string(), want[want.size() - 1 - 70000 - i]);
}

}  // namespace
}  // namespace qdb
