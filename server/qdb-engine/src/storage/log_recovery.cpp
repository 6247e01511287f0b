// CommitLog::recover: brings a log directory to one verified state before
// anything is replayed. A sealed segment is never repaired: any damage in one
// fails the open. Only the tail of wal.log, which may hold frames that were
// never acknowledged as durable, may be cut.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "storage/commit_log.h"
#include "storage/log_files.h"
#include "storage/log_scan.h"
#include "util/bytes.h"

namespace qdb {

namespace {

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

// A sealed frame, kept only while a stale wal.log is compared with its
// sealed copy.
struct SealedFrameInfo {
  std::uint64_t lsn = 0;
  std::uint64_t segment_id = 0;
  std::uint64_t payload_offset = 0;
  std::uint32_t payload_length = 0;
  std::uint64_t length_checksum = 0;
  std::uint64_t payload_checksum = 0;
};

// A cut of wal.log's tail that the scan decided on; it is made only once
// the durable-end check has passed, so a refused open leaves the bytes.
struct PendingCut {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string reason;
  bool valid_frames_followed = false;
};

struct ActiveScan {
  std::uint64_t end = kSegmentHeaderSize;
  std::uint64_t last_lsn = 0;
  std::uint64_t set_record_bytes = 0;
  std::optional<PendingCut> cut;
};

}  // namespace

class LogRecovery {
 public:
  LogRecovery(std::shared_ptr<FileSystem> fs, std::string dir, Durability durability, std::optional<LogBase> base)
      : fs_(std::move(fs)), dir_(std::move(dir)), durability_(durability), base_(std::move(base)) {}

  Result<std::unique_ptr<CommitLog>> run();

 private:
  std::string path(std::string_view name) const { return path_join(dir_, name); }
  std::string sealed_path(std::uint64_t id) const { return path(sealed_segment_name(id)); }

