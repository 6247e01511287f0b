// index_tree.h: IndexTree, a B+-tree of byte-string keys (no values) kept in
// one named store of the page store, through which the secondary indexes and
// the table store keep their sorted key sets.
//
// Three layers: the published nodes, a flushing delta that a running flush
// writes out, and a live delta that takes every change. Writes touch only the
// live delta; reads merge the three. Node n of a tree is logical page n of its
// store; page 0 holds the header:
//   header (26 bytes): u8 format (1) | u64 root | u8 level | u64 next node | u64 key count
//   node: u8 kind (0 leaf, 1 inner) | u32 count | u32 offsets × (count + 1) |
//         inner only: u64 children × count | key bytes
// Leaves are level 1. Inner entry i pairs the first key of child i's subtree
// with child i; key 0 of an inner node is never compared.
//
// Keys sort bytewise (order 0) or, under order 1, as a sequence of encoded
// values compared with compare_values followed by an 8-byte id.
//
// Not thread-safe: the owner (an index set, the table store) guards a tree,
// shared for range and delta_bytes, exclusive for every change and for the
// flush hand-overs. The flushing delta is immutable and shared with the flush
// job, which works on its own copy of the tree (reader()).
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "paged/files.h"
#include "paged/generation.h"
#include "paged/manifest.h"
#include "paged/page_handle.h"
#include "paged/page_tree.h"
#include "paged/tree_delta.h"
#include "util/function_ref.h"
#include "util/error.h"

namespace qdb {

enum class TreeNodeKind : std::uint8_t { Leaf = 0, Inner = 1 };

// The fill target of a node as the flush estimates it: leaf keys count their
// length + 4, inner entries their key length + 12.
inline constexpr std::uint64_t kTreeNodeFill = 7600;
inline constexpr std::uint64_t kSmallLeaf = 1900;
inline constexpr std::uint64_t kTreeHeaderSize = 26;
// The longest key every node holding it can be written with. A level whose
// entries are each too large to share a node pairs them up (else the tree
// would grow without end), so two such keys must fit one inner node:
// 9 + 3 offsets + 2 children + both keys within the 8,315,044-byte extent limit.
inline constexpr std::uint64_t kMaxTreeKey = (8315044 - 37) / 2;
// What each delta entry is counted as beyond its key bytes.
inline constexpr std::uint64_t kDeltaEntryOverhead = 48;

// Whether a key may enter a tree of that order: at most kMaxTreeKey bytes and,
// under EncodedValues, 8 trailing bytes after values that all decode, none of
// them NaN (NaN is equal to every number, which no ordered map survives).
// The error names the tree.
Result<> check_tree_key(std::string_view tree, TreeKeyOrder order, KeyBytes key);

struct IndexTreeHeader {
  std::uint64_t root = 0;
  std::uint8_t level = 0;
  std::uint64_t next_node = 1;
  std::uint64_t key_count = 0;

  std::vector<std::uint8_t> encode() const;
  static Result<IndexTreeHeader> parse(std::span<const std::uint8_t> payload);
};

class CheckedTreeNodes;
struct TreeNodeSource;

// A parsed node: a view of its payload, valid while the bytes live.
class IndexTreeNode {
 public:
  static Result<IndexTreeNode> parse(std::span<const std::uint8_t> payload);
  // parse, minus the pass over the offsets: for bytes that passed it before,
  // with the uniform_width() that pass found.
  static Result<IndexTreeNode> parse_checked(std::span<const std::uint8_t> payload,
                                             std::optional<std::uint32_t> uniform_width);
  // The payload of a node; children empty for a leaf, one per key for an inner node.
  static std::vector<std::uint8_t> encode(TreeNodeKind kind, std::span<const KeyBytes> keys,
                                          std::span<const std::uint64_t> children);

  TreeNodeKind kind() const { return kind_; }
  bool is_leaf() const { return kind_ == TreeNodeKind::Leaf; }
  std::uint32_t count() const { return count_; }
  KeyBytes key(std::uint32_t i) const {
    if (uniform_) return {keys_ + std::uint64_t{i} * width_, width_};
    const std::uint32_t b = offset(i);
    return {keys_ + b, offset(i + 1) - b};
  }
  // The width of every key when offset i is i × width for each i (keys of
  // one width, as a hash or id index has), else none: such a node's keys are
  // found without reading its offsets.
  std::optional<std::uint32_t> uniform_width() const {
    return uniform_ ? std::optional<std::uint32_t>(width_) : std::nullopt;
  }
  std::uint64_t child(std::uint32_t i) const;

