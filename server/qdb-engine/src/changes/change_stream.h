// change_stream.h: ChangeStream, the change stream of one durable database:
// one record per committed transaction in commit order, kept in the
// segment files of stream_files.h by a writer thread "qdb-stream-{}" of its
// own, read back as whole records (replicas) or as change events.
//
// Committing threads hand every persisted commit to enqueue, which only
// queues it; the writer waits until the commit log has made the commit
// durable (a record must never outlive a commit a crash took back), adds
// the commit's annotations, appends the record, and syncs the segment at
// most once per sync interval, at every roll, on flush and at stop. A
// record is readable as soon as it is appended; `durable` says how far the
// files are synced. The stream never holds up a commit: a backlog past
// max_lag_bytes or an I/O error fails it ("failed" in status) and every
// later commit is dropped until a new history starts.
//
// Thread-safe. Two locks, never held together: the queue lock (queue,
// pending bytes, stop, flush request) and the segment lock (segment list,
// seek index, error, last appended and durable positions, running). File
// I/O runs outside both, except the rewrite of stream.meta when the stream
// fails. The retention floor is a relaxed atomic the manager sets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "changes/change_id.h"
#include "changes/events/change_event.h"
#include "changes/stream_files.h"
#include "db/capture.h"
#include "storage/durability.h"
#include "storage/fs.h"
#include "storage/mutation.h"
#include "util/clock.h"
#include "util/error.h"

namespace qdb {

// How a database runs its stream (from its DatabaseOptions).
struct StreamSettings {
  std::uint64_t segment_bytes = 67108864;
  std::uint64_t max_lag_bytes = 67108864;
  std::chrono::milliseconds sync_interval{1000};
  // The wall clock of retention by age; tests pass one they move.
  const Clock* clock = &Clock::system();
};

struct PendingCommit {
  std::vector<Mutation> mutations;
  // On the heap: the queue moves commits around, and a capture is large.
  std::unique_ptr<CommitCapture> capture;
  std::uint64_t position = 0;
};

struct SegmentInfo {
  std::uint64_t first_position = 0;
  std::uint64_t last_position = 0;  // 0 while it has no record
  std::uint64_t size = 0;           // bytes published to readers
  std::uint64_t last_commit_ms = 0; // 0: none; never too old
  friend bool operator==(const SegmentInfo&, const SegmentInfo&) = default;
};

struct SeekEntry {
  std::uint64_t position = 0;
  std::uint64_t segment = 0;
  std::uint64_t offset = 0;
};

struct StreamStatus {
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::pair<std::uint64_t, std::uint32_t>> retention;
  bool before_values = false;
  std::optional<std::string> error;
  std::string state;  // "stopped", "running" or "failed"
  std::uint64_t epoch = 0;
  ChangeId earliest;
  ChangeId current;
  std::uint64_t bytes = 0;
};

struct StreamScan {
  SegmentSummary tail;
  std::vector<SegmentInfo> segments;
  std::uint64_t last_position = 0;
  std::uint64_t tail_number = 0;
};

class ChangeStream {
 public:
  // Starts a new history after `last_lsn`: a new epoch, every old segment
  // deleted, the first segment numbered last_lsn + 1, stream.meta in state
  // on, the writer started.
  static Result<std::shared_ptr<ChangeStream>> create(std::shared_ptr<FileSystem> fs, std::string dir,
                                                      StreamOptions options, StreamSettings settings,
                                                      std::shared_ptr<DurabilityWatermark> watermark,
                                                      std::uint64_t last_lsn, std::string db_name);
  // Validates the segments of the epoch: sealed ones through their footers,
  // the tail read whole (a torn or damaged tail only shortens it).
  static Result<StreamScan> scan_segments(FileSystem& fs, const std::string& dir, std::uint64_t epoch);
  // Continues the history of `meta` (state on): cuts the torn tail, appends
  // `replayed` (the commits after the stream's last position, which must
  // reach `last_lsn` without a hole) and starts the writer. When the history
  // cannot go on, a new one starts; only that failing is an error.
  static Result<std::shared_ptr<ChangeStream>> recover(std::shared_ptr<FileSystem> fs, std::string dir,
                                                       const StreamMeta& meta, StreamSettings settings,
                                                       std::shared_ptr<DurabilityWatermark> watermark,
                                                       std::uint64_t last_lsn, std::vector<PendingCommit> replayed,
                                                       std::string db_name);
  // The Annotation mutations a commit's record carries after its own.
  static std::vector<Mutation> encode_commit(const CommitCapture& capture, bool before_values);

