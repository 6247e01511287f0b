// The set and counting functions against a plain model (linear scans with
// Value::identical) on seeded random lists, large enough that the hash
// tables grow several times, of elements that look alike across kinds.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query/apoc/apoc_functions.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// One in five elements is a float, one a string and one a one-element list; the remaining two in
// five are integers. All are built from the same k, so k = 7 may come out as 7.0, "7", [7] or 7. A
// small range makes repeats frequent.
Value random_element(std::mt19937_64& rng, std::uint64_t range) {
  const std::uint64_t k = rng() % range;
  switch (rng() % 5) {
    case 0: return Value::float64(static_cast<double>(k));
    case 1: return Value::string(std::to_string(k));
    case 2: return Value::list({Value::integer(static_cast<std::int64_t>(k))});
    default: return Value::integer(static_cast<std::int64_t>(k));
  }
}

bool model_has(const std::vector<Value>& xs, const Value& v) {
  for (const Value& x : xs) {
    if (Value::identical(x, v)) return true;
  }
  return false;
}

// Keeps the first occurrence and the input order, so [3, 1, 3] gives [3, 1]. The expected lists
// below inherit that order.
std::vector<Value> model_distinct(const std::vector<Value>& xs) {
  std::vector<Value> out;
  for (const Value& x : xs) {
    if (!model_has(out, x)) out.push_back(x);
  }
  return out;
}

// A failed call is recorded and becomes null, so the remaining cases still run.
Value call(std::string_view name, std::vector<Value> args) {
  auto r = call_apoc_function(name, name, std::move(args));
  EXPECT_TRUE(r) << name << ": " << r.error().text();
  return r ? std::move(*r) : Value::null();
}

TEST(ApocSetsModel, AgreeWithLinearScans) {
  const std::uint64_t seed = testing::test_seed();
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 6; ++round) {
    const std::size_t na = rng() % 3000;
    const std::size_t nb = rng() % 3000;
    // The 1 + keeps range above zero, because random_element takes a remainder by it. The sizes
    // above may be zero, so empty lists can occur.
    const std::uint64_t range = 1 + rng() % 4000;
    std::vector<Value> a, b;
    for (std::size_t i = 0; i < na; ++i) a.push_back(random_element(rng, range));
    for (std::size_t i = 0; i < nb; ++i) b.push_back(random_element(rng, range));
    const Value la = Value::list(a);
    const Value lb = Value::list(b);

    std::vector<Value> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const std::vector<Value> da = model_distinct(a);
    const std::vector<Value> db = model_distinct(b);
    std::vector<Value> inter, sub, disj, removed, dups;
    // With a = [1, 2, 2, 3] and b = [2, 4], da is [1, 2, 3], inter becomes [2] and sub [1, 3];
    // disj then ends as [1, 3, 4].
    for (const Value& x : da) (model_has(b, x) ? inter : sub).push_back(x);
    disj = sub;
    for (const Value& x : db) {
      if (!model_has(a, x)) disj.push_back(x);
    }
    // Walks a, not da, so repeats survive: [1, 1, 2] without [2] is [1, 1], while sub holds [1].
    for (const Value& x : a) {
      if (!model_has(b, x)) removed.push_back(x);
    }
    for (const Value& x : da) {
      std::int64_t n = 0;
      // The count includes x itself, hence the threshold of two.
      for (const Value& y : a) n += Value::identical(x, y);
      if (n >= 2) dups.push_back(x);
    }

    const struct {
      std::string_view name;
      std::vector<Value> args;
      std::vector<Value> want;
    } cases[] = {
        {"apoc.coll.union", {la, lb}, model_distinct(both)},
        {"apoc.coll.intersection", {la, lb}, inter},
        {"apoc.coll.subtract", {la, lb}, sub},
        {"apoc.coll.disjunction", {la, lb}, disj},
        {"apoc.coll.removeall", {la, lb}, removed},
        {"apoc.coll.toset", {la}, da},
        {"apoc.coll.duplicates", {la}, dups},
    };
    for (const auto& c : cases) {
      const Value got = call(c.name, c.args);
      EXPECT_TRUE(Value::identical(got, Value::list(c.want))) << c.name << " seed " << seed << " round " << round;
    }
    // Stays true for an empty b.
    bool contains_all = true;
    for (const Value& x : b) contains_all = contains_all && model_has(a, x);
    EXPECT_TRUE(Value::identical(call("apoc.coll.containsall", {la, lb}), Value::boolean(contains_all)))
        << "seed " << seed;
    // A list and its reverse hold the same multiset; dropping one element breaks it.
    std::vector<Value> rev(a.rbegin(), a.rend());
    EXPECT_TRUE(Value::identical(call("apoc.coll.isequalcollection", {la, Value::list(rev)}), Value::boolean(true)));
    // pop_back on an empty vector is undefined.
    if (!rev.empty()) {
      rev.pop_back();
      // Generated strings hold only digits, so this one cannot match, and the length stays equal:
      // a comparison of sizes alone would not notice the change.
      rev.push_back(Value::string("not an element"));
      EXPECT_TRUE(Value::identical(call("apoc.coll.isequalcollection", {la, Value::list(rev)}), Value::boolean(false)));
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
