// sql_block.h: a SQL block inside a Cypher statement, and the scan that finds
// where a SQL block or expression ends in the statement text.
// A SqlBlock is immutable once built and shared by every copy of the tree
// that holds it, but for its plan cache, which is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "query/sql/sql_ast.h"
#include "util/error.h"
#include "util/mutex.h"

namespace qdb {

struct SqlPlan;
struct SqlWritePlan;  // the SQL write executor's (query/exec/sql_write)

// A number no other SqlBlock of the process holds, even at the same address.
std::uint64_t next_sql_block_id();

struct SqlBlock {
  SqlBlock(std::string t, SqlStatement s) : text(std::move(t)), stmt(std::move(s)) {}

  std::string text;  // the SQL source between the braces, untrimmed
  SqlStatement stmt;
  // The plan compiled for the block, shared with every run using it; held
  // only to read or replace the pointer, never while compiling.
  mutable Mutex<std::shared_ptr<const SqlPlan>> plan;
  // Counts the replacements of `plan`, under its lock: a thread keeps its
  // own copy of the pointer and takes the lock again only once it moved,
  // so rows run in parallel do not queue on the lock.
  mutable std::atomic<std::uint64_t> plan_version{0};
  // An UPDATE's or DELETE's internal queries as the write executor compiled
  // them for the last table schema the block wrote to; replaced whole, held
  // only to read or replace the pointer.
  mutable Mutex<std::shared_ptr<const SqlWritePlan>> write_plan;
  const std::uint64_t id = next_sql_block_id();
};

// The block for the text of a `SQL { ... }` group, its statement parsed; a
// text that is no SQL statement fails here with the SQL parser's error.
Result<std::shared_ptr<const SqlBlock>> parse_sql_block(std::string_view text);

// From the opening character at open_pos (depth 1), the position of the
// closing character that brings the nesting back to 0. Quoted runs in ', "
// or ` (a doubled quote stands for itself), [bracketed names], -- line
// comments and /* */ block comments are skipped. None when the text ends first, inside a quoted run
// or comment included.
std::optional<std::size_t> find_sql_block_end(std::string_view text, std::size_t open_pos, char open, char close);

}  // namespace qdb
