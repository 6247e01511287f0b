// property_store.h: PropertyStore, the property values of the nodes and
// relationships of a RESIDENT or HYBRID database.
//
// Resident form (no commit-log directory): every value lives in a property
// table in memory. Hybrid form: a property's only durable copy is the Set
// record that last wrote it in the commit log; the store keeps the record's
// location (the key directory), a bounded value cache in front of the log,
// the open unit's staged changes and fallback values (committed values that
// have no record yet).
//
// Concurrency: the database serialises writers; every changing operation
// runs under its exclusive access, reads under its shared access. The value
// cache is the only state readers change, and it locks per shard on every
// path (value_cache.h). read_committed never holds a shard lock across
// record I/O.
#pragma once

#include <cassert>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/mutation.h"
#include "store/prop_table.h"
#include "storage/record_loc.h"
#include "store/value_cache.h"
#include "store/value_interner.h"
#include "util/error.h"
#include "value/ids.h"
#include "value/value.h"
#include "util/hash.h"

namespace qdb {

struct ElementRefHash {
  std::size_t operator()(const ElementRef& e) const {
    const std::uint64_t h = (e.id * 2 + static_cast<std::uint64_t>(e.kind)) * kGoldenGamma;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

class PropertyStore {
 public:
  // The hybrid form when a commit-log directory is given; the cache is used
  // by the hybrid form only. shapes chooses the tables' layout.
  PropertyStore(std::optional<std::string> log_dir, std::uint64_t cache_capacity, bool shapes);
  PropertyStore(const PropertyStore&) = delete;
  PropertyStore& operator=(const PropertyStore&) = delete;

  bool is_hybrid() const { return log_dir_.has_value(); }
  const std::optional<std::string>& log_dir() const { return log_dir_; }
  // The reader of records for reads that bring no commit-log handle: the
  // commit log's segment files under log_dir.
  void set_log_reader(std::shared_ptr<const RecordReader> reader) { log_reader_ = std::move(reader); }

  // Unit-time writes. They fail only for an owner id far beyond the tables'
  // bound (a damaged log); the hybrid form stages and cannot fail.
  Result<> set_node_prop(NodeId node, PropKeyId key, Value value);
  Result<> set_rel_prop(RelId rel, PropKeyId key, Value value);
  void remove_node_prop(NodeId node, PropKeyId key);
  void remove_rel_prop(RelId rel, PropKeyId key);
  void delete_owner(OwnerKind kind, std::uint64_t id);

  // Reads. `log` is the caller's commit-log handle, or null.
  Result<std::optional<Value>> read_value(const RecordReader* log, const PropertyKey& key) const;
  Result<std::optional<Value>> read_committed(const RecordReader* log, const PropertyKey& key) const;
  // The owner's property key ids, ascending, as the open unit sees them.
  std::vector<PropKeyId> keys_of(OwnerKind kind, std::uint64_t id) const;
  // The same without the open unit's staged changes.
  std::vector<PropKeyId> committed_keys_of(OwnerKind kind, std::uint64_t id) const;
  bool contains_key(OwnerKind kind, std::uint64_t id, PropKeyId key) const;
  std::optional<RecordLoc> find_location(const PropertyKey& key) const;

  // Commit and replay.
  Result<> install_commit(const std::vector<Mutation>& mutations, const std::vector<MutationLoc>& locations);
  // What install_commit refuses before it changes anything; the commit runs
  // it before the append, after which a commit can no longer fail.
  Result<> check_install(const std::vector<Mutation>& mutations) const;
  Result<> apply_unlogged(const Mutation& m);
  // Installs the locations of freshly logged Set records of properties the
  // store holds nowhere yet (a seeding into a new store): the accounting is
  // checked and changed once for the whole frame, and the value cache is
  // left alone. A property already held is Corrupt, before anything changes;
  // a failure later on (an owner id far beyond the tables) leaves a store
  // that the caller drops.
  Result<> install_seeded(std::span<const Mutation> sets, std::span<const MutationLoc> locations);
  Result<> install_seeded(std::span<const PropertyKey> keys, std::span<const MutationLoc> locations);
  Result<> rollback_staged(const RecordReader* log);
  // Withdraws what the open unit staged for the property, if anything; its
  // committed location stays.
  void unstage_entry(const PropertyKey& key) { unstage(key); }

  // Internal steps, public for the maintenance operations.
  Result<> set_location(const PropertyKey& key, const std::optional<MutationLoc>& loc);
  Result<> remove_locations(const std::vector<PropertyKey>& keys);
  Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>> check_live_deltas(
      const std::map<std::uint64_t, __int128>& deltas) const;
  Result<> install_set(const PropertyKey& key, const MutationLoc& loc, Value value);
  Result<> commit_removal(const PropertyKey& key);
  Result<> delete_owner_committed(OwnerKind kind, std::uint64_t id);

  const std::map<std::uint64_t, std::uint64_t>& live_bytes() const { return live_bytes_; }
  const std::map<PropertyKey, Value>& fallback() const { return fallback_; }
  std::uint64_t staged_count() const { return staged_count_; }
  const PropTable<Value>& resident() const { return resident_; }
  // set_node_prop and set_rel_prop of the resident form, handing back the
  // value replaced, so that a caller needing it reads the table once.
  Result<std::optional<Value>> set_resident(OwnerKind kind, std::uint64_t id, PropKeyId key, Value value) {
    assert(!is_hybrid());
    return resident_.set(kind, id, key, std::move(value));
  }
  // PropTable::set_fresh of an element's values in the resident form; false
  // (nothing changed) in the hybrid one.
  Result<bool> set_fresh_props(OwnerKind kind, std::uint64_t id, std::span<const std::uint32_t> keys,
                               std::span<Value> values);
  // PropTable::reserve_replayed in the resident form; nothing in the hybrid one.
  void reserve_replayed(OwnerKind kind, std::uint64_t end) {
    if (!is_hybrid()) resident_.reserve_replayed(kind, end);
  }
  // Interns every resident value in place (ValueInterner::adopt_all).
  void adopt_resident_values(ValueInterner& interner);
  const PropTable<RecordLoc>& keydir() const { return keydir_; }
  // Sizes the key directory for a kind's owners below `slots` (a seeding
  // about to fill them in id order).
  void reserve_locations(OwnerKind kind, std::uint64_t slots) { keydir_.reserve_owners(kind, slots); }
  const ValueCache& cache() const { return cache_; }

 private:
  using StagedList = std::vector<std::pair<PropKeyId, std::optional<Value>>>;

  void stage(const ElementRef& owner, PropKeyId key, std::optional<Value> value);
  void unstage(const PropertyKey& key);
  const std::optional<Value>* staged_entry(const PropertyKey& key) const;
  Result<Mutation> read_record(const RecordReader* log, const RecordLoc& loc) const;
  // Stores the checked byte totals of check_live_deltas.
  void store_live_bytes(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& updates);

  ValueCache cache_;
  std::optional<std::string> log_dir_;
  PropTable<Value> resident_;
  PropTable<RecordLoc> keydir_;
  std::unordered_map<ElementRef, StagedList, ElementRefHash> staged_;
  std::uint64_t staged_count_ = 0;
  std::map<std::uint64_t, std::uint64_t> live_bytes_;
  std::map<PropertyKey, Value> fallback_;
  std::shared_ptr<const RecordReader> log_reader_;
};

}  // namespace qdb
