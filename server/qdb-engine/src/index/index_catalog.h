// index_catalog.h: IndexCatalog, the index set of one kind (hash, range,
// relationship, composite, composite-range, element, full-text, point): every
// index of that kind of one database, held in memory or, once the set is
// given a read view of the page store (attach_reader), as named IndexTrees:
// one per index, two for the full-text and point kinds.
//
// The database creates, drops and changes indexes through the set of their
// kind as it applies each write; its readers seek through it. In paged mode
// a dropped tree's name waits in pending_free until a flush that began after
// the drop frees its pages, and the paged flush drains the set through its
// FlushableStore slots.
//
// Index sets have no lock of their own: the database's one writer changes
// them, under its exclusive gate, and they are read only under the database's
// shared gate. A flush job works on copies of the trees that share only the
// immutable flushing deltas, so it may run on another thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <xxhash.h>

#include "paged/index_tree.h"
#include "util/error.h"
#include "value/ids.h"
#include "util/hash.h"

namespace qdb {

// Where a paged set reads published pages: the store's current read view. It
// is asked at attach and again after each successful flush, whose published
// states lie in the generation that flush installed.
using IndexReadSource = std::function<PageView()>;

// Where a paged set leaves a read error it met (the paged graph's first-error
// slot, for the storage guard: PagedGraph::note_scan_error).
using ScanErrorSink = std::function<void(const EngineError&)>;

// --- index keys of the sets' maps -----------------------------------------------

struct LabelPropKey {
  LabelId label;
  PropKeyId prop;
  friend bool operator==(const LabelPropKey&, const LabelPropKey&) = default;
};

struct RelTypePropKey {
  RelTypeId type;
  PropKeyId prop;
  friend bool operator==(const RelTypePropKey&, const RelTypePropKey&) = default;
};

// A label and an ordered list of property keys: (A, [x, y]) and (A, [y, x])
// are different indexes.
struct CompositeIndexKey {
  LabelId label;
  std::vector<PropKeyId> props;
  friend bool operator==(const CompositeIndexKey&, const CompositeIndexKey&) = default;
};
struct CompositeKeyView {
  LabelId label;
  std::span<const PropKeyId> props;
};

// A seed for the hashing of one map, drawn at random so that no input can be
// chosen to collide.

// Seeded, transparent hashing and equality of the index keys.
struct IndexKeyHash {
  using is_transparent = void;
  std::uint64_t seed = 0;
  std::size_t operator()(const LabelPropKey& k) const { return fmix(pair(k.label.value, k.prop.value) ^ seed); }
  std::size_t operator()(const RelTypePropKey& k) const { return fmix(pair(k.type.value, k.prop.value) ^ seed); }
  std::size_t operator()(const CompositeIndexKey& k) const { return (*this)(CompositeKeyView{k.label, k.props}); }
  std::size_t operator()(const CompositeKeyView& k) const {
    std::uint64_t h = fmix(pair(k.label.value, static_cast<std::uint32_t>(k.props.size())) ^ seed);
    for (PropKeyId p : k.props) h = fmix(h ^ (p.value + kGoldenGamma));
    return h;
  }
  // Index names (point indexes).
  std::size_t operator()(std::string_view name) const { return XXH3_64bits_withSeed(name.data(), name.size(), seed); }
  std::size_t operator()(const std::string& name) const { return (*this)(std::string_view(name)); }

 private:
  static std::uint64_t pair(std::uint32_t a, std::uint32_t b) { return std::uint64_t{a} << 32 | b; }
  static std::uint64_t fmix(std::uint64_t x) { return mix64(x); }
};

struct IndexKeyEq {
  using is_transparent = void;
  bool operator()(const LabelPropKey& a, const LabelPropKey& b) const { return a == b; }
  bool operator()(const RelTypePropKey& a, const RelTypePropKey& b) const { return a == b; }
  bool operator()(const CompositeIndexKey& a, const CompositeIndexKey& b) const { return a == b; }
  bool operator()(const CompositeIndexKey& a, const CompositeKeyView& b) const { return same(a, b); }
  bool operator()(const CompositeKeyView& a, const CompositeIndexKey& b) const { return same(b, a); }
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }

