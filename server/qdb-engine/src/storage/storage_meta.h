// storage_meta.h: storage.meta, the small record in a database directory that
// says which storage engine the directory holds and, for the paged engine,
// its storage format, the release that wrote it and the oldest release that
// may open it. The file is optional; a database without it lets the caller
// choose the engine.
//
// Little endian throughout, checksummed with FNV-1a 64 over every byte before
// the last eight:
//   version 1 (24 bytes, RESIDENT and HYBRID): magic "QDBMETA\0", u32 version,
//     engine byte, three zero bytes, checksum;
//   version 2 (48 bytes, PAGED): magic, u32 version, engine byte, format byte
//     (1 "1.x", 2 "nimbrel"), two reserved bytes, writer release and minimum
//     release as three u16 each, twelve reserved bytes, checksum.
//
// The file is replaced atomically (storage.meta.tmp, sync, rename, directory
// sync); a leftover temporary is always discarded, never promoted. Operations
// on one directory are serialised within the process, so a reader's cleanup
// of the temporary cannot delete the temporary of a write in progress.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/fs.h"
#include "util/error.h"

namespace qdb {

enum class StorageEngine : std::uint8_t { Resident = 0, Hybrid = 1, Paged = 2 };

enum class StorageFormat : std::uint8_t { V1x = 1, Nimbrel = 2 };

// "1.x" or "nimbrel".
const char* storage_format_name(StorageFormat f);

struct ReleaseVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t patch = 0;

  auto operator<=>(const ReleaseVersion&) const = default;
  // "2.1.5"
  std::string to_string() const;
};

// The running engine's release, 2.1.5.
ReleaseVersion engine_release_version();

inline constexpr std::string_view kStorageMetaName = "storage.meta";
inline constexpr std::string_view kStorageMetaTempName = "storage.meta.tmp";

struct StorageMeta {
  StorageEngine engine = StorageEngine::Resident;
  StorageFormat format = StorageFormat::V1x;
  std::optional<ReleaseVersion> writer_release;   // version 2 only
  std::optional<ReleaseVersion> minimum_release;  // version 2 only

  bool operator==(const StorageMeta&) const = default;

  // The file's bytes; errors are Corrupt.
  static Result<StorageMeta> parse(std::span<const std::uint8_t> bytes);
  // Discards a leftover temporary, then reads the record: its engine, or none
  // when the directory has no storage.meta.
  static Result<std::optional<StorageEngine>> load_checked(FileSystem& fs, const std::string& dir);
  // As load_checked, the whole record.
  static Result<std::optional<StorageMeta>> read(FileSystem& fs, const std::string& dir);
  // Writes the record for the engine, creating the directory when needed.
  // The recorded minimum release never decreases and is at least 2.0.0; it is
  // kept only by the PAGED engine's version 2 record. False when the file
  // already held exactly these bytes (nothing is written). A damaged existing
  // file is refused, never overwritten.
  static Result<bool> write(FileSystem& fs, const std::string& dir, StorageEngine engine,
                            ReleaseVersion minimum);
};

// Refuses a record whose minimum release is newer than the running release.
Result<void> check_format_release(const StorageMeta& meta);

// Whether the candidate (already canonical) is the directory, once resolved
// with realpath, or lies inside it, comparing path components. A candidate
// with a ".." component is never inside: the test is lexical on its side.
Result<bool> path_is_within_canonical(std::string_view candidate, std::string_view dir);

}  // namespace qdb