  ~ChangeStream();
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  // Hands one persisted commit over; never blocks on I/O, never fails.
  void enqueue(std::uint64_t position, std::vector<Mutation> mutations, std::optional<CommitCapture> capture);
  // Asks for a sync and waits, 30 s at most: whether the files are durable
  // through `position`.
  bool flush(std::uint64_t position);
  // Stops the writer and waits for it; queued commits the log has made
  // durable are written first.
  void shutdown();
  StreamStatus status() const;
  // Waits until `durable` passes `lsn`, at most `timeout`; on a stopped or
  // failed stream it sleeps the timeout out. Whether it passed.
  bool wait_past(std::uint64_t lsn, std::chrono::nanoseconds timeout) const;
  // The estimated bytes of queued commits after `position`.
  std::uint64_t backlog_bytes(std::uint64_t position) const;
  // The sizes of the segments whose last change lies after `position`.
  std::uint64_t lag_bytes(std::uint64_t position) const;
  std::uint64_t durable_position() const;
  std::uint64_t last_appended() const;

  // Whole commits after the cursor's position, at most `limit`.
  Result<> read_records(const ChangeId& cursor, std::uint64_t limit, std::vector<StreamRecord>& out) const;
  // Events after the cursor, at most `limit` (possibly inside a commit).
  Result<> read_events(const ChangeId& cursor, std::uint64_t limit, std::vector<ChangeEvent>& out,
                       const EventContext& ctx) const;

  void set_floor(std::uint64_t floor) { floor_.store(floor, std::memory_order_relaxed); }
  std::uint64_t floor() const { return floor_.load(std::memory_order_relaxed); }

  const StreamOptions& options() const { return options_; }
  std::uint64_t epoch() const { return epoch_; }
  const std::string& dir() const { return dir_; }

 private:
  struct ActiveSegment {
    std::uint64_t number = 0;
    std::uint64_t size = 0;
    std::uint64_t next_seek_mark = 0;
    std::unique_ptr<File> file;
  };
  struct Queue {
    std::vector<PendingCommit> commits;
    std::uint64_t pending_bytes = 0;
    bool stop = false;
    bool flush_requested = false;
  };
  struct Segments {
    std::vector<SegmentInfo> list;
    std::vector<SeekEntry> seek_index;
    // Where the last few walks ended (the record each took last), so a
    // reader that goes on from there (a follower, a subscription) starts at
    // its record rather than at the seek mark before it, up to kSeekStep
    // bytes back. Newest last.
    std::vector<SeekEntry> read_hints;
    std::optional<std::string> error;
    std::uint64_t last_appended = 0;
    std::uint64_t durable = 0;
    bool running = false;
  };

  ChangeStream(std::shared_ptr<FileSystem> fs, std::string dir, StreamOptions options, StreamSettings settings,
               std::shared_ptr<DurabilityWatermark> watermark, std::uint64_t epoch, std::string db_name);

  Result<> spawn_writer();
  void writer_thread();
  void writer_loop();
  Result<> create_segment(std::uint64_t number);
  // Appends one record, rolling the segment first when it is full. Records
  // of one writer pass are gathered and written together (publish_staged),
  // at most kStageBytes at a time.
  Result<> append_records(std::uint64_t position, std::vector<Mutation>& mutations);
  // Writes the gathered records in one go and only then shows them to
  // readers.
  Result<> publish_staged();
  Result<> apply_retention();
  Result<> sync_active();
  void fail(std::string message);
  std::string segment_path(std::uint64_t number) const;
  // Walks the records after the cursor's position in the copied segments.
  template <class Take>
  Result<> walk(const ChangeId& cursor, Take&& take) const;

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  StreamOptions options_;
  StreamSettings settings_;
  std::shared_ptr<DurabilityWatermark> watermark_;
  std::uint64_t epoch_ = 0;
  std::string db_name_;

  mutable std::mutex queue_mu_;
  std::condition_variable wake_;
  Queue queue_;  // guarded by queue_mu_

  mutable std::mutex segment_mu_;
  mutable std::condition_variable progress_;
  mutable Segments seg_;  // guarded by segment_mu_ (walks leave read hints)

  std::atomic<std::uint64_t> floor_{kNoFloor};
  std::atomic<bool> closed_{false};
  // Retention stays off while recovery replays at open: the floors of the
  // stream's readers are restored only afterwards.
  bool retention_enabled_ = true;

  // The appending thread's own.
  struct Staged {
    std::uint64_t position = 0;
    std::uint64_t end = 0;  // file offset after the record
    std::optional<std::uint64_t> commit_ms;
    bool seek = false;
  };
  ActiveSegment active_;
  // The writer's batch, swapped with the queue so both keep their room.
  std::vector<PendingCommit> batch_;
  ByteBuf staged_bytes_;
  std::vector<Staged> staged_;
  std::thread writer_;
};

}  // namespace qdb
