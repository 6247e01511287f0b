// archive.h: a Neo4j dump (a tar archive of store files, compressed with
// gzip or Zstandard, maybe behind a four-byte container tag) read into the
// set of its top-level record-store files, each held whole in memory
// (written there by the decompressor itself).
//
// Input is hostile: compressed input is cut at 512 MiB, decompressed data at
// 1 GiB, the Zstandard window at 64 MiB, entries at 100,001, all while the
// data streams; only the selected store files are kept. Nothing is written.
// Validation failures are Query errors beginning "Neo4j dump: "; read
// failures of the input and of the decompressors stay Io errors.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs.h"
#include "util/fresh_bytes.h"
#include "util/error.h"

namespace qdb::neo4j {

// File name (as in the archive, "./" removed) to its bytes.
using Neo4jStoreSet = std::map<std::string, FreshBytes, std::less<>>;

inline constexpr std::uint64_t kMaxDumpBytes = std::uint64_t{512} << 20;
inline constexpr std::uint64_t kMaxExpandedBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxZstdWindow = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kMaxArchiveEntries = 100'001;

// The Query error "Neo4j dump: {message}": every validation failure of a
// dump is made here.
EngineError neo4j_dump_error(std::string_view message);

// The content size a Zstandard frame header declares (0 when none), after
// checking the window, the header's length and the declared size.
Result<std::uint64_t> check_zstd_frame_header(std::span<const std::uint8_t> header);

// A dump read from an open file, from its start, through an 8192-byte buffer.
Result<Neo4jStoreSet> read_neo4j_archive_file(const File& file);
// A dump held in memory.
Result<Neo4jStoreSet> read_neo4j_archive_bytes(std::span<const std::uint8_t> bytes);

}  // namespace qdb::neo4j
