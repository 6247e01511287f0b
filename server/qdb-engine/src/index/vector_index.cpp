/*
 * Keeps named vector indexes over a label and property pair and answers nearest-vector queries
 * from them. Vectors live in a resident map or, after a reader is attached, in slot tables beside
 * tables for the graph records and a small meta record. Below kVectorGraphMin vectors a query
 * scores all of them; from there on an HNSW graph narrows the candidates, which are then scored
 * again. Writes change the store first and the graph second, since graph code reads vectors
 * through a lookup on the store. begin_flush copies pending changes into a job, and finish_flush
 * settles that job's outcome.
 */
#include "index/vector_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>

#include "util/bytes.h"
#include "paged/varint.h"

namespace qdb {

namespace {

std::string vec_name(std::string_view n) { return fmt::format("vec:{}", n); }
std::string hnsw_name(std::string_view n) { return fmt::format("hnsw:{}", n); }
std::string vmeta_name(std::string_view n) { return fmt::format("vmeta:{}", n); }

// Holds a reference to the map and hands out pointers to views inside it, so it must not outlive
// the operation it was made for or be used across a change to the map.
class ResidentLookup final : public VectorLookup {
 public:
  explicit ResidentLookup(const U64Map<ResidentVector>& map) : map_(map) {}
  const std::span<const double>* find(std::uint64_t node) const override {
    const ResidentVector* v = map_.get(node);
    return v == nullptr ? nullptr : &v->view;
  }
  void prefetch(std::uint64_t node) const override { map_.prefetch(node); }

 private:
  const U64Map<ResidentVector>& map_;
};

// Reads members' vectors from the slot table, each once per operation. A read
// error leaves the vector out and goes to the scan-error sink.
class PagedLookup final : public VectorLookup {
 public:
  PagedLookup(const PagedVectorStore& store, const ScanErrorSink& sink) : store_(store), sink_(sink) {}
  const std::span<const double>* find(std::uint64_t node) const override {
    // Absent nodes are cached too, as an empty optional. A vector that failed to read is therefore
    // neither read nor reported again within the operation.
    if (auto it = cache_.find(node); it != cache_.end()) return it->second ? &it->second->view : nullptr;
    std::optional<ResidentVector> got;
    // Membership is tested first, so a node that is not in the index costs no table read.
    if (store_.members.contains(node)) {
      auto bytes = store_.vectors.read(store_.reader, node);
      if (!bytes) {
        if (sink_) sink_(bytes.error());
      } else if (*bytes) {
        got.emplace();
        got->data = decode_vector(**bytes);
      }
    }
    // The map's nodes stay put, so the view may be taken once it is in.
    auto& entry = cache_.emplace(node, std::move(got)).first->second;
    if (!entry) return nullptr;
    entry->view = entry->data;
    return &entry->view;
  }

 private:
  const PagedVectorStore& store_;
  const ScanErrorSink& sink_;
  mutable std::unordered_map<std::uint64_t, std::optional<ResidentVector>> cache_;
};

// The lookup of an index's store, for the duration of one operation.
class IndexLookup {
 public:
  IndexLookup(const VectorIndex& index, const ScanErrorSink& sink) {
    if (const auto* r = std::get_if<U64Map<ResidentVector>>(&index.store)) {
      impl_.emplace<ResidentLookup>(*r);
    } else {
      impl_.emplace<PagedLookup>(std::get<PagedVectorStore>(index.store), sink);
    }
  }
  const VectorLookup& get() const {
    if (const auto* r = std::get_if<ResidentLookup>(&impl_)) return *r;
    return std::get<PagedLookup>(impl_);
  }

