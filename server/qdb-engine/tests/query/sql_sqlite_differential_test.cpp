// SQL blocks against SQLite on the same rows: generated queries of the
// subset both answer alike, run on both sides and compared. The seed is
// printed; QDB_TEST_SEED replays a run.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "difference_list.h"
#include "golden_file.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "test_seed.h"
#include "value/cypher_literal.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The constructs that differ on purpose, by the names of sqlite_differences.txt.
const std::set<std::string>& known_differences() {
  // Generator::allowed() looks these up as plain strings, so a name spelled differently there
  // would count as allowed and its construct would be generated.
  static const std::set<std::string> names = {"division",    "like_case",           "cast_text_to_number",
                                              "boolean_output", "string_plus",       "numeric_kinds_apart",
                                              "round_integer", "scalar_rows",       "outer_aggregate",
                                              "null_in_empty", "real_text"};
  return names;
}

std::set<std::string> read_differences(std::string& error) {
  return testing::read_difference_names("sqlite_differences.txt", known_differences(), error);
}

// One table: (a INTEGER, b TEXT, c REAL) with NULLs and duplicates, c a
// multiple of 1/4 so that sums are exact in any order.
struct Cell {
  // An empty optional is NULL on both sides, which keeps NULL text apart from the empty string
  // that make_table also draws.
  std::optional<std::int64_t> a;
  std::optional<std::string> b;
  std::optional<double> c;
};

std::vector<Cell> make_table(std::mt19937_64& rng) {
  static const char* kTexts[] = {"a", "ab", "b a", " x ", "abc", "ba", "", "Cab"};
  // There is at least one row and at most 50. With a in 0..7 and about one NULL in six, joins on a
  // find both repeated and missing partners.
  std::vector<Cell> rows(1 + rng() % 50);
  for (Cell& r : rows) {
    if (rng() % 6 != 0) r.a = static_cast<std::int64_t>(rng() % 8);
    if (rng() % 6 != 0) r.b = kTexts[rng() % 8];
    // The values run from 0 to 39 / 4 = 9.75, and quarters are exact in binary.
    if (rng() % 6 != 0) r.c = static_cast<double>(rng() % 40) / 4.0;
  }
  return rows;
}

// The generator of the shared subset. Every expression has a kind: I(nteger),
// R(eal) or T(ext); a select list never mixes kinds in one column across the
// sides of a set operation. Tables are written @t1, @t2, @t3 and spelled per
// side.
class Generator {
 public:
  // Both arguments are kept by reference, so the caller's engine and set must outlive the
  // generator.
  Generator(std::mt19937_64& rng, const std::set<std::string>& avoid) : rng_(rng), avoid_(avoid) {}

