/*
 * Encodes and verifies the log's names, headers, frames, floor and end record. A payload goes
 * through payload_checksum first, which also yields the record checksums that the payload readers
 * then compare. The full, compact and check-only readers all run walk_transaction_payload, which
 * makes the structural checks and hands each record to a callback, so the three refuse the same
 * damage with the same errors. They carry the frame's own two checksums through without comparing
 * them, so the caller must have done that before. The short paths for common records never report
 * an error themselves: whatever they do not recognise goes to the full decoder. The only state
 * kept between calls is the DecodedFrame that the caller passes in and may reuse.
 */
#include "storage/log_format.h"

#include <cerrno>
#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "storage/codec.h"
#include "storage/mutation_codec.h"
#include "text/unicode.h"
#include "util/bytes.h"

namespace qdb {

// A const object at namespace scope is private to its file by default; the extern declaration in
// the header is what makes this one visible to others.
const std::array<std::uint8_t, kResetMarkerSize> kResetMarker = {
    'Q', 'D', 'B', '-', 'C', 'O', 'M', 'M', 'I', 'T', '-', 'L', 'O', 'G', '-', 'R', 'E', 'S', 'E', 'T', 0x00, 0x01};

namespace {

constexpr std::string_view kSealedPrefix = "wal-";
constexpr std::string_view kSealedSuffix = ".seg";
// Prefix 4, digits 20, suffix 4. The parsers compare this length before they slice a name, so it
// has to change together with the name format.
constexpr std::size_t kSealedNameSize = 28;
constexpr std::uint64_t kLengthChecksumSeed = 0x03FDFDADD6DF9ADFULL;

// Format errors are built here and so are Corrupt. Errors of the file system reach the caller
// unchanged through QDB_TRY.
Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

// Decides which mutations need version 6. A table mutation left out of this list would be written
// under a lower version.
bool is_table_mutation(const Mutation& m) {
  return m.is<Mutation::DefineTableSchema>() || m.is<Mutation::CreateTable>() || m.is<Mutation::PutRow>() ||
         m.is<Mutation::DeleteRow>() || m.is<Mutation::DropTable>() || m.is<Mutation::PurgeTable>() ||
         m.is<Mutation::AlterTable>() || m.is<Mutation::CreateTableType>() || m.is<Mutation::AlterTableType>() ||
         m.is<Mutation::DropTableType>();
}

}  // namespace

std::uint64_t length_checksum(std::uint32_t payload_length) {
  std::uint8_t b[4];
  store_u32(b, payload_length);
  return fnv1a64_update(kLengthChecksumSeed, b);
}

// Twenty digits hold the largest 64-bit id, so the padding gives every name the same length and
// makes name order equal id order. Id 7 becomes wal-00000000000000000007.seg.
std::string sealed_segment_name(std::uint64_t segment_id) { return fmt::format("wal-{:020}.seg", segment_id); }

std::optional<std::uint64_t> parse_sealed_segment_name(std::string_view name) {
  if (name.size() != kSealedNameSize || !name.starts_with(kSealedPrefix) || !name.ends_with(kSealedSuffix)) {
    return std::nullopt;
  }
  std::uint64_t id = 0;
  for (char c : name.substr(kSealedPrefix.size(), 20)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Twenty digits can exceed 64 bits. For 18446744073709551616 the first 19 digits times ten
    // still fit, and adding the last 6 overflows, so the name is refused instead of wrapping to id
    // 0.
    if (__builtin_mul_overflow(id, 10u, &id) || __builtin_add_overflow(id, static_cast<unsigned>(c - '0'), &id)) {
      return std::nullopt;
    }
  }
  return id;
}

std::optional<CompactionArtifact> parse_compaction_artifact(std::string_view name) {
  // Tested before slicing because substr throws when it starts past the end. A bare sealed name,
  // exactly 28 bytes, is no artifact either.
  if (name.size() <= kSealedNameSize) return std::nullopt;
  const std::string_view rest = name.substr(kSealedNameSize);
  ArtifactKind kind;
  if (rest == ".compact") {
    kind = ArtifactKind::Compact;
  } else if (rest == ".old") {
    kind = ArtifactKind::Old;
  } else {
    return std::nullopt;
  }
  auto id = parse_sealed_segment_name(name.substr(0, kSealedNameSize));
  if (!id) return std::nullopt;
  return CompactionArtifact{*id, kind};
}

// Matches whole names, not a prefix: wal-1.seg is refused because its id is not padded to 20
// digits.
bool is_commit_log_file(std::string_view name) {
  return name == kActiveLogName || name == kFloorName || name == kFloorTempName || name == kResetName ||
         name == kResetTempName || name == kEndName || name == kEndTempName ||
         parse_sealed_segment_name(name).has_value() ||
         parse_compaction_artifact(name).has_value();
}

// Bytes 0 to 7 hold the magic, 8 to 11 the version, 12 to 19 the id; both header readers load from
// these same offsets. The version is not checked here, but the readers refuse one outside 2 to 6.
std::array<std::uint8_t, kSegmentHeaderSize> encode_segment_header(std::uint32_t version, std::uint64_t segment_id) {
  std::array<std::uint8_t, kSegmentHeaderSize> h{};
  std::memcpy(h.data(), kSegmentMagic.data(), 8);
  store_u32(h.data() + 8, version);
  store_u64(h.data() + 12, segment_id);
  return h;
}

// Tested from the highest version down, so a value with both a decimal and a spatial part answers
// 5. A table value counts as 6 on a node only; on a relationship the content tests below decide.
std::uint32_t set_record_format_version(bool node, const Value& value) {
  if (node && value.kind() == Value::Kind::Table) return 6;
  if (value.contains_decimal()) return 5;
  if (value.contains_spatial()) return 3;
  return 2;
}

std::uint32_t mutation_format_version(const Mutation& m) {
  // Set records are judged by their value alone, so they leave before the tests on the mutation's
  // kind.
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return set_record_format_version(true, s->value);
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return set_record_format_version(false, s->value);
  if (is_table_mutation(m)) return 6;
  // Comes before the index and constraint kinds because the first match wins and the result must
  // be the highest version needed.
  if (m.contains_decimal()) return 5;
  if (m.is<Mutation::CreateRelIndex>() || m.is<Mutation::DropRelIndex>() ||
      m.is<Mutation::CreatePropertyTypeConstraint>() || m.is<Mutation::DropPropertyTypeConstraint>()) {
    return 4;
  }
  if (m.is<Mutation::CreateSpatialIndex>() || m.is<Mutation::DropSpatialIndex>()) return 3;
  return 2;
}

// The highest need among the mutations, never below start: start 3 with needs 2, 5 and 2 gives 5.
// No mutations give start back.
std::uint32_t frame_format_version(std::span<const Mutation> mutations, std::uint32_t start) {
  std::uint32_t v = start;
  for (const Mutation& m : mutations) {
    // Nothing can raise the result past the maximum, so the remaining mutations need no look.
    if (v >= kMaxSegmentVersion) break;
    v = std::max(v, mutation_format_version(m));
  }
  return v;
}

// Only splits the 20 bytes. A damaged length comes through as it is, and length_matches is the
// test that detects it.
FrameHeader FrameHeader::parse(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
  return FrameHeader{load_u32(bytes.data()), load_u64(bytes.data() + 4), load_u64(bytes.data() + 12)};
}

// The caller provides room for 20 bytes at out; the offsets 0, 4 and 12 mirror parse.
void FrameHeader::write(std::uint8_t* out) const {
  store_u32(out, payload_length);
  store_u64(out + 4, length_checksum);
  store_u64(out + 12, payload_checksum);
}

// The result equals fnv1a64 over the whole payload, whatever its structure. The record count is
// not consulted and no record checksum is compared here, so the list may be shorter or longer than
// the count; the walk pairs the two by index.
std::uint64_t payload_checksum(std::span<const std::uint8_t> payload, std::vector<std::uint64_t>& record_checksums) {
  record_checksums.clear();
  const std::uint8_t* p = payload.data();
  const std::size_t b = payload.size();
  std::uint64_t h = kFnvOffsetBasis;
  // A payload shorter than its metadata is hashed whole here, and the loop does not run.
  std::size_t pos = std::min(b, kPayloadMetaSize);
  h = fnv1a64_update(h, payload.first(pos));
  // Records while the structure holds; a damaged one ends the side chain
  // and the rest is hashed plainly (the decoder reports the damage).
  while (b - pos >= kRecordHeaderSize) {
    const std::uint32_t m = load_u32(p + pos);
    h = fnv1a64_update(h, payload.subspan(pos, kRecordHeaderSize));
    // Moved before the break below, so the header just hashed is not hashed again by the final
    // update.
    pos += kRecordHeaderSize;
    if (m == 0 || m > b - pos) break;
    // Each record's side chain starts afresh from the offset basis, which makes r equal to fnv1a64
    // of the record's bytes alone, while h runs on across records.
    std::uint64_t r = kFnvOffsetBasis;
    for (const std::uint8_t* q = p + pos; q != p + pos + m; ++q) {
      h = (h ^ *q) * kFnvPrime;
      r = (r ^ *q) * kFnvPrime;
    }
    record_checksums.push_back(r);
    pos += m;
  }
  // After an intact payload the rest is empty and h comes back unchanged.
  return fnv1a64_update(h, payload.subspan(pos));
}

Result<DecodedFrame> decode_transaction_payload(std::span<const std::uint8_t> payload, std::uint64_t segment_id,
                                                std::uint64_t payload_offset, std::uint64_t length_checksum,
                                                std::uint64_t payload_checksum,
                                                std::span<const std::uint64_t> record_checksums) {
  DecodedFrame f;
  QDB_TRY(decode_transaction_payload_into(f, payload, segment_id, payload_offset, length_checksum, payload_checksum,
                                          record_checksums));
  return f;
}

namespace {

// Unchecked is not a failure: it sends the record to the full decoder.
enum class RecordShape : std::uint8_t { Unchecked, Set, Other };

// Steps over a value of a scalar kind the way its decoder reads it; false
// for any other kind, or for bytes its decoder would refuse.
bool check_scalar_value(Reader& in) {
  const auto tag = in.read_u8();
  if (!tag) return false;
  switch (*tag) {
    case 0: return true;                      // null
    case 1: return in.read_u8().has_value();  // boolean: any byte
    case 2: return in.read_i64().has_value();
    case 3: return in.read_f64().has_value();
    case 4: {  // text
      auto s = in.read_bytes_view();
      return s && utf8_valid(std::string_view(reinterpret_cast<const char*>(s->data()), s->size()));
    }
    default: return false;
  }
}

// Whether `bytes` decode as a whole to one of the common element mutations
// (decode_mutation_record's opcodes 4 CreateNode, 5 AddLabel, 7 SetNodeProp,
// 10 CreateRel, 11 SetRelProp, with a scalar value), and whether it is a Set
// record; Unchecked for anything else, which the full decoder then decides.
RecordShape check_common_record(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  // Needs at least one byte. The walk has refused empty records before it calls back.
  const std::uint8_t op = bytes[0];
  in.advance(1);
  bool ok = false;
  switch (op) {
    case 4: ok = in.read_varint().has_value(); break;
    case 5: ok = in.read_varint() && in.read_u32(); break;
    case 7:
    case 11: ok = in.read_varint() && in.read_u32() && check_scalar_value(in); break;
    case 10: ok = in.read_varint() && in.read_u32() && in.read_varint() && in.read_varint(); break;
    default: return RecordShape::Unchecked;
  }
  // A common opcode with bad or leftover bytes is also Unchecked, so the error comes from the full
  // decoder and is the same one the decoding readers give.
  if (!ok || !in.at_end()) return RecordShape::Unchecked;
  return op == 7 || op == 11 ? RecordShape::Set : RecordShape::Other;
}

// A payload's checks, in their order, for the decoder and the checker alike:
// `take(bytes, loc)` reads one record whose header and checksum passed, and
// answers whether it sets a property.
template <class Take>
Result<> walk_transaction_payload(DecodedFrame& f, std::span<const std::uint8_t> payload, std::uint64_t segment_id,
                                  std::uint64_t payload_offset, std::uint64_t length_checksum,
                                  std::uint64_t payload_checksum, std::span<const std::uint64_t> record_checksums,
                                  Take take) {
  // Clears only the full records, keeping their capacity. The compact lists are reset by the
  // compact decoder before it comes here. After an error the frame may be partly filled and must
  // not be used.
  f.records.clear();
  f.set_record_bytes = 0;
  const std::uint64_t b = payload.size();
  if (b < kPayloadMetaSize) return fail("transaction payload metadata is truncated");
  f.lsn = load_u64(payload.data());
  if (f.lsn == 0) return fail("transaction frame has reserved LSN zero");
  // A payload of 40 bytes leaves 28 after the metadata, room for two records at most, so a count
  // of 3 is refused before any record is read.
  const std::uint32_t count = load_u32(payload.data() + 8);
  // Every record takes at least 13 bytes: a hostile count reserves nothing.
  if ((b - kPayloadMetaSize) / (kRecordHeaderSize + 1) < count) {
    return fail("mutation count exceeds transaction payload");
  }
  f.payload_offset = payload_offset;
  f.payload_length = static_cast<std::uint32_t>(b);
  f.length_checksum = length_checksum;
  f.payload_checksum = payload_checksum;
  std::uint64_t pos = kPayloadMetaSize;
  for (std::uint32_t i = 0; i < count; ++i) {
    // pos never passes b, so these unsigned subtractions cannot wrap. Comparing m with what is
    // left, instead of adding it to pos, keeps that true for any length read.
    if (b - pos < kRecordHeaderSize) return fail("mutation record header is truncated");
    const std::uint32_t m = load_u32(payload.data() + pos);
    const std::uint64_t checksum = load_u64(payload.data() + pos + 4);
    pos += kRecordHeaderSize;
    if (m == 0) return fail("empty mutation record");
    if (m > b - pos) return fail("mutation record is truncated");
    const auto bytes = payload.subspan(pos, m);
    // Checksums passed in must come from this same payload, as they stand in for hashing its
    // records. Records beyond the end of the list are hashed here.
    const std::uint64_t actual = i < record_checksums.size() ? record_checksums[i] : fnv1a64(bytes);
    if (actual != checksum) return fail("mutation record checksum mismatch");
    // The location points past the record header. In the first frame of a segment the payload
    // starts at 20 + 20 = 40, and its first mutation at 40 + 12 + 12 = 64.
    std::uint64_t offset;
    if (__builtin_add_overflow(payload_offset, pos, &offset)) return fail("mutation location offset overflow");
    // The callback sees a record only after its length and checksum have passed; its error ends
    // the walk.
    const bool sets = QDB_TRY(take(bytes, MutationLoc{segment_id, offset, m, checksum}));
    // Counts the header too: a property record of 10 bytes adds 22.
    if (sets && __builtin_add_overflow(f.set_record_bytes, std::uint64_t{m} + kRecordHeaderSize, &f.set_record_bytes)) {
      return fail("property record byte count overflow");
    }
    pos += m;
  }
  // Count and length must agree exactly; with a count of 0 the payload has to be just its 12
  // metadata bytes.
  if (pos != b) return fail("trailing bytes after transaction mutations");
  return {};
}

bool sets_property(const Mutation& m) { return m.is<Mutation::SetNodeProp>() || m.is<Mutation::SetRelProp>(); }

// The record count a payload claims, bounded by what it can hold: every
// record takes at least 13 bytes, so a hostile count reserves no more.
std::size_t claimed_records(std::span<const std::uint8_t> payload) {
  // Runs before the walk has checked anything, so it has to cope with any payload. One of 64 bytes
  // claiming a million records reserves (64 - 12) / 13 = 4.
  if (payload.size() < kPayloadMetaSize) return 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(
      load_u32(payload.data() + 8), (payload.size() - kPayloadMetaSize) / (kRecordHeaderSize + 1)));
}

}  // namespace

