// stream_files.h: every byte a change stream keeps on disk, and the only
// code that touches its files. A stream lives in the directory `stream` of
// its database:
//
//   stream.meta   48 bytes, replaced through stream.meta.tmp:
//                 "QDBSTRM\0", u32 version 1, u8 state (0 off, 1 on,
//                 2 interrupted), u8 before_values, 2 zero bytes, u64 epoch,
//                 u64 retention in ms (0 none), u64 max_bytes (0 none),
//                 u64 FNV-1a 64 of bytes 0..39.
//   capture       text, replaced through capture.tmp: "L:<label>\n" per
//                 label, then "T:<type>\n" per relationship type.
//   {:020}.seg    a segment named by its first position: a 28-byte header
//                 ("QDBCHG\0\0", u32 version 1, u64 epoch, u64 first
//                 position), records, and once sealed a 28-byte footer.
//
// A record: u32 payload length L (at most 0x40000000; 0xFFFFFFFF marks the
// footer), u64 FNV-1a 64 of the payload, the payload: u64 position (the
// commit's LSN), LEB128 mutation count, the mutations in the commit log's
// encoding. The footer: 0xFFFFFFFF, u64 last position, u64 last commit
// time in ms, u64 FNV-1a 64 of footer bytes 4..19. Little endian
// throughout.
//
// Pure functions over a FileSystem; callers serialise the writers of one
// directory. Files are created 0600, directories 0700.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/capture.h"
#include "storage/codec.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/error.h"

namespace qdb {

// How ALTER DATABASE ... SET CHANGE STREAM ON configures a stream; the
// stream keeps them as its StreamOptions.
struct ChangeStreamOptions {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> retention;  // seconds, nanoseconds
  bool before_values = false;
  friend bool operator==(const ChangeStreamOptions&, const ChangeStreamOptions&) = default;
};
using StreamOptions = ChangeStreamOptions;

// The labels and relationship types recorded in full (the database core's
// capture settings).
using CaptureSet = CaptureSettings;

enum class StreamState : std::uint8_t { Off = 0, On = 1, Interrupted = 2 };

struct StreamMeta {
  ChangeStreamOptions options;
  std::uint64_t epoch = 0;
  StreamState state = StreamState::Off;
  friend bool operator==(const StreamMeta&, const StreamMeta&) = default;
};

inline constexpr std::string_view kStreamMetaName = "stream.meta";
inline constexpr std::string_view kCaptureFileName = "capture";
inline constexpr std::size_t kStreamMetaBytes = 48;
inline constexpr std::size_t kSegmentHeaderBytes = 28;
inline constexpr std::size_t kSegmentFooterBytes = 28;
inline constexpr std::size_t kRecordFrameBytes = 12;
inline constexpr std::uint32_t kMaxStreamRecordPayload = 0x40000000;
inline constexpr std::uint32_t kFooterMark = 0xFFFFFFFF;

std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// Retention as stored: whole milliseconds, saturating; a retention that
// comes to 0 ms is 1 (0 means none).
std::uint64_t retention_millis(std::pair<std::uint64_t, std::uint32_t> retention);

// ---- metadata and capture ----
std::vector<std::uint8_t> encode_stream_meta(const StreamMeta& meta);
Result<StreamMeta> decode_stream_meta(std::span<const std::uint8_t> bytes);
// None when stream.meta does not exist.
Result<std::optional<StreamMeta>> read_stream_meta(FileSystem& fs, const std::string& dir);
Result<> write_stream_meta(FileSystem& fs, const std::string& dir, const StreamMeta& meta);
std::string encode_capture_file(const CaptureSet& set);
Result<CaptureSet> decode_capture_file(std::span<const std::uint8_t> bytes);
// Empty when the file does not exist.
Result<CaptureSet> read_capture_file(FileSystem& fs, const std::string& dir);
Result<> write_capture_file(FileSystem& fs, const std::string& dir, const CaptureSet& set);

// ---- segments ----
std::string segment_file_name(std::uint64_t number);
// The number of a segment file name: 20 decimal digits and ".seg".
std::optional<std::uint64_t> parse_segment_file_name(std::string_view name);
// Ascending; empty when the directory does not exist.
Result<std::vector<std::uint64_t>> list_stream_segments(FileSystem& fs, const std::string& dir);
Result<> delete_stream_segments(FileSystem& fs, const std::string& dir);
void encode_segment_header(ByteBuf& out, std::uint64_t epoch, std::uint64_t first_position);
void encode_segment_footer(ByteBuf& out, std::uint64_t last_position, std::uint64_t last_commit_ms);
// Appends one framed record. The caller checks the payload against
// kMaxStreamRecordPayload: readers refuse anything longer.
void encode_stream_record(ByteBuf& out, std::uint64_t position, std::span<const Mutation> mutations);

// Reads the items of one segment through a 64 KiB buffer, never past `end`.
class SegmentReader {
 public:
  std::uint64_t offset = kSegmentHeaderBytes;  // the next item
  std::uint64_t end = 0;

  SegmentReader(std::unique_ptr<File> file, std::string path);
  // Reads exactly out.size() bytes at `at` (inside [0, end)).
  Result<> read(std::uint64_t at, std::span<std::uint8_t> out);
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<File> file_;
  std::string path_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t buf_at_ = 0;
  std::size_t buf_len_ = 0;
};

struct ReadOutcome {
  enum class Kind : std::uint8_t { Record, Footer, Incomplete };
  Kind kind = Kind::Incomplete;
  std::uint64_t position = 0;  // Record
  std::vector<std::uint8_t> payload;
};

struct StreamRecord {
  std::uint64_t position = 0;
  std::vector<Mutation> mutations;
};

struct SegmentSummary {
  bool has_records = false;
  std::uint64_t last_position = 0;
  std::uint64_t last_commit_ms = 0;
  std::uint64_t valid_end = kSegmentHeaderBytes;
  bool sealed = false;
};

struct OpenedSegment {
  SegmentReader reader;
  std::uint64_t epoch = 0;
};

// `limit` caps the bytes read (what the writer has published).
Result<OpenedSegment> open_stream_segment(FileSystem& fs, const std::string& path,
                                          std::optional<std::uint64_t> limit);
// The next item, its checksum verified.
Result<ReadOutcome> read_stream_record(SegmentReader& reader);
Result<StreamRecord> decode_stream_record(std::span<const std::uint8_t> payload);
Result<SegmentSummary> scan_stream_segment(FileSystem& fs, const std::string& path, std::uint64_t expected_epoch,
                                           bool use_footer, bool tolerate_damage);

}  // namespace qdb
