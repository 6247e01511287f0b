#include "paged/page_tree.h"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "paged/files.h"
#include "util/thread_owned.h"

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

Result<> check_level(std::uint8_t level) {
  if (level > kMaxTreeLevels) return Unexpected(corrupt("page tree has {} levels, at most {} fit", level, kMaxTreeLevels));
  return {};
}

// A check that a page is a map page of the expected level.
Result<> check_map_page(const PageBuf& page, std::uint8_t level) {
  const PageHeader h = QDB_TRY(PageHeader::read_fields(page.span()));
  if (h.kind != PageKind::Map || h.index != level) {
    return Unexpected(corrupt("page tree expected a level-{} map page, found {} level {}", level,
                              page_kind_name(h.kind), h.index));
  }
  return {};
}

// A map page after checking it is one of the expected level.
Result<Page> checked_map_page(const PageView& view, CacheClass cls, const PageRef& ref, std::uint8_t level) {
  Page page = QDB_TRY(PageStore::read_page(view, cls, ref.loc, ref.checksum));
  QDB_TRY(check_map_page(*page, level));
  return page;
}

// Entry i of a checked map page of `level`. Only level-1 entries name runs;
// the run bits mean nothing above level 1.
PageRef map_entry(const PageBuf& page, std::size_t i, std::uint8_t level) {
  PageRef e = PageRef::decode(page.data() + kPageHeaderSize + PageRef::kEncodedSize * i);
  if (level > 1) e.extra_pages = 0;
  return e;
}

Result<PageRef> checked_map_entry(const PageBuf& page, std::size_t i, std::uint8_t level) {
  QDB_TRY(check_map_page(page, level));
  return map_entry(page, i, level);
}

// Entry i of the level-`level` map page that `ref` names. A cached map page
// is read where it lies, without taking a reference: every walk of a tree
// passes its root, and a shared count there would be written by every thread.
Result<PageRef> map_entry_at(const PageView& view, CacheClass cls, const PageRef& ref, std::uint8_t level,
                             std::size_t i) {
  std::optional<Result<PageRef>> found;
  view.cache->peek({ref.loc.pack, ref.loc.page, view.cache_id}, [&](const PageBuf& page) {
    if (stored_checksum(page) != ref.checksum) {
      found.emplace(Unexpected(corrupt("cached page {} does not carry the expected checksum", ref.loc)));
    } else {
      found.emplace(checked_map_entry(page, i, level));
    }
  });
  if (found) return std::move(*found);
  const Page map = QDB_TRY(PageStore::load_page(view, cls, ref.loc, ref.checksum));
  return checked_map_entry(*map, i, level);
}

// Whether entry i is empty, without decoding it (pack 0 marks an empty entry).
bool map_entry_empty(const PageBuf& page, std::size_t i) {
  std::uint32_t pack;
  std::memcpy(&pack, page.data() + kPageHeaderSize + PageRef::kEncodedSize * i, 4);
  return pack == 0;
}

Result<> check_run(const PageRun& run) {
  if (run.empty() || run.size() > kMaxRunPages) {
    return Unexpected(query_error("a page run must hold 1 to {} pages, not {}", kMaxRunPages, run.size()));
  }
  return {};
}

// Seals and appends a map page; an empty entry when it would have no entry.
Result<PageRef> write_map(PageTreeWriter& w, std::uint8_t level, const MapEntries& entries, PageTreeRoot& counters) {
  bool any = false;
  for (const auto& e : entries) any = any || !e.empty();
  if (!any) return PageRef{};
  Page page = PageTree::make_map_page(w.store, level, w.watermark, entries);
  const PageLoc loc = QDB_TRY(w.sink.append_page(page));
  ++counters.map_pages;
  return PageRef{loc, stored_checksum(*page), 0};
}

// A thread's recent lookups by tree and page. A root's checksum covers every
// map page under it (each entry carries its child's checksum), and the cache
// id confines pack numbers to one store, so a root seen again answers as its
// walk did; an entry holds no page and no generation. Walks that fail are
// not kept.
struct RecentLookup {
  std::uint32_t cache_id = 0;  // 0: unused, ids start at 1
  std::uint8_t level = 0;
  PageLoc root;
  std::uint64_t checksum = 0;
  std::uint64_t page = 0;
  PageRef found;  // empty when the page is absent