Result<> decode_transaction_payload_into(DecodedFrame& f, std::span<const std::uint8_t> payload,
                                         std::uint64_t segment_id, std::uint64_t payload_offset,
                                         std::uint64_t length_checksum, std::uint64_t payload_checksum,
                                         std::span<const std::uint64_t> record_checksums) {
  f.records.reserve(claimed_records(payload));
  return walk_transaction_payload(
      f, payload, segment_id, payload_offset, length_checksum, payload_checksum, record_checksums,
      [&](std::span<const std::uint8_t> bytes, const MutationLoc& loc) -> Result<bool> {
        // A placeholder the decoder replaces in place.
        DecodedRecord& rec = f.records.emplace_back(Mutation::CreateNode{}, loc);
        if (auto decoded = decode_mutation_record_into(bytes, rec.mutation); !decoded) {
          // The placeholder goes away on failure, so the list holds decoded records only.
          f.records.pop_back();
          return Unexpected(std::move(decoded.error()));
        }
        return sets_property(rec.mutation);
      });
}

namespace {

// The compact form of a record of opcode 4 CreateNode, 5 AddLabel or 7
// SetNodeProp with a null, boolean, number or short text, read exactly as
// decode_mutation_record reads it; false, leaving `texts` as it was, for
// anything else, which the full decoder then decides.
bool decode_compact_record(std::span<const std::uint8_t> bytes, CompactRecord& out, std::vector<Value>& texts) {
  Reader in(bytes);
  const std::uint8_t op = bytes[0];
  in.advance(1);
  // All three compact shapes begin with the node id, so it is read before the opcode is looked at.
  // For other opcodes the number means nothing, and the caller resets the record after a false.
  const auto node = in.read_varint();
  if (!node) return false;
  out.node = *node;
  switch (op) {
    case 4: out.kind = CompactRecord::Kind::CreateNode; break;
    case 5: {
      const auto label = in.read_u32();
      if (!label) return false;
      out.kind = CompactRecord::Kind::AddLabel;
      out.id = *label;
      break;
    }
    case 7: {
      const auto key = in.read_u32();
      if (!key) return false;
      const auto tag = in.read_u8();
      if (!tag) return false;
      out.kind = CompactRecord::Kind::SetNodeProp;
      out.id = *key;
      switch (*tag) {
        case 0:
          out.value_kind = Value::Kind::Null;
          out.word = 0;
          break;
        case 1: {
          const auto b = in.read_u8();
          if (!b) return false;
          out.value_kind = Value::Kind::Bool;
          // Any nonzero byte counts as true and is stored as 1.
          out.word = *b != 0;
          break;
        }
        case 2: {
          const auto i = in.read_i64();
          if (!i) return false;
          out.value_kind = Value::Kind::Int;
          out.word = static_cast<std::uint64_t>(*i);
          break;
        }
        case 3: {
          const auto f = in.read_f64();
          if (!f) return false;
          out.value_kind = Value::Kind::Float;
          // Keeps the exact bits, so negative zero and NaN payloads survive the way through word.
          out.word = std::bit_cast<std::uint64_t>(*f);
          break;
        }
        case 4: {
          const auto s = in.read_bytes_view();
          // The end is tested here, before the text is stored, since a later refusal would leave a
          // text that no record refers to. Text of 1024 bytes is still compact, 1025 is not.
          if (!s || s->size() > kCompactTextLimit || !in.at_end()) return false;
          const std::string_view text(reinterpret_cast<const char*>(s->data()), s->size());
          if (!utf8_valid(text)) return false;
          out.value_kind = Value::Kind::String;
          // Taken before the push, so it is the index the new text gets.
          out.word = texts.size();
          texts.push_back(Value::string(text));
          return true;
        }
        default: return false;
      }
      break;
    }
    default: return false;
  }
  return in.at_end();
}

}  // namespace

