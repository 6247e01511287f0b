#include "storage/commit_log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "storage/log_files.h"
#include "storage/log_scan.h"
#include "storage/mutation_codec.h"
#include "util/bytes.h"
#include "util/disposer.h"
#include "util/thread_name.h"
#include "util/work_pipe.h"
#include "util/worker_pool.h"

namespace qdb {

namespace {

constexpr std::size_t kKeptFrameCapacity = std::size_t{16} << 20;
// How far past its last frame wal.log is kept written with zeros.
constexpr std::uint64_t kReserveStep = std::uint64_t{1} << 20;
constexpr std::size_t kZeroBlock = std::size_t{64} << 10;
// The most frame bytes group commit queues for the next sync to write; a
// larger frame is written at once, as under the other durabilities, rather
// than copied.
constexpr std::uint64_t kMaxDeferred = std::uint64_t{256} << 10;

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

bool is_set_record(const Mutation& m) { return m.is<Mutation::SetNodeProp>() || m.is<Mutation::SetRelProp>(); }

// Fills in each record header's checksum of a built frame (its records'
// lengths already in their headers) and gives the payload's checksum; each
// record's also goes to `took(i, checksum)`. The two byte-serial chains run
// side by side: the payload's over one record beside the next record's own.
template <class Took>
std::uint64_t checksum_records(ByteBuf& frame, Took&& took) {
  std::uint8_t* const payload = frame.data() + kFrameHeaderSize;
  const std::uint32_t count = load_u32(payload + 8);
  std::uint64_t payload_hash = fnv1a64(std::span<const std::uint8_t>(payload, kPayloadMetaSize));
  const auto record_bytes = [](std::uint8_t* header) {
    return std::span<const std::uint8_t>(header + kRecordHeaderSize, load_u32(header));
  };
  std::uint8_t* header = payload + kPayloadMetaSize;
  std::uint64_t checksum = count == 0 ? 0 : fnv1a64(record_bytes(header));
  for (std::uint32_t i = 0; i < count; ++i) {
    store_u64(header + 4, checksum);
    took(i, checksum);
    const std::span<const std::uint8_t> whole(header, kRecordHeaderSize + load_u32(header));
    std::uint8_t* const next = header + whole.size();
    if (i + 1 < count) {
      checksum = kFnvOffsetBasis;
      fnv1a64_update_pair(payload_hash, whole, checksum, record_bytes(next));
    } else {
      payload_hash = fnv1a64_update(payload_hash, whole);
    }
    header = next;
  }
  return payload_hash;
}

void write_frame_header(ByteBuf& frame, std::uint64_t payload_checksum) {
  const auto len32 = static_cast<std::uint32_t>(frame.size() - kFrameHeaderSize);
  FrameHeader{len32, length_checksum(len32), payload_checksum}.write(frame.data());
}

std::string corrupt_segment_text(const std::string& file_path, std::string_view reason) {
  return fmt::format("sealed commit-log segment {} is corrupt: {}", file_path, reason);
}

}  // namespace

namespace {

// The last handles of removed segments, closed on a thread of their own.
Disposer& segment_disposer() {
  static Disposer disposer;
  return disposer;
}

}  // namespace

// Frames whose data sync is left behind the writer, written and synced one
// at a time, in order, on a thread of the log's own: a frame reaches wal.log
// only once the one before it is durable, so a crash can tear at most the
// last frame written, as under an append that syncs. The writer goes on
// meanwhile and waits only when the frames queued pass a bound (the disk
// stays that far behind) or when it settles. After a failed write or sync,
// which poisons the watermark, nothing more is written; the first failure is
// kept for settle. A forked child's copy has no thread: it writes and syncs
// on the caller's.
class CommitLog::SyncBehind {
 public:
  explicit SyncBehind(std::shared_ptr<DurabilityWatermark> watermark)
      : watermark_(std::move(watermark)), thread_(std::make_unique<std::thread>([this] { run(); })) {}
  ~SyncBehind() {
    if (forked()) {
      (void)thread_.release();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_->join();
  }
  SyncBehind(const SyncBehind&) = delete;
  SyncBehind& operator=(const SyncBehind&) = delete;

  // Queues the frame of `lsn`, to be written at `offset` of `file`; `file`
  // must stay open until settle. An unsealed frame's checksums (its
  // records', its payload's and its header) are filled in here, off the
  // writer, before it is written.
  void enqueue(File& file, std::uint64_t offset, ByteBuf bytes, std::uint64_t lsn, bool sealed) {
    Queued q{&file, offset, std::move(bytes), lsn, sealed};
    if (forked()) {
      if (Result<> done = write_and_sync(q); !done && outcome_) outcome_ = std::move(done);
      return;
    }
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] {
        return queue_.empty() || (queued_bytes_ + q.bytes.size() <= kMaxQueuedBytes && queue_.size() < kMaxQueued);
      });
      queued_bytes_ += q.bytes.size();
      queue_.push_back(std::move(q));
    }
    wake_.notify_all();
  }
  // Waits until every queued frame is written and synced (or dropped after
  // a failure) and gives the first failure since the last settle.
  Result<> settle() {
    if (forked()) return std::exchange(outcome_, Result<>());
    wait_idle();
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, Result<>());
  }
  // Waits as settle does, leaving the outcome for it.
  void wait_idle() {
    if (forked()) return;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return queue_.empty() && !running_; });
  }
  // A buffer a written frame left, for the next frame to be built in.
  ByteBuf take_spare() {
    std::lock_guard lock(mutex_);
    return std::exchange(spare_, ByteBuf());
  }

 private:
  // Enough frames of the usual batches to ride out a slow sync; a bound on
  // the memory they hold.
  static constexpr std::uint64_t kMaxQueuedBytes = std::uint64_t{32} << 20;
  static constexpr std::size_t kMaxQueued = 256;

  struct Queued {
    File* file;
    std::uint64_t offset;
    ByteBuf bytes;
    std::uint64_t lsn;
    bool sealed;
  };

  bool forked() const { return pid_ != ::getpid(); }
  // The frame's bytes, then a sync through the watermark's own descriptor
  // of wal.log, which raises the durable LSN or poisons the log.
  Result<> write_and_sync(Queued& q) {
    if (!q.sealed) write_frame_header(q.bytes, checksum_records(q.bytes, [](std::uint32_t, std::uint64_t) {}));
    if (Result<> written = q.file->write_at(q.offset, std::span<const std::uint8_t>(q.bytes.data(), q.bytes.size()));
        !written) {
      // Bytes of the frame may lie half written: like a failed sync,
      // nothing can tell what the file holds.
      watermark_->set_sync_error(written.error().text());
      return written;
    }
    watermark_->note_written(q.lsn);
    return watermark_->sync_written();
  }
  void run() {
    name_this_thread("qdb-log-sync");
    // Woken per frame, it lets the writer finish its turn: the writer waits
    // for it only with a long queue or at a settle.
    WorkerPool::become_background_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
      // Frames queued before the stop are still written.
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      running_ = true;
      lock.unlock();
      // Nothing is written past a frame that failed, nor once anything
      // else poisoned the log: the frame is lost, and settle says so.
      Result<> done = watermark_->poisoned() ? watermark_->check_healthy() : write_and_sync(q);
      lock.lock();
      running_ = false;
      queued_bytes_ -= q.bytes.size();
      if (!done && outcome_) outcome_ = std::move(done);
      if (spare_.capacity() < q.bytes.capacity() && q.bytes.capacity() <= kKeptFrameCapacity) {
        q.bytes.clear();
        spare_ = std::move(q.bytes);
      }
      done_.notify_all();
    }
  }

  const pid_t pid_ = ::getpid();
  std::shared_ptr<DurabilityWatermark> watermark_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Queued> queue_;
  std::uint64_t queued_bytes_ = 0;
  bool running_ = false;
  bool stop_ = false;
  Result<> outcome_;
  ByteBuf spare_;
  std::unique_ptr<std::thread> thread_;  // last: it starts once the rest is in place
};

