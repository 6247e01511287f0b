// Change-stream access: turning the stream on and off, the error every
// stream read gives without one, and the dump view every dump and replica
// bootstrap starts from.
#include <algorithm>

#include "db/database.h"

namespace qdb {

EngineError Database::missing_stream_error() const {
  return EngineError::stream(StreamErrorKind::Disabled,
                             fmt::format("database '{}' has no change stream; run ALTER DATABASE {} SET CHANGE STREAM ON",
                                         name_, name_));
}

Result<bool> Database::enable_change_stream(const ChangeStreamOptions& options) {
  QDB_TRY(check_storage_healthy());
  if (!options_.change_streams) {
    return Unexpected(EngineError::stream(StreamErrorKind::Disabled,
                                          "change streams are off for this instance; set QDB_CHANGE_STREAMS=on"));
  }
  if (!options_.path || commit_log_ == nullptr) {
    return Unexpected(query_error("a change stream needs a durable database"));
  }
  if (unit_open_) {
    return Unexpected(query_error("cannot change the change stream while a transaction or statement is open"));
  }
  (void)options;
  // The stream's files and writer thread come with the change-stream layer;
  // saying so beats claiming a stream that records nothing.
  return Unexpected(query_error("database '{}' cannot start a change stream: this build has no change-stream writer",
                                name_));
}

Result<bool> Database::disable_change_stream() {
  // No stream can be on until the change-stream layer joins.
  return false;
}

Result<> Database::require_change_stream() const { return Unexpected(missing_stream_error()); }

std::uint32_t Database::clamp_event_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxStreamReadCount));
}

std::vector<PropKeyId> Database::constraint_key_props(LabelId label) const {
  std::vector<PropKeyId> keys;
  for (const LabelPropKey& k : constraints_.unique()) {
    if (k.label == label) keys.push_back(k.prop);
  }
  for (const CompositeIndexKey& k : constraints_.node_key()) {
    if (k.label == label) keys.insert(keys.end(), k.props.begin(), k.props.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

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
    if (exclusive) dump_slot_->store(false);
    return Unexpected(std::move(collected.error()));
  }
  view.last_lsn = commit_log_ != nullptr ? commit_log_->next_lsn() - 1 : 0;
  // The stream position stays absent until a change stream can be on.
  snapshots_.register_version(committed_version_);
  open_dump_views_->fetch_add(1);
  view.version = committed_version_;
  view.restore_generation = restore_generation_;
  view.node_bound = node_id_bound();
  view.rel_bound = rel_id_bound();
  view.exclusive = exclusive;
  return std::optional<DumpView>(std::move(view));
}

void Database::end_dump_view(const DumpView& view) {
  // A view from before a restore was registered with the replaced contents'
  // registry, which went with them.
  if (view.restore_generation == restore_generation_) snapshots_.release_version(view.version);
  open_dump_views_->fetch_sub(1);
  if (view.exclusive) dump_slot_->store(false);
}

}  // namespace qdb
