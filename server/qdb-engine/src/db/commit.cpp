// Committing a unit of work: the existence and node-key checks over the
// nodes the unit touched, the reduction of the unit to its net effect, and
// its persistence as one commit-log frame.
#include "db/change_feed.h"
#include "db/commit.h"
#include "db/contents.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "db/database.h"
#include "db/key_tuples.h"
#include "store/label_source.h"
#include "paged/paged_graph.h"
#include "util/hash.h"
#include "util/u64_map.h"

namespace qdb {
namespace {

// (owner kind, key, id) of a property write.
struct PropIdentity {
  std::uint64_t id = 0;
  std::uint32_t key = 0;
  OwnerKind kind = OwnerKind::Node;
  bool operator==(const PropIdentity&) const = default;
};

struct PropIdentityHash {
  std::size_t operator()(const PropIdentity& p) const {
    std::uint64_t h = (p.id ^ (std::uint64_t{p.key} << 1 | static_cast<std::uint64_t>(p.kind)) * 0xff51afd7ed558ccdull);
    h = (h ^ (h >> 33)) * 0xc4ceb9fe1a85ec53ull;
    return static_cast<std::size_t>(h ^ (h >> 33));
  }
};

// The kept write of each property, with the property's state before the
// unit once the undo entries have told it.
struct Kept {
  bool before_known = false;
  const Value* before = nullptr;  // null: the property did not exist
};

// Property identities to their kept write: open addressing over a
// power-of-two table grown at half full. A unit that writes a million
// properties allocates a few tables, not a node per property.
class KeptWrites {
 public:
  // The identity's entry, added when absent; second tells whether it was.
  std::pair<Kept*, bool> try_emplace(const PropIdentity& id) {
    if (2 * (size_ + 1) > slots_.size()) grow();
    Slot& s = probe(id);
    if (s.used) return {&s.kept, false};
    s = Slot{id, Kept{}, true};
    ++size_;
    return {&s.kept, true};
  }
  Kept* find(const PropIdentity& id) {
    if (slots_.empty()) return nullptr;
    Slot& s = probe(id);
    return s.used ? &s.kept : nullptr;
  }
  std::size_t size() const { return size_; }
  // Room for n identities without growing: a load's unit of ten thousand
  // writes then fills one table instead of rehashing through nine.
  void reserve(std::size_t n) {
    std::size_t slots = 64;
    while (slots < 2 * (n + 1)) slots *= 2;
    if (slots > slots_.size() && size_ == 0) slots_.assign(slots, Slot{});
  }

 private:
  struct Slot {
    PropIdentity id;
    Kept kept;
    bool used = false;
  };
  Slot& probe(const PropIdentity& id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = PropIdentityHash{}(id) & mask;; i = (i + 1) & mask) {
      if (!slots_[i].used || slots_[i].id == id) return slots_[i];
    }
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : 2 * old.size(), Slot{});
    for (const Slot& s : old) {
      if (s.used) probe(s.id) = s;
    }
  }
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// The elements a unit deleted, by kind.
struct Deleted {
  U64Map<bool> nodes;
  U64Map<bool> rels;
  void insert(OwnerKind kind, std::uint64_t id) { (kind == OwnerKind::Node ? nodes : rels).try_emplace(id); }
  bool contains(OwnerKind kind, std::uint64_t id) const {
    return (kind == OwnerKind::Node ? nodes : rels).contains(id);
  }
  bool empty() const { return nodes.empty() && rels.empty(); }
};

std::optional<PropIdentity> prop_identity(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return PropIdentity{s->node.value, s->key.value};
  if (const auto* s = std::get_if<Mutation::RemoveNodeProp>(&m.op)) return PropIdentity{s->node.value, s->key.value};
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
    return PropIdentity{s->rel.value, s->key.value, OwnerKind::Rel};
  }
  if (const auto* s = std::get_if<Mutation::RemoveRelProp>(&m.op)) {
    return PropIdentity{s->rel.value, s->key.value, OwnerKind::Rel};
  }
  return std::nullopt;
}

// The value a property write leaves; null for a removal.
const Value* written_value(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return &s->value;
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return &s->value;
  return nullptr;
}