  // The child to descend into for a search key (none: the first).
  std::uint32_t child_index(const std::optional<KeyBytes>& key, TreeKeyOrder order) const;
  // The first key not below the search key; count when all are below.
  std::uint32_t lower_bound(const std::optional<KeyBytes>& key, TreeKeyOrder order) const;
  // The first key above the search key (count with none).
  std::uint32_t upper_bound(const std::optional<KeyBytes>& key, TreeKeyOrder order) const;
  // Copies of every key.
  std::vector<std::string> keys() const;

 private:
  friend class CheckedTreeNodes;
  static Result<IndexTreeNode> parse(std::span<const std::uint8_t> payload, bool check_offsets,
                                     std::optional<std::uint32_t> uniform_width);
  std::uint32_t offset(std::uint32_t i) const;
  // The first index in [low, high) at which test(compare(key(i), key)) fails,
  // for a test that holds up to some index and fails from there on.
  template <class Test>
  std::uint32_t bisect(std::uint32_t low, std::uint32_t high, KeyBytes key, TreeKeyOrder order, Test test) const;
  template <bool kUniform, class Before>
  std::uint32_t bisect_keys(std::uint32_t low, std::uint32_t high, Before before) const;

  // Narrows a bytewise search of [low, high) by the node's samples, if it has them.
  void narrow_by_samples(KeyBytes key, std::uint32_t& low, std::uint32_t& high) const;

  const std::uint8_t* base_ = nullptr;  // the payload
  const std::uint8_t* keys_ = nullptr;  // the key area
  // A pinned node's samples (CheckedTreeNodes): the first 8 bytes of every
  // stride-th key, as big-endian numbers; null for other nodes.
  const std::atomic<std::uint64_t>* samples_ = nullptr;
  TreeNodeKind kind_ = TreeNodeKind::Leaf;
  bool uniform_ = false;
  std::uint32_t width_ = 0;  // while uniform_
  std::uint32_t count_ = 0;
};

struct TreeNodeRead {
  PageHandle handle;  // keeps the node's bytes alive; empty when the view's pinned pages do
  IndexTreeNode node;
};

// Node `number` of a tree through a read view. The node may borrow from the
// view: it is valid while both the result and the view live.
Result<TreeNodeRead> read_tree_node(const PageView& view, std::string_view tree, std::uint32_t store,
                                    std::uint64_t number);

// The Corrupt error of a node whose kind does not fit its level.
EngineError wrong_level(std::string_view tree, std::uint64_t number);
// Whether a node's kind fits the level a descent expects of it.
inline bool kind_fits_level(const IndexTreeNode& node, std::uint8_t level) {
  return node.is_leaf() == (level <= 1);
}

struct TreeRootState {
  std::uint64_t root = 0;
  std::uint64_t next_node = 0;  // 0: no node was ever numbered
  std::uint64_t key_count = 0;
  std::uint8_t level = 0;
  friend bool operator==(const TreeRootState&, const TreeRootState&) = default;
};

using KeySink = FunctionRef<bool(KeyBytes)>;

// A sorted array over a large live delta of a bytewise tree, for trees that
// are read far more often than they change (a table held in memory and
// looked up by key): each entry keeps its key's first 16 bytes beside its
// position, so a search reads one array instead of chasing a map node and a
// key string at each of some twenty levels. Built on a read once the reads
// since the last change make up for the building (a 64th of the entries),
// and dropped by every change, which takes the owner's exclusive guard;
// reads under the shared guard may build it at once, one of them building.
// A copy starts empty.
class LiveLookup {
 public:
  // Deltas smaller than this stay in the cache as a map.
  static constexpr std::size_t kMinEntries = std::size_t{1} << 14;
  LiveLookup() = default;
  LiveLookup(const LiveLookup&) {}
  LiveLookup& operator=(const LiveLookup&) {
    clear();
    return *this;
  }
  // The map moves away from the source as well.
  LiveLookup(LiveLookup&& o) noexcept { o.clear(); }
  LiveLookup& operator=(LiveLookup&& o) noexcept {
    clear();
    o.clear();
    return *this;
  }
  ~LiveLookup() { clear(); }