 private:
  // Both lookups hold references and have no default constructor. monostate gives the variant a
  // first state until the constructor body picks one.
  std::variant<std::monostate, ResidentLookup, PagedLookup> impl_;
};

// track_dirty is on for paged graphs alone: begin_flush is what consumes the dirty set, and it
// passes resident indexes by.
void graph_defaults(HnswGraph& g, bool paged) {
  g.m = 16;
  g.m0 = 32;
  g.ef_construction = 100;
  g.ef_search = 100;
  g.removed = 0;
  g.rewrite_all = false;
  g.track_dirty = paged;
}

// The meta record: entry point plus 1 (0 for none), then the removal count.
std::vector<std::uint8_t> encode_meta(const HnswGraph& g) {
  std::vector<std::uint8_t> out;
  // Seven bits per byte, lowest first, with the top bit set while more follow. Entry node 299 is
  // stored as 300, which gives the bytes 0xAC 0x02; entry node 0 is stored as 1 and so stays
  // distinct from "none".
  const auto put = [&](std::uint64_t x) {
    while (x >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(x | 0x80));
      x >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(x));
  };
  // An entry of 2^64 - 1 would wrap to "none"; node ids stop short of it.
  put(g.entry && *g.entry != UINT64_MAX ? *g.entry + 1 : 0);
  put(g.removed);
  return out;
}

// The flush job: the three tables of every paged index, and the names of
// the tables dropped since the last successful flush.
class VectorFlushJob final : public StoreFlushHandle {
 public:
  // Says which index and table a copy belongs to. The serial is used rather than the name because
  // an index may be dropped and created again under the same name while the flush runs; the new
  // one must not take over the old one's tables.
  struct Owner {
    std::uint64_t serial;
    int table;  // 0 vec, 1 hnsw, 2 vmeta
  };
  Result<std::uint64_t> write(GenerationBuilder& builder) override { return part.write(builder); }

  ColumnFlushParticipant part;
  std::vector<Owner> owners;  // per table of `part`
};

// The numbering must agree with Owner::table: begin_flush and finish_flush both reach the tables
// through it.
SlotTable& table_of(PagedVectorStore& s, int k) { return k == 0 ? s.vectors : k == 1 ? s.adjacency : s.meta; }

}  // namespace

// Stores bit patterns, not converted numbers, so -0.0 and NaN payloads survive the round trip. A
// vector of 3 numbers takes 24 bytes.
std::vector<std::uint8_t> encode_vector(std::span<const double> vector) {
  std::vector<std::uint8_t> out(vector.size() * 8);
  for (std::size_t i = 0; i < vector.size(); ++i) store_u64(out.data() + 8 * i, std::bit_cast<std::uint64_t>(vector[i]));
  return out;
}

std::vector<double> decode_vector(std::span<const std::uint8_t> bytes) {
  // The length is not recorded but follows from the byte count; a tail shorter than 8 bytes is
  // ignored, so 20 bytes give 2 numbers.
  std::vector<double> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<double>(load_u64(bytes.data() + 8 * i));
  return out;
}

std::size_t VectorIndex::size() const {
  if (const auto* r = std::get_if<U64Map<ResidentVector>>(&store)) return r->size();
  return std::get<PagedVectorStore>(store).members.size();
}

std::vector<std::uint64_t> VectorIndex::ids() const {
  std::vector<std::uint64_t> out;
  if (const auto* r = std::get_if<U64Map<ResidentVector>>(&store)) {
    out.reserve(r->size());
    r->for_each([&](std::uint64_t id, const ResidentVector&) { out.push_back(id); });
    // Sorted so that a rebuild from these ids, and a full scan, do not depend on the map's
    // iteration order.
    std::sort(out.begin(), out.end());
  } else {
    const auto& m = std::get<PagedVectorStore>(store).members;
    out.assign(m.begin(), m.end());
  }
  return out;
}

bool VectorIndexSet::covers(LabelId label, PropKeyId property) const {
  return std::any_of(indexes_.begin(), indexes_.end(),
                     [&](const auto& e) { return e.second.label == label && e.second.property == property; });
}

const VectorIndex* VectorIndexSet::find(std::string_view name) const {
  auto it = indexes_.find(name);
  return it == indexes_.end() ? nullptr : &it->second;
}

void VectorIndexSet::attach_reader(IndexReadSource source) {
  // The view is taken before `source` is moved from. A second attach replaces the whole paged
  // part, including the names waiting to be freed.
  PageView view = source();
  paged_.emplace(PagedPart{{}, std::move(source), std::move(view)});
}