Result<> decode_transaction_payload_compact_into(DecodedFrame& f, std::span<const std::uint8_t> payload,
                                                 std::uint64_t segment_id, std::uint64_t payload_offset,
                                                 std::uint64_t length_checksum, std::uint64_t payload_checksum,
                                                 std::span<const std::uint64_t> record_checksums) {
  // The walk does not reset these three, so a reused frame would otherwise keep the previous
  // frame's records, texts and node bound.
  f.compact.clear();
  f.texts.clear();
  f.nodes_end = 0;
  f.compact.reserve(claimed_records(payload));
  return walk_transaction_payload(
      f, payload, segment_id, payload_offset, length_checksum, payload_checksum, record_checksums,
      [&](std::span<const std::uint8_t> bytes, const MutationLoc& loc) -> Result<bool> {
        // A compact record does not keep its location; only a Full one has it, in records.
        CompactRecord& rec = f.compact.emplace_back();
        if (decode_compact_record(bytes, rec, f.texts)) {
          if (rec.kind == CompactRecord::Kind::CreateNode && rec.node >= f.nodes_end) {
            // Node 7 gives a bound of 8. The largest id stays as it is, because adding one would
            // wrap to 0.
            f.nodes_end = rec.node == UINT64_MAX ? rec.node : rec.node + 1;
          }
          return rec.kind == CompactRecord::Kind::SetNodeProp;
        }
        // The failed attempt may have filled in some fields; the reset makes the record Full
        // again, and word then gets the index of the entry added next.
        rec = CompactRecord{};
        rec.word = f.records.size();
        DecodedRecord& full = f.records.emplace_back(Mutation::CreateNode{}, loc);
        if (auto decoded = decode_mutation_record_into(bytes, full.mutation); !decoded) {
          // Both entries go together, so no Full record is left pointing past the end of records.
          f.records.pop_back();
          f.compact.pop_back();
          return Unexpected(std::move(decoded.error()));
        }
        return sets_property(full.mutation);
      });
}