  std::string query() {
    depth_ = 0;
    const std::size_t cols = 1 + pick(3);
    std::vector<char> kinds;
    // The kinds are fixed before any SQL is written, and both sides of a set operation are built
    // from the same list, so they agree in column count and in kinds.
    for (std::size_t i = 0; i < cols; ++i) kinds.push_back("IRT"[pick(3)]);
    std::string q = select(kinds, false);
    if (pick(4) == 0) {
      static const char* kOps[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
      q += std::string(" ") + kOps[pick(4)] + " " + select(kinds, false);
    }
    if (pick(2) == 0) {
      // Every output column is a sort key, so rows that tie are equal in all columns and LIMIT
      // cannot cut between different rows. Positions are used because they also work after a set
      // operation. LIMIT is written only inside this branch, since without an order the two sides
      // could keep different rows.
      q += " ORDER BY ";
      for (std::size_t i = 0; i < cols; ++i) {
        if (i > 0) q += ", ";
        q += std::to_string(i + 1);
        q += pick(2) ? " DESC" : "";
        if (pick(3) == 0) q += pick(2) ? " NULLS FIRST" : " NULLS LAST";
      }
      if (pick(2) == 0) {
        q += " LIMIT " + std::to_string(pick(6));
        if (pick(3) == 0) q += " OFFSET " + std::to_string(pick(4));
      }
    }
    return q;
  }

 private:
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // A difference named in the file is avoided; one that is not named is generated and must agree.
  bool allowed(const char* difference) const { return !avoid_.contains(difference); }
  std::string table() { return "@t" + std::to_string(1 + pick(3)); }

  // A SELECT core giving columns of these kinds, named o1, o2, ...
  std::string select(const std::vector<char>& kinds, bool scalar) {
    // The depth goes into the alias, so the outer table is x1 and a subquery's is x2, and an inner
    // name cannot hide an outer one. The push here and the increment are undone together at the
    // end.
    ++depth_;
    aliases_.push_back({});
    std::string from = " FROM " + table() + " x" + std::to_string(depth_);
    aliases_.back().push_back("x" + std::to_string(depth_));
    // 0 and 1 mean no join, 2 an inner, 3 a left and 4 a cross join. The number is drawn even
    // where a join is not permitted.
    const std::size_t join = pick(5);
    // Joins only at the top: a join inside a subquery that runs per outer row
    // multiplies the work past what a unit test should take.
    if (join >= 2 && !scalar && depth_ == 1) {
      const std::string y = "y" + std::to_string(depth_);
      from += (join == 2 ? " JOIN " : join == 3 ? " LEFT JOIN " : " CROSS JOIN ") + table() + " " + y;
      // The new alias joins the scope only after the ON is written. A NULL in a matches nothing,
      // so LEFT JOIN also yields rows whose y columns are all NULL.
      if (join != 4) from += " ON " + aliases_.back()[0] + ".a = " + y + ".a";
      aliases_.back().push_back(y);
    }
    const bool grouped = !scalar && pick(4) == 0;
    const bool distinct = !scalar && !grouped && pick(5) == 0 && !avoid_numeric_kinds(kinds);
    std::string items;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      std::string e;
      if (scalar) {
        // An aggregate in every column and no GROUP BY gives exactly one row, which is what lets
        // the result stand as a single value.
        e = aggregate(kinds[i]);
      } else if (grouped && pick(2) == 0) {
        // A GROUP BY key of the query's own columns: SQLite resolves the
        // keys against the subquery's own FROM only.
        in_aggregate_ = true;
        e = column(kinds[i]);
        in_aggregate_ = false;
        // Each plain column of a grouped query is also recorded as a key, so no output depends on
        // which row of the group is read.
        keys.push_back(e);
      } else if (grouped) {
        e = aggregate(kinds[i]);
      } else {
        e = expr(kinds[i], 2);
      }
      items += (i > 0 ? ", " : "") + e + " AS o" + std::to_string(i + 1);
    }
    std::string q = std::string("SELECT ") + (distinct ? "DISTINCT " : "") + items + from;
    if (pick(2) == 0) q += " WHERE " + cond(2);
    if (grouped) {
      // When every item came out as an aggregate there are no keys, and the whole input forms one
      // group that HAVING may still drop.
      if (!keys.empty()) {
        q += " GROUP BY ";
        for (std::size_t i = 0; i < keys.size(); ++i) q += (i > 0 ? ", " : "") + keys[i];
      }
      if (pick(3) == 0) q += " HAVING count(*) > " + std::to_string(pick(3));
    }
    aliases_.pop_back();
    --depth_;
    return q;
  }

  bool avoid_numeric_kinds(const std::vector<char>& kinds) const {
    // Sums of INTEGER columns stay INTEGER and of REAL stay REAL on both
    // sides, so a column never mixes 1 and 1.0 unless an expression does.
    (void)kinds;
    return false;
  }

  std::string column(char kind) {
    // One column in four comes from the directly enclosing SELECT when there is one, which makes
    // the subquery correlated. While in_aggregate_ is set the column stays in its own scope.
    const bool outer = aliases_.size() > 1 && pick(4) == 0 && !in_aggregate_;
    const auto& scope = aliases_[aliases_.size() - 1 - (outer ? 1 : 0)];
    const std::string& alias = scope[pick(scope.size())];
    return alias + "." + (kind == 'I' ? "a" : kind == 'T' ? "b" : "c");
  }

  std::string literal(char kind) {
    if (kind == 'I') return std::to_string(pick(8));
    // The fraction is 0, 25, 50 or 75, so 3 and 1 give 3.25. Literals are quarters like the column
    // values.
    if (kind == 'R') return fmt::format("{}.{}", pick(10), pick(4) * 25);
    static const char* kTexts[] = {"'a'", "'ab'", "'x'", "''", "'b a'"};
    return kTexts[pick(5)];
  }

  std::string aggregate(char kind) {
    in_aggregate_ = !allowed("outer_aggregate");
    std::string out = aggregate_call(kind);
    // Clearing the flag instead of restoring it is enough because aggregate_call only asks for
    // columns and never nests another aggregate.
    in_aggregate_ = false;
    return out;
  }

