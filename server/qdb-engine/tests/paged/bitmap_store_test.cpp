#include "paged/bitmap_store.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "structs_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::outcome;
using testing::StoreHarness;
using Bytes = std::vector<std::uint8_t>;

BitmapStoreSet open_set(const PageView& view, StoreKind kind = StoreKind::LabelBitmap) {
  auto s = BitmapStoreSet::open(view, kind);
  EXPECT_TRUE(s) << s.error().to_string();
  return std::move(s).value();
}

// One flush of a set: freeze, `during` on the live set, write the copy,
// publish, finish. Whether it succeeded.
bool flush_set(StoreHarness& h, BitmapStoreSet& live, const std::function<void()>& during = {}) {
  EXPECT_TRUE(live.begin_flush());
  BitmapStoreSet copy = live.flush_copy();
  const auto changes = live.frozen();
  if (during) during();
  auto r = h.flush([&](GenerationBuilder& b) -> Result<> {
    QDB_TRY(write_bitmap_stores(copy, b, *changes));
    return {};
  });
  live.finish_flush(&copy, r.has_value());
  return r.has_value();
}

std::vector<std::uint64_t> walk(const BitmapStoreSet& s, const PageView& view, std::uint32_t token,
                                std::optional<EngineError>* error = nullptr) {
  BitmapCursor c = s.cursor(view, token);
  std::vector<std::uint64_t> out;
  while (auto id = c.next()) out.push_back(*id);
  if (error != nullptr) {
    *error = c.error();
  } else {
    EXPECT_FALSE(c.error()) << c.error()->to_string();
  }
  return out;
}

// The same walk a slice at a time.
std::vector<std::uint64_t> walk_slices(const BitmapStoreSet& s, const PageView& view, std::uint32_t token) {
  BitmapCursor c = s.cursor(view, token);
  std::vector<std::uint64_t> out;
  for (auto ids = c.next_slice(); !ids.empty(); ids = c.next_slice()) out.insert(out.end(), ids.begin(), ids.end());
  EXPECT_FALSE(c.error()) << c.error()->to_string();
  return out;
}

// The same walk as bounded cursors over the id ranges between ascending
// cuts (multiples of kBitmapCursorSlice), joined in order.
std::vector<std::uint64_t> walk_ranges(const BitmapStoreSet& s, const PageView& view, std::uint32_t token,
                                       const std::vector<std::uint64_t>& cuts) {
  const BitmapCursor whole = s.cursor(view, token);
  std::vector<std::uint64_t> out;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::uint64_t end = i < cuts.size() ? cuts[i] : UINT64_MAX;
    BitmapCursor c = whole.bounded(first, end);
    for (auto ids = c.next_slice(); !ids.empty(); ids = c.next_slice()) {
      for (const std::uint64_t id : ids) {
        EXPECT_TRUE(id >= first && id < end) << id << " outside [" << first << ", " << end << ")";
        out.push_back(id);
      }
    }
    EXPECT_FALSE(c.error()) << c.error()->to_string();
    first = end;
  }
  return out;
}

// The group payload of a token's group g.
Bytes group_bytes(StoreHarness& h, const BitmapStoreSet& s, std::uint32_t token, std::uint64_t g) {
  auto page = PageStore::locate_page(h.view(), s.stores().at(token), g);
  EXPECT_TRUE(page && *page);
  const auto p = *ExtentHeader::parse(**page);
  return Bytes(p.begin(), p.end());
}

