// legacy_wal.h: the single-file commit log of older releases ("wal.log",
// magic "QDBWAL", version 2), read once when a directory that still has one is
// upgraded to the segmented log.
//
//   header: 8 bytes "QDBWAL\0\0", u32 version (2)
//   frame:  u32 payload length n, u64 FNV-1a 64 of the payload, u64 LSN,
//           then n payload bytes: a varint count >= 1 and that many mutations
//
// Little endian. Nothing covers a frame header, so a length field that runs
// past the end of the file is only taken for a torn tail when the bytes that
// are there do not already hold a complete, valid payload: a damaged length
// must fail the open rather than discard a committed frame.
//
// Frames are named in messages by their byte offset; the first is at byte 12.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "storage/durability.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/function_ref.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::uint64_t kLegacyWalHeaderSize = 12;
inline constexpr std::uint64_t kLegacyFrameHeaderSize = 20;

// Receives one mutation of a replayed frame, in log order.
using LegacyApply = FunctionRef<Result<>(const Mutation&)>;

class LegacyWal {
 public:
  // Opens or creates the file (0600) and validates it. A file shorter than its
  // header becomes a bare header; a torn last frame is cut off. The repairs are
  // synced unless durability is buffered.
  static Result<LegacyWal> open(FileSystem& fs, const std::string& path, Durability durability);

  // Reads the file again by its path and hands every mutation of every frame
  // whose LSN is above the watermark to `apply`; frames at or below it are
  // checked and dropped. The first error of `apply` stops the replay. Changes
  // nothing on disk.
  Result<> replay(std::uint64_t watermark, LegacyApply apply) const;

  const std::string& path() const { return path_; }
  // The offset after the last valid frame (12 for an empty log).
  std::uint64_t end() const { return end_; }
  // The last valid frame's LSN + 1 (1 for an empty log).
  std::uint64_t next_lsn() const { return next_lsn_; }
  Durability durability() const { return durability_; }
  // The open read-write handle; appends go at end().
  File& file() { return *file_; }

 private:
  LegacyWal(FileSystem& fs, std::string path, std::unique_ptr<File> file, Durability durability)
      : fs_(&fs), path_(std::move(path)), file_(std::move(file)), durability_(durability) {}

  FileSystem* fs_;
  std::string path_;
  std::unique_ptr<File> file_;
  Durability durability_;
  std::uint64_t end_ = kLegacyWalHeaderSize;
  std::uint64_t next_lsn_ = 1;
};

// The mutations of one frame's payload. Errors are Corrupt.
Result<std::vector<Mutation>> decode_legacy_payload(std::span<const std::uint8_t> payload, std::uint64_t frame_offset);

// True when some prefix of the bytes has the frame's checksum and decodes as a
// payload: the frame is complete and its length field is what is damaged.
bool has_hidden_complete_payload(std::span<const std::uint8_t> available, std::uint64_t checksum,
                                 std::uint64_t frame_offset);

// The 12-byte header of a new legacy log (for writers of fixtures and tools).
std::vector<std::uint8_t> legacy_wal_header();
// One encoded frame of the given mutations.
std::vector<std::uint8_t> encode_legacy_frame(std::uint64_t lsn, std::span<const Mutation> mutations);

}  // namespace qdb