namespace {

// For scalars only: a String's word is an index and not a value, so both callers handle String
// first. Null takes the default.
Value compact_scalar(const CompactRecord& r) {
  switch (r.value_kind) {
    case Value::Kind::Bool: return Value::boolean(r.word != 0);
    case Value::Kind::Int: return Value::integer(static_cast<std::int64_t>(r.word));
    case Value::Kind::Float: return Value::float64(std::bit_cast<double>(r.word));
    default: return Value();
  }
}

}  // namespace

// Moves a text out, so call it once per String record, and after any compact_mutation of that
// record, which would otherwise copy a moved-from value. Scalars leave the frame untouched.
Value take_compact_value(DecodedFrame& f, const CompactRecord& r) {
  return r.value_kind == Value::Kind::String ? std::move(f.texts[r.word]) : compact_scalar(r);
}

Mutation compact_mutation(const DecodedFrame& f, const CompactRecord& r) {
  const NodeId node(r.node);
  switch (r.kind) {
    case CompactRecord::Kind::CreateNode: return Mutation(Mutation::CreateNode{node});
    case CompactRecord::Kind::AddLabel: return Mutation(Mutation::AddLabel{node, LabelId(r.id)});
    case CompactRecord::Kind::SetNodeProp:
      return Mutation(Mutation::SetNodeProp{
          node, PropKeyId(r.id), r.value_kind == Value::Kind::String ? f.texts[r.word] : compact_scalar(r)});
    case CompactRecord::Kind::Full: break;
  }
  // For a Full record, word is the index into records.
  return f.records[r.word].mutation;
}

