/*
 * Searches a value recursively for tables and rebuilds the lists and maps around them with each
 * table replaced.
 */
#include "value/table_walk.h"

#include <algorithm>

namespace qdb {

bool contains_table(const Value& v) {
  if (v.is(Value::Kind::Table)) return true;
  if (v.is(Value::Kind::List)) return std::ranges::any_of(v.as_list(), [](const Value& e) { return contains_table(e); });
  if (v.is(Value::Kind::Map)) {
    return std::ranges::any_of(v.as_map(), [](const MapEntry& e) { return contains_table(e.value); });
  }
  return false;
}

Value resolve_tables(const Value& v, FunctionRef<Value(const TableVal&)> summary) {
  if (v.is(Value::Kind::Table)) return summary(v.as_table());
  // Besides sparing a rebuild, this ensures that what follows is a list or a map: a value of
  // another kind holds no table and has returned by here. Order and keys are kept below.
  if (!contains_table(v)) return v;
  if (v.is(Value::Kind::List)) {
    std::vector<Value> items;
    items.reserve(v.as_list().size());
    for (const Value& e : v.as_list()) items.push_back(resolve_tables(e, summary));
    return Value::list(std::move(items));
  }
  std::vector<MapEntry> entries;
  entries.reserve(v.as_map().size());
  for (const MapEntry& e : v.as_map()) entries.push_back({e.key, resolve_tables(e.value, summary)});
  return Value::map(ValueMap(std::move(entries)));
}

}  // namespace qdb
