#include "paged/paged_adjacency.h"

#include <algorithm>
#include <cstring>

#include "util/bytes.h"
#include "paged/extent.h"
#include "paged/varint.h"

namespace qdb {
namespace {


// One uvarint at p: the one-byte form inline, longer ones through the
// shared reader so their faults read the same everywhere.
[[gnu::always_inline]] inline Result<std::uint64_t> uvarint_at(const std::uint8_t*& p, const std::uint8_t* end) {
  if (p < end && *p < 0x80) return *p++;
  // Neighbour and relationship steps of a large graph take two to four
  // bytes: those are read here without a bounds check per byte. The tenth
  // byte, which alone can overflow, is left to the reader.
  if (end - p >= 10) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 9; ++i) {
      const std::uint8_t b = p[i];
      v |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (b < 0x80) {
        p += i + 1;
        return v;
      }
    }
  }
  UvarintReader r(std::span<const std::uint8_t>(p, static_cast<std::size_t>(end - p)));
  const std::uint64_t v = QDB_TRY(r.uvarint());
  p += r.position();
  return v;
}

std::uint64_t unzigzag(std::uint64_t u) { return (u >> 1) ^ (~(u & 1) + 1); }

void put_pair(ByteBuf& out, std::uint64_t& neighbor, std::uint64_t& rel, const AdjacencyEntry& e) {
  write_varint(out, zigzag(static_cast<std::int64_t>(e.neighbor - neighbor)));
  write_varint(out, zigzag(static_cast<std::int64_t>(e.rel - rel)));
  neighbor = e.neighbor;
  rel = e.rel;
}

void encode_pairs(std::span<const AdjacencyEntry> run, ByteBuf& out) {
  std::uint64_t neighbor = 0, rel = 0;
  // Differences wrap in 64 bits; zigzag keeps small negative steps short.
  for (const AdjacencyEntry& e : run) put_pair(out, neighbor, rel, e);
}

// The end of the run of entries sharing list[at]'s direction and type.
std::size_t run_end(std::span<const AdjacencyEntry> list, std::size_t at, std::size_t limit = SIZE_MAX) {
  std::size_t end = at + 1;
  while (end < list.size() && end - at < limit && list[end].direction == list[at].direction &&
         list[end].rel_type == list[at].rel_type) {
    ++end;
  }
  return end;
}

// Decodes `count` pairs that must fill `pairs` exactly.
Result<> decode_pairs(std::span<const std::uint8_t> pairs, std::uint64_t count, std::uint8_t direction,
                      std::uint32_t type, AdjacencyList& out) {
  const std::uint8_t* p = pairs.data();
  const std::uint8_t* end = p + pairs.size();
  std::uint64_t neighbor = 0, rel = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    neighbor += unzigzag(QDB_TRY(uvarint_at(p, end)));
    rel += unzigzag(QDB_TRY(uvarint_at(p, end)));
    out.push_back({direction, type, neighbor, rel});
  }
  if (p != end) return Unexpected(EngineError::corrupt("adjacency group length disagrees with its entries"));
  return {};
}

struct GroupHeader {
  std::uint8_t direction;
  std::uint32_t rel_type;
  std::uint64_t count;
  std::span<const std::uint8_t> pairs;
};

// The next group of a sparse entry at p.
Result<GroupHeader> read_group(const std::uint8_t*& p, const std::uint8_t* end) {
  GroupHeader g;
  g.direction = *p++;
  if (g.direction > 1) return Unexpected(corrupt("adjacency group direction {}", g.direction));
  const std::uint64_t type = QDB_TRY(uvarint_at(p, end));
  if (type > UINT32_MAX) return Unexpected(corrupt("adjacency group type {} is out of range", type));
  g.rel_type = static_cast<std::uint32_t>(type);
  g.count = QDB_TRY(uvarint_at(p, end));
  const std::uint64_t length = QDB_TRY(uvarint_at(p, end));
  if (length > static_cast<std::uint64_t>(end - p)) {
    return Unexpected(EngineError::corrupt("adjacency group overruns its list"));
  }
  g.pairs = {p, static_cast<std::size_t>(length)};
  p += length;
  return g;
}

