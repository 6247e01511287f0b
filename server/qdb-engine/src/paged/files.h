// files.h: the PageStore, the page-file layer of one paged database
// directory, and the GenerationBuilder through which a flush writes the next
// generation.
//
// Directory: `packs/` (pack files), MANIFEST-n files, CURRENT, and LOCK, held
// with an exclusive flock for the store's life (one process per directory).
// Exactly one PublishedGeneration is current; readers pin one with
// snapshot()/reader() and read it, lock-free, until they let go, while a
// builder writes and installs newer ones. Pages are never overwritten and a
// pack file is deleted only when no held generation names it.
//
// Thread-safe. Lock order, outermost first: the writer lock (held by a
// builder for its whole life, by pin_stores and by garbage collection), the
// published-generation lock, the live-snapshot list lock (these two never held
// together); innermost the pack-file map lock and the cache's shard locks.
// Reads take none of the store's locks.
//
// A failed sync trips the store's storage-failure guard: every later write
// (begin_flush, pin_stores, collection, compaction) is refused until reopen.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "paged/cache.h"
#include "paged/extent.h"
#include "paged/generation.h"
#include "paged/manifest.h"
#include "paged/pack.h"
#include "paged/page_handle.h"
#include "paged/page_tree.h"
#include "storage/fs.h"
#include "storage/storage_guard.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace qdb {

class GenerationBuilder;

inline constexpr std::uint64_t kDefaultManifestKeep = 3;
inline constexpr std::uint32_t kDefaultMaxPackPages = 32768;
inline constexpr std::string_view kPacksDir = "packs";
inline constexpr std::string_view kLockFile = "LOCK";

struct StoreRow {
  std::string name;
  StoreKind kind;
  std::uint32_t id;
  std::uint64_t data_pages;
  std::uint64_t map_pages;
};

struct StoreListing {
  std::vector<StoreRow> stores;  // ascending store id
  std::uint64_t generation = 0;
  std::uint64_t watermark = 0;
  std::uint64_t pack_count = 0;
  std::uint64_t pack_bytes = 0;  // sum of pack pages × 8192
  std::uint64_t live_bytes = 0;  // sum of live pages × 8192
};

struct CompactionResult {
  std::uint64_t packs = 0;         // packs emptied
  std::uint64_t pages_copied = 0;
};

class PageStore : public std::enable_shared_from_this<PageStore> {
 public:
  using PageVisitor = std::function<Result<WalkStep>(std::uint64_t page, const PageHandle& handle)>;

  // Opens the directory, creating it and `packs` when missing; checks every
  // published pack by size and publishes the current generation (generation 0
  // for a new one). What lies beyond it (unpublished pack tails and packs,
  // newer manifests) is only noted: discard_leftovers removes it, and every
  // write does so first.
  static Result<std::shared_ptr<PageStore>> open(std::shared_ptr<FileSystem> fs, std::string dir,
                                                 std::shared_ptr<PageCache> cache,
                                                 std::uint64_t manifest_keep = kDefaultManifestKeep,
                                                 std::uint32_t max_pack_pages = kDefaultMaxPackPages,
                                                 const Clock& clock = Clock::system());
  ~PageStore();
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // --- reading ---------------------------------------------------------------
  // Pins the published generation and records it among the live snapshots.
  std::shared_ptr<const PublishedGeneration> snapshot();
  // A read view over a fresh snapshot.
  PageView reader();
  StoreListing list_stores();

