/*
 * Sorts parsed statements and clauses into those that only read and those that change something,
 * working on the tree alone. The whole-query tests walk the UNION chain and stop at the first
 * clause that matches. The per-clause tests pick their answer at compile time from the type the
 * clause variant holds. Data writes and schema commands are separate answers, so a caller that
 * cares about both must ask both, as the last function here does. The write test and the query
 * walk call each other to follow CALL subqueries down to any nesting.
 */
#include "query/parser/statement_kind.h"

#include "query/sql/sql_block_check.h"
#include "query/gds/procedure_writes.h"
#include "query/parser/cursor.h"

namespace qdb {
namespace {

template <class F>
bool any_part(const Query& q, F f) {
  // The chain is right-nested, so a loop walks it and a long UNION adds no stack depth. The
  // predicate sees one part at a time and must look only at that part's own clauses.
  for (const Query* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    if (f(*part)) return true;
  }
  return false;
}

bool any_clause_writes(const Query& q) {
  return any_part(q, [](const Query& part) {
    for (const Clause& c : part.clauses) {
      if (clause_writes(c)) return true;
    }
    return false;
  });
}

// Procedures a CALL counts as writing by name, beside the write procedures.
// qdb.dumpDelete removes a file the database owns: it needs the writer too.
constexpr std::string_view kWritingByName[] = {"qdb.compact",       "qdb.restore",        "qdb.checkpoint",
                                               "qdb.cypher.import", "qdb.compactstrings", "qdb.dumpdelete"};
// This list overlaps the one above but does not contain it: qdb.compact is in both, qdb.dump only
// here and qdb.compactstrings only there. A name found only here does not make clause_writes true.
constexpr std::string_view kMaintenance[] = {"qdb.dump",
                                             "qdb.compact",
                                             "qdb.restore",
                                             "qdb.checkpoint",
                                             "qdb.dumptobackup",
                                             "qdb.cypher.import",
                                             "qdb.replication.snapshot"};
constexpr std::string_view kWriteProcedures[] = {
    "apoc.create.node",         "apoc.create.relationship", "apoc.merge.node", "apoc.merge.relationship",
    "apoc.refactor.mergenodes", "apoc.import.json",         "qdb.neo4j.import"};

// Procedure names match whole, in any letter case.
template <std::size_t N>
bool listed(std::string_view name, const std::string_view (&names)[N]) {
  // The names in the tables are lower case, yet the comparison ignores case on both sides, so
  // qdb.dumpToBackup matches qdb.dumptobackup. A longer name with a listed one as its prefix does
  // not match.
  for (const auto n : names) {
    if (ascii_iequals(name, n)) return true;
  }
  return false;
}

}  // namespace

bool is_schema_clause(const Clause& c) {
  using C = Clause;
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The index and constraint commands without their SHOW forms, and
        // the table type commands.
        constexpr bool show = std::is_same_v<T, C::ShowIndexes> || std::is_same_v<T, C::ShowConstraints> ||
                              std::is_same_v<T, C::ShowFulltextIndexes> || std::is_same_v<T, C::ShowVectorIndexes> ||
                              std::is_same_v<T, C::ShowPointIndexes> || std::is_same_v<T, C::ShowSpatialIndexes>;
        // Most kinds are recognised by a base struct they share, so a new clause built on one of
        // these bases becomes a schema clause without a change here. The SHOW test comes first, so
        // those forms give false even where they share such a base.
        return !show &&
               (std::is_base_of_v<C::LabelProp, T> || std::is_base_of_v<C::LabelProps, T> ||
                std::is_base_of_v<C::RelTypeProp, T> || std::is_base_of_v<C::LabelsProp, T> ||
                std::is_base_of_v<C::Named, T> || std::is_base_of_v<C::NamedLabelProp, T> ||
                std::is_same_v<T, C::CreatePropertyTypeConstraint> ||
                std::is_same_v<T, C::DropPropertyTypeConstraint> || std::is_same_v<T, C::CreateFulltextIndex> ||
                std::is_same_v<T, C::CreateVectorIndex> || std::is_same_v<T, C::CreateTableType> ||
                std::is_same_v<T, C::AlterTableType> || std::is_same_v<T, C::DropTableType>);
      },
      c.v);
}

bool has_schema_clause(const Query& q) {
  return any_part(q, [](const Query& part) {
    for (const Clause& c : part.clauses) {
      if (is_schema_clause(c)) return true;
    }
    return false;
  });
}

bool clause_writes(const Clause& c) {
  using C = Clause;
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // These kinds write whatever they hold; for CallInTransactions the body is not looked at.
        if constexpr (std::is_same_v<T, C::Create> || std::is_same_v<T, C::Merge> || std::is_same_v<T, C::Set> ||
                      std::is_same_v<T, C::Remove> || std::is_same_v<T, C::Delete> ||
                      std::is_same_v<T, C::AlterTable> || std::is_same_v<T, C::CallInTransactions>) {
          return true;
        } else if constexpr (std::is_same_v<T, C::Foreach>) {
          // FOREACH writes only through its body, and the recursion covers a FOREACH inside a
          // FOREACH. An empty body gives false.
          for (const Clause& inner : x.body) {
            if (clause_writes(inner)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, C::Call>) {
          return is_write_procedure(x.name) || listed(x.name, kWritingByName);
        } else if constexpr (std::is_same_v<T, C::CallSubquery>) {
          // Both tests are needed, because the write test alone answers false for a schema clause:
          // CALL { CREATE INDEX ... } is caught by the first, CALL { CREATE (n) } by the second.
          return has_schema_clause(*x.query) || any_clause_writes(*x.query);
        } else if constexpr (std::is_same_v<T, C::CallSql>) {
          return sql_block_changes_table(*x.block);
        } else {
          return false;
        }
      },
      c.v);
}

bool is_write_procedure(std::string_view name) { return gds_procedure_writes(name) || listed(name, kWriteProcedures); }

bool is_maintenance_call(const Query& part) {
  // The size test comes first, so clauses[0] is read only when it exists; a part without clauses
  // gives false.
  if (part.clauses.size() != 1 || part.union_ || !part.clauses[0].is<Clause::Call>()) return false;
  return listed(part.clauses[0].as<Clause::Call>().name, kMaintenance);
}

// The third test matters for procedures such as qdb.dump, which neither of the first two reports.
bool statement_kind(const Query& q) { return has_schema_clause(q) || any_clause_writes(q) || is_maintenance_call(q); }

}  // namespace qdb
