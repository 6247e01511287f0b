// set_record_frame.h: SetRecordFrame, a commit-log frame of property Set
// records encoded by its writer, and the bound on one encoded mutation that
// every writer of log records checks. A frame is used by one thread at a
// time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/codec.h"
#include "storage/log_format.h"
#include "storage/mutation.h"
#include "util/error.h"

namespace qdb {

// The largest encoded mutation the log accepts: what the streaming snapshot
// and dump reader can carry (1 GiB), so that whatever was committed can be
// saved and restored.
inline constexpr std::uint64_t kMaxMutationBytes = std::uint64_t{1} << 30;

// Refuses a record of `len` encoded bytes that the log cannot take; asked
// of every record a commit appends, so the usual answer is inline.
Result<> refuse_record_len(std::uint64_t len);
inline Result<> check_record_len(std::uint64_t len) {
  if (len != 0 && len <= kMaxMutationBytes) [[likely]] {
    return {};
  }
  return refuse_record_len(len);
}

// A frame of property Set records encoded straight from owner, key and value,
// once each, with no Mutation built (seeding a whole property table writes
// them so). CommitLog::append_encoded writes it as append writes the same Set
// mutations, byte for byte.
class SetRecordFrame {
 public:
  SetRecordFrame() { clear(); }

  // Adds the Set record of a node's (or else a relationship's) property.
  Result<> add(bool node, std::uint64_t owner, PropKeyId key, const Value& value);
  // Adds record `i` of another frame as that frame encoded it, so that records
  // encoded apart can be framed later without being encoded again.
  void add_record_of(const SetRecordFrame& from, std::size_t i);
  std::size_t count() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  // The frame's bytes past its header: payload metadata and records.
  std::uint64_t payload_size() const { return bytes_.size() - kFrameHeaderSize; }
  // The records decoded back, in order (for logs that take only mutations).
  Result<std::vector<Mutation>> mutations() const;
  // The records' locations, in order, once the frame's first byte lies at
  // `offset` of segment `segment_id`: what CommitLog::append_encoded gives.
  Result<> locations_at(std::uint64_t segment_id, std::uint64_t offset, std::vector<MutationLoc>& out) const;
  // What the records need of their segment's format.
  std::uint32_t version() const { return version_; }
  void clear();
  // Checksums the payload as it will be once the frame takes `lsn`, so that
  // a log giving it that LSN need not read the payload again; any later
  // change drops the checksum.
  void checksum_for(std::uint64_t lsn);

 private:
  friend class CommitLog;
  struct Record {
    std::uint64_t at;  // offset of its bytes in the frame
    std::uint32_t len;
    std::uint32_t version;  // what the record needs of its segment
    std::uint64_t checksum;
  };
  // Room for the frame header and payload metadata, then the records.
  ByteBuf bytes_;
  std::vector<Record> records_;
  std::uint32_t version_ = 0;  // what the records need of their segment
  std::optional<std::pair<std::uint64_t, std::uint64_t>> checksummed_;  // the LSN and the payload's checksum
};

}  // namespace qdb
