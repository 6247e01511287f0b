/*
 * Builds the rows of the index listings from the declarations held by the view's database. Each
 * listing resolves label and property ids to names through the view and returns its column names
 * beside rows whose values stand in the same order. The full-text and point listings gather tuples
 * of texts and share one sorting and converting helper; the vector listing sorts its own tuples,
 * because one column is a number. The spatial listing collects its declarations in a map first, so
 * the map's key order is the row order. Nothing is kept between calls.
 */
#include "query/exec/index_listings.h"

#include <algorithm>
#include <tuple>

#include "db/database.h"
#include "index/fulltext_index.h"
#include "index/point_index.h"
#include "index/secondary_index.h"
#include "index/spatial_index.h"
#include "index/vector_index.h"

namespace qdb::exec {
namespace {

std::string label_text(const TxView& view, LabelId id) {
  const std::string* name = view.label_name(id);
  return name != nullptr ? *name : "?";
}

std::string key_text(const TxView& view, PropKeyId id) {
  const std::string* name = view.prop_key_name(id);
  return name != nullptr ? *name : "?";
}

// Row must be a tuple of strings: its operator< compares field by field from the left, and every
// field becomes a text value.
template <class Row>
std::vector<std::vector<Value>> sorted_string_rows(std::vector<Row> rows) {
  // Texts compare byte by byte (std::string's order); equal rows keep the
  // catalogue's order.
  std::stable_sort(rows.begin(), rows.end());
  std::vector<std::vector<Value>> out;
  out.reserve(rows.size());
  for (const Row& r : rows) {
    std::vector<Value> values;
    // The comma fold runs left to right, so the values keep the tuple's field order, which has to
    // match the caller's column names.
    std::apply([&](const auto&... field) { (values.push_back(Value::string(field)), ...); }, r);
    out.push_back(std::move(values));
  }
  return out;
}

}  // namespace

ProcedureOutput list_fulltext_indexes(const TxView& view) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const FulltextIndexDef& d : view.database().fulltext_indexes().fulltext_index_defs()) {
    rows.emplace_back(label_text(view, d.label), key_text(view, d.key), d.language.value_or(""));
  }
  return ProcedureOutput{{"label", "property", "language"}, sorted_string_rows(std::move(rows))};
}

// Dimensions stay a number until after the sort, so 256 comes before 1536; as texts, "1536" would
// come first.
ProcedureOutput list_vector_indexes(const TxView& view) {
  using Row = std::tuple<std::string, std::string, std::string, std::uint64_t, std::string>;
  std::vector<Row> rows;
  for (const VectorIndexDef& d : vector_index_defs(view.database().vector_indexes())) {
    rows.emplace_back(d.name, label_text(view, d.label), key_text(view, d.property), d.dimensions,
                      d.similarity == VectorSimilarity::Cosine ? "cosine" : "euclidean");
  }
  std::stable_sort(rows.begin(), rows.end());
  ProcedureOutput out{{"name", "label", "property", "dimensions", "similarityFunction"}, {}};
  out.rows.reserve(rows.size());
  for (const auto& [name, label, property, dims, sim] : rows) {
    out.rows.push_back({Value::string(name), Value::string(label), Value::string(property),
                        Value::integer(static_cast<std::int64_t>(dims)), Value::string(sim)});
  }
  return out;
}

ProcedureOutput list_point_indexes(const TxView& view) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  for (const PointIndexDef& d : view.database().point_indexes().point_index_defs()) {
    rows.emplace_back(d.name, label_text(view, d.label), key_text(view, d.key));
  }
  return ProcedureOutput{{"name", "label", "property"}, sorted_string_rows(std::move(rows))};
}

ProcedureOutput spatial_index_listing(const TxView& view, const SpatialIndexDeclarations& declarations) {
  ProcedureOutput out{{"name", "label", "property"}, {}};
  for (const auto& [name, ids] : declarations) {
    out.rows.push_back({Value::string(name), Value::string(label_text(view, ids.first)),
                        Value::string(key_text(view, ids.second))});
  }
  return out;
}

ProcedureOutput list_spatial_indexes(const TxView& view) {
  SpatialIndexDeclarations declarations;
  for (const SpatialIndexDef& d : view.database().index_kinds().find_set<SpatialIndexSet>()->spatial_index_defs()) {
    // emplace leaves an existing entry alone, so of two declarations with one name the first is
    // listed.
    declarations.emplace(d.name, std::pair{d.label, d.key});
  }
  return spatial_index_listing(view, declarations);
}

}  // namespace qdb::exec