void VectorIndexSet::refresh_reader() {
  if (!paged_) return;
  // One view is fetched and shared, so all paged indexes read the same state of the store.
  paged_->view = paged_->source();
  for (auto& [name, index] : indexes_) {
    if (auto* p = std::get_if<PagedVectorStore>(&index.store)) p->reader = paged_->view;
  }
}

// The span points into the paged part, so a drop, a finished flush or a new attach may invalidate
// it.
std::span<const std::string> VectorIndexSet::pending_free() const {
  if (!paged_) return {};
  return paged_->pending_free;
}

void vector_index_reset(VectorIndexSet& set, IndexReadSource source) { set.attach_reader(std::move(source)); }
void vector_index_attach(VectorIndexSet& set) { set.refresh_reader(); }

Result<std::uint32_t> vector_index_dimensions(std::int64_t dimensions) {
  // The parameter is signed so that negative input is refused here instead of turning into a huge
  // unsigned count. 0 passes and means any length, see fits().
  if (dimensions < 0 || dimensions > std::int64_t{UINT32_MAX}) {
    return Unexpected(query_error("vector index dimensions {} are outside 0 to 4294967295", dimensions));
  }
  return static_cast<std::uint32_t>(dimensions);
}

Result<bool> create_vector_index(VectorIndexSet& set, std::string_view name, LabelId label, PropKeyId property,
                                 std::uint64_t dimensions, VectorSimilarity similarity) {
  if (dimensions > UINT32_MAX) {
    return Unexpected(query_error("vector index dimensions {} are outside 0 to 4294967295", dimensions));
  }
  // An existing name keeps its definition; the other arguments are not compared with it. The
  // result asks for a fill when the set is resident and for none when it is paged.
  if (set.indexes_.contains(name)) return !set.paged_;
  VectorIndex index;
  index.name = std::string(name);
  index.dimensions = dimensions;
  index.label = label;
  index.property = property;
  index.similarity = similarity;
  // A number of its own for this creation, by which finish_flush matches flushed tables to the
  // index.
  index.serial = set.next_serial_++;
  bool fill = true;
  if (!set.paged_) {
    graph_defaults(index.graph, false);
    index.store = U64Map<ResidentVector>{};
  } else {
    graph_defaults(index.graph, true);
    const std::string vn = vec_name(name), hn = hnsw_name(name), mn = vmeta_name(name);
    const PageView& view = set.paged_->view;
    const auto& pending = set.paged_->pending_free;
    // Looking for the vector table's name is enough, because drop_vector_index queues all three
    // names together.
    const bool dropped = std::find(pending.begin(), pending.end(), vn) != pending.end();
    bool found = false;
    PagedVectorStore store{SlotTable::fresh(vn), SlotTable::fresh(hn), SlotTable::fresh(mn), view, {}};
    if (!dropped) {
      // A name dropped since the last flush starts empty under the same
      // names; the old tables' pages go with the next flush.
      auto [vt, vfound] = SlotTable::open(view, vn);
      store.vectors = std::move(vt);
      store.adjacency = SlotTable::open(view, hn).first;
      store.meta = SlotTable::open(view, mn).first;
      // The vector table alone decides whether the index already exists on disk; the other two
      // hold data about the graph.
      found = vfound;
    }
    if (found) {
      HnswGraph& g = index.graph;
      std::optional<EngineError> malformed;
      // Two kinds of failure part here. A record that does not decode stops the walk and is kept
      // in `malformed` for the repair below, while a failed read leaves the function with its
      // error and no index is added.
      QDB_TRY(store.adjacency.for_each(view, [&](std::uint64_t slot, std::span<const std::uint8_t> bytes) {
        auto r = hnsw_decode_record(g, store.members, slot, bytes);
        if (!r) {
          malformed = std::move(r.error());
          return false;
        }
        return true;
      }));
      // The vectors themselves say which nodes are in the index: a graph
      // record that could not be read must not drop its node's vector.
      store.members.clear();
      QDB_TRY(store.vectors.for_each(view, [&](std::uint64_t slot, std::span<const std::uint8_t>) {
        store.members.insert(slot);
        return true;
      }));
      const auto meta = QDB_TRY(store.meta.read(view, 0));
      if (meta) {
        UvarintReader r(*meta);
        const std::uint64_t e = QDB_TRY(r.uvarint());
        const std::uint64_t removed = QDB_TRY(r.uvarint());
        // Undoes encode_meta's shift: a stored 300 is node 299 and a stored 0 is no entry. Without
        // a meta record both fields keep the values they had.
        g.entry = e == 0 ? std::nullopt : std::optional<std::uint64_t>(e - 1);
        g.removed = removed;
      }
      // A query starts from the entry node's level, so an entry the graph does not know makes the
      // graph unusable even if all its records decoded.
      if (!malformed && g.entry && !g.level_of(*g.entry)) {
        malformed = corrupt("vector index `{}` names entry node {} that is not in its graph", name, *g.entry);
      }
      // From 256 vectors on every vector is in the graph; one left out
      // would never be found by a query.
      if (!malformed && store.members.size() >= kVectorGraphMin) {
        for (std::uint64_t m : store.members) {
          if (!g.level_of(m)) {
            malformed = corrupt("vector index `{}` graph lacks node {}", name, m);
            break;
          }
        }
      }
      if (malformed) {
        // A bad graph does not fail the creation: the error is recorded and the graph is built
        // anew from the stored vectors, or reset when there are too few to need one.
        set.repairs_.push_back(std::move(*malformed));
        // The store has to be in the index before the lookup is made, since IndexLookup and ids()
        // read index.store.
        index.store = std::move(store);
        const IndexLookup lookup(index, set.on_error_);
        if (index.size() >= kVectorGraphMin) {
          hnsw_rebuild(g, index.ids(), lookup.get(), similarity);
        } else {
          hnsw_reset(g);
        }
        // The vectors are already in the table, so the caller has nothing to add even though the
        // graph was rebuilt.
        fill = false;
        set.indexes_.emplace(std::string(name), std::move(index));
        return fill;
      }
    }
    index.store = std::move(store);
    fill = !found;
  }
  set.indexes_.emplace(std::string(name), std::move(index));
  return fill;
}

