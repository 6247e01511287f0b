#include "store/property_maintenance.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <thread>

#include "storage/mutation_codec.h"
#include "util/thread_name.h"

namespace qdb {
namespace {

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

__int128 charge(std::uint32_t len) { return static_cast<__int128>(len) + kRecordHeaderBytes; }

Result<> add_delta(std::map<std::uint64_t, __int128>& deltas, std::uint64_t segment, __int128 delta) {
  __int128& slot = deltas[segment];
  if (__builtin_add_overflow(slot, delta, &slot)) {
    return fail(fmt::format("property byte delta overflow for segment {}", segment));
  }
  return {};
}

Mutation set_mutation(const PropertyKey& key, Value value) {
  if (key.owner.kind == OwnerKind::Node) return Mutation::SetNodeProp{NodeId(key.owner.id), key.prop, std::move(value)};
  return Mutation::SetRelProp{RelId(key.owner.id), key.prop, std::move(value)};
}

Result<> set_resident(PropertyStore& store, const PropertyKey& key, Value value) {
  if (key.owner.kind == OwnerKind::Node) return store.set_node_prop(NodeId(key.owner.id), key.prop, std::move(value));
  return store.set_rel_prop(RelId(key.owner.id), key.prop, std::move(value));
}

std::vector<std::pair<PropertyKey, RecordLoc>> keydir_entries(const PropertyStore& store) {
  std::vector<std::pair<PropertyKey, RecordLoc>> out;
  store.keydir().for_each([&](const PropertyKey& k, const RecordLoc& loc) { out.emplace_back(k, loc); });
  return out;
}

}  // namespace

Result<> relocate(PropertyStore& store, std::span<const KeyRelocation> relocations) {
  std::set<PropertyKey> seen;
  std::map<std::uint64_t, __int128> deltas;
  for (const KeyRelocation& r : relocations) {
    if (!seen.insert(r.key).second) return fail(fmt::format("duplicate property relocation target {}", debug_string(r.key)));
    const auto loc = store.find_location(r.key);
    if (!loc) return fail(fmt::format("property relocation target {} is not committed", debug_string(r.key)));
    if (loc->segment_id != r.old_loc.segment_id || loc->offset != r.old_loc.offset || loc->len != r.old_loc.len) {
      return fail(fmt::format("stale property relocation for {}: keydir has {}, expected {}", debug_string(r.key),
                              debug_string(*loc), debug_string(r.old_loc)));
    }
    if (r.new_loc.len != loc->len || r.new_loc.checksum != r.old_loc.checksum) {
      return fail(fmt::format("property relocation for {} does not preserve record identity", debug_string(r.key)));
    }
    QDB_TRY(add_delta(deltas, r.old_loc.segment_id, -charge(loc->len)));
    QDB_TRY(add_delta(deltas, r.new_loc.segment_id, charge(loc->len)));
  }
  QDB_TRY(store.check_live_deltas(deltas));
  // Checked as a whole: each step below moves one key's charge between
  // segments that the totals above already admit.
  for (const KeyRelocation& r : relocations) QDB_TRY(store.set_location(r.key, r.new_loc));
  for (const KeyRelocation& r : relocations) store.cache().relocate(r.key, r.old_loc.record(), r.new_loc.record());
  return {};
}

// Seals the active segment before a frame of `payload` bytes when the frame
// would carry it past 64 MiB (a segment holds at least one frame).
Result<> seal_before_frame(PropertyLog& log, std::uint64_t payload) {
  if (payload >= UINT64_MAX - (kFrameHeaderBytes - 1)) return fail("commit-log frame size overflow");
  const std::uint64_t active = log.active_len();
  std::uint64_t end;
  if (__builtin_add_overflow(active, kFrameHeaderBytes + payload, &end)) return fail("commit-log size overflow");
  if (active != kSegmentHeaderBytes && end > kSeedFrameBytes) QDB_TRY(log.seal_active());
  return {};
}

// One frame of seeded Set records being gathered: the payload grows by each
// record until the next would pass the frame's limit.
class SeedFrame {
 public:
  explicit SeedFrame(std::uint64_t limit) : limit_(limit) {}

  // The payload size with the mutation's record added, or none when the frame
  // is full (a record alone larger than a frame forms a frame of its own).
  Result<std::optional<std::uint64_t>> room_for(const Mutation& m) {
    enc_.clear();
    encode_mutation(enc_, m);
    if (enc_.size() > UINT32_MAX) return fail("encoded property seed mutation exceeds 4 GiB");
    std::uint64_t next;
    if (__builtin_add_overflow(size_, enc_.size() + kRecordHeaderBytes, &next)) {
      return fail("property seed frame size overflow");
    }
    if (!batch_.empty() && next > limit_) return std::optional<std::uint64_t>();
    return std::optional(next);
  }
  void add(Mutation m, std::uint64_t size) {
    batch_.push_back(std::move(m));
    size_ = size;
  }
  bool empty() const { return batch_.empty(); }
  const std::vector<Mutation>& batch() const { return batch_; }

