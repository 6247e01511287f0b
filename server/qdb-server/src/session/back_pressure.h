// back_pressure.h: the pause a writer takes after its commit while readers
// hold old row versions near the database's version-memory cap, so that
// readers can finish before more versions pile up. Used after auto-commit
// writes and after COMMIT. Stateless; called with no database lock held.
#pragma once

#include <cstdint>
#include <optional>

#include "manager/database_handle.h"
#include "query/control/query_control.h"

namespace qdb::session {

struct BackPressurePlan {
  enum class Kind : std::uint8_t { None, Wait, Sleep };
  Kind kind = Kind::None;
  std::uint32_t factor = 0;  // 1, 3 or 7 for Sleep
  bool operator==(const BackPressurePlan&) const = default;
};

// The longest back-pressure pause of any kind.
inline constexpr std::uint64_t kBackoffCapNanos = 5'000'000'000;

// From the open read snapshots, the bytes of old row versions and the cap.
BackPressurePlan fill_level(std::uint64_t open_snapshots, std::uint64_t version_bytes,
                            std::optional<std::uint64_t> cap);
// Under the database's read lock.
BackPressurePlan fill_level(Database& db);

// Sleeps elapsed × factor, or waits while read snapshots stay open; either
// way at most kBackoffCapNanos, and no longer than the control allows.
// Never fails: the statement has already succeeded.
void write_backoff(const BackPressurePlan& plan, std::uint64_t elapsed_nanos, const SharedDatabase& db,
                   const QueryControl& control);

}  // namespace qdb::session
