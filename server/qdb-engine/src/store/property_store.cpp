/*
 * Keeps property values in one of two forms: a table in memory, or the locations of Set records in
 * the commit log, with a cache, fallback values and staged changes around them. In the hybrid form
 * a unit's writes wait in staged_, where read_value looks first, until install_commit carries the
 * outcome into keydir_. Committed reads try fallback_, then find the location, then ask the cache,
 * and last read the log record. live_bytes_ follows the locations: new per-segment totals are
 * checked before either changes. In the resident form writes reach resident_ at once, and
 * install_commit applies the mutations to it again.
 */
#include "store/property_store.h"

#include <algorithm>
#include <limits>
#include <set>

namespace qdb {

namespace {

PropertyKey node_key(NodeId n, PropKeyId k) { return make_key(OwnerKind::Node, n.value, k); }
PropertyKey rel_key(RelId r, PropKeyId k) { return make_key(OwnerKind::Rel, r.value, k); }

// The key a property mutation writes or removes, if it is one.
std::optional<PropertyKey> set_key_of(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return node_key(s->node, s->key);
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return rel_key(s->rel, s->key);
  return std::nullopt;
}

// Non-null for exactly the mutations that set_key_of gives a key for, so callers test the key and
// then dereference this without a second check. The pointer leads into m and lasts no longer than
// m does.
const Value* set_value_of(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return &s->value;
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return &s->value;
  return nullptr;
}

std::optional<PropertyKey> removal_key_of(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::RemoveNodeProp>(&m.op)) return node_key(s->node, s->key);
  if (const auto* s = std::get_if<Mutation::RemoveRelProp>(&m.op)) return rel_key(s->rel, s->key);
  return std::nullopt;
}

std::optional<ElementRef> deleted_owner_of(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::DeleteNode>(&m.op)) return ElementRef::node(s->node);
  if (const auto* s = std::get_if<Mutation::DeleteRel>(&m.op)) return ElementRef::rel(s->rel);
  return std::nullopt;
}

// The fallback keys of one owner.
template <class F>
void for_each_fallback_key(const std::map<PropertyKey, Value>& fallback, OwnerKind kind, std::uint64_t id, F&& f) {
  const ElementRef owner{kind, id};
  // The map orders keys by owner and then by property id, so an owner's entries form one run that
  // starts at or after id 0. f must not erase from the map, as the loop still steps on from the
  // entry it was given; the callers here only collect keys.
  for (auto it = fallback.lower_bound(PropertyKey{owner, PropKeyId(0)});
       it != fallback.end() && it->first.owner == owner; ++it) {
    f(it->first);
  }
}

}  // namespace

// Both tables are built in either form. Whether log_dir_ holds a value decides which one is used,
// and nothing changes log_dir_ afterwards.
PropertyStore::PropertyStore(std::optional<std::string> log_dir, std::uint64_t cache_capacity, bool shapes)
    : cache_(cache_capacity), log_dir_(std::move(log_dir)), resident_(shapes), keydir_(shapes) {}

// --- staging ---------------------------------------------------------------

