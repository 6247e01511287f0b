// Applying committed mutations to the paged graph's delta. Every change goes
// through a journaled edit, so that a refused mutation (or batch) is rolled
// back whole: the caller never sees half of a CreateRel or a DeleteNode.
#include <algorithm>

#include "paged/paged_graph.h"

namespace qdb {
namespace {

// The highest degree a node may have in one direction, 2^32 - 1. create_rel also holds the graph's
// whole relationship count against it, to tell whether the degrees of the two ends need a look at
// all.
constexpr std::uint64_t kMaxDegree = UINT32_MAX;

// Index, constraint and table variants: kept in the schema list as they are.
bool is_schema_variant(const Mutation& m) {
  const std::size_t i = m.index();
  // The test goes by position in the variant, so it depends on the order of the alternatives: one
  // added or moved ahead of CreateIndex shifts the rest, and this number has to move with them.
  constexpr std::size_t kFirstSchema = 13;  // CreateIndex
  return i >= kFirstSchema && !m.is<Mutation::Annotation>();
}

EngineError undefined(TokenKind kind, std::uint32_t id) {
  return corrupt("{} token {} is not defined", token_kind_name(kind), id);
}

}  // namespace

Result<> PagedGraph::apply_mutations(const Mutation& mutation) {
  return run_journaled([&]() { return apply_one(mutation); });
}

// One journal spans the whole batch: when the third mutation is refused, the first two are undone
// with it. Later mutations see what earlier ones did, so a batch may define a label and then add
// it to a node.
Result<> PagedGraph::apply_batch(std::span<const Mutation> mutations) {
  return run_journaled([&]() -> Result<> {
    for (const Mutation& m : mutations) QDB_TRY(apply_one(m));
    return {};
  });
}

Result<> PagedGraph::create_rel_with_properties(std::uint64_t id, std::uint32_t type, std::uint64_t start,
                                                std::uint64_t end,
                                                std::span<const std::pair<std::uint32_t, Value>> properties,
                                                bool ends_asked_for) {
  return run_journaled([&]() -> Result<> {
    // The relationship comes first: create_rel refuses a taken or retired id before any property
    // is stored under it. A bad key further on undoes the relationship too, through the shared
    // journal.
    QDB_TRY(create_rel(id, type, start, end, ends_asked_for));
    for (const auto& [key, value] : properties) {
      QDB_TRY(check_token(TokenKind::PropKey, key));
      QDB_TRY(rel_props_.set(view_, dictionary_.shapes(), blobs_, id, key, value, &journal_));
    }
    return {};
  });
}

Result<> PagedGraph::create_node_with_properties(std::uint64_t id, const TokenSet& labels,
                                                 std::span<const std::pair<std::uint32_t, Value>> properties) {
  return run_journaled([&]() -> Result<> {
    // All labels are checked before the set is interned, so an undefined token never gets into a
    // label set. The node is then put once with its full set, instead of passing through an
    // intermediate set per label as repeated change_label calls would.
    for (std::uint32_t label : labels) QDB_TRY(check_token(TokenKind::Label, label));
    QDB_TRY(create_node(id, labels.empty() ? 0 : QDB_TRY(intern_label_set(labels))));
    // No look at the bitmaps is needed: the node was not live a moment ago, and delete_node takes
    // a node out of its labels' bitmaps.
    for (std::uint32_t label : labels) bitmap_set_unchecked(BitmapFamily::Label, label, id, true);
    for (const auto& [key, value] : properties) {
      QDB_TRY(check_token(TokenKind::PropKey, key));
      QDB_TRY(node_props_.set(view_, dictionary_.shapes(), blobs_, id, key, value, &journal_));
    }
    return {};
  });
}

// The body's edits append their undo steps to the one journal_, which is emptied before and after.
// Calls must therefore not nest: an inner one would drop the outer one's steps, and a later
// failure outside could no longer be undone.
Result<> PagedGraph::run_journaled(const auto& body) {
  journal_.steps.clear();
  Result<> r = body();
  if (!r) roll_back();
  journal_.steps.clear();
  return r;
}

// Steps are undone newest first, since several may touch the same thing. Two nodes created in a
// batch on a graph of 10 record the counts 10 and 11; going backwards restores 11, then 10, while
// going forwards would end at 11. Lists and maps are moved out of the steps, so a journal can be
// rolled back once.
void PagedGraph::roll_back() {
  label_steps_.clear();  // a set they name may be undone below
  auto& steps = journal_.steps;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, DeltaJournal::NodePut>) {
            nodes_.restore(s.id, s.prior);
            // The put being undone may have created the node, so its known-live bit goes. If the
            // node was live before, this costs one more read of its record later, nothing else.
            note_live(s.id, false);
          } else if constexpr (std::is_same_v<S, DeltaJournal::RelPut>) {
            rels_.restore(s.id, s.prior);
          } else if constexpr (std::is_same_v<S, DeltaJournal::ListLoaded>) {
            adjacency_.undo_loaded(s.node, std::move(s.appended));
          } else if constexpr (std::is_same_v<S, DeltaJournal::EntryAppended>) {
            adjacency_.undo_appended(s.node);
          } else if constexpr (std::is_same_v<S, DeltaJournal::EntryInserted>) {
            adjacency_.undo_inserted(s.node, s.entry);
          } else if constexpr (std::is_same_v<S, DeltaJournal::EntryRemoved>) {
            adjacency_.undo_removed(s.node, s.entry);
          } else if constexpr (std::is_same_v<S, DeltaJournal::ListCleared>) {
            adjacency_.undo_cleared(s.node, std::move(s.list));
          } else if constexpr (std::is_same_v<S, DeltaJournal::MapCreated>) {
            properties(s.kind).undo_map_created(s.id);
          } else if constexpr (std::is_same_v<S, DeltaJournal::KeyChanged>) {
            properties(s.kind).undo_key(s.id, s.key, s.prior);
          } else if constexpr (std::is_same_v<S, DeltaJournal::FreshKeySet>) {
            properties(s.kind).undo_fresh_key(s.id, s.key, s.prior, s.entered);
          } else if constexpr (std::is_same_v<S, DeltaJournal::MapCleared>) {
            properties(s.kind).undo_clear(s.id, std::move(s.map));
          } else if constexpr (std::is_same_v<S, DeltaJournal::BlobChanged>) {
            // A blob id taken by an undone put is not given back: ids only
            // grow, and a gap costs nothing.
            blobs_.restore_entry(s.id, s.prior);
          } else if constexpr (std::is_same_v<S, DeltaJournal::BitmapChanged>) {
            bitmaps(static_cast<BitmapFamily>(s.family)).restore_change(s.token, s.id, s.prior, s.counted);
          } else if constexpr (std::is_same_v<S, DeltaJournal::TokensAdded>) {
            dictionary_.tokens(s.kind).truncate(s.length);
          } else if constexpr (std::is_same_v<S, DeltaJournal::SetsAdded>) {
            dictionary_.label_sets().truncate(s.sets);
            // label_lists_ mirrors the set table by id, so both are cut back together; a list left
            // behind would stand for whatever set takes that id next.
            label_lists_.resize(s.label_lists);
          } else if constexpr (std::is_same_v<S, DeltaJournal::CountsChanged>) {
            meta_.node_count = s.nodes;
            meta_.rel_count = s.rels;
          } else if constexpr (std::is_same_v<S, DeltaJournal::SchemaAdded>) {
            schema_.mutations.erase(schema_.mutations.begin() + static_cast<std::ptrdiff_t>(s.length),
                                    schema_.mutations.end());
          }
        },
        *it);
  }
}

