// paged_graph.h: PagedGraph, one graph database kept in a PageStore. The
// graph owns the store, a read view of its published generation, and for each
// structure (records, properties, adjacency, label/type bitmaps, free slots,
// blobs, token dictionary, meta, schema) the store that holds it on disk and
// an in-memory delta of committed changes no flush has written yet. Reads
// merge the delta over the published pages; applying committed mutations
// changes only the delta (all or nothing: a refused mutation or batch leaves
// it as it was); a flush writes the delta into a new generation through each
// part's own begin/finish hooks.
//
// Concurrency: the storage layer's lock serialises writers (apply, the free
// slot marks, flush start and finish) against readers, which share the graph.
// The first-scan-error slot and the bitmap count caches have locks of their
// own, the only state shared readers change. Lock order: the storage layer's
// lock, then the scan-error slot (never held while pages are read).
//
// Store kinds: Dictionary, LabelSets and Shapes (token dictionary), Nodes and
// Relationships (record chunks), Adjacency and DenseAdjacency, Properties
// "node" and "rel", Blobs, LabelBitmap, TypeBitmap and FreeSlots (named by
// token id), Schema and Meta, each unnamed unless stated.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "paged/adjacency.h"
#include "paged/blob_store.h"
#include "paged/delta_journal.h"
#include "paged/files.h"
#include "paged/flush.h"
#include "paged/index_tree.h"
#include "paged/properties.h"
#include "paged/record_chunks.h"
#include "paged/records.h"
#include "paged/token_bitmaps.h"
#include "paged/token_dictionary.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/mutex.h"

