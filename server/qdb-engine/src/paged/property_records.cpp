#include "paged/property_records.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <ranges>
#include <unordered_set>

#include "util/bytes.h"
#include "paged/extent.h"
#include "paged/varint.h"
#include "storage/value_codec.h"
#include "util/worker_pool.h"

namespace qdb {
namespace {


// Record `index` of an old chunk, as the encoder checks it.
Result<std::span<const std::uint8_t>> old_record(std::span<const std::uint8_t> old, std::uint64_t index) {
  const PropertyChunkTable t = PropertyChunkTable::of(old.empty() ? 0 : old[0]);
  if (old.size() < t.size) return Unexpected(EngineError::corrupt("property chunk is truncated"));
  const std::uint64_t a = t.load(old.data() + t.offset_at(index));
  const std::uint64_t b = t.load(old.data() + t.offset_at(index + 1));
  if (a > b || b > old.size() - t.size) {
    return Unexpected(EngineError::corrupt("property chunk offsets are invalid"));
  }
  return old.subspan(t.size + a, b - a);
}

// Rewrites a chunk built with a wide table in place with a narrow one.
void narrow_offset_table(ByteBuf& out) {
  std::uint8_t* p = out.data();
  // Offset i moves from 4i to 1 + 2i: never past a wide offset still to read.
  for (std::uint64_t i = 0; i <= kPropertyChunkEntities; ++i) {
    const std::uint32_t offset = load_u32(p + 4 * i);
    store_u16(p + 1 + 2 * i, static_cast<std::uint16_t>(offset));
  }
  p[0] = kNarrowPropertyChunk;
  const std::size_t records = out.size() - kPropertyOffsetTable;
  std::memmove(p + kNarrowPropertyOffsetTable, p + kPropertyOffsetTable, records);
  out.shrink_by(kPropertyOffsetTable - kNarrowPropertyOffsetTable);
}

// The offset table of a stored chunk, from its first payload byte.
Result<PropertyChunkTable> stored_table(const ExtentReader& ext) {
  if (ext.length == 0) return Unexpected(EngineError::corrupt("chunk is truncated"));
  std::uint8_t first = 0;
  QDB_TRY(copy_extent_range(ext, 0, 1, &first));
  const PropertyChunkTable t = PropertyChunkTable::of(first);
  if (ext.length < t.size) return Unexpected(EngineError::corrupt("chunk is truncated"));
  return t;
}

class DecliningSpill final : public SpillHandler {
 public:
  std::optional<std::uint64_t> store(std::span<const std::uint8_t>) override { return std::nullopt; }
  bool release(std::uint64_t) override { return false; }
};

class LookupShapes final : public ShapeHandler {
 public:
  explicit LookupShapes(const SetTable& shapes) : shapes_(shapes) {}
  Result<std::uint32_t> shape(std::span<const std::uint32_t> keys) override {
    // Neighbouring entities mostly share their keys: the last answer is
    // reused without building a set to look up.
    if (last_ && std::ranges::equal(keys, last_keys_)) return *last_;
    last_keys_.assign(keys.begin(), keys.end());
    last_ = shapes_.lookup(last_keys_);
    if (last_) return *last_;
    return Unexpected(EngineError::corrupt("a property shape was not interned before the flush"));
  }

 private:
  const SetTable& shapes_;
  TokenSet last_keys_;
  std::optional<std::uint32_t> last_;
};

class BlobSpill final : public SpillHandler {
 public:
  explicit BlobSpill(BlobStore& blobs) : blobs_(blobs) {}
  std::optional<std::uint64_t> store(std::span<const std::uint8_t> bytes) override { return blobs_.put(bytes); }
  bool release(std::uint64_t blob) override {
    blobs_.remove(blob);
    return true;
  }

 private:
  BlobStore& blobs_;
};

class InternShapes final : public ShapeHandler {
 public:
  explicit InternShapes(SetTable& shapes) : shapes_(shapes) {}
  Result<std::uint32_t> shape(std::span<const std::uint32_t> keys) override { return shapes_.intern(keys); }