bool drop_vector_index(VectorIndexSet& set, std::string_view name) {
  auto it = set.indexes_.find(name);
  if (it == set.indexes_.end()) return false;
  // The names are queued for the next flush to retire. Until then they also tell
  // create_vector_index not to reopen the old tables under the same name.
  if (set.paged_ && std::holds_alternative<PagedVectorStore>(it->second.store)) {
    set.paged_->pending_free.push_back(vec_name(name));
    set.paged_->pending_free.push_back(hnsw_name(name));
    set.paged_->pending_free.push_back(vmeta_name(name));
  }
  set.indexes_.erase(it);
  return true;
}

namespace {

bool is_member(const VectorIndex& index, NodeId node) {
  if (const auto* r = std::get_if<U64Map<ResidentVector>>(&index.store)) return r->contains(node.value);
  return std::get<PagedVectorStore>(index.store).members.contains(node.value);
}

// 0 dimensions accept any length; otherwise the length must match, so an index of 3 refuses a
// vector of 2.
bool fits(const VectorIndex& index, std::span<const double> vector) {
  return index.dimensions == 0 || index.dimensions == vector.size();
}

void insert_one(VectorIndex& index, const ScanErrorSink& sink, NodeId node, std::span<const double> vector) {
  if (auto* r = std::get_if<U64Map<ResidentVector>>(&index.store)) {
    ResidentVector& slot = (*r)[node.value];
    slot.data.assign(vector.begin(), vector.end());
    // assign may have moved the data, so the view is taken again after it.
    slot.view = slot.data;
  } else {
    auto& p = std::get<PagedVectorStore>(index.store);
    p.vectors.put(node.value, encode_vector(vector));
    p.members.insert(node.value);
  }
  // The graph comes into being with the insert that reaches kVectorGraphMin: it has no entry yet,
  // so it is built from all ids at once. Later inserts find an entry and add one node.
  if (index.size() < kVectorGraphMin) return;
  // Made after the vector is stored, because the graph code looks up the new node's vector through
  // it.
  const IndexLookup lookup(index, sink);
  if (index.graph.entry) {
    hnsw_insert(index.graph, node.value, lookup.get(), index.similarity);
  } else {
    hnsw_rebuild(index.graph, index.ids(), lookup.get(), index.similarity);
  }
}

void remove_one(VectorIndex& index, const ScanErrorSink& sink, NodeId node) {
  if (auto* r = std::get_if<U64Map<ResidentVector>>(&index.store)) {
    r->erase(node.value);
  } else {
    auto& p = std::get<PagedVectorStore>(index.store);
    p.vectors.put(node.value, {});
    p.members.erase(node.value);
  }
  // The vector has already left the store, so the size read next counts what remains, and a
  // rebuild below does not bring the node back.
  hnsw_remove(index.graph, node.value);
  const std::size_t n = index.size();
  if (n < kVectorGraphMin) {
    hnsw_reset(index.graph);
  } else if (index.graph.removed >= n / 2 + n % 2) {  // 2 x removed >= n, without overflow
    const IndexLookup lookup(index, sink);
    hnsw_rebuild(index.graph, index.ids(), lookup.get(), index.similarity);
  }
}

}  // namespace

