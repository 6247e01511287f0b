// property_maintenance.h: the property store operations that run outside
// units of work: following checkpoint compaction of the commit log
// (relocate), logging a hybrid store's fallback values (seed_into_log), and
// the engine conversions between the resident and hybrid forms.
//
// They run while the database holds the store exclusively with no open
// unit. relocate checks everything before it changes anything; a failing
// conversion leaves the old store untouched and its partial result dropped.
// Every failure of their own is Corrupt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/set_record_frame.h"
#include "store/property_store.h"
#include "store/value_interner.h"

namespace qdb {

// A Set record that compaction copied, by property key: where its record
// was and is (the commit log gives its own PropertyRelocation by element).
struct KeyRelocation {
  PropertyKey key;
  MutationLoc old_loc;
  MutationLoc new_loc;
};

// What these operations need of the commit log.
class PropertyLog {
 public:
  virtual ~PropertyLog() = default;
  // Bytes of the active segment; its 20-byte header alone when it holds no frame.
  virtual std::uint64_t active_len() const = 0;
  virtual Result<> seal_active() = 0;
  // Appends the mutations as one frame; one location per mutation, in order.
  virtual Result<std::vector<MutationLoc>> append(const std::vector<Mutation>& mutations) = 0;
  // Appends a frame of Set records encoded by the caller, as append would
  // append them decoded (which is what a log without its own way does).
  virtual Result<std::vector<MutationLoc>> append_encoded(SetRecordFrame& frame) {
    return append(QDB_TRY(frame.mutations()));
  }
  // Where a frame of encoded records appended next would begin, when the
  // log can tell before the append: its records then lie where
  // SetRecordFrame::locations_at puts them.
  struct FramePlace {
    std::uint64_t segment_id;
    std::uint64_t offset;
  };
  virtual std::optional<FramePlace> next_frame_at(const SetRecordFrame&) const { return std::nullopt; }
  // Every frame of the sealed segments in order, each through install_commit.
  virtual Result<> replay_sealed(PropertyStore& target) = 0;
  // Reads records back.
  virtual const RecordReader& records() const = 0;
};

inline constexpr std::uint64_t kSeedFrameBytes = 67108864;  // 64 MiB
inline constexpr std::uint64_t kLogSegmentHeaderBytes = 20;
inline constexpr std::uint64_t kFrameHeaderBytes = 20;

Result<> relocate(PropertyStore& store, std::span<const KeyRelocation> relocations);
// Writes every fallback value as Set records in frames of at most 64 MiB of
// payload; the frames appended.
Result<std::uint64_t> seed_into_log(PropertyStore& store, PropertyLog& log);
// HYBRID to RESIDENT: a resident store holding every value, interned.
Result<std::unique_ptr<PropertyStore>> rebuild_for_engine(const PropertyStore& store, const RecordReader* log,
                                                          ValueInterner& interner);
// The Set records of an in-memory store's table, in its order, encoded in
// runs of owners on pool threads and gathered into frames on another, a few
// runs and frames ahead of their reader, so that they are ready when the log
// can take them. The store must not change while this lives; destroying it
// waits for the work in hand. Given the LSN the log will give the first
// frame, each frame comes checksummed for its own (the first's, plus one for
// each frame before it).
class TableSeedRecords {
 public:
  explicit TableSeedRecords(const PropertyStore& from, std::optional<std::uint64_t> first_lsn = std::nullopt);
  ~TableSeedRecords();
  TableSeedRecords(const TableSeedRecords&) = delete;
  TableSeedRecords& operator=(const TableSeedRecords&) = delete;

  const PropertyStore& source() const;
  // A frame of records and their keys, ending with the record that takes
  // its payload to 4 MiB (or with the last).
  struct Frame {
    SetRecordFrame* records;
    std::span<const PropertyKey> keys;
  };
  // The next frame, in order; none after the last. The error of a record
  // that could not be encoded comes after the frames before it (the
  // records of its own frame are not framed). At most three frames may be
  // held at once: each is given back with recycle(), in order.
  Result<std::optional<Frame>> next_frame();
  void recycle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A hybrid store over `log_dir` holding every value of the in-memory store
// `from` as a Set record in the log, as seed_into_log would log them from a
// fallback, written straight from `from`'s table in its order (in frames
// that end with the record taking their payload to 4 MiB, encoded once and
// framed ahead while the ones before are logged and installed), holding no
// more than a few frames of the values a second time. The seeded values are
// not put in the value cache: nothing has read them yet. The records come
// from `ahead` when the caller started encoding them early (it must be over
// `from`).
Result<std::unique_ptr<PropertyStore>> hybrid_seeded_from_resident(const PropertyStore& from, std::string log_dir,
                                                                   std::uint64_t cache_capacity, bool shapes,
                                                                   PropertyLog& log,
                                                                   TableSeedRecords* ahead = nullptr);
// RESIDENT to HYBRID: a hybrid store over the log's sealed segments, with
// the values the log lacks seeded into it.
Result<std::unique_ptr<PropertyStore>> replay_for_conversion(const PropertyStore& store, std::string log_dir,
                                                             std::uint64_t cache_capacity, PropertyLog& log);

}  // namespace qdb
