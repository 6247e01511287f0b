// builder.h: BulkBuilder, which loads a snapshot into an empty paged graph.
// A snapshot only creates, so relationships skip the ordinary apply: the
// record goes straight into the delta and each end becomes one sort record;
// at the end the records are sorted (in memory, or as run files merged with
// a heap) and every node gets its complete adjacency list and degrees at
// once. While loading, a background flush starts whenever the delta reaches
// the batch budget, so memory stays bounded.
//
// The builder runs on the caller's thread and owns the graph until build()
// hands it back. Run files live in the spill directory, which exists only
// while runs do; the builder removes its own run files and then the
// directory, never anything else.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paged/adjacency_runs.h"
#include "paged/paged_graph.h"
#include "storage/fs.h"
#include "storage/mutation.h"

namespace qdb {

// The restore's settings.
inline constexpr std::uint64_t kRestoreRunRecords = 4194304;
inline constexpr std::uint64_t kRestoreBatchBytes = 268435456;

// The table store as the builder drives it: its mutations, its tree as one
// of the flushed stores, and the graph's read view after each flush.
class BulkTables {
 public:
  virtual ~BulkTables() = default;
  virtual Result<> apply(const Mutation& mutation) = 0;
  virtual FlushableStore& flushable() = 0;
  virtual void set_view(const PageView& view) = 0;
};

class BulkBuilder {
 public:
  // Takes the graph, which must be empty; `tables` may be null (a table
  // mutation is then refused). A run_records of 0 counts as 1.
  static Result<std::unique_ptr<BulkBuilder>> create(std::unique_ptr<PagedGraph> graph,
                                                     std::shared_ptr<FileSystem> fs, std::string spill_dir,
                                                     std::uint64_t batch_bytes, std::uint64_t run_records,
                                                     std::unique_ptr<BulkTables> tables = nullptr);
  ~BulkBuilder();
  BulkBuilder(const BulkBuilder&) = delete;
  BulkBuilder& operator=(const BulkBuilder&) = delete;

  // Loads one snapshot mutation; a delete is refused.
  Result<> apply(const Mutation& mutation);
  // Starts a background flush once the delta has reached the batch budget.
  Result<> flush_batch();
  // The same after a step that added about `bytes`, weighing the delta only
  // once enough steps or bytes have come since the last weighing.
  Result<> flush_batch_after(std::uint64_t bytes);
  // Installs every node's adjacency, flushes, and returns the graph. The
  // builder is spent either way.
  Result<std::unique_ptr<PagedGraph>> build(std::uint64_t watermark);

  PagedGraph& graph() { return *graph_; }
  const std::vector<std::string>& runs() const { return runs_.runs; }
  std::size_t pending_records() const { return runs_.entries.size(); }

 private:
  BulkBuilder(std::unique_ptr<PagedGraph> graph, std::shared_ptr<FileSystem> fs, std::string spill_dir,
              std::uint64_t batch_bytes, std::uint64_t run_records, std::unique_ptr<BulkTables> tables);
  std::vector<FlushableStore*> stores();
  // Sets the properties gathered for one entity in one step.
  Result<> set_properties();
  Result<> walk();
  Result<> install(std::uint64_t node, AdjacencyList& list);
  // Removes the run files and then the spill directory; failures are ignored.
  void remove_spill();

  std::unique_ptr<PagedGraph> graph_;
  std::shared_ptr<FileSystem> fs_;
  std::unique_ptr<BulkTables> tables_;
  RunBuffer runs_;
  // A snapshot gives each entity's properties one after another: they are
  // gathered until another entity's or another mutation comes, then set at
  // once (one record check, no per-value undo steps).
  // The run's vector is kept from entity to entity.
  struct PropertyRun {
    bool active = false;
    EntityKind kind = EntityKind::Node;
    std::uint64_t id = 0;
    std::vector<std::pair<std::uint32_t, Value>> values;
  };
  PropertyRun properties_;
  std::uint64_t batch_bytes_;
  // flush_batch weighs the delta only every so many steps or bytes: the
  // weighing walks every part of the delta, and each step adds little.
  std::uint32_t steps_unweighed_ = 0;
  std::uint64_t bytes_unweighed_ = 0;
  bool spent_ = false;
};

}  // namespace qdb
