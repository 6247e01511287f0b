// log_format.h: every byte of the commit log's files, and the readers that
// verify them. The writer (commit_log.h), recovery, replay and compaction all
// go through these definitions; nothing here writes a file or repairs one.
//
// A durable database keeps its log in its own directory: the active segment
// "wal.log", sealed segments "wal-{:020}.seg" named by segment id, the floor
// file "wal.floor", the reset marker "wal.reset", the durable-end record
// "wal.end", their temporaries, and the "{}.compact" / "{}.old" artifacts of
// an interrupted compaction.
//
// Layout (little endian throughout):
//   segment header (20 bytes): "QDBCLOG\0", u32 version (2..6), u64 segment id
//   frame: u32 payload length n (>= 12), u64 length_checksum of those 4 bytes,
//          u64 FNV-1a 64 of the payload, then the n payload bytes
//   payload: u64 LSN (never 0), u32 record count, the records back to back
//   record: u32 length m (>= 1), u64 FNV-1a 64 of the m bytes, the encoded
//           Mutation, which must decode to exactly m bytes
//   wal.end (24 bytes): "QDBLGEND", u64 LSN, u64 FNV-1a 64 of the first 16
//          bytes: the last LSN the log and its base state held durably at a
//          clean close or checkpoint, or, from a reset on, the LSN through
//          which the base the emptied log continues holds every commit; so a
//          log and base found short of it are known to be cut or lost.
// A record checksum covers only its mutation, so one value can be verified
// without reading its frame; the length checksum authenticates the length on
// its own, so a damaged length is never mistaken for a short final frame.
//
// Format errors are Corrupt; file-system failures are Io. Pure functions and
// positional reads: thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::string_view kActiveLogName = "wal.log";
inline constexpr std::string_view kFloorName = "wal.floor";
inline constexpr std::string_view kFloorTempName = "wal.floor.tmp";
inline constexpr std::string_view kResetName = "wal.reset";
inline constexpr std::string_view kResetTempName = "wal.reset.tmp";
inline constexpr std::string_view kEndName = "wal.end";
inline constexpr std::string_view kEndTempName = "wal.end.tmp";

inline constexpr std::size_t kSegmentHeaderSize = 20;
inline constexpr std::size_t kFrameHeaderSize = 20;
inline constexpr std::size_t kRecordHeaderSize = 12;
inline constexpr std::size_t kPayloadMetaSize = 12;  // LSN and record count
inline constexpr std::uint32_t kMinSegmentVersion = 2;
inline constexpr std::uint32_t kMaxSegmentVersion = 6;
inline constexpr std::uint32_t kNewSegmentVersion = 3;
inline constexpr std::size_t kFloorFileSize = 16;
inline constexpr std::size_t kResetMarkerSize = 22;
inline constexpr std::size_t kEndFileSize = 24;

inline constexpr std::array<std::uint8_t, 8> kSegmentMagic = {'Q', 'D', 'B', 'C', 'L', 'O', 'G', 0};
inline constexpr std::array<std::uint8_t, 8> kFloorMagic = {'Q', 'D', 'B', 'F', 'L', 'O', 'O', 'R'};
inline constexpr std::array<std::uint8_t, 8> kEndMagic = {'Q', 'D', 'B', 'L', 'G', 'E', 'N', 'D'};
// "QDB-COMMIT-LOG-RESET" and the two bytes 0x00 0x01.
extern const std::array<std::uint8_t, kResetMarkerSize> kResetMarker;

// FNV-1a 64: offset basis 0xCBF29CE484222325, prime 0x100000001B3.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001B3ULL;
inline std::uint64_t fnv1a64_update(std::uint64_t h, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * kFnvPrime;
  return h;
}
inline std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) { return fnv1a64_update(kFnvOffsetBasis, bytes); }
// fnv1a64_update of two chains at once, a over as and b over bs: each step
// waits on a multiply, so two independent chains take about the time of one.
inline void fnv1a64_update_pair(std::uint64_t& a, std::span<const std::uint8_t> as, std::uint64_t& b,
                                std::span<const std::uint8_t> bs) {
  const std::size_t both = std::min(as.size(), bs.size());
  std::uint64_t x = a;
  std::uint64_t y = b;
  for (std::size_t i = 0; i < both; ++i) {
    x = (x ^ as[i]) * kFnvPrime;
    y = (y ^ bs[i]) * kFnvPrime;
  }
  a = fnv1a64_update(x, as.subspan(both));
  b = fnv1a64_update(y, bs.subspan(both));
}
// The FNV-1a loop over the four little-endian bytes of a payload length,
// started from 0x03FDFDADD6DF9ADF instead of the offset basis.
std::uint64_t length_checksum(std::uint32_t payload_length);

