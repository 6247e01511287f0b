// database_reader.h: the StreamReader of one open database: its stream's
// bounds and events, snapshot pages and elements of its graph, and the lag
// of a position. Built for the length of one call, under the database's
// read lock.
#pragma once

#include "changes/stream_access.h"
#include "changes/subscriptions/consumer.h"
#include "db/database.h"

namespace qdb {

class DatabaseStreamReader final : public StreamReader {
 public:
  explicit DatabaseStreamReader(Database& db) : db_(db) {}
  Result<StreamBounds> bounds() override;
  // A failed stream that has nothing more to give reports its failure.
  Result<std::vector<ChangeEvent>> read_events(const ChangeId& after, std::uint64_t limit) override;
  Result<SnapshotBatch> snapshot_batch(bool rels, std::uint64_t first, std::uint64_t limit) override;
  std::optional<Value> snapshot_element(bool rels, std::uint64_t id) override;
  std::uint64_t lag_bytes(std::uint64_t position) override;

 private:
  Database& db_;
};

// The head and earliest points of the database's stream; Stream/Disabled
// without one.
Result<StreamBounds> change_stream_bounds(const Database& db);

}  // namespace qdb
