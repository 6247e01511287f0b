// procedure_requirements.h: what a parsed statement needs before it may run:
// the privileges its clauses and expressions use and the procedures it calls
// (Requirements), found by walking the statement tree. The security check
// tests the result against the session's grants.
//
// Pure; thread-safe. The walk only adds: it sets bits and inserts names.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "query/parser/ast.h"

namespace qdb {

// The privilege numbers the walk sets: the stored numbers of the security
// catalog's privileges (security_catalog.h), which the security layer
// checks them against.
namespace privilege_bit {
inline constexpr std::uint8_t kAccess = 0;
inline constexpr std::uint8_t kTraverse = 1;
inline constexpr std::uint8_t kRead = 2;
inline constexpr std::uint8_t kWrite = 3;
inline constexpr std::uint8_t kCreateIndex = 4;
inline constexpr std::uint8_t kDropIndex = 5;
inline constexpr std::uint8_t kShowIndex = 6;
inline constexpr std::uint8_t kCreateConstraint = 7;
inline constexpr std::uint8_t kDropConstraint = 8;
inline constexpr std::uint8_t kShowConstraint = 9;
inline constexpr std::uint8_t kExecuteAdmin = 28;
inline constexpr std::uint8_t kLoad = 29;
inline constexpr std::uint8_t kTableTypeManagement = 30;
}  // namespace privilege_bit

struct Requirements {
  // Lower-cased names of the procedures the statement calls.
  std::set<std::string, std::less<>> procedures;
  // Bit n: privilege n is needed (only bits 0 to 30 are ever set).
  std::uint32_t privileges = 0;

  void add(std::uint8_t privilege) { privileges |= std::uint32_t{1} << privilege; }
  bool needs(std::uint8_t privilege) const { return (privileges >> privilege & 1) != 0; }
  // Adds the other's bits and names.
  void merge(const Requirements& other);

  bool operator==(const Requirements&) const = default;
};

// Adds what the clause needs, walking its expressions and nested clauses.
void statement_procedure_requirements(Requirements& out, const Clause& clause);
// Adds what the expression needs, recursively.
void statement_requirements_walk(Requirements& out, const Expr& expr);

// Whether running a procedure again is seen by anyone: Unseen for one that
// only reads the database (or the server's listings) or is a pure function
// of its arguments; Seen for one that writes, reaches outside (the network,
// files it writes, a clock it waits on) or changes session or server state.
enum class Rerun : std::uint8_t { Seen, Unseen };

// What a procedure's registration says of it. A name nobody registered
// needs every privilege a procedure can and is taken to be seen when run
// again, so a procedure added without saying otherwise never runs twice.
struct ProcedureRegistration {
  std::uint32_t privileges = 0;
  Rerun rerun = Rerun::Seen;
};
ProcedureRegistration procedure_registration(std::string_view lower_name);

// Whether running the statement again repeats nothing a client can see:
// every procedure it calls is registered Rerun::Unseen. Every LOAD CSV
// source may be read again, whatever computes it: a file is read again
// unseen, and a remote body is fetched once per statement, by its URL, and
// kept for every attempt (see AttemptKeep).
bool reruns_unseen(const Requirements& requirements);

enum class GdsMode : std::uint8_t { Neither, Read, Write };
// How a lower-cased gds.* algorithm procedure name runs, by its last part.
GdsMode gds_procedure_mode(std::string_view name);

}  // namespace qdb