void vector_index_insert(VectorIndexSet& set, LabelId label, PropKeyId property, NodeId node,
                         std::span<const double> vector) {
  for (auto& [name, index] : set.indexes_) {
    // A vector of the wrong length is passed over and leaves what the index held for the node;
    // vector_index_update takes the old vector out in that case.
    if (index.label != label || index.property != property || !fits(index, vector)) continue;
    insert_one(index, set.on_error_, node, vector);
  }
}

void vector_index_remove(VectorIndexSet& set, LabelId label, PropKeyId property, NodeId node) {
  for (auto& [name, index] : set.indexes_) {
    if (index.label != label || index.property != property) continue;
    remove_one(index, set.on_error_, node);
  }
}

// Feeds a single index by name, so filling a new index does not touch others on the same label and
// property. False means the name is unknown or the length does not fit.
bool vector_index_fill(VectorIndexSet& set, std::string_view name, NodeId node, std::span<const double> vector) {
  auto it = set.indexes_.find(name);
  if (it == set.indexes_.end() || !fits(it->second, vector)) return false;
  insert_one(it->second, set.on_error_, node, vector);
  return true;
}

void vector_index_update(VectorIndexSet& set, LabelId label, PropKeyId property, NodeId node,
                         std::optional<std::span<const double>> vector) {
  for (auto& [name, index] : set.indexes_) {
    if (index.label != label || index.property != property) continue;
    // No vector and a vector of the wrong length are treated alike: either way the node's old
    // vector no longer describes it and has to go.
    if (vector && fits(index, *vector)) {
      insert_one(index, set.on_error_, node, *vector);
    } else if (is_member(index, node)) {
      // Only a node the index holds counts as removed: a write of another
      // kind of value must not bring the next rebuild closer.
      remove_one(index, set.on_error_, node);
    }
  }
}

void sort_ranked_hits(std::vector<VectorHit>& hits) {
  std::sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    // NaN is ranked by hand, after all numbers, since plain comparisons with it would break the
    // strict weak ordering std::sort requires. Scores 0.9 for node 7, 0.9 for node 3 and NaN for
    // node 1 come out as nodes 3, 7, 1.
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score > b.score;
    return a.node < b.node;
  });
}