TEST(BitmapStores, RandomOperationsMatchAModel) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  StoreHarness h(256);
  BitmapStoreSet set = open_set(h.view(), StoreKind::TypeBitmap);
  std::map<std::uint32_t, std::set<std::uint64_t>> model, published;
  const std::uint32_t tokens[] = {0, 7, 4294967295u};
  auto base_of = [&]() -> std::uint64_t {
    switch (rng() % 4) {
      case 0: return 0;
      case 1: return kBitmapGroupIds - 40000;  // the end of group 0 and the start of group 1
      case 2: return (rng() % 1000) << 19;
      default: return UINT64_MAX - 70000;
    }
  };
  auto change = [&](std::uint32_t token, std::uint64_t id, bool member) {
    // set_unchecked only where membership really changes, as its callers know.
    if (member != model[token].contains(id) && rng() % 8 != 0) {
      set.set_unchecked(token, id, member);
    } else {
      ASSERT_TRUE(set.set(h.view(), token, id, member));
    }
    if (member) {
      model[token].insert(id);
    } else {
      model[token].erase(id);
    }
  };
  auto step = [&] {
    const std::uint32_t token = tokens[rng() % 3];
    const std::uint64_t base = base_of();
    switch (rng() % 6) {
      case 5: {  // full words between words of every other bit: a bitset read a word at a time
        const std::uint64_t first = (base >> 15 << 15) + 64 * (rng() % 8);
        for (std::uint64_t w = 0; w < 256 && first + 64 * w + 63 >= first; ++w) {
          for (std::uint64_t b = 0; b < 64; b += w % 2 == 0 ? 1 : 2) change(token, first + 64 * w + b, true);
        }
        break;
      }
      case 0: {  // a dense range: runs, or a full container
        const std::uint64_t from = base + rng() % 40000;
        const std::uint64_t n = 1 + rng() % 5000;
        for (std::uint64_t i = 0; i < n && from + i >= from; ++i) change(token, from + i, true);
        break;
      }
      case 1: {  // many scattered values in one container: a bitset
        const std::uint64_t first = base >> 15 << 15;
        for (int i = 0; i < 3000; ++i) change(token, first + rng() % kContainerValues, true);
        break;
      }
      case 2: {  // a few: arrays
        for (int i = 0; i < 20; ++i) change(token, base + rng() % 70000, rng() % 4 != 0);
        break;
      }
      case 3: {  // clear part of what is there
        auto& ids = model[token];
        std::vector<std::uint64_t> doomed;
        for (auto it = ids.lower_bound(base); it != ids.end() && doomed.size() < 4000; ++it) {
          if (rng() % 2 == 0) doomed.push_back(*it);
        }
        for (const std::uint64_t id : doomed) change(token, id, false);
        break;
      }
      default: {  // set and clear one id before any flush
        const std::uint64_t id = base + rng() % 1000;
        change(token, id, true);
        change(token, id, false);
        break;
      }
    }
  };
  auto check = [&] {
    const PageView view = h.view();
    for (const std::uint32_t token : tokens) {
      const auto& ids = model[token];
      ASSERT_EQ(*set.token_count(view, token), ids.size()) << "token " << token;
      ASSERT_EQ(walk(set, view, token), std::vector<std::uint64_t>(ids.begin(), ids.end())) << "token " << token;
      ASSERT_EQ(walk_slices(set, view, token), std::vector<std::uint64_t>(ids.begin(), ids.end())) << "token " << token;
      // Cuts inside and at the ends of groups and containers, some equal
      // (an empty range), the last near the top of the id space.
      std::vector<std::uint64_t> cuts;
      for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
        cuts.push_back((base_of() + rng() % 70000) / kBitmapCursorSlice * kBitmapCursorSlice);
      }
      if (rng() % 2 == 0) cuts.push_back(kBitmapGroupIds);
      if (!cuts.empty() && rng() % 3 == 0) cuts.push_back(cuts.front());
      std::ranges::sort(cuts);
      ASSERT_EQ(walk_ranges(set, view, token, cuts), std::vector<std::uint64_t>(ids.begin(), ids.end()))
          << "token " << token << " over " << cuts.size() << " cuts";
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t id = i % 2 == 0 && !ids.empty() ? *std::next(ids.begin(), static_cast<long>(rng() % ids.size()))
                                                            : base_of() + rng() % 70000;
        ASSERT_EQ(*set.contains(view, token, id), ids.contains(id)) << "token " << token << " id " << id;
      }
    }
  };
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int ops = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < ops; ++i) step();
    check();
    switch (rng() % 4) {
      case 0: {
        const auto frozen = model;
        ASSERT_TRUE(flush_set(h, set, [&] { step(); }));
        published = frozen;
        break;
      }
      case 1: {
        const auto frozen = model;
        h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
        const bool ok = flush_set(h, set, [&] { step(); });
        h.fs->clear_faults();
        if (ok) published = frozen;
        break;
      }
      case 2:
        ASSERT_TRUE(flush_set(h, set));
        published = model;
        h.reopen(rng() % 2 == 0);
        set = open_set(h.view(), StoreKind::TypeBitmap);
        break;
      default:
        h.reopen(true);
        set = open_set(h.view(), StoreKind::TypeBitmap);
        model = published;
        break;
    }
    check();
  }
}

