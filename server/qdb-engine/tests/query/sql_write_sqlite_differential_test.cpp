// SQL writes against SQLite on the same table: random INSERT (plain, OR
// IGNORE, OR REPLACE, upserts), UPDATE and DELETE (WHERE, ORDER BY ... LIMIT,
// RETURNING) applied to both, the rows compared after every step. Errors must
// agree in kind: a constraint or something else. Constructs that differ on
// purpose are named in sqlite_write_differences.txt and not generated. The
// seed is printed; QDB_TEST_SEED replays a run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "difference_list.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

const std::set<std::string>& known_differences() {
  static const std::set<std::string> names = {"ignore_skips_only_conflicts", "update_in_written_order"};
  return names;
}

std::set<std::string> read_differences(std::string& error) {
  return testing::read_difference_names("sqlite_write_differences.txt", known_differences(), error);
}

// The statements, with @t for the table: c.t on our side, t in SQLite.
class Generator {
 public:
  Generator(std::mt19937_64& rng, const std::set<std::string>& avoid) : rng_(rng), avoid_(avoid) {}

  // A statement and whether it has RETURNING (always of id, u, q).
  std::pair<std::string, bool> step() {
    switch (pick(6)) {
      case 0:
      case 1: return insert();
      case 2: return upsert();
      case 3:
      case 4: return update();
      default: return remove();
    }
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::string id() { return std::to_string(pick(12)); }
  std::string u() {
    static const char* kU[] = {"NULL", "'a'", "'b'", "'c'", "'d'", "'e'"};
    return kU[pick(6)];
  }
  // Now and then negative, which the CHECK refuses.
  std::string q(bool may_fail) { return std::to_string(static_cast<int>(pick(may_fail ? 7 : 6)) - (may_fail ? 1 : 0)); }
  std::string where() {
    switch (pick(9)) {
      case 0: return "q > " + std::to_string(pick(5));
      case 1: return "id % 3 = " + std::to_string(pick(3));
      case 2: return "u IS NULL";
      case 3: return "u = " + u();
      case 4: return "id BETWEEN " + std::to_string(pick(6)) + " AND " + std::to_string(4 + pick(8));
      case 5: return "id = " + id();
      case 6: return fmt::format("id IN ({}, {}, {})", id(), id(), id());
      case 7: return fmt::format("id > {} AND q < {}", id(), pick(6));
      default: return "q <= id";
    }
  }
  std::string returning(bool& has) {
    has = pick(2) == 0;
    return has ? " RETURNING id, u, q" : "";
  }
  std::string values(bool may_fail) {
    std::string out = "VALUES ";
    const std::size_t n = 1 + pick(3);
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}({}, {}, {})", i > 0 ? ", " : "", id(), u(), q(may_fail));
    return out;
  }

  std::pair<std::string, bool> insert() {
    static const char* kOr[] = {"", " OR IGNORE", " OR REPLACE"};
    const std::size_t o = pick(3);
    const bool may_fail = o != 1 || !avoid_.contains("ignore_skips_only_conflicts");
    bool has = false;
    std::string s = fmt::format("INSERT{} INTO @t {}", kOr[o], values(may_fail));
    s += returning(has);
    return {s, has};
  }

  std::pair<std::string, bool> upsert() {
    bool has = false;
    std::string s = "INSERT INTO @t " + values(true);
    switch (pick(4)) {
      case 0: s += " ON CONFLICT (id) DO UPDATE SET q = t.q + excluded.q"; break;
      case 1: s += " ON CONFLICT (id) DO UPDATE SET q = excluded.q, u = excluded.u WHERE excluded.q > " + std::to_string(pick(4)); break;
      case 2: s += " ON CONFLICT (u) DO NOTHING"; break;
      default: s += " ON CONFLICT DO NOTHING"; break;
    }
    s += returning(has);
    return {s, has};
  }

  std::string order_limit() {
    if (pick(2) != 0) return "";
    static const char* kOrder[] = {"id", "id DESC", "q, id", "q DESC, id DESC"};
    return fmt::format(" ORDER BY {} LIMIT {}", kOrder[pick(4)], pick(4));
  }

  std::pair<std::string, bool> update() {
    std::string set;
    switch (pick(4)) {
      case 0: set = "q = q + " + std::to_string(pick(3)); break;
      case 1: set = "q = q - 1"; break;
      case 2: set = "u = " + u(); break;
      default: set = "id = id + " + std::to_string(1 + pick(2)); break;
    }
    const bool moves_keys = set.starts_with("id =");
    bool has = false;
    std::string s = "UPDATE @t SET " + set;
    if (pick(3) != 0) s += " WHERE " + where();
    // SQLite takes RETURNING only before ORDER BY and LIMIT.
    s += returning(has);
    if (!moves_keys || !avoid_.contains("update_in_written_order")) s += order_limit();
    return {s, has};
  }