CommitLog::CommitLog(std::shared_ptr<FileSystem> fs, std::string dir, Durability durability)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      durability_(durability),
      segment_handles_([fs = fs_, dir = dir_](std::uint64_t id) { return segment_for_location(*fs, dir, id); }) {}

CommitLog::~CommitLog() {
  if (behind_pending_.load(std::memory_order_acquire)) (void)settle_sync_behind();
  // The zeros ahead are given back; if this fails, or a crash comes first,
  // the next open cuts them like any torn tail.
  if (active_file_ && !watermark_->poisoned()) (void)trim_reserve();
}

std::string CommitLog::path(std::string_view name) const { return path_join(dir_, name); }

EngineError CommitLog::poison(const EngineError& cause) {
  watermark_->set_sync_error(cause.text());
  return cause;
}

Result<> CommitLog::sync_dir_or_poison() {
  auto synced = fs_->sync_dir(dir_);
  if (!synced) return Unexpected(poison(synced.error()));
  return {};
}

void CommitLog::evict_all_handles() {
  for (const auto& [id, lsn] : sealed_last_lsn_) segment_handles_.evict(id);
  segment_handles_.evict(segment_id_);
}

Result<> CommitLog::reserve_ahead(std::uint64_t bytes) {
  std::uint64_t frame_end;
  if (__builtin_add_overflow(active_size_, bytes, &frame_end) || frame_end > UINT64_MAX - 2 * kReserveStep) {
    return fail("commit-log size overflow");
  }
  if (frame_end <= reserved_end_) return {};
  // Only the space past the frame is zeroed: the frame's own bytes are
  // written once, by the frame.
  const std::uint64_t end = (frame_end / kReserveStep + 1) * kReserveStep;
  static const std::array<std::uint8_t, kZeroBlock> kZeros{};
  for (std::uint64_t at = std::max(reserved_end_, frame_end); at < end;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kZeroBlock, end - at));
    if (auto written = active_file_->write_at(at, std::span(kZeros.data(), n)); !written) {
      // Nothing but zeros can lie past the frames; they are cut back all the
      // same, so the file ends where it did, once the frames queued behind
      // are in it.
      if (behind_pending_.load(std::memory_order_acquire)) behind_->wait_idle();
      if (!active_file_->truncate(active_size_)) {
        active_file_.reset();
        return Unexpected(poison(written.error()));
      }
      reserved_end_ = active_size_;
      return Unexpected(std::move(written.error()));
    }
    at += n;
  }
  reserved_end_ = end;
  return {};
}

Result<> CommitLog::trim_reserve() {
  QDB_TRY(write_deferred());
  if (reserved_end_ == active_size_) return {};
  QDB_TRY(active_file_->truncate(active_size_));
  reserved_end_ = active_size_;
  return {};
}

void CommitLog::raise_next_lsn(std::uint64_t lsn) {
  if (lsn <= next_lsn_) return;
  next_lsn_ = lsn;
  // The watermarks stay at the LSN before the next one, as after an open.
  watermark_->advance(lsn - 1);
}

Result<> CommitLog::raise_active_version(std::uint32_t version) {
  if (!active_file_) return fail("missing active log");
  // The segment holds no frame: only its header changes, in place.
  auto written = active_file_->write_at(0, encode_segment_header(version, segment_id_));
  if (!written) {
    // The header may be half rewritten: nothing more goes into this file.
    active_file_.reset();
    return Unexpected(poison(written.error()));
  }
  auto synced = active_file_->sync();
  if (!synced) return Unexpected(poison(synced.error()));
  version_ = version;
  return {};
}