// A group holding one container of each form the writer picks, and the
// form boundaries: written through the store, pinned byte for byte.
TEST(BitmapStores, GoldenGroupOfEveryForm) {
  StoreHarness h;
  BitmapStoreSet set = open_set(h.view());
  auto add = [&](std::uint64_t id) { set.set_unchecked(5, id, true); };
  const std::uint64_t c = kContainerValues;
  for (std::uint64_t v = 0; v < 4096; v += 2) add(0 * c + v);         // 2048 apart: array
  for (std::uint64_t v = 0; v < 4098; v += 2) add(1 * c + v);         // 2049 apart: bitset
  for (std::uint64_t v = 0; v < c; ++v) add(2 * c + v);               // everything: one run
  for (std::uint64_t v : {10, 20, 30}) {                              // 100 values, 3 runs: runs
    for (std::uint64_t i = 0; i < (v == 30 ? 34u : 33u); ++i) add(3 * c + v * 100 + i);
  }
  for (std::uint64_t v = 40; v < 90; ++v) add(4 * c + v);             // across bits 63 and 64: one run
  add(5 * c + 7);                                                     // a lone value: array
  add(15 * c + 32767);                                                // the last value of the group
  ASSERT_TRUE(flush_set(h, set));
  const Bytes group = group_bytes(h, set, 5, 0);
  testing::expect_golden("bitmap_group_forms.bin", group);
  struct Expect {
    std::size_t index;
    ContainerForm form;
    std::uint32_t cardinality;
    std::size_t body;
  };
  const Expect expect[] = {
      {0, ContainerForm::Array, 2048, 4096},  {1, ContainerForm::Bitset, 2049, 4096},
      {2, ContainerForm::Runs, 32768, 6},     {3, ContainerForm::Runs, 100, 14},
      {4, ContainerForm::Runs, 50, 6},        {5, ContainerForm::Array, 1, 2},
      {15, ContainerForm::Array, 1, 2},
  };
  const Bytes golden = testing::read_golden("bitmap_group_forms.bin");
  auto parsed = BitmapGroup::parse(golden);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  for (const Expect& e : expect) {
    SCOPED_TRACE(e.index);
    const auto& ct = parsed->container(e.index);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->form, e.form);
    EXPECT_EQ(ct->cardinality, e.cardinality);
    EXPECT_EQ(ct->body.size(), e.body);
  }
  EXPECT_EQ(parsed->non_empty(), 7u);
  EXPECT_FALSE(parsed->container(6));
  EXPECT_EQ(parsed->cardinality(), 2048u + 2049 + 32768 + 100 + 50 + 1 + 1);
  EXPECT_EQ(load_u16(PageStore::locate_page(h.view(), set.stores().at(5), 0)->value().head()->data() + 6), 7);
  EXPECT_TRUE(parsed->test(15, 32767));
  EXPECT_TRUE(parsed->test(3, 3033));
  EXPECT_FALSE(parsed->test(3, 2033));
  EXPECT_EQ(walk(set, h.view(), 5).size(), parsed->cardinality());
}