// --- journaled edits ------------------------------------------------------------

Result<> PagedGraph::put_node(std::uint64_t id, const NodeRecord& record) {
  // The exchange hands back what the delta held before, which is what roll_back restores. The step
  // is recorded after it succeeds, so a failed exchange leaves none.
  journal_.record(DeltaJournal::NodePut{id, QDB_TRY(nodes_.exchange(id, record))});
  return {};
}

Result<> PagedGraph::put_rel(std::uint64_t id, const RelRecord& record) {
  journal_.record(DeltaJournal::RelPut{id, QDB_TRY(rels_.exchange(id, record))});
  return {};
}

// Changes membership where the caller does not know the present state. The step's `counted` is the
// change in the member count: adding an id that is already in gives 0, adding a new one 1,
// removing a member -1.
Result<> PagedGraph::bitmap_set(BitmapFamily family, std::uint32_t token, std::uint64_t id, bool member) {
  TokenBitmaps& b = bitmaps(family);
  const bool now = QDB_TRY(b.contains(view_, token, id));
  // Taken before the set, which replaces it. An empty value means that the delta had no change for
  // this id, which differs from a recorded change to false.
  const std::optional<bool> prior = b.live_change(token, id);
  QDB_TRY(b.set(view_, token, id, member));
  const std::int64_t counted = now == member ? 0 : (member ? 1 : -1);
  journal_.record(DeltaJournal::BitmapChanged{static_cast<std::uint8_t>(family), token, id, prior, counted});
  return {};
}

