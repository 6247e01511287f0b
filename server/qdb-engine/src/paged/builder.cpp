/*
 * Loads a stream of creating mutations into a graph and defers adjacency to the end. apply gathers
 * property values per entity, writes nodes, labels and relationship records through the bulk
 * hooks, and feeds relationship ends to runs_; table mutations go to tables_. After a step
 * flush_batch_after decides whether the delta is due for weighing, and flush_batch starts a
 * background flush when it is large enough. build then sets the last properties, walks the sorted
 * ends to install one list per node, removes the spill files and runs the final flush. It can be
 * called once, and apply is refused afterwards.
 */
#include "paged/builder.h"

#include <algorithm>
#include <cerrno>

#include "storage/record_loc.h"

namespace qdb {
namespace {

// Degrees are stored in 32 bits, so a larger count would be cut off by the casts in
// bulk_install_list.
constexpr std::uint64_t kMaxDegree = UINT32_MAX;
// What a node's entry in the adjacency delta weighs at least, for the room
// the walk reserves.
constexpr std::uint64_t kListBytes = 64;

// These mutations go to the table store alone; the graph does not see them.
bool is_table_only(const Mutation& m) {
  return std::holds_alternative<Mutation::DefineTableSchema>(m.op) ||
         std::holds_alternative<Mutation::CreateTable>(m.op) || std::holds_alternative<Mutation::PutRow>(m.op) ||
         std::holds_alternative<Mutation::DeleteRow>(m.op) || std::holds_alternative<Mutation::DropTable>(m.op) ||
         std::holds_alternative<Mutation::PurgeTable>(m.op) || std::holds_alternative<Mutation::AlterTable>(m.op);
}

// Table types go to both the graph and the table store, unlike the mutations above.
bool is_table_type(const Mutation& m) {
  return std::holds_alternative<Mutation::CreateTableType>(m.op) ||
         std::holds_alternative<Mutation::AlterTableType>(m.op) ||
         std::holds_alternative<Mutation::DropTableType>(m.op);
}

}  // namespace

// --- the graph's bulk hooks ---------------------------------------------------------

Result<> PagedGraph::bulk_put_relationship(std::uint64_t id, std::uint32_t type, std::uint64_t start,
                                           std::uint64_t end) {
  // Neither end is checked here: a missing node comes to light in bulk_install_list, when its list
  // is installed during the walk.
  QDB_TRY(check_token(TokenKind::RelType, type));
  std::uint64_t count;
  // The new count is worked out before the record is put, so an overflow leaves the graph
  // unchanged, and it is stored only once the put has succeeded.
  if (__builtin_add_overflow(meta_.rel_count, std::uint64_t{1}, &count)) {
    return Unexpected(query_error("relationship count overflows"));
  }
  QDB_TRY(rels_.put(id, RelRecord{kRecordLive, 0, type, start, end}));
  bitmaps(BitmapFamily::Type).set_unchecked(type, id, true);
  meta_.rel_count = count;
  return {};
}

Result<> PagedGraph::bulk_install_list(std::uint64_t node, AdjacencyList list) {
  NodeRecord r = QDB_TRY(read_node(node));
  if (!r.live()) return Unexpected(EngineError::node_not_found(node));
  std::uint64_t out = 0;
  // One pass counts the outgoing entries and the rest are incoming: a list of 5 with 2 outgoing
  // gives degrees 2 and 3.
  for (const AdjacencyEntry& e : list) out += e.direction == kOutgoing ? 1 : 0;
  const std::uint64_t in = list.size() - out;
  if (out > kMaxDegree || in > kMaxDegree) return Unexpected(query_error("node {} has more than 2^32 relationships", node));
  if (r.incarnation > kMaxIncarnation) {
    return Unexpected(query_error("slot {} incarnation {} exceeds the 24-bit limit", node, r.incarnation));
  }
  // Degrees are overwritten, not added to, so the list must be the node's complete one; a second
  // call for the same node would forget the first.
  r.out_degree = static_cast<std::uint32_t>(out);
  r.in_degree = static_cast<std::uint32_t>(in);
  QDB_TRY(nodes_.put(node, r));
  adjacency_.put_list(node, std::move(list));
  return {};
}

Result<> PagedGraph::bulk_create_node(std::uint64_t id) {
  const NodeRecord r = QDB_TRY(read_node(id));
  if (r.live()) return Unexpected(corrupt("node {} is created twice", id));
  if ((r.flags & kRecordRetired) != 0) {
    return Unexpected(query_error("node slot {} is retired: its incarnations are spent", id));
  }
  // With no free slots recorded there is no bit to clear, so the bitmap is left untouched.
  if (QDB_TRY(token_count(BitmapFamily::FreeSlots, kFreeNodeSlots)) != 0) {
    QDB_TRY(bitmaps(BitmapFamily::FreeSlots).set(view_, kFreeNodeSlots, id, false));
  }
  // The slot's incarnation carries over from the record read above; the remaining fields start at
  // zero.
  QDB_TRY(nodes_.put(id, NodeRecord{kRecordLive, r.incarnation, 0, 0, 0}));
  meta_.node_count += 1;
  return {};
}

Result<> PagedGraph::bulk_add_label(std::uint64_t node, std::uint32_t label) {
  QDB_TRY(check_token(TokenKind::Label, label));
  NodeRecord r = QDB_TRY(live_node(node));
  LabelSetTable& sets = dictionary_.label_sets();
  if (r.label_set >= sets.size()) return Unexpected(corrupt("node {} names unknown label set {}", node, r.label_set));
  // label_steps_ remembers recent moves from one label set to another. Once set 4 plus label 7 has
  // led to set 9, the next node in set 4 that gets label 7 goes to 9 without a search or an
  // intern.
  const auto step = std::find_if(label_steps_.begin(), label_steps_.end(),
                                 [&](const LabelStep& s) { return s.from == r.label_set && s.label == label; });
  std::uint32_t id;
  if (step != label_steps_.end()) {
    id = step->to;
  } else {
    const TokenSet& old = sets.set(r.label_set);
    // Sets are kept sorted. The search finds a label already present, in which case the set stays
    // the same, or else the place where inserting it keeps the order.
    const auto at = std::lower_bound(old.begin(), old.end(), label);
    if (at != old.end() && *at == label) {
      id = r.label_set;
    } else {
      TokenSet list = old;
      list.insert(list.begin() + (at - old.begin()), label);
      id = QDB_TRY(sets.intern(list));
      // label_lists_ is indexed by set id, so it is filled up to the new id; for a set interned
      // earlier the loop adds nothing.
      for (std::uint64_t i = label_lists_.size(); i <= id; ++i) {
        label_lists_.push_back(sets.set(static_cast<std::uint32_t>(i)));
      }
    }
    // When the memory is full the oldest step makes room, which keeps the linear search above
    // short.
    if (label_steps_.size() == kLabelSteps) label_steps_.erase(label_steps_.begin());
    label_steps_.push_back(LabelStep{r.label_set, label, id});
  }
  if (id == r.label_set) return {};  // already carried: no put, no bitmap change
  r.label_set = id;
  QDB_TRY(nodes_.put(node, r));
  bitmaps(BitmapFamily::Label).set_unchecked(label, node, true);
  return {};
}

// --- BulkBuilder ------------------------------------------------------------------------

BulkBuilder::BulkBuilder(std::unique_ptr<PagedGraph> graph, std::shared_ptr<FileSystem> fs, std::string spill_dir,
                         std::uint64_t batch_bytes, std::uint64_t run_records, std::unique_ptr<BulkTables> tables)
    : graph_(std::move(graph)), fs_(std::move(fs)), tables_(std::move(tables)), batch_bytes_(batch_bytes) {
  runs_.fs = fs_;
  runs_.dir = std::move(spill_dir);
  runs_.capacity = static_cast<std::size_t>(std::max<std::uint64_t>(run_records, 1));
}

BulkBuilder::~BulkBuilder() {
  // A builder dropped before build still has to clear its run files; after build they have already
  // been dealt with.
  if (!spent_) remove_spill();
}

Result<std::unique_ptr<BulkBuilder>> BulkBuilder::create(std::unique_ptr<PagedGraph> graph,
                                                         std::shared_ptr<FileSystem> fs, std::string spill_dir,
                                                         std::uint64_t batch_bytes, std::uint64_t run_records,
                                                         std::unique_ptr<BulkTables> tables) {
  if (graph->node_count() != 0 || graph->rel_count() != 0) {
    return Unexpected(query_error("the bulk builder starts from an empty graph"));
  }
  // The view is passed on while `graph` still holds the object, as the next statement moves it
  // away.
  if (tables) tables->set_view(graph->view());
  return std::unique_ptr<BulkBuilder>(new BulkBuilder(std::move(graph), std::move(fs), std::move(spill_dir),
                                                      batch_bytes, run_records, std::move(tables)));
}

std::vector<FlushableStore*> BulkBuilder::stores() {
  if (!tables_) return {};
  return {&tables_->flushable()};
}

Result<> BulkBuilder::apply(const Mutation& m) {
  if (spent_) return Unexpected(query_error("the bulk builder has already built its graph"));
  if (std::holds_alternative<Mutation::DeleteNode>(m.op) || std::holds_alternative<Mutation::DeleteRel>(m.op)) {
    return Unexpected(query_error("the bulk builder takes a snapshot, which never deletes: {}", debug_string(m)));
  }
  const auto* node_prop = std::get_if<Mutation::SetNodeProp>(&m.op);
  const auto* rel_prop = std::get_if<Mutation::SetRelProp>(&m.op);
  if (node_prop != nullptr || rel_prop != nullptr) {
    const EntityKind kind = node_prop != nullptr ? EntityKind::Node : EntityKind::Rel;
    const std::uint64_t id = node_prop != nullptr ? node_prop->node.value : rel_prop->rel.value;
    // A value for another entity closes the gathered run first. The kind is compared as well as
    // the id, since node 3 and relationship 3 are different entities.
    if (properties_.active && (properties_.kind != kind || properties_.id != id)) QDB_TRY(set_properties());
    if (!properties_.active) {
      properties_.active = true;
      properties_.kind = kind;
      properties_.id = id;
    }
    properties_.values.emplace_back(node_prop != nullptr ? node_prop->key.value : rel_prop->key.value,
                                    node_prop != nullptr ? node_prop->value : rel_prop->value);
    return {};
  }
  // Gathered properties are set before any other mutation takes effect, so the snapshot's order is
  // kept.
  QDB_TRY(set_properties());
  if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
    QDB_TRY(graph_->bulk_create_node(c->node.value));
  } else if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
    QDB_TRY(graph_->bulk_add_label(a->node.value, a->label.value));
  } else if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) {
    const std::uint64_t id = c->rel.value, start = c->start.value, end = c->end.value;
    const std::uint32_t type = c->type.value;
    QDB_TRY(graph_->bulk_put_relationship(id, type, start, end));
    // The record alone does not reach the adjacency: the ends recorded here are what walk later
    // turns into lists for both nodes.
    QDB_TRY(runs_.add_relationship(id, type, start, end));
  } else if (is_table_only(m)) {
    if (!tables_) return Unexpected(query_error("the bulk build has no table store for {}", debug_string(m)));
    QDB_TRY(tables_->apply(m));
  } else if (is_table_type(m)) {
    if (!tables_) return Unexpected(query_error("the bulk build has no table store for {}", debug_string(m)));
    QDB_TRY(graph_->apply_mutations(m));
    QDB_TRY(tables_->apply(m));
  } else {
    QDB_TRY(graph_->apply_mutations(m));
  }
  // Zero bytes still count as one step towards the next weighing.
  return flush_batch_after(0);
}

