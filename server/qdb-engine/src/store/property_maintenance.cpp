#include "store/property_maintenance.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "storage/mutation_codec.h"
#include "util/thread_name.h"
#include "util/worker_pool.h"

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
static Result<> seal_before_frame(PropertyLog& log, std::uint64_t payload) {
  if (payload >= UINT64_MAX - (kFrameHeaderBytes - 1)) return fail("commit-log frame size overflow");
  const std::uint64_t active = log.active_len();
  std::uint64_t end;
  if (__builtin_add_overflow(active, kFrameHeaderBytes + payload, &end)) return fail("commit-log size overflow");
  if (active != kLogSegmentHeaderBytes && end > kSeedFrameBytes) QDB_TRY(log.seal_active());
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

// The frames seeded straight from a table: small enough that the few
// framed ahead stay a few MiB and their buffers are used again by later
// frames instead of being faulted in afresh.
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

// Runs of this many owner slots: small enough that a run is encoded in well
// under a frame's time, and that the runs held ahead stay a few MiB.
constexpr std::uint64_t kSeedRunOwners = 8192;
constexpr std::size_t kSeedRunsAhead = 16;
constexpr std::size_t kSeedEncoders = 3;
// Frames made ahead: more than the three the seed has in flight, so that
// the framing runs on while they are logged and installed.
constexpr std::size_t kSeedFramesAhead = 5;

struct TableSeedRecords::State {
  struct Run {
    OwnerKind kind;
    std::uint64_t from;
    std::uint64_t to;
    SetRecordFrame records;
    std::vector<PropertyKey> keys;
    Result<> encoded;  // a record that could not be encoded ends its run
    bool ready = false;
  };

  explicit State(const PropertyStore& s) : store(s) {}

  void encode(Run& run) const {
    const PropTable<Value>& table = store.resident();
    for (std::uint64_t id = run.from; id < run.to && run.encoded; ++id) {
      table.for_each_owner_entry(run.kind, id, [&](PropKeyId key, const Value& value) {
        if (!run.encoded) return;
        run.encoded = run.records.add(run.kind == OwnerKind::Node, id, key, value);
        if (run.encoded) run.keys.push_back(make_key(run.kind, id, key));
      });
    }
  }

  // An encoder's share: the next unclaimed run while it lies within the
  // window ahead of the framing.
  void encode_runs() {
    std::unique_lock lock(mu);
    for (;;) {
      changed.wait(lock, [&] { return stopping || next_run == runs.size() || next_run < runs_done + kSeedRunsAhead; });
      if (stopping || next_run == runs.size()) return;
      Run& run = runs[next_run++];
      lock.unlock();
      encode(run);
      lock.lock();
      run.ready = true;
      changed.notify_all();
    }
  }

  // The framing's next run, encoded here when no encoder has claimed it.
  Run& take_run() {
    std::unique_lock lock(mu);
    Run& run = runs[runs_done];
    if (next_run == runs_done) {
      ++next_run;
      lock.unlock();
      encode(run);
      lock.lock();
      run.ready = true;
    }
    changed.wait(lock, [&] { return run.ready; });
    return run;
  }

  void release_run(Run& run) {
    run.records = SetRecordFrame();
    run.keys = std::vector<PropertyKey>();
    std::lock_guard lock(mu);
    ++runs_done;
    changed.notify_all();
  }

  // Fills the next frame from the runs: it ends with the record that takes
  // its payload to the frame size, or with the last record. False once
  // framing has ended (all framed, an error met, or stopping).
  bool frame_one() {
    Frame* frame = nullptr;
    {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return stopping || framing_done || framed - recycled < frames.size(); });
      if (stopping || framing_done) return false;
      frame = &frames[framed % frames.size()];
    }
    frame->records.clear();
    frame->keys.clear();
    Result<> ended;
    bool last = false;
    while (frame->records.payload_size() < kTableSeedFrameBytes) {
      if (run == nullptr) {
        if (runs_done == runs.size()) {
          last = true;
          break;
        }
        run = &take_run();
        record = 0;
      }
      const std::size_t count = run->keys.size();
      for (; record < count && frame->records.payload_size() < kTableSeedFrameBytes; ++record) {
        frame->records.add_record_of(run->records, record);
        frame->keys.push_back(run->keys[record]);
      }
      if (record < count) break;
      ended = std::move(run->encoded);
      release_run(*run);
      run = nullptr;
      if (!ended) break;
    }
    // A frame cut short by an error is not logged, as the records before a
    // failed one in a frame never are; a full one always is.
    const bool whole = frame->records.payload_size() >= kTableSeedFrameBytes || (ended && !frame->records.empty());
    // Only this thread changes `framed`.
    if (whole && first_lsn && framed < UINT64_MAX - *first_lsn) frame->records.checksum_for(*first_lsn + framed);
    std::lock_guard lock(mu);
    if (whole) ++framed;
    if (!ended || last) {
      framing_done = true;
      framing_result = std::move(ended);
    }
    changed.notify_all();
    return !framing_done;
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      changed.notify_all();
    }
    workers.reset();
  }

  struct Frame {
    SetRecordFrame records;
    std::vector<PropertyKey> keys;
  };

  const PropertyStore& store;
  std::optional<std::uint64_t> first_lsn;
  std::vector<Run> runs;
  // The framing's place: the run it is in and its next record there. Only
  // the thread that frames (the framer, or else the reader) uses them.
  Run* run = nullptr;
  std::size_t record = 0;
  std::array<Frame, kSeedFramesAhead> frames;
  bool framer = false;  // whether a pool thread frames

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::size_t next_run = 0;   // the first run nobody claimed
  std::size_t runs_done = 0;  // runs the framing is done with
  std::size_t framed = 0;     // frames made
  std::size_t handed = 0;     // frames handed to the reader
  std::size_t recycled = 0;   // frames the reader gave back
  bool framing_done = false;
  Result<> framing_result;
  bool stopping = false;
  std::optional<PoolPass<std::function<void(std::size_t)>>> workers;  // last: joined first
};