// Skips the membership read, and so counts 1 or -1 unconditionally. The caller must know that the
// membership really changes; otherwise the token's count drifts from its members.
void PagedGraph::bitmap_set_unchecked(BitmapFamily family, std::uint32_t token, std::uint64_t id, bool member) {
  const std::optional<bool> prior = bitmaps(family).set_unchecked(token, id, member);
  journal_.record(DeltaJournal::BitmapChanged{static_cast<std::uint8_t>(family), token, id, prior, member ? 1 : -1});
}

// Keeps one bit per node id: id 130 is bit 2 of word 2. A set bit lets create_rel skip reading the
// node's record; a clear bit means not known, not dead, so losing one is harmless while a stale
// one is not.
void PagedGraph::note_live(std::uint64_t id, bool live) {
  const std::uint64_t word = id / 64;
  if (word >= known_live_.size()) {
    if (!live) return;
    // Grown geometrically over dense ids; an id far past them is not kept,
    // so a stray large id cannot make the set large.
    constexpr std::uint64_t kSlackWords = 1u << 14;
    // With an empty set, words up to 16384 are taken, that is ids up to 1,048,639; a higher id is
    // dropped and its record is read each time it is needed.
    if (word > 2 * known_live_.size() + kSlackWords) return;
    // Doubling keeps the copying low while ids rise one by one: at 100 words, id 6400 needs word
    // 100 and the set grows to 200 words.
    known_live_.resize(std::max<std::uint64_t>(word + 1, 2 * known_live_.size()), 0);
  }
  const std::uint64_t bit = std::uint64_t{1} << (id % 64);
  known_live_[word] = live ? known_live_[word] | bit : known_live_[word] & ~bit;
}

// Takes the new totals, not differences, and journals the old totals, so undoing a step is a plain
// assignment.
void PagedGraph::set_counts(std::uint64_t nodes, std::uint64_t rels) {
  journal_.record(DeltaJournal::CountsChanged{meta_.node_count, meta_.rel_count});
  meta_.node_count = nodes;
  meta_.rel_count = rels;
}

// --- checks ---------------------------------------------------------------------

Result<> PagedGraph::check_token(TokenKind kind, std::uint32_t id) const {
  // Token ids are places in the table, counted from 0: with three tokens defined, 0 to 2 pass.
  if (id >= dictionary_.tokens(kind).size()) return Unexpected(undefined(kind, id));
  return {};
}

