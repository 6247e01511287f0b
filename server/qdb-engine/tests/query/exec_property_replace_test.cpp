// The writes that replace, merge or remove an element's properties and the
// functions that answer all of them, against the element's whole stored
// property set, over each shape a match can reach its element by: an inline
// map, a WHERE equality with and without an index, a WITH carrying
// properties(), a path step, OPTIONAL MATCH, UNWIND then MATCH, MERGE's ON
// MATCH and ON CREATE items, relationship patterns, and a label scan large
// enough for parallel chunks; in each storage engine. The stored properties
// are read back through the database after the statement and again after a
// reopen. The fixture names its keys in an order other than their byte
// order, so that a key id taken for a position among the sorted names shows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Props = std::map<std::string, Value>;

// Ids 0 to 6 in this order: zz, yy, name2, k, name, v, w.
constexpr const char* kFixture[] = {
    "CREATE (:Seed {zz: 0})",
    "MATCH (s:Seed) SET s.yy = 1, s.name2 = 'S'",
    "CREATE (:X:T {name2: 'B', k: 3})",
    "MATCH (a:T) SET a.name = 'A' CREATE (a)-[:R {name: 'r', v: 2}]->(:X {name: 'C', k: 4})",
    "MATCH ()-[r:R]->() SET r.w = 1",
};

const Props kNodeProps{{"name", Value::string("A")}, {"name2", Value::string("B")}, {"k", Value::integer(3)}};
const Props kRelProps{{"name", Value::string("r")}, {"v", Value::integer(2)}, {"w", Value::integer(1)}};
const Props kSeedProps{{"zz", Value::integer(0)}, {"yy", Value::integer(1)}, {"name2", Value::string("S")}};

enum class MergeItems { None, OnMatch, OnCreate };

struct Shape {
  const char* name;
  std::vector<const char*> setup;
  // Binds e to each target.
  const char* prefix;
  // The targets' ids, after the statement.
  const char* targets;
  bool rel = false;
  MergeItems merge = MergeItems::None;
};

const Shape kShapes[] = {
    {"inline map", {}, "MATCH (e:X {name: 'A'})", "MATCH (t:T) RETURN id(t)"},
    {"where equality", {}, "MATCH (e:X) WHERE e.name = 'A'", "MATCH (t:T) RETURN id(t)"},
    {"where over an index", {"CREATE INDEX FOR (n:X) ON (n.name)"}, "MATCH (e:X) WHERE e.name = 'A'",
     "MATCH (t:T) RETURN id(t)"},
    {"with properties()", {}, "MATCH (e:X {name: 'A'}) WITH e, properties(e) AS before", "MATCH (t:T) RETURN id(t)"},
    {"path step", {}, "MATCH (e:X {name: 'A'})-[:R]->(:X {k: 4})", "MATCH (t:T) RETURN id(t)"},
    {"optional match", {}, "OPTIONAL MATCH (e:X {name: 'A'})", "MATCH (t:T) RETURN id(t)"},
    {"unwind then match", {}, "UNWIND ['A'] AS v MATCH (e:X {name: v})", "MATCH (t:T) RETURN id(t)"},
    {"merge on match", {}, "MERGE (e:X {name: 'A'})", "MATCH (t:T) RETURN id(t)", false, MergeItems::OnMatch},
    {"merge on create", {}, "MERGE (e:New {name: 'A', name2: 'B', k: 3})", "MATCH (t:New) RETURN id(t)", false,
     MergeItems::OnCreate},
    {"parallel label scan",
     {"UNWIND range(1, 4200) AS i CREATE (:Big {k: 3})", "MATCH (b:Big) SET b.name = 'A', b.name2 = 'B'"},
     "MATCH (e:Big) WHERE e.k = 3", "MATCH (t:Big) RETURN id(t)"},
    {"relationship inline map", {}, "MATCH ()-[e:R {w: 1}]->()", "MATCH ()-[t:R]->() RETURN id(t)", true},
    {"relationship where", {}, "MATCH (:X)-[e:R]->(:X) WHERE e.w = 1", "MATCH ()-[t:R]->() RETURN id(t)", true},
    {"relationship over an index", {"CREATE INDEX FOR ()-[r:R]-() ON (r.w)"}, "MATCH ()-[e:R]->() WHERE e.w = 1",
     "MATCH ()-[t:R]->() RETURN id(t)", true},
    {"relationship optional match", {}, "OPTIONAL MATCH ()-[e:R {w: 1}]->()", "MATCH ()-[t:R]->() RETURN id(t)",
     true},
    {"relationship merge on match", {}, "MATCH (a:T), (b:X {name: 'C'}) MERGE (a)-[e:R {w: 1}]->(b)",
     "MATCH ()-[t:R]->() RETURN id(t)", true, MergeItems::OnMatch},
};

