// commit_log.h: CommitLog, the open commit log of one durable database. Every
// committed unit of work becomes one checksummed frame in the active segment
// wal.log before the commit counts; the log makes frames durable under its
// Durability, seals wal.log into immutable "wal-{:020}.seg" segments, releases
// sealed segments below a floor, resets itself after a full image was saved,
// compacts sealed segments (log_compaction.h) and reads single records back
// for the property store of the hybrid engine. Formats: log_format.h.
//
// Threads: append, append_encoded, sync_active, seal_active, write_floor,
// reset, raise_next_lsn and compact_one need exclusive access (the database's
// writer exclusion); read_record_at, segment_handle and the watermark may be
// used from any thread, concurrently with them.
//
// Space ahead: wal.log is kept up to about 1 MiB longer than its frames, the
// extra bytes written as zeros, so that a commit overwrites blocks the file
// already has and its data sync need not also commit a new file size (on
// ext4 that halves the cost of a sync). Readers of wal.log stop at
// active_size(); recovery cuts a zero tail like any torn write, a seal trims
// the file to its frames first, and closing the log gives the space back.
//
// Group commit: a frame of up to 256 KiB is queued in the watermark instead
// of written, and reaches wal.log in one write with the others just before
// the sync that covers it; every read of the log here (segment_handle,
// read_record_at, replay) and every sync, seal, reset and close writes the
// queue first, so readers see the frames as soon as append returned.
//
// Sync behind: under Sync durability an append may leave its frame's write
// and data sync to a thread of the log's own and return at once (a batch
// whose caller answers nothing before settle_sync_behind). That thread
// checksums and writes the frames so left in order, each once the one before
// it is durable, so no frame ever lies past one that is not yet durable; the
// next append of another kind, sync, seal, reset, read and the close wait
// for them first.
//
// Fail-stop: once a sync of any log file or directory failed, or a failed
// write could not be cut back, the watermark holds `sync_error` and every
// later write, seal, release, reset and make_durable fails; the database sets
// its storage-failed flag and must be reopened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/segment_cache.h"
#include "storage/codec.h"
#include "storage/durability.h"
#include "storage/fs.h"
#include "storage/log_compaction.h"
#include "storage/log_format.h"
#include "storage/mutation.h"
#include "storage/set_record_frame.h"
#include "util/error.h"
#include "util/function_ref.h"

namespace qdb {

class SegmentScanner;

// What recovery cut from the tail of wal.log, if anything. Under group and
// buffered durability a damaged frame and everything after it are cut, as
// unsynced writes in flight may leave them; when whole valid frames lay
// after the damage, the cut may have dropped synced commits too, and the
// database reports it (under sync durability the open refuses instead).
struct TailCut {
  std::uint64_t offset = 0;         // the verified end the file was cut to
  std::uint64_t bytes_dropped = 0;  // what lay beyond it
  std::string reason;               // the first anomaly there
  bool valid_frames_followed = false;
};

// The base state a log is opened over (its snapshot or page store).
// A frame's records encoded ahead of its append (CommitLog::encode), for a
// caller with something else to wait for first; appended as they are.
struct EncodedFrame {
  ByteBuf bytes;                   // header room, payload metadata, records
  std::vector<MutationLoc> locs;   // each record's length and offset in bytes
  std::uint64_t set_bytes = 0;     // the property records' bytes, headers included
  std::uint32_t version = 0;       // the segment format version the records need (0: any)
  std::size_t count = 0;
};

struct LogBase {
  // The base holds every commit through this LSN.
  std::uint64_t lsn = 0;
  // The file the base is read from, when the open did not find it: a log
  // that proves a base must exist then refuses naming it.
  std::string missing;
};

class CommitLog {
 public:
  // Opens the log of a database directory, bringing it to one verified state
  // first: interrupted resets, compactions and floor releases finished or
  // rolled back, sealed segments read whole, a torn tail of wal.log cut where
  // that is safe. The directory is created when missing.
  //
  // When wal.end records a durable end above both the base's LSN and the
  // log's last frame, the log was cut or removed after it was synced, or the
  // base it continues is gone: the open fails naming both LSNs (and the
  // missing base file), before anything is cut or created. Without a base
  // the check is skipped (a restore about to replace the log).
  static Result<std::unique_ptr<CommitLog>> recover(std::shared_ptr<FileSystem> fs, const std::string& dir,
                                                    Durability durability,
                                                    std::optional<LogBase> base = LogBase{});