  bool is(const PageView& view, const PageRef& r, std::uint8_t l, std::uint64_t p) const {
    return page == p && root == r.loc && checksum == r.checksum && cache_id == view.cache_id && level == l;
  }
};
// 56 KiB, allocated for the threads that look pages up: enough for the
// chunks of a million records to stay apart.
constexpr std::size_t kRecentLookups = 1024;
constinit thread_local ThreadOwned<std::array<RecentLookup, kRecentLookups>> recent_lookups;

// Neighbouring pages of a tree take neighbouring slots.
RecentLookup& recent_lookup_slot(const PageRef& root, std::uint64_t page) {
  const std::uint64_t tree = (std::uint64_t{root.loc.pack} << 32 | root.loc.page) * 0x9E3779B97F4A7C15ULL;
  return (*recent_lookups)[((tree >> 40) + page) % kRecentLookups];
}

}  // namespace

std::uint64_t PageTree::entry_span(std::uint8_t level) { return kPowers[level - 1]; }

std::uint8_t PageTree::required_level(std::uint64_t highest) {
  std::uint8_t level = 1;
  while (level < kMaxTreeLevels && highest >= kPowers[level]) ++level;
  return level;
}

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
  const Page page = QDB_TRY(checked_map_page(view, cls, ref, level));
  MapEntries entries;
  for (std::size_t i = 0; i < kMapEntries; ++i) entries[i] = map_entry(*page, i, level);
  return entries;
}

// Readers decode only the entries they follow: a lookup touches one entry
// per level, not the page's 510.
Result<std::optional<PageRef>> PageTree::lookup(const PageView& view, CacheClass cls, const PageRef& root,
                                                std::uint8_t level, std::uint64_t page) {
  QDB_TRY(check_level(level));
  if (level == 0 || page >= kPowers[level]) return std::optional<PageRef>{};
  RecentLookup& recent = recent_lookup_slot(root, page);
  if (recent.is(view, root, level, page)) {
    if (recent.found.empty()) return std::optional<PageRef>{};
    return std::optional<PageRef>(recent.found);
  }
  PageRef ref = root;
  for (std::uint8_t l = level; l >= 1 && !ref.empty(); --l) {
    ref = QDB_TRY(map_entry_at(view, cls, ref, l, (page / kPowers[l - 1]) % kMapEntries));
  }
  recent = RecentLookup{view.cache_id, level, root.loc, root.checksum, page, ref};
  if (ref.empty()) return std::optional<PageRef>{};
  return std::optional<PageRef>(ref);
}

Result<WalkStep> PageTree::visit_from(const PageView& view, CacheClass cls, const PageRef& entry, std::uint8_t level,
                                      std::uint64_t base, std::uint64_t from, const Visitor& visitor) {
  QDB_TRY(check_level(level));
  if (level == 0) return WalkStep::Continue;
  const Page map = QDB_TRY(checked_map_page(view, cls, entry, level));
  const std::uint64_t span = kPowers[level - 1];
  std::uint64_t i = 0;
  if (from > base) {
    i = (from - base) / span;
    if (i >= kMapEntries) return WalkStep::Continue;
  }
  for (; i < kMapEntries; ++i) {
    if (map_entry_empty(*map, i)) continue;
    const PageRef e = map_entry(*map, i, level);
    const std::uint64_t first = base + i * span;
    WalkStep step;
    if (level == 1) {
      step = QDB_TRY(visitor(first, e));
    } else {
      step = QDB_TRY(visit_from(view, cls, e, level - 1, first, from, visitor));
    }
    if (step == WalkStep::Stop) return WalkStep::Stop;
  }
  return WalkStep::Continue;
}

Result<std::optional<std::uint64_t>> PageTree::last_page(const PageView& view, CacheClass cls, const PageRef& root,
                                                         std::uint8_t level) {
  QDB_TRY(check_level(level));
  if (level == 0) return std::optional<std::uint64_t>{};
  std::uint64_t sum = 0;
  PageRef ref = root;
  for (std::uint8_t l = level; l >= 1; --l) {
    const Page map = QDB_TRY(checked_map_page(view, cls, ref, l));
    std::size_t i = kMapEntries;
    while (i > 0 && map_entry_empty(*map, i - 1)) --i;
    if (i == 0) return Unexpected(corrupt("page tree has an empty level-{} map page", l));
    sum += (i - 1) * kPowers[l - 1];
    ref = map_entry(*map, i - 1, l);
  }
  return std::optional<std::uint64_t>(sum);
}