void PropertyStore::stage(const ElementRef& owner, PropKeyId key, std::optional<Value> value) {
  // An owner's list is kept sorted by key with one entry per key, which the binary searches in
  // unstage and staged_entry depend on. An empty optional is a staged removal, not a missing
  // entry.
  StagedList& list = staged_[owner];
  const auto it = std::ranges::lower_bound(list, key, {}, &StagedList::value_type::first);
  // Staging a key again replaces its entry, so the last change of the unit wins and staged_count_
  // stays put: set 5, then remove 5, leaves one entry, the removal.
  if (it != list.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  list.insert(it, {key, std::move(value)});
  ++staged_count_;
}

void PropertyStore::unstage(const PropertyKey& key) {
  // staged_count_ is the number of entries over all owners, so zero spares the hash lookup. It
  // must move together with the lists, or staged entries would be overlooked here and in the
  // reads.
  if (staged_count_ == 0) return;
  const auto owner = staged_.find(key.owner);
  if (owner == staged_.end()) return;
  StagedList& list = owner->second;
  const auto it = std::ranges::lower_bound(list, key.prop, {}, &StagedList::value_type::first);
  if (it == list.end() || it->first != key.prop) return;
  list.erase(it);
  --staged_count_;
  // An emptied list goes with its owner. This invalidates iterators into staged_ and the list, so
  // callers walking them must copy the keys first.
  if (list.empty()) staged_.erase(owner);
}

// Has three outcomes: null when the unit staged nothing for the key, a pointer to an empty
// optional for a staged removal, and a pointer to a value for a staged write. The pointer holds
// only until staged_ next changes.
const std::optional<Value>* PropertyStore::staged_entry(const PropertyKey& key) const {
  if (staged_count_ == 0) return nullptr;
  const auto owner = staged_.find(key.owner);
  if (owner == staged_.end()) return nullptr;
  const StagedList& list = owner->second;
  const auto it = std::ranges::lower_bound(list, key.prop, {}, &StagedList::value_type::first);
  if (it == list.end() || it->first != key.prop) return nullptr;
  return &it->second;
}

// --- unit-time writes ------------------------------------------------------

Result<> PropertyStore::set_node_prop(NodeId node, PropKeyId key, Value value) {
  if (is_hybrid()) {
    stage(ElementRef::node(node), key, std::move(value));
    return {};
  }
  // The table hands back the value it replaced, which is dropped here; set_resident is the way to
  // keep it.
  QDB_TRY(resident_.set(OwnerKind::Node, node.value, key, std::move(value)));
  return {};
}

Result<> PropertyStore::set_rel_prop(RelId rel, PropKeyId key, Value value) {
  if (is_hybrid()) {
    stage(ElementRef::rel(rel), key, std::move(value));
    return {};
  }
  QDB_TRY(resident_.set(OwnerKind::Rel, rel.value, key, std::move(value)));
  return {};
}

void PropertyStore::remove_node_prop(NodeId node, PropKeyId key) {
  if (is_hybrid()) return stage(ElementRef::node(node), key, std::nullopt);
  resident_.remove(OwnerKind::Node, node.value, key);
}

void PropertyStore::remove_rel_prop(RelId rel, PropKeyId key) {
  if (is_hybrid()) return stage(ElementRef::rel(rel), key, std::nullopt);
  resident_.remove(OwnerKind::Rel, rel.value, key);
}

void PropertyStore::delete_owner(OwnerKind kind, std::uint64_t id) {
  if (!is_hybrid()) {
    for (const PropertyKey& k : resident_.owner_keys(kind, id)) resident_.remove(kind, id, k.prop);
    return;
  }
  // The keys are gathered from the directory, the fallback values and the staged entries. The
  // staged ones matter for a property first set in this unit: without a removal over it,
  // read_value would still find it after the delete. Committed state stays as it is until
  // install_commit.
  std::set<PropKeyId> keys;
  for (const PropertyKey& k : keydir_.owner_keys(kind, id)) keys.insert(k.prop);
  for_each_fallback_key(fallback_, kind, id, [&](const PropertyKey& k) { keys.insert(k.prop); });
  if (const auto it = staged_.find(ElementRef{kind, id}); it != staged_.end()) {
    for (const auto& [k, v] : it->second) keys.insert(k);
  }
  for (PropKeyId k : keys) stage(ElementRef{kind, id}, k, std::nullopt);
}

// --- reads -----------------------------------------------------------------

std::optional<RecordLoc> PropertyStore::find_location(const PropertyKey& key) const {
  // The directory proper is asked first and its overflow only on a miss; a caller that asked just
  // the first could take a located property for an absent one.
  if (auto loc = keydir_.get(key.owner.kind, key.owner.id, key.prop)) return loc;
  return keydir_.get_overflow(key);
}

Result<Mutation> PropertyStore::read_record(const RecordReader* log, const RecordLoc& loc) const {
  // The caller's own log handle takes precedence over the reader given to set_log_reader. With
  // neither, the read fails with an I/O error rather than passing for an absent property.
  if (log != nullptr) return log->read_record(loc);
  if (log_reader_ != nullptr) return log_reader_->read_record(loc);
  return Unexpected(EngineError::io(fmt::format("no commit-log reader for segment {}", loc.segment_id)));
}

Result<std::optional<Value>> PropertyStore::read_value(const RecordReader* log, const PropertyKey& key) const {
  if (is_hybrid()) {
    // A staged removal returns an empty optional here, which hides the committed value instead of
    // falling through to it.
    if (const auto* staged = staged_entry(key)) return *staged;
  }
  return read_committed(log, key);
}

Result<std::optional<Value>> PropertyStore::read_committed(const RecordReader* log, const PropertyKey& key) const {
  if (!is_hybrid()) {
    const Value* v = resident_.get(key.owner.kind, key.owner.id, key.prop);
    if (v == nullptr) return std::optional<Value>();
    return std::optional<Value>(*v);
  }
  // A fallback value has no record, so it must be answered before the location is looked up.
  // install_set erases the fallback entry when a record takes over, and apply_unlogged drops the
  // location when a fallback value does.
  if (!fallback_.empty()) {
    if (const auto it = fallback_.find(key); it != fallback_.end()) return std::optional<Value>(it->second);
  }
  // The location's first lines and the cache's cell are fetched together:
  // one after another, each would wait for memory.
  keydir_.prefetch(key.owner.kind, key.owner.id);
  const auto probe = cache_.probe(key);
  const auto loc = find_location(key);
  if (!loc) return std::optional<Value>();
  // The cache is asked with the current location as well as the key. Without a probe the value
  // comes from the log and is not cached.
  if (probe) {
    if (auto hit = cache_.lookup(*probe, *loc)) return hit;
  }
  // The record is read with no shard lock held.
  Mutation m = QDB_TRY(read_record(log, *loc));
  // The decoded record must be a Set of this very key. A location that leads to a removal or to
  // another property's record ends in Corrupt and does not return a wrong value.
  const auto written = set_key_of(m);
  if (!written || *written != key) {
    return Unexpected(corrupt("property location for {} decoded to mismatched mutation {}", debug_string(key),
                              debug_string(m)));
  }
  // The value is copied out of the mutation; the cache is given it before the last line moves it
  // into the result.
  Value value = *set_value_of(m);
  if (probe) cache_.insert(*probe, *loc, value);
  return std::optional<Value>(std::move(value));
}

std::vector<PropKeyId> PropertyStore::committed_keys_of(OwnerKind kind, std::uint64_t id) const {
  if (!is_hybrid()) return resident_.owner_key_ids(kind, id);
  std::vector<PropKeyId> keys;
  for (const PropertyKey& k : keydir_.owner_keys(kind, id)) keys.push_back(k.prop);
  // A fallback value may share its owner with located properties, so the two key lists are merged,
  // sorted and stripped of duplicates. keys_of searches the result by bisection and needs that
  // order.
  if (!fallback_.empty()) {
    for_each_fallback_key(fallback_, kind, id, [&](const PropertyKey& k) { keys.push_back(k.prop); });
    std::ranges::sort(keys);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  return keys;
}

std::vector<PropKeyId> PropertyStore::keys_of(OwnerKind kind, std::uint64_t id) const {
  std::vector<PropKeyId> keys = committed_keys_of(kind, id);
  if (staged_count_ != 0) {
    if (const auto it = staged_.find(ElementRef{kind, id}); it != staged_.end()) {
      // Overlays the unit's changes on the committed keys: committed 2 and 5 with 3 staged as a
      // value and 5 as a removal gives 2 and 3. The position is searched anew for each entry
      // because an insert or erase invalidates the one before.
      for (const auto& [k, v] : it->second) {
        const auto at = std::ranges::lower_bound(keys, k);
        const bool present = at != keys.end() && *at == k;
        if (!v && present) keys.erase(at);
        if (v && !present) keys.insert(at, k);
      }
    }
  }
  return keys;
}

bool PropertyStore::contains_key(OwnerKind kind, std::uint64_t id, PropKeyId key) const {
  if (!is_hybrid()) return resident_.get(kind, id, key) != nullptr;
  const PropertyKey pk = make_key(kind, id, key);
  // A staged entry settles the answer either way. The rest is answered from the directory and the
  // fallback map, so no record is read.
  if (const auto* staged = staged_entry(pk)) return staged->has_value();
  if (keydir_.get(kind, id, key)) return true;
  if (keydir_.get_overflow(pk)) return true;
  return fallback_.contains(pk);
}

// --- location accounting ---------------------------------------------------

Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> PropertyStore::check_live_deltas(
    const std::map<std::uint64_t, __int128>& deltas) const {
  // Only computes: the caller gets the new totals and passes them to store_live_bytes once its
  // other fallible steps are done. With 100 bytes in segment 3 and a delta of -40 the result is
  // the pair (3, 60).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [segment, delta] : deltas) {
    const auto cur = live_bytes_.find(segment);
    const __int128 have = cur == live_bytes_.end() ? 0 : static_cast<__int128>(cur->second);
    __int128 next;
    // The sum is formed in 128 bits so that a total beyond 64 bits is seen as an overflow and not
    // wrapped.
    if (__builtin_add_overflow(have, delta, &next) ||
        next > static_cast<__int128>(std::numeric_limits<std::uint64_t>::max())) {
      return Unexpected(corrupt("live property byte accounting overflow for segment {}", segment));
    }
    // A negative total means more bytes were released than had been charged to the segment.
    if (next < 0) return Unexpected(corrupt("live property byte accounting underflow for segment {}", segment));
    out.emplace_back(segment, static_cast<std::uint64_t>(next));
  }
  return out;
}

namespace {

Result<> add_delta(std::map<std::uint64_t, __int128>& deltas, std::uint64_t segment, __int128 delta) {
  // Deltas of one segment add up in a single slot that starts at zero, so a release and a charge
  // in the same segment are judged by their net effect.
  __int128& slot = deltas[segment];
  if (__builtin_add_overflow(slot, delta, &slot)) {
    return Unexpected(corrupt("property byte delta overflow for segment {}", segment));
  }
  return {};
}

// What a record counts for in live_bytes_: its length plus the record header. The signed 128-bit
// type lets callers negate it for a release; an unsigned length would wrap. Charge and release
// must both go through here to cancel out.
__int128 charge(std::uint32_t len) { return static_cast<__int128>(len) + kRecordHeaderBytes; }

}  // namespace

void PropertyStore::store_live_bytes(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& updates) {
  for (const auto& [segment, bytes] : updates) {
    // A segment with no live property bytes has no entry in the map, which matches
    // check_live_deltas reading a missing entry as zero.
    if (bytes == 0) {
      live_bytes_.erase(segment);
    } else {
      live_bytes_[segment] = bytes;
    }
  }
}

// Points the key at a record, or at none, and moves the byte charge with it. Replacing a record of
// length 50 by one of length 80 in the same segment changes its total by +30, as the header bytes
// cancel; across segments the old one loses its charge and the new one gains its own.
Result<> PropertyStore::set_location(const PropertyKey& key, const std::optional<MutationLoc>& loc) {
  const auto old = find_location(key);
  if (!old && !loc) return {};
  // Installing the location already held changes nothing, so a repeated install is harmless.
  if (old && loc && *old == loc->record()) return {};
  std::map<std::uint64_t, __int128> deltas;
  if (old) QDB_TRY(add_delta(deltas, old->segment_id, -charge(old->len)));
  if (loc) QDB_TRY(add_delta(deltas, loc->segment_id, charge(loc->len)));
  const auto updates = QDB_TRY(check_live_deltas(deltas));
  // The key directory first: its one failure (a far owner id) must leave
  // the accounting untouched.
  if (loc) {
    QDB_TRY(keydir_.set(key.owner.kind, key.owner.id, key.prop, loc->record()));
  } else {
    keydir_.remove(key.owner.kind, key.owner.id, key.prop);
  }
  store_live_bytes(updates);
  return {};
}

// Releases the bytes of several properties under one check, so an accounting error leaves the
// directory and totals as they were. The keys must be distinct: locations are looked up before any
// is removed, so a repeated key would be released twice.
Result<> PropertyStore::remove_locations(const std::vector<PropertyKey>& keys) {
  std::map<std::uint64_t, __int128> deltas;
  for (const PropertyKey& k : keys) {
    if (const auto loc = find_location(k)) QDB_TRY(add_delta(deltas, loc->segment_id, -charge(loc->len)));
  }
  const auto updates = QDB_TRY(check_live_deltas(deltas));
  store_live_bytes(updates);
  for (const PropertyKey& k : keys) keydir_.remove(k.owner.kind, k.owner.id, k.prop);
  return {};
}

// --- commit ----------------------------------------------------------------

Result<> PropertyStore::install_set(const PropertyKey& key, const MutationLoc& loc, Value value) {
  // The one step that can fail comes first; the fallback value is dropped only once a location
  // stands in for it.
  QDB_TRY(set_location(key, loc));
  fallback_.erase(key);
  cache_.insert(key, loc.record(), std::move(value));
  return {};
}

Result<> PropertyStore::commit_removal(const PropertyKey& key) {
  // Removing a property that is held nowhere succeeds and changes nothing, which lets
  // install_commit run this more than once for a key.
  QDB_TRY(set_location(key, std::nullopt));
  fallback_.erase(key);
  cache_.remove(key);
  return {};
}

Result<> PropertyStore::delete_owner_committed(OwnerKind kind, std::uint64_t id) {
  // Serves both forms, since apply_unlogged comes here for a resident store too. The keys are
  // collected up front from the four places that can hold one, because unstage below may erase the
  // very list being walked.
  std::set<PropertyKey> all;
  const std::vector<PropertyKey> located = keydir_.owner_keys(kind, id);
  all.insert(located.begin(), located.end());
  for (const PropertyKey& k : resident_.owner_keys(kind, id)) all.insert(k);
  for_each_fallback_key(fallback_, kind, id, [&](const PropertyKey& k) { all.insert(k); });
  if (const auto it = staged_.find(ElementRef{kind, id}); it != staged_.end()) {
    for (const auto& [k, v] : it->second) all.insert(make_key(kind, id, k));
  }
  // Comes before the other removals because it can fail, and it leaves everything in place when it
  // does.
  QDB_TRY(remove_locations(located));
  for (const PropertyKey& k : all) {
    resident_.remove(k.owner.kind, k.owner.id, k.prop);
    fallback_.erase(k);
    unstage(k);
  }
  cache_.remove_all(std::vector<PropertyKey>(all.begin(), all.end()));
  return {};
}

Result<> PropertyStore::check_install(const std::vector<Mutation>& mutations) const {
  // With nothing staged there is nothing to compare, so mutations replayed outside a unit pass.
  if (!is_hybrid() || staged_count_ == 0) return {};
  std::set<PropertyKey> set_keys;
  for (const Mutation& m : mutations) {
    if (auto k = set_key_of(m)) set_keys.insert(*k);
  }
  for (const auto& [owner, list] : staged_) {
    for (const auto& [k, v] : list) {
      const PropertyKey pk{owner, k};
      // A staged value without a Set among the mutations would have no record to point at and
      // would be lost when staging is cleared. Staged removals need no counterpart, as
      // install_commit carries them out itself.
      if (v && !set_keys.contains(pk)) {
        return Unexpected(corrupt("staged property {} has no committed Set mutation", debug_string(pk)));
      }
    }
  }
  return {};
}

Result<> PropertyStore::install_commit(const std::vector<Mutation>& mutations,
                                       const std::vector<MutationLoc>& locations) {
  if (!is_hybrid()) {
    // The locations are ignored in this form, so their number is not checked.
    for (const Mutation& m : mutations) QDB_TRY(apply_unlogged(m));
    staged_.clear();
    staged_count_ = 0;
    return {};
  }
  // Locations are matched to mutations by index, and mutations that touch no property take up a
  // place as well.
  if (mutations.size() != locations.size()) {
    return Unexpected(
        corrupt("property commit has {} mutations but {} locations", mutations.size(), locations.size()));
  }
  QDB_TRY(check_install(mutations));
  // Copied before the mutations run, because delete_owner_committed unstages entries of the owner
  // it deletes.
  std::vector<PropertyKey> staged_removals;
  for (const auto& [owner, list] : staged_) {
    for (const auto& [k, v] : list) {
      if (!v) staged_removals.push_back(PropertyKey{owner, k});
    }
  }
  // Runs in log order, so for a key set twice in one commit the later record's location and value
  // remain.
  for (std::size_t i = 0; i < mutations.size(); ++i) {
    const Mutation& m = mutations[i];
    if (auto k = set_key_of(m)) {
      QDB_TRY(install_set(*k, locations[i], *set_value_of(m)));
    } else if (auto r = removal_key_of(m)) {
      QDB_TRY(commit_removal(*r));
    } else if (auto owner = deleted_owner_of(m)) {
      QDB_TRY(delete_owner_committed(owner->kind, owner->id));
    }
  }
  // Staging holds a key's final state, so these go last: a property set and then removed within
  // the unit ends up removed even if its Set was installed above.
  for (const PropertyKey& k : staged_removals) QDB_TRY(commit_removal(k));
  staged_.clear();
  staged_count_ = 0;
  return {};
}

Result<bool> PropertyStore::set_fresh_props(OwnerKind kind, std::uint64_t id, std::span<const std::uint32_t> keys,
                                            std::span<Value> values) {
  if (is_hybrid()) return false;
  return resident_.set_fresh(kind, id, keys, values);
}

void PropertyStore::adopt_resident_values(ValueInterner& interner) {
  if (!interner.enabled()) return;
  // The pointers lead into the table itself, so the table must not change between collecting them
  // and the end of adopt_all.
  std::vector<Value*> values;
  values.reserve(resident_.count());
  resident_.for_each_value([&](Value& v) { values.push_back(&v); });
  interner.adopt_all(values);
}

Result<> PropertyStore::install_seeded(std::span<const Mutation> sets, std::span<const MutationLoc> locations) {
  if (!is_hybrid()) return Unexpected(corrupt("an in-memory property store has no logged records to install"));
  if (sets.size() != locations.size()) {
    return Unexpected(corrupt("property seed has {} mutations but {} locations", sets.size(), locations.size()));
  }
  // Takes only the keys from the mutations. The whole frame is converted first, so a mutation that
  // is not a Set is refused before the store changes.
  std::vector<PropertyKey> keys;
  keys.reserve(sets.size());
  for (const Mutation& m : sets) {
    const std::optional<PropertyKey> k = set_key_of(m);
    if (!k) return Unexpected(corrupt("property seed carries {}", debug_string(m)));
    keys.push_back(*k);
  }
  return install_seeded(std::span<const PropertyKey>(keys), locations);
}

Result<> PropertyStore::install_seeded(std::span<const PropertyKey> keys, std::span<const MutationLoc> locations) {
  if (!is_hybrid()) return Unexpected(corrupt("an in-memory property store has no logged records to install"));
  if (keys.size() != locations.size()) {
    return Unexpected(corrupt("property seed has {} mutations but {} locations", keys.size(), locations.size()));
  }
  std::map<std::uint64_t, __int128> deltas;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PropertyKey& k = keys[i];
    // Location, staged entry and fallback value are all ruled out, so the charges below are pure
    // additions with no old record to release.
    if (find_location(k) || staged_entry(k) != nullptr || fallback_.contains(k)) {
      return Unexpected(corrupt("seeded property {} is already held", debug_string(k)));
    }
    QDB_TRY(add_delta(deltas, locations[i].segment_id, charge(locations[i].len)));
  }
  const auto updates = QDB_TRY(check_live_deltas(deltas));
  // A seed lists an owner's keys side by side, ascending: each owner's
  // locations go in at once.
  std::vector<std::uint32_t> owner_keys;
  std::vector<RecordLoc> owner_locs;
  // Takes one run of equal owners at a time: for keys owned by A, A, B the runs are [0, 2) and [2,
  // 3). i jumps to j, which is always past i because the first key matches its own owner.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    owner_keys.clear();
    owner_locs.clear();
    for (; j < keys.size() && keys[j].owner == keys[i].owner; ++j) {
      owner_keys.push_back(keys[j].prop.value);
      owner_locs.push_back(locations[j].record());
    }
    const ElementRef owner = keys[i].owner;
    // When set_fresh declines the run, the same locations go in one key at a time.
    if (!QDB_TRY(keydir_.set_fresh(owner.kind, owner.id, owner_keys, owner_locs))) {
      for (std::size_t k = i; k < j; ++k) {
        QDB_TRY(keydir_.set(owner.kind, owner.id, keys[k].prop, locations[k].record()));
      }
    }
    i = j;
  }
  store_live_bytes(updates);
  return {};
}