// The pairs of a stored group of `count` entries with the sorted entries
// `added` (of the group's direction and type) merged in, appended to `out`.
// The stored bytes between two merged entries are copied as they are: a
// pair is the step from the entry before it, so only the first stored pair
// after each merged entry is encoded again.
Result<> merge_group_pairs(std::span<const std::uint8_t> pairs, std::uint64_t count,
                           std::span<const AdjacencyEntry> added, ByteBuf& out) {
  const std::uint8_t* p = pairs.data();
  const std::uint8_t* end = p + pairs.size();
  const std::uint8_t* copy_from = p;
  std::uint64_t neighbor = 0, rel = 0;      // the stored entry
  std::uint64_t put_n = 0, put_r = 0;       // the entry last written
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* at = p;
    neighbor += unzigzag(QDB_TRY(uvarint_at(p, end)));
    rel += unzigzag(QDB_TRY(uvarint_at(p, end)));
    const auto goes_before = [&](const AdjacencyEntry& e) {
      return e.neighbor < neighbor || (e.neighbor == neighbor && e.rel < rel);
    };
    if (next < added.size() && goes_before(added[next])) {
      out.append(copy_from, static_cast<std::size_t>(at - copy_from));
      for (; next < added.size() && goes_before(added[next]); ++next) put_pair(out, put_n, put_r, added[next]);
      put_pair(out, put_n, put_r, AdjacencyEntry{0, 0, neighbor, rel});
      copy_from = p;
    }
    put_n = neighbor;
    put_r = rel;
  }
  if (p != end) return Unexpected(EngineError::corrupt("adjacency group length disagrees with its entries"));
  out.append(copy_from, static_cast<std::size_t>(p - copy_from));
  for (; next < added.size(); ++next) put_pair(out, put_n, put_r, added[next]);
  return {};
}

void put_group(ByteBuf& out, std::uint8_t direction, std::uint32_t type, std::uint64_t count,
               std::span<const std::uint8_t> pairs) {
  write_u8(out, direction);
  write_varint(out, type);
  write_varint(out, count);
  write_varint(out, pairs.size());
  out.append(pairs.data(), pairs.size());
}

// The groups of a stored sparse entry with the sorted entries `added` merged
// in, appended to `out`: what encoding the merged list gives. A stored group
// that gains nothing is copied as it is.
Result<> merge_into_groups(std::span<const std::uint8_t> entry, std::span<const AdjacencyEntry> added, ByteBuf& out,
                           ByteBuf& pairs) {
  const std::uint8_t* p = entry.data();
  const std::uint8_t* end = p + entry.size();
  std::size_t next = 0;
  const auto put_added_before = [&](std::uint8_t direction, std::uint32_t type, bool all) {
    while (next < added.size() &&
           (all || std::pair(added[next].direction, added[next].rel_type) < std::pair(direction, type))) {
      const std::size_t run = run_end(added, next);
      pairs.clear();
      encode_pairs(added.subspan(next, run - next), pairs);
      put_group(out, added[next].direction, added[next].rel_type, run - next, pairs);
      next = run;
    }
  };
  while (p < end) {
    const std::uint8_t* start = p;
    const GroupHeader g = QDB_TRY(read_group(p, end));
    put_added_before(g.direction, g.rel_type, false);
    if (next == added.size() || added[next].direction != g.direction || added[next].rel_type != g.rel_type) {
      out.append(start, static_cast<std::size_t>(p - start));
      continue;
    }
    const std::size_t run = run_end(added, next);
    pairs.clear();
    QDB_TRY(merge_group_pairs(g.pairs, g.count, added.subspan(next, run - next), pairs));
    put_group(out, g.direction, g.rel_type, g.count + (run - next), pairs);
    next = run;
  }
  put_added_before(0, 0, true);
  return {};
}

Result<std::uint64_t> dense_number(std::span<const std::uint8_t> entry) {
  UvarintReader r(entry.subspan(1));
  return r.uvarint();
}

Result<std::span<const std::uint8_t>> dense_payload(const PageView& view, std::uint32_t store, std::uint64_t number,
                                                    PageHandle& keep, const char* missing) {
  auto handle = QDB_TRY(PageStore::locate_page(view, store, number));
  if (!handle) return Unexpected(EngineError::corrupt(fmt::format(fmt::runtime(missing), number)));
  keep = std::move(*handle);
  return ExtentHeader::parse(keep);
}

// The stores as the published generation has them: a dense store this
// flush registered holds nothing to read yet.
AdjacencyStores published_stores(const AdjacencyStores& stores, const GenerationBuilder& builder) {
  AdjacencyStores out = stores;
  if (!stores.dense_store || builder.base().find_store(*stores.dense_store) == nullptr) out.dense_store.reset();
  return out;
}

// A dense list cut into its segments: at every change of direction or type
// and after kDenseSegmentEntries entries.
std::vector<DenseSegment> dense_segments(std::span<const AdjacencyEntry> list) {
  std::vector<DenseSegment> out;
  ByteBuf pairs;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = run_end(list, at, kDenseSegmentEntries);
    pairs.clear();
    encode_pairs(list.subspan(at, end - at), pairs);
    out.push_back({list[at].direction, list[at].rel_type, static_cast<std::uint16_t>(end - at), pairs.to_vector()});
    at = end;
  }
  return out;
}

// The serial pass's writer of the dense store: releases lists and numbers
// and writes new ones.
class DenseListWriter {
 public:
  DenseListWriter(AdjacencyStores& stores, GenerationBuilder& builder, PageChanges& changes, std::uint64_t& pages)
      : stores_(stores), builder_(builder), changes_(changes), pages_(pages) {}

