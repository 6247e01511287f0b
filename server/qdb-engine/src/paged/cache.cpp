#include "paged/cache.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <utility>
#include <thread>

#include "paged/page_settings.h"
#include "util/hash.h"

namespace qdb {
namespace {

// Fresh random hash keys, so that no one can choose locations that collide in
// the index.
std::uint64_t fresh_hash_key() {
  static std::atomic<std::uint64_t> state{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  return splitmix64(state.fetch_add(kGoldenGamma, std::memory_order_relaxed));
}

struct KeyHash {
  std::uint64_t key = 0;
  std::size_t operator()(const CacheKey& k) const {
    std::uint64_t h = ((std::uint64_t{k.pack} << 32) | k.page) ^ key;
    h ^= std::uint64_t{k.owner} * 0xd6e8feb86659fd93ULL;
    h = (h ^ (h >> 32)) * 0xd6e8feb86659fd93ULL;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Key -> position in the shard's entries: open addressing with linear
// probing over a power-of-two table, so a hit is one hash, no division and
// most often one cache line before the entry. Changed only by a shard's
// writer; lookups read it while no writer is at work.
class Index {
 public:
  explicit Index(KeyHash hash) : hash_(hash) {}

  // The position of a key, or null.
  const std::uint32_t* find(const CacheKey& key) const {
    if (slots_.empty()) return nullptr;
    const Slot& s = slots_[probe(key)];
    return s.pos == kEmpty ? nullptr : &s.pos;
  }
  // Enters a key not present.
  void insert(const CacheKey& key, std::uint32_t pos) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    std::size_t i = home(key);
    while (slots_[i].pos != kEmpty) i = (i + 1) & mask_;
    slots_[i] = {key, pos};
    ++size_;
  }
  // Moves a present key to another position.
  void move(const CacheKey& key, std::uint32_t pos) { slots_[probe(key)].pos = pos; }
  // Removes a present key, shifting back the keys that probed past it.
  void erase(const CacheKey& key) {
    std::size_t hole = probe(key);
    for (std::size_t j = (hole + 1) & mask_; slots_[j].pos != kEmpty; j = (j + 1) & mask_) {
      // A key may fill the hole when its home does not lie in (hole, j].
      if (((j - home(slots_[j].key)) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].pos = kEmpty;
    --size_;
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    CacheKey key;
    std::uint32_t pos = kEmpty;
  };

  std::size_t home(const CacheKey& key) const { return hash_(key) & mask_; }
  // The slot of a key, or the empty slot its probe ends at: the table is at
  // most half full, so there is one.
  std::size_t probe(const CacheKey& key) const {
    std::size_t i = home(key);
    while (slots_[i].pos != kEmpty && !(slots_[i].key == key)) i = (i + 1) & mask_;
    return i;
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::max<std::size_t>(16, 2 * slots_.size())));
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.pos != kEmpty) insert(s.key, s.pos);
    }
  }

  KeyHash hash_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace

struct CacheEntry {
  Page page;
  CacheKey key;
  bool recent = false;  // set by lookups through an atomic_ref, without the lock
  bool second_chance = false;
  bool kept = false;
};

// Threads map onto this many reader slots per shard; two threads that share
// one stay correct and only share its cache line.
constexpr std::size_t kReaderSlots = 16;

// The low 16 bits of `word` count the lookups of the slot's threads inside
// the shard, the bits above their hits, so that a hit's way out and its count
// are one instruction.
struct alignas(64) ReaderSlot {
  static constexpr std::uint64_t kActive = 0xFFFF;
  static constexpr std::uint64_t kHit = std::uint64_t{1} << 16;
  std::atomic<std::uint64_t> word{0};
  std::atomic<std::uint64_t> misses{0};

  std::uint64_t hits() const { return word.load(std::memory_order_relaxed) >> 16; }
  bool active() const { return (word.load(std::memory_order_seq_cst) & kActive) != 0; }
};

static std::size_t reader_slot() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kReaderSlots;
  return slot;
}

struct alignas(64) PageCache::Shard {
  std::array<ReaderSlot, kReaderSlots> readers;
  // Raised, under the lock, while a writer changes the shard.
  alignas(64) std::atomic<bool> writing{false};
  std::mutex mu;
  // Lookups that met a writer count here, under the lock.
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t evictions = 0;
  std::size_t hand = 0;
  std::vector<CacheEntry> entries;
  Index index{KeyHash{fresh_hash_key()}};
};

namespace {

// Holds a shard's lock with its writer flag raised and no lookup inside: the
// shard's entries and index may change.
class ShardWriter {
 public:
  explicit ShardWriter(PageCache::Shard& sh) : sh_(sh), lock_(sh.mu) {
    // Paired with the reader's increment then load: either the reader sees
    // the flag, or this sees the reader's slot raised and waits for it.
    sh_.writing.store(true, std::memory_order_seq_cst);
    for (ReaderSlot& r : sh_.readers) {
      for (unsigned spins = 0; r.active(); ++spins) {
        if (spins < 64) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();  // the reader may be off its core
        }
      }
    }
  }
  ~ShardWriter() { sh_.writing.store(false, std::memory_order_release); }
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;