  std::string aggregate_call(char kind) {
    const std::string x = column(kind == 'I' && pick(3) == 0 ? 'T' : kind);
    if (kind == 'I') {
      switch (pick(4)) {
        case 0: return "count(*)";
        case 1: return "count(" + x + ")";
        case 2: return "sum(" + column('I') + ")";
        default: return std::string(pick(2) ? "min(" : "max(") + column('I') + ")";
      }
    }
    if (kind == 'R') {
      switch (pick(3)) {
        case 0: return "sum(" + column('R') + ")";
        // The average of an INTEGER column is still REAL, so both columns keep the kind R.
        case 1: return "avg(" + column(pick(2) ? 'R' : 'I') + ")";
        default: return std::string(pick(2) ? "min(" : "max(") + column('R') + ")";
      }
    }
    return std::string(pick(2) ? "min(" : "max(") + column('T') + ")";
  }

  std::string expr(char kind, int depth) {
    // At depth 0 only a column or a literal remains, which stops the recursion; the other forms
    // pass depth - 1 down.
    const std::size_t n = depth <= 0 ? 2 : 9;
    switch (pick(n)) {
      case 0: return column(kind);
      case 1: return literal(kind);
      case 2:
        if (kind == 'T') return "lower(" + expr('T', depth - 1) + ")";
        if (kind == 'I' && allowed("division") && pick(4) == 0) return "(" + expr('I', depth - 1) + " / " + expr('I', depth - 1) + ")";
        {
          // A negative REAL times zero is -0.0, which stays apart from 0.0 here.
          const bool times = pick(3) == 0 && (kind == 'I' || allowed("numeric_kinds_apart"));
          return "(" + expr(kind, depth - 1) + (times ? " * " : pick(2) ? " + " : " - ") + expr(kind, depth - 1) + ")";
        }
      case 3: return "CASE WHEN " + cond(depth - 1) + " THEN " + expr(kind, depth - 1) + " ELSE " + expr(kind, depth - 1) + " END";
      // The fallback literal has the expression's own kind, so the column does not change kind
      // from row to row.
      case 4: return "coalesce(" + expr(kind, depth - 1) + ", " + literal(kind) + ")";
      case 5: return "nullif(" + expr(kind, depth - 1) + ", " + literal(kind) + ")";
      case 6:
        if (kind == 'I' && allowed("round_integer") && pick(4) == 0) return "round(" + expr('I', depth - 1) + ")";
        if (kind == 'I' && allowed("boolean_output") && pick(4) == 0) return cond(depth - 1);
        if (kind == 'I') {
          switch (pick(3)) {
            case 0: return "abs(" + expr('I', depth - 1) + ")";
            case 1: return "length(" + expr('T', depth - 1) + ")";
            default: return "instr(" + expr('T', depth - 1) + ", " + literal('T') + ")";
          }
        }
        if (kind == 'R') return pick(2) ? "abs(" + expr('R', depth - 1) + ")" : "round(" + expr('R', depth - 1) + ", 1)";
        switch (pick(4)) {
          case 0: return "upper(" + expr('T', depth - 1) + ")";
          // The start is 1 to 3 and the length 0 to 2, so the result may be empty or begin past
          // the end of the text, but the start is never zero or negative.
          case 1: return "substr(" + expr('T', depth - 1) + ", " + std::to_string(1 + pick(3)) + ", " + std::to_string(pick(3)) + ")";
          case 2: return "replace(" + expr('T', depth - 1) + ", 'a', 'z')";
          default: return "trim(" + expr('T', depth - 1) + ")";
        }
      case 7:
        if (kind == 'R') return "CAST(" + column('I') + " AS REAL)";
        if (kind == 'T') return "CAST(" + column(allowed("real_text") && pick(2) ? 'R' : 'I') + " AS TEXT)";
        return "CAST(" + column(pick(2) ? 'I' : 'R') + " AS INTEGER)";
      default:
        // depth_ is 1 in the outermost SELECT and 2 in a subquery, so subqueries do not nest
        // further. Without this test the select, expr and cond calls could keep opening new ones.
        if (depth_ < 2) {
          // A subquery used as a value: an aggregate, so one row, unless
          // several rows may differ.
          return "(" + select({kind}, !allowed("scalar_rows") || pick(2) == 0) + ")";
        }
        return column(kind);
    }
  }

