// db_test_util.h: what the database tests share: opening a database in a
// chosen engine without touching the process environment, and reading an
// element back as plain values to compare with a model.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "paged/paged_graph.h"
#include "store/bits.h"
#include "store/graph.h"
#include "temp_dir.h"
#include "util/env.h"

namespace qdb::testing {

inline const char* engine_env_name(StorageEngine e) { return storage_engine_setting_name(e); }

// A clock the test moves by hand: both its times are `mono`.
class ManualClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return mono; }
  std::uint64_t mono_nanos() const override { return mono; }
  std::uint64_t mono = 0;
};

// Moved this far past the paged graph's last flush, the clock makes the next
// commit start a background flush (the age limit is a minute).
inline constexpr std::uint64_t kPastTheFlushAgeLimit = 61'000'000'000ull;

// Sets the clock to the paged graph's last flush and gives it to the database.
inline void set_at_last_flush(ManualClock& clock, Database& db) {
  const auto last = db.paged_graph()->last_flush().time_since_epoch();
  clock.mono = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(last).count());
  db.set_clock(clock);
}

inline Result<std::unique_ptr<Database>> open_durable(const std::string& dir, StorageEngine engine,
                                                      Durability durability = Durability::Sync) {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", engine_env_name(engine)}});
  DatabaseOptions o = DatabaseOptions::durable(dir, env);
  o.durability = durability;
  return Database::open_with_options("test", std::move(o), posix_file_system(), env);
}

inline std::unique_ptr<Database> must_open(const std::string& dir, StorageEngine engine) {
  auto db = open_durable(dir, engine);
  if (!db) ADD_FAILURE() << db.error().to_string();
  return db ? std::move(*db) : nullptr;
}

// A fixture holding one durable RESIDENT database in a temporary directory.
class ResidentDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = must_open(tmp_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
  }
  TempDir tmp_;
  std::unique_ptr<Database> db_;
};

// A node as names and values: its labels by name and its properties by key
// name.
struct NodeImage {
  std::vector<std::string> labels;
  std::map<std::string, Value> props;
  bool operator==(const NodeImage&) const = default;
};

inline Result<NodeImage> node_image(Database& db, NodeId n) {
  NodeImage img;
  const auto labels = QDB_TRY(db.node_labels(n));
  const auto names = db.label_names();
  for (LabelId l : labels) {
    for (const std::string& name : names) {
      if (db.label_id(name) == l) img.labels.push_back(name);
    }
  }
  std::sort(img.labels.begin(), img.labels.end());
  for (auto& [k, v] : QDB_TRY(db.node_properties(n))) {
    for (const std::string& name : db.prop_key_names()) {
      if (db.prop_key_id(name) == k) img.props.emplace(name, v);
    }
  }
  return img;
}

inline std::string rel_type_name(const Database& db, RelTypeId t) {
  for (const std::string& name : db.rel_type_names()) {
    if (db.rel_type_id(name) == t) return name;
  }
  return "?";
}

// A relationship as names and values: its type by name, its ends, its
// properties by key name.
struct RelImage {
  std::string type;
  NodeId source, target;
  std::map<std::string, Value> props;
  bool operator==(const RelImage&) const = default;
};

inline Result<RelImage> rel_image(Database& db, RelId r) {
  const RelRecord rec = QDB_TRY(db.rel_record(r));
  RelImage img{rel_type_name(db, rec.type), rec.source, rec.target, {}};
  for (auto& [k, v] : QDB_TRY(db.rel_properties(r))) {
    for (const std::string& name : db.prop_key_names()) {
      if (db.prop_key_id(name) == k) img.props.emplace(name, v);
    }
  }
  return img;
}

// Every live relationship's image.
inline std::map<RelId, RelImage> rel_images(Database& db) {
  std::map<RelId, RelImage> out;
  std::vector<RelId> rels;
  db.graph().collect_live_rel_ids(rels);
  for (RelId r : rels) out[r] = *rel_image(db, r);
  return out;
}

// Changes the instance settings of a database in place.
template <class F>
void change_settings(Database& db, F&& change) {
  DatabaseSettings s = db.settings();
  change(s);
  db.set_settings(s);
}

// The outcome of a call without its value.
template <class T>
Result<> no_value(const Result<T>& r) {
  if (!r) return Unexpected(r.error());
  return {};
}

inline Value iv(std::int64_t i) { return Value::integer(i); }
inline Value sv(std::string_view s) { return Value::string(s); }

}  // namespace qdb::testing