// Where one mutation record lies: `offset` is the file offset of the encoded
// mutation, just past its 12-byte record header (so never below 32).
// The property store keeps the location without its checksum (RecordLoc).
struct RecordLoc {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  bool operator==(const RecordLoc&) const = default;
};
struct MutationLoc {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::uint64_t checksum = 0;
  RecordLoc record() const { return {segment_id, offset, len}; }
  bool operator==(const MutationLoc&) const = default;
};

// "wal-{:020}.seg".
std::string sealed_segment_name(std::uint64_t segment_id);
// The id of a sealed segment's file name: exactly 28 bytes, "wal-", 20 ASCII
// digits whose value fits 64 bits, ".seg".
std::optional<std::uint64_t> parse_sealed_segment_name(std::string_view name);
enum class ArtifactKind : std::uint8_t { Compact, Old };
struct CompactionArtifact {
  std::uint64_t segment_id = 0;
  ArtifactKind kind = ArtifactKind::Compact;
};
// A sealed segment name followed by ".compact" or ".old".
std::optional<CompactionArtifact> parse_compaction_artifact(std::string_view name);
// The names the log may own in a directory (the database manager's test of
// a database directory).
bool is_commit_log_file(std::string_view name);

std::array<std::uint8_t, kSegmentHeaderSize> encode_segment_header(std::uint32_t version, std::uint64_t segment_id);

// The format version a frame of these mutations needs, at least `start`:
// 6 table mutations and table values, 5 decimals, 4 relationship indexes and
// property-type constraints, 3 spatial indexes and spatial values, else 2.
std::uint32_t mutation_format_version(const Mutation& m);
std::uint32_t frame_format_version(std::span<const Mutation> mutations, std::uint32_t start);
// mutation_format_version of a node's (or else a relationship's) Set record
// of the value.
std::uint32_t set_record_format_version(bool node, const Value& value);

struct FrameHeader {
  std::uint32_t payload_length = 0;
  std::uint64_t length_checksum = 0;
  std::uint64_t payload_checksum = 0;

  static FrameHeader parse(std::span<const std::uint8_t, kFrameHeaderSize> bytes);
  void write(std::uint8_t* out) const;
  bool length_matches() const { return length_checksum == ::qdb::length_checksum(payload_length); }
};

struct DecodedRecord {
  Mutation mutation;
  MutationLoc loc;
};

// A record of the common shapes in a frame decoded compactly: a node
// created, a label added to a node, or a node's property set to a null,
// boolean, number or short text, in a third of a cache line instead of a
// Mutation and its location. Any other record is Full: its mutation stands
// in the frame's records.
struct CompactRecord {
  enum class Kind : std::uint8_t { CreateNode, AddLabel, SetNodeProp, Full };
  std::uint64_t node = 0;
  // SetNodeProp: a Bool's, Int's or Float's own bits, a String's place in
  // the frame's texts; Full: the place in the frame's records.
  std::uint64_t word = 0;
  std::uint32_t id = 0;  // AddLabel: the label; SetNodeProp: the key
  Kind kind = Kind::Full;
  Value::Kind value_kind = Value::Kind::Null;
};
static_assert(sizeof(CompactRecord) == 24);

// The longest text a compact record takes; a longer one costs its copy far
// more than its record and keeps the full form.
inline constexpr std::size_t kCompactTextLimit = 1024;

// One decoded transaction payload. The payload bytes themselves stay with the
// reader that produced them.
struct DecodedFrame {
  std::uint64_t lsn = 0;
  std::uint64_t payload_offset = 0;  // file offset of the payload's first byte
  std::uint32_t payload_length = 0;
  std::uint64_t length_checksum = 0;
  std::uint64_t payload_checksum = 0;
  std::uint64_t set_record_bytes = 0;  // SetNodeProp and SetRelProp records, headers included
  std::vector<DecodedRecord> records;
  // Decoded compactly (decode_transaction_payload_compact_into): every
  // record in order, only the Full ones also in `records`, and the texts of
  // the SetNodeProp values, which whoever applies the frame may move from.
  // Empty otherwise.
  std::vector<CompactRecord> compact;
  std::vector<Value> texts;
  std::uint64_t nodes_end = 0;  // compact: one past the highest id a CreateNode record names
};