 private:
  SetTable& shapes_;
};

Result<std::optional<std::span<const std::uint8_t>>> old_chunk_payload(const PropertyFlush& f, std::uint64_t chunk,
                                                                       PageHandle& keep) {
  if (f.builder.base().find_store(*f.store_id) == nullptr) return std::optional<std::span<const std::uint8_t>>{};
  auto handle = QDB_TRY(PageStore::locate_page(f.builder.view(), *f.store_id, chunk));
  if (!handle) return std::optional<std::span<const std::uint8_t>>{};
  keep = std::move(*handle);
  return std::optional(QDB_TRY(ExtentHeader::parse(keep)));
}

Result<std::uint64_t> read_uvarint(std::span<const std::uint8_t> record, std::uint64_t& pos) {
  UvarintReader r(record.subspan(std::min<std::uint64_t>(pos, record.size())));
  const std::uint64_t v = QDB_TRY(r.uvarint());
  pos += r.position();
  return v;
}

Result<Value> decode_blob_value(const PageView& view, const BlobStore& blobs, std::uint64_t id) {
  auto bytes = QDB_TRY(blobs.read(view, id));
  if (!bytes) return Unexpected(corrupt("property record names missing blob {}", id));
  Reader in{std::span<const std::uint8_t>(**bytes)};
  return decode_value(in);
}

// An entity's stored record, read without assembling its chunk: the two
// offsets and then only the pages its bytes lie on. A spilled record is
// replaced by its blob's bytes. `record` stays valid while the holders live.
struct StoredRecord {
  ExtentBytes bytes;
  std::optional<SlotBytes> spilled;
  std::span<const std::uint8_t> record;
};

Result<StoredRecord> stored_record(const PageView& view, std::uint32_t store, const BlobStore& blobs,
                                   std::uint64_t entity) {
  StoredRecord out;
  auto ext = QDB_TRY(read_extent(view, store, entity / kPropertyChunkEntities));
  if (!ext) return out;
  const PropertyChunkTable t = QDB_TRY(stored_table(*ext));
  const std::uint64_t i = entity % kPropertyChunkEntities;
  std::uint8_t table[8];
  QDB_TRY(copy_extent_range(*ext, t.offset_at(i), t.offset_at(i + 2), table));
  const std::uint64_t a = t.load(table);
  const std::uint64_t b = t.load(table + t.width);
  if (a > b || b > ext->length - t.size) return Unexpected(EngineError::corrupt("chunk offsets are invalid"));
  if (a == b) return out;
  out.bytes = QDB_TRY(read_extent_bytes(std::move(*ext), t.size + a, t.size + b));
  out.record = out.bytes.bytes();
  const auto spilled = QDB_TRY(read_spill_reference(out.record));
  if (!spilled) return out;
  auto blob = QDB_TRY(blobs.read(view, *spilled));
  if (!blob) return Unexpected(corrupt("property record names missing blob {}", *spilled));
  out.spilled = std::move(*blob);
  out.record = std::span<const std::uint8_t>(**out.spilled);
  return out;
}


// A deferred chunk encoded with blob work: its run, none when it has no
// record left.
Result<std::optional<PageRun>> encode_deferred_chunk(const PropertyFlush& flush, std::uint64_t chunk,
                                                     SpillHandler& spill, ShapeHandler& shapes, ByteBuf& out) {
  PageHandle keep;
  const auto old = QDB_TRY(old_chunk_payload(flush, chunk, keep));
  const PropertyChunkResult r =
      QDB_TRY(encode_property_chunk(flush.pending, old, chunk, out, spill, shapes, flush.fresh));
  if (r.count == 0) return std::optional<PageRun>{};
  return std::optional(QDB_TRY(write_extent(*flush.store_id, static_cast<std::uint32_t>(chunk),
                                            flush.builder.watermark(), r.count, out)));
}

// The parallel pass over a flush's chunks: pool workers claim chunks one at a
// time, the top one first (it decides the tree's shape) and then ascending,
// so that results come roughly in the order the writer consumes them. The
// calling thread waits for a chunk's result, or encodes chunks itself when
// the pool took no task.
class ChunkPass {
 public:
  ChunkPass(const PropertyFlush& flush, std::span<const std::uint64_t> chunks, std::size_t workers)
      : flush_(flush), chunks_(chunks), slots_(chunks.size()), pass_(WorkerPool::current(), workers, Worker{this}) {}
  // Workers still encoding stop at their current chunk.
  ~ChunkPass() {
    stopped_.store(true, std::memory_order_relaxed);
    pass_.wait();
  }
  ChunkPass(const ChunkPass&) = delete;
  ChunkPass& operator=(const ChunkPass&) = delete;

