/*
 * Derives the metadata of a statement's result: a type letter guessed from the query text, the
 * non-zero update counters, and a plan or profile tree. Both trees are built from a flat operator
 * list by nesting the tree so far under the next operator, which leaves the last operator as the
 * root. An explained plan arrives as text rows that are first parsed into operators, while a
 * profile arrives as structured entries. Where there is nothing to report, the optional results
 * are empty, so the caller can leave the entry out.
 */
#include "session/result_metadata.h"

#include <algorithm>
#include <string>

namespace qdb::session {

using bolt::BoltValue;

// Classifies by searching an upper-case copy, without parsing. The order of the tests matters:
// "CREATE INDEX" also contains "CREATE", so the schema phrases must be tried before the write
// words. The returned views point to literals and outlive the copy.
std::string_view statement_type(std::string_view query) {
  std::string up(query);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view head = up;
  // Leading white space is dropped for the two tests that look at the start of the statement, SHOW
  // and SET.
  while (!head.empty() && (head.front() == ' ' || head.front() == '\t' || head.front() == '\n' ||
                           head.front() == '\r' || head.front() == '\f' || head.front() == '\v')) {
    head.remove_prefix(1);
  }
  // Searches the whole text, since a writing clause may follow a reading one, as in "MATCH (n)
  // DELETE n".
  const auto has = [&](std::string_view word) { return up.find(word) != std::string::npos; };
  if (head.starts_with("SHOW")) return "s";
  for (std::string_view w : {"CREATE INDEX", "DROP INDEX", "CREATE CONSTRAINT", "DROP CONSTRAINT", "CREATE FULLTEXT",
                             "DROP FULLTEXT", "TABLE TYPE"}) {
    if (has(w)) return "s";
  }
  // The write list holds " SET " with a space before it, which a statement beginning with SET does
  // not have, so that case is tested here.
  if (head.starts_with("SET ")) return "w";
  for (std::string_view w :
       {"CREATE", "MERGE", "DELETE", "REMOVE", " SET ", "INSERT ", "REPLACE INTO", "UPDATE ", "ALTER TABLE"}) {
    if (has(w)) return "w";
  }
  return "r";
}

std::optional<BoltValue> query_stats_metadata(const UpdateStats& s) {
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"nodes-created", s.nodes_created},         {"nodes-deleted", s.nodes_deleted},
      {"relationships-created", s.relationships_created}, {"relationships-deleted", s.relationships_deleted},
      {"properties-set", s.properties_set},       {"labels-added", s.labels_added},
      {"labels-removed", s.labels_removed},       {"indexes-added", s.indexes_added},
      {"indexes-removed", s.indexes_removed},     {"constraints-added", s.constraints_added},
      {"constraints-removed", s.constraints_removed},
  };
  BoltValue::Map out;
  for (const auto& [key, n] : counters) {
    // Zero counters are left out, and larger ones are capped so that the cast cannot turn them
    // negative.
    if (n != 0) out.push_back({key, BoltValue::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)))});
  }
  if (out.empty()) return std::nullopt;
  return BoltValue::map(std::move(out));
}

// Expects the operators from the innermost to the outermost: scan, filter, project gives project
// at the root, filter below it and scan as the leaf. An empty list gives no tree.
std::optional<BoltValue> plan_tree(const std::vector<PlanOperator>& operators) {
  std::optional<BoltValue> child;
  for (const PlanOperator& op : operators) {
    std::string details;
    for (const std::string& d : op.details) {
      if (!details.empty()) details += "; ";
      details += d;
    }
    BoltValue::List children;
    // The tree so far is moved into the new node's children, and child is then assigned that node.
    if (child) children.push_back(std::move(*child));
    child = BoltValue::map({{"operatorType", BoltValue::string(op.text)},
                            {"identifiers", BoltValue::list({})},
                            {"args", BoltValue::map({{"Details", BoltValue::string(std::move(details))}})},
                            {"children", BoltValue::list(std::move(children))}});
  }
  return child;
}

// Reads the first column of the rows: a text starting with a space is a detail of the latest
// operator, other texts open a new one. "Scan", "  a", "  b", "Filter" give Scan with details "a;
// b" as the child of Filter.
std::optional<std::pair<std::string, BoltValue>> plan_metadata(bool explain, const ServerRows& result) {
  if (!explain) return std::nullopt;
  std::vector<PlanOperator> ops;
  for (const auto& row : result.rows) {
    // Rows without a leading string are skipped, which also guards the access to row[0].
    if (row.empty() || !row[0].is(Value::Kind::String)) continue;
    const std::string_view text = row[0].as_string();
    // An indented text before the first operator has nothing to attach to, so it becomes an
    // operator itself, with its indent kept.
    if (!ops.empty() && !text.empty() && text.front() == ' ') {
      std::string_view d = text;
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
      while (!d.empty() && (d.back() == ' ' || d.back() == '\t' || d.back() == '\n' || d.back() == '\r')) {
        d.remove_suffix(1);
      }
      ops.back().details.emplace_back(d);
    } else {
      ops.push_back({std::string(text), {}});
    }
  }
  auto tree = plan_tree(ops);
  if (!tree) return std::nullopt;
  return std::pair{std::string("plan"), std::move(*tree)};
}

// Nests the entries as plan_tree does, adding measured counts and times to the nodes.
std::optional<std::pair<std::string, BoltValue>> profile_metadata(const std::vector<ProfileEntry>& entries) {
  const auto integer = [](std::uint64_t n) {
    return BoltValue::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
  };
  std::optional<BoltValue> child;
  for (const ProfileEntry& e : entries) {
    std::string details;
    for (const std::string& d : e.details) {
      if (!details.empty()) details += "; ";
      details += d;
    }
    std::uint64_t nanos = 0;
    // Elapsed time is joined into nanoseconds: 2 s and 5 ns give 2,000,000,005. On overflow it
    // takes the largest unsigned value, which the integer helper then lowers to the signed
    // maximum.
    if (__builtin_mul_overflow(e.elapsed_seconds, std::uint64_t{1'000'000'000}, &nanos) ||
        __builtin_add_overflow(nanos, e.elapsed_nanos, &nanos)) {
      nanos = UINT64_MAX;
    }
    // A database hit is an anchor examined or an element loaded.
    std::uint64_t hits = 0;
    if (__builtin_add_overflow(e.candidates, e.materialised, &hits)) hits = UINT64_MAX;
    BoltValue::List children;
    if (child) children.push_back(std::move(*child));
    // Rows and time appear twice, on the node and among its args, from the same numbers.
    child = BoltValue::map({{"operatorType", BoltValue::string(e.op)},
                            {"identifiers", BoltValue::list({})},
                            {"dbHits", integer(hits)},
                            {"rows", integer(e.rows)},
                            {"time", integer(nanos)},
                            {"args", BoltValue::map({{"Details", BoltValue::string(std::move(details))},
                                                     {"Rows", integer(e.rows)},
                                                     {"Candidates", integer(e.candidates)},
                                                     {"Materialized", integer(e.materialised)},
                                                     {"Time", integer(nanos)}})},
                            {"children", BoltValue::list(std::move(children))}});
  }
  if (!child) return std::nullopt;
  return std::pair{std::string("profile"), std::move(*child)};
}

}  // namespace qdb::session
