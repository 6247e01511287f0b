/*
 * Turns environment settings into database options and engine names, and tells whether a statement
 * changed anything. Both option builders start from the struct's defaults and override a few
 * fields, but read the engine variable by different rules: an unknown value means Paged for a
 * durable database and Resident for a volatile one.
 */
#include "db/options.h"

namespace qdb {

StorageEngine storage_engine_from_env(const Env& env) {
  // Exact, case-sensitive: "Resident" is not a request for RESIDENT.
  const auto v = env.get("QDB_STORAGE_ENGINE");
  if (v && *v == "resident") return StorageEngine::Resident;
  if (v && *v == "hybrid") return StorageEngine::Hybrid;
  return StorageEngine::Paged;
}

const char* storage_engine_name(StorageEngine engine) {
  switch (engine) {
    case StorageEngine::Resident:
      return "RESIDENT";
    case StorageEngine::Hybrid:
      return "HYBRID";
    case StorageEngine::Paged:
      return "PAGED";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

// Feeding the result back through storage_engine_from_env gives the same engine; "paged" does so
// through the fallback.
const char* storage_engine_setting_name(StorageEngine engine) {
  switch (engine) {
    case StorageEngine::Resident:
      return "resident";
    case StorageEngine::Hybrid:
      return "hybrid";
    case StorageEngine::Paged:
      return "paged";
  }
  return "?";
}

std::optional<std::string> dump_root_from_env(const Env& env) {
  auto v = env.get("QDB_DUMP_ROOT");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

DatabaseOptions DatabaseOptions::durable(std::string path, const Env& env) {
  DatabaseOptions o;
  o.dump_root = dump_root_from_env(env);
  o.path = std::move(path);
  o.checkpoint_threshold = 67108864;
  o.property_cache_bytes = 16777216;
  o.durability = Durability::Sync;
  o.engine = storage_engine_from_env(env);
  return o;
}

DatabaseOptions DatabaseOptions::is_volatile(const Env& env) {
  DatabaseOptions o;
  o.dump_root = dump_root_from_env(env);
  const auto v = env.get("QDB_STORAGE_ENGINE");
  // "hybrid" gives Resident here, since a volatile database has no path.
  o.engine = v && (*v == "paged" || *v == "nimbrel") ? StorageEngine::Paged : StorageEngine::Resident;
  return o;
}

// A new counter must be added here too, or statements changing only it report no updates.
bool UpdateStats::has_updates() const {
  return nodes_created != 0 || nodes_deleted != 0 || relationships_created != 0 || relationships_deleted != 0 ||
         properties_set != 0 || labels_added != 0 || labels_removed != 0 || indexes_added != 0 ||
         indexes_removed != 0 || constraints_added != 0 || constraints_removed != 0;
}

}  // namespace qdb
