// Change-stream access: turning the stream on and off, the error every
// stream read gives without one, and the dump view every dump and replica
// bootstrap starts from.
#include <algorithm>

#include "db/database.h"
#include "db/contents.h"

namespace qdb {

EngineError Database::missing_stream_error() const {
  return EngineError::stream(StreamErrorKind::Disabled,
                             fmt::format("database '{}' has no change stream; run ALTER DATABASE {} SET CHANGE STREAM ON",
                                         name_, name_));
}

// Returns true when a stream was created and false when one with equal options is already on, so
// repeating the call is harmless.
Result<bool> Database::enable_change_stream(const ChangeStreamOptions& options) {
  QDB_TRY(check_storage_healthy());
  if (!options_.change_streams) {
    return Unexpected(EngineError::stream(StreamErrorKind::Disabled,
                                          "change streams are off for this instance; set QDB_CHANGE_STREAMS=on"));
  }
  if (!options_.path || c_->commit_log_ == nullptr) {
    return Unexpected(query_error("a change stream needs a durable database"));
  }
  if (c_->unit_open_) {
    return Unexpected(query_error("cannot change the change stream while a transaction or statement is open"));
  }
  if (c_->change_stream_) {
    if (c_->change_stream_->options() == options) return false;
    return Unexpected(query_error(
        "the change stream is already on with different options; turn it off first (that starts a new stream "
        "history)"));
  }
  // The log hands out next_lsn() next, so the newest number already used is one below it: with 8
  // next, the stream is created with 7.
  const std::uint64_t last = c_->commit_log_->next_lsn() - 1;
  StreamSettings settings = stream_settings;
  settings.segment_bytes = options_.stream_segment_bytes;
  settings.max_lag_bytes = options_.stream_max_lag_bytes;
  settings.sync_interval = options_.stream_sync_interval;
  c_->change_stream_ = QDB_TRY(
      ChangeStream::create(fs_, stream_dir(), options, settings, c_->commit_log_->watermark(), last, name_));
  // Reached only once the stream exists; a failed create returns above and leaves the earlier
  // error in place.
  change_stream_error_.reset();
  return true;
}

Result<bool> Database::disable_change_stream() {
  std::shared_ptr<ChangeStream> stream = std::move(c_->change_stream_);
  c_->change_stream_.reset();
  if (!stream) return false;
  if (c_->commit_log_ != nullptr) {
    const std::uint64_t last = c_->commit_log_->next_lsn() - 1;
    // What was committed must reach the stream before it stops; a failed
    // sync leaves the commits to recovery, so the wait is skipped.
    bool synced = true;
    // Without an active file there is nothing to sync, and the wait still runs. Its result is
    // dropped, so turning the stream off goes on even if the capture did not complete.
    if (c_->commit_log_->has_active_file()) synced = static_cast<bool>(c_->commit_log_->sync_active());
    if (synced) (void)stream->wait_captured(last);
  }
  // Read after the wait and before the stop, so the Off record below carries the epoch and the
  // position the stream had reached.
  const StreamStatus st = stream->status();
  stream->stop();
  if (options_.path) {
    QDB_TRY(write_stream_meta(*fs_, stream_dir(), StreamMeta{StreamState::Off, st.epoch, st.current.position,
                                                              stream->options()}));
  }
  return true;
}

Result<StreamStatus> Database::require_change_stream() const {
  if (!c_->change_stream_) return Unexpected(missing_stream_error());
  return c_->change_stream_->status();
}

// Zero becomes 1 and large limits are cut to kMaxStreamReadCount. The minimum is taken in 64 bits
// before narrowing, so 4294967301 is capped instead of wrapping to 5.
std::uint32_t Database::clamp_event_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxStreamReadCount));
}

// Collects the label's properties from unique and node key constraints, each once in ascending
// order: a unique on property 3 and a node key over 5 and 3 give 3, 5.
std::vector<PropKeyId> Database::constraint_key_props(LabelId label) const {
  std::vector<PropKeyId> keys;
  for (const LabelPropKey& k : c_->constraints_.unique()) {
    if (k.label == label) keys.push_back(k.prop);
  }
  for (const CompositeIndexKey& k : c_->constraints_.node_key()) {
    if (k.label == label) keys.insert(keys.end(), k.props.begin(), k.props.end());
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// An empty optional means another exclusive dump holds the slot, which is not an error. A returned
// view must go to end_dump_view exactly once, since it holds a snapshot version, a place in the
// open-view count and perhaps the slot.
Result<std::optional<DumpView>> Database::begin_dump_view(bool exclusive) {
  QDB_TRY(check_storage_healthy());
  if (exclusive) {
    bool expected = false;
    if (!dump_slot_->compare_exchange_strong(expected, true)) return std::optional<DumpView>{};
  }
  DumpView view;
  auto collected = dump_schema([&](Mutation m) -> Result<> {
    view.schema.push_back(std::move(m));
    return {};
  });
  if (!collected) {
    // No view reaches the caller on this path, so the slot is given back here or later exclusive
    // dumps would find it taken. Nothing else needs undoing, because the version is registered
    // only after the schema was collected.
    if (exclusive) dump_slot_->store(false);
    return Unexpected(std::move(collected.error()));
  }
  view.last_lsn = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  if (c_->change_stream_) {
    const StreamStatus st = c_->change_stream_->status();
    view.stream_position = std::pair(st.epoch, st.current.position);
  }
  // The version registered here is the one stored in the view, which end_dump_view later releases.
  c_->snapshots_.register_version(c_->committed_version_);
  open_dump_views_->fetch_add(1);
  view.version = c_->committed_version_;
  view.restore_generation = restore_generation_;
  view.node_bound = node_id_bound();
  view.rel_bound = rel_id_bound();
  view.exclusive = exclusive;
  return std::optional<DumpView>(std::move(view));
}

void Database::end_dump_view(const DumpView& view) {
  // A view taken before a restore registered in the registry the restore
  // replaced; releasing it in the new one would drop another reader's hold.
  if (view.restore_generation == restore_generation_) c_->snapshots_.release_version(view.version);
  // The count and the slot stay with the database across a restore, so both are given back even
  // when the view's generation no longer matches.
  open_dump_views_->fetch_sub(1);
  if (view.exclusive) dump_slot_->store(false);
}

}  // namespace qdb