  std::string cond(int depth) {
    switch (pick(depth <= 0 ? 3 : 8)) {
      case 0: {
        const char kind = "IRT"[pick(3)];
        static const char* kOps[] = {" = ", " <> ", " < ", " <= ", " > ", " >= "};
        // Operands start again at depth 1 even when the condition was at depth 0, so a CASE inside
        // one can bring another condition with it.
        return expr(kind, 1) + kOps[pick(6)] + expr(kind, 1);
      }
      case 1: return column("IRT"[pick(3)]) + (pick(2) ? " IS NULL" : " IS NOT NULL");
      case 2: return column('I') + (pick(3) == 0 ? " NOT IN (" : " IN (") + literal('I') + ", " + literal('I') + ")";
      case 3: return "(" + cond(depth - 1) + (pick(2) ? " AND " : " OR ") + cond(depth - 1) + ")";
      case 4: return "NOT " + cond(depth - 1);
      case 5:
        if (depth_ < 2) return std::string(pick(3) == 0 ? "NOT " : "") + "EXISTS (" + correlated_select() + ")";
        return column('I') + " > 1";
      case 6:
        if (depth_ < 2) {
          // When null_in_empty is avoided, coalesce keeps NULL from the left of IN, where the
          // subquery may return no rows.
          const std::string subject = allowed("null_in_empty") ? column('I') : "coalesce(" + column('I') + ", 0)";
          return subject + " IN (" + select({'I'}, pick(2) == 0) + ")";
        }
        return column('I') + " < 3";
      // The bounds are drawn independently, so the lower may exceed the upper and the condition
      // then matches nothing.
      default: return column('R') + " BETWEEN " + literal('R') + " AND " + literal('R');
    }
  }

  std::string correlated_select() {
    // The outer column is drawn before z exists, and z never enters aliases_, so the comparison
    // ties the inner row to the enclosing query, as in z2.a = x1.a.
    const std::string outer = column('I');
    ++depth_;
    const std::string z = "z" + std::to_string(depth_);
    std::string q = "SELECT 1 FROM " + table() + " " + z + " WHERE " + z + ".a = " + outer;
    --depth_;
    return q;
  }

  std::mt19937_64& rng_;
  const std::set<std::string>& avoid_;
  // A stack with one list of table aliases per open SELECT, the innermost last; column() reads the
  // last entry or the one before it.
  std::vector<std::vector<std::string>> aliases_;
  int depth_ = 0;
  bool in_aggregate_ = false;
};

// A result cell as both sides can be compared: kind letter and text.
struct Out {
  bool failed = false;
  std::string error;
  std::vector<std::vector<std::pair<char, std::string>>> rows;
};

// Nine significant digits hide rounding in the last places: 0.1 + 0.2 prints as 0.3. The number
// 1.0 prints as 1, so only the kind letter keeps it apart from an integer, while -0.0 prints as -0
// and differs from 0.
std::string float_text(double d) { return fmt::format("{:.9g}", d); }

Out run_sqlite(sqlite3* db, const std::string& sql) {
  Out out;
  sqlite3_stmt* st = nullptr;
  // A failed prepare leaves the statement null, so this return has nothing to finalize.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    out.failed = true;
    out.error = sqlite3_errmsg(db);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::pair<char, std::string>> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER: row.emplace_back('I', std::to_string(sqlite3_column_int64(st, i))); break;
        case SQLITE_FLOAT: row.emplace_back('R', float_text(sqlite3_column_double(st, i))); break;
        case SQLITE_TEXT: row.emplace_back('T', reinterpret_cast<const char*>(sqlite3_column_text(st, i))); break;
        case SQLITE_NULL: row.emplace_back('N', ""); break;
        default: row.emplace_back('?', ""); break;
      }
    }
    out.rows.push_back(std::move(row));
  }
  // Any end other than SQLITE_DONE is an error raised while running. The message is read before
  // the statement is finalized, and rows already collected stay in the result but are not
  // compared.
  if (rc != SQLITE_DONE) {
    out.failed = true;
    out.error = sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  return out;
}

Out run_ours(Database& db, const std::string& sql, const Params& params) {
  Out out;
  // The empty parentheses import no variables, so the block reaches its tables as the parameters
  // $t1 to $t3.
  auto q = parse_checked_query("CALL () SQL { " + sql + " } RETURN *");
  if (!q) {
    out.failed = true;
    out.error = q.error().to_string();
    return out;
  }
  auto r = db.run_autocommit(*q, params);
  if (!r) {
    out.failed = true;
    out.error = r.error().to_string();
    return out;
  }
  // RETURN * orders the columns by name: o1, o2, o3.
  for (const auto& row : r->rows) {
    std::vector<std::pair<char, std::string>> cells;
    for (const Value& v : row) {
      switch (v.kind()) {
        case Value::Kind::Int: cells.emplace_back('I', std::to_string(v.as_int())); break;
        case Value::Kind::Float: cells.emplace_back('R', float_text(v.as_float())); break;
        case Value::Kind::String: cells.emplace_back('T', std::string(v.as_string())); break;
        case Value::Kind::Null: cells.emplace_back('N', ""); break;
        // Kinds with no SQLite counterpart here, booleans among them, get '?' and therefore never
        // equal an I, R, T or N cell.
        default: cells.emplace_back('?', cypher_literal(v).value_or("?")); break;
      }
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}

std::string show(const Out& o) {
  if (o.failed) return "error: " + o.error;
  std::string s;
  // At most 20 rows are printed to keep a failure readable; the comparison itself uses them all.
  for (std::size_t i = 0; i < o.rows.size() && i < 20; ++i) {
    const auto& row = o.rows[i];
    s += "\n  ";
    for (const auto& [k, t] : row) s += fmt::format("{}:{} | ", k, t);
  }
  return s;
}

class SqlSqliteDifferential : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }
};