  Result<> complete_pending_reset();
  Result<std::uint64_t> read_floor();
  Result<std::vector<std::string>> recover_compaction_artifacts(std::uint64_t floor);
  Result<> remove_below_floor(std::uint64_t floor);
  Result<> read_sealed_segment(std::uint64_t id, bool keep_history);
  Result<ActiveScan> scan_active(const File& file, const std::string& active, std::uint64_t id,
                                 std::uint64_t previous_lsn, bool stale);
  Result<> check_stale_frame(const FrameStep& step);
  // The cut of wal.log at s, or a refusal to open when the damage cannot be
  // a torn write.
  Result<PendingCut> cut_or_refuse_tail(const File& file, const std::string& active, std::uint64_t s,
                                        std::uint64_t size, FrameFault fault, const std::string& reason,
                                        std::uint64_t last_lsn);
  Result<> cut(File& file, const PendingCut& c);
  // Refuses a log that ends below the durable end wal.end recorded.
  Result<> check_durable_end(std::uint64_t log_last_lsn, const std::string& active);
  Result<bool> valid_frame_after(const File& file, std::uint64_t from, std::uint64_t size, std::uint64_t last_lsn);
  Result<bool> payload_matches(const File& file, std::uint64_t payload_at, std::uint32_t length,
                               std::uint64_t checksum, std::uint64_t last_lsn);
  Result<> remove_recovered_artifacts(const std::vector<std::string>& paths);

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  Durability durability_;
  std::optional<LogBase> base_;
  std::optional<std::uint64_t> recorded_end_;
  std::uint64_t last_lsn_ = 0;
  std::uint64_t total_size_ = 0;
  std::map<std::uint64_t, std::uint64_t> set_record_bytes_;
  std::map<std::uint64_t, std::uint64_t> sealed_last_lsn_;
  std::vector<SealedFrameInfo> history_;  // ascending LSN
  std::map<std::uint64_t, std::unique_ptr<File>> sealed_files_;  // opened for the stale comparison
  std::optional<TailCut> cut_;
};

Result<std::unique_ptr<CommitLog>> CommitLog::recover(std::shared_ptr<FileSystem> fs, const std::string& dir,
                                                      Durability durability, std::optional<LogBase> base) {
  return LogRecovery(std::move(fs), dir, durability, std::move(base)).run();
}

Result<> LogRecovery::complete_pending_reset() {
  switch (QDB_TRY(reset_marker_state(*fs_, dir_))) {
    case ResetMarkerState::None: return {};
    case ResetMarkerState::Intent: return discard_reset_intent(*fs_, dir_);
    case ResetMarkerState::Published: {
      auto file = QDB_TRY(complete_reset(*fs_, dir_));
      return {};
    }
  }
  return {};
}

Result<std::uint64_t> LogRecovery::read_floor() {
  // A temporary floor is never used: the floor in force is wal.floor's.
  if (QDB_TRY(remove_if_present(*fs_, path(kFloorTempName)))) QDB_TRY(fs_->sync_dir(dir_));
  auto opened = fs_->open(path(kFloorName), OpenMode::Read);
  if (!opened) {
    QDB_TRY(confirm_missing(*fs_, path(kFloorName), opened.error()));
    return std::uint64_t{0};
  }
  // One byte more than a floor file tells a longer one, without reading it.
  std::array<std::uint8_t, kFloorFileSize + 1> bytes{};
  const std::size_t got = QDB_TRY((*opened)->read_at(0, bytes));
  return parse_floor(std::span(bytes.data(), got));
}

Result<std::vector<std::string>> LogRecovery::recover_compaction_artifacts(std::uint64_t floor) {
  struct Artifacts {
    std::optional<std::string> compact;
    std::optional<std::string> old;
  };
  std::map<std::uint64_t, Artifacts> found;
  for (const std::string& name : QDB_TRY(fs_->list(dir_))) {
    auto artifact = parse_compaction_artifact(name);
    if (!artifact) continue;
    const std::string p = path(name);
    if (QDB_TRY(fs_->entry_kind(p)) != EntryKind::Regular) {
      return fail(fmt::format("commit-log compaction artifact is not a regular file: {}", p));
    }
    auto& a = found[artifact->segment_id];
    (artifact->kind == ArtifactKind::Compact ? a.compact : a.old) = p;
  }
  std::vector<std::string> removal;
  for (const auto& [id, a] : found) {
    const std::string seg = sealed_path(id);
    const EntryKind kind = QDB_TRY(fs_->entry_kind(seg));
    if (kind != EntryKind::Missing && kind != EntryKind::Regular) {
      return fail(fmt::format("commit-log segment target is not a regular file: {}", seg));
    }
    if (id < floor) {
      // A released segment: whatever its compaction left is garbage.
      if (a.compact) removal.push_back(*a.compact);
      if (a.old) removal.push_back(*a.old);
      continue;
    }
    const bool sealed = kind == EntryKind::Regular;
    if (a.compact && !a.old) {
      if (!sealed) return fail(fmt::format("orphan compacted segment without target or old copy: {}", id));
      removal.push_back(*a.compact);  // the compaction never published
    } else if (!a.compact && a.old) {
      if (sealed) {
        removal.push_back(*a.old);  // the publication finished
      } else {
        QDB_TRY(fs_->rename(*a.old, seg));  // roll back
        QDB_TRY(fs_->sync_dir(dir_));
      }
    } else {
      if (sealed) return fail(fmt::format("ambiguous compaction artifacts for sealed segment {}", id));
      QDB_TRY(fs_->rename(*a.compact, seg));  // finish the publication
      QDB_TRY(fs_->sync_dir(dir_));
      removal.push_back(*a.old);
    }
  }
  return removal;
}

Result<> LogRecovery::remove_below_floor(std::uint64_t floor) {
  // Finishes a release that stopped after writing the floor.
  bool removed = false;
  for (std::uint64_t id : QDB_TRY(list_sealed_segments(*fs_, dir_))) {
    if (id >= floor) break;
    removed |= QDB_TRY(remove_if_present(*fs_, sealed_path(id)));
  }
  if (removed) QDB_TRY(fs_->sync_dir(dir_));
  return {};
}

Result<> LogRecovery::read_sealed_segment(std::uint64_t id, bool keep_history) {
  const std::string p = sealed_path(id);
  auto file = QDB_TRY(fs_->open(p, OpenMode::Read));
  QDB_TRY(read_segment_header(*file, id, p));
  const std::uint64_t size = QDB_TRY(file->size());
  // Recovery needs the frames, not their mutations.
  SegmentScanner scan(*file, id, size, last_lsn_, false);
  for (;;) {
    FrameStep step = QDB_TRY(scan.next());
    if (step.kind == FrameStep::Kind::End) break;
    if (step.kind == FrameStep::Kind::Anomaly) {
      return fail(fmt::format("sealed commit-log segment {} is corrupt: {}", p, step.reason));
    }
    if (keep_history) {
      const DecodedFrame& f = *step.frame;
      history_.push_back(
          SealedFrameInfo{f.lsn, id, f.payload_offset, f.payload_length, f.length_checksum, f.payload_checksum});
    }
  }
  last_lsn_ = scan.last_lsn();
  set_record_bytes_[id] = scan.set_record_bytes();
  sealed_last_lsn_[id] = last_lsn_;
  if (__builtin_add_overflow(total_size_, size, &total_size_)) return fail("commit-log size overflow");
  return {};
}

Result<> LogRecovery::check_stale_frame(const FrameStep& step) {
  const DecodedFrame& f = *step.frame;
  auto it = std::lower_bound(history_.begin(), history_.end(), f.lsn,
                             [](const SealedFrameInfo& h, std::uint64_t lsn) { return h.lsn < lsn; });
  if (it == history_.end() || it->lsn != f.lsn) {
    return fail(fmt::format("stale active segment contains LSN {} absent from sealed history", f.lsn));
  }
  const auto conflict = [&] {
    return fail(fmt::format("conflicting duplicate LSN {} in active and sealed commit-log segments", f.lsn));
  };
  if (it->payload_length != f.payload_length || it->length_checksum != f.length_checksum ||
      it->payload_checksum != f.payload_checksum) {
    return conflict();
  }
  auto& sealed = sealed_files_[it->segment_id];
  if (!sealed) sealed = QDB_TRY(fs_->open(sealed_path(it->segment_id), OpenMode::Read));
  std::vector<std::uint8_t> copy(it->payload_length);
  if (QDB_TRY(sealed->read_at(it->payload_offset, copy)) < copy.size()) {
    return fail("sealed duplicate transaction payload is truncated");
  }
  if (!std::equal(copy.begin(), copy.end(), step.payload.begin(), step.payload.end())) return conflict();
  return {};
}

Result<> LogRecovery::cut(File& file, const PendingCut& c) {
  QDB_TRY(file.truncate(c.offset));
  // Under buffered durability nothing was promised durable, so the cut need
  // not be either.
  if (durability_ != Durability::Buffered) QDB_TRY(file.sync());
  cut_ = TailCut{c.offset, c.size - c.offset, c.reason, c.valid_frames_followed};
  return {};
}

Result<> LogRecovery::check_durable_end(std::uint64_t log_last_lsn, const std::string& active) {
  if (!base_ || !recorded_end_) return {};
  const std::uint64_t held = std::max(base_->lsn, log_last_lsn);
  if (*recorded_end_ <= held) return {};
  if (!base_->missing.empty()) {
    return fail(fmt::format("commit log {} ends at LSN {}, but {} records commits through LSN {}, and {}, the base "
                            "state that holds them, is missing: nothing was changed; restore it or the database "
                            "from a backup",
                            active, held, path(kEndName), *recorded_end_, base_->missing));
  }
  return fail(fmt::format("commit log {} ends at LSN {}, but {} records it durable through LSN {}: committed "
                          "frames were cut or removed after they were synced; nothing was changed, restore the "
                          "missing log or the database from a backup",
                          active, held, path(kEndName), *recorded_end_));
}

Result<bool> LogRecovery::payload_matches(const File& file, std::uint64_t payload_at, std::uint32_t length,
                                          std::uint64_t checksum, std::uint64_t last_lsn) {
  std::array<std::uint8_t, 8> lsn_bytes{};
  if (QDB_TRY(file.read_at(payload_at, lsn_bytes)) < lsn_bytes.size()) return false;
  const std::uint64_t lsn = load_u64(lsn_bytes.data());
  if (lsn == 0 || lsn <= last_lsn) return false;
  std::vector<std::uint8_t> chunk(std::min<std::size_t>(length, std::size_t{1} << 20));
  std::uint64_t h = kFnvOffsetBasis;
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
    const std::size_t got = QDB_TRY(file.read_at(payload_at + done, std::span(chunk.data(), n)));
    if (got < n) return false;
    h = fnv1a64_update(h, std::span(chunk.data(), n));
    done += n;
  }
  return h == checksum;
}