  // Removes an old dense entry's directory and segments.
  Result<> release(std::span<const std::uint8_t> entry) {
    const std::uint64_t number = QDB_TRY(dense_number(entry));
    changes_[number] = std::nullopt;
    for (const DenseSegmentRef& s :
         QDB_TRY(read_dense_directory(builder_.view(), published_stores(stores_, builder_), number))) {
      changes_[s.segment] = std::nullopt;
    }
    return {};
  }

  // Numbers the segments from the next free number, writes them and then
  // their directory; the directory's number.
  Result<std::uint64_t> write_segments(std::span<const DenseSegment> segments) {
    if (!stores_.dense_store || !builder_.manifest().stores.contains(*stores_.dense_store)) {
      stores_.dense_store = QDB_TRY(builder_.add_named(StoreKind::DenseAdjacency, ""));
    }
    const std::uint32_t store = *stores_.dense_store;
    std::uint64_t number = 0;
    if (stores_.next_dense_number) {
      number = *stores_.next_dense_number;
    } else if (builder_.base().find_store(store) != nullptr) {
      if (auto last = QDB_TRY(PageStore::last_page(builder_.view(), store))) number = *last + 1;
    }
    ByteBuf directory;
    ByteBuf entries;
    for (const DenseSegment& s : segments) {
      QDB_TRY(put(store, number, s.count, s.pairs));
      write_u8(entries, s.direction);
      write_varint(entries, s.rel_type);
      write_varint(entries, s.count);
      write_varint(entries, number);
      ++number;
    }
    write_varint(directory, segments.size());
    directory.append(entries.data(), entries.size());
    QDB_TRY(put(store, number, 0, directory));
    stores_.next_dense_number = number + 1;
    return number;
  }

 private:
  Result<> put(std::uint32_t store, std::uint64_t number, std::uint16_t count, std::span<const std::uint8_t> payload) {
    PageRun run = QDB_TRY(write_extent(store, static_cast<std::uint32_t>(number), builder_.watermark(), count, payload));
    pages_ += run.size();
    changes_[number] = std::move(run);
    return {};
  }

  AdjacencyStores& stores_;
  GenerationBuilder& builder_;
  PageChanges& changes_;
  std::uint64_t& pages_;
};

Result<std::optional<std::span<const std::uint8_t>>> old_chunk(GenerationBuilder& builder, std::uint32_t store,
                                                               bool published, std::uint64_t chunk, PageHandle& keep) {
  if (!published) return std::optional<std::span<const std::uint8_t>>{};
  auto handle = QDB_TRY(PageStore::locate_page(builder.view(), store, chunk));
  if (!handle) return std::optional<std::span<const std::uint8_t>>{};
  keep = std::move(*handle);
  return std::optional(QDB_TRY(ExtentHeader::parse(keep)));
}

// The stored entry of a node, empty without one, read without assembling
// its chunk: the two offsets, then only the pages the entry lies on.
Result<std::span<const std::uint8_t>> stored_entry(const PageView& view, const AdjacencyStores& stores,
                                                   std::uint64_t node, ExtentBytes& keep) {
  if (!stores.adjacency_store) return std::span<const std::uint8_t>{};
  auto ext = QDB_TRY(read_extent(view, *stores.adjacency_store, node / kAdjacencyChunkNodes));
  if (!ext) return std::span<const std::uint8_t>{};
  if (ext->length < kAdjacencyOffsetTable) return Unexpected(EngineError::corrupt("chunk is truncated"));
  const std::uint64_t i = node % kAdjacencyChunkNodes;
  std::uint8_t table[8];
  QDB_TRY(copy_extent_range(*ext, 4 * i, 4 * i + 8, table));
  const std::uint64_t a = load_u32(table);
  const std::uint64_t b = load_u32(table + 4);
  if (a > b || b > ext->length - kAdjacencyOffsetTable) return Unexpected(EngineError::corrupt("chunk offsets are invalid"));
  if (a == b) return std::span<const std::uint8_t>{};
  keep = QDB_TRY(read_extent_bytes(std::move(*ext), kAdjacencyOffsetTable + a, kAdjacencyOffsetTable + b));
  return keep.bytes();
}

}  // namespace

// --- delta ----------------------------------------------------------------------

void AdjacencyDelta::put_list(std::uint64_t node, AdjacencyList list) {
  if (appended.contains(node)) {
    entry_count -= appended.count(node);
    appended.erase(node);
  }
  auto [it, fresh] = lists.try_emplace(node);
  if (!fresh) entry_count -= it->second.size();
  entry_count += list.size();
  it->second = std::move(list);
}