  // Under the owner's exclusive guard.
  void clear() {
    if (built_.load(std::memory_order_relaxed) != nullptr) delete built_.exchange(nullptr, std::memory_order_relaxed);
    reads_.store(0, std::memory_order_relaxed);
  }
  // The first entry of the map not below the key, when the array is there
  // (or this read builds it).
  std::optional<TreeDelta::const_iterator> lower_bound(const TreeDelta& map, std::string_view key) const;
  bool ready() const { return built_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Entry {
    std::uint64_t hi = 0;  // key bytes 0..7, big-endian, zero-padded
    std::uint64_t lo = 0;  // bytes 8..15
    TreeDelta::const_iterator at;
  };
  struct Array {
    std::vector<Entry> entries;
  };
  const Array* array_for(const TreeDelta& map) const;

  mutable std::atomic<const Array*> built_{nullptr};
  mutable std::atomic<std::uint64_t> reads_{0};
  mutable std::atomic<bool> building_{false};
};

// Hashes owned keys and looks them up by view.
struct TreeKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
using TreeKeySet = std::unordered_set<std::string, TreeKeyHash, std::equal_to<>>;

// A byte figure that other threads may read while the owner changes it;
// copies take the current value.
class ByteFigure {
 public:
  ByteFigure(std::uint64_t v = 0) : v_(v) {}  // NOLINT: a plain number
  ByteFigure(const ByteFigure& o) : v_(o.load()) {}
  ByteFigure& operator=(const ByteFigure& o) {
    v_.store(o.load(), std::memory_order_relaxed);
    return *this;
  }
  ByteFigure& operator=(std::uint64_t v) {
    v_.store(v, std::memory_order_relaxed);
    return *this;
  }
  ByteFigure& operator+=(std::uint64_t d) {
    v_.fetch_add(d, std::memory_order_relaxed);
    return *this;
  }
  ByteFigure& operator-=(std::uint64_t d) {
    v_.fetch_sub(d, std::memory_order_relaxed);
    return *this;
  }
  std::uint64_t load() const { return v_.load(std::memory_order_relaxed); }
  operator std::uint64_t() const { return load(); }  // NOLINT: reads as the number

 private:
  std::atomic<std::uint64_t> v_;
};

class IndexTree {
 public:
  static constexpr StoreKind kDefaultKind = StoreKind::Index;

  IndexTree(std::string name, TreeKeyOrder order, StoreKind kind = kDefaultKind);

  struct Opened;
  // The tree kept in the first named store of that kind and name, and whether
  // such a store existed.
  static Result<Opened> open(const PageView& view, std::string name, TreeKeyOrder order, StoreKind kind);

  // The write operations refuse only keys that check_tree_key refuses.
  Result<> insert(KeyBytes key);
  // For a key the caller knows is not in the published nodes: a later remove
  // before the next flush drops the entry instead of recording a removal.
  Result<> insert_new(KeyBytes key);
  // A key check_tree_key refuses cannot be in the tree; removing it does nothing.
  void remove(KeyBytes key);

  // Calls the sink with every key not below the bound, ascending, until it
  // answers false. Keys are only valid during the call.
  Result<> range(const PageView& view, const std::optional<KeyBytes>& lower, KeySink sink) const;
  // The same walk downward: every key not above the bound, descending.
  Result<> range_reverse(const PageView& view, const std::optional<KeyBytes>& upper, KeySink sink) const;

  // A copy for the flush: the same identity and published state, the flushing
  // delta shared, nothing else.
  IndexTree reader() const;
  // Hands the live delta over as the flushing delta.
  Result<std::shared_ptr<const TreeDelta>> take_delta();
  // Ends a flush: installs the pending root on success, merges the flushing
  // delta back under the live one on failure.
  void finish_flush(bool success);

  // Writes the flushing delta into the builder's generation (flush job copy).
  // Returns the pages written; sets the pending root state.
  Result<std::uint64_t> write_delta(GenerationBuilder& builder, const std::shared_ptr<const TreeDelta>& delta);

