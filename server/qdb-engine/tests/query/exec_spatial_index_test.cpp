/*
 * Checks the spatial index against a plain scan of all nodes that applies the exact predicate,
 * which serves as the model. One generator supplies random shapes for both the stored nodes and
 * the queries, and expect_agree puts each query to the index, the model and, where asked, the
 * Cypher procedure. The tests drive it through statements, through random writes with rollbacks,
 * checkpoints and reopens on three storage engines, and through kills of a writing child process.
 * The model looks for label R and property shape by name, so the index regions has to be declared
 * on the same pair.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/checkpoint.h"
#include "db/schema.h"
#include "db/spatial_scan.h"
#include "db_crash_harness.h"
#include "db_test_util.h"
#include "exec_test_util.h"
#include "query/exec/element_map.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "spatial/spatial_make.h"
#include "spatial/spatial_ops.h"
#include "temp_dir.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Ids = std::vector<std::uint64_t>;

// Statements run through the Cypher executor while a test holds one.
struct CypherExecutor {
  // Tests declare this as their first local, so it is destroyed last and the executor is still
  // installed while the database closes.
  CypherExecutor() { exec::install_cypher_executor(); }
  ~CypherExecutor() { install_statement_executor(nullptr); }
};

SpatialValue shape_of(std::string_view wkt) {
  // Stored shapes and queries share one domain and SRID, since an index refuses a query from
  // another domain.
  auto v = spatial_value_from_wkt(wkt, SpatialDomain::Geometry, 7203);
  EXPECT_TRUE(v) << wkt << ": " << v.error().to_string();
  return v ? *v : SpatialValue{};
}

// A random shape of a small world, so that shapes and queries meet often:
// points, boxes, segments and, now and then, an empty shape.
std::string random_wkt(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> at(-20, 100), size(0, 25);
  const int x = at(rng), y = at(rng);
  // Four of the seven outcomes are boxes; points, segments and empty shapes have one each.
  switch (rng() % 7) {
    case 0:
      return fmt::format("POINT({} {})", x, y);
    case 1:
      // The added 1 keeps the segment from having zero length, even when both sizes are drawn as
      // 0.
      return fmt::format("LINESTRING({} {},{} {})", x, y, x + size(rng) + 1, y - size(rng));
    case 2:
      return "GEOMETRYCOLLECTION EMPTY";
    default: {
      // Sides are at least 1, so the box always has an area. With x 3, y 5, w 2 and h 4 the ring
      // is 3 5, 5 5, 5 9, 3 9 and back to 3 5.
      const int w = size(rng) + 1, h = size(rng) + 1;
      return fmt::format("POLYGON(({0} {1},{2} {1},{2} {3},{0} {3},{0} {1}))", x, y, x + w, y + h);
    }
  }
}

// The answer of a scan of every node: label R, a spatial `shape`, and the
// exact predicate.
Ids brute_force(Database& db, const SpatialValue& q) {
  Ids out;
  const auto label = db.label_id("R");
  const auto key = db.prop_key_id("shape");
  if (!label || !key) return out;
  // Walking the ids upwards gives a sorted list. The comparisons are on whole vectors, so the
  // index has to answer in ascending id order without duplicates.
  for (std::uint64_t id = 0; id < db.node_id_bound(); ++id) {
    auto labels = db.node_labels(NodeId(id));
    if (!labels) continue;  // deleted
    if (std::find(labels->begin(), labels->end(), *label) == labels->end()) continue;
    auto v = db.node_property(NodeId(id), *key);
    EXPECT_TRUE(v) << v.error().to_string();
    // A missing property and one of another kind, such as the integer 7 that the model test
    // writes, both count as no shape.
    if (!v || !*v || (*v)->kind() != Value::Kind::Spatial) continue;
    auto hit = spatial_predicate((*v)->as_spatial(), "intersects", q);
    EXPECT_TRUE(hit) << hit.error().to_string();
    if (hit && *hit) out.push_back(id);
  }
  return out;
}

Ids scan(Database& db, const SpatialValue& q) {
  auto r = spatial_index_scan(db, "regions", q);
  EXPECT_TRUE(r) << r.error().to_string();
  Ids out;
  if (r) {
    for (NodeId n : *r) out.push_back(n.value);
  }
  return out;
}

// The same through the procedure, as a statement sees it.
Ids procedure(Database& db, const SpatialValue& q) {
  auto parsed = parse_query("CALL db.index.spatial.intersects('regions', $q) YIELD node RETURN node");
  EXPECT_TRUE(parsed);
  Ids out;
  if (!parsed) return out;
  auto r = db.run_autocommit(*parsed, {{"q", Value::spatial(q)}});
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) return out;
  for (const auto& row : r->rows) out.push_back(static_cast<std::uint64_t>(row.at(0).as_map().find(exec::kIdKey)->as_int()));
  return out;
}

// Queries are drawn from the caller's generator, so adding or removing a call changes all later
// random writes for the same seed. Inside an open unit the caller passes false, because
// procedure() runs its statement with run_autocommit.
void expect_agree(Database& db, std::mt19937_64& rng, bool through_procedure, const std::string& when) {
  for (int i = 0; i < 3; ++i) {
    const std::string wkt = random_wkt(rng);
    const SpatialValue q = shape_of(wkt);
    const Ids want = brute_force(db, q);
    EXPECT_EQ(scan(db, q), want) << when << ", query " << wkt;
    if (through_procedure) {
      EXPECT_EQ(procedure(db, q), want) << when << ", procedure query " << wkt;
    }
  }
}

// The statements around an index, as a user writes them.
TEST(SpatialIndexStatementTest, CreateQueryShowAndDrop) {
  const CypherExecutor cypher;
  testing::ExecDb fx;
  Database& db = fx.db();
  const auto rows = [&](const std::string& text) { return testing::statement_rows(db, text); };
  rows("CREATE (:Region {name: 'a', shape: spatial.fromWKT('POLYGON((0 0,4 0,4 4,0 4,0 0))')})");
  rows("CREATE SPATIAL INDEX regionShapes FOR (r:Region) ON (r.shape)");
  // Node a was there before the index and comes in through the backfill; b comes in through the
  // ordinary write path.
  rows("CREATE (:Region {name: 'b', shape: spatial.fromWKT('POINT(5 5)')})");
  const std::string query = "CALL db.index.spatial.intersects('regionShapes', spatial.fromWKT('{}')) YIELD node "
                            "RETURN node.name ORDER BY node.name";
  using Rows = std::vector<std::vector<Value>>;
  EXPECT_EQ(rows(fmt::format(fmt::runtime(query), "POINT(2 2)")), (Rows{{Value::string("a")}}));
  EXPECT_EQ(rows(fmt::format(fmt::runtime(query), "LINESTRING(2 2,6 6)")), (Rows{{Value::string("a")}, {Value::string("b")}}));
  EXPECT_EQ(rows(fmt::format(fmt::runtime(query), "POINT(7 7)")), Rows{});
  EXPECT_EQ(rows("SHOW SPATIAL INDEXES"),
            (Rows{{Value::string("regionShapes"), Value::string("Region"), Value::string("shape")}}));
  auto parsed = parse_query("CALL db.index.spatial.intersects('regionShapes', geography.fromWKT('POINT(1 1)'))");
  ASSERT_TRUE(parsed);
  auto refused = db.run_autocommit(*parsed, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Spatial.DomainMismatch: query/index domains differ");
  rows("DROP SPATIAL INDEX regionShapes");
  EXPECT_EQ(rows("SHOW SPATIAL INDEXES"), Rows{});
}

class SpatialIndexModelTest : public ::testing::TestWithParam<StorageEngine> {};

// Each engine runs the same 40 rounds of six random writes, with queries compared after every
// round.
TEST_P(SpatialIndexModelTest, AgreesWithAScanThroughWritesRollbacksFlushesAndReopens) {
  const CypherExecutor cypher;
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::TempDir tmp;
  const std::string dir = tmp / "db";
  auto db = testing::must_open(dir, GetParam());
  ASSERT_TRUE(db);
  // Nodes made before the index is declared are filed by its backfill.
  for (int i = 0; i < 20; ++i) {
    // About one node in four has a shape but no label R. It must stay out of the answers until a
    // later add_label brings it in.
    const bool labelled = rng() % 4 != 0;
    ASSERT_TRUE(db->create_node(labelled ? std::vector<std::string>{"R"} : std::vector<std::string>{},
                                {{"shape", Value::spatial(shape_of(random_wkt(rng)))}}));
  }
  ASSERT_TRUE(db->schema().create_spatial_index("regions", "R", "shape"));
  expect_agree(*db, rng, true, "after the backfill");

  std::vector<std::uint64_t> live;
  // Relies on a new database numbering its first 20 nodes from 0 to 19.
  for (std::uint64_t i = 0; i < 20; ++i) live.push_back(i);
  auto pick = [&]() { return NodeId(live[rng() % live.size()]); };
  auto step = [&](Database& d) -> Result<> {
    switch (rng() % 8) {
      case 0:
      case 1: {
        const NodeId n = QDB_TRY(d.create_node({"R"}, {{"shape", Value::spatial(shape_of(random_wkt(rng)))}}));
        live.push_back(n.value);
        return {};
      }
      case 2:
        return d.set_node_prop(pick(), "shape", Value::spatial(shape_of(random_wkt(rng))));
      case 3:
        // Both ways have to take the node out of the index: removing the property, and replacing
        // the shape with a value that is not spatial.
        return rng() % 2 ? d.remove_node_prop(pick(), "shape") : d.set_node_prop(pick(), "shape", Value::integer(7));
      case 4:
        return d.add_label(pick(), "R");
      case 5:
        return d.remove_label(pick(), "R");
      case 6: {
        // Keeps at least four nodes alive, so pick() does not take a remainder by zero.
        if (live.size() < 5) return {};
        const std::size_t at = rng() % live.size();
        QDB_TRY(d.delete_node(NodeId(live[at]), true));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        return {};
      }
      default:
        // A shape under another property name must not change the index.
        return d.set_node_prop(pick(), "other", Value::spatial(shape_of(random_wkt(rng))));
    }
  };
  for (int round = 0; round < 40; ++round) {
    const std::string when = fmt::format("round {}", round);
    if (rng() % 4 == 0) {
      // A unit rolled back leaves the index as it was.
      const std::vector<std::uint64_t> before = live;
      ASSERT_TRUE(db->begin_unit());
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(step(*db)) << when;
      // Reads inside the unit have to see its own uncommitted writes, in the index as in the
      // nodes.
      expect_agree(*db, rng, false, when + " inside a unit");
      ASSERT_TRUE(db->rollback_unit());
      live = before;
    } else {
      for (int i = 0; i < 6; ++i) ASSERT_TRUE(step(*db)) << when;
    }
    expect_agree(*db, rng, round % 5 == 0, when);
    if (round % 7 == 3) {
      ASSERT_TRUE(db->checkpoints().checkpoint()) << when;
    }
    // Reopens come after rounds 6, 19 and 32, while checkpoints come after 3, 17 and 31, so the
    // writes made in between have to be recovered when the database opens.
    if (round % 13 == 6) {
      // The old database is closed first; a plain assignment would open the directory while it was
      // still in use.
      db.reset();
      db = testing::must_open(dir, GetParam());
      ASSERT_TRUE(db);
      expect_agree(*db, rng, true, when + " after a reopen");
    }
  }
  ASSERT_TRUE(db->checkpoints().checkpoint());
  db.reset();
  db = testing::must_open(dir, GetParam());
  ASSERT_TRUE(db);
  expect_agree(*db, rng, true, "after the last reopen");

  // The fallback is the opposite of the expected answer, so an error fails the check too. The
  // second drop reports false because the index is already gone.
  ASSERT_EQ(db->schema().drop_spatial_index("regions").value_or(false), true);
  ASSERT_EQ(db->schema().drop_spatial_index("regions").value_or(true), false);
  const auto gone = spatial_index_scan(*db, "regions", shape_of("POINT(1 1)"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Spatial.InvalidOptions: no spatial index named regions");
  // Declared again, it is built again from the nodes.
  ASSERT_TRUE(db->checkpoints().checkpoint());
  ASSERT_TRUE(db->schema().create_spatial_index("regions", "R", "shape"));
  expect_agree(*db, rng, true, "after a drop and a new declaration");
}

INSTANTIATE_TEST_SUITE_P(Engines, SpatialIndexModelTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

// The writer of the crash test, in the child: one unit per step files a new
// node's shape and moves an older one, and the paged store flushes after
// every few steps, so that the kill often lands inside a flush.
[[noreturn]] void spatial_writer(const std::string& dir, StorageEngine engine, int fd) {
  auto opened = testing::open_durable(dir, engine);
  // Each failing step has its own exit code. _exit leaves the child without running destructors or
  // exit handlers inherited from the test process.
  if (!opened) _exit(3);
  Database& db = **opened;
  // Runs again in later rounds on the same directory, so declaring an index that already exists
  // has to succeed.
  if (!db.schema().create_spatial_index("regions", "R", "shape")) _exit(4);
  std::mt19937_64 rng(db.node_id_bound());
  for (std::uint64_t i = db.node_id_bound();; ++i) {
    if (!db.begin_unit()) _exit(5);
    // shape_of is not used here, because an expectation that fails in the child would not be
    // counted by the parent.
    auto shape = spatial_value_from_wkt(random_wkt(rng), SpatialDomain::Geometry, 7203);
    if (!shape || !db.create_node({"R"}, {{"shape", Value::spatial(*shape)}})) _exit(6);
    // Skips the first node, which has no older one to move and would make the remainder below
    // divide by zero.
    if (i > 0) {
      auto moved = spatial_value_from_wkt(random_wkt(rng), SpatialDomain::Geometry, 7203);
      if (!moved || !db.set_node_prop(NodeId(rng() % i), "shape", Value::spatial(*moved))) _exit(7);
    }
    if (!db.commit_unit()) _exit(8);
    // The step number is sent after the commit, so a step the parent has heard of must survive the
    // kill.
    if (::write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(9);
    if (i % 3 == 0 && !db.checkpoints().flush_paged_now()) _exit(10);
  }
}

TEST(SpatialIndexCrashTest, AKillDuringAFlushLeavesTheIndexEqualToAScan) {
  const CypherExecutor cypher;
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::TempDir tmp;
  const std::string dir = tmp / "db";
  std::uint64_t acked = 0;
  for (int round = 0; round < 3; ++round) {
    // The maximum is kept because a later round may be killed before it acknowledges anything, and
    // earlier nodes still have to be there.
    acked = std::max(acked, testing::crash_round(dir, StorageEngine::Paged, rng, std::chrono::milliseconds(400),
                                                 spatial_writer));
    auto db = testing::must_open(dir, StorageEngine::Paged);
    ASSERT_TRUE(db);
    ASSERT_GE(db->node_id_bound(), acked);
    // A kill before the first acknowledged step may land before the writer
    // declared the index; then there is nothing to compare yet.
    if (acked == 0 && !spatial_index_scan(*db, "regions", shape_of("POINT(0 0)"))) continue;
    expect_agree(*db, rng, true, fmt::format("after kill {}", round));
  }
}

}  // namespace
}  // namespace qdb
