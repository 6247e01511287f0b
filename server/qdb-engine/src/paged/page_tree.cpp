#include "paged/page_tree.h"

#include <utility>

#include "paged/files.h"

namespace qdb {
namespace {

constexpr std::uint64_t kPowers[8] = {
    1ULL,
    510ULL,
    260100ULL,
    132651000ULL,
    67652010000ULL,
    34502525100000ULL,
    17596287801000000ULL,
    8974106778510000000ULL,
};

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct Carry {
  std::uint8_t level;
  PageRef ref;
};

class TreeWriter {
 public:
  TreeWriter(PageSink& sink, const PageView& view, CacheClass cls, std::uint32_t store, std::uint64_t watermark,
             PageTreeState& state, std::vector<PageLoc>& freed)
      : sink_(sink), view_(view), cls_(cls), store_(store), watermark_(watermark), state_(state), freed_(freed) {}

  using It = PageChanges::const_iterator;

  Result<PageRef> update(std::uint8_t level, const PageRef& old, std::uint64_t base, It first, It last,
                         std::optional<Carry> carry) {
    MapEntries entries{};
    if (carry && carry->level == level - 1) {
      entries[0] = carry->ref;
      carry.reset();
    }
    if (!old.empty()) {
      entries = QDB_TRY(PageTree::read_map_page(view_, cls_, old, level));
      freed_.push_back(old.loc);
      state_.map_pages = saturating_sub(state_.map_pages, 1);
    }
    if (level == 1) {
      for (It it = first; it != last; ++it) {
        PageRef& slot = entries[it->first - base];
        if (!slot.empty()) {
          for (std::uint32_t i = 0; i <= slot.run; ++i) freed_.push_back({slot.loc.pack, slot.loc.page + i});
          state_.data_pages = saturating_sub(state_.data_pages, std::uint64_t{slot.run} + 1);
        }
        slot = PageRef{};
        if (!it->second) continue;
        const PageRun& run = *it->second;
        const PageLoc loc = run.size() == 1 ? QDB_TRY(sink_.append_page(run[0])) : QDB_TRY(sink_.append_run(run));
        state_.data_pages += run.size();
        slot = PageRef{loc, stored_checksum(*run[0]), static_cast<std::uint16_t>(run.size() - 1)};
      }
    } else {
      const std::uint64_t span = kPowers[level - 1];
      It it = first;
      while (it != last) {
        const std::uint64_t h = (it->first - base) / span;
        It group_end = it;
        while (group_end != last && (group_end->first - base) / span == h) ++group_end;
        std::optional<Carry> child_carry;
        if (h == 0) child_carry = std::exchange(carry, std::nullopt);
        entries[h] = QDB_TRY(update(level - 1, entries[h], base + h * span, it, group_end, child_carry));
        it = group_end;
      }
      if (carry) entries[0] = QDB_TRY(build_level(level - 1, *carry));
    }
    return write_map(level, entries);
  }

  Result<PageRef> build_level(std::uint8_t target, const Carry& carry) {
    if (carry.level == target) return carry.ref;
    MapEntries entries{};
    entries[0] = QDB_TRY(build_level(target - 1, carry));
    return write_map(target, entries);
  }

 private:
  Result<PageRef> write_map(std::uint8_t level, const MapEntries& entries) {
    bool any = false;
    for (const auto& e : entries) any = any || !e.empty();
    if (!any) return PageRef{};
    Page page = PageTree::make_map_page(store_, level, watermark_, entries);
    const PageLoc loc = QDB_TRY(sink_.append_page(page));
    ++state_.map_pages;
    return PageRef{loc, stored_checksum(*page), 0};
  }