Props with(Props p, const Props& more) {
  for (const auto& [k, v] : more) p.insert_or_assign(k, v);
  return p;
}
Props without(Props p, const std::string& key) {
  p.erase(key);
  return p;
}

Value map_value(const Props& p) {
  std::vector<MapEntry> entries;
  for (const auto& [k, v] : p) entries.push_back(MapEntry{k, v});
  return Value::map(ValueMap(std::move(entries)));
}
Value key_list(const Props& p) {
  std::vector<Value> keys;
  for (const auto& [k, v] : p) keys.push_back(Value::string(k));
  return Value::list(std::move(keys));
}
// An element's map without its reserved keys.
Value without_reserved(const Value& v) {
  if (!v.is(Value::Kind::Map)) return v;
  std::vector<MapEntry> entries;
  for (const MapEntry& e : v.as_map()) {
    if (!e.key.starts_with("_")) entries.push_back(e);
  }
  return Value::map(ValueMap(std::move(entries)));
}

struct Write {
  // A SET text goes into MERGE's ON MATCH or ON CREATE items.
  const char* text;
  // The stored properties after the statement, from those before.
  std::function<Props(const Props&)> stored;
  // The row each target answers, from the properties before; none: no rows.
  std::function<std::vector<Value>(const Props&)> row = nullptr;
  bool element_answer = false;  // the row's values are element maps
};

const std::vector<Write>& writes() {
  static const std::vector<Write> w{
      {"SET e = {}", [](const Props&) { return Props{}; }},
      {"SET e = {z: 1}", [](const Props&) { return Props{{"z", Value::integer(1)}}; }},
      {"SET e = {name: 'N', z: null}", [](const Props&) { return Props{{"name", Value::string("N")}}; }},
      {"SET e = null", [](const Props&) { return Props{}; }},
      {"SET e += {z: 1, name2: null}",
       [](const Props& p) { return with(without(p, "name2"), {{"z", Value::integer(1)}}); }},
      {"REMOVE e.name", [](const Props& p) { return without(p, "name"); }},
      // Another element, as a variable and as the value of an expression.
      {"WITH e MATCH (o:Seed) SET e = o", [](const Props&) { return kSeedProps; }},
      {"WITH e MATCH (o:Seed) SET e += [o][0]", [](const Props& p) { return with(p, kSeedProps); }},
      // What the element shows after the write, in the same statement.
      {"SET e = {z: 1} RETURN properties(e) AS p, keys(e) AS k",
       [](const Props&) { return Props{{"z", Value::integer(1)}}; },
       [](const Props&) {
         const Props after{{"z", Value::integer(1)}};
         return std::vector<Value>{map_value(after), key_list(after)};
       }},
      {"RETURN properties(e) AS p, keys(e) AS k", [](const Props& p) { return p; },
       [](const Props& p) { return std::vector<Value>{map_value(p), key_list(p)}; }},
      {"RETURN e", [](const Props& p) { return p; }, [](const Props& p) { return std::vector<Value>{map_value(p)}; },
       true},
  };
  return w;
}

std::string text(const Value& v) {
  auto s = cypher_literal(v);
  return s ? *s : "<" + s.error().text() + ">";
}
std::string text(const Props& p) { return text(map_value(p)); }

// The number of keys whose value the write changed.
std::uint64_t changed_keys(const Props& before, const Props& after) {
  std::uint64_t n = 0;
  for (const auto& [k, v] : before) {
    const auto it = after.find(k);
    if (it == after.end() || !(it->second == v)) ++n;
  }
  for (const auto& [k, v] : after) n += before.contains(k) ? 0 : 1;
  return n;
}