Result<std::shared_ptr<const AdjacencyPending>> AdjacencyDelta::begin_flush() {
  if (frozen) return Unexpected(EngineError::query("a flush of this store is already running"));
  auto taken = std::make_shared<AdjacencyPending>();
  taken->lists = std::move(lists);
  taken->appended = std::move(appended);
  frozen = std::move(taken);
  lists = {};
  appended = {};
  entry_count = 0;
  return frozen;
}

void AdjacencyDelta::finish_flush(bool installed) {
  std::shared_ptr<const AdjacencyPending> taken = std::exchange(frozen, nullptr);
  if (!taken) return;
  if (installed) {
    // What the new generation stores for these nodes; the older lists kept
    // are stored unchanged too, but holding them all would grow to the
    // whole graph. Appended entries are no list of their own: a flush with
    // them keeps nothing rather than pin them.
    std::uint64_t entries = 0;
    for (const auto& [node, list] : taken->lists) entries += list.size();
    if (taken->appended.empty() && entries <= kWrittenEntries) {
      written = std::shared_ptr<const AdjacencyLists>(taken, &taken->lists);
    } else {
      written = nullptr;
    }
    return;
  }
  // Given back under the changes made meanwhile: a newer complete list
  // wins; newer appended entries go on top of the frozen change.
  for (const auto& [node, list] : taken->lists) {
    if (lists.contains(node)) continue;
    AdjacencyList back = list;
    if (appended.contains(node)) {
      AdjacencyList added;
      appended.append_to(node, added);
      merge_appended(back, std::move(added));
      appended.erase(node);
    }
    lists.emplace(node, std::move(back));
  }
  AdjacencyList older;
  taken->appended.for_each_node([&](std::uint64_t node) {
    if (lists.contains(node)) return;
    older.clear();
    taken->appended.append_to(node, older);
    appended.prepend(node, older);
  });
  entry_count = appended.entries();
  for (const auto& [node, list] : lists) entry_count += list.size();
}

void merge_appended(AdjacencyList& list, AdjacencyList added) {
  if (added.empty()) return;
  std::sort(added.begin(), added.end());
  const std::size_t mid = list.size();
  list.insert(list.end(), added.begin(), added.end());
  std::inplace_merge(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(mid), list.end());
}

// --- formats --------------------------------------------------------------------

void encode_adjacency_groups(std::span<const AdjacencyEntry> list, ByteBuf& out) {
  ByteBuf pairs;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = run_end(list, at);
    pairs.clear();
    encode_pairs(list.subspan(at, end - at), pairs);
    put_group(out, list[at].direction, list[at].rel_type, end - at, pairs);
    at = end;
  }
}

Result<AdjacencyList> decode_adjacency_groups(std::span<const std::uint8_t> entry) {
  AdjacencyList out;
  const std::uint8_t* p = entry.data();
  const std::uint8_t* end = p + entry.size();
  while (p < end) {
    const GroupHeader g = QDB_TRY(read_group(p, end));
    // Each pair takes at least two bytes: a damaged count reserves no more.
    out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(g.count, g.pairs.size() / 2)));
    QDB_TRY(decode_pairs(g.pairs, g.count, g.direction, g.rel_type, out));
  }
  return out;
}

Result<> decode_pair_rels(std::span<const std::uint8_t> pairs, std::uint64_t count, std::vector<std::uint64_t>& rels) {
  const std::uint8_t* p = pairs.data();
  const std::uint8_t* end = p + pairs.size();
  std::uint64_t rel = 0;
  rels.reserve(rels.size() + static_cast<std::size_t>(std::min<std::uint64_t>(count, pairs.size() / 2)));
  for (std::uint64_t i = 0; i < count; ++i) {
    // Both varints of a pair are one byte most of the time.
    if (end - p >= 2 && p[0] < 0x80 && p[1] < 0x80) {
      rel += unzigzag(p[1]);
      p += 2;
    } else {
      QDB_TRY(uvarint_at(p, end));
      rel += unzigzag(QDB_TRY(uvarint_at(p, end)));
    }
    rels.push_back(rel);
  }
  if (p != end) return Unexpected(EngineError::corrupt("adjacency group length disagrees with its entries"));
  return {};
}

Result<std::span<const std::uint8_t>> adjacency_chunk_entry(std::span<const std::uint8_t> payload, std::uint64_t index) {
  if (payload.size() < kAdjacencyOffsetTable) return Unexpected(EngineError::corrupt("chunk is truncated"));
  const std::uint64_t a = load_u32(payload.data() + 4 * index);
  const std::uint64_t b = load_u32(payload.data() + 4 * index + 4);
  if (a > b || b > payload.size() - kAdjacencyOffsetTable) {
    return Unexpected(EngineError::corrupt("chunk offsets are invalid"));
  }
  return payload.subspan(kAdjacencyOffsetTable + a, b - a);
}