Result<> CommitLog::prepare_version(std::uint32_t need) {
  if (need <= version_) return {};
  QDB_TRY(seal_active());
  if (version_ < need) QDB_TRY(raise_active_version(need));
  return {};
}

Result<> CommitLog::settle_sync_behind() {
  if (!behind_pending_.load(std::memory_order_acquire)) return {};
  Result<> settled = behind_->settle();
  behind_pending_.store(false, std::memory_order_release);
  return settled;
}

Result<EncodedFrame> CommitLog::encode(std::span<const Mutation> mutations) {
  if (mutations.size() > UINT32_MAX) return fail("too many mutations in one transaction frame");
  EncodedFrame f;
  f.bytes = std::exchange(frame_, ByteBuf());
  f.bytes.clear();
  f.bytes.extend(kFrameHeaderSize + kPayloadMetaSize);
  f.locs.reserve(mutations.size());
  f.count = mutations.size();
  for (const Mutation& m : mutations) {
    f.bytes.extend(kRecordHeaderSize);
    const std::size_t bytes_at = f.bytes.size();
    encode_mutation(f.bytes, m);
    const std::uint64_t len = f.bytes.size() - bytes_at;
    if (auto checked = check_record_len(len); !checked) {
      frame_ = std::move(f.bytes);
      return Unexpected(std::move(checked.error()));
    }
    store_u32(f.bytes.data() + bytes_at - kRecordHeaderSize, static_cast<std::uint32_t>(len));
    if (f.version < kMaxSegmentVersion) f.version = std::max(f.version, mutation_format_version(m));
    // Cannot overflow: the records are fewer than 2^32 and each under 4 GiB.
    if (is_set_record(m)) f.set_bytes += len + kRecordHeaderSize;
    f.locs.push_back(MutationLoc{0, bytes_at, static_cast<std::uint32_t>(len), 0});
  }
  return f;
}

Result<std::vector<MutationLoc>> CommitLog::append(std::span<const Mutation> mutations, bool sync_behind) {
  if (mutations.empty()) return std::vector<MutationLoc>{};
  return append_frame(QDB_TRY(encode(mutations)), sync_behind);
}

Result<std::vector<MutationLoc>> CommitLog::append_frame(EncodedFrame frame, bool sync_behind) {
  // The log's buffer comes back for the next frame, however this ends.
  struct GiveBack {
    CommitLog& log;
    ByteBuf& bytes;
    ~GiveBack() {
      if (bytes.capacity() <= kKeptFrameCapacity) log.frame_ = std::move(bytes);
    }
  } give_back{*this, frame.bytes};
  if (frame.count == 0) return std::vector<MutationLoc>{};
  // A frame left behind goes after those queued before it; any other waits
  // for them to be durable. A failure among them has poisoned the log.
  if (!leaves_behind(sync_behind)) QDB_TRY(settle_sync_behind());
  QDB_TRY(watermark_->check_healthy());
  QDB_TRY(prepare_version(frame.version));
  if (next_lsn_ == UINT64_MAX) return fail("commit-log LSN exhausted");
  const std::uint64_t lsn = next_lsn_;
  std::uint64_t frame_end;
  if (__builtin_add_overflow(active_size_, std::uint64_t{frame.bytes.size()}, &frame_end)) {
    return fail("mutation location offset overflow");
  }
  std::vector<MutationLoc> locs = std::move(frame.locs);
  for (MutationLoc& loc : locs) {
    loc.segment_id = segment_id_;
    loc.offset += active_size_;
  }
  std::uint8_t* head = frame.bytes.data();
  store_u64(head + kFrameHeaderSize, lsn);
  store_u32(head + kFrameHeaderSize + 8, static_cast<std::uint32_t>(frame.count));
  // A frame left behind is checksummed there; the locations it gives carry
  // no checksum (only the hybrid engine reads them, which never leaves one).
  std::optional<std::uint64_t> payload_hash;
  if (!leaves_behind(sync_behind)) {
    payload_hash =
        checksum_records(frame.bytes, [&](std::uint32_t i, std::uint64_t checksum) { locs[i].checksum = checksum; });
  }
  QDB_TRY(write_frame(frame.bytes, lsn, frame.set_bytes, payload_hash, sync_behind));
  return locs;
}

Result<std::vector<MutationLoc>> CommitLog::append_encoded(SetRecordFrame& frame) {
  if (frame.empty()) return std::vector<MutationLoc>{};
  QDB_TRY(settle_sync_behind());
  QDB_TRY(watermark_->check_healthy());
  QDB_TRY(prepare_version(frame.version_));
  if (frame.count() > UINT32_MAX) return fail("too many mutations in one transaction frame");
  if (next_lsn_ == UINT64_MAX) return fail("commit-log LSN exhausted");
  const std::uint64_t lsn = next_lsn_;
  std::uint8_t* head = frame.bytes_.data();
  store_u64(head + kFrameHeaderSize, lsn);
  store_u32(head + kFrameHeaderSize + 8, static_cast<std::uint32_t>(frame.count()));
  std::vector<MutationLoc> locs;
  locs.reserve(frame.count());
  std::uint64_t set_bytes = 0;
  for (const SetRecordFrame::Record& r : frame.records_) {
    std::uint64_t offset;
    if (__builtin_add_overflow(active_size_, r.at, &offset)) return fail("mutation location offset overflow");
    if (__builtin_add_overflow(set_bytes, std::uint64_t{r.len} + kRecordHeaderSize, &set_bytes)) {
      return fail("property record byte count overflow");
    }
    locs.push_back(MutationLoc{segment_id_, offset, r.len, r.checksum});
  }
  // A frame checksummed for this LSN by its writer is not read again; the
  // bytes stored above are the ones it checksummed.
  std::optional<std::uint64_t> checksum;
  if (frame.checksummed_ && frame.checksummed_->first == lsn) checksum = frame.checksummed_->second;
  QDB_TRY(write_frame(frame.bytes_, lsn, set_bytes, checksum));
  return locs;
}