  ~CommitLog();
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Writes the mutations as one frame and gives one location per mutation,
  // in order; under Sync durability the frame is durable when this returns,
  // unless `sync_behind`: it is then written and synced on a thread of the
  // log's own, after the frames left there before it, while the caller goes
  // on, and settle_sync_behind() waits for them; that thread also works out
  // the frame's checksums, and the locations given carry none.
  // An empty list writes nothing and takes no LSN.
  Result<std::vector<MutationLoc>> append(std::span<const Mutation> mutations, bool sync_behind = false);
  // The frame of `mutations` encoded, for an append of it as it is, as
  // append would encode it now; its bytes come from (and go back to) the
  // buffer the log keeps between frames. Errors are those of append's
  // encoding (a record too large).
  Result<EncodedFrame> encode(std::span<const Mutation> mutations);
  Result<std::vector<MutationLoc>> append_frame(EncodedFrame frame, bool sync_behind = false);
  // Waits for the frames appends left behind, if any, to be written and
  // synced, and gives the first failure (which poisons the log like any
  // failed sync). Every later append not left behind, sync, seal, reset and
  // the close wait for them first.
  Result<> settle_sync_behind();
  // The same for a frame of Set records already encoded; an empty frame
  // writes nothing. The frame's bytes are filled in and kept for its next use.
  Result<std::vector<MutationLoc>> append_encoded(SetRecordFrame& frame);
  // Data-syncs wal.log and marks everything written durable.
  Result<> sync_active();
  // Turns a wal.log that holds frames into the next sealed segment and starts
  // an empty wal.log with the next id.
  Result<> seal_active();
  // Releases the sealed segments, from the floor upward, whose frames all lie
  // at or below `lsn`; gives the bytes released.
  Result<std::uint64_t> write_floor(std::uint64_t lsn);
  // Empties the log: one empty wal.log with segment id 0, whose first frame
  // will take `next_lsn` (at least 1; the watermarks stay consistent with it).
  // The caller's base state holds every commit through next_lsn - 1, made
  // durable before: wal.end records that LSN before any frame is removed,
  // and keeps it across the reset.
  Result<> reset(std::uint64_t next_lsn);
  // Makes the next frame take at least `lsn` (after a snapshot whose
  // watermark is above the log's last LSN).
  void raise_next_lsn(std::uint64_t lsn);
  // Syncs wal.log and records in wal.end that the log, with the base it was
  // opened or reset over, is durable through its last LSN (at a clean close
  // and after a checkpoint). A failure poisons the log like a failed sync.
  Result<> record_durable_end();

  // The mutation at a location, read through the segment handle cache.
  Result<Mutation> read_record_at(const MutationLoc& loc);
  // A shared read-only handle of a segment's file.
  Result<std::shared_ptr<File>> segment_handle(std::uint64_t segment_id);
  // Opens the file of a segment: its sealed file, else wal.log when its
  // header carries the id.
  static Result<std::shared_ptr<File>> segment_for_location(FileSystem& fs, const std::string& dir,
                                                            std::uint64_t segment_id);
  // Reads and verifies the record at a location of an open segment file.
  static Result<Mutation> read_mutation_record(const File& file, const RecordLoc& loc);

  // The frame walk of replay: every frame of every retained segment is read
  // and checked again, in LSN order; frames above `watermark` go to the
  // visitor. The first error (of the walk or the visitor) ends it. A reader
  // thread and pool threads read and decode ahead of the visitor, which runs
  // on the calling thread. `prepare`, when given, sees the frames first, a
  // run of them at a time in LSN order, one run at a time, on one of those
  // threads or on the calling thread; it must touch nothing the visitor uses
  // meanwhile. With RecordForm::Compact the frames come decoded compactly
  // (DecodedFrame::compact), for a visitor that applies the records itself;
  // the visitor may take the frame's texts.
  enum class RecordForm : std::uint8_t { Full, Compact };
  using FrameVisitor = std::function<Result<>(DecodedFrame&)>;
  using FramePrepare = std::function<void(std::span<DecodedFrame>)>;
  Result<> replay(std::uint64_t watermark, const FrameVisitor& visit, const FramePrepare& prepare = {},
                  RecordForm form = RecordForm::Full) const;

  // Rewrites at most one sealed segment without its stale Set records; none
  // when no segment is worth it.
  Result<std::optional<CompactionOutcome>> compact_one(std::uint64_t min_stale_bytes, std::uint8_t min_stale_percent,
                                                       const PropertyKeyDirectory& properties);

