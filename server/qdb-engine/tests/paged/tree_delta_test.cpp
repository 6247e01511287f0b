#include <map>
#include <random>

#include <gtest/gtest.h>

#include "paged/tree_delta.h"
#include "storage/codec.h"
#include "storage/value_codec.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Model = std::map<std::string, bool, TreeKeyLess>;

// Sets the key present or removed, as the index tree's writes do.
void set(TreeDelta& d, Model& m, const std::string& k, bool present) {
  const TreeDelta::Place p = d.place(k);
  ASSERT_EQ(p.found(), m.count(k) != 0) << ::testing::PrintToString(k);
  if (p.found()) {
    d.set_present(p, present);
  } else {
    d.insert(p, k, present);
  }
  m.insert_or_assign(k, present);
}

void erase(TreeDelta& d, Model& m, const std::string& k) {
  const TreeDelta::Place p = d.place(k);
  ASSERT_EQ(p.found(), m.count(k) != 0) << ::testing::PrintToString(k);
  if (!p.found()) return;
  ASSERT_EQ(d.key(p), k);
  d.erase(p);
  m.erase(k);
}

using Entries = std::vector<std::pair<std::string, bool>>;

Entries forward(const TreeDelta& d) { return Entries(d.begin(), d.end()); }
Entries backward(const TreeDelta& d) { return Entries(d.rbegin(), d.rend()); }
Entries forward(const Model& m) { return Entries(m.begin(), m.end()); }
Entries backward(const Model& m) { return Entries(m.rbegin(), m.rend()); }

// Every walk and every bound of the delta against the model's.
void expect_same(const TreeDelta& d, const Model& m, std::span<const std::string> probes) {
  ASSERT_EQ(d.size(), m.size());
  ASSERT_EQ(d.empty(), m.empty());
  ASSERT_EQ(forward(d), forward(m));
  ASSERT_EQ(backward(d), backward(m));
  for (const std::string& k : probes) {
    const auto lo = m.lower_bound(k);
    const auto got = d.lower_bound(k);
    if (lo == m.end()) {
      ASSERT_TRUE(got == d.end()) << ::testing::PrintToString(k);
    } else {
      ASSERT_FALSE(got == d.end()) << ::testing::PrintToString(k);
      ASSERT_EQ(got.key(), lo->first) << ::testing::PrintToString(k);
      ASSERT_EQ(got.present(), lo->second);
    }
    const auto up = m.upper_bound(k);
    const auto got_up = d.upper_bound(k);
    if (up == m.end()) {
      ASSERT_TRUE(got_up == d.end()) << ::testing::PrintToString(k);
    } else {
      ASSERT_FALSE(got_up == d.end());
      ASSERT_EQ(got_up.key(), up->first) << ::testing::PrintToString(k);
    }
    ASSERT_EQ(d.contains(k), m.count(k) != 0) << ::testing::PrintToString(k);
  }
}

struct KeyMaker {
  std::mt19937_64& rng;
  // Shared stems make keys that tie in their first 16 bytes; zero and 0xff
  // bytes, prefixes of other keys, now and then a key of several leaves' bytes.
  std::string operator()() {
    static const std::array<std::string, 4> stems = {"", std::string(15, 'p'), std::string("row\0\x01", 5),
                                                     std::string(20, 'q')};
    static constexpr std::array<char, 4> bytes = {'\0', '\x01', 'a', '\xff'};
    std::string k = stems[rng() % stems.size()];
    const std::size_t n = rng() % 200 == 0 ? 20000 + rng() % 5000 : rng() % 4 == 0 ? 40 + rng() % 80 : 1 + rng() % 12;
    for (std::size_t i = 0; i < n; ++i) k.push_back(bytes[rng() % bytes.size()]);
    return k;
  }
};