  PageSink& sink_;
  const PageView& view_;
  CacheClass cls_;
  std::uint32_t store_;
  std::uint64_t watermark_;
  PageTreeState& state_;
  std::vector<PageLoc>& freed_;
};

Result<WalkStep> visit(const PageView& view, CacheClass cls, const PageRef& ref, std::uint8_t level,
                       std::uint64_t base, std::uint64_t from, const PageTree::Visitor& visitor) {
  const MapEntries entries = QDB_TRY(PageTree::read_map_page(view, cls, ref, level));
  const std::uint64_t span = kPowers[level - 1];
  std::uint64_t i = 0;
  if (from > base) {
    i = (from - base) / span;
    if (i >= kMapEntries) return WalkStep::Continue;
  }
  for (; i < kMapEntries; ++i) {
    const PageRef& e = entries[i];
    if (e.empty()) continue;
    const std::uint64_t first = base + i * span;
    WalkStep step;
    if (level == 1) {
      if (first < from) continue;
      step = QDB_TRY(visitor(first, e));
    } else {
      step = QDB_TRY(visit(view, cls, e, level - 1, first, from, visitor));
    }
    if (step == WalkStep::Stop) return WalkStep::Stop;
  }
  return WalkStep::Continue;
}

Result<> check_levels(std::uint8_t levels) {
  if (levels > kMaxTreeLevels) return Unexpected(corrupt("page tree has {} levels, at most {} fit", levels, kMaxTreeLevels));
  return {};
}

}  // namespace

std::uint64_t PageTree::entry_span(std::uint8_t level) { return kPowers[level - 1]; }

Page PageTree::make_map_page(std::uint32_t store, std::uint8_t level, std::uint64_t watermark,
                             const MapEntries& entries) {
  auto page = new_page();
  std::uint16_t count = 0;
  for (std::size_t i = 0; i < kMapEntries; ++i) {
    if (entries[i].empty()) continue;
    ++count;
    entries[i].encode(page->data() + kPageHeaderSize + PageRef::kEncodedSize * i);
  }
  PageHeader{PageKind::Map, kPageFormat, count, store, level, watermark, 0}.write(page->data());
  return seal_page(std::move(page));
}

Result<MapEntries> PageTree::read_map_page(const PageView& view, CacheClass cls, const PageRef& ref,
                                           std::uint8_t level) {
  Page page = QDB_TRY(PageStore::read_page(view, cls, ref.loc, ref.checksum));
  const PageHeader h = QDB_TRY(PageHeader::read_fields(page->span()));
  if (h.kind != PageKind::Map || h.index != level) {
    return Unexpected(corrupt("page tree expected a level-{} map page, found {} level {}", level,
                              page_kind_name(h.kind), h.index));
  }
  MapEntries entries;
  for (std::size_t i = 0; i < kMapEntries; ++i) {
    entries[i] = PageRef::decode(page->data() + kPageHeaderSize + PageRef::kEncodedSize * i);
    // Only level-1 entries name runs; the bits mean nothing above level 1.
    if (level > 1) entries[i].run = 0;
  }
  return entries;
}

Result<std::optional<PageRef>> PageTree::lookup(const PageView& view, CacheClass cls, const PageRef& root,
                                                std::uint8_t levels, std::uint64_t page) {
  QDB_TRY(check_levels(levels));
  if (levels == 0 || page >= kPowers[levels]) return std::optional<PageRef>{};
  PageRef ref = root;
  for (std::uint8_t level = levels; level >= 1; --level) {
    const MapEntries entries = QDB_TRY(read_map_page(view, cls, ref, level));
    ref = entries[(page / kPowers[level - 1]) % kMapEntries];
    if (ref.empty()) return std::optional<PageRef>{};
  }
  return std::optional<PageRef>(ref);
}

Result<> PageTree::walk_range(const PageView& view, CacheClass cls, const PageRef& root, std::uint8_t levels,
                              std::uint64_t start, const Visitor& visitor) {
  QDB_TRY(check_levels(levels));
  if (levels == 0) return {};
  QDB_TRY(visit(view, cls, root, levels, 0, start, visitor));
  return {};
}

Result<std::optional<std::uint64_t>> PageTree::last_page(const PageView& view, CacheClass cls, const PageRef& root,
                                                         std::uint8_t levels) {
  QDB_TRY(check_levels(levels));
  if (levels == 0) return std::optional<std::uint64_t>{};
  std::uint64_t sum = 0;
  PageRef ref = root;
  for (std::uint8_t level = levels; level >= 1; --level) {
    const MapEntries entries = QDB_TRY(read_map_page(view, cls, ref, level));
    std::size_t i = kMapEntries;
    while (i > 0 && entries[i - 1].empty()) --i;
    if (i == 0) return Unexpected(corrupt("page tree has an empty level-{} map page", level));
    sum += (i - 1) * kPowers[level - 1];
    ref = entries[i - 1];
  }
  return std::optional<std::uint64_t>(sum);
}

Result<TreeWrite> PageTree::write_runs(const PageTreeState& tree, const PageChanges& changes, PageSink& sink,
                                       const PageView& view, CacheClass cls, std::uint32_t store,
                                       std::uint64_t watermark) {
  QDB_TRY(check_levels(tree.levels));
  std::optional<std::uint64_t> highest;
  for (const auto& [page, run] : changes) {
    if (!run) continue;
    if (run->empty() || run->size() > kMaxRunPages) {
      return Unexpected(query_error("a page run must hold 1 to {} pages, not {}", kMaxRunPages, run->size()));
    }
    highest = page;
  }
  TreeWrite out;
  out.state = tree;
  std::uint8_t working = tree.levels;
  PageRef root = tree.root;
  std::optional<Carry> carry;
  if (!highest) {
    if (tree.levels == 0) return out;
  } else {
    if (*highest > kMaxLogicalPage) return Unexpected(corrupt("page number {} is out of range", *highest));
    std::uint8_t needed = 1;
    while (*highest >= kPowers[needed]) ++needed;
    if (working == 0) working = needed;
    if (working < needed) {
      if (!root.empty()) carry = Carry{working, root};
      root = PageRef{};
      working = needed;
    }
  }
  // Only removals can lie beyond the tree's reach, and they remove nothing.
  const auto end = working == kMaxTreeLevels ? changes.end() : changes.lower_bound(kPowers[working]);
  TreeWriter writer(sink, view, cls, store, watermark, out.state, out.superseded);
  const PageRef new_root = QDB_TRY(writer.update(working, root, 0, changes.begin(), end, carry));
  out.state.root = new_root;
  out.state.levels = new_root.empty() ? 0 : working;
  return out;
}

}  // namespace qdb