Result<> PropertyStore::apply_unlogged(const Mutation& m) {
  if (auto k = set_key_of(m)) {
    if (!is_hybrid()) {
      QDB_TRY(resident_.set(k->owner.kind, k->owner.id, k->prop, *set_value_of(m)));
      return {};
    }
    // The value now has no record, so its old location is given up and its bytes released before
    // it enters the fallback map. The staged and cached copies go too, or they could answer in
    // place of the new value.
    QDB_TRY(set_location(*k, std::nullopt));
    fallback_.insert_or_assign(*k, *set_value_of(m));
    unstage(*k);
    cache_.remove(*k);
    return {};
  }
  if (auto k = removal_key_of(m)) {
    // Not split by form: the parts the current form does not use hold nothing for the key, and
    // removing from them has no effect.
    resident_.remove(k->owner.kind, k->owner.id, k->prop);
    QDB_TRY(set_location(*k, std::nullopt));
    fallback_.erase(*k);
    unstage(*k);
    cache_.remove(*k);
    return {};
  }
  if (auto owner = deleted_owner_of(m)) return delete_owner_committed(owner->kind, owner->id);
  // Mutations that neither write nor remove properties nor delete an element are accepted and
  // ignored.
  return {};
}

// Drops the staged entries that repeat the committed state and keeps those that differ: with 5
// committed, a staged 5 goes and a staged 7 stays.
Result<> PropertyStore::rollback_staged(const RecordReader* log) {
  if (!is_hybrid() || staged_count_ == 0) return {};
  // A copy, because unstage erases from staged_ while the entries are being worked through.
  std::vector<std::pair<PropertyKey, std::optional<Value>>> entries;
  for (const auto& [owner, list] : staged_) {
    for (const auto& [k, v] : list) entries.emplace_back(PropertyKey{owner, k}, v);
  }
  for (const auto& [key, staged] : entries) {
    const auto committed = QDB_TRY(read_committed(log, key));
    // A staged value matches only an equal committed value; a staged removal matches only when
    // nothing is committed. The comparison uses read_committed, since read_value would return the
    // staged entry itself.
    const bool same = staged ? committed && *committed == *staged : !committed;
    if (same) unstage(key);
  }
  return {};
}

}  // namespace qdb
