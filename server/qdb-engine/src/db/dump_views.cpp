// The dump view every dump and replica bootstrap starts from, and the error
// every stream read gives a database without a stream.
#include <fmt/format.h>

#include <algorithm>

#include "db/contents.h"
#include "db/database.h"

namespace qdb {

EngineError Database::missing_stream_error() const {
  return EngineError::stream(StreamErrorKind::Disabled,
                             fmt::format("database '{}' has no change stream; run ALTER DATABASE {} SET CHANGE STREAM ON",
                                         name_, name_));
}

std::vector<PropKeyId> Database::constraint_key_props(LabelId label) const {
  std::vector<PropKeyId> keys;
  for (const LabelPropKey& k : c_->constraints_.unique()) {
    if (k.label == label) keys.push_back(k.prop);
  }
  for (const CompositeIndexKey& k : c_->constraints_.node_key()) {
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
  view.last_lsn = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  if (c_->change_feed_) view.stream_position = c_->change_feed_->position();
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
  open_dump_views_->fetch_sub(1);
  if (view.exclusive) dump_slot_->store(false);
}

}  // namespace qdb
