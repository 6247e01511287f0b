// stream_files.h: the small files of a change-stream directory and the byte
// form of its segments.
//
// A stream directory holds:
//   stream.meta   the stream's state (0 off, 1 on, 2 interrupted), epoch,
//                 options and last position; replaced through stream.meta.tmp.
//   capture       the labels and relationship types captured as full rows;
//                 replaced through capture.tmp.
//   {:020}.seg    segments, named by the first position they may hold.
//
// All fixed-width numbers are little endian; every file and every segment
// record carries an XXH64 checksum, so a torn or damaged tail is recognised.
//   stream.meta (72 bytes): magic "QDBSTRM\0", u32 version 1, state byte,
//     flag byte (1 before values, 2 max bytes set, 4 retention set), two zero
//     bytes, u64 epoch, u64 position, u64 max bytes, u64 retention seconds,
//     u32 retention nanoseconds, u32 zero, u64 spare zero, checksum of the
//     bytes before it.
//   capture: magic "QDBCAPT\0", u32 version 1, the label names and the type
//     names (each a varint count of strings), checksum of the bytes before it.
//   segment header (40 bytes): magic "QDBSSEG\0", u32 version 1, u32 zero,
//     u64 epoch, u64 first position, checksum of the 32 bytes before it.
//   segment record: u32 payload length, u64 position (the commit's LSN), u64
//     checksum of the position's 8 bytes and the payload, then the payload
//     (encode_stream_payload).
//
// Pure functions over a FileSystem; callers serialise writers of one
// directory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "db/capture.h"
#include "storage/codec.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// How ALTER DATABASE ... SET CHANGE STREAM ON configures the stream.
struct ChangeStreamOptions {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> retention;  // seconds, nanoseconds
  bool before_values = false;
  friend bool operator==(const ChangeStreamOptions&, const ChangeStreamOptions&) = default;
};

enum class StreamState : std::uint8_t { Off = 0, On = 1, Interrupted = 2 };

struct StreamMeta {
  StreamState state = StreamState::Off;
  std::uint64_t epoch = 0;
  std::uint64_t position = 0;  // the last position written
  ChangeStreamOptions options;
  friend bool operator==(const StreamMeta&, const StreamMeta&) = default;
};

inline constexpr std::string_view kStreamMetaName = "stream.meta";
inline constexpr std::string_view kStreamMetaTempName = "stream.meta.tmp";
inline constexpr std::string_view kCaptureFileName = "capture";
inline constexpr std::string_view kCaptureTempName = "capture.tmp";
inline constexpr std::size_t kStreamSegmentHeaderBytes = 40;
inline constexpr std::size_t kStreamRecordHeaderBytes = 20;
// No record is larger: a commit's mutations are bounded by the log's own
// limit, and its events by a small multiple of them.
inline constexpr std::uint64_t kMaxStreamRecordBytes = std::uint64_t{3} << 30;

// None when the file is missing.
Result<std::optional<StreamMeta>> read_stream_meta(FileSystem& fs, const std::string& dir);
Result<> write_stream_meta(FileSystem& fs, const std::string& dir, const StreamMeta& meta);
// Empty settings when the file is missing.
Result<CaptureSettings> read_capture_file(FileSystem& fs, const std::string& dir);
Result<> write_capture_file(FileSystem& fs, const std::string& dir, const CaptureSettings& settings);

std::string segment_file_name(std::uint64_t first_position);
// The first position a segment file name stands for; none for other names.
std::optional<std::uint64_t> parse_segment_file_name(std::string_view name);
void encode_segment_header(ByteBuf& out, std::uint64_t epoch, std::uint64_t first_position);
Result<> check_segment_header(std::span<const std::uint8_t> header, std::uint64_t epoch,
                              std::uint64_t first_position, std::string_view name);
void encode_record_header(std::uint8_t* out, std::uint64_t position, std::span<const std::uint8_t> payload);

// One commit as a segment record holds it: what replicas follow (the
// mutations) and what event readers get (the commit map and event maps).
struct StreamPayload {
  std::vector<Mutation> mutations;
  Value commit;
  std::vector<Value> events;
};
void encode_stream_payload(ByteBuf& out, const StreamPayload& p);
Result<StreamPayload> decode_stream_payload(std::span<const std::uint8_t> bytes);

}  // namespace qdb