  // Appends the frame, sealing the active segment first when the frame would
  // carry it past 64 MiB; the locations of its records.
  Result<std::vector<MutationLoc>> append(PropertyLog& log) const {
    QDB_TRY(seal_before_frame(log, size_));
    return log.append(batch_);
  }
  void clear() {
    batch_.clear();
    size_ = kPayloadHead;
  }

 private:
  static constexpr std::uint64_t kPayloadHead = 12;  // the frame payload's LSN and record count
  std::uint64_t limit_;
  std::vector<Mutation> batch_;
  std::uint64_t size_ = kPayloadHead;
  ByteBuf enc_;
};

// The frames seeded straight from a table: small enough that a frame's
// buffers are used again by the next but two instead of being faulted in
// afresh.
constexpr std::uint64_t kTableSeedFrameBytes = 4194304;

Result<std::uint64_t> seed_into_log(PropertyStore& store, PropertyLog& log) {
  if (!store.is_hybrid()) return fail("cannot seed fallback properties for an in-memory store");
  std::uint64_t frames = 0;
  SeedFrame frame(kSeedFrameBytes);
  while (!store.fallback().empty()) {
    frame.clear();
    for (const auto& [key, value] : store.fallback()) {
      Mutation m = set_mutation(key, value);
      const std::optional<std::uint64_t> size = QDB_TRY(frame.room_for(m));
      if (!size) break;
      frame.add(std::move(m), *size);
    }
    if (frame.empty()) return fail("non-empty fallback produced an empty property seed frame");
    const std::vector<MutationLoc> locations = QDB_TRY(frame.append(log));
    QDB_TRY(store.install_commit(frame.batch(), locations));
    if (__builtin_add_overflow(frames, 1, &frames)) return fail("property seed frame count overflow");
  }
  return frames;
}

Result<std::unique_ptr<PropertyStore>> rebuild_for_engine(const PropertyStore& store, const RecordReader* log,
                                                          ValueInterner& interner) {
  if (!store.is_hybrid() || store.staged_count() != 0 || store.resident().count() != 0) {
    return fail("hybrid-to-resident conversion requires a clean durable property store");
  }
  auto out = std::make_unique<PropertyStore>(std::nullopt, 0, store.keydir().uses_shapes());
  for (const auto& [key, loc] : keydir_entries(store)) {
    if (store.fallback().contains(key)) {
      return fail(fmt::format("property is both committed and fallback during engine conversion: {}", debug_string(key)));
    }
    auto value = QDB_TRY(store.read_committed(log, key));
    if (!value) return fail(fmt::format("committed property is unreadable during engine conversion: {}", debug_string(key)));
    QDB_TRY(set_resident(*out, key, interner.intern_string_value(*value)));
  }
  for (const auto& [key, value] : store.fallback()) {
    if (out->contains_key(key.owner.kind, key.owner.id, key.prop)) {
      return fail(fmt::format("duplicate logical property during engine conversion: {}", debug_string(key)));
    }
    QDB_TRY(set_resident(*out, key, interner.intern_string_value(value)));
  }
  return out;
}

Result<std::unique_ptr<PropertyStore>> hybrid_seeded_from_resident(const PropertyStore& from, std::string log_dir,
                                                                   std::uint64_t cache_capacity, bool shapes,
                                                                   PropertyLog& log) {
  if (from.is_hybrid() || from.staged_count() != 0) {
    return fail("a hybrid store is filled only from a clean in-memory property store");
  }
  auto out = std::make_unique<PropertyStore>(std::move(log_dir), cache_capacity, shapes);
  // The key directory takes `from`'s owners in id order: its lists are sized
  // once.
  for (OwnerKind kind : {OwnerKind::Node, OwnerKind::Rel}) {
    out->reserve_locations(kind, from.resident().owner_slots(kind));
  }
  // Three frames in flight: one encoded here while the one before it is
  // appended (written and, under Sync durability, synced) and the one before
  // that installed, each on a thread of its own. Only the appending thread
  // touches the log and only the installing one the new store; both are
  // joined before the next frame moves on.
  struct Pending {
    SetRecordFrame frame;
    std::vector<PropertyKey> keys;
    std::vector<MutationLoc> locations;
  };
  std::array<Pending, 3> pending;
  std::size_t filling = 0;
  std::optional<std::size_t> appended;  // the frame last handed to the appender, once joined
  Result<> append_result;
  Result<> install_result;
  std::jthread appender;  // last: joined before what they use goes away
  std::jthread installer;
  auto await_append = [&]() -> Result<> {
    if (appender.joinable()) appender.join();
    return append_result;
  };
  auto await_install = [&]() -> Result<> {
    if (installer.joinable()) installer.join();
    return install_result;
  };
  auto append = [&log, &append_result](Pending& p) {
    append_result = [&]() -> Result<> {
      QDB_TRY(seal_before_frame(log, p.frame.payload_size()));
      p.locations = QDB_TRY(log.append_encoded(p.frame));
      return {};
    }();
  };
  // Starts installing the frame whose append was joined last.
  auto install_appended = [&]() -> Result<> {
    QDB_TRY(await_install());
    if (!appended) return {};
    Pending& p = pending[*appended];
    appended.reset();
    installer = std::jthread([&out, &install_result, &p] {
      name_this_thread("qdb-seed-install");
      install_result = out->install_seeded(std::span<const PropertyKey>(p.keys), p.locations);
    });
    return {};
  };
  auto flush = [&]() -> Result<> {
    QDB_TRY(await_append());
    QDB_TRY(install_appended());
    const std::size_t full = filling;
    appender = std::jthread([&append, &p = pending[full]] {
      name_this_thread("qdb-seed-append");
      append(p);
    });
    appended = full;
    // The next buffer is the one installed two frames ago, whose thread the
    // call above joined.
    filling = (filling + 1) % pending.size();
    pending[filling].frame.clear();
    pending[filling].keys.clear();
    return {};
  };
  // In the table's order, which is the fallback's: nodes, then
  // relationships, by id, then key.
  Result<> seeded;
  from.resident().for_each([&](const PropertyKey& key, const Value& value) {
    if (!seeded) return;
    Pending& p = pending[filling];
    seeded = p.frame.add(key.owner.kind == OwnerKind::Node, key.owner.id, key.prop, value);
    if (!seeded) return;
    p.keys.push_back(key);
    if (p.frame.payload_size() >= kTableSeedFrameBytes) seeded = flush();
  });
  if (seeded && !pending[filling].frame.empty()) seeded = flush();
  // The frames in flight finish either way; the first error wins.
  Result<> appended_last = await_append();
  Result<> installed = appended_last ? install_appended() : Result<>();
  Result<> installed_last = await_install();
  QDB_TRY(std::move(seeded));
  QDB_TRY(std::move(appended_last));
  QDB_TRY(std::move(installed));
  QDB_TRY(std::move(installed_last));
  return out;
}

Result<std::unique_ptr<PropertyStore>> replay_for_conversion(const PropertyStore& store, std::string log_dir,
                                                             std::uint64_t cache_capacity, PropertyLog& log) {
  if (store.is_hybrid() || store.keydir().count() != 0 || !store.keydir().overflow().empty() ||
      !store.fallback().empty() || store.staged_count() != 0) {
    return fail("resident-to-hybrid conversion requires a clean in-memory property store");
  }
  auto out = std::make_unique<PropertyStore>(std::move(log_dir), cache_capacity, store.resident().uses_shapes());
  QDB_TRY(log.replay_sealed(*out));

  // The log may still set properties the resident set no longer has.
  std::vector<PropertyKey> stale;
  for (const auto& [key, loc] : keydir_entries(*out)) {
    if (store.resident().get(key.owner.kind, key.owner.id, key.prop) == nullptr) stale.push_back(key);
  }
  QDB_TRY(out->remove_locations(stale));
  out->cache().remove_all(stale);

  std::vector<std::pair<PropertyKey, Value>> resident;
  store.resident().for_each([&](const PropertyKey& k, const Value& v) { resident.emplace_back(k, v); });
  for (const auto& [key, value] : resident) {
    if (out->find_location(key)) {
      auto replayed = QDB_TRY(out->read_committed(&log.records(), key));
      if (!replayed) {
        return fail(fmt::format("replayed property location disappeared during engine conversion: {}", debug_string(key)));
      }
      if (!Value::identical(*replayed, value)) {
        return fail(fmt::format("replayed property does not match resident value during engine conversion: {}",
                                debug_string(key)));
      }
    } else {
      QDB_TRY(out->apply_unlogged(set_mutation(key, value)));
    }
  }
  QDB_TRY(seed_into_log(*out, log));

  const auto entries = keydir_entries(*out);
  bool exact = out->fallback().empty() && entries.size() == resident.size();
  for (const auto& [key, loc] : entries) {
    exact = exact && store.resident().get(key.owner.kind, key.owner.id, key.prop) != nullptr;
  }
  if (!exact) return fail("hybrid conversion did not reproduce the exact resident property set");
  return out;
}

}  // namespace qdb