TEST_F(SqlSqliteDifferential, GeneratedQueriesAgree) {
  std::string bad_names;
  const std::set<std::string> avoid = read_differences(bad_names);
  ASSERT_TRUE(bad_names.empty()) << bad_names;
  const std::uint64_t seed = testing::test_seed();
  std::printf("seed %llu (QDB_TEST_SEED replays it)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("seed {}", seed));
  // One engine fills the tables and then writes the queries, so an added or removed draw in
  // make_table changes every query that a given seed produces.
  std::mt19937_64 rng(seed);

  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  Params params;
  for (int t = 1; t <= 3; ++t) {
    const std::string name = "t" + std::to_string(t);
    // STRICT makes SQLite enforce the declared types, so a column holds its one kind or NULL, as
    // on the other side.
    ASSERT_EQ(sqlite3_exec(lite, fmt::format("CREATE TABLE {} (a INTEGER, b TEXT, c REAL) STRICT", name).c_str(),
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::vector<Value> rows;
    for (const Cell& c : make_table(rng)) {
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(lite, fmt::format("INSERT INTO {} VALUES (?, ?, ?)", name).c_str(), -1, &st, nullptr),
                SQLITE_OK);
      ValueMap m;
      // A parameter left unbound is NULL in SQLite, so the empty case needs only the map entry.
      if (c.a) {
        sqlite3_bind_int64(st, 1, *c.a);
        m.set("a", Value::integer(*c.a));
      } else {
        m.set("a", Value::null());
      }
      if (c.b) {
        sqlite3_bind_text(st, 2, c.b->c_str(), -1, SQLITE_TRANSIENT);
        m.set("b", Value::string(*c.b));
      } else {
        m.set("b", Value::null());
      }
      if (c.c) {
        sqlite3_bind_double(st, 3, *c.c);
        m.set("c", Value::float64(*c.c));
      } else {
        m.set("c", Value::null());
      }
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_finalize(st);
      rows.push_back(Value::map(std::move(m)));
    }
    // The key t1 matches $t1 in our spelling and table t1 in SQLite's.
    params[name] = Value::list(std::move(rows));
  }

  // Declared before the database, the directory is destroyed after it.
  testing::TempDir dir;
  std::unique_ptr<Database> db = testing::must_open(dir / "db", StorageEngine::Resident);
  ASSERT_TRUE(db);
  Generator gen(rng, avoid);
  int mismatches = 0;
  constexpr int kQueries = 2000;
  // Five mismatches end the run, so a broad disagreement does not flood the log.
  for (int i = 0; i < kQueries && mismatches < 5; ++i) {
    const std::string q = gen.query();
    std::string ours = q;
    std::string theirs = q;
    // The table @t1 becomes $t1 for our side and t1 for SQLite. Each step removes one "@t", so
    // both loops end.
    for (std::size_t p; (p = ours.find("@t")) != std::string::npos;) ours.replace(p, 1, "$");
    for (std::size_t p; (p = theirs.find("@t")) != std::string::npos;) theirs.erase(p, 1);
    Out a = run_ours(*db, ours, params);
    Out b = run_sqlite(lite, theirs);
    // Failure on both sides counts as agreement; the messages are worded differently and are not
    // compared.
    bool same = a.failed == b.failed;
    if (same && !a.failed) {
      // Only query() writes ORDER BY, and only at the top level, so finding the text means the
      // whole result has a fixed order. Otherwise both sides are sorted first, which ignores order
      // but still counts duplicates.
      const bool ordered = q.find(" ORDER BY ") != std::string::npos;
      if (!ordered) {
        std::sort(a.rows.begin(), a.rows.end());
        std::sort(b.rows.begin(), b.rows.end());
      }
      same = a.rows == b.rows;
    }
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "seed " << seed << "\nours:   " << ours << "\nsqlite: " << theirs << "\nours gave" << show(a)
                    << "\nsqlite gave" << show(b);
    }
  }
  sqlite3_close(lite);
}

}  // namespace
}  // namespace qdb