Result<> CommitLog::write_frame(ByteBuf& frame, std::uint64_t lsn, std::uint64_t set_bytes,
                                std::optional<std::uint64_t> payload_checksum, bool sync_behind) {
  const std::uint64_t payload_len = frame.size() - kFrameHeaderSize;
  if (payload_len >= (std::uint64_t{1} << 32)) return fail("transaction frame exceeds 4 GiB");
  const std::span<const std::uint8_t> payload(frame.data() + kFrameHeaderSize, static_cast<std::size_t>(payload_len));
  const bool behind = leaves_behind(sync_behind);
  // A frame left behind without its checksum is sealed by the thread that
  // writes it.
  if (!behind || payload_checksum) write_frame_header(frame, payload_checksum ? *payload_checksum : fnv1a64(payload));

  const std::uint64_t frame_size = frame.size();
  std::uint64_t new_active, new_total, new_set;
  if (__builtin_add_overflow(active_size_, frame_size, &new_active) ||
      __builtin_add_overflow(log_bytes_, frame_size, &new_total)) {
    return fail("commit-log size overflow");
  }
  const auto set_it = set_record_bytes_.find(segment_id_);
  if (__builtin_add_overflow(set_it == set_record_bytes_.end() ? 0 : set_it->second, set_bytes, &new_set)) {
    return fail("property record byte count overflow");
  }
  if (!active_file_) return Unexpected(EngineError::io("commit log has no active segment"));

  QDB_TRY(reserve_ahead(frame_size));
  // The frame now lies at the log's end.
  const auto take_end = [&] {
    active_size_ = new_active;
    log_bytes_ = new_total;
    next_lsn_ = lsn + 1;
    held_lsn_ = lsn;
    set_record_bytes_[segment_id_] = new_set;
  };
  if (behind) {
    // Written and synced behind the caller, after the frames queued before
    // it; the watermark hears of it once it is in the file.
    if (!behind_) behind_ = std::make_unique<SyncBehind>(watermark_);
    behind_->enqueue(*active_file_, active_size_, std::exchange(frame, behind_->take_spare()), lsn,
                     payload_checksum.has_value());
    behind_pending_.store(true, std::memory_order_release);
    take_end();
    return {};
  }
  // Under group durability the frame waits for the sync that will cover it;
  // queued frames always end where the next one starts.
  const bool defer = durability_ == Durability::Group &&
                     watermark_->deferred_bytes() + frame_size <= kMaxDeferred;
  if (!defer) QDB_TRY(write_deferred());
  // Written at the verified end, whatever a failed write may have left past
  // it: the record locations point exactly there.
  auto written = defer ? Result<>() : active_file_->write_at(active_size_, frame);
  if (defer) watermark_->defer_write(active_size_, std::span<const std::uint8_t>(frame.data(), frame.size()));
  if (!written) {
    if (!active_file_->truncate(active_size_)) {
      // Bytes of a failed frame may stay past the end; refuse further
      // frames rather than let one land after them.
      active_file_.reset();
      return Unexpected(poison(written.error()));
    }
    reserved_end_ = active_size_;
    return Unexpected(std::move(written.error()));
  }
  take_end();
  watermark_->note_written(lsn);
  if (durability_ == Durability::Sync) {
    auto synced = active_file_->data_sync();
    if (!synced) return Unexpected(poison(synced.error()));
    watermark_->advance(lsn);
  }
  return {};
}

Result<> CommitLog::write_deferred() const {
  if (behind_pending_.load(std::memory_order_acquire)) behind_->wait_idle();
  if (watermark_->deferred_bytes() == 0) return {};
  // The bytes may lie half written: like a failed sync, nothing can tell
  // what the file holds of them.
  auto written = watermark_->write_deferred();
  if (!written) {
    watermark_->set_sync_error(written.error().text());
    return Unexpected(std::move(written.error()));
  }
  return {};
}

Result<> CommitLog::sync_active() {
  QDB_TRY(settle_sync_behind());
  if (!active_file_) return {};
  QDB_TRY(watermark_->check_healthy());
  QDB_TRY(write_deferred());
  auto synced = active_file_->data_sync();
  if (!synced) return Unexpected(poison(synced.error()));
  watermark_->advance(next_lsn_ == 0 ? 0 : next_lsn_ - 1);
  return {};
}

Result<> CommitLog::record_durable_end() {
  if (!active_file_) return {};
  QDB_TRY(sync_active());
  const std::uint64_t last = held_lsn_;
  if (recorded_end_ == last) return {};  // an idle checkpoint writes nothing
  // The record only ever claims what the sync above made durable, so a torn
  // tail after a later crash still lies past it.
  auto written = write_durable_end(*fs_, dir_, last);
  if (!written) {
    // The directory sync of the rename may have failed: nothing here can
    // tell what a crash keeps, so the log stops like after any failed sync.
    return Unexpected(poison(written.error()));
  }
  recorded_end_ = last;
  return {};
}

