// db_state_compare.h: a mixed workload for a source database, the frames its
// commit log holds, and a comparison of two databases: every token, node,
// relationship, label, property and schema declaration (through the
// whole-database stream) and what each index answers.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "storage/codec.h"
#include "storage/mutation_codec.h"
#include "index/composite_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "storage/commit_log.h"
#include "store/bits.h"
#include "store/graph.h"
#include "db/dumps.h"
#include "db/schema.h"

namespace qdb::testing {

// Writes a seeded random workload into one database and checks that another holds the same state.
// write_workload drives the source, and logged_frames reads its commit log back as mutations.
// expect_same_state compares the two mutation streams through expect_same_contents, then the index
// answers that index_image collects. index_image relies on the names, words and value range that
// write_workload uses, so the two must change together, and it reports a failure on a database
// that lacks one of those indexes.
struct LoggedFrame {
  std::uint64_t lsn = 0;
  std::vector<Mutation> mutations;
};

// Every frame of the database's commit log, in LSN order.
inline std::vector<LoggedFrame> logged_frames(Database& db) {
  std::vector<LoggedFrame> out;
  auto r = db.commit_log()->replay(0, [&](const DecodedFrame& f) -> Result<> {
    LoggedFrame lf{f.lsn, {}};
    for (const DecodedRecord& rec : f.records) lf.mutations.push_back(rec.mutation);
    out.push_back(std::move(lf));
    return {};
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

inline const char* const kWorkloadWords[] = {"alpha", "beta", "gamma"};

// Indexes of several kinds, a unique constraint, then random creates,
// updates, label changes and deletes, some inside units that roll back.
inline void write_workload(Database& db, std::uint64_t seed, int steps) {
  ASSERT_TRUE(db.schema().create_index("P", "x"));
  ASSERT_TRUE(db.schema().create_range_index("P", "x"));
  ASSERT_TRUE(db.schema().create_composite_index("P", {"x", "y"}));
  ASSERT_TRUE(db.schema().create_fulltext_index("P", "text", std::nullopt));
  ASSERT_TRUE(db.schema().create_rel_index("R", "w"));
  const LabelId q = *db.label_or_define("Q");
  const PropKeyId uid = *db.prop_key_or_define("uid");
  // This mutation takes ids rather than names, so label Q and key uid are defined first.
  ASSERT_TRUE(db.record_mutation(Mutation(Mutation::CreateUniqueConstraint{q, uid})));

  std::mt19937_64 rng(seed);
  std::vector<NodeId> nodes;
  std::vector<RelId> rels;
  std::int64_t next_uid = 0;
  // An empty list would mean a modulo by zero. The size test before the switch protects nodes, and
  // the empty() checks protect rels.
  auto pick = [&](auto& v) { return v[rng() % v.size()]; };
  // Values stay in 0..3, so entities often share one and index entries hold several ids.
  // index_image probes the same 4 by 4 pairs in the composite index.
  auto small = [&] { return iv(static_cast<std::int64_t>(rng() % 4)); };
  auto one_op = [&]() -> Result<> {
    // Creates outweigh deletes, so the graph grows.
    static constexpr unsigned kOps[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 1};
    // Below four nodes the operation is forced to a create, so the cases that pick a node never
    // see an empty list. Otherwise 3 draws in 12 create a node, 2 in 12 create a relationship, and
    // each other case gets 1 in 12.
    const unsigned op = nodes.size() < 4 ? 0 : kOps[rng() % 12];
    switch (op) {
      case 0: {
        std::vector<std::string> labels;
        if (rng() % 2) labels.push_back("P");
        if (rng() % 3 == 0) labels.push_back("Q");
        PropertyList props = {{"x", small()}, {"y", small()}};
        if (rng() % 2) {
          props.emplace_back("text", sv(std::string(kWorkloadWords[rng() % 3]) + " " + kWorkloadWords[rng() % 3]));
        }
        // The counter gives every live node its own uid, so nodes labelled Q meet the unique
        // constraint.
        props.emplace_back("uid", iv(next_uid++));
        nodes.push_back(QDB_TRY(db.create_node(labels, props)));
        return {};
      }
      case 1:
        rels.push_back(QDB_TRY(db.create_rel(rng() % 2 ? "R" : "S", pick(nodes), pick(nodes), {{"w", small()}})));
        return {};
      case 2:
        return db.set_node_prop(pick(nodes), rng() % 2 ? "x" : "y", small());
      case 3:
        return db.remove_node_prop(pick(nodes), rng() % 2 ? "x" : "text");
      case 4:
        return db.add_label(pick(nodes), rng() % 2 ? "P" : "T");
      case 5:
        return db.remove_label(pick(nodes), "P");
      case 6:
        if (rels.empty()) return {};
        return db.set_rel_prop(pick(rels), "w", small());
      case 7: {
        if (rels.empty()) return {};
        const std::size_t i = rng() % rels.size();
        QDB_TRY(db.delete_rel(rels[i]));
        rels.erase(rels.begin() + static_cast<std::ptrdiff_t>(i));
        return {};
      }
      default: {
        const std::size_t i = rng() % nodes.size();
        const NodeId n = nodes[i];
        QDB_TRY(db.delete_node(n, true));
        nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(i));
        // Deleting a node can take relationships with it, so ids without a record leave the list
        // and later picks name live ones only.
        std::erase_if(rels, [&](RelId r) { return !db.rel_record(r); });
        return {};
      }
    }
  };
  for (int step = 0; step < steps; ++step) {
    if (rng() % 5 == 0) {
      // one_op changes these lists as it goes, while a rollback undoes only the database. Without
      // the copies, later steps would pick ids from the undone unit.
      const auto nodes_before = nodes;
      const auto rels_before = rels;
      const auto uid_before = next_uid;
      ASSERT_TRUE(db.begin_unit());
      for (int k = 0; k < 3; ++k) ASSERT_TRUE(one_op());
      if (rng() % 3 == 0) {
        ASSERT_TRUE(db.rollback_unit());
        nodes = nodes_before;
        rels = rels_before;
        next_uid = uid_before;
      } else {
        ASSERT_TRUE(db.commit_unit());
      }
    } else {
      auto r = one_op();
      ASSERT_TRUE(r) << r.error().to_string();
    }
  }
}

// What the workload's indexes answer, by value.
struct IndexImage {
  // Keyed by the value's text. The sets ignore the order in which an index lists its members.
  std::map<std::string, std::set<NodeId>> hash;
  std::set<NodeId> range;
  std::map<std::pair<std::int64_t, std::int64_t>, std::set<NodeId>> composite;
  // A word without hits has no entry, and only the node of a hit is kept.
  std::map<std::string, std::set<NodeId>> fulltext;
  std::set<RelId> rel;
  bool operator==(const IndexImage&) const = default;
};

inline IndexImage index_image(Database& db) {
  IndexImage img;
  const auto p = db.label_id("P");
  const auto x = db.prop_key_id("x");
  const auto y = db.prop_key_id("y");
  const auto text = db.prop_key_id("text");
  const auto w = db.prop_key_id("w");
  const auto r = db.rel_type_id("R");
  EXPECT_TRUE(p && x && y && text && w && r);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the check above only records
  // the failure. This return keeps the empty lookups from being dereferenced.
  if (!(p && x && y && text && w && r)) return img;
  if (auto e = db.hash_indexes().hash_entries(*p, *x); e && *e) {
    for (const HashEntry& h : **e) img.hash[h.value.to_text()].insert(h.ids.begin(), h.ids.end());
  } else {
    ADD_FAILURE() << "no hash index";
  }
  // With no bounds the seek covers the whole index, so the image holds which nodes are in it, not
  // under which value.
  if (auto s = db.range_indexes().range_seek(*p, *x, std::nullopt, std::nullopt); s && *s) {
    img.range.insert((*s)->begin(), (*s)->end());
  } else {
    ADD_FAILURE() << "no range index";
  }
  for (std::int64_t a = 0; a < 4; ++a) {
    for (std::int64_t b = 0; b < 4; ++b) {
      const std::vector<Value> xy = {iv(a), iv(b)};
      const std::vector<PropKeyId> keys = {*x, *y};
      if (auto s = db.composite_indexes().composite_seek(*p, keys, xy); s && *s) {
        img.composite[{a, b}].insert((*s)->begin(), (*s)->end());
      } else {
        ADD_FAILURE() << "no composite index";
      }
    }
  }
  for (const char* word : kWorkloadWords) {
    const std::vector<std::string> query = {word};
    if (auto hits = db.fulltext_indexes().fulltext_query(*p, *text, query); hits && *hits) {
      for (const FulltextHit& h : **hits) img.fulltext[word].insert(h.node);
    } else {
      ADD_FAILURE() << "no full-text index";
    }
  }
  if (auto s = db.rel_indexes().rel_seek(*r, *w, std::nullopt, std::nullopt); s && *s) {
    img.rel.insert((*s)->begin(), (*s)->end());
  } else {
    ADD_FAILURE() << "no relationship index";
  }
  return img;
}

// The stream's data part in order; its schema declarations, whose order
// follows how the indexes were built, as a sorted list of encodings.
inline std::pair<std::vector<Mutation>, std::vector<std::vector<std::uint8_t>>> split_stream(
    const std::vector<Mutation>& all) {
  // The kind number of CreateIndex is the border: lower kinds go to the data part in stream order,
  // CreateIndex and higher kinds to the schema part.
  const std::size_t first_schema = Mutation(Mutation::CreateIndex{}).index();
  std::pair<std::vector<Mutation>, std::vector<std::vector<std::uint8_t>>> out;
  for (const Mutation& m : all) {
    if (m.index() < first_schema) {
      out.first.push_back(m);
      continue;
    }
    ByteBuf buf;
    encode_mutation(buf, m);
    out.second.emplace_back(buf.data(), buf.data() + buf.size());
  }
  // After sorting, declarations A, B and B, A give the same list. One that occurs twice stays
  // twice, so it still shows as a difference.
  std::sort(out.second.begin(), out.second.end());
  return out;
}

// The same tokens, nodes, relationships, labels, properties and schema.
inline void expect_same_contents(Database& want, Database& got) {
  auto a = want.dumps().all_mutations();
  auto b = got.dumps().all_mutations();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  const auto [data_a, schema_a] = split_stream(*a);
  const auto [data_b, schema_b] = split_stream(*b);
  // The loop below indexes data_b by the length of data_a, so the sizes must match first.
  ASSERT_EQ(data_a.size(), data_b.size());
  for (std::size_t i = 0; i < data_a.size(); ++i) ASSERT_EQ(data_a[i], data_b[i]) << "mutation " << i;
  EXPECT_EQ(schema_a, schema_b);
  EXPECT_EQ(want.graph().node_count(), got.graph().node_count());
}

// The same contents, and the same index answers.
inline void expect_same_state(Database& want, Database& got) {
  expect_same_contents(want, got);
  // A failed ASSERT in the helper returns only from the helper, so the stop has to be made here.
  // Differences in schema or node count are not fatal, and the index answers are then still
  // compared.
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_TRUE(index_image(want) == index_image(got));
}

}  // namespace qdb::testing