Result<PagedGraph::NodeRecord> PagedGraph::live_node(std::uint64_t id) const {
  const NodeRecord r = QDB_TRY(read_node(id));
  // A deleted or retired slot still has a record, so the live flag decides, not whether something
  // can be read.
  if (!r.live()) return Unexpected(EngineError::node_not_found(id));
  return r;
}

Result<PagedGraph::RelRecord> PagedGraph::live_rel(std::uint64_t id) const {
  const RelRecord r = QDB_TRY(read_relationship(id));
  if (!r.live()) return Unexpected(EngineError::rel_not_found(id));
  return r;
}

// --- the mutations ------------------------------------------------------------------

Result<> PagedGraph::apply_one(const Mutation& m) {
  // Runs one mutation as a chain of type tests. It must be called inside run_journaled: an error
  // may come after some of the edits were made, and it is the caller's roll-back that removes
  // them.
  const SetTable& shapes = dictionary_.shapes();
  if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) return create_node(c->node.value);
  if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) {
    return create_rel(c->rel.value, c->type.value, c->start.value, c->end.value);
  }
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    QDB_TRY(live_node(s->node.value));
    QDB_TRY(check_token(TokenKind::PropKey, s->key.value));
    return node_props_.set(view_, shapes, blobs_, s->node.value, s->key.value, s->value, &journal_);
  }
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    QDB_TRY(live_rel(s->rel.value));
    QDB_TRY(check_token(TokenKind::PropKey, s->key.value));
    return rel_props_.set(view_, shapes, blobs_, s->rel.value, s->key.value, s->value, &journal_);
  }
  if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) return change_label(a->node.value, a->label.value, true);
  if (const auto* a = std::get_if<Mutation::RemoveLabel>(&m.op)) {
    return change_label(a->node.value, a->label.value, false);
  }
  if (const auto* r = std::get_if<Mutation::RemoveNodeProp>(&m.op)) {
    // The key is not checked: an undefined key is simply absent.
    QDB_TRY(live_node(r->node.value));
    return node_props_.remove(view_, shapes, blobs_, r->node.value, r->key.value, &journal_);
  }
  if (const auto* r = std::get_if<Mutation::RemoveRelProp>(&m.op)) {
    QDB_TRY(live_rel(r->rel.value));
    return rel_props_.remove(view_, shapes, blobs_, r->rel.value, r->key.value, &journal_);
  }
  if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) return delete_rel(d->rel.value);
  if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) return delete_node(d->node.value);
  if (const auto* d = std::get_if<Mutation::DefineLabel>(&m.op)) return define_token(TokenKind::Label, d->name);
  if (const auto* d = std::get_if<Mutation::DefineRelType>(&m.op)) return define_token(TokenKind::RelType, d->name);
  if (const auto* d = std::get_if<Mutation::DefinePropKey>(&m.op)) return define_token(TokenKind::PropKey, d->name);
  if (is_schema_variant(m)) {
    // The length before the push is where roll_back cuts the list.
    journal_.record(DeltaJournal::SchemaAdded{schema_.mutations.size()});
    schema_.mutations.push_back(m);
  }
  return {};  // an annotation changes nothing
}

Result<> PagedGraph::define_token(TokenKind kind, const std::string& name) {
  TokenTable& table = dictionary_.tokens(kind);
  // Names are unique within a kind; a label and a property key may share one, as each kind has its
  // own table.
  if (table.lookup(name)) return Unexpected(corrupt("token {} is defined twice", name));
  const std::uint64_t length = table.size();
  QDB_TRY(table.add(name));
  journal_.record(DeltaJournal::TokensAdded{kind, length});
  return {};
}