namespace {

// An appended entry with its node, as the flush sorts them.
struct NodeEntry {
  std::uint64_t node = 0;
  AdjacencyEntry entry;
  friend auto operator<=>(const NodeEntry&, const NodeEntry&) = default;
};

// The frozen appended entries by chunk: `entries` holds each chunk's run,
// ascending by chunk, and `runs` where each run of a chunk begins. Built in
// passes over the pool in memory order; each chunk's task sorts its own run.
struct AppendedByChunk {
  std::vector<NodeEntry> entries;
  std::vector<std::pair<std::uint64_t, std::size_t>> runs;  // chunk, first entry; ascending

  explicit AppendedByChunk(const AppendedLists& appended) {
    if (appended.empty()) return;
    std::uint64_t lo = UINT64_MAX, hi = 0;
    std::size_t live = 0;
    appended.for_each_in_pool([&](std::uint64_t node, const AdjacencyEntry&) {
      lo = std::min(lo, node / kAdjacencyChunkNodes);
      hi = std::max(hi, node / kAdjacencyChunkNodes);
      ++live;
    });
    entries.resize(live);
    // A load's nodes cover their chunks densely: a count per chunk over the
    // span places every entry in two passes. Chunks far apart are sorted.
    if (hi - lo < 4 * appended.size()) {
      std::vector<std::size_t> at(static_cast<std::size_t>(hi - lo + 2), 0);
      appended.for_each_in_pool(
          [&](std::uint64_t node, const AdjacencyEntry&) { ++at[static_cast<std::size_t>(node / kAdjacencyChunkNodes - lo) + 1]; });
      for (std::size_t i = 1; i < at.size(); ++i) {
        if (at[i] != 0) runs.emplace_back(lo + i - 1, at[i - 1]);
        at[i] += at[i - 1];
      }
      appended.for_each_in_pool([&](std::uint64_t node, const AdjacencyEntry& e) {
        entries[at[static_cast<std::size_t>(node / kAdjacencyChunkNodes - lo)]++] = {node, e};
      });
      return;
    }
    std::size_t n = 0;
    appended.for_each_in_pool([&](std::uint64_t node, const AdjacencyEntry& e) { entries[n++] = {node, e}; });
    std::sort(entries.begin(), entries.end());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint64_t chunk = entries[i].node / kAdjacencyChunkNodes;
      if (runs.empty() || runs.back().first != chunk) runs.emplace_back(chunk, i);
    }
  }

  // The chunk's entries, unsorted; empty when it has none.
  std::span<NodeEntry> chunk_entries(std::uint64_t chunk) {
    const auto it = std::ranges::lower_bound(runs, chunk, {}, &std::pair<std::uint64_t, std::size_t>::first);
    if (it == runs.end() || it->first != chunk) return {};
    const std::size_t end = it + 1 == runs.end() ? entries.size() : (it + 1)->second;
    return std::span<NodeEntry>(entries).subspan(it->second, end - it->second);
  }
};