Result<> BulkBuilder::set_properties() {
  if (!properties_.active) return {};
  PropertyRun& run = properties_;
  // Cleared before the work, so a failure does not leave the run active to be tried again by the
  // next call.
  run.active = false;
  auto set = [&]() -> Result<std::uint64_t> {
    PagedGraph& g = *graph_;
    if (run.kind == EntityKind::Node) {
      if (!QDB_TRY(g.read_node(run.id)).live()) return Unexpected(EngineError::node_not_found(run.id));
    } else if (!QDB_TRY(g.read_relationship(run.id)).live()) {
      return Unexpected(EngineError::rel_not_found(run.id));
    }
    const std::uint64_t keys = g.dictionary().tokens(TokenKind::PropKey).size();
    std::uint64_t bytes = 0;
    for (const auto& [key, value] : run.values) {
      // Keys are token ids counted from 0, so with 12 keys defined, 11 passes and 12 is corrupt.
      if (key >= keys) {
        return Unexpected(corrupt("{} token {} is not defined", token_kind_name(TokenKind::PropKey), key));
      }
      bytes += value_heap_size(value);
    }
    // A dump gives ids in ascending order, each entity's properties once:
    // a fresh set then, without a map per entity.
    PropertyRecords& records = g.properties(run.kind);
    // When add_fresh declines, set_all takes the general path, which also reads the view.
    if (!records.add_fresh(g.blobs(), run.id, run.values)) {
      QDB_TRY(records.set_all(g.view(), g.dictionary().shapes(), g.blobs(), run.id, run.values));
    }
    return bytes;
  };
  // The result is held back so that the values are cleared on failure too; only then is an error
  // passed on. clear() keeps the vector's room for the next entity.
  auto bytes = set();
  run.values.clear();
  return flush_batch_after(QDB_TRY(std::move(bytes)));
}