  // Chunk i's result once encoded; an exception of its encoding is raised here.
  Result<PropertyChunkTask>& result(std::size_t i) {
    Slot& slot = slots_[i];
    while (!slot.ready.load(std::memory_order_acquire)) {
      if (pass_.granted() == 0 && encode_next()) continue;
      slot.ready.wait(false, std::memory_order_acquire);
    }
    if (slot.fault) std::rethrow_exception(slot.fault);
    return *slot.result;
  }
  // Every result in chunk order, after the whole pass.
  std::vector<Result<PropertyChunkTask>> take_all() {
    for (std::size_t i = 0; i < slots_.size(); ++i) result(i);
    std::vector<Result<PropertyChunkTask>> out;
    out.reserve(slots_.size());
    for (Slot& slot : slots_) out.push_back(std::move(*slot.result));
    return out;
  }

 private:
  struct Slot {
    std::atomic<bool> ready{false};
    std::optional<Result<PropertyChunkTask>> result;
    std::exception_ptr fault;
  };
  struct Worker {
    ChunkPass* pass;
    void operator()(std::size_t) const {
      ParallelWorkerScope scope;
      while (pass->encode_next()) {
      }
    }
  };

  // Claims and encodes the next chunk; false when none is left.
  bool encode_next() {
    if (stopped_.load(std::memory_order_relaxed)) return false;
    const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k >= slots_.size()) return false;
    const std::size_t i = k == 0 ? slots_.size() - 1 : k - 1;
    Slot& slot = slots_[i];
    try {
      slot.result.emplace(property_chunk_task(flush_, chunks_[i]));
    } catch (...) {
      slot.fault = std::current_exception();
    }
    slot.ready.store(true, std::memory_order_release);
    slot.ready.notify_all();
    return true;
  }

  const PropertyFlush& flush_;
  std::span<const std::uint64_t> chunks_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  PoolPass<Worker> pass_;  // last: its tasks use the members above
};

// The pass's results handed to the tree writer in chunk order. A deferred
// chunk waits for the whole pass, so that its blob and shape work runs alone
// and an encoding error of any chunk is still reported before it.
class ChunkStream final : public RunSource {
 public:
  ChunkStream(ChunkPass& pass, const PropertyFlush& flush, std::span<const std::uint64_t> chunks)
      : pass_(pass), flush_(flush), chunks_(chunks), spill_(flush.blobs), shapes_(flush.shapes) {}

  std::optional<std::uint64_t> highest() const override { return chunks_.back(); }

  Result<> settle(PageChanges::const_iterator change) override {
    const std::size_t i = next_++;
    if (i >= chunks_.size() || chunks_[i] != change->first) {
      return Unexpected(EngineError::internal("the property chunks went out of order"));
    }
    Result<PropertyChunkTask>& r = pass_.result(i);
    if (!r) return Unexpected(r.error());
    // The change set is the flush's own, lent to the writer as const.
    std::optional<PageRun>& run = const_cast<std::optional<PageRun>&>(change->second);
    switch (r->kind) {
      case PropertyChunkTask::Kind::Written: run = std::move(r->pages); break;
      case PropertyChunkTask::Kind::Removed: run.reset(); break;
      case PropertyChunkTask::Kind::Deferred:
        if (!drained_) {
          for (std::size_t j = i + 1; j < chunks_.size(); ++j) {
            if (const auto& later = pass_.result(j); !later) return Unexpected(later.error());
          }
          drained_ = true;
        }
        run = QDB_TRY(encode_deferred_chunk(flush_, chunks_[i], spill_, shapes_, out_));
        break;
    }
    if (run) pages_ += run->size();
    return {};
  }