  const std::string& name() const { return name_; }
  TreeKeyOrder order() const { return order_; }
  StoreKind store_kind() const { return store_kind_; }
  std::optional<std::uint32_t> store_id() const { return store_id_; }
  const TreeRootState& published() const { return published_; }
  const std::optional<TreeRootState>& pending() const { return pending_; }
  std::uint64_t live_bytes() const { return live_bytes_; }
  std::uint64_t flushing_bytes() const { return flushing_bytes_; }
  const TreeDelta& live_delta() const { return live_; }
  const LiveLookup& live_lookup() const { return lookup_; }
  const std::shared_ptr<const TreeDelta>& flushing_delta() const { return flushing_; }
  bool flushing() const { return flushing_ != nullptr; }

  // The flush job's results, copied into the live tree at finish.
  void adopt_flush_result(const IndexTree& job_copy);

 private:
  friend class TreeFlush;

  template <bool Forward>
  Result<> scan(const PageView& view, const std::optional<KeyBytes>& bound, KeySink sink) const;
  template <bool Forward, class Cursor>
  bool walk(const TreeNodeSource& source, std::uint64_t number, std::uint8_t level, const std::optional<KeyBytes>& bound,
            Cursor& delta, KeySink sink, Result<>& error) const;
  bool is_fresh_candidate(std::string_view key) const;
  // Leaves the mode in which every live key is fresh: lists them in fresh_.
  void list_fresh_keys();

  std::optional<TreeRootState> pending_;
  std::string name_;
  std::optional<std::uint32_t> store_id_;
  TreeKeySet fresh_;
  // Until the first flush, while every live key came from insert_new (none
  // a plain insert or a removal entry), each of them is fresh: fresh_ stays
  // empty and stands for the whole live delta, which spares a tree that is
  // only ever held in memory a second copy of every key.
  bool all_live_fresh_ = true;
  TreeRootState published_;
  TreeDelta live_;
  LiveLookup lookup_;
  std::shared_ptr<const TreeDelta> flushing_;
  // The pending bytes (key length + 48 per live entry) and those handed to
  // the running flush; read by delta_bytes from other threads.
  ByteFigure live_bytes_ = 0;
  ByteFigure flushing_bytes_ = 0;
  TreeKeyOrder order_;
  StoreKind store_kind_;
};

struct IndexTree::Opened {
  IndexTree tree;
  bool existed = false;
};

// The handle a flush holds for one store it drains: writes the taken delta
// into the generation being built.
class StoreFlushHandle {
 public:
  virtual ~StoreFlushHandle() = default;
  virtual Result<std::uint64_t> write(GenerationBuilder& builder) = 0;
};

// A store outside the graph that the paged flush drains.
class FlushableStore {
 public:
  virtual ~FlushableStore() = default;
  // Takes the store's pending delta; the store keeps an empty one.
  virtual Result<std::unique_ptr<StoreFlushHandle>> begin_flush() = 0;
  virtual void finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) = 0;
  // Bytes of the live and the flushing delta.
  virtual std::uint64_t delta_bytes() const = 0;
};

class IndexTreeFlushJob final : public StoreFlushHandle {
 public:
  explicit IndexTreeFlushJob(std::optional<IndexTree> copy) : copy_(std::move(copy)) {}
  Result<std::uint64_t> write(GenerationBuilder& builder) override;
  const std::optional<IndexTree>& copy() const { return copy_; }

 private:
  std::optional<IndexTree> copy_;
};

// A store slot holding an optional tree: the table store, an index.
class IndexTreeStore final : public FlushableStore {
 public:
  IndexTreeStore() = default;
  explicit IndexTreeStore(IndexTree tree) : tree_(std::move(tree)) {}

  std::optional<IndexTree>& tree() { return tree_; }
  const std::optional<IndexTree>& tree() const { return tree_; }

  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override;
  void finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) override;
  std::uint64_t delta_bytes() const override;

 private:
  std::optional<IndexTree> tree_;
};

// Packs items of the given size estimates into nodes of about kTreeNodeFill:
// the item count of each node, in order. Exposed for the shape tests.
std::vector<std::size_t> pack_into_nodes(std::span<const std::uint64_t> estimates);

}  // namespace qdb