// Encodes the chunk; the count of its non-empty entries. A node whose dense
// list is written or released is left empty and listed in `later` for the
// serial pass (finish_dense_work); published dense lists are only read, from
// `view` and `stores`.
Result<std::uint16_t> encode_chunk(const AdjacencyLists& lists, std::span<const NodeEntry> appended,
                                   std::optional<std::span<const std::uint8_t>> old, std::uint64_t chunk,
                                   ByteBuf& out, const PageView& view, const AdjacencyStores& stores,
                                   std::vector<DenseWork>& later) {
  out.clear();
  std::memset(out.extend(kAdjacencyOffsetTable), 0, kAdjacencyOffsetTable);
  if (old && old->size() < kAdjacencyOffsetTable) return Unexpected(EngineError::corrupt("adjacency chunk is truncated"));
  auto old_entry = [&](std::uint64_t i) -> Result<std::span<const std::uint8_t>> {
    const std::uint64_t a = load_u32(old->data() + 4 * i);
    const std::uint64_t b = load_u32(old->data() + 4 * i + 4);
    if (a > b || b > old->size() - kAdjacencyOffsetTable) {
      return Unexpected(EngineError::corrupt("adjacency chunk offsets are invalid"));
    }
    return old->subspan(kAdjacencyOffsetTable + a, b - a);
  };
  std::uint16_t count = 0;
  ByteBuf groups;
  ByteBuf pairs;
  AdjacencyList merged;
  AdjacencyList entries;
  std::size_t next_added = 0;  // the first of `appended` (sorted) not yet taken
  for (std::uint64_t i = 0; i < kAdjacencyChunkNodes; ++i) {
    const std::uint64_t start = out.size() - kAdjacencyOffsetTable;
    store_u32(out.data() + 4 * i, static_cast<std::uint32_t>(start));
    const std::uint64_t node = chunk * kAdjacencyChunkNodes + i;
    const std::size_t added_from = next_added;
    while (next_added < appended.size() && appended[next_added].node == node) ++next_added;
    const AdjacencyList* list = lists.empty() ? nullptr : lists.get(node);
    const bool added = list == nullptr && next_added != added_from;
    if (list != nullptr || added) {
      std::span<const std::uint8_t> entry;
      if (old) entry = QDB_TRY(old_entry(i));
      const bool was_dense = !entry.empty() && entry[0] == kDenseMarker;
      if (added) {
        // Only appends: the stored list with the new entries merged in,
        // encoded once for the whole flush.
        entries.clear();
        for (std::size_t k = added_from; k < next_added; ++k) entries.push_back(appended[k].entry);
        if (!was_dense) {
          groups.clear();
          QDB_TRY(merge_into_groups(entry, entries, groups, pairs));
          if (groups.size() <= kMaxSparseEntry) {
            out.append(groups.data(), groups.size());
            if (!groups.empty()) ++count;
            continue;
          }
        }
        // The list is or becomes dense: the dense store takes it whole.
        if (was_dense) {
          merged = QDB_TRY(read_dense_entry(view, stores, entry));
        } else {
          merged = QDB_TRY(decode_adjacency_groups(entry));
        }
        merge_appended(merged, entries);
        list = &merged;
      }
      groups.clear();
      encode_adjacency_groups(*list, groups);
      const bool fits = groups.size() <= kMaxSparseEntry;
      if (was_dense || !fits) {
        DenseWork& work = later.emplace_back();
        work.index = static_cast<std::uint16_t>(i);
        if (was_dense) work.old.assign(entry.begin(), entry.end());
        work.dense = !fits;
        if (!fits) {
          work.segments = dense_segments(*list);
        } else {
          work.sparse.assign(groups.data(), groups.data() + groups.size());
        }
      } else {
        out.append(groups.data(), groups.size());
      }
    } else if (old) {
      const auto entry = QDB_TRY(old_entry(i));
      out.append(entry.data(), entry.size());
    }
    if (out.size() - kAdjacencyOffsetTable != start) ++count;
  }
  store_u32(out.data() + 4 * kAdjacencyChunkNodes, static_cast<std::uint32_t>(out.size() - kAdjacencyOffsetTable));
  return count;
}

// The chunk of a partial payload from encode_chunk and the nodes it left for
// the dense store, in node order: each old dense entry released, then the
// list written, as the whole chunk's encoding would have in that order.
Result<std::uint16_t> finish_dense_work(std::span<const std::uint8_t> partial, std::span<const DenseWork> work,
                                        DenseListWriter& dense, ByteBuf& out) {
  out.clear();
  std::memset(out.extend(kAdjacencyOffsetTable), 0, kAdjacencyOffsetTable);
  std::uint16_t count = 0;
  std::size_t next = 0;
  for (std::uint64_t i = 0; i < kAdjacencyChunkNodes; ++i) {
    const std::uint64_t start = out.size() - kAdjacencyOffsetTable;
    store_u32(out.data() + 4 * i, static_cast<std::uint32_t>(start));
    if (next < work.size() && work[next].index == i) {
      const DenseWork& w = work[next++];
      if (!w.old.empty()) QDB_TRY(dense.release(w.old));
      if (w.dense) {
        write_u8(out, kDenseMarker);
        write_varint(out, QDB_TRY(dense.write_segments(w.segments)));
      } else {
        out.append(w.sparse.data(), w.sparse.size());
      }
    } else {
      const std::uint64_t a = load_u32(partial.data() + 4 * i);
      const std::uint64_t b = load_u32(partial.data() + 4 * i + 4);
      out.append(partial.data() + kAdjacencyOffsetTable + a, static_cast<std::size_t>(b - a));
    }
    if (out.size() - kAdjacencyOffsetTable != start) ++count;
  }
  store_u32(out.data() + 4 * kAdjacencyChunkNodes, static_cast<std::uint32_t>(out.size() - kAdjacencyOffsetTable));
  return count;
}

}  // namespace

// --- readers ----------------------------------------------------------------------

Result<std::vector<DenseSegmentRef>> read_dense_directory(const PageView& view, const AdjacencyStores& stores,
                                                          std::uint64_t number) {
  if (!stores.dense_store) return Unexpected(EngineError::corrupt("a dense adjacency marker without a dense store"));
  PageHandle keep;
  const auto payload = QDB_TRY(dense_payload(view, *stores.dense_store, number, keep, "dense adjacency directory {} is missing"));
  const std::uint8_t* p = payload.data();
  const std::uint8_t* end = p + payload.size();
  const std::uint64_t n = QDB_TRY(uvarint_at(p, end));
  std::vector<DenseSegmentRef> out;
  // Each listed segment takes at least four bytes.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, payload.size() / 4)));
  for (std::uint64_t i = 0; i < n; ++i) {
    // The direction shows as it was found: Some(byte), or None where the
    // directory ends before an entry it counts.
    if (p == end) return Unexpected(EngineError::corrupt("dense directory direction None"));
    DenseSegmentRef s;
    s.direction = *p++;
    if (s.direction > 1) return Unexpected(corrupt("dense directory direction Some({})", s.direction));
    const std::uint64_t type = QDB_TRY(uvarint_at(p, end));
    if (type > UINT32_MAX) return Unexpected(corrupt("dense directory type {} is out of range", type));
    s.rel_type = static_cast<std::uint32_t>(type);
    s.count = QDB_TRY(uvarint_at(p, end));
    s.segment = QDB_TRY(uvarint_at(p, end));
    out.push_back(s);
  }
  return out;
}

