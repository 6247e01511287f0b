// The page store's write side: generation builders, installing, garbage
// collection, manifest pruning and pack compaction.
#include <algorithm>
#include <cerrno>
#include <set>

#include "paged/files.h"
#include "text/unicode.h"

namespace qdb {
namespace {

// Builds a new generation of the page store on top of the published one, makes it current, and
// reclaims the space older ones held. A builder takes the writer lock when opened and keeps it
// until it is installed or destroyed, so one writer works at a time. Store changes append pages to
// packs, edit a private copy of the manifest and note replaced pages in a freed list. Installing
// turns that list into live counts per pack, writes the manifest, publishes the generation to
// readers and then deletes what nobody references. Compaction runs through the same builder and
// install.
constexpr std::uint64_t kMaxStoreName = 65535;

bool holds(const std::vector<std::uint32_t>& packs, std::uint32_t pack) {
  return std::find(packs.begin(), packs.end(), pack) != packs.end();
}

// Leaves out the generation number, which would differ by definition. install_generation uses this
// to see whether a builder changed anything worth a new manifest.
bool same_state(const Manifest& a, const Manifest& b) {
  return a.watermark == b.watermark && a.identity == b.identity && a.reserved == b.reserved &&
         a.features == b.features && a.stores == b.stores && a.packs == b.packs;
}

EngineError spent_error() {
  return EngineError::query("this generation builder failed earlier; its generation cannot be written or installed");
}

}  // namespace

// --- GenerationBuilder --------------------------------------------------------

GenerationBuilder::GenerationBuilder(std::shared_ptr<PageStore> store, Mutex<PageStore::WriterState>::Guard writer,
                                     std::shared_ptr<const PublishedGeneration> base, std::uint64_t watermark)
    : store_(std::move(store)), writer_(std::move(writer)), manifest_(base->manifest), base_(std::move(base)) {
  manifest_.watermark = watermark;
  view_ = store_->view_of(base_, true);
}

// A builder dropped without being installed takes its unfinished pack writes with it. The lock
// test covers a builder that was moved from: its guard has gone to the new owner, which still
// needs the writer's state.
GenerationBuilder::~GenerationBuilder() {
  if (writer_.owns_lock() && !consumed_) writer_->writer.reset();
}

// Two states refuse further work: spent_ after a failed write, and consumed_ once the builder was
// handed to install_generation or released by compact_packs.
Result<> GenerationBuilder::usable() const {
  if (spent_ || consumed_) return Unexpected(spent_error());
  return {};
}

// The reset throws away the pack writer's unfinished state, so the page locations already entered
// in manifest_ and freed_ no longer mean anything. Setting spent_ keeps them from being installed.
void GenerationBuilder::fail() {
  writer_->writer.reset();
  spent_ = true;
}

Result<std::uint32_t> GenerationBuilder::add_named(StoreKind kind, std::string_view name) {
  QDB_TRY(usable());
  if (name.size() > kMaxStoreName) return Unexpected(query_error("store name is too long"));
  // The manifest reader refuses a name that is not UTF-8; writing one would
  // leave a directory that cannot be opened again.
  if (!utf8_valid(name)) return Unexpected(query_error("store name is not UTF-8"));
  std::uint32_t& next = writer_->next_store_id;
  // Zero marks the end of the id space. When UINT32_MAX is handed out, next becomes 0 and the
  // following call is refused, so an id does not wrap round to one in use.
  if (next == 0) return Unexpected(query_error("store ids are exhausted"));
  const std::uint32_t id = next;
  next = id == UINT32_MAX ? 0 : id + 1;  // consumed even if this builder is abandoned
  StoreEntry entry;
  entry.name = std::string(name);
  entry.id = id;
  entry.kind = kind;
  // This is the number install_generation will give the manifest, because the writer lock keeps
  // another install from coming in between.
  entry.created = base_->manifest.generation + 1;
  manifest_.stores.emplace(id, std::move(entry));
  return id;
}

// Dropping an unknown store succeeds without effect. For a known one the tree is walked from its
// last root, including one this builder wrote, and its pages go to freed_; their packs lose them
// at install.
Result<> GenerationBuilder::drop_store(std::uint32_t store) {
  QDB_TRY(usable());
  auto it = manifest_.stores.find(store);
  if (it == manifest_.stores.end()) return {};
  const StoreEntry entry = std::move(it->second);
  manifest_.stores.erase(it);
  written_.erase(store);
  // A store with no levels has no tree, so there is nothing to free.
  if (entry.levels == 0) return {};
  // Pages this builder wrote are still in the pack writer's buffer.
  if (auto r = writer_->writer.write_buffer(); !r) {
    fail();
    return r;
  }
  return PageStore::collect_tree_pages(view_, PageStore::store_class(*base_, store), entry.root, entry.levels,
                                       freed_);
}

Result<> GenerationBuilder::write_store_pages(std::uint32_t store, const PageChanges& pages, RunSource* source) {
  QDB_TRY(usable());
  auto it = manifest_.stores.find(store);
  if (it == manifest_.stores.end()) return Unexpected(corrupt("flush to unknown store {}", store));
  // A reference into manifest_, so the root and counts set below are what a later write of the
  // same store starts from and what install publishes.
  StoreEntry& entry = it->second;
  PackWriter& writer = writer_->writer;
  // A second write of a store reads map pages this builder wrote; they must be
  // in the file, not only in the buffer.
  if (written_.contains(store)) {
    if (auto r = writer.write_buffer(); !r) {
      fail();
      return r;
    }
  }
  const PageTreeRoot tree{entry.root, entry.data_pages, entry.map_pages, entry.levels};
  // A failed write spends the builder, so what it added to the freed list is
  // never acted on.
  PackLaneSink sink(writer, PageStore::pack_lane(entry.kind));
  PageTreeWriter tree_writer{sink, view_, PageStore::store_class(*base_, store), store, manifest_.watermark, freed_,
                             source};
  // Writes the changed pages and the map pages above them to new places and returns the new root.
  // The entry is updated after success, so it does not point at a half-written tree.
  auto result = PageTree::write_runs(tree_writer, tree, pages);
  if (!result) {
    fail();
    return Unexpected(result.error());
  }
  entry.root = result->root;
  entry.data_pages = result->data_pages;
  entry.map_pages = result->map_pages;
  entry.levels = result->level;
  // Kept for carry_pinned, which lays these pages over the pinned list of the base generation. A
  // removed page is recorded as nullopt, so that its old handle is cleared there; a later write of
  // the same page replaces the earlier note.
  auto& written = written_[store];
  for (const auto& [page, run] : pages) {
    if (run) {
      written[page] = PageHandle(*run);
    } else {
      written[page] = std::nullopt;
    }
  }
  return {};
}

Result<std::shared_ptr<const PublishedGeneration>> GenerationBuilder::commit() {
  // The move below takes store_ into install_generation's own local. Without this copy, the end of
  // that local could drop the last reference to the store while its method is still returning.
  auto store = store_;
  return store->install_generation(std::move(*this));
}

// --- PageStore write side -----------------------------------------------------

Result<GenerationBuilder> PageStore::begin_flush(std::uint64_t watermark) { return open_builder(watermark); }

// Without a watermark, as compaction calls it, the new generation keeps the published one. The
// base is read after the lock is taken, so it stays the newest generation for the builder's whole
// life.
Result<GenerationBuilder> PageStore::open_builder(std::optional<std::uint64_t> watermark) {
  QDB_TRY(guard_->check());
  auto writer = writer_.lock();
  QDB_TRY(discard_leftovers(*writer));
  Published base = published();
  const std::uint64_t published_mark = base->manifest.watermark;
  // An equal watermark is accepted: with 120 published, 120 and 121 pass and 100 is refused.
  if (watermark && *watermark < published_mark) {
    return Unexpected(corrupt("flush watermark {} is behind the published {}", *watermark, published_mark));
  }
  return GenerationBuilder(shared_from_this(), std::move(writer), std::move(base), watermark.value_or(published_mark));
}

// Makes the pinned page lists of the next generation from those of the base plus the pages the
// builder wrote, within the pin budget. It needs b.base_ and b.written_, so it must run before
// install lets go of the base.
std::unordered_map<std::uint32_t, std::shared_ptr<const PinnedPages>> PageStore::carry_pinned(
    const GenerationBuilder& b, const Manifest& manifest) const {
  std::unordered_map<std::uint32_t, std::shared_ptr<const PinnedPages>> out;
  const std::uint64_t budget = pin_budget();
  if (budget == 0) return out;
  std::vector<const StoreEntry*> order;
  for (const auto& [id, s] : manifest.stores) order.push_back(&s);
  // Stores of the Kept class get the budget first; the stable sort leaves the order within both
  // groups as the manifest gives it.
  std::stable_sort(order.begin(), order.end(), [](const StoreEntry* a, const StoreEntry* b) {
    return (cache_class_of(a->kind) == CacheClass::Kept) > (cache_class_of(b->kind) == CacheClass::Kept);
  });
  const PublishedGeneration& base = *b.base_;
  std::uint64_t used = 0;
  for (const StoreEntry* s : order) {
    std::uint64_t bytes = 0;
    // A store that does not fit is passed over, but later ones are still tried. With a budget of
    // 100 pages and stores of 60, 50 and 40, the first and third are pinned. The two wrap tests
    // keep a huge page count from looking small.
    if (__builtin_mul_overflow(s->data_pages, kPageSize, &bytes) || used + bytes < used || used + bytes > budget) {
      continue;
    }
    std::shared_ptr<PinnedPages> list;
    if (const PinnedPages* old = base.pinned_pages(s->id)) {
      // A copy, because readers of the base generation still use the old list.
      list = std::make_shared<PinnedPages>(*old);
    } else if (base.find_store(s->id) == nullptr && cache_class_of(s->kind) <= CacheClass::Hot) {
      list = std::make_shared<PinnedPages>();
    } else {
      // A store that was in the base without a pinned list cannot start one here: the written
      // pages are all that is known, and readers take an empty slot in a pinned list to mean that
      // the page is not stored.
      continue;
    }
    bool too_sparse = false;
    if (auto w = b.written_.find(s->id); w != b.written_.end()) {
      // The list is indexed by page number, so one far page would make it huge. With 10 data pages
      // the limit is 84: page 83 may extend the list, page 84 leaves the store unpinned.
      const std::uint64_t limit = 2 * s->data_pages + 64;
      for (const auto& [page, handle] : w->second) {
        if (handle) {
          if (page >= limit) {
            too_sparse = true;
            break;
          }
          if (list->size() <= page) list->resize(page + 1);
          (*list)[page] = *handle;
        } else if (page < list->size()) {
          (*list)[page] = PageHandle();
        }
      }
    }
    if (too_sparse) continue;
    while (!list->empty() && !list->back()) list->pop_back();
    // Charged here, after the last way out, so a store given up as too sparse uses none of the
    // budget.
    used += bytes;
    out.emplace(s->id, std::move(list));
  }
  return out;
}

Result<std::shared_ptr<const PublishedGeneration>> PageStore::install_generation(GenerationBuilder&& builder) {
  GenerationBuilder b = std::move(builder);  // consumed whatever happens; the lock goes with it
  QDB_TRY(b.usable());
  // From here the destructor leaves the pack writer alone, so every later error has to go through
  // the fail lambda, which resets it.
  b.consumed_ = true;
  PackWriter& writer = b.writer_->writer;
  auto fail = [&](EngineError e) -> Unexpected {
    writer.reset();
    return Unexpected(std::move(e));
  };
  if (auto ok = guard_->check(); !ok) return fail(ok.error());

  // Must precede the accounting below: it yields the page count of the packs written to, as totals
  // and not as increments.
  auto written = writer.finish(b.freed_.size());
  if (!written) return fail(written.error());
  Manifest m = std::move(b.manifest_);
  for (const auto& [pack, count] : *written) {
    auto it = m.packs.find(pack);
    if (it == m.packs.end()) {
      m.packs.emplace(pack, PackEntry{count, count});
    } else {
      if (count < it->second.pages) return fail(corrupt("pack {} shrank from {} to {} pages", pack, it->second.pages, count));
      // The added pages start out live. A pack with 100 pages, 80 of them live, that grew to 130
      // pages now has 110 live; pages freed by this builder are taken off in the next loop.
      it->second.live += count - it->second.pages;
      it->second.pages = count;
    }
  }
  // Runs after the written packs are entered, since a page may have been written and replaced by
  // the same builder and then lies in a pack the base does not know.
  for (const PageLoc& loc : b.freed_) {
    auto it = m.packs.find(loc.pack);
    if (it == m.packs.end()) return fail(corrupt("freed page {} is in an unpublished pack", loc));
    if (it->second.live == 0) return fail(corrupt("pack {} live page count underflow", loc.pack));
    --it->second.live;
  }
  const auto current = writer.current_packs();
  // A pack with no live page leaves the manifest, which is what lets its file be deleted. The
  // writer's current packs stay even when empty, as they can still be appended to.
  std::erase_if(m.packs, [&](const auto& p) { return p.second.live == 0 && !holds(current, p.first); });

  // Nothing changed, so no manifest is written and the caller gets the base generation back.
  if (same_state(m, b.base_->manifest)) return b.base_;
  m.generation = b.base_->manifest.generation + 1;
  // Never publish a manifest the next open would refuse.
  if (auto valid = m.validate(); !valid) return fail(valid.error());

  ManifestWrite progress = ManifestWrite::Nothing;
  // Stale manifests go between the rename of CURRENT and the directory sync,
  // which then makes their removal durable too: a publish costs one directory
  // sync, not two. The manifest CURRENT named until now is never among them,
  // so a crash before the sync still finds the generation it names.
  const std::uint64_t new_gen = m.generation;
  // At least two, because the prune runs before the directory sync: the previous manifest must
  // survive until the rename of CURRENT is durable.
  const std::uint64_t keep = std::max<std::uint64_t>(manifest_keep_, 2);
  Result<> pruned;
  // The callback keeps its result in pruned, to be looked at after publishing. It passes false
  // because the directory sync that follows covers the removals.
  auto prune = [&] { pruned = remove_stale_manifests(new_gen, keep, false); };
  if (auto wrote = write_manifest_and_current(*fs_, dir_, m, *guard_, &progress, prune); !wrote) {
    // Before the rename the new manifest is nobody's; leaving it would make the
    // next install of this number fail. From the rename on CURRENT may name
    // it, though the rename reported a failure: it stays, and the next open
    // keeps whichever manifest CURRENT names.
    if (progress == ManifestWrite::ManifestCreated) (void)fs_->remove(path_join(dir_, manifest_file_name(m.generation)));
    return fail(wrote.error());
  }

  auto next = std::make_shared<PublishedGeneration>();
  // Has to come before the move of m in the next statement and before base_ is released.
  next->pinned = carry_pinned(b, m);
  next->manifest = std::move(m);
  Published published_now = next;
  publish(std::move(next));
  refresh_pinned_bytes();
  // The builder's own references would keep the superseded generation, and
  // with it the packs this install frees, alive through the deletion below.
  b.view_ = PageView{};
  b.base_.reset();

  // The new generation is already published at this point. An error from here on tells of a failed
  // cleanup, not of a failed install.
  if (!pruned) return fail(pruned.error());
  if (manifest_keep_ < keep) {
    // Keeping fewer than two: the previous manifest goes now that CURRENT is durable.
    if (auto r = remove_stale_manifests(new_gen, manifest_keep_); !r) return fail(r.error());
  }
  if (auto r = delete_unreferenced_packs(published_now->manifest.packs, current); !r) return fail(r.error());
  return published_now;
}

Result<> PageStore::remove_stale_manifests(std::uint64_t generation, std::uint64_t keep, bool sync) {
  std::set<std::uint64_t> held;
  // A manifest stays while someone holds its generation, however old it is.
  for (const auto& g : held_generations()) held.insert(g->manifest.generation);
  const auto gens = QDB_TRY(list_numbered_files(*fs_, dir_));
  const std::uint64_t k = keep == 0 ? 1 : keep;
  // With generation 10 and keep 3 the threshold is 8: manifests 8 to 10 stay and older ones go
  // unless held. A generation below keep - 1 gives 0, so nothing is removed. A keep of 0 counts as
  // 1, which protects the given generation itself.
  const std::uint64_t threshold = generation >= k - 1 ? generation - (k - 1) : 0;
  bool removed = false;
  for (std::uint64_t g : gens) {
    if (g >= threshold || held.contains(g)) continue;
    auto r = fs_->remove(path_join(dir_, manifest_file_name(g)));
    // A file that is already gone counts as removed, so a removal that was interrupted can be
    // repeated.
    if (!r && !is_os_error(r.error(), ENOENT)) return r;
    removed = true;
  }
  if (removed && sync) QDB_TRY(fs_->sync_dir(dir_));
  return {};
}

// A pack file survives if the given manifest, a held generation or the writer still uses it. The
// callers hold the writer lock, so no new pack can be published between this decision and the
// deletion.
Result<> PageStore::delete_unreferenced_packs(const std::map<std::uint32_t, PackEntry>& packs,
                                              const std::vector<std::uint32_t>& current) {
  std::set<std::uint32_t> keep;
  for (const auto& [n, p] : packs) keep.insert(n);
  // Decided now, under the list lock's view of who holds what: a reader that
  // pins after this point pins the published generation, whose packs are kept.
  for (const auto& g : held_generations()) {
    for (const auto& [n, p] : g->manifest.packs) keep.insert(n);
  }
  std::vector<std::uint32_t> listed;
  for (const auto& name : QDB_TRY(fs_->list(packs_dir_))) {
    // Names that do not parse as a pack are left alone.
    if (auto n = parse_pack_name(name)) listed.push_back(*n);
  }
  std::sort(listed.begin(), listed.end());
  bool deleted = false;
  for (std::uint32_t n : listed) {
    if (keep.contains(n) || holds(current, n)) continue;
    cache_->invalidate(cache_id_, n);
    QDB_TRY(packs_->delete_(n, &disposer_));
    deleted = true;
  }
  if (deleted) {
    if (auto synced = fs_->sync_dir(packs_dir_); !synced) {
      guard_->trip(fmt::format("sync of directory {}", packs_dir_));
      return synced;
    }
  }
  return {};
}

// Takes the writer lock itself. Code that already holds it must call the overload below with the
// locked state instead of locking a second time.
Result<> PageStore::discard_leftovers() {
  QDB_TRY(guard_->check());
  auto writer = writer_.lock();
  return discard_leftovers(*writer);
}

// Clears away the tails, packs and manifests listed as leftovers before new work starts. A list is
// emptied after its sync succeeded, so when a step fails the list stays and the next call goes
// through it again from the start.
Result<> PageStore::discard_leftovers(WriterState& state) {
  Leftovers& l = state.leftovers;
  if (!l.tails.empty()) {
    for (const auto& [pack, pages] : l.tails) {
      auto file = QDB_TRY(fs_->open(path_join(packs_dir_, pack_file_name(pack)), OpenMode::Write));
      // Cuts the pack back to the recorded number of whole pages, so that later appends do not
      // land behind stray bytes.
      QDB_TRY(file->truncate(std::uint64_t{pages} * kPageSize));
      if (auto synced = file->sync(); !synced) {
        guard_->trip(fmt::format("sync of pack {}", pack_file_name(pack)));
        return synced;
      }
    }
    l.tails.clear();
  }
  if (!l.packs.empty()) {
    for (std::uint32_t pack : l.packs) {
      cache_->invalidate(cache_id_, pack);
      QDB_TRY(packs_->delete_(pack, &disposer_));
    }
    if (auto synced = fs_->sync_dir(packs_dir_); !synced) {
      guard_->trip(fmt::format("sync of directory {}", packs_dir_));
      return synced;
    }
    l.packs.clear();
  }
  if (!l.manifests.empty()) {
    for (std::uint64_t g : l.manifests) {
      auto r = fs_->remove(path_join(dir_, manifest_file_name(g)));
      if (!r && !is_os_error(r.error(), ENOENT)) return r;
    }
    if (auto synced = fs_->sync_dir(dir_); !synced) {
      guard_->trip(fmt::format("sync of directory {}", dir_));
      return synced;
    }
    l.manifests.clear();
  }
  return {};
}

Result<> PageStore::collect_garbage() {
  QDB_TRY(guard_->check());
  auto writer = writer_.lock();
  QDB_TRY(discard_leftovers(*writer));
  const auto current = writer->writer.current_packs();
  // Copied, since the temporary reference to the published generation ends with this statement.
  const auto packs = published()->manifest.packs;
  return delete_unreferenced_packs(packs, current);
}

Result<> PageStore::prune_manifests() {
  QDB_TRY(guard_->check());
  auto writer = writer_.lock();
  QDB_TRY(discard_leftovers(*writer));
  // Keeps one manifest whatever manifest_keep_ says, apart from those of generations still held.
  return remove_stale_manifests(published()->manifest.generation, 1);
}

// Walks a tree from the map page at ref down and moves whatever lies in a selected pack. Returns
// the reference to a rewritten map page, or nullopt if nothing below or at ref moved, in which
// case the parent keeps its entry. The recursion covers subtrees outside the selected packs too,
// as their children may lie inside.
Result<std::optional<PageRef>> GenerationBuilder::copy_subtree(std::uint32_t store, CacheClass cls,
                                                              const PageRef& ref, std::uint8_t levels,
                                                              const std::vector<std::uint32_t>& selected,
                                                              std::uint64_t& copied) {
  // The binary search relies on selected being sorted by pack number; compact_packs sorts it
  // before the first call.
  auto is_selected = [&](std::uint32_t pack) { return std::binary_search(selected.begin(), selected.end(), pack); };
  MapEntries entries = QDB_TRY(PageTree::read_map_page(view_, cls, ref, levels));
  // A map page in a selected pack must be rewritten even if none of its entries move.
  bool changed = is_selected(ref.loc.pack);
  // What compaction moves has outlived the pages around it.
  PackLaneSink sink(writer_->writer, PackLane::Old);
  for (PageRef& e : entries) {
    if (e.empty()) continue;
    // At level 1 the entries name data pages; above that they name further map pages.
    if (levels == 1) {
      if (!is_selected(e.loc.pack)) continue;
      std::vector<Page> run;
      // An entry stands for 1 + extra_pages consecutive pages: page 7 with extra_pages 2 covers 7,
      // 8 and 9.
      for (std::uint32_t i = 0; i <= e.extra_pages; ++i) {
        const PageLoc loc{e.loc.pack, e.loc.page + i};
        std::shared_ptr<PageBuf> buf = QDB_TRY(view_.packs->read_page(loc.pack, loc.page));
        // The map entry holds the checksum of the run's first page, so this comparison is made for
        // that page alone.
        if (i == 0 && stored_checksum(*buf) != e.checksum) {
          return Unexpected(corrupt("page {} is not the page its map names; refusing to copy it", e.loc));
        }
        // A damaged page is reported, never moved on as if it were sound.
        if (auto h = PageHeader::parse(buf->span()); !h) {
          return Unexpected(
              corrupt("page {} of {}: {}", loc.page, pack_file_name(loc.pack), h.error().to_string()));
        }
        run.push_back(std::move(buf));
      }
      const PageLoc moved = run.size() == 1 ? QDB_TRY(sink.append_page(run[0])) : QDB_TRY(sink.append_run(run));
      for (std::uint32_t i = 0; i <= e.extra_pages; ++i) freed_.push_back({e.loc.pack, e.loc.page + i});
      copied += run.size();
      // The location is all that changes: the bytes are copied as they are, so checksum and run
      // length still hold. For the same reason the move is not noted in written_, and pinned
      // handles carried over keep the right content.
      e.loc = moved;
      changed = true;
    } else {
      auto sub = QDB_TRY(copy_subtree(store, cls, e, levels - 1, selected, copied));
      if (sub) {
        e = *sub;
        changed = true;
      }
    }
  }
  if (!changed) return std::optional<PageRef>{};
  Page page = PageTree::make_map_page(store, levels, manifest_.watermark, entries);
  const PageLoc loc = QDB_TRY(sink.append_page(page));
  freed_.push_back(ref.loc);
  return std::optional<PageRef>(PageRef{loc, stored_checksum(*page), 0});
}

// Picks packs with dead pages, the sparsest first, copies their live pages elsewhere and installs
// the result. The old packs then have no live page left, so install drops them from the manifest.
Result<CompactionResult> PageStore::compact_packs(std::uint8_t min_live_percent, std::uint8_t target_live_percent,
                                                  std::uint32_t current_pack_threshold,
                                                  std::optional<std::uint64_t> budget_pages) {
  GenerationBuilder b = QDB_TRY(open_builder(std::nullopt));
  const Manifest& base = b.base_->manifest;
  auto [total, live] = base.pack_totals();
  PackWriter& writer = b.writer_->writer;

  struct Candidate {
    std::uint32_t pack, live, pages;
  };
  std::vector<Candidate> candidates;
  const auto current = writer.current_packs();
  for (const auto& [n, p] : base.packs) {
    // A pack without dead pages has nothing to give back.
    if (p.live >= p.pages) continue;
    // A current pack with few pages is still being filled and is left to grow.
    if (holds(current, n) && writer.current_pages(n) < current_pack_threshold) continue;
    candidates.push_back({n, p.live, p.pages});
  }
  auto liveness = [](const Candidate& c) { return std::uint64_t{c.live} * 1000 / std::max<std::uint32_t>(c.pages, 1); };
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](const Candidate& a, const Candidate& c) { return liveness(a) < liveness(c); });

  std::vector<std::uint32_t> selected;
  std::uint64_t selected_live = 0;
  for (const Candidate& c : candidates) {
    // Both conditions must hold to stop. With total 1000, live 700 and target 80, 80000 exceeds
    // 70000, so packs are taken whatever their own share. Once total is down to 870, 69600 is
    // within 70000, and the first pack at or above min_live_percent ends the loop.
    if (total * target_live_percent <= live * 100 &&
        std::uint64_t{c.live} * 100 >= std::uint64_t{c.pages} * min_live_percent) {
      break;
    }
    // Stops at the first pack that would exceed the budget; a smaller one further on is not tried.
    if (budget_pages && selected_live + c.live > *budget_pages) break;
    selected.push_back(c.pack);
    selected_live += c.live;
    // The dead pages disappear from the total, while live stays the same because those pages are
    // copied.
    total -= c.pages - c.live;
  }
  if (selected.empty()) {
    b.consumed_ = true;  // released unchanged: the writer keeps its current pack
    return CompactionResult{};
  }
  std::sort(selected.begin(), selected.end());
  for (std::uint32_t pack : current) {
    // A selected pack that is still open for appending has to be closed first, or copies could be
    // written into the very pack being emptied.
    if (std::binary_search(selected.begin(), selected.end(), pack)) QDB_TRY(writer.close_current(pack));
  }
  // Counts moved data pages; rewritten map pages are not included.
  std::uint64_t copied = 0;
  for (auto& [id, entry] : b.manifest_.stores) {
    if (entry.levels == 0) continue;
    auto moved = b.copy_subtree(id, PageStore::store_class(*b.base_, id), entry.root, entry.levels, selected, copied);
    if (!moved) {
      b.fail();
      return Unexpected(moved.error());
    }
    // Moving pages changes neither the page counts nor the depth of the tree, so the root is the
    // one field to update.
    if (*moved) entry.root = **moved;
  }
  QDB_TRY(install_generation(std::move(b)));
  return CompactionResult{selected.size(), copied};
}

}  // namespace qdb
