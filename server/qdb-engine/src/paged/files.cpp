// The page store: opening, generations, the read path and pinning.
#include "paged/files.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>

#include "util/bytes.h"
#include "paged/checksum.h"
#include "util/thread_owned.h"

namespace qdb {
namespace {

// Two directories practically never share an identity: the wall clock and the
// process id, hashed under keys drawn from the system's random source.
StoreIdentity new_identity(const Clock& clock) {
  std::random_device rd;
  std::uint8_t seed_bytes[16];
  store_u64(seed_bytes, clock.wall_nanos());
  store_u64(seed_bytes + 8, static_cast<std::uint64_t>(::getpid()));
  const std::uint64_t k0 = (std::uint64_t{rd()} << 32) ^ rd();
  const std::uint64_t k1 = (std::uint64_t{rd()} << 32) ^ rd();
  return {xxh64(seed_bytes, k0), xxh64(seed_bytes, k1)};
}

InsertClass insert_class_for(CacheClass cls, bool scan, const PageBuf& page) {
  // A tree's map pages lead to everything below them.
  if (cls != CacheClass::Kept && page.data()[4] == static_cast<std::uint8_t>(PageKind::Map)) return InsertClass::Hot;
  if (!scan) return cls;
  return cls == CacheClass::Kept ? InsertClass::Kept : InsertClass::Cold;
}

// Checks one published pack by size; true when it holds an unpublished tail.
Result<bool> check_pack(FileSystem& fs, const std::string& packs_dir, std::uint32_t pack, std::uint32_t pages) {
  const std::string name = pack_file_name(pack);
  const std::string path = path_join(packs_dir, name);
  auto size = fs.file_size(path);
  if (!size) {
    QDB_TRY(confirm_missing(fs, path, size.error()));
    return Unexpected(corrupt("pack {} named by the manifest is missing", path));
  }
  const std::uint64_t published = std::uint64_t{pages} * kPageSize;
  if (*size / kPageSize < pages) {
    return Unexpected(corrupt("pack {} holds {} pages, the manifest publishes {}", name, *size / kPageSize, pages));
  }
  return *size != published;
}

}  // namespace

PageStore::PageStore(std::shared_ptr<FileSystem> fs, std::string dir, std::shared_ptr<PackFiles> packs,
                     std::shared_ptr<PageCache> cache, std::uint64_t manifest_keep, std::unique_ptr<FileLock> lock,
                     std::shared_ptr<StorageFailureGuard> guard, WriterState writer, Published generation)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      packs_dir_(path_join(dir_, kPacksDir)),
      packs_(std::move(packs)),
      cache_(std::move(cache)),
      cache_id_(cache_->next_id()),
      manifest_keep_(manifest_keep),
      lock_(std::move(lock)),
      guard_(std::move(guard)),
      writer_(std::move(writer)),
      published_(std::move(generation)) {}

PageStore::~PageStore() {
  cache_->invalidate_owner(cache_id_);
  cache_->sub_pinned_bytes(pinned_bytes_.load());
}

Result<std::shared_ptr<PageStore>> PageStore::open(std::shared_ptr<FileSystem> fs, std::string dir,
                                                   std::shared_ptr<PageCache> cache, std::uint64_t manifest_keep,
                                                   std::uint32_t max_pack_pages, const Clock& clock) {
  const std::string packs_dir = path_join(dir, kPacksDir);
  QDB_TRY(fs->create_dirs(packs_dir));
  auto lock = fs->lock(path_join(dir, kLockFile));
  if (!lock) {
    if (is_os_error(lock.error(), EWOULDBLOCK)) {
      return Unexpected(EngineError::io(fmt::format("page store {} is in use by another process", dir)));
    }
    return Unexpected(lock.error());
  }
  auto packs = std::make_shared<PackFiles>(fs, packs_dir);

  std::string fell_back;
  auto current = QDB_TRY(read_current_manifest(*fs, dir, &fell_back));
  Manifest manifest;
  if (current) {
    // An install that failed at its directory sync leaves a CURRENT that a
    // crash could still undo. Make the generation durable before acting on it:
    // the repairs below delete what it does not name.
    QDB_TRY(fs->sync_dir(dir));
    manifest = std::move(*current);
  } else {
    manifest.identity = new_identity(clock);
  }

  // What a newer generation than CURRENT's wrote stays until the first write:
  // an unfinished install left it, or CURRENT was put back to an older
  // manifest, and opening must not destroy the newer one before the database
  // above has seen whether its log agrees with CURRENT.
  Leftovers leftovers;
  for (const auto& [pack, entry] : manifest.packs) {
    if (QDB_TRY(check_pack(*fs, packs_dir, pack, entry.pages))) leftovers.tails.emplace_back(pack, entry.pages);
  }
  std::uint64_t highest = manifest.packs.empty() ? 0 : manifest.packs.rbegin()->first;
  for (const auto& name : QDB_TRY(fs->list(packs_dir))) {
    const auto pack = parse_pack_name(name);
    if (!pack) continue;
    highest = std::max<std::uint64_t>(highest, *pack);
    if (!manifest.packs.contains(*pack)) leftovers.packs.push_back(*pack);
  }
  for (std::uint64_t g : QDB_TRY(list_numbered_files(*fs, dir))) {
    if (!current || g > manifest.generation) leftovers.manifests.push_back(g);
  }

  auto guard = std::make_shared<StorageFailureGuard>();
  std::optional<PackWriter::PackTail> last;
  if (!manifest.packs.empty()) {
    const auto& [pack, entry] = *manifest.packs.rbegin();
    last = PackWriter::PackTail{pack, entry.pages};
  }
  // A number is never given twice: past every pack listed or published.
  const auto next_pack = static_cast<std::uint32_t>(std::min<std::uint64_t>(highest + 1, UINT32_MAX));
  PackWriter writer = QDB_TRY(PackWriter::resume(fs, packs_dir, max_pack_pages, next_pack, last, guard.get()));
  WriterState state{std::move(writer), 1, std::move(leftovers)};
  if (!manifest.stores.empty()) {
    const std::uint32_t top = manifest.stores.rbegin()->first;
    state.next_store_id = top == UINT32_MAX ? 0 : top + 1;
  }
  auto generation = std::make_shared<PublishedGeneration>();
  generation->manifest = std::move(manifest);
  auto store = std::shared_ptr<PageStore>(new PageStore(std::move(fs), std::move(dir), std::move(packs),
                                                        std::move(cache), manifest_keep, std::move(*lock),
                                                        std::move(guard), std::move(state), std::move(generation)));
  if (!fell_back.empty()) store->open_fallback_ = std::move(fell_back);
  return store;
}

PageStore::Published PageStore::published() const {
  return published_.read([](const Published& g) { return g; });
}

void PageStore::publish(Published generation) {
  Published old = published_.write([&](Published& g) { return std::exchange(g, std::move(generation)); });
  // `old` is released here, outside the lock.
}

PageView PageStore::view_of(Published generation, bool scan) const {
  return PageView{std::move(generation), packs_, cache_, cache_id_, scan};
}

std::shared_ptr<const PublishedGeneration> PageStore::snapshot() {
  Published g = published();
  live_.with([&](auto& live) {
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    // One entry per generation object: pin_stores republishes a number as a
    // new object, and readers of either must keep their packs.
    const bool listed = std::any_of(live.begin(), live.end(), [&](const auto& w) {
      return !w.owner_before(g) && !g.owner_before(w);
    });
    if (!listed) live.emplace_back(g);
  });
  return g;
}

PageView PageStore::reader() { return view_of(snapshot(), false); }

std::vector<PageStore::Published> PageStore::held_generations() {
  return live_.with([](auto& live) {
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    std::vector<Published> held;
    for (const auto& w : live) {
      if (auto g = w.lock()) held.push_back(std::move(g));
    }
    return held;
  });
}

std::size_t PageStore::live_snapshots() { return held_generations().size(); }

StoreListing PageStore::list_stores() {
  const Published g = published();
  StoreListing out;
  for (const auto& [id, s] : g->manifest.stores) out.stores.push_back({s.name, s.kind, id, s.data_pages, s.map_pages});
  out.generation = g->manifest.generation;
  out.watermark = g->manifest.watermark;
  out.pack_count = g->manifest.packs.size();
  const auto [pages, live] = g->manifest.pack_totals();
  out.pack_bytes = pages * kPageSize;
  out.live_bytes = live * kPageSize;
  return out;
}

Result<Page> PageStore::read_page(const PageView& view, CacheClass cls, PageLoc loc, std::uint64_t expected) {
  const CacheKey key{loc.pack, loc.page, view.cache_id};
  if (Page cached = view.cache->get(key)) {
    if (stored_checksum(*cached) != expected) {
      return Unexpected(corrupt("cached page {} does not carry the expected checksum", loc));
    }
    return cached;
  }
  return load_page(view, cls, loc, expected);
}

Result<Page> PageStore::load_page(const PageView& view, CacheClass cls, PageLoc loc, std::uint64_t expected) {
  const CacheKey key{loc.pack, loc.page, view.cache_id};
  std::shared_ptr<PageBuf> buf = QDB_TRY(view.packs->read_page(loc.pack, loc.page));
  auto header = PageHeader::parse(buf->span());
  if (!header) {
    return Unexpected(corrupt("page {} of {}: {}", loc.page, pack_file_name(loc.pack), header.error().to_string()));
  }
  if (header->checksum != expected) {
    return Unexpected(corrupt("page {} of {} is not the page its map names", loc.page, pack_file_name(loc.pack)));
  }
  Page page = std::move(buf);
  view.cache->insert(key, page, insert_class_for(cls, view.scan, *page));
  return page;
}

PackLane PageStore::pack_lane(StoreKind kind) {
  switch (kind) {
    case StoreKind::Relationships:
    case StoreKind::Properties:
    case StoreKind::Blobs: return PackLane::Old;
    default: return PackLane::Young;
  }
}

CacheClass PageStore::store_class(const PublishedGeneration& generation, std::uint32_t store) {
  const StoreEntry* s = generation.find_store(store);
  return s == nullptr ? kAbsentStoreClass : cache_class_of(s->kind);
}

Result<std::optional<PageHandle>> PageStore::locate_page(const PageView& view, std::uint32_t store,
                                                         std::uint64_t page) {
  if (const PinnedPages* pinned = view.generation->pinned_pages(store)) {
    if (page < pinned->size() && (*pinned)[page]) return std::optional<PageHandle>((*pinned)[page]);
    return std::optional<PageHandle>{};
  }
  const StoreEntry* s = view.generation->find_store(store);
  if (s == nullptr) return std::optional<PageHandle>{};
  const CacheClass cls = cache_class_of(s->kind);
  const auto ref = QDB_TRY(PageTree::lookup(view, cls, s->root, s->levels, page));
  if (!ref) return std::optional<PageHandle>{};
  return std::optional<PageHandle>(QDB_TRY(read_handle(view, cls, *ref)));
}

namespace {

// The page of each store a thread read last, most recent first. A noted
// page is only an address: after its generation is gone another one may sit
// there, and then a repeat merely reads a page whole from the live view. A
// kept page holds its generation weakly; while that has not expired no other
// generation can sit at its address, so address and store identify the bytes.
struct RecentPage {
  const PublishedGeneration* at = nullptr;
  std::uint32_t store = 0;
  std::uint64_t page = 0;
  std::weak_ptr<const PublishedGeneration> generation;  // set while kept
  PageHandle handle;  // empty while the page has been read only once
  bool too_large = false;
};
constexpr std::size_t kRecentPages = 4;
// A payload past this is read piecemeal every time: keeping it would hold
// that much per thread after the scan is over.
constexpr std::uint64_t kMostRecentBytes = 256 * 1024;
constinit thread_local ThreadOwned<std::array<RecentPage, kRecentPages>> recent_pages;

}  // namespace

Result<std::optional<PageHandle>> PageStore::recent_page(const PageView& view, std::uint32_t store,
                                                         std::uint64_t page) {
  const PublishedGeneration* at = view.generation.get();
  auto& kept = *recent_pages;
  std::size_t i = 0;
  while (i < kept.size() && !(kept[i].at == at && kept[i].store == store)) ++i;
  // The store's entry (or the oldest) moves to the front.
  if (i == kept.size()) i = kept.size() - 1;
  if (i != 0) std::rotate(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(i), kept.begin() + i + 1);
  RecentPage& e = kept[0];
  if (e.at != at || e.store != store || e.page != page) {
    // Noted only: random reads of a store rarely repeat its last page, so
    // they never pay for reading one whole.
    e = RecentPage{at, store, page, {}, PageHandle(), false};
    return std::optional<PageHandle>{};
  }
  if (e.too_large) return std::optional<PageHandle>{};
  if (e.handle && !e.generation.expired()) return std::optional<PageHandle>(e.handle);
  auto handle = QDB_TRY(locate_page(view, store, page));
  if (!handle || (handle->page_count() - 1) * kContinuationCapacity + kHeadCapacity > kMostRecentBytes) {
    e.handle = PageHandle();
    e.too_large = true;
    return std::optional<PageHandle>{};
  }
  e.generation = view.generation;
  e.handle = std::move(*handle);
  return std::optional<PageHandle>(e.handle);
}

Result<> PageStore::for_each_page(const PageView& view, std::uint32_t store, std::uint64_t start,
                                  const PageVisitor& visitor) {
  const StoreEntry* s = view.generation->find_store(store);
  if (s == nullptr || s->levels == 0) return {};
  const CacheClass cls = cache_class_of(s->kind);
  QDB_TRY(PageTree::visit_from(view, cls, s->root, s->levels, 0, start,
                               [&](std::uint64_t page, const PageRef& ref) -> Result<WalkStep> {
                                 const PageHandle handle = QDB_TRY(read_handle(view, cls, ref));
                                 return visitor(page, handle);
                               }));
  return {};
}

Result<std::optional<std::uint64_t>> PageStore::last_page(const PageView& view, std::uint32_t store) {
  const StoreEntry* s = view.generation->find_store(store);
  if (s == nullptr || s->levels == 0) return std::optional<std::uint64_t>{};
  return PageTree::last_page(view, cache_class_of(s->kind), s->root, s->levels);
}

Result<> PageStore::collect_tree_pages(const PageView& view, CacheClass cls, const PageRef& root,
                                       std::uint8_t levels, std::vector<PageLoc>& out) {
  out.push_back(root.loc);
  const MapEntries entries = QDB_TRY(PageTree::read_map_page(view, cls, root, levels));
  for (const PageRef& e : entries) {
    if (e.empty()) continue;
    if (levels == 1) {
      for (std::uint32_t i = 0; i <= e.extra_pages; ++i) out.push_back({e.loc.pack, e.loc.page + i});
    } else {
      QDB_TRY(collect_tree_pages(view, cls, e, levels - 1, out));
    }
  }
  return {};
}

// Pinned lists hold a slot per logical page up to the highest; a sparse store
// would make that list huge for few pages, so lists may not grow past this.
static std::uint64_t pinned_slot_limit(std::uint64_t data_pages) { return 2 * data_pages + 64; }

Result<> PageStore::pin_stores(std::uint64_t budget) {
  QDB_TRY(guard_->check());
  const std::uint64_t mine = pinned_bytes();
  const std::uint64_t all = cache_->pinned_bytes();
  const std::uint64_t others = all > mine ? all - mine : 0;
  const std::uint64_t half = cache_->capacity() / 2;
  const std::uint64_t effective = std::min(budget, half > others ? half - others : 0);
  pin_budget_.store(effective, std::memory_order_relaxed);

  auto writer = writer_.lock();  // no install while stores are being pinned
  const Published g = snapshot();
  const PageView view = view_of(g, false);

  std::vector<const StoreEntry*> order;
  for (const auto& [id, s] : g->manifest.stores) {
    if (cache_class_of(s.kind) <= CacheClass::Hot) order.push_back(&s);
  }
  std::stable_sort(order.begin(), order.end(), [](const StoreEntry* a, const StoreEntry* b) {
    return cache_class_of(a->kind) < cache_class_of(b->kind);
  });

  auto next = std::make_shared<PublishedGeneration>();
  next->manifest = g->manifest;
  std::uint64_t used = 0;
  for (const StoreEntry* s : order) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(s->data_pages, kPageSize, &bytes) || used + bytes > effective || used + bytes < used) {
      continue;
    }
    auto list = std::make_shared<PinnedPages>();
    const std::uint64_t limit = pinned_slot_limit(s->data_pages);
    bool too_sparse = false;
    QDB_TRY(for_each_page(view, s->id, 0, [&](std::uint64_t page, const PageHandle& handle) -> Result<WalkStep> {
      if (page >= limit) {
        too_sparse = true;
        return WalkStep::Stop;
      }
      if (list->size() <= page) list->resize(page + 1);
      (*list)[page] = handle;
      return WalkStep::Continue;
    }));
    if (too_sparse) continue;
    used += bytes;
    next->pinned.emplace(s->id, std::move(list));
  }
  publish(std::move(next));
  refresh_pinned_bytes();
  return {};
}

void PageStore::refresh_pinned_bytes() {
  const std::uint64_t pages = published_.read([](const Published& g) {
    std::uint64_t n = 0;
    for (const auto& [id, list] : g->pinned) {
      for (const PageHandle& h : *list) n += h.page_count();
    }
    return n;
  });
  const std::uint64_t bytes = pages * kPageSize;
  const std::uint64_t old = pinned_bytes_.exchange(bytes);
  if (bytes > old) cache_->add_pinned_bytes(bytes - old);
  if (old > bytes) cache_->sub_pinned_bytes(old - bytes);
}

}  // namespace qdb
