// record_loc.h: where a committed mutation record lies in the commit log
// (MutationLoc, RecordLoc), the reader through which the property store
// fetches a record back (RecordReader), and the debug forms of the keys that
// its messages name. Plain values; a RecordReader is called from any reader
// thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "storage/mutation.h"
#include "value/error.h"
#include "value/ids.h"

namespace qdb {

// A record's place in a commit-log segment; a live record is charged its
// length plus the 12 bytes of its header.
struct RecordLoc {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  bool operator==(const RecordLoc&) const = default;
};

// The same with the record's checksum, as the commit log hands it out.
struct MutationLoc {
  std::uint64_t segment_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::uint64_t checksum = 0;
  RecordLoc record() const { return {segment_id, offset, len}; }
  bool operator==(const MutationLoc&) const = default;
};

constexpr std::uint64_t kRecordHeaderBytes = 12;

// Reads back the mutation recorded at a location: the commit log's segment
// files, or a test's double. Errors name the fault (a missing segment, a
// short or damaged record).
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual Result<Mutation> read_record(const RecordLoc& loc) const = 0;
};

// Developer renderings: "PropertyKey { owner: Node(NodeId(4)), prop: PropKeyId(2) }".
std::string debug_string(const PropertyKey& key);
std::string debug_string(const RecordLoc& loc);
std::string debug_string(const MutationLoc& loc);
// The variant name and, for graph and property mutations, their fields.
std::string debug_string(const Mutation& m);

}  // namespace qdb