Result<bool> LogRecovery::valid_frame_after(const File& file, std::uint64_t from, std::uint64_t size,
                                            std::uint64_t last_lsn) {
  // Every offset is a candidate: a damaged frame says nothing about where the
  // next one starts. The length checksum rejects almost every one at once.
  constexpr std::size_t kBlock = std::size_t{1} << 16;
  std::vector<std::uint8_t> buf(kBlock + kFrameHeaderSize);
  std::uint64_t t = from;
  while (t < size && size - t >= kFrameHeaderSize) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - t));
    const std::size_t got = QDB_TRY(file.read_at(t, std::span(buf.data(), want)));
    if (got < kFrameHeaderSize) break;
    const std::size_t candidates = got - kFrameHeaderSize + 1;
    for (std::size_t i = 0; i < candidates; ++i) {
      const std::uint8_t* p = buf.data() + i;
      const std::uint32_t len = load_u32(p);
      if (len < kPayloadMetaSize || load_u64(p + 4) != length_checksum(len)) continue;
      const std::uint64_t at = t + i;
      if (size - at - kFrameHeaderSize < len) continue;
      if (QDB_TRY(payload_matches(file, at + kFrameHeaderSize, len, load_u64(p + 12), last_lsn))) return true;
    }
    t += candidates;
  }
  return false;
}