TableSeedRecords::TableSeedRecords(const PropertyStore& from, std::optional<std::uint64_t> first_lsn)
    : state_(std::make_unique<State>(from)) {
  State& s = *state_;
  s.first_lsn = first_lsn;
  for (OwnerKind kind : {OwnerKind::Node, OwnerKind::Rel}) {
    const std::uint64_t slots = from.resident().owner_slots(kind);
    for (std::uint64_t at = 0; at < slots; at += std::min(kSeedRunOwners, slots - at)) {
      s.runs.push_back(State::Run{kind, at, at + std::min(kSeedRunOwners, slots - at), {}, {}, {}, false});
    }
  }
  // Task 0 frames, the others encode. What the pool does not grant is not
  // made up for: the reader frames, and encodes what nobody claimed.
  s.workers.emplace(WorkerPool::shared(), 1 + std::min(kSeedEncoders, s.runs.size()),
                    std::function<void(std::size_t)>([&s](std::size_t task) {
                      if (task == 0) {
                        name_this_thread("qdb-seed-frame");
                        while (s.frame_one()) {
                        }
                      } else {
                        name_this_thread("qdb-seed-encode");
                        s.encode_runs();
                      }
                    }));
  s.framer = s.workers->granted() > 0;
}

TableSeedRecords::~TableSeedRecords() { state_->stop(); }

const PropertyStore& TableSeedRecords::source() const { return state_->store; }

Result<std::optional<TableSeedRecords::Frame>> TableSeedRecords::next_frame() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  for (;;) {
    if (s.handed < s.framed) {
      State::Frame& f = s.frames[s.handed++ % s.frames.size()];
      return std::optional(Frame{&f.records, f.keys});
    }
    if (s.framing_done) {
      QDB_TRY(std::move(s.framing_result));
      return std::optional<Frame>();
    }
    if (s.framer) {
      s.changed.wait(lock);
    } else {
      lock.unlock();
      s.frame_one();
      lock.lock();
    }
  }
}