std::optional<std::vector<VectorHit>> vector_index_query(const VectorIndexSet& set, std::string_view name,
                                                         std::uint64_t k, std::span<const double> query,
                                                         std::optional<std::uint64_t> ef) {
  const VectorIndex* index = set.find(name);
  // An unknown name gives no value, which the caller can tell from the empty list of an index
  // without hits.
  if (index == nullptr) return std::nullopt;
  std::vector<VectorHit> hits;
  if (k == 0) return hits;
  const IndexLookup holder(*index, set.on_error_);
  const VectorLookup& lookup = holder.get();
  const HnswGraph& g = index->graph;
  std::vector<std::uint64_t> candidates;
  bool scan = true;
  // If the entry's vector cannot be found the search has no starting point, so the query falls
  // back to scanning all ids.
  if (index->size() >= kVectorGraphMin && g.entry && lookup.find(*g.entry) != nullptr) {
    std::uint64_t e = ef.value_or(g.ef_search);
    // The search must keep at least k candidates or it could not return k hits: with k = 200 and
    // the default of 100 the width becomes 200. The next line caps it to 32 bits.
    e = std::max<std::uint64_t>({e, k, 1});
    const std::uint32_t width = static_cast<std::uint32_t>(std::min<std::uint64_t>(e, UINT32_MAX));
    std::uint64_t ep = *g.entry;
    if (const auto level = g.level_of(ep)) {
      // Walks down from the entry's level to layer 1, keeping the single best node of a layer as
      // the start for the next. With level 0 the loop does not run, and the unsigned counter stops
      // at 0 without wrapping.
      for (std::uint32_t layer = *level; layer >= 1; --layer) {
        const std::uint64_t from[1] = {ep};
        const auto found = hnsw_search(g, query, from, 1, layer, lookup, index->similarity);
        if (!found.empty()) ep = found.front().node;
      }
    }
    const std::uint64_t from[1] = {ep};
    const auto found = hnsw_search(g, query, from, width, 0, lookup, index->similarity);
    // An empty search result leaves `scan` set, so it leads to a full scan rather than an empty
    // answer.
    if (!found.empty()) {
      scan = false;
      candidates.reserve(found.size());
      for (const HnswPair& p : found) candidates.push_back(p.node);
    }
  }
  if (scan) candidates = index->ids();
  hits.reserve(candidates.size());
  std::vector<const std::span<const double>*> vecs(candidates.size());
  // The pointers are collected first and scored together. They stay valid while later finds add to
  // the paged cache, because an unordered_map does not move its elements when it grows.
  for (std::size_t i = 0; i < candidates.size(); ++i) vecs[i] = lookup.find(candidates[i]);
  std::vector<std::optional<double>> scores(candidates.size());
  vector_scores(index->similarity, query, vecs.data(), vecs.size(), scores.data());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Candidates without a score are left out. Ranking uses the score narrowed to float, so two
    // doubles that round to the same float tie and are ordered by node id.
    if (scores[i]) hits.push_back({NodeId(candidates[i]), static_cast<float>(*scores[i])});
  }
  sort_ranked_hits(hits);
  // Cut after sorting; cutting earlier could drop a better hit, since candidates from a scan
  // arrive in id order.
  if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
  return hits;
}

std::vector<VectorIndexDef> vector_index_defs(const VectorIndexSet& set) {
  std::vector<VectorIndexDef> out;
  for (const auto& [name, index] : set.indexes_) {
    out.push_back({index.name, index.dimensions, index.label, index.property, index.similarity});
  }
  return out;
}

EngineError no_vector_index_error(std::string_view name) {
  return query_error("no vector index named `{}`", name);
}

