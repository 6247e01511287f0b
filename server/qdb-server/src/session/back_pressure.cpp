/*
 * Grades how full the version memory is and then makes the writer pause to match. The overload of
 * fill_level for a Database gathers the figures, the other turns them into a plan, and
 * write_backoff carries that plan out on the calling thread. A Sleep plan is one bounded sleep,
 * while a Wait plan polls the snapshot count.
 */
#include "session/back_pressure.h"

#include <algorithm>
#include <thread>

#include "db/database.h"
#include "db/undo.h"
#include "store/versions.h"
#include "util/clock.h"

namespace qdb::session {

BackPressurePlan fill_level(std::uint64_t open_snapshots, std::uint64_t in_use, std::optional<std::uint64_t> cap) {
  using Kind = BackPressurePlan::Kind;
  if (open_snapshots == 0 || !cap) return {};
  // 128 bits keep 8 * used and 7 * c from wrapping. With a cap of 800, 700 bytes in use give 5600
  // >= 5600 and factor 7, 600 give factor 3, and 400 give factor 1.
  const unsigned __int128 used = in_use;
  const unsigned __int128 c = *cap;
  if (used >= c) return {Kind::Wait, 0};
  if (8 * used >= 7 * c) return {Kind::Sleep, 7};
  if (4 * used >= 3 * c) return {Kind::Sleep, 3};
  if (2 * used >= c) return {Kind::Sleep, 1};
  return {};
}

BackPressurePlan fill_level(Database& db) {
  return fill_level(db.snapshots().total(), db.versions().bytes(),
                    db.settings().snapshot_max_bytes);
}

void write_backoff(const BackPressurePlan& plan, std::uint64_t elapsed, const SharedDatabase& db,
                   const QueryControl& control) {
  using Kind = BackPressurePlan::Kind;
  const Clock& clock = Clock::system();
  const std::uint64_t start = clock.mono_nanos();
  std::uint64_t limit = kBackoffCapNanos;
  // A deadline already past gives 0 here; the plain unsigned subtraction would wrap to a huge
  // limit.
  if (const auto d = control.deadline_nanos()) limit = std::min(limit, *d > start ? *d - start : 0);
  if (plan.kind == Kind::Sleep) {
    std::uint64_t delay = 0;
    if (__builtin_mul_overflow(elapsed, plan.factor, &delay)) delay = limit;
    delay = std::min(delay, limit);
    // sleep_for resumes after a signal with the remaining time.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(delay));
    return;
  }
  if (plan.kind != Kind::Wait) return;
  // The cap keeps a reader that never finishes from holding the writer for
  // ever; the writer's admission is still held, so nobody else starts.
  for (;;) {
    // The guard is a temporary, so the read lock is released before the sleep below.
    const std::uint64_t open = DatabaseReadGuard(db)->snapshots().total();
    if (open == 0 || control.cancelled()) return;
    if (clock.mono_nanos() - start >= limit) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace qdb::session