Result<> CommitLog::seal_active() {
  QDB_TRY(settle_sync_behind());
  if (active_size_ == kSegmentHeaderSize) return {};
  QDB_TRY(watermark_->check_healthy());
  const std::string sealed = path(sealed_segment_name(segment_id_));
  if (QDB_TRY(path_exists(*fs_, sealed))) {
    return fail(fmt::format("refusing to overwrite sealed commit-log segment {}", sealed));
  }
  // Checked before the rename, so a log is never left without wal.log.
  if (segment_id_ == UINT64_MAX) return fail("commit-log segment id exhausted");
  segment_handles_.evict(segment_id_);
  if (!active_file_) return Unexpected(EngineError::io("commit log has no active segment"));
  // A sealed segment ends at its last frame; the sync below makes the cut
  // durable with it.
  QDB_TRY(trim_reserve());
  auto synced = active_file_->sync();
  if (!synced) return Unexpected(poison(synced.error()));
  const std::uint64_t last = next_lsn_ - 1;
  watermark_->advance(last);
  active_file_.reset();
  const std::string active = path(kActiveLogName);
  auto renamed = fs_->rename(active, sealed);
  if (!renamed) {
    auto reopened = fs_->open(active, OpenMode::Write);
    if (reopened) active_file_ = std::move(*reopened);
    return Unexpected(std::move(renamed.error()));
  }
  // From here on a failure leaves no active file and the old id: appends fail
  // until a reopen finds the sealed file and creates wal.log.
  QDB_TRY(sync_dir_or_poison());
  auto created = create_segment_file(*fs_, active, segment_id_ + 1);
  if (!created) return Unexpected(poison(created.error()));
  QDB_TRY(sync_dir_or_poison());
  auto second = fs_->open(active, OpenMode::Write);
  if (!second) return Unexpected(poison(second.error()));
  watermark_->replace_file(std::shared_ptr<File>(std::move(*second)), last);
  std::uint64_t total;
  if (__builtin_add_overflow(log_bytes_, kSegmentHeaderSize, &total)) {
    // The files are in place; only the counter cannot follow. Nothing more
    // is written until a reopen recounts.
    return Unexpected(poison(EngineError::corrupt("commit-log size overflow")));
  }
  sealed_last_lsn_[segment_id_] = last;
  active_file_ = std::move(*created);
  segment_id_ += 1;
  version_ = kNewSegmentVersion;
  active_size_ = kSegmentHeaderSize;
  reserved_end_ = kSegmentHeaderSize;
  log_bytes_ = total;
  set_record_bytes_[segment_id_] = 0;
  sealed_last_lsn_[segment_id_] = last;
  return {};
}

Result<std::uint64_t> CommitLog::write_floor(std::uint64_t lsn) {
  std::uint64_t f = floor_segment_;
  while (f < segment_id_) {
    auto it = sealed_last_lsn_.find(f);
    if (it == sealed_last_lsn_.end() || it->second > lsn) break;
    ++f;
  }
  if (f == floor_segment_) return std::uint64_t{0};
  QDB_TRY(watermark_->check_healthy());
  const std::string tmp = path(kFloorTempName);
  {
    // A failed create or write leaves only a temporary that the next open
    // discards; a failed sync is fatal like any other.
    auto file = QDB_TRY(open_for_rewrite(*fs_, tmp));
    QDB_TRY(file->write_at(0, encode_floor(f)));
    auto synced = file->sync();
    if (!synced) return Unexpected(poison(synced.error()));
  }
  QDB_TRY(fs_->rename(tmp, path(kFloorName)));
  const std::uint64_t old_floor = floor_segment_;
  // The floor in force is the one in wal.floor from here on, whatever the
  // steps below do.
  floor_segment_ = f;
  QDB_TRY(sync_dir_or_poison());
  std::uint64_t released = 0;
  for (std::uint64_t id = old_floor; id < f; ++id) {
    segment_handles_.evict(id);
    const std::string name = sealed_segment_name(id);
    const std::string seg = path(name);
    const std::uint64_t size = fs_->file_size(seg).value_or(0);
    // Held open across the removal and let go of on the disposer's thread:
    // the last close of a large removed file is where the file system frees
    // its blocks. Without the handle the removal frees them here.
    std::shared_ptr<File> held;
    if (auto opened = fs_->open(seg, OpenMode::Read)) held = std::move(*opened);
    QDB_TRY(remove_if_present(*fs_, seg));
    segment_disposer().dispose(std::move(held));
    // A compaction artifact of a released segment would be an orphan.
    QDB_TRY(remove_if_present(*fs_, seg + ".compact"));
    QDB_TRY(remove_if_present(*fs_, seg + ".old"));
    set_record_bytes_.erase(id);
    sealed_last_lsn_.erase(id);
    released += size;
    log_bytes_ = log_bytes_ >= size ? log_bytes_ - size : 0;
  }
  QDB_TRY(sync_dir_or_poison());
  return released;
}

Result<> CommitLog::reset(std::uint64_t next_lsn) {
  if (next_lsn == 0) return Unexpected(query_error("a commit log cannot restart at the reserved LSN 0"));
  QDB_TRY(settle_sync_behind());
  QDB_TRY(watermark_->check_healthy());
  const ResetMarkerState state = QDB_TRY(reset_marker_state(*fs_, dir_));
  // Once a marker may be published, the next open empties the log: nothing
  // may be appended to this one after a failure from here on.
  // Frames still queued go to the file they belong to first.
  QDB_TRY(write_deferred());
  // The emptied log continues a base that holds every commit through
  // next_lsn - 1, and wal.end says so before the frames go: an open that
  // then finds no base refuses rather than take the directory for a new
  // database. A failure here leaves the log whole.
  const std::uint64_t base = next_lsn - 1;
  if (recorded_end_ != base) {
    auto recorded = write_durable_end(*fs_, dir_, base);
    if (!recorded) return Unexpected(poison(recorded.error()));
    recorded_end_ = base;
  }
  auto steps = [&]() -> Result<std::unique_ptr<File>> {
    if (state == ResetMarkerState::Intent) QDB_TRY(discard_reset_intent(*fs_, dir_));
    if (state != ResetMarkerState::Published) QDB_TRY(publish_reset_intent(*fs_, dir_));
    evict_all_handles();
    active_file_.reset();
    return complete_reset(*fs_, dir_);
  };
  auto file = steps();
  if (!file) return Unexpected(poison(file.error()));
  auto second = QDB_TRY(fs_->open(path(kActiveLogName), OpenMode::Write));
  watermark_->replace_file(std::shared_ptr<File>(std::move(second)), next_lsn - 1);
  active_file_ = std::move(*file);
  segment_id_ = 0;
  version_ = kNewSegmentVersion;
  active_size_ = kSegmentHeaderSize;
  reserved_end_ = kSegmentHeaderSize;
  log_bytes_ = kSegmentHeaderSize;
  next_lsn_ = next_lsn;
  held_lsn_ = next_lsn - 1;
  set_record_bytes_ = {{0, 0}};
  sealed_last_lsn_ = {{0, next_lsn - 1}};
  floor_segment_ = 0;
  return {};
}

