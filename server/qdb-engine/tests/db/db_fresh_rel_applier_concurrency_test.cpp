// New relationships made on a thread beside the writer: the applier makes
// them in order across its hand-overs, stops at a failure and says where the
// writer stood; a database unit that uses it ends as one made by the writer
// alone, and one whose applier failed rolls back whole; a batch committed
// without waiting for it, whose relationship then fails, stops the storage
// and comes back whole at the reopen.
#include <algorithm>
#include <atomic>
#include <thread>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/fresh_writes.h"
#include "db/fresh_rel_applier.h"
#include "db_test_util.h"
#include "paged/paged_graph.h"
#include "store/graph.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;
using testing::TempDir;

// A made relationship as the fake applier saw it.
struct Made {
  std::uint64_t id;
  std::vector<std::pair<std::uint32_t, Value>> props;
};

FreshRelApplier::Marks marks_of(std::uint64_t i) { return {static_cast<std::size_t>(2 * i), static_cast<std::size_t>(3 * i)}; }

// Hands rels [from, to) over, each with two properties.
void hand_over(FreshRelApplier& applier, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i) {
    std::vector<std::pair<std::uint32_t, Value>> props{{1, iv(static_cast<std::int64_t>(i))}, {2, sv("p")}};
    applier.add({i, 0, i, i + 1}, props, marks_of(i));
  }
}

TEST(FreshRelApplier, MakesEveryRelationshipInOrderAcrossHandOvers) {
  std::vector<Made> made;
  FreshRelApplier applier(
      [&](const FreshRelApplier::Rel& r, std::span<const std::pair<std::uint32_t, Value>> props) -> Result<> {
        made.push_back({r.id, {props.begin(), props.end()}});
        return {};
      },
      [](const FreshRelApplier::Rel&, int) {});
  EXPECT_TRUE(applier.idle());
  // Several full hand-overs and a partial one, then a second batch.
  hand_over(applier, 0, 1000);
  EXPECT_FALSE(applier.idle());
  EXPECT_FALSE(applier.finish());
  EXPECT_TRUE(applier.idle());
  ASSERT_EQ(made.size(), 1000u);
  hand_over(applier, 1000, 1003);
  EXPECT_FALSE(applier.finish());
  ASSERT_EQ(made.size(), 1003u);
  for (std::uint64_t i = 0; i < made.size(); ++i) {
    ASSERT_EQ(made[i].id, i);
    ASSERT_EQ(made[i].props.size(), 2u);
    EXPECT_EQ(made[i].props[0].second, iv(static_cast<std::int64_t>(i)));
    EXPECT_EQ(made[i].props[1].second, sv("p"));
  }
}

TEST(FreshRelApplier, StopsAtTheFirstFailureAndSaysWhereTheWriterStood) {
  std::vector<std::uint64_t> made;
  FreshRelApplier applier(
      [&](const FreshRelApplier::Rel& r, std::span<const std::pair<std::uint32_t, Value>>) -> Result<> {
        if (r.id == 300 || r.id == 450) return Unexpected(EngineError::query(fmt::format("no room for {}", r.id)));
        made.push_back(r.id);
        return {};
      },
      [](const FreshRelApplier::Rel&, int) {});
  hand_over(applier, 0, 600);
  const std::optional<FreshRelApplier::Failure> failure = applier.finish();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->error.to_string(), EngineError::query("no room for 300").to_string());
  EXPECT_EQ(failure->marks.undo, marks_of(300).undo);
  EXPECT_EQ(failure->marks.pending, marks_of(300).pending);
  ASSERT_EQ(made.size(), 300u) << "nothing after the failed one is made";
  EXPECT_EQ(made.back(), 299u);
  // Reported once; the next batch is made again.
  EXPECT_FALSE(applier.finish());
  hand_over(applier, 600, 610);
  EXPECT_FALSE(applier.finish());
  EXPECT_EQ(made.size(), 310u);
}

// A make that holds rel `gate` until released, then fails it.
struct HeldFailure {
  std::uint64_t gate;
  std::atomic<bool> release{false};
  Result<> operator()(const FreshRelApplier::Rel& r) {
    if (r.id != gate) return {};
    while (!release.load()) std::this_thread::yield();
    return Unexpected(EngineError::io("the disk is gone"));
  }
};

TEST(FreshRelApplier, AFailureAfterTheUnitCommittedIsTheCommittedUnits) {
  HeldFailure held{300};
  FreshRelApplier applier([&](const FreshRelApplier::Rel& r, auto) { return held(r); },
                          [](const FreshRelApplier::Rel&, int) {});
  hand_over(applier, 0, 600);
  ASSERT_TRUE(applier.hand_over_committed());
  // The next unit's first relationship is where its writer forgets from.
  hand_over(applier, 600, 650);
  held.release = true;
  const std::optional<FreshRelApplier::Failure> failure = applier.finish();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->committed);
  EXPECT_EQ(failure->marks.undo, marks_of(600).undo);
  EXPECT_EQ(failure->marks.pending, marks_of(600).pending);
  EXPECT_FALSE(applier.finish());
}