Result<> PagedGraph::create_node(std::uint64_t id, std::uint32_t label_set) {
  const NodeRecord r = QDB_TRY(read_node(id));
  if (r.live()) return Unexpected(corrupt("node {} is created twice", id));
  if ((r.flags & kRecordRetired) != 0) {
    return Unexpected(query_error("node slot {} is retired: its incarnations are spent", id));
  }
  // The incarnation already in the slot is carried over, so a reused id goes on from what the last
  // delete left there instead of starting again.
  QDB_TRY(put_node(id, NodeRecord{kRecordLive, r.incarnation, label_set, 0, 0}));
  // With no free slots recorded at all, the id cannot be among them, and the membership lookup is
  // spared. Otherwise the id must leave the free set, or it could be handed out while in use.
  if (QDB_TRY(token_count(BitmapFamily::FreeSlots, kFreeNodeSlots)) != 0) {
    QDB_TRY(bitmap_set(BitmapFamily::FreeSlots, kFreeNodeSlots, id, false));
  }
  set_counts(meta_.node_count + 1, meta_.rel_count);
  note_live(id, true);  // a roll-back clears it with the put
  return {};
}

Result<std::uint32_t> PagedGraph::intern_label_set(const TokenSet& labels) {
  LabelSetTable& sets = dictionary_.label_sets();
  const std::uint64_t sets_before = sets.size();
  const std::uint64_t lists_before = label_lists_.size();
  const std::uint32_t id = QDB_TRY(sets.intern(labels));
  // Fills the mirror up to the id, not just with the one set: with 4 lists and id 6, sets 4, 5 and
  // 6 are appended. An id below the present length appends nothing.
  for (std::uint64_t i = label_lists_.size(); i <= id; ++i) {
    label_lists_.push_back(sets.set(static_cast<std::uint32_t>(i)));
  }
  if (sets.size() != sets_before || label_lists_.size() != lists_before) {
    journal_.record(DeltaJournal::SetsAdded{sets_before, lists_before});
  }
  return id;
}

Result<> PagedGraph::change_label(std::uint64_t node, std::uint32_t label, bool add) {
  QDB_TRY(check_token(TokenKind::Label, label));
  NodeRecord r = QDB_TRY(live_node(node));
  LabelSetTable& sets = dictionary_.label_sets();
  if (r.label_set >= sets.size()) return Unexpected(corrupt("node {} names unknown label set {}", node, r.label_set));
  const TokenSet& old = sets.set(r.label_set);
  const auto at = std::lower_bound(old.begin(), old.end(), label);
  const bool present = at != old.end() && *at == label;
  // Returning here is also what makes the unchecked bitmap change below correct: past this point
  // the membership is known to flip.
  if (present == add) return {};  // no new set, no put, no bitmap change
  // A copy, because `old` refers into the set table, which interning may grow. The insertion keeps
  // the list sorted, as the binary search needs: 7 added to {2, 5, 9} goes in at offset 2 and
  // gives {2, 5, 7, 9}.
  TokenSet list = old;
  if (add) {
    list.insert(list.begin() + (at - old.begin()), label);
  } else {
    list.erase(list.begin() + (at - old.begin()));
  }
  r.label_set = QDB_TRY(intern_label_set(list));
  QDB_TRY(put_node(node, r));
  bitmap_set_unchecked(BitmapFamily::Label, label, node, add);
  return {};
}