// The net effect of a unit that deletes nothing and writes each property at
// most once, with every element's writes together and the elements of each
// kind in rising id order: a load's unit, which creates its elements in
// order and sets their properties with them. Its inverse entries then name
// the written properties one for one, in the same order, and nothing is
// dropped unless a write restores the old value. Checked in two passes
// without a table; none when the unit is not of this form or drops a write.
std::optional<NetEffect> net_effect_in_order(std::span<const Mutation> pending, std::span<const UndoEntry> undo) {
  // Keys written so far to the current element of each kind; past this many
  // the general walk takes over rather than scan ever longer lists.
  constexpr std::size_t kRunKeys = 32;
  struct Run {
    bool started = false;
    std::uint64_t id = 0;
    std::array<std::uint32_t, kRunKeys> keys{};
    std::size_t count = 0;
  };
  std::array<Run, 2> runs;
  for (const Mutation& m : pending) {
    if (m.is<Mutation::DeleteNode>() || m.is<Mutation::DeleteRel>()) return std::nullopt;
    const auto id = prop_identity(m);
    if (!id) continue;
    Run& run = runs[id->kind == OwnerKind::Node ? 0 : 1];
    if (!run.started || id->id > run.id) {
      run.started = true;
      run.id = id->id;
      run.count = 0;
    } else if (id->id != run.id) {
      return std::nullopt;
    } else if (const std::uint32_t* end = run.keys.data() + run.count;
               run.count == kRunKeys || std::find(static_cast<const std::uint32_t*>(run.keys.data()), end, id->key) != end) {
      return std::nullopt;
    }
    run.keys[run.count++] = id->key;
  }
  // The inverse entries, zipped with the writes.
  std::size_t u = 0;
  for (const Mutation& m : pending) {
    const auto id = prop_identity(m);
    if (!id) continue;
    const UndoEntry::Inverse* inv = nullptr;
    std::optional<PropIdentity> inv_id;
    for (; u < undo.size(); ++u) {
      inv = std::get_if<UndoEntry::Inverse>(&undo[u].v);
      if (inv != nullptr && (inv_id = prop_identity(inv->mutation))) break;
    }
    if (u == undo.size() || *inv_id != *id) return std::nullopt;
    ++u;
    const Value* before = written_value(inv->mutation);
    const Value* now = written_value(m);
    if (before == nullptr ? now == nullptr : now != nullptr && *before == *now) return std::nullopt;
  }
  for (; u < undo.size(); ++u) {
    const auto* inv = std::get_if<UndoEntry::Inverse>(&undo[u].v);
    if (inv != nullptr && prop_identity(inv->mutation)) return std::nullopt;
  }
  NetEffect out;
  out.whole = true;
  return out;
}

}  // namespace

NetEffect net_effect(std::span<const Mutation> pending, std::span<const UndoEntry> undo,
                     std::span<const RelId> deleted_rels) {
  NetEffect out;
  if (pending.empty()) return out;
  if (deleted_rels.empty()) {
    if (auto in_order = net_effect_in_order(pending, undo)) return std::move(*in_order);
  }

  KeptWrites kept_writes;
  kept_writes.reserve(static_cast<std::size_t>(
      std::count_if(pending.begin(), pending.end(), [](const Mutation& m) { return prop_identity(m).has_value(); })));
  Deleted deleted;
  for (RelId r : deleted_rels) deleted.insert(OwnerKind::Rel, r.value);

  // Backward: the last write of a property is kept, and none of an element
  // deleted later in the unit.
  std::vector<bool> keep(pending.size(), true);
  for (std::size_t i = pending.size(); i-- > 0;) {
    const Mutation& m = pending[i];
    if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
      deleted.insert(OwnerKind::Node, d->node.value);
    } else if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
      deleted.insert(OwnerKind::Rel, d->rel.value);
    } else if (const auto id = prop_identity(m)) {
      if ((!deleted.empty() && deleted.contains(id->kind, id->id)) || !kept_writes.try_emplace(*id).second) {
        keep[i] = false;
      }
    }
  }

  // The first inverse entry of a property holds its state before the unit.
  // The walk stops once every kept write knows it.
  std::size_t unknown = kept_writes.size();
  for (std::size_t i = 0; i < undo.size() && unknown != 0; ++i) {
    const auto* inv = std::get_if<UndoEntry::Inverse>(&undo[i].v);
    if (inv == nullptr) continue;
    const auto id = prop_identity(inv->mutation);
    if (!id) continue;
    Kept* k = kept_writes.find(*id);
    if (k == nullptr || k->before_known) continue;
    *k = Kept{true, written_value(inv->mutation)};
    --unknown;
  }

  // A write that restores the state before the unit is dropped too.
  bool dropped = false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!keep[i]) {
      dropped = true;
      continue;
    }
    const Mutation& m = pending[i];
    if (const auto id = prop_identity(m)) {
      const Kept& k = *kept_writes.find(*id);
      const Value* now = written_value(m);
      if (k.before_known && (k.before == nullptr ? now == nullptr : now != nullptr && *k.before == *now)) {
        out.unchanged.push_back(PropertyKey{ElementRef{id->kind, id->id}, PropKeyId(id->key)});
        keep[i] = false;
        dropped = true;
      }
    }
  }
  // A load's unit keeps everything: its tens of thousands of mutations are
  // then taken as they are rather than copied.
  if (!dropped) {
    out.whole = true;
    return out;
  }
  out.mutations.reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (keep[i]) out.mutations.push_back(pending[i]);
  }
  return out;
}