 private:
  static bool same(const CompositeIndexKey& a, const CompositeKeyView& b) {
    return a.label == b.label && std::equal(a.props.begin(), a.props.end(), b.props.begin(), b.props.end());
  }
};

// --- the flush job -----------------------------------------------------------------

// What a set hands the paged flush: the names of the trees dropped since the
// last successful flush, and a copy of every tree sharing its flushing delta.
// write() removes the stores of the dropped names from the generation being
// built, then writes each delta; the copies then carry the new published
// states, which finish_flush installs into the trees that flushed them.
class IndexFlushJob final : public StoreFlushHandle {
 public:
  IndexFlushJob(std::vector<std::string> pending_free, std::vector<IndexTree> trees)
      : pending_free_(std::move(pending_free)), trees_(std::move(trees)) {}

  Result<std::uint64_t> write(GenerationBuilder& builder) override;

  const std::vector<std::string>& pending_free() const { return pending_free_; }
  const std::vector<IndexTree>& trees() const { return trees_; }

 private:
  std::vector<std::string> pending_free_;
  std::vector<IndexTree> trees_;
};

// --- the common part of every set ------------------------------------------------

// The paged form of an index: one IndexTree, unless the kind keeps several
// trees in an entry of its own (Kind::Paged, which lists its trees through
// for_each_tree in the order their names are freed).
template <class Kind>
struct PagedFormOf {
  using type = IndexTree;
};
template <class Kind>
  requires requires { typename Kind::Paged; }
struct PagedFormOf<Kind> {
  using type = typename Kind::Paged;
};

template <class Paged, class F>
void for_each_tree(Paged& paged, F&& f) {
  if constexpr (std::is_same_v<std::remove_const_t<Paged>, IndexTree>) {
    f(paged);
  } else {
    paged.for_each_tree(f);
  }
}

// A kind supplies Key (the map key), Memory (an in-memory index, default
// constructible), kOrder (its trees' key order) and tree_name(Key), or a
// Paged entry of several trees made by the kind's own create.
template <class Kind>
class IndexCatalogBase : public FlushableStore {
 public:
  using Key = typename Kind::Key;
  using Memory = typename Kind::Memory;
  using Paged = typename PagedFormOf<Kind>::type;
  using Entry = std::variant<Memory, Paged>;

  IndexCatalogBase() : indexes_(0, IndexKeyHash{random_hash_seed()}) {}

  bool is_paged() const { return paged_.has_value(); }
  std::size_t index_count() const { return indexes_.size(); }
  // Calls f with the key of every index, in the map's own order.
  template <class F>
  void for_each_index_key(F&& f) const {
    for (const auto& [key, entry] : indexes_) f(key);
  }

  // Enters paged mode (before any index is created): drops any earlier paged
  // part and reads through the source from now on. The map is left alone.
  void attach_reader(IndexReadSource source) {
    PageView view = source();
    paged_.emplace(PagedPart{{}, std::move(source), std::move(view)});
  }
  // Takes a fresh view from the source (after a full publish).
  void refresh_reader() {
    if (paged_) paged_->view = paged_->source();
  }
  void set_scan_error_sink(ScanErrorSink sink) { on_error_ = std::move(sink); }

  // The tree names waiting to be freed (empty in memory).
  std::span<const std::string> pending_free() const {
    if (!paged_) return {};
    return paged_->pending_free;
  }

  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override {
    std::vector<std::string> pending = paged_ ? paged_->pending_free : std::vector<std::string>{};
    std::vector<IndexTree> copies;
    for (auto& [key, entry] : indexes_) {
      auto* paged = std::get_if<Paged>(&entry);
      if (paged == nullptr) continue;
      Result<> taken;
      for_each_tree(*paged, [&](IndexTree& tree) {
        if (!taken) return;
        // Trees switched before a failure stay switched until finish_flush.
        if (auto d = tree.take_delta(); !d) {
          taken = Unexpected(std::move(d.error()));
          return;
        }
        copies.push_back(tree.reader());
      });
      QDB_TRY(std::move(taken));
    }
    return std::unique_ptr<StoreFlushHandle>(std::make_unique<IndexFlushJob>(std::move(pending), std::move(copies)));
  }

