// slot_table.h: slot tables, persistent sparse arrays of byte strings by u64
// slot, each in one named Column store; the paged indexes keep per-index data
// in them. An empty string and a cleared slot are the same thing.
//
// Chunk c (logical page c, one extent) holds slots 64c to 64c + 63:
//   0 u32 offsets o[0..64] from byte 260 | 260 slot bytes, slot i at
//   [260 + o[i], 260 + o[i+1])
// The extent's count field holds the chunk's non-empty slots; a chunk without
// any is not stored.
//
// Writes go to an in-memory delta that readers see at once. A flush freezes
// the delta into a shared immutable snapshot, writes it from a flush_copy on
// the flush thread while writes go on into a fresh delta, and end_flush drops
// the snapshot or, after a failure, gives it back under newer entries. The
// owner serialises put, begin_flush and end_flush against readers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "paged/files.h"

namespace qdb {

inline constexpr std::uint64_t kSlotsPerChunk = 64;
inline constexpr std::uint64_t kSlotChunkHeader = 4 * (kSlotsPerChunk + 1);

// Immutable bytes of a slot or blob, shared with readers and flushes.
using SlotBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class SlotTable {
 public:
  // Per slot: the new content, or none for a cleared slot.
  using Delta = std::unordered_map<std::uint64_t, std::optional<SlotBytes>>;
  using Visitor = std::function<bool(std::uint64_t slot, std::span<const std::uint8_t> bytes)>;

  // The table over the view's Column store of exactly this name, and whether
  // one is published.
  static std::pair<SlotTable, bool> open(const PageView& view, std::string_view name);
  // A table of this name with no published store, for a name whose old store
  // waits to be retired.
  static SlotTable fresh(std::string name) { return SlotTable(std::move(name)); }

  const std::string& name() const { return name_; }
  std::optional<std::uint32_t> store_id() const { return store_id_; }
  std::uint64_t delta_bytes() const { return delta_bytes_; }
  std::uint64_t flushing_bytes() const { return flushing_bytes_; }

  void put(std::uint64_t slot, std::span<const std::uint8_t> bytes);
  // The pending entry of a slot: the delta's, else the flushing snapshot's.
  std::optional<std::optional<SlotBytes>> lookup(std::uint64_t slot) const;
  // The slot's content, none for an empty slot. A published read takes only
  // the chunk's offsets and the slot's own bytes.
  Result<std::optional<std::vector<std::uint8_t>>> read(const PageView& view, std::uint64_t slot) const;
  // The content as little-endian u64 values; a trailing partial word is
  // ignored.
  Result<std::optional<std::vector<std::uint64_t>>> read_entry(const PageView& view, std::uint64_t slot) const;
  // Every non-empty slot in ascending order until the visitor answers false.
  Result<> for_each(const PageView& view, const Visitor& visitor) const;

  // Query error while a flush of this table runs.
  Result<> begin_flush();
  SlotTable flush_copy() const;
  // On a flush copy: writes the snapshot's chunks (creating the store when
  // the flush has none of this table's) and returns the pages written.
  Result<std::uint64_t> write_flush(GenerationBuilder& flush);
  // Takes the copy's store id when given, then ends the flush.
  void end_flush(const SlotTable* copy, bool success);

 private:
  explicit SlotTable(std::string name) : name_(std::move(name)) {}
  static std::uint64_t estimate(const std::optional<SlotBytes>& entry);

  std::string name_;
  std::optional<std::uint32_t> store_id_;
  Delta delta_;
  std::shared_ptr<const Delta> flushing_;
  std::uint64_t delta_bytes_ = 0;
  std::uint64_t flushing_bytes_ = 0;
};

// How an index family hands its slot tables to a flush: the flush copies of
// its tables and, optionally, the names of Column stores to retire.
struct ColumnFlushParticipant {
  std::optional<std::vector<std::string>> retire;
  std::vector<SlotTable> tables;

  // Drops every published Column store named in `retire` that none of the
  // tables uses, then writes the tables in order; the pages written.
  Result<std::uint64_t> write(GenerationBuilder& flush);
};

}  // namespace qdb
