// snapshot.h: snapshot files and their readers. A snapshot is a whole
// database as the ordered list of Mutations that rebuilds it, behind a 32-byte
// header naming the commit-log LSN the image contains. The same layout serves
// "snapshot.qdb", dump files, pre-upgrade images and the dump bytes that move
// over Bolt for restores and replica bootstraps. The writers are in
// snapshot_writer.h.
//
// Layout (little endian):
//   0  8  "QDBSNAP\0"
//   8  4  version, 2 to 8
//   12 8  watermark: the LSN of the newest frame the image contains (0: none)
//   20 4  payload length; 0xFFFFFFFF marks the large form (versions 7, 8),
//         whose payload runs to the end of the file
//   24 8  FNV-1a 64 over the payload (version 2) or over header bytes 0..23
//         and then the payload (versions 3 to 8)
//   32    payload: a LEB128 count, then that many encoded Mutations
//
// Errors are Corrupt ("not a QDB snapshot", "snapshot truncated", ...);
// decoding errors pass through unchanged; file errors are Io. Pure functions
// and per-call state: thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::size_t kSnapshotHeaderSize = 32;
inline constexpr std::uint32_t kMinSnapshotVersion = 2;
inline constexpr std::uint32_t kMaxSnapshotVersion = 8;
inline constexpr std::uint32_t kLargeSnapshotLength = 0xFFFFFFFFu;
inline constexpr std::array<std::uint8_t, 8> kSnapshotMagic = {'Q', 'D', 'B', 'S', 'N', 'A', 'P', 0};
// The streaming reader's refill size, and the most it buffers for one
// mutation: the largest mutation a snapshot can carry.
inline constexpr std::size_t kSnapshotRefillBytes = std::size_t{4} << 20;
inline constexpr std::uint64_t kMaxSnapshotMutationBytes = std::uint64_t{1} << 30;

struct SnapshotHeaderInfo {
  std::uint64_t watermark = 0;
  std::uint64_t payload_length = 0;
  std::uint32_t version = 0;
  std::uint64_t checksum = 0;
};

// Checks a header against the snapshot's total length.
Result<SnapshotHeaderInfo> parse_snapshot_header(std::span<const std::uint8_t> header, std::uint64_t total_length);

struct SnapshotInfo {
  std::uint32_t version = 0;
  std::uint64_t watermark = 0;
};
struct SnapshotContents {
  std::uint32_t version = 0;
  std::uint64_t watermark = 0;
  std::vector<Mutation> mutations;
};

using SnapshotVisitor = std::function<Result<>(Mutation)>;
// Takes consecutive mutations of a snapshot at once, in order; it may move
// them out. The span lasts until the call returns.
using SnapshotBatchVisitor = std::function<Result<>(std::span<Mutation>)>;

// Sees a snapshot's bytes as a reader takes them in: the header once, then
// the whole payload in order, in pieces, each before the mutations it holds
// reach the visitor. A restore keeps a copy of a dump this way while it
// applies it, instead of reading it twice. The streaming reader calls
// payload() on a helper thread, one call at a time and in order, while it
// decodes the bytes before; the span lasts until the call returns. An error
// of the tee ends the read, and the read's own outcome still decides
// whether the bytes were a snapshot.
class SnapshotTee {
 public:
  virtual ~SnapshotTee() = default;
  virtual Result<> header(const SnapshotHeaderInfo& info, std::span<const std::uint8_t> bytes) = 0;
  virtual Result<> payload(std::span<const std::uint8_t> bytes) = 0;
};

// The running FNV-1a 64 of a header's bytes before its payload: version 2
// covers the payload only, later versions header bytes 0..23 first.
std::uint64_t snapshot_header_hash(std::uint32_t version, std::span<const std::uint8_t> header);

// A whole snapshot in memory: header and checksum first, then each mutation
// to the visitor in order; the first visitor error ends it.
Result<SnapshotInfo> parse_snapshot_body(std::span<const std::uint8_t> bytes, const SnapshotVisitor& visit,
                                         SnapshotTee* tee = nullptr);
Result<SnapshotContents> parse_snapshot_bytes(std::span<const std::uint8_t> bytes);
// The bytes a replication source sends to bootstrap a replica.
Result<SnapshotContents> parse_replica_snapshot(std::span<const std::uint8_t> bytes);
// Reads a whole file and parses it; none when the file does not exist.
Result<std::optional<SnapshotContents>> read_snapshot_at(FileSystem& fs, const std::string& path);
Result<std::optional<SnapshotContents>> read_snapshot_file(FileSystem& fs, const std::string& path);

// The streaming reader: a file of any size in refills of 4 MiB, holding only
// the bytes not yet decoded. The checksum is verified after the last
// mutation, so a visitor must be able to abandon what it built when this
// finally fails.
Result<SnapshotInfo> read_snapshot(FileSystem& fs, const std::string& path, const SnapshotVisitor& visit,
                                   SnapshotTee* tee = nullptr);

// A snapshot given as a file or as bytes, visited mutation by mutation; a
// file is streamed, never held whole.
class SnapshotSource {
 public:
  static SnapshotSource file(std::shared_ptr<FileSystem> fs, std::string path);
  static SnapshotSource bytes(std::vector<std::uint8_t> bytes);

  Result<SnapshotInfo> visit(const SnapshotVisitor& visitor, SnapshotTee* tee = nullptr) const;
  // The same visit with the reading and decoding on pool threads, a few
  // batches of mutations ahead of the visitor, which still gets them in
  // order on the calling thread, a batch per call (one call per mutation
  // would cost about as much as a small mutation's apply): the decoding
  // overlaps what the visitor does. A file is read by one thread, which
  // only finds where each mutation ends, and its pieces are decoded by
  // others side by side (and by the visitor's thread while it would wait).
  // The answer is visit's: the first error
  // in the snapshot's order (the visitor's on a mutation before a damaged
  // one), and an error of the visitor stops the reading. Memory stays within
  // the batches in flight. Without a pool thread to take the reading it runs
  // as visit, in batches of one.
  Result<SnapshotInfo> visit_ahead(const SnapshotBatchVisitor& visitor, SnapshotTee* tee = nullptr) const;

 private:
  struct FromFile {
    std::shared_ptr<FileSystem> fs;
    std::string path;
  };
  std::variant<FromFile, std::vector<std::uint8_t>> source_;
};

}  // namespace qdb