  // The verified page at a location: from the cache when its checksum is the
  // expected one, else read from its pack, verified and cached.
  static Result<Page> read_page(const PageView& view, CacheClass cls, PageLoc loc, std::uint64_t expected);
  // read_page after the cache has missed: reads, verifies and caches the page.
  static Result<Page> load_page(const PageView& view, CacheClass cls, PageLoc loc, std::uint64_t expected);
  // A store's logical page, none when the store or page does not exist.
  static Result<std::optional<PageHandle>> locate_page(const PageView& view, std::uint32_t store,
                                                       std::uint64_t page);
  // A logical page that this thread reads again right after its last read
  // of the store: the first read only notes the page and answers none (the
  // caller reads the bytes it needs, as before); a repeat reads it whole and
  // keeps it, one page for each of the thread's few most recent stores, so a
  // scan over neighbouring ids descends the page tree once per page instead
  // of once per id. None also for a missing page and for one too large to
  // keep. A kept page is tied to the view's generation, which is immutable;
  // it keeps no generation alive, and its memory stays until the thread's
  // later reads push it out (a few pages of at most 256 KiB per thread).
  static Result<std::optional<PageHandle>> recent_page(const PageView& view, std::uint32_t store,
                                                       std::uint64_t page);
  // The populated pages at or after `start`, ascending, until the visitor stops.
  static Result<> for_each_page(const PageView& view, std::uint32_t store, std::uint64_t start,
                                const PageVisitor& visitor);
  static Result<std::optional<std::uint64_t>> last_page(const PageView& view, std::uint32_t store);
  // The class of a store in the view's generation (2 when absent).
  static CacheClass store_class(const PublishedGeneration& generation, std::uint32_t store);
  // Where a flush puts a store's pages: records that a flush writes once
  // and rarely again go with the old pages.
  static PackLane pack_lane(StoreKind kind);
  // Every physical page of a tree: map pages and each run's pages.
  static Result<> collect_tree_pages(const PageView& view, CacheClass cls, const PageRef& root, std::uint8_t levels,
                                     std::vector<PageLoc>& out);

  // Keeps the pages of small class-0 and class-1 stores in memory, within the
  // budget and half the cache's capacity less what other stores pinned.
  // Republishes the same generation number with the pinned lists; readers must
  // take a new view to see them.
  Result<> pin_stores(std::uint64_t budget);

  // --- writing ---------------------------------------------------------------
  // Opens the next generation; takes the writer lock until the builder is
  // installed or dropped.
  Result<GenerationBuilder> begin_flush(std::uint64_t watermark);
  // Publishes a builder (consumed either way); the base generation when the
  // builder changed nothing.
  Result<std::shared_ptr<const PublishedGeneration>> install_generation(GenerationBuilder&& builder);
  // Copies live pages out of sparse packs so whole packs die.
  Result<CompactionResult> compact_packs(std::uint8_t min_live_percent, std::uint8_t target_live_percent,
                                         std::uint32_t current_pack_threshold,
                                         std::optional<std::uint64_t> budget_pages);
  // Deletes pack files that neither the published generation, nor a held one,
  // nor the pack writer needs.
  Result<> collect_garbage();
  // Keeps only the published generation's manifest and those of held ones.
  Result<> prune_manifests();
  // Removes what the open found beyond the published generation: pack tails
  // past their published pages, packs and manifests it does not name.
  Result<> discard_leftovers();

  // --- state -----------------------------------------------------------------
  const std::string& dir() const { return dir_; }
  std::uint32_t cache_id() const { return cache_id_; }
  std::uint64_t pinned_bytes() const { return pinned_bytes_.load(std::memory_order_relaxed); }
  std::uint64_t pin_budget() const { return pin_budget_.load(std::memory_order_relaxed); }
  // True once a sync failed; writes are refused until the store is reopened.
  bool write_failed() const { return guard_->tripped(); }
  // The refusal every write meets once a sync (or the rename of CURRENT)
  // failed, naming it; success before. Lasts until the store is reopened.
  Result<> check_writes() const { return guard_->check(); }
  // What the open did when CURRENT named a manifest that was not there and
  // it opened another (read_current_manifest); none otherwise.
  const std::optional<std::string>& open_fallback() const { return open_fallback_; }
  // Generations in the live-snapshot list that still have holders.
  std::size_t live_snapshots();

 private:
  friend class GenerationBuilder;

  struct Leftovers {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tails;  // pack, published pages
    std::vector<std::uint32_t> packs;
    std::vector<std::uint64_t> manifests;
  };
  struct WriterState {
    PackWriter writer;
    std::uint32_t next_store_id = 1;
    Leftovers leftovers;
  };
  using Published = std::shared_ptr<const PublishedGeneration>;

  PageStore(std::shared_ptr<FileSystem> fs, std::string dir, std::shared_ptr<PackFiles> packs,
            std::shared_ptr<PageCache> cache, std::uint64_t manifest_keep, std::unique_ptr<FileLock> lock,
            std::shared_ptr<StorageFailureGuard> guard, WriterState writer, Published generation);