// Stored groups no writer makes: each reader refuses them as corrupt,
// including values of 32768 or more, which would reach past a container.
TEST(BitmapStores, DamagedGroupsAreRefused) {
  auto group = [](std::size_t index, const Bytes& container) {
    Bytes p(kGroupHeader);
    for (std::size_t i = 0; i <= kGroupContainers; ++i) store_u32(p.data() + 4 * i, i > index ? container.size() : 0);
    p.insert(p.end(), container.begin(), container.end());
    return p;
  };
  auto container = [](std::uint8_t form, std::uint32_t card, const std::vector<std::uint16_t>& body) {
    Bytes c(kContainerHeader);
    c[0] = form;
    store_u32(c.data() + 1, card);
    for (const std::uint16_t v : body) {
      c.push_back(static_cast<std::uint8_t>(v));
      c.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return c;
  };
  Bytes offsets_down = group(0, container(0, 1, {3}));
  store_u32(offsets_down.data(), 7);
  store_u32(offsets_down.data() + 4, 2);
  Bytes runs_short = container(2, 1, {});
  runs_short.push_back(0);
  Bytes offsets_wrap = group(0, container(0, 1, {3}));
  store_u32(offsets_wrap.data() + 4 * 16, 0xFFFFFFFF);
  for (std::size_t i = 1; i < 16; ++i) store_u32(offsets_wrap.data() + 4 * i, 0xFFFFFFF0);
  Bytes bitset = container(1, 32769, {});
  bitset.resize(kContainerHeader + kBitsetBytes);
  struct Case {
    std::string name;  // golden fixture, when the case is one
    Bytes payload;
    std::string_view error;
  };
  const Case cases[] = {
      {"", Bytes(67, 0), "bitmap group is truncated"},
      {"", offsets_down, "bitmap group offsets are invalid"},
      {"", offsets_wrap, "bitmap group offsets are invalid"},
      {"", group(0, Bytes{0, 1, 0, 0}), "bitmap container is truncated"},
      {"", group(0, container(3, 1, {0})), "bitmap container form 3 is malformed"},
      {"", group(0, bitset), "bitmap container form 1 is malformed"},
      {"", group(0, runs_short), "bitmap container form 2 is malformed"},  // 7 bytes needed
      {"", group(0, container(0, 2, {1})), "bitmap container form 0 is malformed"},
      {"bitmap_group_array_32768.bin", group(0, container(0, 3, {1, 2, 32768})), "bitmap container form 0 is malformed"},
      {"bitmap_group_runs_40000.bin", group(0, container(2, 10, {1, 39990, 40000})), "bitmap container form 2 is malformed"},
      {"bitmap_group_runs_backwards.bin", group(0, container(2, 10, {1, 50, 40})), "bitmap container form 2 is malformed"},
      {"", group(0, container(2, 1, {1, 32767, 32767})), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.error) + " " + c.name);
    if (!c.name.empty()) testing::expect_golden(c.name, c.payload);
    EXPECT_EQ(outcome(BitmapGroup::parse(c.payload)), c.error);
    StoreHarness h;
    h.plant(StoreKind::LabelBitmap, "1", 0, c.payload);
    BitmapStoreSet set = open_set(h.view());
    // Twice: the second test reads what the first noted of the group.
    EXPECT_EQ(outcome(set.contains(h.view(), 1, 32767)), c.error);
    EXPECT_EQ(outcome(set.contains(h.view(), 1, 32767)), c.error);
    EXPECT_EQ(outcome(set.token_count(h.view(), 1)), c.error);
    std::optional<EngineError> error;
    walk(set, h.view(), 1, &error);
    EXPECT_EQ(error ? error->text() : "ok", c.error);
    set.set_unchecked(1, 5, true);  // the writer must rebuild container 0
    EXPECT_EQ(flush_set(h, set), c.error == "ok");
  }
}

// Membership tests of stored groups, repeated so that later ones read what
// earlier ones noted of each group, against the parsed group: containers of
// every form on the head, on a continuation and across pages, and an older
// generation still read after a newer one rewrote its groups.
TEST(BitmapStores, RepeatedTestsMatchTheParsedGroup) {
  StoreHarness h;
  BitmapStoreSet set = open_set(h.view());
  std::mt19937_64 rng(11);
  const std::uint64_t c = kContainerValues;
  std::set<std::uint64_t> ids;
  for (const std::uint64_t g : {0ull, 3ull}) {
    for (std::uint64_t i = 0; i < kGroupContainers; ++i) {
      const std::uint64_t base = (g << 19) + i * c;
      switch ((i + g) % 4) {
        case 0:  // a bitset: 4101 bytes, so most of them straddle a page end
          for (int k = 0; k < 9000; ++k) ids.insert(base + rng() % c);
          break;
        case 1:  // an array of about 1500 values
          for (int k = 0; k < 1500; ++k) ids.insert(base + rng() % c);
          break;
        case 2:  // runs: 30 of 40 values
          for (std::uint64_t r = 0; r < 30; ++r) {
            for (std::uint64_t v = 0; v < 40; ++v) ids.insert(base + r * 1000 + i * 10 + v);
          }
          break;
        default:  // the ends of the container alone
          ids.insert(base);
          ids.insert(base + c - 1);
          break;
      }
    }
  }
  for (const std::uint64_t id : ids) set.set_unchecked(7, id, true);
  ASSERT_TRUE(flush_set(h, set));
  auto check = [&](const PageView& view, std::uint64_t g, const BitmapGroup& group) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < kGroupContainers; ++i) {
        for (std::uint32_t v = 0; v < c; v += 1 + static_cast<std::uint32_t>(rng() % 5)) {
          const std::uint64_t id = (g << 19) + i * c + v;
          ASSERT_EQ(*set.contains(view, 7, id), group.test(i, v)) << "group " << g << " id " << id;
        }
        ASSERT_EQ(*set.contains(view, 7, (g << 19) + i * c + c - 1), group.test(i, c - 1));
      }
    }
  };
  const PageView old_view = h.view();
  const Bytes old0 = group_bytes(h, set, 7, 0);
  const BitmapGroup old_group = BitmapGroup::parse(old0).value();
  ASSERT_GE(PageStore::locate_page(old_view, set.stores().at(7), 0)->value().page_count(), 4u);
  check(old_view, 0, old_group);
  const Bytes group3 = group_bytes(h, set, 7, 3);
  check(old_view, 3, BitmapGroup::parse(group3).value());
  EXPECT_FALSE(*set.contains(old_view, 7, 1ull << 19));  // no such group
  // Emptying container 1 moves every later container.
  for (std::uint64_t v = 0; v < c; ++v) {
    if (old_group.test(1, static_cast<std::uint32_t>(v))) set.set_unchecked(7, c + v, false);
  }
  ASSERT_TRUE(flush_set(h, set));
  const Bytes new0 = group_bytes(h, set, 7, 0);
  ASSERT_NE(new0, old0);
  check(h.view(), 0, BitmapGroup::parse(new0).value());
  check(old_view, 0, old_group);
}

