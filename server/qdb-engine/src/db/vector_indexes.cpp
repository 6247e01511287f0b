// The database's vector indexes: definitions taking effect with their fill
// from existing nodes, the upkeep of each index on property, label and
// deletion changes, the nearest-neighbour query, and the repairs the index
// set made while loading from the page store.
#include "db/database.h"
#include "db/contents.h"
#include "paged/paged_graph.h"

namespace qdb {
namespace {

// The vector a value posts: a list whose every element is a number, as
// 64-bit floats; none for any other value.
std::optional<std::vector<double>> vector_of(const Value& v) {
  if (v.kind() != Value::Kind::List) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.as_list().size());
  for (const Value& e : v.as_list()) {
    if (e.kind() == Value::Kind::Float) {
      out.push_back(e.as_float());
    } else if (e.kind() == Value::Kind::Int) {
      out.push_back(static_cast<double>(e.as_int()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

void Database::collect_vector_repairs() {
  for (EngineError& e : c_->vector_indexes_.take_repairs()) c_->index_repairs_.push_back(std::move(e));
}

Result<> Database::backfill_vector_index(std::string_view name, LabelId label, PropKeyId key) {
  const std::vector<NodeId> nodes = QDB_TRY(nodes_with_label(label));
  // Read everything first, so that a failed read leaves the index untouched.
  std::vector<std::pair<NodeId, std::vector<double>>> kept;
  for (NodeId n : nodes) {
    const std::optional<Value> v = QDB_TRY(read_node_property(n, key));
    if (!v) continue;
    if (auto vec = vector_of(*v)) kept.emplace_back(n, std::move(*vec));
  }
  for (const auto& [n, vec] : kept) vector_index_fill(c_->vector_indexes_, name, n, vec);
  return {};
}

Result<bool> Database::apply_vector_schema(const Mutation& m) {
  if (const auto* c = std::get_if<Mutation::CreateVectorIndex>(&m.op)) {
    if (c->similarity > static_cast<std::uint8_t>(VectorSimilarity::Euclidean)) {
      return Unexpected(corrupt("vector index `{}` has unknown similarity code {}", c->name, c->similarity));
    }
    const bool existed = c_->vector_indexes_.find(c->name) != nullptr;
    const bool fill = QDB_TRY(qdb::create_vector_index(c_->vector_indexes_, c->name, c->label, c->prop, c->dimensions,
                                                  static_cast<VectorSimilarity>(c->similarity)));
    collect_vector_repairs();
    if (fill) {
      // An existing index keeps its own definition; a refill writes the
      // same vectors again.
      const VectorIndex* index = c_->vector_indexes_.find(c->name);
      if (auto filled = backfill_vector_index(c->name, index->label, index->property); !filled) {
        if (!existed) qdb::drop_vector_index(c_->vector_indexes_, c->name);
        refresh_indexed_keys();
        return Unexpected(std::move(filled.error()));
      }
    }
  } else if (const auto* d = std::get_if<Mutation::DropVectorIndex>(&m.op)) {
    qdb::drop_vector_index(c_->vector_indexes_, d->name);
  }
  refresh_indexed_keys();
  return true;
}

void Database::revector_node_prop(NodeId node, LabelId label, PropKeyId key, const std::optional<Value>& value) {
  if (c_->vector_indexes_.index_count() == 0) return;
  std::optional<std::vector<double>> vec;
  if (value) vec = vector_of(*value);
  if (vec) {
    vector_index_update(c_->vector_indexes_, label, key, node, std::span<const double>(*vec));
  } else {
    vector_index_update(c_->vector_indexes_, label, key, node, std::nullopt);
  }
}

Result<std::vector<IndexHit>> Database::vector_nearest(std::string_view index, std::uint64_t k,
                                                       const std::vector<double>& query,
                                                       std::optional<std::uint64_t> width) {
  QDB_TRY(check_storage_healthy());
  const auto hits = vector_index_query(c_->vector_indexes_, index, k, query, width);
  if (!hits) return Unexpected(no_vector_index_error(index));
  // A paged vector that could not be read is left out of the hits; the
  // answer must not pass for a complete one.
  QDB_TRY(check_storage_healthy());
  std::vector<IndexHit> out;
  out.reserve(hits->size());
  for (const VectorHit& h : *hits) out.push_back(IndexHit{h.node, h.score});
  return out;
}

}  // namespace qdb