  // The builder of the next generation; without a watermark it keeps the
  // published one (compaction).
  Result<GenerationBuilder> open_builder(std::optional<std::uint64_t> watermark);
  Published published() const;
  PageView view_of(Published generation, bool scan) const;
  void publish(Published generation);
  void refresh_pinned_bytes();
  std::vector<Published> held_generations();
  // Deletes manifests below generation - (keep - 1) that no reader holds;
  // syncs the directory afterwards unless the caller's own sync follows.
  Result<> remove_stale_manifests(std::uint64_t generation, std::uint64_t keep, bool sync = true);
  Result<> delete_unreferenced_packs(const std::map<std::uint32_t, PackEntry>& packs,
                                     const std::vector<std::uint32_t>& current);
  Result<> discard_leftovers(WriterState& writer);
  std::unordered_map<std::uint32_t, std::shared_ptr<const PinnedPages>> carry_pinned(
      const GenerationBuilder& builder, const Manifest& manifest) const;

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  std::string packs_dir_;
  std::shared_ptr<PackFiles> packs_;
  std::shared_ptr<PageCache> cache_;
  std::uint32_t cache_id_;
  std::uint64_t manifest_keep_;
  std::unique_ptr<FileLock> lock_;
  std::shared_ptr<StorageFailureGuard> guard_;  // outlives the pack writer, which trips it
  std::optional<std::string> open_fallback_;
  Mutex<WriterState> writer_;
  SharedMutex<Published> published_;
  Mutex<std::vector<std::weak_ptr<const PublishedGeneration>>> live_;
  std::atomic<std::uint64_t> pin_budget_{0};
  std::atomic<std::uint64_t> pinned_bytes_{0};
  // Closes the handles of deleted packs, where their blocks are freed; last,
  // so that it is done before the file system goes.
  Disposer disposer_;
};

// The next generation under construction. Holds the store's writer lock for
// its whole life; dropping it unconsumed abandons everything it wrote. After a
// failed write the builder is spent: it refuses further work and cannot be
// installed, so a half-written generation can never be published.
class GenerationBuilder {
 public:
  GenerationBuilder(GenerationBuilder&&) noexcept = default;
  GenerationBuilder& operator=(GenerationBuilder&&) noexcept = delete;
  ~GenerationBuilder();

  // A new, empty store; returns its id (never reused, even if abandoned).
  Result<std::uint32_t> add_named(StoreKind kind, std::string_view name);
  // Removes a store and frees every page of its tree; an absent id is no error.
  Result<> drop_store(std::uint32_t store);
  // Writes a store's changed logical pages through its page tree; with a
  // source, the runs of `pages` are settled through it as they go out.
  Result<> write_store_pages(std::uint32_t store, const PageChanges& pages, RunSource* source = nullptr);
  // Installs the builder; the generation now published.
  Result<std::shared_ptr<const PublishedGeneration>> commit();

  const Manifest& manifest() const { return manifest_; }
  const PageView& view() const { return view_; }
  const PublishedGeneration& base() const { return *base_; }
  PageSink& sink() { return writer_->writer; }
  std::uint64_t watermark() const { return manifest_.watermark; }

 private:
  friend class PageStore;
  using WrittenPages = std::map<std::uint32_t, std::map<std::uint64_t, std::optional<PageHandle>>>;

  GenerationBuilder(std::shared_ptr<PageStore> store, Mutex<PageStore::WriterState>::Guard writer,
                    std::shared_ptr<const PublishedGeneration> base, std::uint64_t watermark);
  Result<> usable() const;
  // Abandons what was written: resets the pack writer and spends the builder.
  void fail();
  Result<std::optional<PageRef>> copy_subtree(std::uint32_t store, CacheClass cls, const PageRef& ref,
                                              std::uint8_t levels, const std::vector<std::uint32_t>& selected,
                                              std::uint64_t& copied);

  std::shared_ptr<PageStore> store_;
  Mutex<PageStore::WriterState>::Guard writer_;
  Manifest manifest_;
  std::shared_ptr<const PublishedGeneration> base_;
  PageView view_;
  WrittenPages written_;
  std::vector<PageLoc> freed_;
  bool consumed_ = false;
  bool spent_ = false;
};

}  // namespace qdb