Result<std::shared_ptr<File>> CommitLog::segment_for_location(FileSystem& fs, const std::string& dir,
                                                              std::uint64_t segment_id) {
  using Found = std::optional<std::shared_ptr<File>>;
  const std::string sealed = path_join(dir, sealed_segment_name(segment_id));
  const std::string active = path_join(dir, kActiveLogName);
  auto try_sealed = [&]() -> Result<Found> {
    auto f = fs.open(sealed, OpenMode::Read);
    if (!f) {
      if (is_os_error(f.error(), ENOENT)) return Found{};
      return Unexpected(std::move(f.error()));
    }
    QDB_TRY(read_segment_header(**f, segment_id, sealed));
    return Found{std::shared_ptr<File>(std::move(*f))};
  };
  // wal.log serves only while its header carries the id.
  auto try_active = [&]() -> Result<Found> {
    auto f = fs.open(active, OpenMode::Read);
    if (!f) {
      if (is_os_error(f.error(), ENOENT)) return Found{};
      return Unexpected(std::move(f.error()));
    }
    std::array<std::uint8_t, kSegmentHeaderSize> h{};
    if (QDB_TRY((*f)->read_at(0, h)) < h.size() || load_u64(h.data() + 12) != segment_id) return Found{};
    QDB_TRY(read_segment_header(**f, segment_id, active));
    return Found{std::shared_ptr<File>(std::move(*f))};
  };
  if (auto f = QDB_TRY(try_sealed())) return *f;
  if (auto f = QDB_TRY(try_active())) return *f;
  // A seal may have renamed wal.log between the two looks: the segment is
  // then under its sealed name.
  if (auto f = QDB_TRY(try_sealed())) return *f;
  return fail(fmt::format("mutation location refers to missing segment {}", segment_id));
}

Result<Mutation> CommitLog::read_mutation_record(const File& file, const RecordLoc& loc) {
  if (loc.len == 0 || loc.offset < kSegmentHeaderSize + kRecordHeaderSize) return fail("invalid mutation location");
  std::array<std::uint8_t, kRecordHeaderSize> header{};
  if (QDB_TRY(file.read_at(loc.offset - kRecordHeaderSize, header)) < header.size()) {
    return fail("mutation record header is truncated");
  }
  if (load_u32(header.data()) != loc.len) return fail("mutation location does not match its record header");
  std::uint64_t end;
  if (__builtin_add_overflow(loc.offset, std::uint64_t{loc.len}, &end)) return fail("mutation record is truncated");
  // The header vouches for the length; the bytes must be there before they
  // are reserved.
  if (QDB_TRY(file.size()) < end) return fail("mutation record is truncated");
  std::vector<std::uint8_t> bytes(loc.len);
  if (QDB_TRY(file.read_at(loc.offset, bytes)) < bytes.size()) return fail("mutation record is truncated");
  if (fnv1a64(bytes) != load_u64(header.data() + 4)) return fail("mutation record checksum mismatch");
  return decode_mutation_record(bytes);
}

Result<std::shared_ptr<File>> CommitLog::segment_handle(std::uint64_t segment_id) {
  // A reader finds in the file every frame appended before it asked.
  QDB_TRY(write_deferred());
  return segment_handles_.get(segment_id);
}

Result<Mutation> CommitLog::read_record_at(const MutationLoc& loc) {
  std::shared_ptr<File> file = QDB_TRY(segment_handle(loc.segment_id));
  return read_mutation_record(*file, RecordLoc{loc.segment_id, loc.offset, loc.len});
}

Result<std::vector<std::pair<std::string, std::uint64_t>>> CommitLog::replay_files() const {
  const auto ids = QDB_TRY(list_sealed_segments(*fs_, dir_));
  QDB_TRY(check_sealed_ids(ids, floor_segment_));
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (std::uint64_t id : ids) files.emplace_back(path(sealed_segment_name(id)), id);
  files.emplace_back(path(kActiveLogName), segment_id_);
  return files;
}

Result<std::unique_ptr<File>> CommitLog::open_replay_file(const std::string& file_path, std::uint64_t id,
                                                          std::uint64_t& size) const {
  auto file = QDB_TRY(fs_->open(file_path, OpenMode::Read));
  QDB_TRY(read_segment_header(*file, id, file_path));
  // wal.log is read to its last frame, not through the zeros ahead of it.
  size = id == segment_id_ ? active_size_ : QDB_TRY(file->size());
  return file;
}

Result<> CommitLog::walk_frames(std::uint64_t watermark,
                                FunctionRef<Result<>(SegmentScanner&, const DecodedFrame&)> take) const {
  const auto files = QDB_TRY(replay_files());
  std::uint64_t previous = 0;
  for (const auto& [file_path, id] : files) {
    std::uint64_t size;
    auto file = QDB_TRY(open_replay_file(file_path, id, size));
    SegmentScanner scan(*file, id, size, previous);
    for (;;) {
      FrameStep step = QDB_TRY(scan.next());
      if (step.kind == FrameStep::Kind::End) break;
      if (step.kind == FrameStep::Kind::Anomaly) return fail(corrupt_segment_text(file_path, step.reason));
      if (step.frame->lsn > watermark) QDB_TRY(take(scan, *step.frame));
    }
    previous = scan.last_lsn();
  }
  return {};
}

