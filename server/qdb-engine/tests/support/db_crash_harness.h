// db_crash_harness.h: kill-and-reopen rounds over a durable database. A
// forked writer creates a chain of nodes, one unit per step (node i
// carries label :N and property i, relationship i-1 joins node i-1 to node i) and reports each
// step on a pipe once the database acknowledged it; the parent kills it with
// SIGKILL at a random moment, reopens the directory and checks that every
// acknowledged step is there, whole. The table writer does the same with the
// rows of one table (crash_table_writer, check_table_rows).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "db_test_util.h"
#include "storage/table_schema_codec.h"
#include "store/bits.h"
#include "store/graph.h"
#include "store/table_store.h"

namespace qdb::testing {

// The writer, in the child: never returns.
[[noreturn]] inline void crash_writer(const std::string& dir, StorageEngine engine, int fd) {
  auto opened = open_durable(dir, engine);
  if (!opened) _exit(3);
  Database& db = **opened;
  std::uint64_t i = db.graph().node_count();
  for (;; ++i) {
    // One unit per step, so a kill leaves each step whole or absent.
    const std::string text(16 + i % 64, static_cast<char>('a' + i % 26));
    if (!db.begin_unit()) _exit(4);
    auto n = db.create_node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))}, {"s", Value::string(text)}});
    if (!n || n->value != i) _exit(5);
    if (i > 0) {
      auto r = db.create_rel("NEXT", NodeId(i - 1), NodeId(i), {{"i", Value::integer(static_cast<std::int64_t>(i))}});
      if (!r || r->value != i - 1) _exit(6);
      if (!db.set_node_prop(NodeId(i - 1), "next", Value::integer(static_cast<std::int64_t>(i)))) _exit(7);
    }
    if (!db.commit_unit()) _exit(8);
    if (::write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(9);
  }
}

// The table of the table writer: (id INTEGER, v STRING, w INTEGER) keyed by
// id, a plain index on v and a unique one on w.
inline TableSchema crash_table_schema() {
  using K = ColumnType::Kind;
  return TableSchema{{Column{"id", ColumnType::of(K::Integer), true, {}}, Column{"v", ColumnType::string(), false, {}},
                      Column{"w", ColumnType::of(K::Integer), false, {}}},
                     {0},
                     {IndexDef{"idx_v", {1}, false, false}, IndexDef{"unique_w", {2}, true, false}},
                     {}};
}

// Step i writes row i, and at every third step deletes row i - 2.
inline std::map<std::int64_t, std::vector<Value>> crash_table_model(std::uint64_t steps) {
  std::map<std::int64_t, std::vector<Value>> rows;
  for (std::uint64_t i = 0; i < steps; ++i) {
    const auto id = static_cast<std::int64_t>(i);
    rows[id] = {Value::integer(id), Value::string(std::string(8 + i % 40, static_cast<char>('a' + i % 26))),
                Value::integer(id * 7)};
    if (i % 3 == 0 && i >= 2) rows.erase(id - 2);
  }
  return rows;
}

inline std::string crash_table_key(std::int64_t id) {
  std::string k;
  encode_key_int(k, id);
  return k;
}

// The table and its schema, in one unit.
inline Result<> create_crash_table(Database& db) {
  QDB_TRY(db.begin_unit());
  QDB_TRY(db.record_mutation(Mutation::DefineTableSchema{1, encode_table_schema(crash_table_schema())}));
  QDB_TRY(db.record_mutation(Mutation::CreateTable{1, 1, std::nullopt, NodeId(0), PropKeyId(0)}));
  return db.commit_unit();
}

// Step i of the table writer, one unit.
inline Result<> crash_table_step(Database& db, std::uint64_t i) {
  const auto rows = crash_table_model(i + 1);
  const auto id = static_cast<std::int64_t>(i);
  const std::string pk = crash_table_key(id);
  const std::string row = QDB_TRY(encode_row(1, crash_table_schema(), rows.at(id)));
  QDB_TRY(db.begin_unit());
  auto body = [&]() -> Result<> {
    QDB_TRY(db.record_mutation(Mutation::PutRow{1, ByteString(pk.begin(), pk.end()), ByteString(row.begin(), row.end())}));
    if (i % 3 == 0 && i >= 2) {
      const std::string gone = crash_table_key(id - 2);
      QDB_TRY(db.record_mutation(Mutation::DeleteRow{1, ByteString(gone.begin(), gone.end())}));
    }
    return {};
  };
  if (auto r = body(); !r) {
    (void)db.rollback_unit();
    return r;
  }
  return db.commit_unit();
}