  void finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) override {
    const auto* job = dynamic_cast<const IndexFlushJob*>(handle.get());
    for (auto& [key, entry] : indexes_) {
      auto* paged = std::get_if<Paged>(&entry);
      if (paged == nullptr) continue;
      for_each_tree(*paged, [&](IndexTree& t) { finish_tree(t, job, success); });
    }
    if (success && job != nullptr && paged_) {
      std::erase_if(paged_->pending_free, [&](const std::string& name) {
        return std::find(job->pending_free().begin(), job->pending_free().end(), name) != job->pending_free().end();
      });
    }
    if (success && paged_) paged_->view = paged_->source();
  }

  std::uint64_t delta_bytes() const override {
    std::uint64_t n = 0;
    for (const auto& [key, entry] : indexes_) {
      if (const auto* paged = std::get_if<Paged>(&entry)) {
        for_each_tree(*paged, [&](const IndexTree& t) { n += t.live_bytes() + t.flushing_bytes(); });
      }
    }
    return n;
  }

 protected:
  struct PagedPart {
    std::vector<std::string> pending_free;
    IndexReadSource source;
    PageView view;
  };

  template <class K>
  Entry* find(const K& key) {
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : &it->second;
  }
  template <class K>
  const Entry* find(const K& key) const {
    auto it = indexes_.find(key);
    return it == indexes_.end() ? nullptr : &it->second;
  }
  template <class K>
  bool has(const K& key) const {
    return indexes_.find(key) != indexes_.end();
  }

  // f(label, entry) for the index of (label, prop) of each of the labels
  // that has one, in the labels' order, up to f's first error; ahead(entry)
  // is called on each of them before f is on any, so that a caller can ask
  // for the memory its calls will touch and the indexes' cache misses
  // overlap. When the indexes are fewer than the labels, a walk over them
  // costs less than a hashed look-up per label.
  template <class Ahead, class F>
  Result<> for_each_label_index(std::span<const LabelId> labels, PropKeyId prop, Ahead&& ahead, F&& f) {
    constexpr std::size_t kMostWalked = 16;
    if (labels.size() > kMostWalked) {
      for (LabelId l : labels) {
        if (Entry* e = find(LabelPropKey{l, prop})) {
          ahead(*e);
          QDB_TRY(f(l, *e));
        }
      }
      return {};
    }
    // Left uninitialised (a std::pair would be zeroed on every write): only
    // the first n are read.
    struct Hit {
      std::size_t at;
      Entry* entry;
    };
    Hit hits[kMostWalked];
    std::size_t n = 0;
    if (indexes_.size() >= labels.size()) {
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (Entry* e = find(LabelPropKey{labels[i], prop})) hits[n++] = {i, e};
      }
    } else {
      for (auto& [key, entry] : indexes_) {
        if (key.prop != prop) continue;
        const auto at = std::find(labels.begin(), labels.end(), key.label);
        if (at != labels.end()) hits[n++] = {static_cast<std::size_t>(at - labels.begin()), &entry};
      }
      std::sort(hits, hits + n, [](const Hit& a, const Hit& b) { return a.at < b.at; });
    }
    for (std::size_t i = 0; i < n; ++i) ahead(*hits[i].entry);
    for (std::size_t i = 0; i < n; ++i) QDB_TRY(f(labels[hits[i].at], *hits[i].entry));
    return {};
  }
  template <class F>
  Result<> for_each_label_index(std::span<const LabelId> labels, PropKeyId prop, F&& f) {
    return for_each_label_index(labels, prop, [](Entry&) {}, std::forward<F>(f));
  }

  // True when the caller must fill the index: a new in-memory index, an
  // existing in-memory one (postings are sets, so a refill doubles nothing),
  // or a new paged tree. False for an existing paged index or a tree found
  // published.
  Result<bool> create(Key key) {
    if (indexes_.find(key) != indexes_.end()) return !paged_;
    if (!paged_) {
      indexes_.emplace(std::move(key), Entry(std::in_place_index<0>));
      return true;
    }
    std::string name = Kind::tree_name(key);
    auto opened = open_index_tree(std::move(name));
    if (!opened) return Unexpected(std::move(opened.error()));
    const bool fill = !opened->existed;
    indexes_.emplace(std::move(key), Entry(std::in_place_index<1>, std::move(opened->tree)));
    return fill;
  }

  template <class K>
  bool drop(const K& key) {
    auto it = indexes_.find(key);
    if (it == indexes_.end()) return false;
    if (const auto* paged = std::get_if<Paged>(&it->second); paged != nullptr && paged_) {
      for_each_tree(*paged, [&](const IndexTree& t) { paged_->pending_free.push_back(t.name()); });
    }
    indexes_.erase(it);
    return true;
  }

  // The view every tree of a paged set reads through.
  const PageView* view() const { return paged_ ? &paged_->view : nullptr; }

  // A paged read failed: the paged graph keeps the first such error for the
  // storage guard, and the caller answers with it.
  EngineError note(EngineError e) const {
    if (on_error_) on_error_(e);
    return e;
  }
  // A tree entry in a set without a reader: never made by this class.
  static EngineError no_reader() { return EngineError::internal("a paged index has a reader"); }

  // The tree for a name: a new empty one when the name waits to be freed
  // (its old pages go with the next flush), else the published one or an
  // empty one, with whether it was found.
  Result<IndexTree::Opened> open_index_tree(std::string name) {
    if (std::find(paged_->pending_free.begin(), paged_->pending_free.end(), name) != paged_->pending_free.end()) {
      return IndexTree::Opened{IndexTree(std::move(name), Kind::kOrder), false};
    }
    return IndexTree::open(paged_->view, std::move(name), Kind::kOrder, StoreKind::Index);
  }

  // Every index with its key, in map order.
  template <class F>
  void for_each_entry(F&& f) {
    for (auto& [key, entry] : indexes_) f(key, entry);
  }
  template <class F>
  void for_each_entry(F&& f) const {
    for (const auto& [key, entry] : indexes_) f(key, entry);
  }
  // Adds an index made by the kind's own create (the key is not present).
  void add_entry(Key key, Entry entry) { indexes_.emplace(std::move(key), std::move(entry)); }

 private:
  static void finish_tree(IndexTree& tree, const IndexFlushJob* job, bool success) {
    // A result belongs to the tree whose flushing delta the job wrote, not
    // to whatever tree now has its name: an index dropped and created
    // again during the flush must neither get the old tree's pages nor
    // have them freed under it.
    if (success && job != nullptr && tree.flushing_delta() != nullptr) {
      for (const IndexTree& copy : job->trees()) {
        if (copy.flushing_delta() == tree.flushing_delta()) {
          tree.adopt_flush_result(copy);
          break;
        }
      }
    }
    tree.finish_flush(success);
  }

  std::unordered_map<Key, Entry, IndexKeyHash, IndexKeyEq> indexes_;
  std::optional<PagedPart> paged_;
  ScanErrorSink on_error_;
};

// Index keys hold integers big-endian, so that byte order is number order.
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
inline std::uint64_t get_u64(std::string_view s, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The key of a node-keyed tree (each key starts with the node id) that
// belongs to `node`, whole; nothing when the node has none.
inline Result<std::optional<std::string>> node_record(const IndexTree& tree, const PageView& view, std::uint64_t node) {
  std::string from;
  put_u64(from, node);
  std::optional<std::string> record;
  QDB_TRY(tree.range(view, key_bytes(from), [&](KeyBytes k) {
    if (k.size() > 8 && get_u64(key_text(k), 0) == node) record.emplace(key_text(k));
    return false;
  }));
  return record;
}

// Specialised by each kind's header (hash_index.h, range_index.h, ...).
template <class Kind>
class IndexCatalog;

}  // namespace qdb
