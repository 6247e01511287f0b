/*
 * Answers a consumer's reads from one open database by passing each call on to the database's
 * change stream or its graph. Bounds and events come from the stream, snapshot pages and single
 * elements from the graph. The reader holds only a reference, so the database must outlive it.
 */
#include "changes/subscriptions/database_reader.h"

#include <fmt/format.h>

namespace qdb {

Result<StreamBounds> change_stream_bounds(const Database& db) {
  // Without a change stream the macro returns the error from here, and no bounds are built.
  const StreamStatus st = QDB_TRY(require_change_stream(db));
  return StreamBounds{st.current, st.earliest};
}

Result<StreamBounds> DatabaseStreamReader::bounds() { return change_stream_bounds(db_); }

Result<std::vector<ChangeEvent>> DatabaseStreamReader::read_events(const ChangeId& after, std::uint64_t limit) {
  std::vector<ChangeEvent> events = QDB_TRY(read_change_events(db_, after, limit));
  if (events.empty()) {
    if (const auto stream = change_stream_of(db_)) {
      // Without this a consumer at the head of a failed stream would wait
      // for changes that never come.
      const StreamStatus st = stream->status();
      // A position behind the head still gets the empty list, not the failure.
      if (st.error && after.position >= st.current.position) {
        return Unexpected(EngineError::stream(
            StreamErrorKind::Disabled, fmt::format("the change stream of database '{}' failed: {}", db_.name(), *st.error)));
      }
    }
  }
  return events;
}

Result<StreamReader::SnapshotBatch> DatabaseStreamReader::snapshot_batch(bool rels, std::uint64_t first,
                                                                         std::uint64_t limit) {
  ElementEventMaps page = element_event_maps(db_, rels, first, limit);
  return SnapshotBatch{std::move(page.maps), page.more, page.next_id};
}

std::optional<Value> DatabaseStreamReader::snapshot_element(bool rels, std::uint64_t id) {
  return element_event_map(db_, rels, id);
}

std::uint64_t DatabaseStreamReader::lag_bytes(std::uint64_t position) {
  const auto stream = change_stream_of(db_);
  // A database without a stream counts as no lag, so a lag limit expires nobody there.
  return stream ? stream->lag_bytes(position) : 0;
}

}  // namespace qdb