// The table writer, in the child: never returns.
[[noreturn]] inline void crash_table_writer(const std::string& dir, StorageEngine engine, int fd) {
  auto opened = open_durable(dir, engine);
  if (!opened) _exit(3);
  Database& db = **opened;
  const TableSchema schema = crash_table_schema();
  if (db.table_store().is_empty() && !create_crash_table(db)) _exit(4);
  // Past the rows an earlier round left: the highest row is never deleted
  // by its own step.
  std::uint64_t i = 0;
  if (!db.table_store().scan_stored_rows(
          1, std::nullopt, [&](KeyView rest) { return primary_key_length(schema, rest); },
          [&](KeyView pk, KeyView) {
            i = static_cast<std::uint64_t>(decode_key_int(pk)->first) + 1;
            return true;
          })) {
    _exit(7);
  }
  for (;; ++i) {
    if (!crash_table_step(db, i)) _exit(8);
    if (::write(fd, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(12);
  }
}

// The rows and index entries of table 1 are those of `acked` steps, or of one
// more (a commit that stood before its acknowledgement was sent), and nothing
// else. Sets `found` to the steps the table holds, when given.
inline void check_table_rows(const TableStore& store, std::uint64_t acked, std::uint64_t* found = nullptr) {
  if (found != nullptr) *found = acked;
  if (acked == 0 && store.is_empty()) return;
  const TableSchema schema = crash_table_schema();
  std::vector<std::string> rows;
  std::vector<std::string> entries;
  ASSERT_TRUE(store.scan_all([&](KeyView k) {
    const std::string s(reinterpret_cast<const char*>(k.data()), k.size());
    if (s.starts_with(row_key_prefix(1))) rows.push_back(s);
    if (s.starts_with(index_key_prefix(1, 0)) || s.starts_with(index_key_prefix(1, 1))) entries.push_back(s);
    return true;
  }));
  auto expected = [&](std::uint64_t steps) {
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    for (const auto& [id, values] : crash_table_model(steps)) {
      const std::string pk = crash_table_key(id);
      out.first.push_back(row_key_prefix(1) + pk + *encode_row(1, schema, values));
      std::string v;
      (void)encode_key_value(v, schema.columns[1].ty, values[1]);
      out.second.push_back(index_key_prefix(1, 0) + v + pk);
    }
    for (const auto& [id, values] : crash_table_model(steps)) {
      std::string w;
      encode_key_int(w, values[2].as_int());
      out.second.push_back(index_key_prefix(1, 1) + w + crash_table_key(id));
    }
    std::sort(out.first.begin(), out.first.end());
    std::sort(out.second.begin(), out.second.end());
    return out;
  };
  const auto record = store.table_by_id(1);
  ASSERT_TRUE(record && *record);
  const auto exact = expected(acked);
  const auto one_more = expected(acked + 1);
  const bool is_exact = rows == exact.first && entries == exact.second;
  const bool is_one_more = rows == one_more.first && entries == one_more.second;
  auto ids = [&](const std::vector<std::string>& strings) {
    std::string out;
    for (const std::string& k : strings) {
      const auto id = decode_key_int(key_view(k).subspan(row_key_prefix(1).size()));
      out += id ? std::to_string(static_cast<std::int64_t>(id->first)) + " " : "? ";
    }
    return out;
  };
  ASSERT_TRUE(is_exact || is_one_more) << acked << " acknowledged steps; the table holds " << rows.size()
                                       << " rows (" << ids(rows) << ") and " << entries.size()
                                       << " index entries; expected rows " << ids(exact.first);
  EXPECT_EQ((*record)->rows, rows.size());
  if (found != nullptr && !is_exact) *found = acked + 1;
}

inline void check_table_rows(const std::string& dir, StorageEngine engine, std::uint64_t acked,
                             std::uint64_t* found = nullptr) {
  auto opened = open_durable(dir, engine);
  ASSERT_TRUE(opened) << opened.error().to_string();
  check_table_rows((*opened)->table_store(), acked, found);
}

using CrashWriter = void (*)(const std::string&, StorageEngine, int);

// One round: returns the number of steps acknowledged so far (all rounds).
inline std::uint64_t crash_round(const std::string& dir, StorageEngine engine, std::mt19937_64& rng,
                                 std::chrono::milliseconds max_run, CrashWriter writer = crash_writer) {
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    writer(dir, engine, fds[1]);
    _exit(2);
  }
  ::close(fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % max_run.count()));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << WEXITSTATUS(status);
  std::uint64_t acked = 0;
  bool any = false;
  std::uint64_t v;
  while (::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
    acked = v;
    any = true;
  }
  ::close(fds[0]);
  return any ? acked + 1 : 0;
}

// Every acknowledged step reads back whole.
inline void check_chain(const std::string& dir, StorageEngine engine, std::uint64_t acked) {
  auto opened = open_durable(dir, engine);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  ASSERT_GE(db.graph().node_count(), acked);
  const auto i_key = db.prop_key_id("i");
  const auto next_key = db.prop_key_id("next");
  if (acked > 0) {
    ASSERT_TRUE(i_key);
  }
  for (std::uint64_t i = 0; i < acked; ++i) {
    const auto labels = db.node_labels(NodeId(i));
    ASSERT_TRUE(labels) << "node " << i << ": " << labels.error().to_string();
    ASSERT_EQ(labels->size(), 1u);
    ASSERT_EQ(*db.node_property(NodeId(i), *i_key), Value::integer(static_cast<std::int64_t>(i)));
    if (i == 0) continue;
    const auto rel = db.rel_record(RelId(i - 1));
    ASSERT_TRUE(rel) << "relationship " << i - 1;
    EXPECT_EQ(rel->source, NodeId(i - 1));
    EXPECT_EQ(rel->target, NodeId(i));
    ASSERT_TRUE(next_key);
    EXPECT_EQ(*db.node_property(NodeId(i - 1), *next_key), Value::integer(static_cast<std::int64_t>(i)));
    EXPECT_EQ(*db.rel_property(RelId(i - 1), *i_key), Value::integer(static_cast<std::int64_t>(i)));
  }
}

}  // namespace qdb::testing
