// replication_frames.h: the source side of a read replica's catch-up: the
// committed transactions after the follower's position, read from the
// change stream, as one row of frames (qdb.replication.read and the
// manager's waiting reader).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

struct ReplicationFrames {
  // Columns epoch, sourceLsn, lsns, frames; exactly one row.
  ProcedureOutput output;
  // The position of the last frame returned, none when there was none.
  std::optional<std::uint64_t> last_position;
};

// The most frame bytes one answer carries, past its first frame: a follower
// far behind catches up over several answers, none of them unbounded.
inline constexpr std::size_t kMaxReplicationFrameBytes = std::size_t{32} << 20;

// Refused when replication is off (Forbidden), when the database has no
// change stream (Stream Disabled), and when the follower is older than the
// stream's earliest retained transaction (Query). At most `limit` frames,
// and no more bytes of them than kMaxReplicationFrameBytes unless the first
// alone is larger.
Result<ReplicationFrames> read_replication_frames(const Database& db, std::uint64_t position, std::uint64_t limit);

// The arguments of qdb.replication.read(from, max, options), checked.
struct ReplicationReadRequest {
  std::optional<std::string> follower;
  std::chrono::milliseconds wait{0};  // at most 25 s
  std::uint64_t from = 0;
  std::uint64_t max = 512;  // 1..4096
};

// Query errors naming the argument; only the first three are read.
Result<ReplicationReadRequest> parse_replication_read_options(std::span<const Value> args);

}  // namespace qdb::exec