// Random writes, removals and seeks, runs in key order up and down, and the
// hand-over and merge back of a flush, against a std::map with the same order.
TEST(TreeDeltaTest, AgreesWithAnOrderedMapUnderRandomChanges) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  KeyMaker key{rng};
  TreeDelta d;
  Model m;
  std::vector<std::string> probes;
  for (int round = 0; round < 6; ++round) {
    const int steps = 6000;
    for (int s = 0; s < steps; ++s) {
      const auto what = rng() % 10;
      if (what < 5) {
        const std::string k = key();
        ASSERT_NO_FATAL_FAILURE(set(d, m, k, rng() % 4 != 0));
        if (probes.size() < 300) probes.push_back(k);
      } else if (what < 8 && !m.empty()) {
        // A removal of a key held.
        auto it = m.lower_bound(key());
        const std::string k = it == m.end() ? m.begin()->first : it->first;
        ASSERT_NO_FATAL_FAILURE(erase(d, m, k));
      } else if (what == 8) {
        // A run in key order from somewhere, as a table's rows are written.
        std::string k = key();
        const bool down = rng() % 2 == 0;
        for (int i = 0; i < 300; ++i) {
          k += down ? '\x01' : 'b';
          if (down) k[k.size() - 2] = static_cast<char>(k[k.size() - 2] - 1);
          ASSERT_NO_FATAL_FAILURE(set(d, m, k, true));
        }
      } else if (!m.empty()) {
        // Removals in key order from a point, as a purge takes a table's rows.
        auto it = m.lower_bound(key());
        std::vector<std::string> run;
        for (int i = 0; i < 400 && it != m.end(); ++i, ++it) run.push_back(it->first);
        for (const std::string& k : run) ASSERT_NO_FATAL_FAILURE(erase(d, m, k));
      }
    }
    for (int i = 0; i < 200; ++i) probes.push_back(key());
    ASSERT_NO_FATAL_FAILURE(expect_same(d, m, probes));

    // The flush's hand-over: a copy and a move keep the entries; the source
    // of the move starts over empty and takes new entries.
    const TreeDelta copy = d;
    ASSERT_NO_FATAL_FAILURE(expect_same(copy, m, probes));
    TreeDelta taken = std::move(d);
    d = TreeDelta();
    ASSERT_TRUE(d.empty());
    ASSERT_TRUE(d.begin() == d.end());
    ASSERT_NO_FATAL_FAILURE(expect_same(taken, m, probes));
    Model newer;
    for (int i = 0; i < 3000; ++i) ASSERT_NO_FATAL_FAILURE(set(d, newer, key(), rng() % 2 == 0));
    // A failed flush merges the taken entries back under the newer ones.
    for (const auto& [k, present] : taken) {
      const bool added = d.emplace(k, present);
      ASSERT_EQ(added, newer.emplace(std::string(k), present).second);
    }
    m = std::move(newer);
    ASSERT_NO_FATAL_FAILURE(expect_same(d, m, probes));
  }
  // Emptied entry by entry, then filled again.
  while (!m.empty()) ASSERT_NO_FATAL_FAILURE(erase(d, m, m.begin()->first));
  ASSERT_NO_FATAL_FAILURE(expect_same(d, m, probes));
  for (int i = 0; i < 2000; ++i) ASSERT_NO_FATAL_FAILURE(set(d, m, key(), true));
  ASSERT_NO_FATAL_FAILURE(expect_same(d, m, probes));
}

// Under the encoded-values order, keys of different bytes can be one key (an
// Int and an equal Float): the entry keeps the bytes it was made with.
TEST(TreeDeltaTest, EncodedValueKeysFollowTheValueOrder) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE(seed);
  std::mt19937_64 rng(seed);
  const TreeKeyLess less{TreeKeyOrder::EncodedValues};
  auto key = [&] {
    ByteBuf b;
    const auto n = static_cast<std::int64_t>(rng() % 3000);
    switch (rng() % 3) {
      case 0: encode_value(b, Value::integer(n)); break;
      case 1: encode_value(b, Value::float64(static_cast<double>(n) / 2)); break;
      default: encode_value(b, Value::string(std::to_string(n))); break;
    }
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(rng() % 2));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  TreeDelta d(less);
  Model m(less);
  std::vector<std::string> probes;
  for (int s = 0; s < 20000; ++s) {
    const std::string k = key();
    if (rng() % 3 == 0) {
      auto it = m.find(k);
      if (it != m.end()) {
        ASSERT_NO_FATAL_FAILURE(erase(d, m, it->first));
      }
    } else {
      const TreeDelta::Place p = d.place(k);
      const auto it = m.find(k);
      ASSERT_EQ(p.found(), it != m.end());
      if (p.found()) {
        ASSERT_EQ(d.key(p), it->first);  // the first bytes stay
        d.set_present(p, false);
        it->second = false;
      } else {
        d.insert(p, k, true);
        m.emplace(k, true);
      }
    }
    if (probes.size() < 500) probes.push_back(key());
  }
  ASSERT_NO_FATAL_FAILURE(expect_same(d, m, probes));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
