// manifest.h: the manifest of a generation and the CURRENT pointer.
//
// Each installed generation has its own file "MANIFEST-000000000003", written
// once; CURRENT holds the current manifest's name and a line feed and is
// replaced by a rename. Manifest layout (little-endian):
//   0 "QDBMANI\0" | 8 version u32 (1) | 12 generation u64 | 20 watermark u64 |
//   28 identity 2×u64 | 44 reserved u16 | 46 feature flags u64 |
//   54 store count u32, store records | pack count u32, pack records |
//   end-8 XXH64 (seed 0) of every byte before it
// Store record: id u32 | kind u8 | levels u8 | root PageRef (16) |
//   data pages u64 | map pages u64 | created u64 | name length u16 | name
// Pack record: pack u32 | pages u32 | live u32
//
// Encoding, decoding and validation are pure. Only a store's open reads
// CURRENT, and only the holder of its writer lock writes a generation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "paged/page.h"
#include "storage/fs.h"
#include "storage/storage_guard.h"
#include "util/error.h"

namespace qdb {

enum class StoreKind : std::uint8_t {
  Dictionary = 1,
  LabelSets = 2,
  Shapes = 3,
  Nodes = 4,
  Relationships = 5,
  Adjacency = 6,
  Properties = 7,
  Blobs = 8,
  LabelBitmap = 9,
  TypeBitmap = 10,
  Index = 11,
  Table = 12,
  Schema = 13,
  Meta = 14,
  FreeSlots = 15,
  DenseAdjacency = 16,
  Column = 17,
};
// The kind's display name in messages ("Nodes").
const char* store_kind_name(StoreKind kind);
Result<StoreKind> store_kind_from_u8(std::uint8_t byte);

// One store of a generation.
struct StoreEntry {
  std::string name;           // UTF-8, at most 65535 bytes; several stores may share one
  PageRef root;               // root map page of the store's page tree
  std::uint64_t data_pages = 0;  // physical pages of every mapped run, continuations counted
  std::uint64_t map_pages = 0;   // map pages of the tree
  std::uint8_t levels = 0;    // tree height; 0: no pages
  std::uint64_t created = 0;  // generation that created the store
  std::uint32_t id = 0;
  StoreKind kind = StoreKind::Dictionary;

  friend bool operator==(const StoreEntry&, const StoreEntry&) = default;
};

struct PackEntry {
  std::uint32_t pages = 0;  // pages written to the pack and published
  std::uint32_t live = 0;   // pages the generation still references
  friend bool operator==(const PackEntry&, const PackEntry&) = default;
};

using StoreIdentity = std::array<std::uint64_t, 2>;

struct Manifest {
  StoreIdentity identity{};
  std::uint64_t generation = 0;
  std::uint64_t watermark = 0;
  std::uint64_t features = 0;
  std::map<std::uint32_t, StoreEntry> stores;
  std::map<std::uint32_t, PackEntry> packs;
  std::uint16_t reserved = 0;

  std::vector<std::uint8_t> encode() const;
  static Result<Manifest> decode(std::span<const std::uint8_t> bytes);
  // Every store root lies inside the published packs.
  Result<> validate() const;
  // (sum of pages, sum of live pages) over all packs.
  std::pair<std::uint64_t, std::uint64_t> pack_totals() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

inline constexpr std::string_view kCurrentFile = "CURRENT";
inline constexpr std::string_view kCurrentTmpFile = "CURRENT.tmp";

// "MANIFEST-000000000003".
std::string manifest_file_name(std::uint64_t generation);
// The generation of a manifest file name: exactly "MANIFEST-" and twelve
// digits. None otherwise.
std::optional<std::uint64_t> parse_manifest_name(std::string_view name);
// The generations of the manifest files in a directory, ascending.
Result<std::vector<std::uint64_t>> list_numbered_files(FileSystem& fs, const std::string& dir);

// Reads CURRENT and the manifest it names; none in a directory never
// installed. Removes a leftover CURRENT.tmp. Manifests newer than the current
// one are left where they are: an install that never reached the rename of
// CURRENT leaves one, but so does a CURRENT put back by hand, and only the
// database over the store can tell (the page store discards them before it
// writes). A missing CURRENT beside manifests other than a lone first one is
// damage. A file that an open reports missing but that is there fails the
// read as one that may be retried.
//
// When the manifest CURRENT names is not there, the read falls back to the
// newer one CURRENT.tmp names (kept then, until the next install replaces
// CURRENT), else to the newest manifest older than the named one, and says in
// `fell_back` what it opened; with neither it fails.
Result<std::optional<Manifest>> read_current_manifest(FileSystem& fs, const std::string& dir,
                                                      std::string* fell_back = nullptr);

// How far a write of a generation got, so a failed install knows what to undo.
enum class ManifestWrite : std::uint8_t {
  Nothing,          // no file of ours was created
  ManifestCreated,  // MANIFEST-n exists, CURRENT still names the old one
  RenameFailed,     // the rename of CURRENT failed, and may have happened: CURRENT names either
  CurrentReplaced,  // CURRENT was renamed into place; only the directory sync is missing
};

// Writes MANIFEST-n (synced), then CURRENT.tmp (synced), renames it over
// CURRENT and syncs the directory. A failed sync trips the guard, and so
// does a failed rename, whose outcome is unknown.
// `after_rename`, when given, runs between the rename and the directory sync,
// so that entries it removes are made durable by the same sync.
Result<> write_manifest_and_current(FileSystem& fs, const std::string& dir, const Manifest& manifest,
                                    StorageFailureGuard& guard, ManifestWrite* progress = nullptr,
                                    const std::function<void()>& after_rename = {});

}  // namespace qdb