  // The pages written, once every chunk went out.
  Result<std::uint64_t> finish() const {
    if (next_ != chunks_.size()) return Unexpected(EngineError::internal("a property chunk was not written"));
    return pages_;
  }

 private:
  ChunkPass& pass_;
  const PropertyFlush& flush_;
  std::span<const std::uint64_t> chunks_;
  BlobSpill spill_;
  InternShapes shapes_;
  ByteBuf out_;
  std::size_t next_ = 0;
  bool drained_ = false;
  std::uint64_t pages_ = 0;
};

}  // namespace

Result<PropertyChunkResult> encode_property_chunk(const PendingProperties& pending,
                                                  std::optional<std::span<const std::uint8_t>> old,
                                                  std::uint64_t chunk, ByteBuf& out, SpillHandler& spill,
                                                  ShapeHandler& shapes, const FreshProperties* fresh) {
  out.clear();
  std::memset(out.extend(kPropertyOffsetTable), 0, kPropertyOffsetTable);
  if (old && old->size() < PropertyChunkTable::of(old->empty() ? 0 : (*old)[0]).size) {
    return Unexpected(EngineError::corrupt("property chunk is truncated"));
  }
  PropertyChunkResult result;
  ByteBuf record;
  std::vector<std::uint32_t> keys;
  auto too_large = [] { return Unexpected(EngineError::query("a property chunk exceeds 4 GiB")); };
  // The entity's new record, from (key, slot) pairs in ascending key order;
  // false when the spill was declined.
  auto encode_record = [&](const auto& slots) -> Result<bool> {
    if (slots.empty()) return true;
    keys.clear();
    for (const auto& [k, v] : slots) keys.push_back(k);
    const std::uint32_t shape = QDB_TRY(shapes.shape(keys));
    record.clear();
    write_varint(record, shape);
    for (const auto& [key, value] : slots) {
      if (const BlobRef* b = std::get_if<BlobRef>(&value)) {
        record.push_back(kBlobValueByte);
        write_varint(record, b->id);
      } else {
        encode_value(record, std::get<Value>(value));
      }
    }
    if (record.size() <= kMaxInlineRecord) {
      out.append(record.data(), record.size());
      return true;
    }
    const auto blob = spill.store(record);
    if (!blob) return false;
    write_varint(out, kSpillMarker);
    write_varint(out, *blob);
    return true;
  };
  // The fresh sets of the chunk's entities, walked alongside.
  const std::uint64_t first = chunk * kPropertyChunkEntities;
  std::deque<FreshProperties::Entry>::const_iterator next_fresh, fresh_end;
  if (fresh != nullptr) {
    fresh_end = fresh->entries.end();
    next_fresh = std::partition_point(fresh->entries.begin(), fresh_end,
                                      [&](const FreshProperties::Entry& e) { return e.id < first; });
  }
  for (std::uint64_t i = 0; i < kPropertyChunkEntities; ++i) {
    const std::uint64_t start = out.size() - kPropertyOffsetTable;
    if (start > UINT32_MAX) return too_large();
    store_u32(out.data() + 4 * i, static_cast<std::uint32_t>(start));
    const std::uint64_t id = first + i;
    const FreshProperties::Entry* set = nullptr;
    if (fresh != nullptr && next_fresh != fresh_end && next_fresh->id == id) set = &*next_fresh++;
    const auto it = pending.find(id);
    if (it != pending.end() || set != nullptr) {
      if (old) {
        const auto rec = QDB_TRY(old_record(*old, i));
        if (const auto blob = QDB_TRY(read_spill_reference(rec)); blob && !spill.release(*blob)) {
          return PropertyChunkResult{true, 0};
        }
      }
      // A map stands over a fresh set of the same entity.
      const bool encoded =
          it != pending.end() ? QDB_TRY(encode_record(it->second)) : QDB_TRY(encode_record(fresh->slots_of(*set)));
      if (!encoded) return PropertyChunkResult{true, 0};
    } else if (old) {
      const auto rec = QDB_TRY(old_record(*old, i));
      out.append(rec.data(), rec.size());
    }
    if (out.size() - kPropertyOffsetTable != start) ++result.count;
  }
  const std::uint64_t total = out.size() - kPropertyOffsetTable;
  if (total > UINT32_MAX) return too_large();
  store_u32(out.data() + 4 * kPropertyChunkEntities, static_cast<std::uint32_t>(total));
  if (total <= UINT16_MAX) narrow_offset_table(out);
  return result;
}