  std::pair<std::string, bool> remove() {
    bool has = false;
    std::string s = "DELETE FROM @t";
    if (pick(3) != 0) s += " WHERE " + where();
    s += returning(has);
    s += order_limit();
    return {s, has};
  }

  std::mt19937_64& rng_;
  const std::set<std::string>& avoid_;
};

std::string spell(std::string s, std::string_view table) {
  for (std::size_t at = s.find("@t"); at != std::string::npos; at = s.find("@t", at)) s.replace(at, 2, table);
  return s;
}

// Rows as text cells; `constraint` tells the error's kind apart.
struct Answer {
  std::vector<std::vector<std::string>> rows;
  std::optional<std::string> error;
  bool constraint = false;
};

std::string cell_text(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is(Value::Kind::Int)) return std::to_string(v.as_int());
  if (v.is(Value::Kind::String)) return "'" + std::string(v.as_string()) + "'";
  return "?" + v.to_text();
}

Answer run_ours(Database& db, const std::string& cypher, bool in_tx = false) {
  Answer out;
  auto q = parse_checked_query(cypher);
  if (!q) {
    out.error = q.error().to_string();
    return out;
  }
  auto r = in_tx ? db.run_in_transaction(*q, {}) : db.run_autocommit(*q, {});
  if (!r) {
    out.error = r.error().to_string();
    out.constraint = r.error().kind() == EngineError::Kind::Constraint;
    return out;
  }
  for (const auto& row : r->rows) {
    std::vector<std::string> cells;
    for (const Value& v : row) cells.push_back(cell_text(v));
    out.rows.push_back(std::move(cells));
  }
  return out;
}

Answer run_sqlite(sqlite3* db, const std::string& sql) {
  Answer out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db);
    return out;
  }
  int rc = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(st, i))); break;
        case SQLITE_TEXT:
          row.push_back("'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))) + "'");
          break;
        case SQLITE_NULL: row.emplace_back("NULL"); break;
        default: row.emplace_back("?"); break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) {
    out.error = sqlite3_errmsg(db);
    out.constraint = (sqlite3_extended_errcode(db) & 0xff) == SQLITE_CONSTRAINT;
    out.rows.clear();
  }
  sqlite3_finalize(st);
  return out;
}

std::string show(const Answer& a) {
  if (a.error) return fmt::format("error ({}): {}", a.constraint ? "constraint" : "other", *a.error);
  std::string s;
  for (const auto& r : a.rows) s += "\n  " + fmt::format("{}", fmt::join(r, " | "));
  return s.empty() ? " (no rows)" : s;
}

// One statement on both sides, with the rows each side holds after it.
struct Compared {
  std::string cypher;
  std::string lite_sql;
  Answer ours;
  Answer lite;
  bool agree = false;
};

std::string mismatch(std::uint64_t seed, int step, const Compared& c, const Answer& ours_rows,
                     const Answer& lite_rows) {
  return fmt::format("seed {}, step {}\nours:   {}\nsqlite: {}\nours gave{}\nsqlite gave{}\nour rows{}\nsqlite rows{}", seed,
                     step, c.cypher, c.lite_sql, show(c.ours), show(c.lite), show(ours_rows), show(lite_rows));
}