Result<std::unique_ptr<StoreFlushHandle>> VectorIndexSet::begin_flush() {
  auto job = std::make_unique<VectorFlushJob>();
  // A copy of the list, so names dropped while the flush runs are not part of this job.
  if (paged_) job->part.retire = paged_->pending_free;
  for (auto& [name, index] : indexes_) {
    auto* p = std::get_if<PagedVectorStore>(&index.store);
    if (p == nullptr) continue;
    HnswGraph& g = index.graph;
    if (g.rewrite_all) {
      // The old slots are listed before any is changed, so the table is not modified while it is
      // being walked. Blanking them removes records of nodes the new graph no longer has.
      std::vector<std::uint64_t> stale;
      auto listed = p->adjacency.for_each(p->reader, [&](std::uint64_t slot, std::span<const std::uint8_t>) {
        stale.push_back(slot);
        return true;
      });
      // A failed listing is noted and the flush goes on with the slots listed so far.
      if (!listed) note(listed.error());
      for (std::uint64_t slot : stale) p->adjacency.put(slot, {});
      // Marks the whole graph dirty, and the loop below then writes these records over the blanked
      // slots. Blanking after that loop would wipe the new graph.
      g.nodes.for_each([&](std::uint64_t id, const HnswNode& n) {
        if (n.level) g.dirty.insert(id);
      });
      g.rewrite_all = false;
    }
    std::vector<std::uint64_t> dirty(g.dirty.begin(), g.dirty.end());
    g.dirty.clear();
    // Gives the slot writes a fixed ascending order.
    std::sort(dirty.begin(), dirty.end());
    for (std::uint64_t id : dirty) {
      if (auto rec = hnsw_encode_record(g, id)) {
        p->adjacency.put(id, *rec);
      } else {
        // A dirty node without a record has left the graph, so its slot is cleared.
        p->adjacency.put(id, {});
      }
    }
    p->meta.put(0, encode_meta(g));
    for (int k = 0; k < 3; ++k) {
      SlotTable& t = table_of(*p, k);
      QDB_TRY(t.begin_flush());
      // The job writes from copies while the live tables stay with the index. Copy and owner are
      // pushed in the same step because finish_flush pairs them by position.
      job->part.tables.push_back(t.flush_copy());
      job->owners.push_back({index.serial, k});
    }
  }
  return std::unique_ptr<StoreFlushHandle>(std::move(job));
}

void VectorIndexSet::finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) {
  // Gives null for a null handle or one of another type; such a call settles the tables without
  // copies and frees no names.
  const auto* job = dynamic_cast<const VectorFlushJob*>(handle.get());
  for (auto& [name, index] : indexes_) {
    auto* p = std::get_if<PagedVectorStore>(&index.store);
    if (p == nullptr) continue;
    for (int k = 0; k < 3; ++k) {
      // Stays null when the flush failed and for an index created after the job began, whose
      // serial no owner carries.
      const SlotTable* copy = nullptr;
      if (success && job != nullptr) {
        for (std::size_t i = 0; i < job->owners.size(); ++i) {
          if (job->owners[i].serial == index.serial && job->owners[i].table == k) copy = &job->part.tables[i];
        }
      }
      table_of(*p, k).end_flush(copy, success);
    }
  }
  if (success && job != nullptr && paged_ && job->part.retire) {
    const auto& done = *job->part.retire;
    // Removes just the names this job retired; a name queued since begin_flush waits for the next
    // flush.
    std::erase_if(paged_->pending_free, [&](const std::string& n) {
      return std::find(done.begin(), done.end(), n) != done.end();
    });
  }
  // Runs after the tables are settled, so the indexes read the view that includes what was just
  // written. After a failure the old view stays in use.
  if (success) refresh_reader();
}

std::uint64_t VectorIndexSet::delta_bytes() const {
  std::uint64_t n = 0;
  for (const auto& [name, index] : indexes_) {
    if (const auto* p = std::get_if<PagedVectorStore>(&index.store)) {
      // Counts changes still waiting and those being written, since both occupy memory until the
      // flush ends. The meta table, with its one small record, is left out.
      n += p->vectors.delta_bytes() + p->vectors.flushing_bytes() + p->adjacency.delta_bytes() +
           p->adjacency.flushing_bytes();
    }
  }
  return n;
}

// The vector a value posts: a list whose every element is a number, as
// 64-bit floats; none for any other value.
std::optional<std::vector<double>> vector_of(const Value& v) {
  // An empty list is still a vector, of length 0; just values that are not lists end here.
  if (v.kind() != Value::Kind::List) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.as_list().size());
  for (const Value& e : v.as_list()) {
    if (e.kind() == Value::Kind::Float) {
      out.push_back(e.as_float());
    } else if (e.kind() == Value::Kind::Int) {
      out.push_back(static_cast<double>(e.as_int()));
    } else {
      // One unsuitable element rejects the whole list. Decimal elements count as unsuitable: [1,
      // 2.5] posts a vector when 2.5 is a Float and none when it is a Decimal.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace qdb
