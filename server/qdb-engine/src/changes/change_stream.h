// change_stream.h: ChangeStream, the change stream of one durable database:
// a directory of segments holding one record per committed unit, in commit
// order, each with the unit's mutations (what replicas follow) and its change
// events (what stream readers and subscriptions get), written by a writer
// thread "qdb-stream-{}" of its own.
//
// A commit reaches the stream through capture_commit on the committing
// thread; the writer appends it once the commit log has made it durable (a
// stream record must never outlive a commit a crash took back), syncs the
// segment, and only then counts it captured. Commits the stream missed
// before a crash are rebuilt from the commit log at open and handed to
// recover.
//
// Thread-safe: reads, status and waits run beside the writer; the segment
// list and positions live under one mutex, held for copies only, never
// across I/O. A failed write fails the stream ("failed" in status), never
// the commits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "paged/background_worker.h"
#include "storage/durability.h"
#include "storage/fs.h"
#include "changes/stream_files.h"
#include "changes/subscription.h"
#include "util/clock.h"
#include "util/function_ref.h"
#include "util/error.h"

namespace qdb {

// How a database runs its stream (from DatabaseOptions).
struct StreamSettings {
  std::uint64_t segment_bytes = 67108864;
  std::uint64_t max_lag_bytes = 67108864;
  std::chrono::milliseconds sync_interval{1000};
  // Time for the waits; tests pass one they move.
  const Clock* clock = &Clock::system();
  // The longest wait_captured blocks, on `clock`'s monotonic time.
  std::chrono::nanoseconds capture_wait = std::chrono::seconds(30);
};

// One event as a reader receives it.
struct ChangeEvent {
  std::string change_id;  // 40 hex digits: epoch, position, index
  std::uint64_t position = 0;
  std::uint32_t index = 0;
  bool last_in_commit = false;
  Value event;
  Value commit;
};

// One whole commit as replicas read it.
struct StreamRecord {
  std::uint64_t lsn = 0;
  std::vector<Mutation> mutations;
};

struct StreamStatus {
  ChangeStreamOptions options;
  std::optional<std::string> failure;
  std::string state;  // "running", "stopped" or "failed"
  std::uint64_t epoch = 0;
  ChangeId earliest;  // (epoch, first retained position - 1, whole commit)
  ChangeId current;   // (epoch, last appended position, whole commit)
  std::uint64_t captured_lsn = 0;
  std::uint64_t bytes = 0;  // all segment files, headers included
  std::uint64_t segments = 0;
};

// A commit on its way to the stream.
struct PendingCommit {
  std::uint64_t lsn = 0;
  StreamPayload payload;
  std::uint64_t commit_ms = 0;  // 0: unknown (a recovered commit)
};

class ChangeStream {
 public:
  // Starts a new history after `last_lsn`: a new epoch, the old segments
  // deleted, a first segment, stream.meta in state on, the writer started.
  static Result<std::shared_ptr<ChangeStream>> create(std::shared_ptr<FileSystem> fs, std::string dir,
                                                      ChangeStreamOptions options, StreamSettings settings,
                                                      std::shared_ptr<DurabilityWatermark> watermark,
                                                      std::uint64_t last_lsn, std::string db_name);
  // The last position the segments of the epoch hold, checking them on the
  // way (a torn tail only shortens the newest).
  static Result<std::uint64_t> scan_segments(FileSystem& fs, const std::string& dir, std::uint64_t epoch);
  // Reopens the history of `meta` (state on): cuts a torn tail, appends the
  // commits the stream missed (`replayed`, which must continue it without a
  // hole up to `last_lsn`) and starts the writer. When the history cannot be
  // continued, a new one starts instead; only that failing is an error.
  static Result<std::shared_ptr<ChangeStream>> recover(std::shared_ptr<FileSystem> fs, std::string dir,
                                                       const StreamMeta& meta, StreamSettings settings,
                                                       std::shared_ptr<DurabilityWatermark> watermark,
                                                       std::uint64_t last_lsn, std::vector<PendingCommit> replayed,
                                                       std::string db_name);

  ~ChangeStream();
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  // Hands a persisted commit to the writer; a stopped or failed stream drops
  // it, and a backlog past max_lag_bytes fails the stream.
  void capture_commit(PendingCommit commit);
  // The events after `from` (by position, then index), at most `limit`.
  Result<> read_events(const ChangeId& from, std::uint64_t limit, std::vector<ChangeEvent>& out) const;
  // The commits after `from_lsn`, at most `limit`.
  Result<> read_records(std::uint64_t from_lsn, std::uint64_t limit, std::vector<StreamRecord>& out) const;
  StreamStatus status() const;
  // Asks the writer to write what is durable and waits, at most the capture
  // wait, until everything through `lsn` is captured; whether it was.
  bool wait_captured(std::uint64_t lsn);
  std::uint64_t captured_lsn() const;
  // Stops the writer and waits for it; commits still queued are recovered
  // from the commit log at the next open.
  void stop();

  const ChangeStreamOptions& options() const { return options_; }
  std::uint64_t epoch() const { return epoch_; }
  const std::string& dir() const { return dir_; }

 private:
  // Hands the captured records from position `from` on, in order, to
  // `take` decoded (it answers whether to go on); those `skip` names are
  // passed over undecoded. A position the stream no longer keeps is refused.
  Result<> walk_payloads(std::uint64_t from, FunctionRef<bool(std::uint64_t)> skip,
                         FunctionRef<Result<bool>(std::uint64_t, StreamPayload&)> take) const;

  struct Segment {
    std::uint64_t first_position = 0;
    std::uint64_t last_position = 0;  // first_position - 1 while empty
    std::uint64_t size = 0;           // the synced bytes readers may read
    std::uint64_t last_commit_ms = 0; // 0: unknown, never too old
  };
  // Guarded by mu_.
  struct Shared {
    std::deque<PendingCommit> queue;
    std::uint64_t pending_bytes = 0;
    std::vector<Segment> segments;
    std::uint64_t captured = 0;  // durable in the stream through here
    std::optional<std::string> failure;
    bool running = false;
  };

  ChangeStream(std::shared_ptr<FileSystem> fs, std::string dir, ChangeStreamOptions options, StreamSettings settings,
               std::shared_ptr<DurabilityWatermark> watermark, std::uint64_t epoch, std::string db_name);

  // The history's files, before the writer starts.
  Result<> start_history(std::uint64_t last_lsn);
  Result<> continue_history(std::uint64_t last_lsn, std::vector<PendingCommit> replayed);
  void spawn_writer();
  void writer_loop(WorkerState& worker);
  // Appends the commits, syncs, and only then publishes them to readers.
  Result<> append_commits(std::vector<PendingCommit>& batch);
  Result<> open_segment(std::uint64_t first_position);
  Result<> apply_retention();
  // Puts the stream into the failed state with the text; the writer ends.
  void fail(std::string text);
  std::string segment_path(std::uint64_t first_position) const;

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  ChangeStreamOptions options_;
  StreamSettings settings_;
  std::shared_ptr<DurabilityWatermark> watermark_;
  std::uint64_t epoch_ = 0;
  std::string db_name_;

  // lock order: fail_mu_ then mu_
  std::mutex fail_mu_;
  mutable std::mutex mu_;
  std::condition_variable progress_;
  Shared s_;

  // The writer's own (no lock: the writer alone touches them once it runs).
  std::unique_ptr<File> active_;
  std::uint64_t active_first_ = 0;
  std::uint64_t active_size_ = 0;
  std::uint64_t last_appended_ = 0;
  ByteBuf record_;

  BackgroundWorker worker_;
};

}  // namespace qdb