Result<> check_transaction_payload_into(DecodedFrame& f, std::span<const std::uint8_t> payload,
                                        std::uint64_t payload_offset, std::uint64_t length_checksum,
                                        std::uint64_t payload_checksum,
                                        std::span<const std::uint64_t> record_checksums) {
  // Segment id 0 is only a filler, since the callback ignores the location. The payload offset
  // still matters, as the overflow check uses it.
  return walk_transaction_payload(
      f, payload, 0, payload_offset, length_checksum, payload_checksum, record_checksums,
      [](std::span<const std::uint8_t> bytes, const MutationLoc&) -> Result<bool> {
        if (const RecordShape shape = check_common_record(bytes); shape != RecordShape::Unchecked) {
          return shape == RecordShape::Set;
        }
        // Decoded only to be checked; the mutation is dropped once it has told whether it sets a
        // property.
        auto mutation = decode_mutation_record(bytes);
        if (!mutation) return Unexpected(std::move(mutation.error()));
        return sets_property(*mutation);
      });
}

Result<> decode_mutation_record_into(std::span<const std::uint8_t> bytes, Mutation& out) {
  Reader in(bytes);
  QDB_TRY(decode_mutation_into(in, out));
  // A record's length must match its mutation exactly, so a valid mutation followed by extra bytes
  // is corrupt.
  if (!in.at_end()) return fail("trailing bytes in encoded mutation");
  return {};
}

