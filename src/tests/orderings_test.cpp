/*
 * Checks the comparison functions that put names, rows, numbers, draw depths, legend entries and
 * query history in order. Most cases pass their input through sorted, whose stable sort makes the
 * order of equal elements part of the expected result. The natural order is tested from two sides:
 * worked keys from natural_sort_key, then random texts on which natural_compare must agree with
 * those keys.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "files/history.h"
#include "files/orderings.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// A stable sort of the texts by the test, as the views apply it.
template <class T, class Less>
std::vector<T> sorted(std::vector<T> v, Less less) {
  // An unstable sort could swap elements that compare equal, so cases with ties, such as Movie and
  // movie in the completion order, would have no single right answer.
  std::stable_sort(v.begin(), v.end(), less);
  return v;
}

using Texts = std::vector<std::string>;

// Adapts a string_view comparison to sort strings. The comparison is captured by value because the
// returned lambda outlives the parameter.
template <class Less>
auto by_text(Less less) {
  return [less](const std::string& a, const std::string& b) { return less(a, b); };
}

TEST(Orderings, TextOrders) {
  struct Case {
    const char* name;
    bool (*less)(std::string_view, std::string_view);
    Texts in, out;
  };
  // Byte order puts upper case before lower, hence Zeta before abc. The dashboard moves only the
  // exact name system to the end, so System sorts with the rest. In the timeline rows, item 7 and
  // item 007 tie and keep their input order, while Row 2 precedes Row 10 by number.
  const Case cases[] = {
      {"bytes", database_name_order, {"alpha", "Zeta", "abcd", "abc", "system"}, {"Zeta", "abc", "abcd", "alpha", "system"}},
      {"bytes empty", database_name_order, {}, {}},
      {"dashboard", dashboard_database_order, {"system", "zeta", "neo4j"}, {"neo4j", "zeta", "system"}},
      {"dashboard near names", dashboard_database_order, {"systemx", "System", "nexus"}, {"System", "nexus", "systemx"}},
      // Shorter first whatever the letters; same length by lower case, ties
      // keeping their order.
      {"completion", completion_text_less, {"Aa1", "ab", "movie", "Movie", "MATCH"}, {"ab", "Aa1", "MATCH", "movie", "Movie"}},
      {"completion ties", completion_text_less, {"Movie", "movie"}, {"Movie", "movie"}},
      {"caption keys", caption_key_order, {"name", "Name", "age"}, {"Name", "age", "name"}},
      {"timeline rows", timeline_row_order,
       {"Row 10", "Row 2", "Row 1", "row", "Row b", "row B", "item 7", "item 007"},
       {"item 7", "item 007", "row", "Row 1", "Row 2", "Row 10", "Row b", "row B"}},
      {"objective terms", objective_term_order,
       {"zeta", "Cost", "affinity", "cost", "workload", "alpha", "violations"},
       {"violations", "cost", "affinity", "workload", "Cost", "alpha", "zeta"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sorted(c.in, by_text(c.less)), c.out) << c.name;
}

TEST(Orderings, NaturalKeys) {
  using Key = std::vector<std::pair<std::string, std::uint64_t>>;
  // A key is a list of pairs, each a lower-cased run of text and the number after it, or 0 if none
  // follows. Leading digits get an empty text, and leading zeros vanish, so A01 and a1 share a
  // key.
  const std::pair<std::string, Key> keys[] = {
      {"", {{"", 0}}},
      {"Room 12", {{"room ", 12}}},
      {"a1b", {{"a", 1}, {"b", 0}}},
      {"A01", {{"a", 1}}},
      {"\u00c9TAGE 3x", {{"\u00e9tage ", 3}, {"x", 0}}},
      {"12", {{"", 12}}},
      // Too large for u64: the largest when more follows, none at the end.
      {"n99999999999999999999x", {{"n", UINT64_MAX}, {"x", 0}}},
      {"n99999999999999999999", {{"n", 0}}},
  };
  for (const auto& [text, key] : keys) EXPECT_EQ(natural_sort_key(text), key) << text;
  EXPECT_EQ(natural_compare("Lane 2", "Lane 10"), std::strong_ordering::less);
  // Equal here means equal keys, not identical strings.
  EXPECT_EQ(natural_compare("item", "Item"), std::strong_ordering::equal);
  // The key of a1 is a prefix of the key of a1b, and the shorter list comes first.
  EXPECT_EQ(natural_compare("a1", "a1b"), std::strong_ordering::less);
  EXPECT_EQ(natural_compare("b", "a9"), std::strong_ordering::greater);
  // Names match by exact case. Anything unlisted, such as Cost or the empty name, shares rank 9,
  // and objective_term_order then sorts those by their bytes.
  const std::pair<std::string_view, std::uint8_t> ranks[] = {
      {"violations", 0}, {"unassigned", 1}, {"stability", 2}, {"penalty", 3}, {"drift", 4},
      {"travel", 5},     {"cost", 6},       {"affinity", 7},  {"workload", 8}, {"Cost", 9}, {"", 9}};
  for (const auto& [name, rank] : ranks) EXPECT_EQ(objective_term_index(name), rank) << name;
}

// natural_compare walks both texts without building their keys: on seeded
// random texts it must order them exactly as their keys compare.
TEST(Orderings, NaturalCompareAgreesWithTheKeys) {
  // The pieces mix case, leading zeros, non-ASCII letters, one whose lower case has another byte
  // length, a byte that is not valid UTF-8 and a number beyond 64 bits. Adjacent digit pieces join
  // into longer numbers.
  const std::string_view parts[] = {"a", "A", "b", "0", "1", "9", " ", "\u00e9", "\u00c9", "\u0130", "\xff",
                                    "99999999999999999999"};
  const std::uint64_t seed = 20261230;
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<std::size_t> part(0, std::size(parts) - 1);
  std::uniform_int_distribution<int> length(0, 5);
  const auto text = [&] {
    std::string t;
    for (int n = length(rng); n > 0; --n) t += parts[part(rng)];
    return t;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string a = text();
    // Every seventh pair is a text with itself, so the equal result is sure to be exercised.
    const std::string b = i % 7 == 0 ? a : text();
    const auto ka = natural_sort_key(a);
    const auto kb = natural_sort_key(b);
    ASSERT_EQ(natural_compare(a, b), ka <=> kb) << "seed " << seed << ": '" << a << "' vs '" << b << "'";
  }
}

TEST(Orderings, NumberOrdersUseTheTotalOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With NaN present, plain < is not a valid ordering for a sort. The total order gives every
  // value a place: negative NaN first, positive NaN last, -0.0 before 0.0.
  const std::vector<double> in = {1.0, nan, -0.0, -inf, 0.0, -nan, inf, -2.5};
  const auto up = sorted(in, scanline_crossing_order);
  // Compared as bits because == finds NaN unequal to itself and cannot tell -0.0 from 0.0.
  const auto bits = [](const std::vector<double>& v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
  };
  EXPECT_EQ(bits(up), bits({-nan, -inf, -2.5, -0.0, 0.0, 1.0, inf, nan}));
  EXPECT_EQ(bits(sorted(in, timeline_item_order)), bits(up));
  // Depth orders draw the farthest first; equal depths keep the model's order.
  struct Drawn {
    double depth;
    int id;
  };
  const std::vector<Drawn> drawn = {{0, 1}, {2, 2}, {0, 3}, {5, 4}};
  for (auto less : {relationship_depth_order, node_depth_order}) {
    auto d = drawn;
    std::stable_sort(d.begin(), d.end(), [&](const Drawn& a, const Drawn& b) { return less(a.depth, b.depth); });
    std::vector<int> ids;
    for (const auto& x : d) ids.push_back(x.id);
    EXPECT_EQ(ids, (std::vector<int>{4, 2, 1, 3}));
  }
}

TEST(Orderings, LegendAndUnassignedGroups) {
  // Larger counts come first. The three rows with count 2 then go by name, the empty one leading.
  const std::vector<LegendRow> rows = {{"Film", 2}, {"Person", 5}, {"", 2}, {"Actor", 2}};
  EXPECT_EQ(sorted(rows, legend_label_order),
            (std::vector<LegendRow>{{"Person", 5}, {"", 2}, {"Actor", 2}, {"Film", 2}}));
  // Reasons sort by bytes, and equal reasons by their lists, so t2 alone precedes t2 with t3.
  const std::vector<UnassignedGroup> groups = {
      {"availability", {"t1"}}, {"Capacity", {"t2", "t3"}}, {"Capacity", {"t2"}}, {"Unplaced", {"t4"}}};
  EXPECT_EQ(sorted(groups, unassigned_reason_order),
            (std::vector<UnassignedGroup>{
                {"Capacity", {"t2"}}, {"Capacity", {"t2", "t3"}}, {"Unplaced", {"t4"}}, {"availability", {"t1"}}}));
}

TEST(Orderings, HistoryShowsFavouritesFirstInStoredOrder) {
  History h;
  for (const char* q : {"a", "b", "c", "d"}) h.entries.push_back(HistoryEntry{q, "", 0, false});
  const auto positions = [&] {
    std::vector<std::size_t> out;
    for (const auto& [pos, entry] : h.display_order()) {
      // display_order must point at the stored entries themselves, not at copies, so its result is
      // good only while the entries vector is not resized.
      EXPECT_EQ(entry, &h.entries[pos]);
      out.push_back(pos);
    }
    return out;
  };
  EXPECT_EQ(positions(), (std::vector<std::size_t>{0, 1, 2, 3}));
  h.entries[3].favourite = true;
  // Entry 3 was marked before entry 1, yet 1 is shown first: favourites follow their stored
  // position, not the order of marking.
  h.entries[1].favourite = true;
  EXPECT_EQ(positions(), (std::vector<std::size_t>{1, 3, 0, 2}));
  EXPECT_EQ(h.entries[0].query, "a");  // the stored history is not reordered
  h.entries.clear();
  EXPECT_TRUE(h.display_order().empty());
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