Result<> Database::check_commit_constraints() {
  const auto& existence = c_->constraints_.existence();
  const auto& node_keys = c_->constraints_.node_key();
  if (c_->nodes_to_check_.empty() || (existence.empty() && node_keys.empty())) return {};

  // One set of key tuples per node key: the touched nodes' tuples, each
  // with its node. Every other node of the label is then looked up in it
  // once, instead of comparing each touched node with the whole label.
  struct KeyCheck {
    const CompositeIndexKey* key = nullptr;
    std::unordered_map<KeyTuple, NodeId, KeyTupleHash, KeyTupleEq> tuples;
  };
  std::vector<KeyCheck> checks;
  checks.reserve(node_keys.size());
  for (const CompositeIndexKey& k : node_keys) checks.push_back(KeyCheck{&k, {}});

  // Sorted, so that the same unit reports the same violation every time.
  const std::span<const NodeId> touched = c_->nodes_to_check_.settled();
  std::vector<LabelId> labels;
  for (NodeId n : touched) {
    {
      auto rec = c_->graph_.node_record(n);
      if (!rec) {
        if (rec.error().kind() == EngineError::Kind::NodeNotFound) continue;  // deleted later in the unit
        return Unexpected(std::move(rec.error()));
      }
      labels.assign(rec->labels().begin(), rec->labels().end());
    }
    std::sort(labels.begin(), labels.end());
    if (labels.empty()) continue;
    const auto carries = [&](LabelId l) { return std::binary_search(labels.begin(), labels.end(), l); };

    std::optional<std::vector<PropKeyId>> paged_keys;
    for (const LabelPropKey& e : existence) {
      if (!carries(e.label)) continue;
      bool has = false;
      if (c_->paged_ != nullptr) {
        // A key list that cannot be read is a storage error, not a missing
        // property: the node may well hold it.
        if (!paged_keys) paged_keys = QDB_TRY(read_prop_keys(OwnerKind::Node, n.value));
        has = std::find(paged_keys->begin(), paged_keys->end(), e.prop) != paged_keys->end();
      } else {
        has = c_->property_store_->contains_key(OwnerKind::Node, n.value, e.prop);
      }
      if (!has) {
        return Unexpected(constraint_error("node {} with label :{} must have property `{}` (existence constraint)",
                                           n.value, label_name(e.label), prop_key_name(e.prop)));
      }
    }

    for (KeyCheck& c : checks) {
      if (!carries(c.key->label)) continue;
      KeyTuple tuple;
      tuple.reserve(c.key->props.size());
      for (PropKeyId k : c.key->props) {
        std::optional<Value> v = QDB_TRY(read_node_property(n, k));
        if (!v) {
          return Unexpected(constraint_error("node {} with label :{} must have property `{}` (node key)", n.value,
                                             label_name(c.key->label), prop_key_name(k)));
        }
        tuple.push_back(std::move(*v));
      }
      if (!c.tuples.try_emplace(std::move(tuple), n).second) {
        return Unexpected(
            constraint_error("another :{} node already has the same node-key tuple", label_name(c.key->label)));
      }
    }
  }

  const LabelSource source{c_->paged_, c_->paged_ == nullptr ? &c_->label_index_ : nullptr};
  for (const KeyCheck& c : checks) {
    if (c.tuples.empty()) continue;
    // A paged scan cut short by a read error notes it for the guard, which
    // runs again before anything reaches the log.
    std::unique_ptr<NodeIdIter> it = label_scan(source, c.key->label);
    KeyTuple tuple;
    NodeId m;
    while (it->next(m)) {
      // A touched node's tuple is in the set already.
      if (c_->nodes_to_check_.contains(m)) continue;
      if (auto rec = c_->graph_.node_record(m); !rec) {
        if (rec.error().kind() == EngineError::Kind::NodeNotFound) continue;
        return Unexpected(std::move(rec.error()));
      }
      tuple.clear();
      for (PropKeyId k : c.key->props) {
        std::optional<Value> v = QDB_TRY(read_node_property(m, k));
        if (!v) break;
        tuple.push_back(std::move(*v));
      }
      if (tuple.size() != c.key->props.size()) continue;
      if (c.tuples.contains(tuple)) {
        return Unexpected(
            constraint_error("another :{} node already has the same node-key tuple", label_name(c.key->label)));
      }
    }
  }
  return {};
}