TEST(BitmapStores, GroupsAndContainers) {
  StoreHarness h;
  BitmapStoreSet set = open_set(h.view(), StoreKind::FreeSlots);
  for (const std::uint64_t id : {32767ull, 32768ull, 524287ull, 524288ull}) set.set_unchecked(0, id, true);
  set.set_unchecked(0, 100, true);
  set.set_unchecked(0, 100, false);  // one entry, not a member
  ASSERT_TRUE(flush_set(h, set));
  const std::uint32_t store = set.stores().at(0);
  EXPECT_EQ(h.view().generation->find_store(store)->name, "0");
  EXPECT_TRUE(*PageStore::locate_page(h.view(), store, 0));
  EXPECT_TRUE(*PageStore::locate_page(h.view(), store, 1));
  const auto g0 = BitmapGroup::parse(group_bytes(h, set, 0, 0)).value();
  EXPECT_TRUE(g0.container(0) && g0.container(1) && g0.container(15));
  EXPECT_EQ(g0.non_empty(), 3u);
  EXPECT_EQ(walk(set, h.view(), 0), (std::vector<std::uint64_t>{32767, 32768, 524287, 524288}));
  // An emptied container leaves equal offsets; an emptied group goes.
  set.set_unchecked(0, 32768, false);
  set.set_unchecked(0, 524288, false);
  ASSERT_TRUE(flush_set(h, set));
  const Bytes p = group_bytes(h, set, 0, 0);
  EXPECT_EQ(load_u32(p.data() + 4), load_u32(p.data() + 8));
  EXPECT_FALSE(*PageStore::locate_page(h.view(), store, 1));
  EXPECT_EQ(*set.token_count(h.view(), 0), 2u);
  // A count merged back by a failed flush equals the count before it.
  set.set_unchecked(0, 9, true);
  h.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC));
  EXPECT_FALSE(flush_set(h, set, [&] { set.set_unchecked(0, 9, false); }));
  h.fs->clear_faults();
  EXPECT_EQ(*set.token_count(h.view(), 0), 2u);
  EXPECT_FALSE(*set.contains(h.view(), 0, 9));  // the newer change wins
  ASSERT_TRUE(set.begin_flush());
  EXPECT_EQ(outcome(set.begin_flush()), "a flush of this store is already running");
}

TEST(BitmapStores, StoreNames) {
  {
    StoreHarness h;
    auto wrong = BitmapStoreSet::open(h.view(), StoreKind::Blobs);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), EngineError::Kind::Query);
    EXPECT_EQ(wrong.error().text(), "Blobs is not a bitmap store");
  }
  struct Case {
    std::vector<std::string> names;
    std::string_view error;
    std::uint32_t token;
  };
  const Case cases[] = {
      {{"+5"}, "ok", 5},
      {{"005"}, "ok", 5},
      {{"4294967295"}, "ok", 4294967295u},
      {{"+5", "005"}, "token 5 has two bitmap stores", 5},
      {{"5a"}, "bitmap store name 5a is not a token id", 0},
      {{"+"}, "bitmap store name + is not a token id", 0},
      {{"-1"}, "bitmap store name -1 is not a token id", 0},
      {{""}, "bitmap store name  is not a token id", 0},
      {{"4294967296"}, "bitmap store name 4294967296 is not a token id", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    StoreHarness h;
    ASSERT_TRUE(h.flush([&](GenerationBuilder& b) -> Result<> {
      for (const auto& n : c.names) QDB_TRY(b.add_named(StoreKind::TypeBitmap, n));
      QDB_TRY(b.add_named(StoreKind::LabelBitmap, "x"));  // another family's stores are not looked at
      return {};
    }));
    auto set = BitmapStoreSet::open(h.view(), StoreKind::TypeBitmap);
    EXPECT_EQ(outcome(set), c.error);
    if (set) {
      EXPECT_TRUE(set->stores().contains(c.token));
    }
  }
}

}  // namespace
}  // namespace qdb
