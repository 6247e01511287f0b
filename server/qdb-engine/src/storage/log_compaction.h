// log_compaction.h: what commit-log compaction exchanges with the property
// store of the hybrid engine, and its file-level steps. In a hybrid database
// the log is the storage of property values; sealed segments would keep every
// overwritten value forever, so a checkpoint rewrites at most one sealed
// segment without its stale Set records (CommitLog::compact_one) and hands the
// new locations of the records it moved to the property store.
//
// A segment keeps its id, name, format version, every frame and LSN, and every
// record but the stale Set records. The copy is built as "{}.compact",
// verified, and swapped in through "{}.old"; recovery finishes or rolls back
// each window of that handoff.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storage/fs.h"
#include "storage/log_format.h"
#include "util/error.h"

namespace qdb {

// Element kinds of a property's owner, as the property store numbers them.
inline constexpr std::uint32_t kNodeProperty = 0;
inline constexpr std::uint32_t kRelProperty = 1;

// What compaction reads of the property store's key directory: which Set
// record each property currently resolves to, and how many bytes of Set
// records each segment holds that are still pointed at.
class PropertyKeyDirectory {
 public:
  virtual ~PropertyKeyDirectory() = default;
  // Segment id -> bytes of live Set records (length + 12 each); a missing
  // segment has none.
  virtual const std::map<std::uint64_t, std::uint64_t>& live_set_bytes() const = 0;
  // The location of the property's current record, if it has one.
  virtual std::optional<MutationLoc> find_location(std::uint32_t element_kind, std::uint64_t element_id,
                                                   std::uint32_t key) const = 0;
};

struct PropertyRelocation {
  std::uint32_t element_kind = 0;  // kNodeProperty or kRelProperty
  std::uint32_t key = 0;
  std::uint64_t element_id = 0;
  MutationLoc old_loc;
  MutationLoc new_loc;  // same segment, length and checksum; a new offset
  bool operator==(const PropertyRelocation&) const = default;
};

struct CompactionOutcome {
  std::vector<PropertyRelocation> relocations;  // in file order
  std::uint64_t segment_id = 0;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
};

struct RewriteResult {
  std::vector<PropertyRelocation> relocations;
  std::uint64_t source_size = 0;
  std::uint64_t new_size = 0;
  std::uint64_t scanned_set_bytes = 0;
  std::uint64_t retained_set_bytes = 0;
};

// Whether a record is a Set record that the key directory points at.
bool is_live_set_record(const PropertyKeyDirectory& dir, const Mutation& m, const MutationLoc& loc);

// Writes the compacted copy of a sealed segment at `compact_path` (which must
// not exist), synced and verified.
Result<RewriteResult> rewrite_compacted_segment(FileSystem& fs, const std::string& segment_path,
                                                const std::string& compact_path, std::uint64_t segment_id,
                                                const PropertyKeyDirectory& dir);

struct SegmentScan {
  std::uint64_t end_offset = 0;
  std::uint64_t last_lsn = 0;
  std::uint64_t set_record_bytes = 0;
};
// Verifies one segment file as replay would, applying nothing; frames are
// counted into `frames`.
Result<SegmentScan> scan_segment_frames(FileSystem& fs, const std::string& path, std::uint64_t segment_id,
                                        std::uint64_t& frames);

}  // namespace qdb