class SqlWriteSqliteDifferential : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override {
    if (lite_ != nullptr) sqlite3_close(lite_);
    db_.reset();
    install_statement_executor(nullptr);
  }

  // c.t on our side and t in SQLite, made by the given statements.
  void open_both(const std::string& table, const std::string& lite_ddl) {
    db_ = testing::must_open(dir_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
    const Answer made = run_ours(*db_, "CREATE (c:C) SET c.t = " + table + " RETURN 1");
    ASSERT_FALSE(made.error) << *made.error;
    ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lite_, lite_ddl.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  // The statement (@t for the table) on both sides; RETURNING gives
  // `returned` on ours. Errors agree when both are constraint errors or
  // both are not.
  Compared run_both(const std::string& text, bool has_returning, const std::string& returned, bool in_tx = false) {
    Compared c;
    c.cypher = fmt::format("MATCH (c:C) CALL (c) SQL {{ {} }} RETURN {}", spell(text, "c.t"),
                           has_returning ? returned : "1 AS one");
    c.lite_sql = spell(text, "t");
    c.ours = run_ours(*db_, c.cypher, in_tx);
    c.lite = run_sqlite(lite_, c.lite_sql);
    if (!has_returning && !c.lite.error) c.lite.rows = {{"1"}};
    std::ranges::sort(c.ours.rows);
    std::ranges::sort(c.lite.rows);
    c.agree = c.ours.error.has_value() == c.lite.error.has_value() &&
              (!c.ours.error || c.ours.constraint == c.lite.constraint) && (c.ours.error || c.ours.rows == c.lite.rows);
    return c;
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  sqlite3* lite_ = nullptr;
};

TEST_F(SqlWriteSqliteDifferential, RandomWritesAgree) {
  std::string file_error;
  const std::set<std::string> avoid = read_differences(file_error);
  ASSERT_TRUE(file_error.empty()) << file_error;
  const std::uint64_t seed = testing::test_seed();
  std::printf("seed %llu (QDB_TEST_SEED replays it)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  open_both("TABLE (id INTEGER PRIMARY KEY, u STRING, q INTEGER NOT NULL, UNIQUE (u), CHECK (q >= 0))",
            "CREATE TABLE t (id INTEGER PRIMARY KEY, u TEXT UNIQUE, q INTEGER NOT NULL CHECK (q >= 0)) STRICT");
  if (HasFatalFailure()) return;

  const std::string read_ours = "MATCH (c:C) CALL (c) SQL { SELECT id, u, q FROM c.t ORDER BY id } RETURN id, u, q";
  const std::string read_lite = "SELECT id, u, q FROM t ORDER BY id";
  Generator gen(rng, avoid);
  std::size_t errors = 0;
  std::size_t returned = 0;
  for (int step = 0; step < 300; ++step) {
    const auto [text, has_returning] = gen.step();
    const Compared c = run_both(text, has_returning, "id, u, q");
    errors += c.ours.error ? 1 : 0;
    returned += has_returning && !c.ours.error ? c.ours.rows.size() : 0;
    const Answer ra = run_ours(*db_, read_ours);
    const Answer rb = run_sqlite(lite_, read_lite);
    if (!c.agree || ra.error || ra.rows != rb.rows) {
      ADD_FAILURE() << mismatch(seed, step, c, ra, rb);
      break;
    }
  }
  // The run must have reached both outcomes, or it compared little.
  EXPECT_GT(errors, 0u);
  EXPECT_GT(returned, 0u);
}

// UPDATE and DELETE whose WHERE names rows by the key (g, id), a prefix of
// it, an index (q, and the UNIQUE u) or IN lists, which read only those rows,
// and by WHEREs that fix nothing, which read every row: with key moves and
// UNIQUE collisions, CHECK failures and RETURNING, some inside explicit
// transactions that are rolled back or committed on both sides.
class KeyedGenerator {
 public:
  explicit KeyedGenerator(std::mt19937_64& rng) : rng_(rng) {}

  std::pair<std::string, bool> step() {
    switch (pick(7)) {
      case 0: return insert();
      case 1:
      case 2:
      case 3: return update();
      default: return remove();
    }
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  std::string g() { return std::to_string(pick(4)); }
  std::string id() { return std::to_string(pick(7)); }
  std::string u() {
    static const char* kU[] = {"NULL", "'a'", "'b'", "'c'", "'d'"};
    return kU[pick(5)];
  }
  // `one_row`: set when the WHERE fixes the whole key.
  std::string where(bool* one_row = nullptr) {
    const std::size_t form = pick(14);
    if (one_row != nullptr) *one_row = form == 0 || form == 1 || form == 11;
    switch (form) {
      case 0: return fmt::format("g = {} AND id = {}", g(), id());
      case 1: return fmt::format("id = {} AND g = {}", id(), g());
      case 2: return "g = " + g();
      case 3: return fmt::format("g = {} AND id > {}", g(), id());
      case 4: return fmt::format("g = {} AND id BETWEEN {} AND {}", g(), id(), id());
      case 5: return fmt::format("g IN ({}, {})", g(), g());
      case 6: return fmt::format("g = {} AND id IN ({}, {}, {})", g(), id(), id(), id());
      case 7: return "q = " + std::to_string(pick(6));
      case 8: return fmt::format("q IN ({}, {}) AND g < {}", pick(6), pick(6), g());
      case 9: return "u = " + u();
      case 10: return "g >= " + g();
      case 11: return fmt::format("g = {} AND id = {} AND q > 1", g(), id());
      case 12: return "id = " + id();  // fixes no key prefix: every row is read
      default: return "q > id";
    }
  }
  std::string returning(bool& has) {
    has = pick(2) == 0;
    return has ? " RETURNING g, id, u, q" : "";
  }
  std::pair<std::string, bool> insert() {
    bool has = false;
    std::string s = fmt::format("INSERT OR IGNORE INTO @t VALUES ({}, {}, {}, {})", g(), id(), u(), pick(6));
    s += returning(has);
    return {s, has};
  }
  std::pair<std::string, bool> update() {
    bool one_row = false;
    const std::string w = where(&one_row);
    std::string set;
    // A key moves only for a WHERE naming one row: SQLite changes rows in
    // an order of its own (see update_in_written_order).
    switch (pick(one_row ? 6 : 4)) {
      case 0: set = "q = q + 1"; break;
      case 1: set = "q = q - 2"; break;  // the CHECK may refuse it
      case 2: set = "u = " + u(); break;  // may collide on UNIQUE (u)
      case 3: set = "q = " + std::to_string(pick(6)); break;
      case 4: set = "id = id + 1"; break;  // may collide with the next row
      default: set = "g = g + 1, q = 0"; break;
    }
    bool has = false;
    std::string s = "UPDATE @t SET " + set + " WHERE " + w;
    s += returning(has);
    if (pick(4) == 0 && set.find("id =") == std::string::npos && set.find("g =") == std::string::npos) {
      s += fmt::format(" ORDER BY g DESC, id LIMIT {}", pick(3));
    }
    return {s, has};
  }
  std::pair<std::string, bool> remove() {
    bool has = false;
    std::string s = "DELETE FROM @t WHERE " + where();
    s += returning(has);
    if (pick(4) == 0) s += fmt::format(" ORDER BY id DESC, g LIMIT {}", pick(3));
    return {s, has};
  }

  std::mt19937_64& rng_;
};

TEST_F(SqlWriteSqliteDifferential, KeyedWritesAgree) {
  const std::uint64_t seed = testing::test_seed();
  std::printf("seed %llu (QDB_TEST_SEED replays it)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  open_both("TABLE (g INTEGER, id INTEGER, u STRING, q INTEGER NOT NULL, PRIMARY KEY (g, id), UNIQUE (u), INDEX (q), "
            "CHECK (q >= 0))",
            "CREATE TABLE t (g INTEGER NOT NULL, id INTEGER NOT NULL, u TEXT UNIQUE, q INTEGER NOT NULL CHECK (q >= 0), "
            "PRIMARY KEY (g, id)) STRICT; CREATE INDEX t_q ON t (q)");
  if (HasFatalFailure()) return;
  std::string seed_rows;
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < 6; ++i) seed_rows += fmt::format("{}({}, {}, NULL, {})", seed_rows.empty() ? "" : ", ", g, i, (g * 7 + i) % 5);
  }
  ASSERT_FALSE(run_both("INSERT INTO @t VALUES " + seed_rows, false, "").ours.error);

  const std::string read_ours =
      "MATCH (c:C) CALL (c) SQL { SELECT g, id, u, q FROM c.t ORDER BY g, id } RETURN g, id, u, q";
  const std::string read_lite = "SELECT g, id, u, q FROM t ORDER BY g, id";
  KeyedGenerator gen(rng);
  std::size_t errors = 0;
  std::size_t returned = 0;
  std::size_t rollbacks = 0;
  bool in_tx = false;
  std::size_t tx_left = 0;
  const auto end_tx = [&](bool commit) {
    ASSERT_TRUE((commit ? db_->commit_unit() : db_->rollback_unit()).has_value());
    ASSERT_EQ(sqlite3_exec(lite_, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    rollbacks += commit ? 0 : 1;
    in_tx = false;
  };
  for (int step = 0; step < 400; ++step) {
    if (!in_tx && rng() % 8 == 0) {
      ASSERT_TRUE(db_->begin_unit().has_value());
      ASSERT_EQ(sqlite3_exec(lite_, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
      in_tx = true;
      tx_left = 1 + rng() % 5;
    }
    const auto [text, has_returning] = gen.step();
    const bool was_in_tx = in_tx;
    const Compared c = run_both(text, has_returning, "g, id, u, q", in_tx);
    errors += c.ours.error ? 1 : 0;
    returned += has_returning && !c.ours.error ? c.ours.rows.size() : 0;
    std::string ended;
    if (in_tx && c.ours.error && c.lite.error) {
      // A failed statement fails the transaction (as a session reports it),
      // which the client then rolls back: the statement's own partial
      // writes are not undone alone.
      end_tx(false);
      ended = " (failed, then ROLLBACK)";
    } else if (in_tx && --tx_left == 0) {
      const bool commit = rng() % 3 == 0;
      end_tx(commit);
      ended = commit ? " (then COMMIT)" : " (then ROLLBACK)";
    }
    const Answer ra = run_ours(*db_, read_ours, in_tx);
    const Answer rb = run_sqlite(lite_, read_lite);
    if (!c.agree || ra.error || ra.rows != rb.rows) {
      ADD_FAILURE() << (was_in_tx ? "in a transaction" : "") << ended << ": " << mismatch(seed, step, c, ra, rb);
      break;
    }
  }
  if (in_tx) end_tx(false);
  EXPECT_GT(errors, 0u);
  EXPECT_GT(returned, 0u);
  EXPECT_GT(rollbacks, 0u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
