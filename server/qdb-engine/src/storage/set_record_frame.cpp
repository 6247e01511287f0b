/*
 * Builds a log frame in one growing buffer: room for the frame header and payload metadata, then
 * each record as a length, a checksum and its encoded bytes. An index beside the buffer remembers
 * where each record's bytes start, and decoding, copying and locating records all work from it.
 * checksum_for comes after the last record is added, since adding one discards its result.
 */
#include "storage/set_record_frame.h"

#include <algorithm>
#include <cstring>

#include "storage/mutation_codec.h"
#include "util/bytes.h"

namespace qdb {

namespace {

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

}  // namespace

// Lengths from 4 GiB up and zero are reported as corrupt, while one between the 1 GiB limit and 4
// GiB is a query error. What passes fits the 32-bit length field.
Result<> refuse_record_len(std::uint64_t len) {
  if (len >= (std::uint64_t{1} << 32)) return fail("encoded mutation exceeds 4 GiB");
  if (len == 0) return fail("encoded an empty mutation");
  if (len > kMaxMutationBytes) {
    return Unexpected(query_error("a mutation of {} bytes exceeds the {} bytes that a snapshot or dump can carry",
                                  len, kMaxMutationBytes));
  }
  return {};
}

Result<> SetRecordFrame::add(bool node, std::uint64_t owner, PropKeyId key, const Value& value) {
  const std::size_t header_at = bytes_.size();
  // The header is reserved first and filled in later, because length and checksum are known only
  // once the value is encoded.
  bytes_.extend(kRecordHeaderSize);
  const std::size_t bytes_at = bytes_.size();
  detail::encode_property(bytes_, node ? 7 : 11, owner, key, value);
  const std::uint64_t len = bytes_.size() - bytes_at;
  if (auto checked = check_record_len(len); !checked) {
    // Cuts off the reserved header with the encoded bytes, so a refused record leaves the frame as
    // it was.
    bytes_.shrink_by(bytes_.size() - header_at);
    return checked;
  }
  const std::uint64_t checksum = fnv1a64(std::span(bytes_.data() + bytes_at, static_cast<std::size_t>(len)));
  store_u32(bytes_.data() + header_at, static_cast<std::uint32_t>(len));
  store_u64(bytes_.data() + header_at + 4, checksum);
  checksummed_.reset();
  const std::uint32_t version = set_record_format_version(node, value);
  records_.push_back(Record{bytes_at, static_cast<std::uint32_t>(len), version, checksum});
  version_ = std::max(version_, version);
  return {};
}

// Needs i below from.count() and a different frame as the source, whose bytes and index entry are
// read while this one grows.
void SetRecordFrame::add_record_of(const SetRecordFrame& from, std::size_t i) {
  checksummed_.reset();
  const Record& r = from.records_[i];
  const std::size_t header_at = bytes_.size();
  std::memcpy(bytes_.extend(kRecordHeaderSize + r.len), from.bytes_.data() + (r.at - kRecordHeaderSize),
              kRecordHeaderSize + r.len);
  records_.push_back(Record{header_at + kRecordHeaderSize, r.len, r.version, r.checksum});
  version_ = std::max(version_, r.version);
}

Result<std::vector<Mutation>> SetRecordFrame::mutations() const {
  std::vector<Mutation> out;
  out.reserve(records_.size());
  for (const Record& r : records_) {
    out.push_back(QDB_TRY(decode_mutation_record(std::span(bytes_.data() + r.at, r.len))));
  }
  return out;
}

Result<> SetRecordFrame::locations_at(std::uint64_t segment_id, std::uint64_t offset,
                                      std::vector<MutationLoc>& out) const {
  out.clear();
  out.reserve(records_.size());
  for (const Record& r : records_) {
    std::uint64_t at;
    // The location points at the encoded bytes, past the 12-byte record header: after a record of
    // 20 bytes, the next location lies 32 further on.
    if (__builtin_add_overflow(offset, r.at, &at)) return fail("mutation location offset overflow");
    out.push_back(MutationLoc{segment_id, at, r.len, r.checksum});
  }
  return {};
}

void SetRecordFrame::clear() {
  bytes_.clear();
  std::memset(bytes_.extend(kFrameHeaderSize + kPayloadMetaSize), 0, kFrameHeaderSize + kPayloadMetaSize);
  records_.clear();
  version_ = 0;
  checksummed_.reset();
}

void SetRecordFrame::checksum_for(std::uint64_t lsn) {
  // The payload starts with the LSN and the record count, as the log writes them.
  store_u64(bytes_.data() + kFrameHeaderSize, lsn);
  store_u32(bytes_.data() + kFrameHeaderSize + 8, static_cast<std::uint32_t>(records_.size()));
  // Covers the LSN, the count and the records but not the frame header, so both fields must be
  // stored first.
  checksummed_.emplace(lsn, fnv1a64(std::span(bytes_.data() + kFrameHeaderSize, bytes_.size() - kFrameHeaderSize)));
}

}  // namespace qdb