 private:
  PageCache::Shard& sh_;
  std::lock_guard<std::mutex> lock_;
};

// The entry of a key in a shard no writer changes, marked recent; null when
// absent.
const CacheEntry* find_entry(PageCache::Shard& sh, const CacheKey& key) {
  const std::uint32_t* pos = sh.index.find(key);
  if (pos == nullptr) return nullptr;
  CacheEntry& e = sh.entries[*pos];
  // Written only when clear, so that hot entries cost no store.
  std::atomic_ref<bool> recent(e.recent);
  if (!recent.load(std::memory_order_relaxed)) recent.store(true, std::memory_order_relaxed);
  return &e;
}

// Hands the entry of a key (or null) to `use` inside the lookup's protection:
// the thread's reader slot, or the shard lock while a writer is at work.
template <class F>
void look_up(PageCache::Shard& sh, const CacheKey& key, F&& use) {
  ReaderSlot& slot = sh.readers[reader_slot()];
  slot.word.fetch_add(1, std::memory_order_seq_cst);
  if (!sh.writing.load(std::memory_order_seq_cst)) {
    const CacheEntry* e = find_entry(sh, key);
    use(e);
    if (e != nullptr) {
      slot.word.fetch_add(ReaderSlot::kHit - 1, std::memory_order_release);
    } else {
      slot.misses.fetch_add(1, std::memory_order_relaxed);
      slot.word.fetch_sub(1, std::memory_order_release);
    }
    return;
  }
  slot.word.fetch_sub(1, std::memory_order_release);
  std::lock_guard lock(sh.mu);
  const CacheEntry* e = find_entry(sh, key);
  ++(e != nullptr ? sh.hits : sh.misses);
  use(e);
}

}  // namespace

double CacheUsage::hit_ratio() const {
  const std::uint64_t total = hits + misses;
  return total == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(total);
}

PageCache::PageCache(std::uint64_t capacity_bytes)
    : capacity_(capacity_bytes), shards_(std::make_unique<Shard[]>(kShards)) {
  const std::uint64_t frames = capacity_bytes / kFrameBytes;
  shard_capacity_ = (std::max<std::uint64_t>(frames, kShards) + kShards - 1) / kShards;
}

PageCache::~PageCache() = default;

Result<std::shared_ptr<PageCache>> PageCache::shared() {
  static const Result<std::shared_ptr<PageCache>> cache = []() -> Result<std::shared_ptr<PageCache>> {
    const PageSettings settings = QDB_TRY(PageSettings::process());
    return std::make_shared<PageCache>(settings.page_cache_bytes);
  }();
  return cache;
}

std::size_t PageCache::shard_of(const CacheKey& key) {
  const std::uint64_t h = ((std::uint64_t{key.pack} << 32) + key.page) + std::uint64_t{key.owner} * 0xd6e8feb86659fd93ULL;
  const std::uint64_t s = (h * 0x9e3779b97f4a7c15ULL) >> 40;
  return static_cast<std::size_t>(s >= kShards ? s % kShards : s);
}

Page PageCache::get(const CacheKey& key) {
  Page page;
  look_up(shards_[shard_of(key)], key, [&](const CacheEntry* e) {
    if (e != nullptr) page = e->page;
  });
  return page;
}

bool PageCache::peek(const CacheKey& key, FunctionRef<void(const PageBuf&)> read) {
  bool hit = false;
  look_up(shards_[shard_of(key)], key, [&](const CacheEntry* e) {
    if (e == nullptr) return;
    hit = true;
    read(*e->page);
  });
  return hit;
}

void PageCache::insert(const CacheKey& key, Page page, InsertClass insert_class) {
  Shard& sh = shards_[shard_of(key)];
  Page dropped;  // released after the lock
  {
    std::lock_guard lock(sh.mu);
    // Many inserts follow misses of a page that another reader has brought
    // in meanwhile: finding it needs no lookups out of the shard.
    if (const std::uint32_t* pos = sh.index.find(key)) {
      if (insert_class == InsertClass::Kept) sh.entries[*pos].kept = true;
      return;
    }
  }
  ShardWriter writer(sh);
  if (const std::uint32_t* pos = sh.index.find(key)) {
    if (insert_class == InsertClass::Kept) sh.entries[*pos].kept = true;
    return;
  }
  const std::uint64_t pinned_frames = pinned_bytes_.load(std::memory_order_relaxed) / kFrameBytes / kShards;
  std::uint64_t limit = shard_capacity_ > pinned_frames ? shard_capacity_ - pinned_frames : 0;
  if (limit == 0) limit = 1;
  while (sh.entries.size() >= limit) {
    std::uint64_t budget = 3 * sh.entries.size();
    bool evicted = false;
    while (budget > 0) {
      if (sh.hand >= sh.entries.size()) sh.hand = 0;
      CacheEntry& e = sh.entries[sh.hand];
      if (!e.kept && !e.recent && !e.second_chance) {
        sh.index.erase(e.key);
        dropped = std::move(e.page);
        if (sh.hand + 1 != sh.entries.size()) {
          e = std::move(sh.entries.back());
          sh.index.move(e.key, static_cast<std::uint32_t>(sh.hand));
        }
        sh.entries.pop_back();
        ++sh.evictions;
        evicted = true;
        break;
      }
      if (!e.kept) {
        if (e.recent) {
          e.recent = false;
        } else {
          e.second_chance = false;
        }
      }
      ++sh.hand;
      --budget;
    }
    if (!evicted) return;  // nothing the hand may take: the page is not cached
  }
  CacheEntry e;
  e.page = std::move(page);
  e.key = key;
  // Hot pages survive two sweeps of the hand, warm ones one, cold ones none.
  e.recent = insert_class == InsertClass::Hot || insert_class == InsertClass::Warm;
  e.second_chance = insert_class == InsertClass::Hot;
  e.kept = insert_class == InsertClass::Kept;
  sh.index.insert(key, static_cast<std::uint32_t>(sh.entries.size()));
  sh.entries.push_back(std::move(e));
}

template <class Pred>
void PageCache::remove_if(Pred pred) {
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::vector<CacheEntry> removed;  // pages released after the lock
    ShardWriter writer(sh);
    auto keep_end = std::stable_partition(sh.entries.begin(), sh.entries.end(),
                                          [&](const CacheEntry& e) { return !pred(e.key); });
    if (keep_end == sh.entries.end()) continue;
    removed.assign(std::make_move_iterator(keep_end), std::make_move_iterator(sh.entries.end()));
    sh.entries.erase(keep_end, sh.entries.end());
    Index index(KeyHash{fresh_hash_key()});
    for (std::size_t j = 0; j < sh.entries.size(); ++j) index.insert(sh.entries[j].key, static_cast<std::uint32_t>(j));
    sh.index = std::move(index);
    sh.hand = 0;
  }
}