Result<> PagedGraph::create_rel(std::uint64_t id, std::uint32_t type, std::uint64_t start, std::uint64_t end,
                                bool ends_asked_for) {
  // The two nodes' records and lists lie far apart in memory: asked for
  // together up front, their misses overlap rather than queue. Over a large
  // graph even the record directory's slots and the known-live words miss:
  // those need no load to be found, so they go with the heads of the ends'
  // appended entries, and the records' groups are asked for after them.
  if (!ends_asked_for) {
    prefetch_rel_slots(start, end);
    prefetch_rel_ends(start, end);
  }
  QDB_TRY(check_token(TokenKind::RelType, type));
  const RelRecord r = QDB_TRY(rels_.read_below(view_, id, QDB_TRY(published_rel_end())));
  if (r.live()) return Unexpected(corrupt("relationship {} is created twice", id));
  if ((r.flags & kRecordRetired) != 0) {
    return Unexpected(query_error("relationship slot {} is retired: its incarnations are spent", id));
  }
  if (meta_.rel_count < kMaxDegree) {
    // No degree can reach 2^32 - 1 while fewer relationships exist, so the
    // ends' records need not be read: a known-live end is not even decoded.
    for (const std::uint64_t node : {start, end}) {
      if (known_live(node)) continue;
      QDB_TRY(live_node(node));
      note_live(node, true);
    }
    // A relationship from a node to itself records two steps for that node, one per direction, and
    // relies on being undone in reverse.
    journal_.record(DeltaJournal::NodePut{start, nodes_.add_degrees(start, 1, 0)});
    journal_.record(DeltaJournal::NodePut{end, nodes_.add_degrees(end, 0, 1)});
  } else {
    NodeRecord s = QDB_TRY(live_node(start));
    // Tested before the increment, which would otherwise wrap the degree to 0.
    if (s.out_degree == kMaxDegree) return Unexpected(query_error("node {} has more than 2^32 relationships", start));
    ++s.out_degree;
    QDB_TRY(put_node(start, s));
    // Read after the put: a relationship to itself sees its raised out-degree.
    NodeRecord e = QDB_TRY(live_node(end));
    if (e.in_degree == kMaxDegree) return Unexpected(query_error("node {} has more than 2^32 relationships", end));
    ++e.in_degree;
    QDB_TRY(put_node(end, e));
  }
  QDB_TRY(put_rel(id, RelRecord{kRecordLive, r.incarnation, type, start, end}));
  // The relationship is new (checked above), so neither list holds it yet.
  adjacency_.add_relationship(id, type, start, end, &journal_);
  // A dead slot's id is in no type's bitmap, since delete_rel takes it out, so the count may rise
  // unchecked.
  bitmap_set_unchecked(BitmapFamily::Type, type, id, true);
  if (QDB_TRY(token_count(BitmapFamily::FreeSlots, kFreeRelSlots)) != 0) {
    QDB_TRY(bitmap_set(BitmapFamily::FreeSlots, kFreeRelSlots, id, false));
  }
  set_counts(meta_.node_count, meta_.rel_count + 1);
  return {};
}

// Answers from a cached value, as create_rel asks once per relationship. The value holds for one
// published generation and one record store; a change of either has it read again.
Result<std::uint64_t> PagedGraph::published_rel_end() {
  PublishedEnd& p = published_rel_end_;
  const std::shared_ptr<const PublishedGeneration>& now = view_.generation;
  // When neither pointer is ordered before the other by owner, both share one owner, hence one
  // generation; a bare address could be reused by a later one. Two empty pointers also compare
  // equal, so `known` is needed to tell a filled cache from a fresh one.
  const bool same = p.known && p.store == rels_.store_id() && !p.generation.owner_before(now) &&
                    !now.owner_before(p.generation);
  if (!same) {
    p.end = QDB_TRY(rels_.published_end(view_));
    p.generation = now;
    p.store = rels_.store_id();
    p.known = true;
  }
  return p.end;
}

