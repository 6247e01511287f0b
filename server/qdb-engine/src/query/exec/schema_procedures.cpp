/*
 * Turns what a view's database knows about itself into procedure rows: a one-column list of names,
 * a one-row schema graph and a one-row storage report. Unsigned counts and ids go through one
 * clamp on their way to Int values, and absent texts become null. Each output is built afresh,
 * with no state kept between calls.
 */
#include "query/exec/schema_procedures.h"

#include <algorithm>
#include <limits>

#include "db/database.h"
#include "db/storage_description.h"

namespace qdb::exec {
namespace {

// The minimum is taken while the count is still unsigned, so 2^63 becomes 2^63 - 1 instead of a
// negative Int.
Value capped(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Value::integer(static_cast<std::int64_t>(std::min(n, kMax)));
}

Value map_of(std::vector<std::pair<std::string, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m.set(std::move(k), std::move(v));
  return Value::map(std::move(m));
}

Value optional_text(const std::optional<std::string>& s) { return s ? Value::string(*s) : Value::null(); }

}  // namespace

ProcedureOutput single_column_output(std::string column, const std::vector<std::string>& names) {
  ProcedureOutput out;
  out.columns.push_back(std::move(column));
  out.rows.reserve(names.size());
  for (const std::string& n : names) out.rows.push_back({Value::string(n)});
  return out;
}

ProcedureOutput schema_visualization(const TxView& view) {
  const std::vector<std::string> labels = view.database().label_names();
  std::vector<Value> nodes;
  nodes.reserve(labels.size());
  // A node's _id is its label's index in this list, not the id of a stored node.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    nodes.push_back(map_of({{"_id", capped(i)},
                            {"_labels", Value::list({Value::string(labels[i])})},
                            {"name", Value::string(labels[i])}}));
  }
  // The set drops repeated patterns and fixes their order, which in turn fixes the ids given
  // below.
  std::set<SchemaRelPattern> patterns;
  view.schema_rel_patterns(labels, patterns);
  std::vector<Value> rels;
  rels.reserve(patterns.size());
  for (const SchemaRelPattern& p : patterns) {
    // Relationship ids continue after the node ids: with 3 labels the first pattern gets 3 and the
    // next 4, since rels.size() is read before the push.
    rels.push_back(map_of({{"_id", capped(labels.size() + rels.size())},
                           {"_start", capped(p.start)},
                           {"_end", capped(p.end)},
                           {"_type", Value::string(p.type)}}));
  }
  ProcedureOutput out;
  out.columns = {"nodes", "relationships"};
  out.rows.push_back({Value::list(std::move(nodes)), Value::list(std::move(rels))});
  return out;
}

ProcedureOutput storage_output(const TxView& view) {
  const StorageDescription d = view.database().storage_description();
  ProcedureOutput out;
  out.columns.assign(kStorageDescriptionColumns.begin(), kStorageDescriptionColumns.end());
  // Cells are matched to columns by position alone, so this order must follow
  // kStorageDescriptionColumns.
  out.rows.push_back({Value::string(d.engine), Value::string(d.format), optional_text(d.written_by),
                      optional_text(d.minimum_reader), Value::string(d.server), capped(d.generation),
                      capped(d.page_bytes), capped(d.live_page_bytes), capped(d.log_bytes),
                      capped(d.cache_capacity_bytes), capped(d.cache_bytes), capped(d.pinned_bytes),
                      Value::float64(d.cache_hit_ratio)});
  return out;
}

}  // namespace qdb::exec