Result<std::optional<std::uint64_t>> read_spill_reference(std::span<const std::uint8_t> record) {
  for (std::size_t i = 0; i < std::min<std::size_t>(4, record.size()); ++i) {
    if (record[i] < 0x80) return std::optional<std::uint64_t>{};  // a shape id of four bytes or fewer
  }
  if (record.empty()) return std::optional<std::uint64_t>{};
  std::uint64_t pos = 0;
  if (QDB_TRY(read_uvarint(record, pos)) != kSpillMarker) return std::optional<std::uint64_t>{};
  return std::optional(QDB_TRY(read_uvarint(record, pos)));
}

Result<std::span<const std::uint32_t>> read_record_shape(const SetTable& shapes, std::span<const std::uint8_t> record,
                                                         std::uint64_t& pos) {
  const std::uint64_t id = QDB_TRY(read_uvarint(record, pos));
  if (id >= kSpillMarker || id >= shapes.size()) return Unexpected(corrupt("property record names unknown shape {}", id));
  const TokenSet& keys = shapes.set(static_cast<std::uint32_t>(id));
  return std::span<const std::uint32_t>(keys);
}

Result<PropertyValue> read_property_value(std::span<const std::uint8_t> record, std::uint64_t& pos) {
  if (pos < record.size() && record[pos] == kBlobValueByte) {
    ++pos;
    return PropertyValue(BlobRef{QDB_TRY(read_uvarint(record, pos))});
  }
  Reader in(record.subspan(std::min<std::uint64_t>(pos, record.size())));
  Value v = QDB_TRY(decode_value(in));
  pos += in.position();
  return PropertyValue(std::move(v));
}

Result<std::optional<PropertyValue>> read_record_property(const SetTable& shapes, std::span<const std::uint8_t> record,
                                                          std::uint32_t key) {
  if (record.empty()) return std::optional<PropertyValue>{};
  std::uint64_t pos = 0;
  const auto keys = QDB_TRY(read_record_shape(shapes, record, pos));
  const auto at = std::lower_bound(keys.begin(), keys.end(), key);
  if (at == keys.end() || *at != key) return std::optional<PropertyValue>{};
  for (auto d = at - keys.begin(); d > 0; --d) QDB_TRY(skip_property_value(record, pos));
  return std::optional(QDB_TRY(read_property_value(record, pos)));
}

Result<> skip_property_value(std::span<const std::uint8_t> record, std::uint64_t& pos) {
  if (pos < record.size() && record[pos] == kBlobValueByte) {
    ++pos;
    QDB_TRY(read_uvarint(record, pos));
    return {};
  }
  Reader in(record.subspan(std::min<std::uint64_t>(pos, record.size())));
  QDB_TRY(skip_value(in));
  pos += in.position();
  return {};
}

