// flush.h: one flush of a paged graph. PagedGraph::start_flush freezes every
// delta of the graph and of the flushable stores handed to it into a
// FlushJob; flush_graph writes the job, phase by phase, into one new
// generation of the graph's PageStore, installs it and compacts packs; the
// graph collects the outcome (PagedGraph::poll_flush) and finishes every
// part with it.
//
// A FlushJob never points into the live graph: every delta in it is a
// shared immutable snapshot, and every part it writes is the part's own
// flush copy. flush_graph therefore runs on a background thread while the
// owner goes on applying and reading; it touches only the job and the page
// store, whose publishing and lookups are synchronised inside.
//
// Phases, in order: "nodes", "rels", "adjacency", "properties", "bitmaps,
// meta, blobs" (the three bitmap families, the graph meta, the blob store's
// slots: the blobs go last because the deferred property chunks add to
// them), "indexes" (the flushable stores, the index families' slot tables
// among them), "dictionary, schema, commit" (the dictionary, then the schema
// stream, then the install), and "collect" (pack compaction), which runs
// after the commit point. The meta record is written with the bitmaps rather
// than beside the schema: both are plain streams, and neither depends on
// anything a later phase writes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paged/adjacency.h"
#include "paged/blob_store.h"
#include "paged/delta_journal.h"
#include "paged/files.h"
#include "paged/index_tree.h"
#include "paged/properties.h"
#include "paged/record_chunks.h"
#include "paged/token_bitmaps.h"
#include "paged/token_dictionary.h"
#include "storage/mutation.h"

namespace qdb {

inline constexpr std::array<std::string_view, 8> kFlushPhases = {
    "nodes", "rels", "adjacency", "properties", "bitmaps, meta, blobs", "indexes", "dictionary, schema, commit",
    "collect"};

struct FlushStats {
  std::uint64_t gc_packs = 0;       // packs compaction emptied
  std::uint64_t gc_pages = 0;       // pages it copied
  std::uint64_t generation = 0;     // the generation the flush published
  std::uint64_t watermark = 0;      // the commit-log position it covers
  std::uint64_t pages_written = 0;  // every page the flush appended (map pages aside)
  friend bool operator==(const FlushStats&, const FlushStats&) = default;
};

struct FlushPolicy {
  std::uint64_t threshold = 0;  // delta bytes that make a flush due
  std::chrono::nanoseconds interval{std::chrono::seconds(60)};
};

// threshold = min(max(pack bytes / 4, 64 MiB), cap), cap = 1 GiB without a
// memory limit, else max(limit / 8, 16 MiB) capped at 1 GiB.
FlushPolicy compute_flush_policy(std::optional<std::uint64_t> memory_limit, std::uint64_t pack_bytes);

// The graph's delta-size estimate from entry counts.
struct DeltaCounts {
  std::uint64_t node_records = 0;
  std::uint64_t rel_records = 0;
  std::uint64_t adjacency_entries = 0;
  std::uint64_t property_entities = 0;  // both kinds
  std::uint64_t bitmap_changes = 0;     // all three families
  std::uint64_t blob_bytes = 0;         // live and handed to the running flush
  // Memory the record deltas hold past their records' weight (unfilled groups).
  std::uint64_t record_slack_bytes = 0;
};
std::uint64_t estimate_delta_bytes(const DeltaCounts& counts);

// Everything one flush writes. Built by PagedGraph::start_flush, owned by the
// flush body while it runs, handed back with the outcome.
struct FlushJob {
  std::optional<std::uint64_t> budget;  // compaction: none unbounded, 0 pages written
  std::uint64_t watermark = 0;
  bool trace = false;
  std::size_t threads = 1;  // processors for the chunk passes

  std::optional<NodeChunkStore> nodes;
  std::optional<RelChunkStore> rels;

  AdjacencyStores adjacency_stores;
  std::shared_ptr<const AdjacencyPending> adjacency;

  struct Properties {
    EntityKind kind = EntityKind::Node;
    std::shared_ptr<const PendingProperties> delta;
    std::shared_ptr<const FreshProperties> fresh;
    std::optional<std::uint32_t> store_id;
  };
  std::array<Properties, 2> properties;

  std::array<std::optional<TokenBitmaps>, kBitmapFamilies> bitmaps;
  std::optional<BlobStore> blobs;
  std::optional<TokenDictionary> dictionary;

  struct Meta {
    bool dirty = false;
    std::uint64_t node_count = 0;
    std::uint64_t rel_count = 0;
    std::optional<std::uint32_t> store_id;
    std::uint64_t segments = 0;  // after the write: the store's segment count
    bool written = false;
  } meta;

  struct Schema {
    std::optional<std::vector<Mutation>> mutations;  // only when the list grew
    std::optional<std::uint32_t> store_id;
    std::uint64_t segments = 0;
    std::uint64_t written_count = 0;
    bool written = false;
  } schema;

  std::vector<std::unique_ptr<StoreFlushHandle>> handles;

  // Set once the new generation is installed: a failure after it (in
  // "collect") leaves the generation published while the deltas go back, so
  // the graph must be reopened before it flushes again.
  bool committed = false;
};

// A job with its outcome, which the flush thread fills in; no outcome after
// the thread ended means the thread was lost.
struct FlushRun {
  FlushJob job;
  std::optional<Result<FlushStats>> outcome;
  // Set by the flush thread as its last step, so the owner can collect a
  // finished flush without blocking on the join.
  std::atomic<bool> done{false};
};

// The flush body. The first error ends it; before the commit point nothing
// is visible outside the flush.
Result<FlushStats> flush_graph(FlushJob& job, PageStore& store);

// "nimbrel flush phases: nodes 3 ms, ..." for the timed phases.
std::string format_flush_trace(std::span<const std::pair<std::string_view, std::chrono::nanoseconds>> phases);

}  // namespace qdb
