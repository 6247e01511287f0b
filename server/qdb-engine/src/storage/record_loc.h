// record_loc.h: where a committed mutation record lies in the commit log
// (MutationLoc, RecordLoc), the reader through which the property store
// fetches a record back (RecordReader), and the debug forms of the keys that
// its messages name. Plain values; a RecordReader is called from any reader
// thread at once.
#pragma once

#include <cstdint>
#include <string>

#include "storage/log_format.h"
#include "storage/mutation.h"
#include "util/error.h"
#include "value/ids.h"

namespace qdb {

// RecordLoc and MutationLoc are the commit log's own (log_format.h); a live
// record is charged its length plus the 12 bytes of its header.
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