// The mutation of a compact record of the frame (a copy of its value).
Mutation compact_mutation(const DecodedFrame& f, const CompactRecord& r);
// The value a SetNodeProp compact record sets, moved from the frame's texts
// when it is a String.
Value take_compact_value(DecodedFrame& f, const CompactRecord& r);

// The FNV-1a 64 of a payload, computing on the way the checksum of every
// record its structure shows, as far as it shows them: the two chains run
// side by side for about the cost of one.
std::uint64_t payload_checksum(std::span<const std::uint8_t> payload, std::vector<std::uint64_t>& record_checksums);

// Decodes into `out`, whose storage is reused (a scan decodes frame after
// frame into one).
Result<> decode_transaction_payload_into(DecodedFrame& out, std::span<const std::uint8_t> payload,
                                         std::uint64_t segment_id, std::uint64_t payload_offset,
                                         std::uint64_t length_checksum, std::uint64_t payload_checksum,
                                         std::span<const std::uint64_t> record_checksums = {});

// decode_transaction_payload_into in compact form: the same checks, the same
// answer and frame, every record in `out.compact` (CompactRecord).
Result<> decode_transaction_payload_compact_into(DecodedFrame& out, std::span<const std::uint8_t> payload,
                                                 std::uint64_t segment_id, std::uint64_t payload_offset,
                                                 std::uint64_t length_checksum, std::uint64_t payload_checksum,
                                                 std::span<const std::uint64_t> record_checksums = {});

// decode_transaction_payload_into for a reader that needs only the frame:
// every record is checked as that decodes it, the element records of the
// common shapes (node and relationship creations, labels added, properties
// set to a null, boolean, number or text) without building their mutation,
// and `out.records` is left empty. The same answer in every other respect.
Result<> check_transaction_payload_into(DecodedFrame& out, std::span<const std::uint8_t> payload,
                                        std::uint64_t payload_offset,
                                        std::uint64_t length_checksum, std::uint64_t payload_checksum,
                                        std::span<const std::uint64_t> record_checksums = {});

// Decodes and checks a payload whose frame checksums were already verified;
// the two checksums are carried into the result. `record_checksums`, from
// payload_checksum, saves hashing the records again.
Result<DecodedFrame> decode_transaction_payload(std::span<const std::uint8_t> payload, std::uint64_t segment_id,
                                                std::uint64_t payload_offset, std::uint64_t length_checksum,
                                                std::uint64_t payload_checksum,
                                                std::span<const std::uint64_t> record_checksums = {});
// decode_mutation over exactly these bytes.
Result<Mutation> decode_mutation_record(std::span<const std::uint8_t> bytes);
// The same, built in place in `out` (unspecified after an error).
Result<> decode_mutation_record_into(std::span<const std::uint8_t> bytes, Mutation& out);

// The version of a segment file whose header must carry `expected_id`.
Result<std::uint32_t> read_segment_header(const File& file, std::uint64_t expected_id, const std::string& path);
// What an open finds at wal.log. Missing means the open said ENOENT, which
// proves nothing (a racing rename, a network file system): only an exclusive
// create may act on it. Short is a file seen shorter than a header, the one
// kind of existing log that may be rewritten.
struct ActiveHeader {
  enum class State : std::uint8_t { Missing, Short, Present };
  State state = State::Missing;
  std::uint64_t segment_id = 0;  // Present only
  bool operator==(const ActiveHeader&) const = default;
};
Result<ActiveHeader> read_active_header(FileSystem& fs, const std::string& path);

std::array<std::uint8_t, kFloorFileSize> encode_floor(std::uint64_t floor_segment);
// The floor of a wal.floor file's bytes: "commit-log floor file is malformed"
// unless 16 bytes starting with "QDBFLOOR".
Result<std::uint64_t> parse_floor(std::span<const std::uint8_t> bytes);

std::array<std::uint8_t, kEndFileSize> encode_durable_end(std::uint64_t lsn);
// "commit-log end record {path} is malformed" unless the 24 bytes check out.
Result<std::uint64_t> parse_durable_end(std::span<const std::uint8_t> bytes, const std::string& path);

}  // namespace qdb