namespace qdb {

inline constexpr std::uint8_t kGraphMetaFormat = 1;
// The page store settings the database core opens a graph with.
inline constexpr std::uint64_t kGraphManifestKeep = 3;
inline constexpr std::uint32_t kGraphMaxPackPages = 32768;

// The graph's live counts, as applied and as last published. The Meta store
// holds: u8 format 1 | uvarint node count | uvarint relationship count.
struct GraphMeta {
  std::optional<std::uint32_t> store_id;
  std::uint64_t segments = 0;
  std::uint64_t node_count = 0;
  std::uint64_t rel_count = 0;
  std::uint64_t published_node_count = 0;
  std::uint64_t published_rel_count = 0;
};

struct MetaCounts {
  std::uint64_t nodes = 0;
  std::uint64_t rels = 0;
};
Result<MetaCounts> decode_graph_meta(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> encode_graph_meta(const MetaCounts& counts);

// The schema and table mutations of the graph: those the Schema store held
// at open (one encoded Mutation after another), then those applied since.
struct SchemaPart {
  std::optional<std::uint32_t> store_id;
  std::uint64_t segments = 0;
  std::uint64_t published_length = 0;  // mutations the Schema store holds
  std::vector<Mutation> mutations;
};
Result<std::vector<Mutation>> decode_schema(std::span<const std::uint8_t> payload);

// The next ids never used, for the graph store's id choice.
struct SlotState {
  std::uint64_t next_node_id = 0;
  std::uint64_t next_rel_id = 0;
};

class PagedGraph {
 public:
  using NodeRecord = PagedNodeRecord;
  using RelRecord = PagedRelRecord;  // `source` and `target` are its start and end

  // Opens the page store in the directory and builds the graph over its
  // published generation; no partial graph is ever returned.
  static Result<std::unique_ptr<PagedGraph>> open(std::shared_ptr<FileSystem> fs, std::string dir,
                                                  std::shared_ptr<PageCache> cache,
                                                  std::uint64_t manifest_keep = kGraphManifestKeep,
                                                  std::uint32_t max_pack_pages = kGraphMaxPackPages);
  // The same over a page store already open.
  static Result<std::unique_ptr<PagedGraph>> open_store(std::shared_ptr<PageStore> store);

  PagedGraph(const PagedGraph&) = delete;
  PagedGraph& operator=(const PagedGraph&) = delete;
  // Joins a running flush first; its outcome is applied to nothing.
  ~PagedGraph();

  // --- records -------------------------------------------------------------
  // The zero record for a slot never written; a deleted one has LIVE clear.
  Result<NodeRecord> read_node(std::uint64_t id) const { return nodes_.read(view_, id); }
  Result<RelRecord> read_relationship(std::uint64_t id) const { return rels_.read(view_, id); }
  // The records of ids first .. first + out.size() - 1, chunk by chunk.
  Result<> read_nodes(std::uint64_t first, std::span<NodeRecord> out) const { return nodes_.read_range(view_, first, out); }
  Result<> read_relationships(std::uint64_t first, std::span<RelRecord> out) const {
    return rels_.read_range(view_, first, out);
  }
  // The same through `view`, one of scan_view()'s.
  Result<> read_nodes(const PageView& view, std::uint64_t first, std::span<NodeRecord> out) const {
    return nodes_.read_range(view, first, out);
  }
  Result<> read_relationships(const PageView& view, std::uint64_t first, std::span<RelRecord> out) const {
    return rels_.read_range(view, first, out);
  }
  // The record only when it is live.
  Result<std::optional<RelRecord>> read_live_relationship(std::uint64_t id) const;
  Result<WalkStep> for_each_node(const RecordVisitor<NodeRecord>& visitor) const {
    return nodes_.for_each(view_, visitor);
  }
  Result<WalkStep> for_each_relationship(const RecordVisitor<RelRecord>& visitor) const {
    return rels_.for_each(view_, visitor);
  }
  // The live node ids in [first, end), ascending; read errors go to the
  // scan-error slot.
  NodeIdScan node_ids(std::uint64_t first, std::uint64_t end) const { return NodeIdScan(*this, first, end); }
  // One past the highest slot ever written, per kind.
  Result<SlotState> load_slot_state() const;
  // The label ids of a live node.
  Result<std::span<const std::uint32_t>> node_label_ids(std::uint64_t id) const;

  // --- properties ----------------------------------------------------------
  Result<std::optional<Value>> property_value(EntityKind kind, std::uint64_t id, std::uint32_t key) const;
  Result<std::vector<std::uint32_t>> property_keys(EntityKind kind, std::uint64_t id) const;
  // Whole property sets in ascending id order, each stored chunk read once;
  // valid while the graph is not changed.
  PropertyChunkReader property_reader(EntityKind kind) const { return property_reader(kind, view_); }
  // The same through `view` (the graph's or one of scan_view()'s), which
  // must outlive the reader.
  PropertyChunkReader property_reader(EntityKind kind, const PageView& view) const {
    return PropertyChunkReader(properties(kind), view, dictionary_.shapes(), blobs_);
  }

  // --- adjacency -----------------------------------------------------------
  Result<> read_dense_adjacency(std::uint64_t node, const RelFilter& filter, std::vector<std::uint64_t>& out) const {
    return ::qdb::read_dense_adjacency(view_, adjacency_, adjacency_stores_, node, filter, out);
  }
  Result<> read_adjacency_entries(std::uint64_t node, const RelFilter& filter, AdjacencyList& out) const {
    return ::qdb::read_adjacency_entries(view_, adjacency_, adjacency_stores_, node, filter, out);
  }

  // --- bitmaps, counts, free slots -------------------------------------------
  BitmapCursor token_bitmap(BitmapFamily family, std::uint32_t token) const {
    return bitmaps(family).cursor(view_, token);
  }
  Result<bool> token_contains(BitmapFamily family, std::uint32_t token, std::uint64_t id) const {
    return bitmaps(family).contains(view_, token, id);
  }
  Result<std::uint64_t> token_count(BitmapFamily family, std::uint32_t token) const {
    return bitmaps(family).token_count(view_, token);
  }
  // The free slots of a kind (0 nodes, 1 relationships), ascending.
  Result<std::vector<std::uint64_t>> free_slots(std::uint8_t kind) const;
  Result<> mark_slot_free(std::uint8_t kind, std::uint64_t id);
  Result<> clear_free_slot(std::uint8_t kind, std::uint64_t id);

  // --- scan errors ---------------------------------------------------------
  // Keeps the first error offered until it is taken.
  void note_scan_error(EngineError error) const;
  std::optional<EngineError> take_scan_error() const;
  // How many errors were offered since open, kept or not.
  std::uint64_t scan_errors_offered() const { return scan_errors_offered_.load(std::memory_order_relaxed); }

  // --- applying committed mutations ------------------------------------------
  // Applies one mutation to the delta; a refused one changes nothing.
  Result<> apply_mutations(const Mutation& mutation);
  // Applies mutations in order; when one is refused, the delta is left as it
  // was before the first.
  Result<> apply_batch(std::span<const Mutation> mutations);
  // A new relationship and its properties (keys distinct) in one step: what
  // CreateRel and a SetRelProp per key apply, without a mutation each.
  // `ends_asked_for`: the caller asked for the ends' memory ahead (the two
  // prefetch steps below), so the creation does not ask again.
  Result<> create_rel_with_properties(std::uint64_t id, std::uint32_t type, std::uint64_t start, std::uint64_t end,
                                      std::span<const std::pair<std::uint32_t, Value>> properties,
                                      bool ends_asked_for = false);
  // A new node with its labels and properties (keys distinct) in one step:
  // what CreateNode, an AddLabel per label and a SetNodeProp per key apply,
  // with the node's record written once.
  Result<> create_node_with_properties(std::uint64_t id, const TokenSet& labels,
                                       std::span<const std::pair<std::uint32_t, Value>> properties);
  // The memory creating a relationship touches at its two ends lies far
  // apart and rarely in the cache. A writer that knows the relationships to
  // come asks for it in two steps, a few creations apart: the slots that
  // find the ends' records, which need no load to be found, then (once
  // those slots have come in) the records and list heads they lead to.
  // Only hints: they read nothing the writer may not, and change nothing.
  void prefetch_rel_slots(std::uint64_t start, std::uint64_t end) const {
    for (const std::uint64_t node : {start, end}) {
      nodes_.prefetch_directory(node);
      if (node / 64 < known_live_.size()) __builtin_prefetch(&known_live_[node / 64]);
    }
  }
  void prefetch_rel_ends(std::uint64_t start, std::uint64_t end) const {
    adjacency_.prefetch_ends(start, end);
    nodes_.prefetch(start);
    nodes_.prefetch(end);
  }
  bool free_ids_on_delete() const { return free_ids_on_delete_; }
  void set_free_ids_on_delete(bool on) { free_ids_on_delete_ = on; }

  // --- state ----------------------------------------------------------------
  std::uint64_t node_count() const { return meta_.node_count; }
  std::uint64_t rel_count() const { return meta_.rel_count; }
  const GraphMeta& meta() const { return meta_; }
  const SchemaPart& schema() const { return schema_; }
  const TokenDictionary& dictionary() const { return dictionary_; }
  const std::vector<std::vector<std::uint32_t>>& label_lists() const { return label_lists_; }
  const PageView& view() const { return view_; }
  // The graph's view with its page reads entering the cache cold: a pass
  // that reads every page once (a dump) then does not push out the pages
  // the graph's other readers keep using.
  PageView scan_view() const {
    PageView v = view_;
    v.scan = true;
    return v;
  }
  const std::shared_ptr<PageStore>& store() const { return store_; }
  std::uint64_t watermark() const { return watermark_; }
  std::chrono::steady_clock::time_point last_flush() const { return last_flush_; }

  // --- flushing (flush.cpp) ----------------------------------------------------
  // Freezes every delta of the graph and of the stores and writes them into
  // a new generation: on a new thread (`background`) or now. A failure of the
  // flush body shows only when it is collected. Query error while a flush
  // is not collected yet; Io "failed to spawn thread" (everything put back)
  // when no thread can be made.
  Result<> start_flush(std::optional<std::uint64_t> budget, std::span<FlushableStore* const> stores,
                       bool background);
  // Collects the flush, joining a running one: none when there was none.
  // `stores` must be the list given to start_flush. A failure puts every
  // frozen delta back under the live one.
  Result<std::optional<FlushStats>> poll_flush(std::span<FlushableStore* const> stores);
  // Collects any earlier flush, then flushes now.
  Result<FlushStats> flush(std::optional<std::uint64_t> budget, std::span<FlushableStore* const> stores);
  // The estimated bytes of the live delta.
  std::uint64_t delta_bytes() const;
  FlushPolicy flush_policy() const;
  bool flush_due(const FlushPolicy& policy,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;
  // Anything a flush would write: the delta, tokens, sets, schema, counts.
  bool has_unflushed_changes() const;
  // A full rewrite of the published packs, and the cleanup after it.
  Result<> publish_full();
  Result<> collect_after_publish();
  // Callers raise the watermark to what they made durable before a flush.
  void raise_watermark(std::uint64_t watermark);
  bool flush_running() const { return flush_state_ == FlushState::Running; }
  // A flush waits to be collected and collecting it will not block: an
  // inline one, or a background one whose thread has finished its body.
  bool flush_finished() const {
    return flush_state_ == FlushState::Finished ||
           (flush_state_ == FlushState::Running && flush_run_ && flush_run_->done.load(std::memory_order_acquire));
  }
  // Set when a flush failed after installing its generation: the graph
  // refuses further flushes until it is reopened.
  bool reopen_required() const { return reopen_required_; }
  // Processors for the flush's chunk passes; 0 uses what the system offers.
  void set_flush_threads(std::size_t threads) { flush_threads_ = threads; }

  // --- bulk loading (builder.cpp) ---------------------------------------------
  // A snapshot's relationship put straight into the delta without reading
  // anything: its record, its type bit and the count. The end nodes' degrees
  // and lists come with bulk_install_list.
  Result<> bulk_put_relationship(std::uint64_t id, std::uint32_t type, std::uint64_t start, std::uint64_t end);
  // A node's complete adjacency list, with the degrees it gives the node.
  Result<> bulk_install_list(std::uint64_t node, AdjacencyList list);
  // A snapshot's CreateNode and AddLabel as apply_mutations takes them (the
  // same checks and errors, nothing changed when refused), without the
  // journal: each checks everything before its one change. A node's next
  // label set is found through the last few steps taken, not interned again.
  Result<> bulk_create_node(std::uint64_t id);
  Result<> bulk_add_label(std::uint64_t node, std::uint32_t label);

  // The parts, for the flush, which freezes and finishes each through its
  // own hooks, and installs the new view afterwards.
  NodeChunkStore& node_records() { return nodes_; }
  RelChunkStore& rel_records() { return rels_; }
  const NodeChunkStore& node_records() const { return nodes_; }
  const RelChunkStore& rel_records() const { return rels_; }
  AdjacencyDelta& adjacency() { return adjacency_; }
  const AdjacencyDelta& adjacency() const { return adjacency_; }
  AdjacencyStores& adjacency_stores() { return adjacency_stores_; }
  PropertyRecords& properties(EntityKind kind) { return kind == EntityKind::Node ? node_props_ : rel_props_; }
  const PropertyRecords& properties(EntityKind kind) const {
    return kind == EntityKind::Node ? node_props_ : rel_props_;
  }
  TokenBitmaps& bitmaps(BitmapFamily family) { return bitmaps_[static_cast<std::size_t>(family)]; }
  const TokenBitmaps& bitmaps(BitmapFamily family) const { return bitmaps_[static_cast<std::size_t>(family)]; }
  BlobStore& blobs() { return blobs_; }
  const BlobStore& blobs() const { return blobs_; }
  TokenDictionary& dictionary() { return dictionary_; }
  GraphMeta& meta() { return meta_; }
  SchemaPart& schema() { return schema_; }
  void set_view(PageView view) { view_ = std::move(view); }

 private:
  PagedGraph(std::shared_ptr<PageStore> store, PageView view, TokenDictionary dictionary, BlobStore blobs,
             std::array<TokenBitmaps, kBitmapFamilies> bitmaps);

  // One mutation, journaling every change of the delta.
  Result<> apply_one(const Mutation& mutation);
  Result<> run_journaled(const auto& body);

  enum class FlushState : std::uint8_t { Idle, Running, Finished };
  // Finishes every part with the job (none: put everything back) and then
  // the stores, in list order, each with its handle.
  void finish_flush(FlushJob* job, bool success, std::span<FlushableStore* const> stores);
  void roll_back();

  // Journaled edits of the delta.
  Result<> put_node(std::uint64_t id, const NodeRecord& record);
  Result<> put_rel(std::uint64_t id, const RelRecord& record);
  Result<> bitmap_set(BitmapFamily family, std::uint32_t token, std::uint64_t id, bool member);
  void bitmap_set_unchecked(BitmapFamily family, std::uint32_t token, std::uint64_t id, bool member);
  void set_counts(std::uint64_t nodes, std::uint64_t rels);

  Result<> define_token(TokenKind kind, const std::string& name);
  Result<> create_node(std::uint64_t id, std::uint32_t label_set = 0);
  // The number of a label set, interned (and journaled) when new.
  Result<std::uint32_t> intern_label_set(const TokenSet& labels);
  Result<> change_label(std::uint64_t node, std::uint32_t label, bool add);
  Result<> create_rel(std::uint64_t id, std::uint32_t type, std::uint64_t start, std::uint64_t end,
                      bool ends_asked_for = false);
  // Deletes a relationship; `deleted_node` is a node being deleted, whose own
  // list its deletion clears at once instead of entry by entry.
  Result<> delete_rel(std::uint64_t id, std::optional<std::uint64_t> deleted_node = std::nullopt);
  Result<> delete_node(std::uint64_t id);
  Result<> check_token(TokenKind kind, std::uint32_t id) const;
  Result<NodeRecord> live_node(std::uint64_t id) const;
  // The writer's record of node ids known to be live: a set bit is sure, a
  // clear one says nothing. Only creating a node and reading a live record
  // set bits; deleting a node and every undone node put clear them.
  bool known_live(std::uint64_t id) const {
    return id / 64 < known_live_.size() && ((known_live_[id / 64] >> (id % 64)) & 1) != 0;
  }
  void note_live(std::uint64_t id, bool live);
  Result<RelRecord> live_rel(std::uint64_t id) const;
  // The relationship store's published_end for view_, found once per
  // published generation and store: kept by the writer alone, which reads
  // each id it creates past it without a page lookup.
  Result<std::uint64_t> published_rel_end();
  struct PublishedEnd {
    std::weak_ptr<const PublishedGeneration> generation;  // no address reuse: the owner stays known
    std::optional<std::uint32_t> store;
    std::uint64_t end = 0;
    bool known = false;
  };
  PublishedEnd published_rel_end_;

  std::shared_ptr<PageStore> store_;
  PageView view_;
  std::uint64_t watermark_ = 0;
  TokenDictionary dictionary_;
  std::vector<std::vector<std::uint32_t>> label_lists_;
  AdjacencyDelta adjacency_;
  AdjacencyStores adjacency_stores_;
  SchemaPart schema_;
  BlobStore blobs_;
  NodeChunkStore nodes_;
  RelChunkStore rels_;
  PropertyRecords node_props_;
  PropertyRecords rel_props_;
  GraphMeta meta_;
  std::chrono::steady_clock::time_point last_flush_;
  std::array<TokenBitmaps, kBitmapFamilies> bitmaps_;
  mutable Mutex<std::optional<EngineError>> scan_error_;
  // Whether scan_error_ holds an error, so that the check every read makes
  // takes no lock (written under scan_error_'s lock). The writer asks before
  // every write while the relationship applier journals beside it: on a
  // cache line of its own, the check stays a hit.
  alignas(64) mutable std::atomic<bool> scan_error_held_{false};
  mutable std::atomic<std::uint64_t> scan_errors_offered_{0};
  alignas(64) bool free_ids_on_delete_ = false;
  DeltaJournal journal_;
  std::vector<std::uint64_t> known_live_;  // bit per node id, see known_live
  // bulk_add_label's recent steps: label set `from` with `label` added is
  // set `to`. Set ids only grow, except in a roll-back, which clears these.
  struct LabelStep {
    std::uint32_t from;
    std::uint32_t label;
    std::uint32_t to;
  };
  static constexpr std::size_t kLabelSteps = 16;
  std::vector<LabelStep> label_steps_;
  bool trace_ = false;  // QDB_NIMBREL_TRACE, read at open on the owner's thread
  bool reopen_required_ = false;
  std::size_t flush_threads_ = 0;
  FlushState flush_state_ = FlushState::Idle;
  std::unique_ptr<FlushRun> flush_run_;
  std::thread flush_thread_;  // last member: joined before the rest goes
};

// Incarnations: deleting an entity spends one of its slot's 2^24 lives.
struct SpentIncarnation {
  std::uint8_t flags;
  std::uint32_t incarnation;
};
SpentIncarnation spend_incarnation(std::uint32_t incarnation);

}  // namespace qdb