void TableSeedRecords::recycle() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  ++s.recycled;
  s.changed.notify_all();
}

Result<std::unique_ptr<PropertyStore>> hybrid_seeded_from_resident(const PropertyStore& from, std::string log_dir,
                                                                   std::uint64_t cache_capacity, bool shapes,
                                                                   PropertyLog& log, TableSeedRecords* ahead) {
  if (from.is_hybrid() || from.staged_count() != 0) {
    return fail("a hybrid store is filled only from a clean in-memory property store");
  }
  std::optional<TableSeedRecords> own;
  if (ahead == nullptr) ahead = &own.emplace(from);
  if (&ahead->source() != &from) return fail("seed records were encoded from another property store");
  auto out = std::make_unique<PropertyStore>(std::move(log_dir), cache_capacity, shapes);
  // The key directory takes `from`'s owners in id order: its lists are sized
  // once.
  for (OwnerKind kind : {OwnerKind::Node, OwnerKind::Rel}) {
    out->reserve_locations(kind, from.resident().owner_slots(kind));
  }
  // Two frames in flight: one appended here (written and, under Sync
  // durability, synced) while a thread of its own installs its records,
  // placed where the log will write the frame when the log can tell that
  // ahead (else the records of the one before it, where the log wrote
  // them), and more being framed ahead. Only this thread touches the log
  // and only the installing one the new store, joined before the next frame
  // is handed to it.
  std::array<std::vector<MutationLoc>, 2> locations;
  std::size_t at = 0;
  bool installing = false;
  Result<> install_result;
  // The first and last locations the log gave a frame installed at its
  // place before it was appended, checked against the installed ones.
  std::optional<std::pair<MutationLoc, MutationLoc>> logged;
  std::jthread installer;  // last: joined before what it uses goes away
  auto await_install = [&]() -> Result<> {
    if (installer.joinable()) installer.join();
    if (installing) {
      ahead->recycle();
      const std::vector<MutationLoc>& placed = locations[at ^ 1];
      const bool misplaced =
          logged && (placed.empty() || placed.front() != logged->first || placed.back() != logged->second);
      if (install_result && misplaced) {
        install_result = fail("seeded property records were installed where the log did not write them");
      }
    }
    installing = false;
    logged.reset();
    return install_result;
  };
  auto install = [&](std::span<const PropertyKey> keys, std::optional<PropertyLog::FramePlace> place,
                     const SetRecordFrame& records) {
    installing = true;
    installer = std::jthread([&out, &install_result, keys, place, &records, &locs = locations[at]] {
      name_this_thread("qdb-seed-install");
      if (place) install_result = records.locations_at(place->segment_id, place->offset, locs);
      if (install_result) install_result = out->install_seeded(keys, locs);
    });
    at ^= 1;
  };
  // In the table's order, which is the fallback's: nodes, then
  // relationships, by id, then key.
  Result<> seeded = [&]() -> Result<> {
    for (;;) {
      const std::optional<TableSeedRecords::Frame> frame = QDB_TRY(ahead->next_frame());
      if (!frame) return {};
      QDB_TRY(seal_before_frame(log, frame->records->payload_size()));
      if (const std::optional<PropertyLog::FramePlace> place = log.next_frame_at(*frame->records)) {
        QDB_TRY(await_install());
        install(frame->keys, place, *frame->records);
        const std::vector<MutationLoc> written = QDB_TRY(log.append_encoded(*frame->records));
        if (written.empty()) return fail("a seeded frame was logged without its records");
        logged.emplace(written.front(), written.back());
      } else {
        locations[at] = QDB_TRY(log.append_encoded(*frame->records));
        QDB_TRY(await_install());
        install(frame->keys, std::nullopt, *frame->records);
      }
    }
  }();
  // The frame in flight finishes either way; the first error wins.
  Result<> installed = await_install();
  QDB_TRY(std::move(seeded));
  QDB_TRY(std::move(installed));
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
