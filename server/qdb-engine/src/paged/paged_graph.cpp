/*
 * Builds a graph object over the published generation of a page store and serves its small reads
 * and free-slot edits. Opening takes one view, loads the dictionary, counts, free slots, blobs,
 * bitmaps and schema from it, and only then constructs the graph and attaches the node,
 * relationship, adjacency and property stores. Lookups afterwards go through that same view, with
 * the dictionary and label lists loaded beside it. Scan failures travel separately, through a slot
 * that holds one error until it is taken.
 */
#include "paged/paged_graph.h"

#include <utility>

#include "paged/page_settings.h"
#include "paged/segments.h"
#include "paged/varint.h"
#include "storage/codec.h"
#include "storage/mutation_codec.h"

namespace qdb {

Result<MetaCounts> decode_graph_meta(std::span<const std::uint8_t> payload) {
  // The empty check must come first, since the format byte is read straight from the payload.
  if (payload.empty() || payload[0] != kGraphMetaFormat) {
    return Unexpected(EngineError::corrupt("graph meta store has an unknown format"));
  }
  UvarintReader r(payload.subspan(1));
  MetaCounts counts;
  counts.nodes = QDB_TRY(r.uvarint());
  counts.rels = QDB_TRY(r.uvarint());
  return counts;  // later bytes are left for later formats
}

// Writes the format byte, then nodes, then relationships, which is the order decode_graph_meta
// reads them back in.
std::vector<std::uint8_t> encode_graph_meta(const MetaCounts& counts) {
  ByteBuf out;
  write_u8(out, kGraphMetaFormat);
  write_varint(out, counts.nodes);
  write_varint(out, counts.rels);
  return {out.data(), out.data() + out.size()};
}

// The mutations lie back to back with no count in front, so decoding runs until the bytes end. An
// empty payload gives an empty list, and one bad mutation fails the whole call.
Result<std::vector<Mutation>> decode_schema(std::span<const std::uint8_t> payload) {
  std::vector<Mutation> out;
  Reader in(payload);
  while (!in.at_end()) out.push_back(QDB_TRY(decode_mutation(in)));
  return out;
}

// The flag depends on the incarnation passed in, the new number saturates. From kMaxIncarnation -
// 1 the result is kMaxIncarnation without the flag; spending kMaxIncarnation itself keeps the
// number and sets kRecordRetired. The number therefore never wraps to 0.
SpentIncarnation spend_incarnation(std::uint32_t incarnation) {
  const std::uint8_t flags = incarnation >= kMaxIncarnation ? kRecordRetired : 0;
  return {flags, incarnation < kMaxIncarnation - 1 ? incarnation + 1 : kMaxIncarnation};
}

PagedGraph::PagedGraph(std::shared_ptr<PageStore> store, PageView view, TokenDictionary dictionary, BlobStore blobs,
                       std::array<TokenBitmaps, kBitmapFamilies> bitmaps)
    : store_(std::move(store)),
      view_(std::move(view)),
      dictionary_(std::move(dictionary)),
      blobs_(std::move(blobs)),
      bitmaps_(std::move(bitmaps)) {}

Result<std::unique_ptr<PagedGraph>> PagedGraph::open(std::shared_ptr<FileSystem> fs, std::string dir,
                                                     std::shared_ptr<PageCache> cache, std::uint64_t manifest_keep,
                                                     std::uint32_t max_pack_pages) {
  auto store = QDB_TRY(PageStore::open(std::move(fs), std::move(dir), std::move(cache), manifest_keep, max_pack_pages));
  return open_store(std::move(store));
}

Result<std::unique_ptr<PagedGraph>> PagedGraph::open_store(std::shared_ptr<PageStore> store) {
  // The view pins the published generation for as long as the graph reads it.
  PageView view = store->reader();
  const std::uint64_t watermark = view.generation->manifest.watermark;
  TokenDictionary dictionary = QDB_TRY(TokenDictionary::load(view));

  // store_id stays unset when the generation has no meta store, and the check near the end of this
  // function relies on that to count records instead.
  GraphMeta meta;
  if (const StoreEntry* e = view.generation->find_store(StoreKind::Meta, "")) {
    const SegmentCollector c = QDB_TRY(read_store_segments(view, e->id));
    const MetaCounts counts = QDB_TRY(decode_graph_meta(c.bytes));
    meta.store_id = e->id;
    meta.segments = c.next_segment;
    meta.node_count = meta.published_node_count = counts.nodes;
    meta.rel_count = meta.published_rel_count = counts.rels;
  }

  TokenBitmaps free_slots = QDB_TRY(TokenBitmaps::open(view, StoreKind::FreeSlots));
  BlobStore blobs = QDB_TRY(BlobStore::open(view));
  TokenBitmaps labels = QDB_TRY(TokenBitmaps::open(view, StoreKind::LabelBitmap));
  TokenBitmaps types = QDB_TRY(TokenBitmaps::open(view, StoreKind::TypeBitmap));
  SchemaPart schema;
  if (const StoreEntry* e = view.generation->find_store(StoreKind::Schema, "")) {
    const SegmentCollector c = QDB_TRY(read_store_segments(view, e->id));
    schema.mutations = QDB_TRY(decode_schema(c.bytes));
    schema.store_id = e->id;
    schema.segments = c.next_segment;
    // All mutations held at this point came from the store, so the published length is the whole
    // list.
    schema.published_length = schema.mutations.size();
  }

  // The bitmap families go in as labels, types, free slots, which is not the order they were
  // opened in above.
  std::unique_ptr<PagedGraph> g(new PagedGraph(store, view, std::move(dictionary), std::move(blobs),
                                               {std::move(labels), std::move(types), std::move(free_slots)}));
  g->watermark_ = watermark;
  const LabelSetTable& sets = g->dictionary_.label_sets();
  g->label_lists_.reserve(sets.size());
  // Position i must hold set i, because node_label_ids indexes this list with the label set number
  // of a node record.
  for (std::uint64_t i = 0; i < sets.size(); ++i) g->label_lists_.push_back(sets.set(static_cast<std::uint32_t>(i)));
  g->meta_ = meta;
  g->schema_ = std::move(schema);
  g->nodes_ = NodeChunkStore::open(g->view_);
  g->rels_ = RelChunkStore::open(g->view_);
  // A store the generation lacks leaves its id empty; that is not an error here.
  if (const StoreEntry* e = g->view_.generation->find_store(StoreKind::Adjacency, "")) {
    g->adjacency_stores_.adjacency_store = e->id;
  }
  if (const StoreEntry* e = g->view_.generation->find_store(StoreKind::DenseAdjacency, "")) {
    g->adjacency_stores_.dense_store = e->id;
  }
  g->node_props_ = PropertyRecords::open(g->view_, EntityKind::Node);
  g->rel_props_ = PropertyRecords::open(g->view_, EntityKind::Rel);
  g->last_flush_ = std::chrono::steady_clock::now();
  if (const auto settings = PageSettings::process()) g->trace_ = settings->nimbrel_trace;

  if (!meta.store_id) {
    // No meta yet: count the live records; the published counts stay 0, so
    // the next flush writes the meta.
    QDB_TRY(g->nodes_.for_each(g->view_, [&](std::uint64_t, const NodeRecord&) -> Result<WalkStep> {
      ++g->meta_.node_count;
      return WalkStep::Continue;
    }));
    QDB_TRY(g->rels_.for_each(g->view_, [&](std::uint64_t, const RelRecord&) -> Result<WalkStep> {
      ++g->meta_.rel_count;
      return WalkStep::Continue;
    }));
  }
  return g;
}

// A record that is not live gives an empty optional, while a failed read gives an error, so
// callers can tell the two apart.
Result<std::optional<PagedGraph::RelRecord>> PagedGraph::read_live_relationship(std::uint64_t id) const {
  const RelRecord r = QDB_TRY(read_relationship(id));
  if (!r.live()) return std::optional<RelRecord>{};
  return std::optional(r);
}

// Next ids come from high-water marks and not from the live counts, which fall behind once ids
// have gaps: with only ids 0 and 7 live the count is 2, yet 7 is in use.
Result<SlotState> PagedGraph::load_slot_state() const {
  SlotState s;
  s.next_node_id = QDB_TRY(nodes_.high_water_mark(view_));
  s.next_rel_id = QDB_TRY(rels_.high_water_mark(view_));
  return s;
}

// The span borrows from label_lists_ and copies nothing, so it must not outlive the graph.
Result<std::span<const std::uint32_t>> PagedGraph::node_label_ids(std::uint64_t id) const {
  const NodeRecord r = QDB_TRY(read_node(id));
  if (!r.live()) return Unexpected(EngineError::node_not_found(id));
  // With three known sets, numbers 0 to 2 pass and 3 is reported as corruption before it can index
  // past the end.
  if (r.label_set >= label_lists_.size()) {
    return Unexpected(corrupt("node {} names unknown label set {}", id, r.label_set));
  }
  return std::span<const std::uint32_t>(label_lists_[r.label_set]);
}

Result<std::optional<Value>> PagedGraph::property_value(EntityKind kind, std::uint64_t id, std::uint32_t key) const {
  return lookup_property_value(properties(kind), view_, dictionary_.shapes(), blobs_, id, key);
}

Result<std::vector<std::uint32_t>> PagedGraph::property_keys(EntityKind kind, std::uint64_t id) const {
  return lookup_property_keys(properties(kind), view_, dictionary_.shapes(), blobs_, id);
}

Result<std::vector<std::uint64_t>> PagedGraph::free_slots(std::uint8_t kind) const {
  BitmapCursor cursor = token_bitmap(BitmapFamily::FreeSlots, kind);
  std::vector<std::uint64_t> out;
  while (const auto id = cursor.next()) out.push_back(*id);
  // The cursor also stops yielding ids when it fails, so the end of the loop alone does not prove
  // the list complete. On an error the ids gathered so far are dropped.
  if (cursor.error()) return Unexpected(*cursor.error());
  return out;
}

// The kind serves as the bitmap's token and the id as the member set in it; clear_free_slot is the
// inverse.
Result<> PagedGraph::mark_slot_free(std::uint8_t kind, std::uint64_t id) {
  const PageView view = view_;
  return bitmaps(BitmapFamily::FreeSlots).set(view, kind, id, true);
}

Result<> PagedGraph::clear_free_slot(std::uint8_t kind, std::uint64_t id) {
  const PageView view = view_;
  return bitmaps(BitmapFamily::FreeSlots).set(view, kind, id, false);
}

// Every error is counted, but only the first is kept until take_scan_error empties the slot: three
// in a row add 3 to the count and leave the first one held.
void PagedGraph::note_scan_error(EngineError error) const {
  scan_errors_offered_.fetch_add(1, std::memory_order_relaxed);
  scan_error_.with([&](std::optional<EngineError>& slot) {
    if (!slot) slot = std::move(error);
    scan_error_held_.store(true, std::memory_order_release);
  });
}

std::optional<EngineError> PagedGraph::take_scan_error() const {
  // The flag spares callers the guarded slot when nothing is held. It is only a hint: if another
  // caller takes the error in between, the exchange below finds the slot empty and returns none.
  if (!scan_error_held_.load(std::memory_order_acquire)) return std::nullopt;
  return scan_error_.with([&](std::optional<EngineError>& slot) {
    scan_error_held_.store(false, std::memory_order_relaxed);
    return std::exchange(slot, std::nullopt);
  });
}

}  // namespace qdb