class PropertyReplace : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    // Parallel chunks even on a machine of one core.
    set_query_worker_count(4);
  }
  void TearDown() override {
    set_query_worker_count(0);
    install_statement_executor(nullptr);
  }

  // Commits need not wait for a sync: the reopen follows a clean close.
  std::unique_ptr<Database> open(const testing::TempDir& dir) {
    auto db = testing::open_durable(dir / "db", GetParam(), Durability::Buffered);
    if (!db) ADD_FAILURE() << db.error().to_string();
    return db ? std::move(*db) : nullptr;
  }

  static Result<StatementResult> run(Database& db, const std::string& statement) {
    const Query q = QDB_TRY(parse_checked_query(statement));
    return db.run_autocommit(q, {});
  }

  static std::vector<std::uint64_t> ids(Database& db, const char* query) {
    std::vector<std::uint64_t> out;
    auto r = run(db, query);
    if (!r) {
      ADD_FAILURE() << query << ": " << r.error().to_string();
      return out;
    }
    for (const auto& row : r->rows) out.push_back(static_cast<std::uint64_t>(row.at(0).as_int()));
    return out;
  }

  static Result<Props> stored(Database& db, bool rel, std::uint64_t id) {
    Props out;
    if (!rel) {
      out = QDB_TRY(testing::node_image(db, NodeId(id))).props;
      return out;
    }
    for (auto& [k, v] : QDB_TRY(db.rel_properties(RelId(id)))) {
      for (const std::string& name : db.prop_key_names()) {
        if (db.prop_key_id(name) == k) out.emplace(name, v);
      }
    }
    return out;
  }

  // Every target holds `expected`, read through the database.
  static void expect_stored(Database& db, const Shape& shape, const Props& expected, const std::string& where) {
    const std::vector<std::uint64_t> targets = ids(db, shape.targets);
    ASSERT_FALSE(targets.empty()) << where;
    for (std::uint64_t id : targets) {
      auto got = stored(db, shape.rel, id);
      ASSERT_TRUE(got) << where << ": " << got.error().to_string();
      ASSERT_EQ(text(*got), text(expected)) << where << ", element " << id;
    }
  }

  // One statement on a fresh fixture; a failure ends this case only.
  void run_case(const Shape& shape, const Write& write) {
    const Props& before = shape.rel ? kRelProps : kNodeProps;
    std::string statement = std::string(shape.prefix) + " ";
    if (shape.merge != MergeItems::None && std::string_view(write.text).starts_with("SET ")) {
      statement += shape.merge == MergeItems::OnMatch ? "ON MATCH " : "ON CREATE ";
    }
    statement += write.text;
    const std::string where = fmt::format("{} ({}): {}", shape.name, testing::engine_env_name(GetParam()), statement);
    testing::TempDir dir;
    std::unique_ptr<Database> db = open(dir);
    ASSERT_TRUE(db);
    for (const char* s : kFixture) ASSERT_TRUE(run(*db, s)) << s;
    for (const char* s : shape.setup) ASSERT_TRUE(run(*db, s)) << s;

    (void)db->take_stats();
    auto r = run(*db, statement);
    ASSERT_TRUE(r) << where << ": " << r.error().to_string();
    const UpdateStats stats = db->take_stats();
    const Props after = write.stored(before);
    const std::vector<std::uint64_t> targets = ids(*db, shape.targets);
    if (write.row) {
      ASSERT_EQ(r->rows.size(), targets.size()) << where;
      const std::vector<Value> row = write.row(before);
      for (const auto& got : r->rows) {
        ASSERT_EQ(got.size(), row.size()) << where;
        for (std::size_t i = 0; i < row.size(); ++i) {
          ASSERT_EQ(text(write.element_answer ? without_reserved(got[i]) : got[i]), text(row[i])) << where;
        }
      }
    } else {
      EXPECT_TRUE(r->rows.empty()) << where;
    }
    // A created target counts the properties it was created with.
    const std::uint64_t created = shape.merge == MergeItems::OnCreate ? before.size() : 0;
    EXPECT_EQ(stats.properties_set, (changed_keys(before, after) + created) * targets.size()) << where;
    expect_stored(*db, shape, after, where);

    db.reset();
    db = open(dir);
    ASSERT_TRUE(db);
    expect_stored(*db, shape, after, where + ", reopened");
  }
};

TEST_P(PropertyReplace, WritesAndReadsSeeTheWholeStoredPropertySet) {
  for (const Shape& shape : kShapes) {
    for (const Write& write : writes()) run_case(shape, write);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, PropertyReplace,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
