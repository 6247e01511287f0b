/*
 * Evaluates the rows of a final RETURN in slices, when they are asked for, instead of all at once.
 * deferrable_statement picks the statements whose output rows each depend on one input row alone.
 * materialize and skip_pending then move the same cursor, pending.next, through the kept rows, one
 * producing records and the other dropping them. Both hold a ProduceProfile, whose destructor adds
 * the elapsed time and closes the profile entry when nothing remains.
 */
#include "query/exec/deferred_rows.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>

#include "db/database.h"
#include "query/exec/projection.h"
#include "query/exec/table_values.h"
#include "query/exec/tx_view.h"
#include "query/parallel/parallel_map.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"

namespace qdb::exec {

namespace {

using Records = std::vector<std::vector<Value>>;

// Accepts n, 1, $p and n.name; n.a.b is refused because the base of its outer property is itself a
// property.
bool plain_item(const Expr& e) {
  if (e.is<Expr::Variable>() || e.is<Expr::Literal>() || e.is<Expr::Param>()) return true;
  if (!e.is<Expr::Property>()) return false;
  return e.as<Expr::Property>().base->is<Expr::Variable>();
}

Result<Records> evaluate_chunk(const TxView& view, const PendingExec& pending, std::span<const Row> rows) {
  Records out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    QDB_TRY(poll_query_control());
    std::vector<Value> record = QDB_TRY(project_output_row(view, *pending.projection, pending.params, row));
    out.push_back(std::move(record));
  }
  // A table's rows never leave with it: a client gets its summary map.
  resolve_tables_in_rows(view, out);
  return out;
}

// Under PROFILE, the time of one evaluation goes to the RETURN's entry,
// which closes once no row is left.
class ProduceProfile {
 public:
  explicit ProduceProfile(PendingExec& pending) : pending_(pending), started_(std::chrono::steady_clock::now()) {
    // Evaluation may run on any thread (a writer's finishes the rest): the
    // statement's profile is current meanwhile, and its workers inherit it.
    if (pending_.profile) install_.emplace(pending_.profile);
  }
  ProduceProfile(const ProduceProfile&) = delete;
  ProduceProfile& operator=(const ProduceProfile&) = delete;
  // Runs after the caller has advanced the cursor, so remaining() already reflects this call;
  // install_ is destroyed only after this body, so the profile is still installed while the entry
  // is recorded.
  ~ProduceProfile() {
    if (!pending_.profile) return;
    const auto d = std::chrono::steady_clock::now() - started_;
    if (d.count() > 0) {
      pending_.produce_nanos += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }
    if (pending_.remaining() != 0) return;
    // Split into seconds and leftover nanoseconds: 2,500,000,000 becomes 2 and 500,000,000.
    profile_record_operator(pending_.produce_lines, pending_.produced, pending_.produce_nanos / 1'000'000'000,
                            static_cast<std::uint32_t>(pending_.produce_nanos % 1'000'000'000));
    // Later calls find no profile and return early, so the entry is recorded once.
    pending_.profile.reset();
  }

 private:
  PendingExec& pending_;
  std::chrono::steady_clock::time_point started_;
  std::optional<ProfileInstall> install_;
};

}  // namespace

bool deferrable_statement(const Query& s) {
  if (s.explain || s.union_ || s.clauses.empty()) return false;
  const auto* ret = std::get_if<Clause::Return>(&s.clauses.back().v);
  if (ret == nullptr) return false;
  const Projection& p = ret->projection;
  // DISTINCT, ORDER BY, SKIP and LIMIT depend on other rows; an empty item list is refused here
  // because all_of would accept it.
  if (p.distinct || p.star || !p.order_by.empty() || p.skip || p.limit || p.items.empty()) return false;
  return std::ranges::all_of(p.items, [](const ReturnItem& i) { return plain_item(i.expr); });
}

// If evaluation fails, the early return leaves the cursor and the kept rows as they were.
Result<Records> materialize(PendingExec& pending, Database& db, std::uint64_t n) {
  const ProduceProfile profiled(pending);
  // Asking for 80 with 50 remaining takes 50.
  const std::uint64_t take = std::min(n, pending.remaining());
  const std::span<const Row> rows(pending.rows.data() + pending.next, static_cast<std::size_t>(take));
  const TxView view(db);
  std::vector<Records> chunks = QDB_TRY(contain_allocation_failure([&] {
    return balanced_parallel_map(rows, parallel_chunks_for(rows.size()),
                                 [&](std::span<const Row> part) { return evaluate_chunk(view, pending, part); });
  }));
  Records out;
  if (chunks.size() == 1) {
    out = std::move(chunks.front());
  } else {
    out.reserve(static_cast<std::size_t>(take));
    // Chunks are appended in the order the map returned them, moving records rather than copying.
    for (Records& c : chunks) std::ranges::move(c, std::back_inserter(out));
  }
  // Memory shrinks as the client reads.
  for (std::size_t i = pending.next; i < pending.next + take; ++i) pending.rows[i] = Row();
  pending.next += static_cast<std::size_t>(take);
  pending.produced += take;
  return out;
}

void skip_pending(PendingExec& pending, std::uint64_t n) {
  // Rows dropped are not produced; the last drop closes the profile.
  const ProduceProfile profiled(pending);
  const std::uint64_t take = std::min(n, pending.remaining());
  for (std::size_t i = pending.next; i < pending.next + take; ++i) pending.rows[i] = Row();
  // Only the cursor moves: after 7 rows produced and 3 skipped, produced stays 7.
  pending.next += static_cast<std::size_t>(take);
}

}  // namespace qdb::exec