  const std::string& dir() const { return dir_; }
  Durability durability() const { return durability_; }
  const std::shared_ptr<DurabilityWatermark>& watermark() const { return watermark_; }
  std::uint64_t segment_id() const { return segment_id_; }
  std::uint64_t active_size() const { return active_size_; }
  std::uint64_t log_bytes() const { return log_bytes_; }
  std::uint64_t next_lsn() const { return next_lsn_; }
  std::uint64_t floor_segment() const { return floor_segment_; }
  std::uint32_t version() const { return version_; }
  bool has_active_file() const { return active_file_ != nullptr; }
  const std::map<std::uint64_t, std::uint64_t>& set_record_bytes() const { return set_record_bytes_; }
  const std::map<std::uint64_t, std::uint64_t>& sealed_last_lsn() const { return sealed_last_lsn_; }
  // The LSN through which the change stream has captured commits; bounds
  // compaction.
  std::optional<std::uint64_t> stream_horizon() const { return stream_horizon_; }
  void set_stream_horizon(std::optional<std::uint64_t> lsn) { stream_horizon_ = lsn; }
  // What the open cut from wal.log's tail.
  const std::optional<TailCut>& recovered_cut() const { return recovered_cut_; }
  // The durable end wal.end recorded, as the open found it or as this log
  // last wrote it.
  std::optional<std::uint64_t> recorded_end() const { return recorded_end_; }

 private:
  CommitLog(std::shared_ptr<FileSystem> fs, std::string dir, Durability durability);

  std::string path(std::string_view name) const;
  // Records a failed sync (or an unrecoverable write) and gives its error.
  EngineError poison(const EngineError& cause);
  Result<> sync_dir_or_poison();
  Result<> raise_active_version(std::uint32_t version);
  // Seals and raises the active segment when the next frame needs a later
  // format version.
  Result<> prepare_version(std::uint32_t need);
  // Whether an append asking to leave its sync behind does: only under Sync
  // durability.
  bool leaves_behind(bool sync_behind) const { return sync_behind && durability_ == Durability::Sync; }
  // Writes a built frame (its payload metadata and records in place, the
  // frame header left to fill) at the end of wal.log as the frame of `lsn`;
  // under Sync durability `sync_behind` hands its sync to behind_.
  Result<> write_frame(ByteBuf& frame, std::uint64_t lsn, std::uint64_t set_bytes,
                       std::optional<std::uint64_t> payload_checksum = std::nullopt, bool sync_behind = false);
  // Makes sure zeros lie past a frame of `bytes` about to be written at the
  // end, writing the next stretch of them when the frame would pass
  // reserved_end_.
  Result<> reserve_ahead(std::uint64_t bytes);
  // Cuts wal.log back to its frames, dropping the zeros past them.
  Result<> trim_reserve();
  // Writes the frames group commit queued (DurabilityWatermark::defer_write)
  // to wal.log, after waiting for those left behind; a failure poisons the
  // log.
  Result<> write_deferred() const;
  void evict_all_handles();
  // The segment files replay walks, in order, with their ids.
  Result<std::vector<std::pair<std::string, std::uint64_t>>> replay_files() const;
  // A file of replay, its header checked, and the size to read it to.
  Result<std::unique_ptr<File>> open_replay_file(const std::string& file_path, std::uint64_t id,
                                                 std::uint64_t& size) const;
  // The walk of replay on the calling thread: each frame above `watermark`
  // goes to `take` with the scanner holding it.
  Result<> walk_frames(std::uint64_t watermark,
                       FunctionRef<Result<>(SegmentScanner&, const DecodedFrame&)> take) const;

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  Durability durability_;
  std::shared_ptr<DurabilityWatermark> watermark_;
  std::optional<std::uint64_t> stream_horizon_;
  std::map<std::uint64_t, std::uint64_t> set_record_bytes_;
  std::map<std::uint64_t, std::uint64_t> sealed_last_lsn_;
  SegmentFileCache segment_handles_;
  std::uint64_t segment_id_ = 0;
  std::uint64_t active_size_ = kSegmentHeaderSize;
  // Where the zeros written past active_size_ end (equal to it when none
  // are): wal.log holds only zeros in between.
  std::uint64_t reserved_end_ = kSegmentHeaderSize;
  std::uint64_t log_bytes_ = kSegmentHeaderSize;
  std::uint64_t next_lsn_ = 1;
  std::uint64_t floor_segment_ = 0;
  std::unique_ptr<File> active_file_;
  std::uint32_t version_ = kNewSegmentVersion;
  std::optional<TailCut> recovered_cut_;
  std::optional<std::uint64_t> recorded_end_;
  // The frame being assembled, kept between appends for its capacity.
  ByteBuf frame_;
  // The last LSN a frame of this log (or the base it was reset or opened
  // over) holds. A raised next LSN lies above it until a frame takes it, and
  // only this is ever recorded durable: the raise itself is not kept.
  std::uint64_t held_lsn_ = 0;

  // The thread writing and syncing the frames left behind, made at the
  // first one; last, so that it ends before anything it uses.
  class SyncBehind;
  std::unique_ptr<SyncBehind> behind_;
  // Frames may be queued there; readers on other threads ask too.
  std::atomic<bool> behind_pending_{false};

  friend class LogRecovery;
};

}  // namespace qdb