Result<> BulkBuilder::flush_batch_after(std::uint64_t bytes) {
  constexpr std::uint32_t kStepsPerWeighing = 256;
  constexpr std::uint64_t kBytesPerWeighing = 1 << 20;
  bytes_unweighed_ += bytes;
  // Weighing happens on the 256th step or once 1 MiB has gathered, whichever comes first: a single
  // value of 1 MiB triggers it at once, while steps of 0 bytes wait for the count.
  if (++steps_unweighed_ < kStepsPerWeighing && bytes_unweighed_ < kBytesPerWeighing) return {};
  steps_unweighed_ = 0;
  bytes_unweighed_ = 0;
  return flush_batch();
}

Result<> BulkBuilder::flush_batch() {
  std::uint64_t bytes = graph_->delta_bytes();
  if (tables_) {
    const std::uint64_t more = tables_->flushable().delta_bytes();
    // The sum stops at UINT64_MAX: a wrapped total would look small and hold back the flush.
    bytes = more > UINT64_MAX - bytes ? UINT64_MAX : bytes + more;
  }
  if (bytes < batch_bytes_) return {};
  const std::vector<FlushableStore*> list = stores();
  // An earlier flush is polled before the next one starts, and the tables are given the graph's
  // view in between, so they do not go on reading through an older one.
  QDB_TRY(graph_->poll_flush(list));
  if (tables_) tables_->set_view(graph_->view());
  return graph_->start_flush(std::nullopt, list, true);
}

