// vector_index.h: the vector index set of a database: for each vector index
// (by name) the embeddings that nodes of one label keep in one property, and
// k-nearest-neighbour queries over them. Small indexes are scanned exactly;
// from 256 vectors on an HNSW graph proposes the candidates, which are then
// scored exactly.
//
// In memory an index holds its vectors in a map and is refilled at every
// open. Once the set is given a read view of the page store (attach_reader)
// each new index keeps three slot tables, "vec:{}" (vectors), "hnsw:{}"
// (graph records) and "vmeta:{}" (entry point and removal count), so a
// reopened database finds its vectors and its graph without a rebuild.
//
// Graph builds run inside the write that triggers them, and stall it. At 128
// dimensions, measured on one core: the insert that brings an index to 256
// vectors builds the graph over all of them (about 20 ms); the removal that
// brings the removed count to half of the vectors rebuilds it over those
// left (about 0.4 ms per vector: 13 s for 33,000); each insert from 256 on
// costs one graph insert (about 0.6 ms at 100,000 vectors).
//
// No lock of its own: the database's one writer changes the set; readers
// query it under the database's shared gate. A flush job shares only the
// tables' immutable flushing snapshots, so it may run on another thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/u64_map.h"
#include "index/hnsw.h"
#include "index/index_catalog.h"
#include "index/vector_similarity.h"
#include "paged/slot_table.h"
#include "util/error.h"
#include "value/value.h"
#include "value/ids.h"

namespace qdb {

// Below this many vectors a query scans, and the graph is kept empty.
inline constexpr std::size_t kVectorGraphMin = 256;

struct VectorIndexDef {
  std::string name;
  std::uint64_t dimensions = 0;
  LabelId label;
  PropKeyId property;
  VectorSimilarity similarity = VectorSimilarity::Cosine;
  friend bool operator==(const VectorIndexDef&, const VectorIndexDef&) = default;
};

struct VectorHit {
  NodeId node;
  float score;
  friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// A resident vector and the view the graph reads it through.
struct ResidentVector {
  std::vector<double> data;
  std::span<const double> view;
};

struct PagedVectorStore {
  SlotTable vectors;
  SlotTable adjacency;
  SlotTable meta;
  PageView reader;
  std::set<std::uint64_t> members;
};

struct VectorIndex {
  std::string name;
  std::variant<U64Map<ResidentVector>, PagedVectorStore> store;
  HnswGraph graph;
  std::uint64_t dimensions = 0;
  LabelId label;
  PropKeyId property;
  VectorSimilarity similarity = VectorSimilarity::Cosine;
  // Tells this index from one of the same name dropped and created again
  // while a flush ran, so the flush's results go to the tables it wrote.
  std::uint64_t serial = 0;

  std::size_t size() const;
  // The node ids of the store, ascending.
  std::vector<std::uint64_t> ids() const;
};

class VectorIndexSet final : public FlushableStore {
 public:
  bool is_paged() const { return paged_.has_value(); }
  std::size_t index_count() const { return indexes_.size(); }
  const VectorIndex* find(std::string_view name) const;
  // Whether some index is on the label and property.
  bool covers(LabelId label, PropKeyId property) const;

  // Enters paged mode: drops any earlier paged part (its pending names too)
  // and reads through the source from now on; the map is left alone.
  void attach_reader(IndexReadSource source);
  // Takes a fresh view from the source for the set and every paged index
  // (after a flush or a full rewrite installed a new generation).
  void refresh_reader();
  void set_scan_error_sink(ScanErrorSink sink) { on_error_ = std::move(sink); }
  std::span<const std::string> pending_free() const;
  // Corrupt graph records met while loading, each answered by a rebuild of
  // that index's graph; taken by the caller to report them.
  std::vector<EngineError> take_repairs() { return std::exchange(repairs_, {}); }

  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override;
  void finish_flush(std::unique_ptr<StoreFlushHandle> handle, bool success) override;
  std::uint64_t delta_bytes() const override;

