// The database's side of its change stream: reopening it at open (with the
// commits it missed rebuilt from the commit log), handing it each commit,
// and the reads of events, records and element snapshots.
#include <algorithm>

#include "db/database.h"
#include "db/contents.h"

namespace qdb {
namespace {

// The parameter already has the type CapturedProps names, so the vector is just moved through.
CapturedProps as_captured(std::vector<std::pair<PropKeyId, Value>> props) { return props; }

}  // namespace

std::string Database::stream_dir() const { return path_join(options_.path.value_or(""), "stream"); }

// Prepares stream_recovery_, which note_recovered_commit dereferences and open_change_stream
// consumes, so it comes before both. It stays null when there is no stored meta, the meta is
// unreadable, streams are switched off or the state is Off; no stream is then opened.
void Database::begin_stream_recovery() {
  if (!options_.path) return;
  const std::string dir = stream_dir();
  if (options_.change_streams) {
    // A capture file that cannot be read counts as empty.
    if (auto capture = read_capture_file(*fs_, dir);
        capture && (!capture->captured_labels.empty() || !capture->captured_rel_types.empty())) {
      // Installed only if at least one label or type is named. A null pointer is what lets
      // capture_changes skip building rows altogether.
      c_->capture_settings_ = std::make_shared<const CaptureSettings>(std::move(*capture));
    }
  }
  // Three outcomes: an error, a successful read that found no meta, and a meta. That is why the
  // value is dereferenced twice below.
  auto meta = read_stream_meta(*fs_, dir);
  if (!meta) {
    change_stream_error_ = meta.error().to_string();
    return;
  }
  if (!*meta) return;
  if (!options_.change_streams) {
    // Commits made while the instance runs without streams never reach this
    // history, so it cannot simply go on later.
    if ((*meta)->state == StreamState::On) {
      StreamMeta m = **meta;
      // The next open with streams enabled finds a state other than On, so open_change_stream
      // takes the create branch instead of recover. Off and Interrupted are left as they are.
      m.state = StreamState::Interrupted;
      if (auto w = write_stream_meta(*fs_, dir, m); !w) change_stream_error_ = w.error().to_string();
    }
    return;
  }
  if ((*meta)->state == StreamState::Off) return;
  c_->stream_recovery_ = std::make_unique<DatabaseContents::StreamRecovery>();
  c_->stream_recovery_->meta = **meta;
  // Other states keep just the meta, whose options open_change_stream passes to the new stream.
  if ((*meta)->state == StreamState::On) {
    // A stream that does not scan cannot be continued; recovery starts a new
    // history, so nothing needs capturing.
    if (auto last = ChangeStream::scan_segments(*fs_, dir, (*meta)->epoch)) c_->stream_recovery_->last_position = *last;
  }
}

// Expects the commit's mutations to be applied already, since capture_changes reads labels and
// rows from the live graph. It appends to `capture`, so anything gathered before the mutations
// stays in it.
void Database::note_recovered_commit(std::uint64_t lsn, std::vector<Mutation> mutations, CommitCapture capture) {
  capture_changes(mutations, capture);
  capture.commit_ms = 0;  // a recovered commit's time is unknown
  // Built before the push below, which moves `mutations` away.
  CommitEvents events = build_commit_events(event_names(), mutations, capture);
  c_->stream_recovery_->commits.push_back(
      PendingCommit{lsn, StreamPayload{std::move(mutations), std::move(events.commit), std::move(events.events)}});
}

void Database::open_change_stream() {
  // Moving the state out makes this a one-time step: a second call finds null and returns. The
  // collected commits are released on every path.
  std::unique_ptr<DatabaseContents::StreamRecovery> rec = std::move(c_->stream_recovery_);
  if (!rec || c_->commit_log_ == nullptr) return;
  // The newest LSN the log has handed out: with next_lsn at 8, the stream is opened through 7.
  const std::uint64_t last = c_->commit_log_->next_lsn() - 1;
  // Works on a copy, so the three values taken from the options do not alter stream_settings
  // itself.
  StreamSettings settings = stream_settings;
  settings.segment_bytes = options_.stream_segment_bytes;
  settings.max_lag_bytes = options_.stream_max_lag_bytes;
  settings.sync_interval = options_.stream_sync_interval;
  Result<std::shared_ptr<ChangeStream>> stream =
      rec->meta.state == StreamState::On
          ? ChangeStream::recover(fs_, stream_dir(), rec->meta, settings, c_->commit_log_->watermark(), last,
                                  std::move(rec->commits), name_)
          : ChangeStream::create(fs_, stream_dir(), rec->meta.options, settings, c_->commit_log_->watermark(), last,
                                 name_);
  // The database opens either way; the stream's trouble is reported apart.
  if (!stream) {
    change_stream_error_ = stream.error().to_string();
    return;
  }
  c_->change_stream_ = std::move(*stream);
  // Clears a problem only after a successful start. Errors set by begin_stream_recovery survive,
  // because it then leaves no recovery state and this method returns early.
  change_stream_error_.reset();
}

// Dereferences change_stream_ unchecked, so the caller must know that a stream is running.
void Database::feed_change_stream(std::uint64_t lsn, std::vector<Mutation> net, CommitCapture capture) {
  const std::uint64_t ms = stream_settings.clock->wall_nanos() / 1000000;
  // 0 is reserved for recovered commits, so a live one gets at least 1: a clock at 999999 ns
  // divides to 0 and is raised to 1, while 1500000000 ns gives 1500.
  capture.commit_ms = std::max<std::uint64_t>(ms, 1);
  capture.commit_user = c_->commit_user_;
  capture.commit_metadata = c_->commit_metadata_;
  // The time, user and metadata must be in `capture` by now, as the events are built from it;
  // `net` is moved only afterwards.
  CommitEvents events = build_commit_events(event_names(), net, capture);
  c_->change_stream_->capture_commit(PendingCommit{
      lsn, StreamPayload{std::move(net), std::move(events.commit), std::move(events.events)}, capture.commit_ms});
}

Result<std::vector<ChangeEvent>> Database::read_change_events(const ChangeId& from, std::uint64_t limit) {
  if (!c_->change_stream_) return Unexpected(missing_stream_error());
  std::vector<ChangeEvent> out;
  // On a read error the events gathered so far are discarded with `out`; the caller gets either
  // the list or the error.
  QDB_TRY(c_->change_stream_->read_events(from, clamp_event_limit(limit), out));
  return out;
}

Result<std::vector<ChangeEvent>> Database::stream_read_from_change_id(std::string_view change_id,
                                                                      std::uint64_t limit) {
  // Parsed first, so a malformed id is reported as such even when the database has no stream.
  const ChangeId from = QDB_TRY(parse_change_id(change_id));
  return read_change_events(from, limit);
}

Result<std::pair<std::uint64_t, std::vector<StreamRecord>>> Database::read_stream_records(std::uint64_t first_lsn,
                                                                                          std::uint64_t max_count) {
  if (!c_->change_stream_) return Unexpected(missing_stream_error());
  std::vector<StreamRecord> out;
  // Clamped like an event read, so no caller can ask for unbounded memory.
  QDB_TRY(c_->change_stream_->read_records(first_lsn, clamp_event_limit(max_count), out));
  // LSNs are returned together with the epoch, which tells the caller which history the records
  // belong to.
  return std::pair(c_->change_stream_->epoch(), std::move(out));
}

// Returns one page of snapshots in ascending id order, starting at first_id itself. Kind 0 means
// nodes, any other value relationships. A first_id at or past the bound gives an empty page with
// `more` unset.
Database::ElementEventMaps Database::element_event_maps(std::uint8_t kind, std::uint64_t first_id,
                                                        std::uint64_t max_count) {
  const std::uint64_t bound = kind == 0 ? node_id_bound() : rel_id_bound();
  ElementEventMaps page;
  std::uint64_t id = first_id;
  for (; id < bound; ++id) {
    // Checked before the element is read, so next_id is the first id not yet examined. With ids 0
    // to 3, id 1 missing and max_count 2, the page holds 0 and 2, `more` is set and next_id is 3.
    // `more` promises ids left to try, not elements: if 3 is missing too, the next page is empty.
    if (page.maps.size() >= max_count) {
      page.more = true;
      break;
    }
    // Ids without an element are passed over and do not count towards max_count, so one call may
    // scan many more ids than it returns.
    if (auto map = element_event_map(*this, kind, id)) page.maps.emplace_back(id, std::move(*map));
  }
  page.next_id = id;
  return page;
}

// A missing element and one whose properties fail to read both give none, so the caller cannot
// tell them apart.
std::optional<Value> element_event_map(Database& db, std::uint8_t kind, std::uint64_t id) {
  const EventNames names = db.event_names();
  if (kind != 0) {
    auto rec = db.graph().rel_record(RelId(id));
    if (!rec) return std::nullopt;
    auto props = db.rel_properties(RelId(id));
    if (!props) return std::nullopt;
    return Value::map(ValueMap({{"type", Value::string("rel.snapshot")},
                                {"elementId", id_text(id)},
                                {"relType", Value::string(names.rel_type(rec->type))},
                                {"start", id_text(rec->source.value)},
                                {"end", id_text(rec->target.value)},
                                {"properties", property_map(names, as_captured(std::move(*props)))}}));
  }
  auto rec = db.graph().node_record(NodeId(id));
  if (!rec) return std::nullopt;
  auto props = db.node_properties(NodeId(id));
  if (!props) return std::nullopt;
  const std::vector<LabelId> labels(rec->labels().begin(), rec->labels().end());
  return Value::map(ValueMap({{"type", Value::string("node.snapshot")},
                              {"elementId", id_text(id)},
                              {"labels", label_name_list(names, labels)},
                              {"properties", property_map(names, as_captured(std::move(*props)))}}));
}

}  // namespace qdb