Result<PageRef> PageTree::build_level(PageTreeWriter& writer, std::uint8_t target, const PageTreeCarry& carry,
                                      PageTreeRoot& counters) {
  if (carry.level == target) return carry.entry;
  MapEntries entries{};
  entries[0] = QDB_TRY(build_level(writer, target - 1, carry, counters));
  return write_map(writer, target, entries, counters);
}

Result<PageRef> PageTree::update_map_page(PageTreeWriter& writer, std::uint8_t level, const PageRef& old,
                                          std::uint64_t base, ChangeIt first, ChangeIt last, PageTreeRoot& counters,
                                          std::optional<PageTreeCarry> carry) {
  MapEntries entries{};
  // A carry and an old page never meet: a tree that grows clears its root,
  // and the fresh top pages have no old children.
  if (carry && carry->level == level - 1) {
    entries[0] = carry->entry;
    carry.reset();
  }
  if (!old.empty()) {
    entries = QDB_TRY(read_map_page(writer.view, writer.cls, old, level));
    writer.freed.push_back(old.loc);
    counters.map_pages = saturating_sub(counters.map_pages, 1);
  }
  if (level == 1) {
    for (ChangeIt it = first; it != last; ++it) {
      if (writer.source != nullptr) {
        QDB_TRY(writer.source->settle(it));
        if (it->second) QDB_TRY(check_run(*it->second));
      }
      PageRef& slot = entries[it->first - base];
      if (!slot.empty()) {
        for (std::uint32_t i = 0; i <= slot.extra_pages; ++i) writer.freed.push_back({slot.loc.pack, slot.loc.page + i});
        counters.data_pages = saturating_sub(counters.data_pages, std::uint64_t{slot.extra_pages} + 1);
      }
      slot = PageRef{};
      if (!it->second) continue;
      const PageRun& run = *it->second;
      const PageLoc loc = run.size() == 1 ? QDB_TRY(writer.sink.append_page(run[0])) : QDB_TRY(writer.sink.append_run(run));
      counters.data_pages += run.size();
      slot = PageRef{loc, stored_checksum(*run[0]), static_cast<std::uint16_t>(run.size() - 1)};
    }
  } else {
    const std::uint64_t span = kPowers[level - 1];
    ChangeIt it = first;
    while (it != last) {
      const std::uint64_t h = (it->first - base) / span;
      ChangeIt group_end = it;
      while (group_end != last && (group_end->first - base) / span == h) ++group_end;
      std::optional<PageTreeCarry> child_carry;
      if (h == 0) child_carry = std::exchange(carry, std::nullopt);
      entries[h] = QDB_TRY(update_map_page(writer, level - 1, entries[h], base + h * span, it, group_end, counters,
                                           child_carry));
      it = group_end;
    }
    if (carry) entries[0] = QDB_TRY(build_level(writer, level - 1, *carry, counters));
  }
  return write_map(writer, level, entries, counters);
}

Result<PageTreeRoot> PageTree::write_runs(PageTreeWriter& writer, const PageTreeRoot& tree,
                                          const PageChanges& changes) {
  QDB_TRY(check_level(tree.level));
  std::optional<std::uint64_t> highest;
  if (writer.source != nullptr) {
    highest = writer.source->highest();
  } else {
    for (const auto& [page, run] : changes) {
      if (!run) continue;
      QDB_TRY(check_run(*run));
      highest = page;
    }
  }
  PageTreeRoot out = tree;
  std::uint8_t working = tree.level;
  PageRef root = tree.root;
  std::optional<PageTreeCarry> carry;
  if (!highest) {
    if (tree.level == 0) return out;
  } else {
    if (*highest > kMaxLogicalPage) return Unexpected(corrupt("page number {} is out of range", *highest));
    const std::uint8_t needed = required_level(*highest);
    if (working == 0) working = needed;
    if (working < needed) {
      if (!root.empty()) carry = PageTreeCarry{working, root};
      root = PageRef{};
      working = needed;
    }
  }
  // Only removals can lie beyond the tree's reach, and they remove nothing.
  const auto end = working == kMaxTreeLevels ? changes.end() : changes.lower_bound(kPowers[working]);
  const PageRef new_root = QDB_TRY(update_map_page(writer, working, root, 0, changes.begin(), end, out, carry));
  out.root = new_root;
  out.level = new_root.empty() ? 0 : working;
  return out;
}

}  // namespace qdb