namespace {

// Replay splits the walk: its reader thread checks each frame up to its
// payload checksum and copies the payload into a batch; pool threads decode
// the batches, the frames of one batch in order; the batches are then
// checked for LSN order and prepared one at a time in the log's order, and
// visited on the calling thread. A batch closes at a record count (as its
// frames' metadata declare them, bounded by their size) or a frame count,
// so that a hand-over costs little per frame however small the frames are;
// at most kReplayBatchesAhead batches wait, and emptied batches go back to
// the reader with their storage.
constexpr std::size_t kReplayBatchRecords = 4096;
constexpr std::size_t kReplayBatchFrames = 256;
constexpr std::size_t kReplayBatchesAhead = 16;
constexpr std::size_t kReplayDecoders = 3;

struct ReplayBatch {
  enum class State : std::uint8_t { Split, Decoding, Decoded, Ordering, Ready };
  // A frame whose header, bounds and checksums passed, its payload in bytes.
  struct Payload {
    std::size_t at = 0;
    std::uint32_t length = 0;
    std::uint64_t file_offset = 0;
    std::uint64_t length_checksum = 0;
    std::uint64_t payload_checksum = 0;
    std::size_t sums_at = 0;
    std::size_t sums = 0;
    std::size_t file = 0;  // in the walk's files
  };
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> sums;
  std::vector<Payload> payloads;
  std::size_t records = 0;
  // [0, count) decoded; the rest keep storage. Once ordered, the frames to
  // visit.
  std::vector<DecodedFrame> frames;
  std::size_t count = 0;
  Result<> decoded;  // the error of payload `count`, where decoding stopped
  Result<> outcome;  // once ordered: the error that ends the walk after the frames
  State state = State::Split;

  void clear() {
    bytes.clear();
    sums.clear();
    payloads.clear();
    records = 0;
    count = 0;
    decoded = {};
    outcome = {};
    state = State::Split;
  }
};

// Where the frames are in order: the walk's files, the previous frames' LSN
// and counters, and what the frames go through once in order.
struct ReplayOrder {
  const std::vector<std::pair<std::string, std::uint64_t>>* files = nullptr;
  std::uint64_t watermark = 0;
  const CommitLog::FramePrepare* prepare = nullptr;
  bool compact = false;  // the frames are decoded in compact form
  std::size_t file = 0;
  FrameOrder order;
  bool refused = false;  // a frame was refused: nothing after it goes further
};

// Decodes a batch's payloads until the first that fails.
void decode_batch(ReplayBatch& b, const std::vector<std::pair<std::string, std::uint64_t>>& files, bool compact) {
  if (b.frames.size() < b.payloads.size()) b.frames.resize(b.payloads.size());
  b.count = 0;
  const auto decode = compact ? &decode_transaction_payload_compact_into : &decode_transaction_payload_into;
  for (const ReplayBatch::Payload& p : b.payloads) {
    auto decoded = decode(b.frames[b.count], std::span(b.bytes.data() + p.at, p.length), files[p.file].second,
                          p.file_offset, p.length_checksum, p.payload_checksum,
                          std::span(b.sums.data() + p.sums_at, p.sums));
    if (!decoded) {
      b.decoded = std::move(decoded);
      return;
    }
    ++b.count;
  }
}

// The checks a scan makes once a frame decoded, in its order, then the
// frames above the watermark prepared: the batch keeps those to visit.
void order_batch(ReplayBatch& b, ReplayOrder& o) {
  if (o.refused) {
    b.count = 0;
    return;
  }
  const auto enter = [&](std::size_t file) {
    if (file == o.file) return;
    // Each segment counts its own frames; the LSNs go on rising across them.
    const std::uint64_t last_lsn = o.order.last_lsn;
    o.order = FrameOrder{};
    o.order.last_lsn = last_lsn;
    o.file = file;
  };
  const auto refuse = [&](Result<> error) {
    b.outcome = std::move(error);
    o.refused = true;
  };
  std::size_t kept = 0;
  std::size_t i = 0;
  for (; i < b.count; ++i) {
    enter(b.payloads[i].file);
    auto admitted = o.order.admit(b.frames[i]);
    if (!admitted) {
      refuse(Unexpected(std::move(admitted.error())));
      break;
    }
    if (*admitted) {
      refuse(fail(corrupt_segment_text((*o.files)[o.file].first, **admitted)));
      break;
    }
    if (b.frames[i].lsn <= o.watermark) continue;
    if (kept != i) std::swap(b.frames[kept], b.frames[i]);
    ++kept;
  }
  if (i == b.count && !b.decoded) {
    enter(b.payloads[i].file);
    if (b.decoded.error().kind() != EngineError::Kind::Corrupt) {
      refuse(std::move(b.decoded));
    } else {
      refuse(fail(corrupt_segment_text((*o.files)[o.file].first, b.decoded.error().text())));
    }
  }
  b.count = kept;
  if (*o.prepare && kept != 0) (*o.prepare)(std::span(b.frames.data(), kept));
}

// What a replay batch goes through between the reader and the visitor:
// decoding by whoever is free, then ordering, one batch at a time and in the
// log's order. Whoever waits decodes or orders a batch that is waiting for
// it, so the walk ends however few of its threads the pool could start.
struct ReplayStage {
  struct Job {
    ReplayBatch* batch;
    bool orders;
  };
  ReplayOrder order;  // the ordering batch's, one at a time
  bool ordering = false;