Result<AdjacencyList> read_node_adjacency(const PageView& view, const AdjacencyStores& stores, std::uint64_t node) {
  ExtentBytes keep;
  const auto entry = QDB_TRY(stored_entry(view, stores, node, keep));
  if (entry.empty()) return AdjacencyList{};
  if (entry[0] != kDenseMarker) return decode_adjacency_groups(entry);
  return read_dense_entry(view, stores, entry);
}

Result<AdjacencyList> read_dense_entry(const PageView& view, const AdjacencyStores& stores,
                                       std::span<const std::uint8_t> entry) {
  const std::uint64_t number = QDB_TRY(dense_number(entry));
  AdjacencyList out;
  for (const DenseSegmentRef& s : QDB_TRY(read_dense_directory(view, stores, number))) {
    PageHandle seg;
    const auto pairs = QDB_TRY(dense_payload(view, *stores.dense_store, s.segment, seg, "dense adjacency segment {} is missing"));
    out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(s.count, pairs.size() / 2)));
    QDB_TRY(decode_pairs(pairs, s.count, s.direction, s.rel_type, out));
  }
  return out;
}

Result<> expand_node(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                     std::optional<std::uint8_t> direction, std::optional<std::uint32_t> rel_type,
                     std::vector<std::uint64_t>& rels) {
  ExtentBytes keep;
  const auto entry = QDB_TRY(stored_entry(view, stores, node, keep));
  if (entry.empty()) return {};
  auto wanted = [&](std::uint8_t d, std::uint32_t t) {
    return (!direction || *direction == d) && (!rel_type || *rel_type == t);
  };
  if (entry[0] != kDenseMarker) {
    const std::uint8_t* p = entry.data();
    const std::uint8_t* end = p + entry.size();
    while (p < end) {
      const GroupHeader g = QDB_TRY(read_group(p, end));
      if (wanted(g.direction, g.rel_type)) QDB_TRY(decode_pair_rels(g.pairs, g.count, rels));
    }
    return {};
  }
  const std::uint64_t number = QDB_TRY(dense_number(entry));
  for (const DenseSegmentRef& s : QDB_TRY(read_dense_directory(view, stores, number))) {
    if (!wanted(s.direction, s.rel_type)) continue;
    PageHandle seg;
    const auto pairs = QDB_TRY(dense_payload(view, *stores.dense_store, s.segment, seg, "dense adjacency segment {} is missing"));
    QDB_TRY(decode_pair_rels(pairs, s.count, rels));
  }
  return {};
}

Result<> expand_node_entries(const PageView& view, const AdjacencyStores& stores, std::uint64_t node,
                             std::optional<std::uint8_t> direction, std::optional<std::uint32_t> rel_type,
                             AdjacencyList& out) {
  ExtentBytes keep;
  const auto entry = QDB_TRY(stored_entry(view, stores, node, keep));
  if (entry.empty()) return {};
  auto wanted = [&](std::uint8_t d, std::uint32_t t) {
    return (!direction || *direction == d) && (!rel_type || *rel_type == t);
  };
  const auto reserve = [&](std::uint64_t count, std::size_t bytes) {
    // Each pair takes at least two bytes: a damaged count reserves no more.
    out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(count, bytes / 2)));
  };
  if (entry[0] != kDenseMarker) {
    const std::uint8_t* p = entry.data();
    const std::uint8_t* end = p + entry.size();
    while (p < end) {
      const GroupHeader g = QDB_TRY(read_group(p, end));
      if (!wanted(g.direction, g.rel_type)) continue;
      reserve(g.count, g.pairs.size());
      QDB_TRY(decode_pairs(g.pairs, g.count, g.direction, g.rel_type, out));
    }
    return {};
  }
  const std::uint64_t number = QDB_TRY(dense_number(entry));
  for (const DenseSegmentRef& s : QDB_TRY(read_dense_directory(view, stores, number))) {
    if (!wanted(s.direction, s.rel_type)) continue;
    PageHandle seg;
    const auto pairs = QDB_TRY(dense_payload(view, *stores.dense_store, s.segment, seg, "dense adjacency segment {} is missing"));
    reserve(s.count, pairs.size());
    QDB_TRY(decode_pairs(pairs, s.count, s.direction, s.rel_type, out));
  }
  return {};
}