Result<PendingCut> LogRecovery::cut_or_refuse_tail(const File& file, const std::string& active, std::uint64_t s,
                                                   std::uint64_t size, FrameFault fault, const std::string& reason,
                                                   std::uint64_t last_lsn) {
  // Is there a whole valid frame after the damaged one? A frame whose length
  // is authentic ends where its header says; the search starts there.
  std::uint64_t from = s + 1;
  if (fault == FrameFault::PayloadChecksum || fault == FrameFault::Payload || fault == FrameFault::NonMonotonic) {
    std::array<std::uint8_t, kFrameHeaderSize> h{};
    if (QDB_TRY(file.read_at(s, h)) == h.size()) from = s + kFrameHeaderSize + load_u32(h.data());
  }
  const bool followed = QDB_TRY(valid_frame_after(file, from, size, last_lsn));
  // Under sync durability every acknowledged frame was synced before the next
  // one was written, so a damaged frame can only be the torn last write, in
  // flight when the process died: nothing valid may follow it.
  if (durability_ == Durability::Sync && followed) {
    return fail(fmt::format("active commit-log segment {} is corrupt: {}", active, reason));
  }
  return PendingCut{s, size, reason, followed};
}

Result<ActiveScan> LogRecovery::scan_active(const File& file, const std::string& active, std::uint64_t id,
                                            std::uint64_t previous_lsn, bool stale) {
  QDB_TRY(read_segment_header(file, id, active));
  const std::uint64_t size = QDB_TRY(file.size());
  SegmentScanner scan(file, id, size, previous_lsn, false);
  ActiveScan out;
  for (;;) {
    FrameStep step = QDB_TRY(scan.next());
    if (step.kind == FrameStep::Kind::End) break;
    if (step.kind == FrameStep::Kind::Anomaly) {
      if (!is_damaged_frame(step.fault)) {
        // A write that never finished: cut in every mode.
        out.cut = PendingCut{step.offset, size, step.reason, false};
      } else {
        out.cut = QDB_TRY(
            cut_or_refuse_tail(file, active, step.offset, size, step.fault, step.reason, scan.last_lsn()));
      }
      break;
    }
    if (stale) QDB_TRY(check_stale_frame(step));
  }
  out.end = scan.offset();
  out.last_lsn = scan.last_lsn();
  out.set_record_bytes = scan.set_record_bytes();
  return out;
}

Result<> LogRecovery::remove_recovered_artifacts(const std::vector<std::string>& paths) {
  bool removed = false;
  for (const std::string& p : paths) removed |= QDB_TRY(remove_if_present(*fs_, p));
  if (removed) QDB_TRY(fs_->sync_dir(dir_));
  return {};
}