Result<> PagedGraph::delete_rel(std::uint64_t id, std::optional<std::uint64_t> deleted_node) {
  const RelRecord r = QDB_TRY(live_rel(id));
  const std::uint64_t start = r.source, end = r.target;
  // An empty `deleted_node` differs from every id, so a plain delete edits both lists. When
  // delete_node passes its node, that side is left for it to clear; for a loop, both sides are.
  if (start != deleted_node) {
    QDB_TRY(adjacency_.remove_entry(view_, adjacency_stores_, start, AdjacencyEntry{kOutgoing, r.rel_type, end, id},
                                    &journal_));
  }
  if (end != deleted_node) {
    QDB_TRY(adjacency_.remove_entry(view_, adjacency_stores_, end, AdjacencyEntry{kIncoming, r.rel_type, start, id},
                                    &journal_));
  }
  NodeRecord s = QDB_TRY(read_node(start));
  if (s.out_degree == 0) return Unexpected(corrupt("node {} degree underflow", start));
  --s.out_degree;
  QDB_TRY(put_node(start, s));
  // Read after the first put, so that a loop sees its lowered out-degree: from out 1, in 1 the
  // puts write 0, 1 and then 0, 0. Read earlier, the second put would bring the out-degree back to
  // 1.
  NodeRecord e = QDB_TRY(read_node(end));
  if (e.in_degree == 0) return Unexpected(corrupt("node {} degree underflow", end));
  --e.in_degree;
  QDB_TRY(put_node(end, e));
  bitmap_set_unchecked(BitmapFamily::Type, r.rel_type, id, false);
  // create_rel does not clear properties, so any left here would show up on the next relationship
  // given this id.
  QDB_TRY(rel_props_.clear(view_, dictionary_.shapes(), blobs_, id, &journal_));
  const SpentIncarnation spent = spend_incarnation(r.incarnation);
  // The record stays in the slot without being live. create_rel reads it again when the id is
  // reused: it refuses a retired slot and otherwise takes over the incarnation.
  QDB_TRY(put_rel(id, RelRecord{spent.flags, spent.incarnation, r.rel_type, start, end}));
  set_counts(meta_.node_count, meta_.rel_count - 1);
  if (free_ids_on_delete_) QDB_TRY(bitmap_set(BitmapFamily::FreeSlots, kFreeRelSlots, id, true));
  return {};
}

Result<> PagedGraph::delete_node(std::uint64_t id) {
  QDB_TRY(live_node(id));
  std::vector<std::uint64_t> rels;
  {
    // The ids are copied out before any delete, since delete_rel edits the neighbours' lists in
    // the same delta and the reference is not to be relied on meanwhile.
    const AdjacencyList& list = *QDB_TRY(adjacency_.list_for_edit(view_, adjacency_stores_, id, &journal_));
    rels.reserve(list.size());
    for (const AdjacencyEntry& e : list) rels.push_back(e.rel);
  }
  // Sorting brings the two entries of a loop together: 7, 3, 7 becomes 3, 7. A second delete of 7
  // would fail as not found and so refuse the whole mutation.
  std::sort(rels.begin(), rels.end());
  rels.erase(std::unique(rels.begin(), rels.end()), rels.end());  // a loop is listed once per direction
  // The node's own list is cleared once at the end rather than entry by entry,
  // which would move a hub's whole list once per relationship.
  for (const std::uint64_t rel : rels) QDB_TRY(delete_rel(rel, id));
  const NodeRecord r = QDB_TRY(read_node(id));
  if (r.label_set < label_lists_.size()) {
    for (const std::uint32_t label : label_lists_[r.label_set]) {
      bitmap_set_unchecked(BitmapFamily::Label, label, id, false);
    }
  }
  QDB_TRY(node_props_.clear(view_, dictionary_.shapes(), blobs_, id, &journal_));
  const SpentIncarnation spent = spend_incarnation(r.incarnation);
  QDB_TRY(put_node(id, NodeRecord{spent.flags, spent.incarnation, 0, 0, 0}));
  // Must go with the put: create_rel trusts this bit without reading the record, and would accept
  // the deleted node as an end.
  note_live(id, false);
  adjacency_.clear_list(id, &journal_);
  // The relationship count is passed on unchanged because each delete_rel above has already
  // lowered it.
  set_counts(meta_.node_count - 1, meta_.rel_count);
  if (free_ids_on_delete_) QDB_TRY(bitmap_set(BitmapFamily::FreeSlots, kFreeNodeSlots, id, true));
  return {};
}

}  // namespace qdb
