// The dump view every dump and replica bootstrap starts from, and the error
// every stream read gives a database without a stream.
#include <fmt/format.h>

#include <algorithm>

#include "db/contents.h"
#include "db/database.h"
#include "db/dumps.h"

namespace qdb {

Result<std::optional<DumpView>> Dumps::begin_dump_view(bool exclusive) {
  QDB_TRY(db_.check_storage_healthy());
  if (exclusive) {
    bool expected = false;
    if (!db_.dump_slot_->compare_exchange_strong(expected, true)) return std::optional<DumpView>{};
  }
  DumpView view;
  auto collected = dump_schema([&](Mutation m) -> Result<> {
    view.schema.push_back(std::move(m));
    return {};
  });
  if (!collected) {
    if (exclusive) db_.dump_slot_->store(false);
    return Unexpected(std::move(collected.error()));
  }
  view.last_lsn = c_->commit_log_ != nullptr ? c_->commit_log_->next_lsn() - 1 : 0;
  if (c_->change_feed_) view.stream_position = c_->change_feed_->position();
  c_->snapshots_.register_version(c_->committed_version_);
  db_.open_dump_views_->fetch_add(1);
  view.version = c_->committed_version_;
  view.restore_generation = db_.restore_generation_;
  view.node_bound = db_.node_id_bound();
  view.rel_bound = db_.rel_id_bound();
  view.exclusive = exclusive;
  return std::optional<DumpView>(std::move(view));
}

void Dumps::end_dump_view(const DumpView& view) {
  // A view taken before a restore registered in the registry the restore
  // replaced; releasing it in the new one would drop another reader's hold.
  if (view.restore_generation == db_.restore_generation_) c_->snapshots_.release_version(view.version);
  db_.open_dump_views_->fetch_sub(1);
  if (view.exclusive) db_.dump_slot_->store(false);
}

}  // namespace qdb