Result<Mutation> decode_mutation_record(std::span<const std::uint8_t> bytes) {
  Mutation m(Mutation::CreateNode{});
  QDB_TRY(decode_mutation_record_into(bytes, m));
  return m;
}

Result<std::uint32_t> read_segment_header(const File& file, std::uint64_t expected_id, const std::string& path) {
  std::array<std::uint8_t, kSegmentHeaderSize> h{};
  const std::size_t got = QDB_TRY(file.read_at(0, h));
  // A read may return fewer bytes than asked at the end of a file; the zeros left in h must not be
  // taken for header fields.
  if (got < h.size()) return fail("commit-log segment header is truncated");
  if (std::memcmp(h.data(), kSegmentMagic.data(), 8) != 0) {
    return fail(fmt::format("not a segmented QDB commit log: {}", path));
  }
  const std::uint32_t version = load_u32(h.data() + 8);
  if (version < kMinSegmentVersion || version > kMaxSegmentVersion) {
    return fail(fmt::format("unsupported commit-log version {} in {}", version, path));
  }
  const std::uint64_t id = load_u64(h.data() + 12);
  // Catches an intact segment that stands under another segment's name.
  if (id != expected_id) {
    return fail(fmt::format("commit-log segment header id {} does not match expected id {}: {}", id, expected_id,
                            path));
  }
  return version;
}