Result<PropertyMap> read_record_properties(const SetTable& shapes, std::span<const std::uint8_t> record) {
  PropertyMap out;
  if (record.empty()) return out;
  std::uint64_t pos = 0;
  const auto keys = QDB_TRY(read_record_shape(shapes, record, pos));
  for (std::uint32_t k : keys) out.emplace(k, QDB_TRY(read_property_value(record, pos)));
  if (pos != record.size()) return Unexpected(EngineError::corrupt("property record has trailing bytes"));
  return out;
}


Result<PropertyChunkTask> property_chunk_task(const PropertyFlush& flush, std::uint64_t chunk) {
  PageHandle keep;
  const auto old = QDB_TRY(old_chunk_payload(flush, chunk, keep));
  ByteBuf out;
  DecliningSpill spill;
  LookupShapes shapes(flush.shapes);
  const PropertyChunkResult r =
      QDB_TRY(encode_property_chunk(flush.pending, old, chunk, out, spill, shapes, flush.fresh));
  PropertyChunkTask task;
  task.chunk = chunk;
  if (r.deferred) {
    task.kind = PropertyChunkTask::Kind::Deferred;
  } else if (r.count == 0) {
    task.kind = PropertyChunkTask::Kind::Removed;
  } else {
    task.kind = PropertyChunkTask::Kind::Written;
    task.pages = QDB_TRY(write_extent(*flush.store_id, static_cast<std::uint32_t>(chunk), flush.builder.watermark(),
                                      r.count, out));
  }
  return task;
}

