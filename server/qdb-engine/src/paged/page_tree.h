// page_tree.h: the page tree of a store, a radix tree of map pages with a
// fan-out of 510 and 1 to 7 levels that maps logical page numbers (u64) to
// the physical page or run holding them. Copy-on-write: a flush rewrites only
// the map pages on the paths of changed pages and yields a new root, while
// readers of older generations keep walking the old one.
//
// Map page: page kind Map; tag = non-empty entries; store = owning store;
// index = level (1 names data pages); watermark of the writing flush; 510
// PageRef entries of 16 bytes from byte 32 on. Entry i of a level-L page
// covers 510^(L-1) logical pages.
//
// Readers may run on any thread; write_runs runs inside one flush.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "paged/generation.h"
#include "paged/pack.h"
#include "paged/page.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::size_t kMapEntries = 510;
inline constexpr std::uint8_t kMaxTreeLevels = 7;
inline constexpr std::size_t kMaxRunPages = 4096;
// 510^7 - 1: the highest page number a tree can hold.
inline constexpr std::uint64_t kMaxLogicalPage = 8974106778509999999ULL;

using MapEntries = std::array<PageRef, kMapEntries>;

// The tree of one store as its manifest entry records it. `level` is 0 exactly
// when the root is empty.
struct PageTreeRoot {
  PageRef root;
  std::uint64_t data_pages = 0;  // physical pages of every mapped run
  std::uint64_t map_pages = 0;
  std::uint8_t level = 0;
};

// One logical page's new content: a single sealed page or an extent's pages;
// none removes the page.
using PageRun = std::vector<Page>;
using PageChanges = std::map<std::uint64_t, std::optional<PageRun>>;

// A change set whose runs are still being made while the tree writer lays
// them down, so that encoding and writing overlap. The writer asks for each
// change in ascending page order, just before it reads the change's run.
class RunSource {
 public:
  virtual ~RunSource() = default;
  // The highest page that will be given a run; none when every change removes.
  virtual std::optional<std::uint64_t> highest() const = 0;
  // Puts the change's final run (or removal) in place, waiting for it as needed.
  virtual Result<> settle(PageChanges::const_iterator change) = 0;
};

// What a flush lends the tree writer: where new pages go, how old map pages
// are read, what map page headers carry, and where every replaced physical
// page is listed (it is freed when the old generation is collected). With a
// source, the runs of the change set are settled through it.
struct PageTreeWriter {
  PageSink& sink;
  const PageView& view;
  CacheClass cls;
  std::uint32_t store;
  std::uint64_t watermark;
  std::vector<PageLoc>& freed;
  RunSource* source = nullptr;
};

// An old root that a growing tree hangs under entry 0 of its new top levels.
struct PageTreeCarry {
  std::uint8_t level;
  PageRef entry;
};

enum class WalkStep : std::uint8_t { Continue, Stop };

class PageTree {
 public:
  using Visitor = std::function<Result<WalkStep>(std::uint64_t page, const PageRef& ref)>;
  using ChangeIt = PageChanges::const_iterator;

  // A map page's entries after checking it is a map page of that level.
  static Result<MapEntries> read_map_page(const PageView& view, CacheClass cls, const PageRef& ref,
                                          std::uint8_t level);
  // The reference of the page or run holding a logical page, none when absent.
  static Result<std::optional<PageRef>> lookup(const PageView& view, CacheClass cls, const PageRef& root,
                                               std::uint8_t level, std::uint64_t page);
  // Visits the mapped pages at or after `from` under the map page `entry` of
  // `level`, whose first page is `base`, in ascending order, until the
  // visitor stops or fails. Level 0 (an empty tree) visits nothing.
  static Result<WalkStep> visit_from(const PageView& view, CacheClass cls, const PageRef& entry, std::uint8_t level,
                                     std::uint64_t base, std::uint64_t from, const Visitor& visitor);
  // The highest mapped logical page, none for an empty tree.
  static Result<std::optional<std::uint64_t>> last_page(const PageView& view, CacheClass cls, const PageRef& root,
                                                        std::uint8_t level);

  // Applies a change set: appends new runs and the rewritten map pages through
  // the writer's sink (depth first, ascending, the root last), never touching
  // a written page, and grows the tree when a page lies beyond its reach.
  // Replaced pages go to the writer's freed list. On failure the old root
  // stays valid; what was appended is abandoned with the flush.
  static Result<PageTreeRoot> write_runs(PageTreeWriter& writer, const PageTreeRoot& root,
                                         const PageChanges& changes);
  // The recursive step of write_runs: the new entry for the map page `old` of
  // `level` covering pages from `base`, given the changes [first, last), all
  // inside its span. Empty when the page would have no entry left.
  static Result<PageRef> update_map_page(PageTreeWriter& writer, std::uint8_t level, const PageRef& old,
                                         std::uint64_t base, ChangeIt first, ChangeIt last, PageTreeRoot& counters,
                                         std::optional<PageTreeCarry> carry);
  // Wraps a carried root in single-entry map pages up to `target`.
  static Result<PageRef> build_level(PageTreeWriter& writer, std::uint8_t target, const PageTreeCarry& carry,
                                     PageTreeRoot& counters);

  // A sealed map page.
  static Page make_map_page(std::uint32_t store, std::uint8_t level, std::uint64_t watermark,
                            const MapEntries& entries);
  // 510^(level - 1), the pages one entry of a level covers.
  static std::uint64_t entry_span(std::uint8_t level);
  // The smallest level whose tree reaches page `highest` (at most 7).
  static std::uint8_t required_level(std::uint64_t highest);
};

}  // namespace qdb