TEST(FreshRelApplier, AUnitWhoseRelationshipAlreadyFailedIsNotCountedCommitted) {
  HeldFailure held{300};
  held.release = true;
  FreshRelApplier applier([&](const FreshRelApplier::Rel& r, auto) { return held(r); },
                          [](const FreshRelApplier::Rel&, int) {});
  hand_over(applier, 0, 600);
  while (!applier.stopped()) std::this_thread::yield();
  EXPECT_FALSE(applier.hand_over_committed());
  const std::optional<FreshRelApplier::Failure> failure = applier.finish();
  ASSERT_TRUE(failure);
  EXPECT_FALSE(failure->committed);
  EXPECT_EQ(failure->marks.undo, marks_of(300).undo);
}

TEST(FreshRelApplier, AWriterAheadOfTheApplierWaitsForRoom) {
  HeldFailure held{0};
  FreshRelApplier applier([&](const FreshRelApplier::Rel& r, auto) { return held(r); },
                          [](const FreshRelApplier::Rel&, int) {});
  std::atomic<bool> handed{false};
  std::thread writer([&] {
    // Far more than the hand-overs that may wait while the first is held.
    hand_over(applier, 0, 256 * 1000);
    handed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(handed.load()) << "the queue grew past its bound";
  held.release = true;
  writer.join();
  ASSERT_TRUE(applier.finish());
}

class FreshRelsBeside : public ::testing::Test {
 protected:
  std::unique_ptr<Database> open(const std::string& name) {
    return testing::must_open(tmp_ / name, StorageEngine::Paged);
  }

  // kNodes nodes, then in one unit kRels relationships between them with
  // two properties each; `beside` makes them through an applier.
  static constexpr std::uint64_t kNodes = 50;
  static constexpr std::uint64_t kRels = 2000;
  static void fill(Database& db, FreshRelApplier* beside) {
    std::vector<NodeId> nodes;
    for (std::uint64_t i = 0; i < kNodes; ++i) nodes.push_back(*db.create_node({"P"}, {{"k", iv(static_cast<std::int64_t>(i))}}));
    ASSERT_TRUE(db.begin_unit());
    if (beside != nullptr) db.fresh_writes().attach_fresh_rel_applier(beside);
    for (std::uint64_t i = 0; i < kRels; ++i) {
      const NodeId a = nodes[(i * 7) % kNodes];
      const NodeId b = nodes[(i * 13 + 1) % kNodes];
      ASSERT_TRUE(db.create_rel(i % 3 == 0 ? "R" : "S", a, b,
                                {{"w", iv(static_cast<std::int64_t>(i))}, {"s", sv(i % 2 ? "odd" : "even")}}));
    }
    // The commit makes what the applier still holds.
    ASSERT_TRUE(db.commit_unit());
    db.fresh_writes().attach_fresh_rel_applier(nullptr);
  }

  // Every relationship, and every node's incident ones.
  struct Image {
    std::map<RelId, testing::RelImage> rels;
    std::map<NodeId, std::vector<RelId>> incident;
    bool operator==(const Image&) const = default;
  };
  static Image image(Database& db) {
    Image img;
    img.rels = testing::rel_images(db);
    std::vector<NodeId> nodes;
    db.graph().collect_live_node_ids(nodes);
    for (NodeId n : nodes) {
      std::vector<RelId> ids = db.incident_rel_ids(n);
      std::sort(ids.begin(), ids.end());
      img.incident[n] = std::move(ids);
    }
    return img;
  }

  // An applier over the database's graph whose 700th creation fails.
  static std::unique_ptr<FreshRelApplier> failing_applier(Database& db, EngineError error) {
    PagedGraph* paged = db.paged_graph();
    EXPECT_NE(paged, nullptr);
    return std::make_unique<FreshRelApplier>(
        [paged, error, calls = std::uint64_t{0}](const FreshRelApplier::Rel& r,
                                                 std::span<const std::pair<std::uint32_t, Value>> props) mutable
            -> Result<> {
          if (++calls == 700) return Unexpected(error);
          return paged->create_rel_with_properties(r.id, r.type, r.start, r.end, props);
        },
        fresh_rel_prefetch(*paged));
  }
  // Opens a unit and hands 1,000 relationships among `nodes` to `applier`.
  static void hand_over_unit(Database& db, FreshRelApplier& applier, const std::vector<NodeId>& nodes) {
    ASSERT_TRUE(db.begin_unit());
    db.fresh_writes().attach_fresh_rel_applier(&applier);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(db.create_rel("R", nodes[i % nodes.size()], nodes[(i + 1) % nodes.size()], {{"w", iv(i)}}));
    }
  }

  TempDir tmp_;
};

TEST_F(FreshRelsBeside, MakeTheGraphTheWriterAloneMakes) {
  auto alone = open("alone");
  fill(*alone, nullptr);
  auto db = open("beside");
  {
    const std::unique_ptr<FreshRelApplier> applier = db->fresh_writes().make_fresh_rel_applier();
    ASSERT_NE(applier, nullptr);
    fill(*db, applier.get());
  }
  const Image want = image(*alone);
  ASSERT_EQ(want.rels.size(), kRels);
  EXPECT_TRUE(image(*db) == want);
  EXPECT_EQ(db->stats().relationships_created, alone->stats().relationships_created);
  EXPECT_EQ(db->stats().properties_set, alone->stats().properties_set);
  // The log holds them as the writer alone logs them.
  db.reset();
  db = open("beside");
  EXPECT_TRUE(image(*db) == want);
}

TEST_F(FreshRelsBeside, AFailedCreationRollsTheUnitBackWhole) {
  auto db = open("db");
  std::vector<NodeId> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(*db->create_node({"P"}, {}));
  ASSERT_TRUE(db->create_rel("R", nodes[0], nodes[1], {{"w", iv(-1)}}));
  const Image before = image(*db);
  ASSERT_NE(db->paged_graph(), nullptr);
  const auto applier = failing_applier(*db, EngineError::query("the disk is full"));
  ASSERT_NO_FATAL_FAILURE(hand_over_unit(*db, *applier, nodes));
  const Result<> held = db->fresh_writes().finish_fresh_rels();
  db->fresh_writes().attach_fresh_rel_applier(nullptr);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().to_string(), EngineError::query("the disk is full").to_string());
  ASSERT_TRUE(db->rollback_unit());
  EXPECT_TRUE(image(*db) == before);
  // The database goes on, and a reopen replays only what committed.
  const RelId later = *db->create_rel("R", nodes[2], nodes[3], {{"w", iv(7)}});
  const Image after = image(*db);
  EXPECT_EQ(after.rels.size(), 2u);
  EXPECT_EQ(after.rels.at(later).props.at("w"), iv(7));
  db.reset();
  db = open("db");
  EXPECT_TRUE(image(*db) == after);
}