// Unlike read_segment_header, this takes no expected id and reports the one it finds. A missing or
// short file is an answer here and not an error.
Result<ActiveHeader> read_active_header(FileSystem& fs, const std::string& path) {
  auto opened = fs.open(path, OpenMode::Read);
  if (!opened) {
    // A log reported missing that is there after all was never read: no
    // recovery may take it for lost.
    QDB_TRY(confirm_missing(fs, path, opened.error()));
    return ActiveHeader{};
  }
  const auto& file = *opened;
  if (QDB_TRY(file->size()) < kSegmentHeaderSize) return ActiveHeader{ActiveHeader::State::Short, 0};
  std::array<std::uint8_t, kSegmentHeaderSize> h{};
  const std::size_t got = QDB_TRY(file->read_at(0, h));
  // The size promised a whole header, so a shorter read is an error and not Short, the state that
  // permits rewriting the file.
  if (got < h.size()) return fail(fmt::format("active commit-log header of {} is truncated", path));
  if (std::memcmp(h.data(), kSegmentMagic.data(), 8) != 0) {
    return fail(fmt::format("active commit log {} is not a segmented QDB commit log", path));
  }
  const std::uint32_t version = load_u32(h.data() + 8);
  if (version < kMinSegmentVersion || version > kMaxSegmentVersion) {
    return fail(fmt::format("unsupported active commit-log version {} in {}", version, path));
  }
  return ActiveHeader{ActiveHeader::State::Present, load_u64(h.data() + 12)};
}

// Magic in bytes 0 to 7, floor in 8 to 15, with no checksum: parse_floor can check only the size
// and the magic.
std::array<std::uint8_t, kFloorFileSize> encode_floor(std::uint64_t floor_segment) {
  std::array<std::uint8_t, kFloorFileSize> b{};
  std::memcpy(b.data(), kFloorMagic.data(), 8);
  store_u64(b.data() + 8, floor_segment);
  return b;
}

Result<std::uint64_t> parse_floor(std::span<const std::uint8_t> bytes) {
  // The size test comes first and ends the condition, so memcmp never reads past a shorter input.
  if (bytes.size() != kFloorFileSize || std::memcmp(bytes.data(), kFloorMagic.data(), 8) != 0) {
    return fail("commit-log floor file is malformed");
  }
  return load_u64(bytes.data() + 8);
}

std::array<std::uint8_t, kEndFileSize> encode_durable_end(std::uint64_t lsn) {
  std::array<std::uint8_t, kEndFileSize> b{};
  std::memcpy(b.data(), kEndMagic.data(), 8);
  store_u64(b.data() + 8, lsn);
  // Covers magic and LSN, so it has to be computed after both are in place.
  store_u64(b.data() + 16, fnv1a64(std::span(b.data(), 16)));
  return b;
}

Result<std::uint64_t> parse_durable_end(std::span<const std::uint8_t> bytes, const std::string& path) {
  // With the size settled first, the loads at 8 and 16 stay inside the 24 bytes. A changed LSN
  // byte fails the checksum, so a damaged end record is an error and never a wrong LSN.
  if (bytes.size() != kEndFileSize || std::memcmp(bytes.data(), kEndMagic.data(), 8) != 0 ||
      load_u64(bytes.data() + 16) != fnv1a64(bytes.first(16))) {
    return fail(fmt::format("commit-log end record {} is malformed", path));
  }
  return load_u64(bytes.data() + 8);
}

}  // namespace qdb