 private:
  friend Result<bool> create_vector_index(VectorIndexSet&, std::string_view, LabelId, PropKeyId, std::uint64_t,
                                          VectorSimilarity);
  friend bool drop_vector_index(VectorIndexSet&, std::string_view);
  friend void vector_index_insert(VectorIndexSet&, LabelId, PropKeyId, NodeId, std::span<const double>);
  friend void vector_index_remove(VectorIndexSet&, LabelId, PropKeyId, NodeId);
  friend bool vector_index_fill(VectorIndexSet&, std::string_view, NodeId, std::span<const double>);
  friend void vector_index_update(VectorIndexSet&, LabelId, PropKeyId, NodeId, std::optional<std::span<const double>>);
  friend std::optional<std::vector<VectorHit>> vector_index_query(const VectorIndexSet&, std::string_view,
                                                                  std::uint64_t, std::span<const double>,
                                                                  std::optional<std::uint64_t>);
  friend std::vector<VectorIndexDef> vector_index_defs(const VectorIndexSet&);

  struct PagedPart {
    std::vector<std::string> pending_free;
    IndexReadSource source;
    PageView view;
  };

  void note(const EngineError& e) const {
    if (on_error_) on_error_(e);
  }

  std::map<std::string, VectorIndex, std::less<>> indexes_;
  std::optional<PagedPart> paged_;
  ScanErrorSink on_error_;
  std::vector<EngineError> repairs_;
  std::uint64_t next_serial_ = 1;
};

// The dimension count of a definition, refused outside 0 .. 2^32 - 1 rather
// than wrapped.
Result<std::uint32_t> vector_index_dimensions(std::int64_t dimensions);

// Adds an index. An existing name changes nothing and answers true in memory
// (a refill doubles nothing), false when paged. A new paged index answers
// true unless its tables were found in the store, which it then loads. True
// means the caller must fill the index. Dimensions above 2^32 - 1 are
// refused.
Result<bool> create_vector_index(VectorIndexSet& set, std::string_view name, LabelId label, PropKeyId property,
                                 std::uint64_t dimensions, VectorSimilarity similarity);
bool drop_vector_index(VectorIndexSet& set, std::string_view name);
// Stores the node's vector in every index on (label, property) whose
// dimensions are 0 or the vector's length; others skip it silently.
void vector_index_insert(VectorIndexSet& set, LabelId label, PropKeyId property, NodeId node,
                         std::span<const double> vector);
void vector_index_remove(VectorIndexSet& set, LabelId label, PropKeyId property, NodeId node);
// Stores the node's vector in the one named index (filling a new index from
// existing nodes); false when there is no such index or the vector does not
// fit its dimensions.
bool vector_index_fill(VectorIndexSet& set, std::string_view name, NodeId node, std::span<const double> vector);
// A write of the node's property: the vector goes into every index on
// (label, property) it fits, and the node leaves the others that hold it
// (every one, when there is no vector). One call serves all those indexes.
void vector_index_update(VectorIndexSet& set, LabelId label, PropKeyId property, NodeId node,
                         std::optional<std::span<const double>> vector);
// None when no index has the name; else up to k hits, best score first, NaN
// scores last, ties by ascending node id.
std::optional<std::vector<VectorHit>> vector_index_query(const VectorIndexSet& set, std::string_view name,
                                                         std::uint64_t k, std::span<const double> query,
                                                         std::optional<std::uint64_t> ef = std::nullopt);
std::vector<VectorIndexDef> vector_index_defs(const VectorIndexSet& set);
// What a query naming no vector index reports.
EngineError no_vector_index_error(std::string_view name);
// The vector forms of attach_reader and of the switch to a new generation.
void vector_index_reset(VectorIndexSet& set, IndexReadSource source);
void vector_index_attach(VectorIndexSet& set);

// Sorts hits best first: higher score, NaN after every number, then by
// ascending node id (a strict weak order even with NaN present).
void sort_ranked_hits(std::vector<VectorHit>& hits);

// The stored form of a vector: each component as 8 little-endian bytes.
std::vector<std::uint8_t> encode_vector(std::span<const double> vector);
std::vector<double> decode_vector(std::span<const std::uint8_t> bytes);

// The vector a value posts: a list whose every element is a number, as
// 64-bit floats; none for any other value.
std::optional<std::vector<double>> vector_of(const Value& v);

}  // namespace qdb