Result<CommitOutcome> Database::persist_commit(EncodedFrame* ahead) {
  if (c_->pending_.empty()) return CommitOutcome{};
  const std::span<const UndoEntry> unit_undo =
      std::span<const UndoEntry>(c_->undo_log_).subspan(std::min<std::size_t>(c_->unit_mark_.undo_len, c_->undo_log_.size()));
  NetEffect effect;
  if (c_->unit_open_ && c_->unit_writes_fresh_) {
    effect.whole = true;
  } else {
    effect = net_effect(c_->pending_, unit_undo, c_->deleted_rels_);
  }
  std::vector<Mutation>& net = effect.whole ? c_->pending_ : effect.mutations;
  // The hybrid store staged every write; those that restored the old state
  // go, so the key directory keeps the record it had.
  if (options_.engine == StorageEngine::Hybrid) {
    for (const PropertyKey& k : effect.unchanged) c_->property_store_->unstage_entry(k);
  }

  CommitOutcome out;
  if ((on_commit_capture || c_->change_feed_) && !net.empty()) {
    // The before parts come from the undo entries: the old values are gone
    // from the stores by now.
    CommitCapture cap;
    // Most units write a few properties: a scan of those noted so far costs
    // less than a hashed set with a node per entry, which takes over past
    // kScanned.
    constexpr std::size_t kScanned = 16;
    std::vector<PropIdentity> noted_few;
    std::unordered_set<PropIdentity, PropIdentityHash> noted;
    const auto first_time = [&](const PropIdentity& id) {
      if (noted.empty()) {
        if (std::find(noted_few.begin(), noted_few.end(), id) != noted_few.end()) return false;
        if (noted_few.size() < kScanned) {
          noted_few.push_back(id);
          return true;
        }
        noted.insert(noted_few.begin(), noted_few.end());
      }
      return noted.insert(id).second;
    };
    for (const UndoEntry& e : unit_undo) {
      if (const auto* inv = std::get_if<UndoEntry::Inverse>(&e.v)) {
        const auto id = prop_identity(inv->mutation);
        if (!id || !first_time(*id)) continue;
        const Value* old = written_value(inv->mutation);
        cap.before_values.push_back({id->kind, PropKeyId(id->key), id->id,
                                     old == nullptr ? std::nullopt : std::optional<Value>(*old)});
      } else if (const auto* nd = std::get_if<UndoEntry::NodeDeleted>(&e.v)) {
        for (const DeletedRelEntry& r : nd->rels) {
          cap.deleted_rel_rows.push_back({r.rel, r.start, r.end, r.type, {}});
          for (const PropertyEntry& p : r.properties) cap.deleted_rel_rows.back().props.emplace_back(p.key, p.value);
        }
        cap.deleted_node_rows.push_back({nd->labels, nd->node, {}});
        for (const PropertyEntry& p : nd->properties) cap.deleted_node_rows.back().props.emplace_back(p.key, p.value);
      } else if (const auto* rd = std::get_if<UndoEntry::RelDeleted>(&e.v)) {
        cap.deleted_rel_rows.push_back({rd->rel.rel, rd->rel.start, rd->rel.end, rd->rel.type, {}});
        for (const PropertyEntry& p : rd->rel.properties) cap.deleted_rel_rows.back().props.emplace_back(p.key, p.value);
      }
    }
    stream_seam().capture_changes(net, cap);
    cap.commit_user = c_->commit_user_;
    cap.commit_metadata = c_->commit_metadata_;
    // The mutations join the capture once the log and the stores are done
    // with them (at the end), moved rather than copied.
    out.capture.emplace(std::vector<Mutation>(), std::move(cap));
  }

  if (c_->commit_log_ != nullptr) {
    // Up to here nothing is written: an error leaves the unit to the
    // caller's rollback, and the commit has failed.
    if (options_.engine == StorageEngine::Hybrid) QDB_TRY(c_->property_store_->check_install(net));
    // A batch of a statement that settles the sync before it returns lets
    // the sync run beside the next batch, unless something outside the
    // database's lock hears of the commit now: a change feed, a capture, a
    // replica.
    const bool sync_behind = in_batch_unit_ && settling_statements_ > 0 && c_->paged_ != nullptr &&
                             !on_commit_capture && !c_->change_feed_ && !settings_.replication_enabled;
    // A frame encoded ahead holds the unit's whole list, which is net only
    // when the unit is taken whole.
    const std::vector<MutationLoc> locs =
        QDB_TRY(ahead != nullptr && effect.whole && ahead->count == net.size()
                    ? c_->commit_log_->append_frame(std::move(*ahead), sync_behind)
                    : c_->commit_log_->append(net, sync_behind));
    synced_behind_ = synced_behind_ || sync_behind;
    // From here the frame is in the log (durable under sync durability) and
    // comes back at the next open, so the commit stands: a later failure
    // trips the storage guard instead of reporting a commit as failed that
    // a restart would bring back.
    if (!net.empty()) {
      out.appended = true;
      out.lsn = c_->commit_log_->next_lsn() - 1;
      if (c_->paged_ != nullptr) c_->paged_->raise_watermark(out.lsn);
    }
    if (options_.engine == StorageEngine::Hybrid) {
      if (auto installed = c_->property_store_->install_commit(net, locs); !installed) guard_.mark_failed();
    }
  }
  if (out.capture) out.capture->first = std::move(net);
  c_->pending_.clear();
  return out;
}