void PageCache::invalidate(std::uint32_t owner, std::uint32_t pack) {
  remove_if([&](const CacheKey& k) { return k.owner == owner && k.pack == pack; });
}

void PageCache::invalidate_owner(std::uint32_t owner) {
  remove_if([&](const CacheKey& k) { return k.owner == owner; });
}

CacheUsage PageCache::usage() const {
  CacheUsage u;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& sh = shards_[i];
    std::lock_guard lock(sh.mu);  // lookups only read: they may go on
    u.entries += sh.entries.size();
    for (const auto& e : sh.entries) u.kept_entries += e.kept ? 1 : 0;
    u.hits += sh.hits;
    u.misses += sh.misses;
    u.evictions += sh.evictions;
    for (const ReaderSlot& r : sh.readers) {
      u.hits += r.hits();
      u.misses += r.misses.load(std::memory_order_relaxed);
    }
  }
  u.cache_bytes = u.entries * kFrameBytes;
  u.capacity = capacity_;
  u.pinned_bytes = pinned_bytes();
  return u;
}

std::uint32_t PageCache::next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

void PageCache::add_pinned_bytes(std::uint64_t bytes) { pinned_bytes_.fetch_add(bytes, std::memory_order_relaxed); }
void PageCache::sub_pinned_bytes(std::uint64_t bytes) { pinned_bytes_.fetch_sub(bytes, std::memory_order_relaxed); }

}  // namespace qdb