// The commit makes what the applier still holds before it writes the log:
// a failure there rolls the unit back, and an I/O failure stops the storage
// too; the reopen finds none of the unit.
TEST_F(FreshRelsBeside, AFailureTheCommitMeetsLeavesNothingOfTheUnit) {
  auto db = open("db");
  std::vector<NodeId> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(*db->create_node({"P"}, {}));
  const Image before = image(*db);
  const auto applier = failing_applier(*db, EngineError::io("the disk is gone"));
  ASSERT_NO_FATAL_FAILURE(hand_over_unit(*db, *applier, nodes));
  const Result<> committed = db->commit_unit();
  db->fresh_writes().attach_fresh_rel_applier(nullptr);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(), EngineError::io("the disk is gone").to_string());
  EXPECT_FALSE(db->unit_open());
  EXPECT_TRUE(image(*db) == before);
  EXPECT_FALSE(db->create_node({"P"}, {})) << "the storage takes no write after an I/O failure";
  db.reset();
  db = open("db");
  EXPECT_TRUE(image(*db) == before);
}

// A batch's commit that leaves its last relationships to the applier logs
// them first; one failing after that stops the storage, the failure reaches
// whoever waits for the applier next, and the reopen replays the batch.
TEST_F(FreshRelsBeside, ABatchCommittedBeforeItsRelationshipFailedComesBackAtTheReopen) {
  auto db = open("db");
  std::vector<NodeId> nodes;
  for (int i = 0; i < 4; ++i) nodes.push_back(*db->create_node({"P"}, {}));
  PagedGraph* paged = db->paged_graph();
  ASSERT_NE(paged, nullptr);
  HeldFailure held{0};
  FreshRelApplier applier(
      [&, calls = std::uint64_t{0}](const FreshRelApplier::Rel& r,
                                    std::span<const std::pair<std::uint32_t, Value>> props) mutable -> Result<> {
        if (++calls == 700) {
          held.gate = r.id;
          return held(r);
        }
        return paged->create_rel_with_properties(r.id, r.type, r.start, r.end, props);
      },
      fresh_rel_prefetch(*paged));
  auto ran = db->run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
    db->fresh_writes().attach_fresh_rel_applier(&applier);
    for (int i = 0; i < 1000; ++i) {
      QDB_TRY(db->create_rel("R", nodes[i % nodes.size()], nodes[(i + 1) % nodes.size()], {{"w", iv(i)}}));
    }
    return std::vector<std::vector<Value>>{};
  });
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_FALSE(applier.idle()) << "the commit did not wait for the applier";
  held.release = true;
  const Result<> made = db->fresh_writes().finish_fresh_rels();
  db->fresh_writes().attach_fresh_rel_applier(nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(), EngineError::io("the disk is gone").to_string());
  EXPECT_FALSE(db->create_node({"P"}, {})) << "the storage takes no write after the failure";
  db.reset();
  db = open("db");
  const Image after = image(*db);
  std::set<std::int64_t> weights;
  for (const auto& [id, rel] : after.rels) weights.insert(rel.props.at("w").as_int());
  EXPECT_EQ(weights.size(), 1000u);
  EXPECT_EQ(*weights.begin(), 0);
  EXPECT_EQ(*weights.rbegin(), 999);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