  // Orders the first batch not yet ordered when it is decoded and no one
  // orders one, else decodes the first batch still split (with
  // `front_only`, only the first batch).
  std::optional<Job> pick(const std::deque<std::unique_ptr<ReplayBatch>>& batches, bool front_only) {
    for (const auto& b : batches) {
      if (b->state == ReplayBatch::State::Ready) continue;
      if (b->state == ReplayBatch::State::Decoded && !ordering) {
        b->state = ReplayBatch::State::Ordering;
        ordering = true;
        return Job{b.get(), true};
      }
      break;
    }
    for (const auto& b : batches) {
      if (b->state == ReplayBatch::State::Split) {
        b->state = ReplayBatch::State::Decoding;
        return Job{b.get(), false};
      }
      if (front_only) break;
    }
    return std::nullopt;
  }
  void run(const Job& job) {
    if (job.orders) {
      order_batch(*job.batch, order);
    } else {
      decode_batch(*job.batch, *order.files, order.compact);
    }
  }
  void done(const Job& job) {
    if (job.orders) ordering = false;
    job.batch->state = job.orders ? ReplayBatch::State::Ready : ReplayBatch::State::Decoded;
  }
  bool ready(const ReplayBatch& b) const { return b.state == ReplayBatch::State::Ready; }
};

using ReplayPipe = WorkPipe<ReplayBatch, Result<>, ReplayStage>;

}  // namespace

Result<> CommitLog::replay(std::uint64_t watermark, const FrameVisitor& visit, const FramePrepare& prepare,
                          RecordForm form) const {
  QDB_TRY(write_deferred());  // a walk of a log in use sees every frame appended
  auto listed = replay_files();
  if (!listed) return Unexpected(std::move(listed.error()));
  const std::vector<std::pair<std::string, std::uint64_t>> files = std::move(*listed);
  ReplayOrder order;
  order.files = &files;
  order.watermark = watermark;
  order.prepare = &prepare;
  order.compact = form == RecordForm::Compact;
  ReplayPipe pipe(kReplayBatchesAhead, ReplayStage{order});
  // The reader's walk: the frames checked up to their payload checksums,
  // their payloads copied into batches. What was split before an error
  // reaches the visitor first, and the error after it.
  const auto split = [&]() -> Result<> {
    std::unique_ptr<ReplayBatch> batch = pipe.fresh();
    bool stopped = false;
    const auto send = [&] {
      if (!pipe.put(std::exchange(batch, nullptr))) {
        stopped = true;
        return false;
      }
      batch = pipe.fresh();
      return true;
    };
    Result<> walked = [&]() -> Result<> {
      for (std::size_t f = 0; f < files.size(); ++f) {
        const auto& [file_path, id] = files[f];
        std::uint64_t size;
        auto file = open_replay_file(file_path, id, size);
        if (!file) return Unexpected(std::move(file.error()));
        // The LSN order is the batches' to check: the scan leaves it alone.
        SegmentScanner scan(**file, id, size, 0);
        for (;;) {
          FrameHeader h;
          std::span<const std::uint64_t> sums;
          auto step = scan.next_payload(h, sums);
          if (!step) return Unexpected(std::move(step.error()));
          if (step->kind == FrameStep::Kind::End) break;
          if (step->kind == FrameStep::Kind::Anomaly) return fail(corrupt_segment_text(file_path, step->reason));
          ReplayBatch& b = *batch;
          const std::span<const std::uint8_t> payload = step->payload;
          b.payloads.push_back(ReplayBatch::Payload{b.bytes.size(), h.payload_length, step->offset + kFrameHeaderSize,
                                                    h.length_checksum, h.payload_checksum, b.sums.size(), sums.size(),
                                                    f});
          b.bytes.insert(b.bytes.end(), payload.begin(), payload.end());
          b.sums.insert(b.sums.end(), sums.begin(), sums.end());
          b.records += std::min<std::uint64_t>(load_u32(payload.data() + 8),
                                               (payload.size() - kPayloadMetaSize) / (kRecordHeaderSize + 1));
          if (b.records < kReplayBatchRecords && b.payloads.size() < kReplayBatchFrames) continue;
          if (!send()) return {};
        }
      }
      return {};
    }();
    if (stopped) return Unexpected(EngineError::terminated());  // never seen: the visitor's error is the answer
    if (!batch->payloads.empty() && !send()) return Unexpected(EngineError::terminated());
    return walked;
  };
  std::jthread reader;
  try {
    reader = std::jthread([&] {
      name_this_thread("qdb-replay-read");
      pipe.close(split());
    });
  } catch (const std::system_error&) {
    // No thread to be had: the walk visits each frame as it goes.
    return walk_frames(watermark, [&](SegmentScanner& scan, const DecodedFrame&) -> Result<> {
      // The scanner's frame is taken out to be prepared and visited, and
      // given back for its storage. The scanner decodes whole frames: in
      // compact form each record is a Full one.
      DecodedFrame frame;
      scan.swap_frame(frame);
      frame.compact.clear();
      frame.texts.clear();
      frame.nodes_end = 0;
      if (form == RecordForm::Compact) {
        for (std::size_t i = 0; i < frame.records.size(); ++i) frame.compact.push_back(CompactRecord{.word = i});
      }
      if (prepare) prepare(std::span(&frame, 1));
      Result<> visited = visit(frame);
      scan.swap_frame(frame);
      return visited;
    });
  }
  // Stops the reader and the decoders and waits for them, however the
  // visitor's side ends.
  struct Stop {
    ReplayPipe& pipe;
    std::jthread& reader;
    ~Stop() {
      pipe.stop();
      if (reader.joinable()) reader.join();
    }
  };
  PoolPass decoders(WorkerPool::shared(), kReplayDecoders, [&](std::size_t) { pipe.work_all(); });
  const Stop stop{pipe, reader};
  while (std::unique_ptr<ReplayBatch> batch = pipe.take()) {
    for (std::size_t i = 0; i < batch->count; ++i) QDB_TRY(visit(batch->frames[i]));
    QDB_TRY(std::move(batch->outcome));
    batch->clear();
    pipe.give_back(std::move(batch));
  }
  return pipe.outcome();
}

}  // namespace qdb