// --- the flush phase -------------------------------------------------------------------

Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyLists& frozen, std::size_t threads) {
  AdjacencyPending pending;
  pending.lists = frozen;
  return flush_adjacency(stores, builder, pending, threads);
}

Result<std::uint64_t> flush_adjacency(AdjacencyStores& stores, GenerationBuilder& builder,
                                      const AdjacencyPending& frozen, std::size_t threads) {
  if (frozen.empty()) return std::uint64_t{0};
  if (!stores.adjacency_store || !builder.manifest().stores.contains(*stores.adjacency_store)) {
    stores.adjacency_store = QDB_TRY(builder.add_named(StoreKind::Adjacency, ""));
  }
  const std::uint32_t store = *stores.adjacency_store;
  const bool published = builder.base().find_store(store) != nullptr;
  // The chunks the lists and appended entries fall in, ascending.
  AppendedByChunk appended(frozen.appended);
  std::vector<std::uint64_t> chunks;
  chunks.reserve(appended.runs.size() + frozen.lists.size());
  for (const auto& [chunk, first] : appended.runs) chunks.push_back(chunk);
  if (!frozen.lists.empty()) {
    for (const auto& [node, list] : frozen.lists) chunks.push_back(node / kAdjacencyChunkNodes);
    std::sort(chunks.begin(), chunks.end());
    chunks.erase(std::unique(chunks.begin(), chunks.end()), chunks.end());
  }

  const AdjacencyStores read_stores = published_stores(stores, builder);
  auto task = [&](const std::uint64_t& chunk) -> Result<AdjacencyChunkTask> {
    PageHandle keep;
    const auto old = QDB_TRY(old_chunk(builder, store, published, chunk, keep));
    // Each task sorts only its own chunk's run of the shared array.
    const std::span<NodeEntry> added = appended.chunk_entries(chunk);
    std::sort(added.begin(), added.end());
    ByteBuf out;
    // Room for the old chunk and its new entries: growing by doubling copied
    // each chunk about twice over.
    out.reserve(kAdjacencyOffsetTable + (old ? old->size() : 0) + 8 * added.size());
    std::vector<DenseWork> later;
    const std::uint16_t count =
        QDB_TRY(encode_chunk(frozen.lists, added, old, chunk, out, builder.view(), read_stores, later));
    AdjacencyChunkTask t;
    t.chunk = chunk;
    if (!later.empty()) {
      // Only its dense nodes wait for the serial pass.
      t.kind = AdjacencyChunkTask::Kind::Deferred;
      t.partial = std::move(out);
      t.dense = std::move(later);
    } else if (count == 0) {
      t.kind = AdjacencyChunkTask::Kind::Removed;
    } else {
      t.kind = AdjacencyChunkTask::Kind::Written;
      t.pages = QDB_TRY(write_extent(store, static_cast<std::uint32_t>(chunk), builder.watermark(), count, out));
    }
    return t;
  };
  std::vector<Result<AdjacencyChunkTask>> results;
  if (const std::size_t workers = chunk_workers(chunks.size(), threads); workers > 1) {
    results = run_scoped_items(std::span<const std::uint64_t>(chunks), (chunks.size() + workers - 1) / workers, task);
  } else {
    results.reserve(chunks.size());
    for (std::uint64_t c : chunks) results.push_back(task(c));
  }

  PageChanges changes;
  PageChanges dense_changes;
  std::uint64_t pages = 0;
  std::vector<AdjacencyChunkTask> deferred;
  for (auto& r : results) {
    if (!r) return Unexpected(r.error());
    switch (r->kind) {
      case AdjacencyChunkTask::Kind::Written:
        pages += r->pages.size();
        changes[r->chunk] = std::move(r->pages);
        break;
      case AdjacencyChunkTask::Kind::Removed: changes[r->chunk] = std::nullopt; break;
      case AdjacencyChunkTask::Kind::Deferred: deferred.push_back(std::move(*r)); break;
    }
  }
  DenseListWriter writer(stores, builder, dense_changes, pages);
  ByteBuf out;
  for (const AdjacencyChunkTask& t : deferred) {
    const std::uint64_t chunk = t.chunk;
    const std::uint16_t count = QDB_TRY(finish_dense_work(t.partial, t.dense, writer, out));
    if (count == 0) {
      changes[chunk] = std::nullopt;
      continue;
    }
    PageRun run = QDB_TRY(write_extent(store, static_cast<std::uint32_t>(chunk), builder.watermark(), count, out));
    pages += run.size();
    changes[chunk] = std::move(run);
  }
  QDB_TRY(builder.write_store_pages(store, changes));
  if (!dense_changes.empty()) QDB_TRY(builder.write_store_pages(*stores.dense_store, dense_changes));
  return pages;
}

}  // namespace qdb
