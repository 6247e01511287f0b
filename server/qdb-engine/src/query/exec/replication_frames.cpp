/*
 * Builds the answer to a follower's read of the change stream and checks the arguments of such a
 * read. The reader first makes sure that replication and the stream are available and that the
 * stream still reaches back to the follower's position. It then encodes records in stream order
 * until the limit or the byte cap stops it, and packs them into one row. The parser touches no
 * database: it turns loose values into a bounded request or an error.
 */
#include "query/exec/replication_frames.h"

#include <limits>

#include "changes/stream_access.h"
#include "db/database.h"
#include "storage/mutation_codec.h"

namespace qdb::exec {
namespace {

// Positions leave as INTEGERs: capped at the largest one.
Value capped_position(std::uint64_t p) {
  // A plain cast would turn a position above this into a negative INTEGER.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Value::integer(static_cast<std::int64_t>(p > kMax ? kMax : p));
}

}  // namespace

Result<ReplicationFrames> read_replication_frames(const Database& db, std::uint64_t position, std::uint64_t limit) {
  QDB_TRY(db.check_replication_enabled());
  const StreamStatus status = QDB_TRY(require_change_stream(db));
  const std::uint64_t earliest = status.earliest.position;
  // The first transaction the follower lacks. With earliest 42, a follower at 41 needs 42 and is
  // served, while one at 40 needs 41 and is refused. The largest position stays as it is, since
  // adding one would wrap to 0 and look too old.
  const std::uint64_t needed = position == std::numeric_limits<std::uint64_t>::max() ? position : position + 1;
  if (needed < earliest) {
    return Unexpected(query_error(
        "replica position {} is older than the source stream's earliest transaction {}; run ALTER DATABASE \u2026 "
        "RESYNC on the replica",
        position, earliest));
  }
  auto [epoch, records] = QDB_TRY(read_stream_records(db, position, limit));
  std::vector<Value> lsns;
  std::vector<Value> frames;
  lsns.reserve(records.size());
  frames.reserve(records.size());
  std::optional<std::uint64_t> last;
  std::size_t total = 0;
  for (const StreamRecord& r : records) {
    // Encoded before the size test, because only the encoded length counts against the cap. The
    // record that breaks the loop is left out of both lists, so they stay equally long.
    const ByteBuf bytes = encode_mutations(r.mutations);
    // The frames after the first stop short of the cap; the follower asks
    // again from the last one it got.
    if (!frames.empty() && total + bytes.size() > kMaxReplicationFrameBytes) break;
    total += bytes.size();
    lsns.push_back(capped_position(r.position));
    frames.push_back(Value::bytes(std::span<const std::uint8_t>(bytes.data(), bytes.size())));
    // Kept uncapped, unlike the value in the lsns column.
    last = r.position;
  }
  ReplicationFrames out;
  out.output.columns = {"epoch", "sourceLsn", "lsns", "frames"};
  // The epoch leaves as 16 hex digits padded with zeros, so 255 becomes 00000000000000ff. With no
  // records the row is still there, holding two empty lists.
  out.output.rows.push_back({Value::string(fmt::format("{:016x}", epoch)), capped_position(status.current.position),
                             Value::list(std::move(lsns)), Value::list(std::move(frames))});
  out.last_position = last;
  return out;
}

// A null or absent max or options argument keeps the defaults of the request.
Result<ReplicationReadRequest> parse_replication_read_options(std::span<const Value> args) {
  ReplicationReadRequest r;
  if (args.empty() || !args[0].is(Value::Kind::Int) || args[0].as_int() < 0) {
    return Unexpected(EngineError::query("qdb.replication.read(from, max) needs a non-negative LSN"));
  }
  r.from = static_cast<std::uint64_t>(args[0].as_int());
  if (args.size() > 1 && !args[1].is(Value::Kind::Null)) {
    if (!args[1].is(Value::Kind::Int) || args[1].as_int() < 1) {
      return Unexpected(EngineError::query("qdb.replication.read max must be a positive integer"));
    }
    // Too large a max is lowered, not refused: 10000 becomes 4096.
    r.max = std::min<std::uint64_t>(static_cast<std::uint64_t>(args[1].as_int()), 4096);
  }
  if (args.size() > 2 && !args[2].is(Value::Kind::Null)) {
    if (!args[2].is(Value::Kind::Map)) {
      return Unexpected(EngineError::query("qdb.replication.read options are a map: {follower: 'id', waitMs: 2000}"));
    }
    // An unknown key and a known key with an unfit value end in the same error.
    for (const auto& [key, value] : args[2].as_map()) {
      if (key == "waitMs" && value.is(Value::Kind::Int) && value.as_int() >= 0) {
        // A longer wait is cut, so 60000 gives 25000.
        r.wait = std::chrono::milliseconds(std::min<std::int64_t>(value.as_int(), 25000));
      } else if (key == "follower" && value.is(Value::Kind::String) && !value.as_string().empty()) {
        r.follower = std::string(value.as_string());
      } else {
        return Unexpected(query_error(
            "qdb.replication.read does not take the option `{}` with that value; the options are follower (text) "
            "and waitMs (milliseconds)",
            key));
      }
    }
  }
  return r;
}

}  // namespace qdb::exec