Result<> BulkBuilder::install(std::uint64_t node, AdjacencyList& list) {
  // Taken before the list is cleared, which would make it 0.
  const std::uint64_t bytes = list.size() * sizeof(AdjacencyEntry);
  // The list is gathered in a kept buffer and installed at its own size: one
  // allocation per node instead of one per doubling.
  QDB_TRY(graph_->bulk_install_list(node, AdjacencyList(list.begin(), list.end())));
  list.clear();
  return flush_batch_after(bytes);
}

Result<> BulkBuilder::walk() {
  std::optional<std::uint64_t> node;
  AdjacencyList list;
  // Every node with a relationship gets a list: room for them up front,
  // within what one batch holds, so the lists' map is not grown step by step.
  const std::uint64_t ends = std::min<std::uint64_t>(graph_->node_count(), graph_->rel_count() * 2);
  graph_->adjacency().lists.reserve(static_cast<std::size_t>(std::min(ends, batch_bytes_ / kListBytes)));
  auto take = [&](const AdjacencyRunEntry& e) -> Result<bool> {
    // Entries arrive grouped by node, so a change of node means the previous list is complete.
    // Unsorted input would install partial lists over one another.
    if (node && *node != e.node) QDB_TRY(install(*node, list));
    node = e.node;
    list.push_back(AdjacencyEntry{e.direction, e.type, e.other, e.rel});
    return true;
  };
  // Nothing was spilled, so the entries are sorted in memory and no file is touched.
  if (runs_.runs.empty()) {
    SortBuffer<AdjacencyRunEntry> entries = std::move(runs_.entries);
    runs_.entries.clear();
    QDB_TRY(visit_in_run_order(entries, runs_.scratch, [&](const AdjacencyRunEntry& e) -> Result<> {
      QDB_TRY(take(e));
      return {};
    }));
    runs_.scratch = {};
  } else {
    // The records still in memory become a last run, so the merge reads from files alone and both
    // buffers can be freed before it starts.
    QDB_TRY(spill_run(runs_));
    runs_.entries = {};
    runs_.scratch = {};
    QDB_TRY(merge_runs(*fs_, runs_.runs, runs_.run_counts, take));
  }
  // No later entry closes the last node's list, so it is installed here; without relationships
  // `node` is empty and nothing happens.
  if (node) QDB_TRY(install(*node, list));
  return {};
}

void BulkBuilder::remove_spill() {
  // With no run written and none failed, the directory is left alone.
  if (runs_.runs.empty() && !runs_.failed) return;
  for (const std::string& path : runs_.runs) (void)fs_->remove(path);
  // A run that failed half-written is ours too, though it was never listed.
  (void)fs_->remove(path_join(runs_.dir, run_file_name(runs_.runs.size())));
  (void)fs_->remove_dir(runs_.dir);
  // The lists are emptied only after the removals, because the name of a half-written run is
  // derived from the number of listed ones.
  runs_.runs.clear();
  runs_.run_counts.clear();
}

Result<std::unique_ptr<PagedGraph>> BulkBuilder::build(std::uint64_t watermark) {
  if (spent_) return Unexpected(query_error("the bulk builder has already built its graph"));
  // Set before the work, so a failed build cannot be repeated on a graph that is partly filled.
  spent_ = true;
  Result<> walked = set_properties();
  if (walked) walked = walk();
  // The walk's outcome waits in `walked` until the run files are gone, so they are removed on
  // failure as well.
  remove_spill();
  QDB_TRY(walked);
  const std::vector<FlushableStore*> list = stores();
  QDB_TRY(graph_->poll_flush(list));
  if (tables_) tables_->set_view(graph_->view());
  // The watermark is raised before the last flush, so that flush runs with the new value.
  graph_->raise_watermark(watermark);
  QDB_TRY(graph_->flush(std::nullopt, list));
  // Ownership leaves the builder here, so graph() must not be called after a successful build.
  return std::move(graph_);
}

}  // namespace qdb