void Database::release_unit_values(std::vector<UndoEntry>& undo) {
  if (!c_->interner_.enabled()) return;
  const auto release_props = [&](std::vector<PropertyEntry>& props) {
    for (PropertyEntry& p : props) c_->interner_.release_interned_value(std::move(p.value));
  };
  for (UndoEntry& e : undo) {
    if (auto* inv = std::get_if<UndoEntry::Inverse>(&e.v)) {
      if (auto* s = std::get_if<Mutation::SetNodeProp>(&inv->mutation.op)) {
        c_->interner_.release_interned_value(std::move(s->value));
      } else if (auto* s = std::get_if<Mutation::SetRelProp>(&inv->mutation.op)) {
        c_->interner_.release_interned_value(std::move(s->value));
      }
    } else if (auto* nd = std::get_if<UndoEntry::NodeDeleted>(&e.v)) {
      release_props(nd->properties);
      for (DeletedRelEntry& r : nd->rels) release_props(r.properties);
    } else if (auto* rd = std::get_if<UndoEntry::RelDeleted>(&e.v)) {
      release_props(rd->rel.properties);
    }
  }
}

Result<> Database::check_replication_enabled() const {
  if (settings_.replication_enabled) return {};
  return Unexpected(
      EngineError::forbidden("replication to other instances is off on this instance; set QDB_REPLICATION=on"));
}

}  // namespace qdb