Result<std::unique_ptr<CommitLog>> LogRecovery::run() {
  if (dir_.find('\0') != std::string::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  QDB_TRY(fs_->create_dirs(dir_));
  QDB_TRY(fs_->sync_dir(dir_));
  QDB_TRY(complete_pending_reset());
  const std::uint64_t floor = QDB_TRY(read_floor());
  const std::vector<std::string> artifacts = QDB_TRY(recover_compaction_artifacts(floor));
  QDB_TRY(remove_below_floor(floor));
  const std::vector<std::uint64_t> ids = QDB_TRY(list_sealed_segments(*fs_, dir_));
  QDB_TRY(check_sealed_ids(ids, floor));

  recorded_end_ = QDB_TRY(read_durable_end(*fs_, dir_));

  const std::string active = path(kActiveLogName);
  const ActiveHeader header = QDB_TRY(read_active_header(*fs_, active));
  const bool present = header.state == ActiveHeader::State::Present;
  // A wal.log that carries the last sealed id is a stale copy of it; only
  // then is the sealed history worth keeping.
  const bool stale = present && !ids.empty() && header.segment_id == ids.back();
  for (std::uint64_t id : ids) QDB_TRY(read_sealed_segment(id, stale));

  std::uint64_t expected = floor;
  if (!ids.empty()) {
    if (ids.back() == UINT64_MAX) return fail("commit-log segment id exhausted");
    expected = ids.back() + 1;
  }
  ActiveScan scanned;
  scanned.last_lsn = last_lsn_;
  if (present && header.segment_id == expected) {
    auto file = QDB_TRY(fs_->open(active, OpenMode::Write));
    scanned = QDB_TRY(scan_active(*file, active, expected, last_lsn_, false));
    QDB_TRY(check_durable_end(scanned.last_lsn, active));
    if (scanned.cut) QDB_TRY(cut(*file, *scanned.cut));
  } else if (stale) {
    {
      auto file = QDB_TRY(fs_->open(active, OpenMode::Read));
      QDB_TRY(scan_active(*file, active, header.segment_id, 0, true));
    }
    sealed_files_.clear();
    history_.clear();
    QDB_TRY(check_durable_end(last_lsn_, active));
    // Every frame of the copy was just found in the sealed segment.
    QDB_TRY(rewrite_segment_file(*fs_, active, expected));
    QDB_TRY(fs_->sync_dir(dir_));
  } else if (present) {
    return fail(fmt::format("active commit-log segment id {} does not follow sealed segment sequence (expected {})",
                            header.segment_id, expected));
  } else {
    QDB_TRY(check_durable_end(last_lsn_, active));
    if (header.state == ActiveHeader::State::Short) {
      // Seen shorter than a header: a creation that never finished.
      QDB_TRY(rewrite_segment_file(*fs_, active, expected));
    } else if (auto created = create_segment_file(*fs_, active, expected); !created) {
      // The open said the log is not there, the create says it is: a
      // transient fault, never a reason to replace a log.
      if (is_os_error(created.error(), EEXIST)) QDB_TRY(confirm_missing(*fs_, active));
      return Unexpected(std::move(created.error()));
    }
    QDB_TRY(fs_->sync_dir(dir_));
  }
  if (__builtin_add_overflow(total_size_, scanned.end, &total_size_)) return fail("commit-log size overflow");
  if (scanned.last_lsn == UINT64_MAX) return fail("commit-log LSN exhausted");
  set_record_bytes_[expected] = scanned.set_record_bytes;
  sealed_last_lsn_[expected] = scanned.last_lsn;
  QDB_TRY(remove_recovered_artifacts(artifacts));

  auto file = QDB_TRY(fs_->open(active, OpenMode::Write));
  const std::uint32_t version = QDB_TRY(read_segment_header(*file, expected, active));
  std::shared_ptr<File> sync_file = QDB_TRY(fs_->open(active, OpenMode::Write));

  std::unique_ptr<CommitLog> log(new CommitLog(fs_, dir_, durability_));
  log->watermark_ = std::make_shared<DurabilityWatermark>(std::move(sync_file), scanned.last_lsn);
  log->set_record_bytes_ = std::move(set_record_bytes_);
  log->sealed_last_lsn_ = std::move(sealed_last_lsn_);
  log->segment_id_ = expected;
  log->active_size_ = scanned.end;
  log->reserved_end_ = scanned.end;
  log->log_bytes_ = total_size_;
  log->next_lsn_ = scanned.last_lsn + 1;
  // The base holds its commits as the frames hold theirs: a clean close
  // records both, never less than the check above found.
  log->held_lsn_ = std::max(scanned.last_lsn, base_ ? base_->lsn : 0);
  log->floor_segment_ = floor;
  log->active_file_ = std::move(file);
  log->version_ = version;
  log->recovered_cut_ = std::move(cut_);
  log->recorded_end_ = recorded_end_;
  return log;
}

}  // namespace qdb