Result<std::uint64_t> flush_properties(PropertyFlush& flush) {
  const bool fresh = flush.fresh != nullptr && !flush.fresh->empty();
  if (flush.pending.empty() && !fresh) return std::uint64_t{0};
  if (!flush.store_id || !flush.builder.manifest().stores.contains(*flush.store_id)) {
    flush.store_id = QDB_TRY(flush.builder.add_named(StoreKind::Properties, flush.name));
  }
  // Serial work ahead of the parallel pass: keep it to a lookup per entity
  // (the keys of a map are already sorted and distinct) and a set of chunks.
  std::unordered_set<std::uint64_t> touched;
  TokenSet keys;
  // With the shapes interned only the chunks are gathered, and then from
  // ranges of the pending maps' buckets side by side: each entity is a node
  // apart from the last, a cache miss, so a walk of many on one thread
  // would hold up the pass that follows.
  const std::size_t gatherers =
      flush.shapes_interned ? chunk_workers(flush.pending.size() / kPropertyChunkEntities, flush.threads) : 1;
  if (gatherers > 1) {
    const std::size_t buckets = flush.pending.bucket_count();
    std::vector<std::size_t> parts(gatherers);
    for (std::size_t i = 0; i < gatherers; ++i) parts[i] = i;
    const auto found = run_scoped_chunks(std::span<const std::size_t>(parts), 1, [&](std::span<const std::size_t> part) {
      std::unordered_set<std::uint64_t> seen;
      for (std::size_t b = buckets * part[0] / gatherers; b < buckets * (part[0] + 1) / gatherers; ++b) {
        for (auto it = flush.pending.begin(b); it != flush.pending.end(b); ++it) seen.insert(it->first / kPropertyChunkEntities);
      }
      return seen;
    });
    for (const auto& seen : found) touched.insert(seen.begin(), seen.end());
  } else {
    for (const auto& [id, map] : flush.pending) {
      if (!flush.shapes_interned && !map.empty()) {
        keys.clear();
        for (const auto& [k, v] : map) keys.push_back(k);
        if (!flush.shapes.lookup(keys)) QDB_TRY(flush.shapes.intern(keys));
      }
      touched.insert(id / kPropertyChunkEntities);
    }
  }
  if (fresh) {
    std::optional<std::uint64_t> last;
    for (const FreshProperties::Entry& e : flush.fresh->entries) {
      if (!flush.shapes_interned && e.end != e.begin) {
        keys.clear();
        for (const auto& [k, v] : flush.fresh->slots_of(e)) keys.push_back(k);
        if (!flush.shapes.lookup(keys)) QDB_TRY(flush.shapes.intern(keys));
      }
      // Ascending ids: a chunk's entities come together.
      const std::uint64_t chunk = e.id / kPropertyChunkEntities;
      if (last != chunk) touched.insert(chunk);
      last = chunk;
    }
  }
  std::vector<std::uint64_t> chunks(touched.begin(), touched.end());
  std::sort(chunks.begin(), chunks.end());

  std::vector<Result<PropertyChunkTask>> results;
  if (const std::size_t workers = chunk_workers(chunks.size(), flush.threads); workers > 1) {
    ChunkPass pass(flush, chunks, workers);
    // With the top chunk written the tree's shape is known, and every page
    // can go out as soon as its chunk is encoded; otherwise the pass ends
    // first and the changes are written as a whole.
    const Result<PropertyChunkTask>& top = pass.result(chunks.size() - 1);
    if (top && top->kind == PropertyChunkTask::Kind::Written) {
      PageChanges changes;
      for (std::uint64_t c : chunks) changes.emplace_hint(changes.end(), c, std::nullopt);
      ChunkStream stream(pass, flush, chunks);
      QDB_TRY(flush.builder.write_store_pages(*flush.store_id, changes, &stream));
      return stream.finish();
    }
    results = pass.take_all();
  } else {
    results.reserve(chunks.size());
    for (std::uint64_t c : chunks) results.push_back(property_chunk_task(flush, c));
  }

  PageChanges changes;
  std::uint64_t pages = 0;
  std::vector<std::uint64_t> deferred;
  for (auto& r : results) {
    if (!r) return Unexpected(r.error());
    switch (r->kind) {
      case PropertyChunkTask::Kind::Written:
        pages += r->pages.size();
        changes[r->chunk] = std::move(r->pages);
        break;
      case PropertyChunkTask::Kind::Removed: changes[r->chunk] = std::nullopt; break;
      case PropertyChunkTask::Kind::Deferred: deferred.push_back(r->chunk); break;
    }
  }
  BlobSpill spill(flush.blobs);
  InternShapes shapes(flush.shapes);
  ByteBuf out;
  for (std::uint64_t chunk : deferred) {
    std::optional<PageRun> run = QDB_TRY(encode_deferred_chunk(flush, chunk, spill, shapes, out));
    if (run) pages += run->size();
    changes[chunk] = std::move(run);
  }
  QDB_TRY(flush.builder.write_store_pages(*flush.store_id, changes));
  return pages;
}

Result<std::optional<Value>> read_stored_property(const PageView& view, std::uint32_t store, const SetTable& shapes,
                                                  const BlobStore& blobs, std::uint64_t entity, std::uint32_t key) {
  const StoredRecord stored = QDB_TRY(stored_record(view, store, blobs, entity));
  auto found = QDB_TRY(read_record_property(shapes, stored.record, key));
  if (!found) return std::optional<Value>{};
  if (const BlobRef* b = std::get_if<BlobRef>(&*found)) return std::optional(QDB_TRY(decode_blob_value(view, blobs, b->id)));
  return std::optional(std::get<Value>(std::move(*found)));
}

Result<std::map<std::uint32_t, Value>> read_stored_properties(const PageView& view, std::uint32_t store,
                                                              const SetTable& shapes, const BlobStore& blobs,
                                                              std::uint64_t entity) {
  const StoredRecord stored = QDB_TRY(stored_record(view, store, blobs, entity));
  std::map<std::uint32_t, Value> out;
  for (auto& [k, v] : QDB_TRY(read_record_properties(shapes, stored.record))) {
    if (const BlobRef* b = std::get_if<BlobRef>(&v)) {
      out.emplace(k, QDB_TRY(decode_blob_value(view, blobs, b->id)));
    } else {
      out.emplace(k, std::get<Value>(std::move(v)));
    }
  }
  return out;
}

}  // namespace qdb
