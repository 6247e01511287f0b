#include "changes/change_stream.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "util/bytes.h"
#include "paged/checksum.h"

namespace qdb {
namespace {

constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};
// While commits wait for the commit log to make them durable, the writer
// looks for a stop this often.
constexpr auto kDurabilityPoll = std::chrono::milliseconds(20);
// How often a waiter looks at the injectable clock.
constexpr auto kWaitSlice = std::chrono::milliseconds(5);


// A non-zero id for a new history: the time, the process and a random draw,
// hashed, so that two histories of one directory never share an epoch.
std::uint64_t new_stream_epoch(const Clock& clock) {
  std::random_device rd;
  const std::uint64_t parts[3] = {clock.wall_nanos(), static_cast<std::uint64_t>(::getpid()),
                                  (static_cast<std::uint64_t>(rd()) << 32) | rd()};
  const std::uint64_t e =
      xxh64(std::span(reinterpret_cast<const std::uint8_t*>(parts), sizeof parts), (std::uint64_t{rd()} << 32) | rd());
  return e == 0 ? 1 : e;
}

EngineError expired_error() {
  return EngineError::stream(StreamErrorKind::CursorExpired,
                             "the change id is older than the stream's earliest retained change; re-snapshot and "
                             "continue from qdb.stream.current()");
}

std::uint32_t event_index(std::size_t i) {
  return i >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(i);
}

// The records of one segment file, as far as they are whole and verified.
struct SegmentScan {
  std::uint64_t last_position = 0;
  std::uint64_t valid_end = kStreamSegmentHeaderBytes;
  bool damaged = false;  // something after valid_end that is not a whole record
};

// Walks a segment's records from its header on; `limit` bounds what is read.
class RecordCursor {
 public:
  RecordCursor(const File& file, std::uint64_t limit, std::string name)
      : file_(file), limit_(limit), name_(std::move(name)) {}

  // The next record's position and payload span, or none at the end. A
  // record that is cut or damaged is `bad` (with no error) so that callers
  // choose between cutting it and refusing it.
  struct Item {
    std::uint64_t position = 0;
    std::uint64_t offset = 0;  // of the payload
    std::uint32_t length = 0;
    std::uint64_t checksum = 0;
  };
  Result<std::optional<Item>> next(bool& bad) {
    bad = false;
    if (offset_ == limit_) return std::optional<Item>{};
    std::uint8_t h[kStreamRecordHeaderBytes];
    if (limit_ - offset_ < kStreamRecordHeaderBytes) {
      bad = true;
      return std::optional<Item>{};
    }
    const std::size_t got = QDB_TRY(file_.read_at(offset_, h));
    if (got < kStreamRecordHeaderBytes) {
      bad = true;
      return std::optional<Item>{};
    }
    Item it;
    it.length = load_u32(h);
    it.position = load_u64(h + 4);
    it.checksum = load_u64(h + 12);
    it.offset = offset_ + kStreamRecordHeaderBytes;
    if (it.length > kMaxStreamRecordBytes || it.length > limit_ - it.offset) {
      bad = true;
      return std::optional<Item>{};
    }
    offset_ = it.offset + it.length;
    return std::optional<Item>(it);
  }
  // The payload of an item, checked against its checksum.
  Result<std::vector<std::uint8_t>> payload(const Item& it, bool& bad) const {
    std::vector<std::uint8_t> buf(it.length);
    const std::size_t got = QDB_TRY(file_.read_at(it.offset, buf));
    std::uint8_t pos[8];
    for (int i = 0; i < 8; ++i) pos[i] = static_cast<std::uint8_t>(it.position >> (8 * i));
    bad = got != it.length || xxh64(buf, xxh64(pos, 0)) != it.checksum;
    return buf;
  }
  std::uint64_t record_start() const { return offset_; }
  void set_offset(std::uint64_t o) { offset_ = o; }

 private:
  const File& file_;
  std::uint64_t limit_;
  std::string name_;
  std::uint64_t offset_ = kStreamSegmentHeaderBytes;
};

Result<std::vector<std::uint64_t>> list_segments(FileSystem& fs, const std::string& dir) {
  std::vector<std::uint64_t> firsts;
  auto names = fs.list(dir);
  if (!names) {
    if (is_os_error(names.error(), ENOENT)) return firsts;
    return Unexpected(names.error());
  }
  for (const std::string& n : *names) {
    if (auto f = parse_segment_file_name(n)) firsts.push_back(*f);
  }
  std::sort(firsts.begin(), firsts.end());
  return firsts;
}

// Checks one segment whole. Every record must follow the one before it; a
// damaged record ends the scan, as a torn tail does.
Result<SegmentScan> scan_segment(FileSystem& fs, const std::string& dir, std::uint64_t epoch,
                                 std::uint64_t first) {
  const std::string name = segment_file_name(first);
  std::unique_ptr<File> f = QDB_TRY(fs.open(path_join(dir, name), OpenMode::Read));
  const std::uint64_t size = QDB_TRY(f->size());
  std::uint8_t header[kStreamSegmentHeaderBytes];
  const std::size_t got = QDB_TRY(f->read_at(0, header));
  QDB_TRY(check_segment_header(std::span(header, got), epoch, first, name));
  SegmentScan scan;
  scan.last_position = first - 1;
  RecordCursor cur(*f, size, name);
  for (;;) {
    bool bad = false;
    auto item = QDB_TRY(cur.next(bad));
    if (!item) {
      scan.damaged = bad;
      break;
    }
    bool bad_payload = false;
    (void)QDB_TRY(cur.payload(*item, bad_payload));
    if (bad_payload || item->position != scan.last_position + 1) {
      scan.damaged = true;
      break;
    }
    scan.last_position = item->position;
    scan.valid_end = cur.record_start();
  }
  return scan;
}

}  // namespace

ChangeStream::ChangeStream(std::shared_ptr<FileSystem> fs, std::string dir, ChangeStreamOptions options,
                           StreamSettings settings, std::shared_ptr<DurabilityWatermark> watermark,
                           std::uint64_t epoch, std::string db_name)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      options_(options),
      settings_(settings),
      watermark_(std::move(watermark)),
      epoch_(epoch),
      db_name_(std::move(db_name)) {}

ChangeStream::~ChangeStream() { stop(); }

std::string ChangeStream::segment_path(std::uint64_t first_position) const {
  return path_join(dir_, segment_file_name(first_position));
}

Result<std::shared_ptr<ChangeStream>> ChangeStream::create(std::shared_ptr<FileSystem> fs, std::string dir,
                                                           ChangeStreamOptions options, StreamSettings settings,
                                                           std::shared_ptr<DurabilityWatermark> watermark,
                                                           std::uint64_t last_lsn, std::string db_name) {
  const std::uint64_t epoch = new_stream_epoch(*settings.clock);
  std::shared_ptr<ChangeStream> s(
      new ChangeStream(std::move(fs), std::move(dir), options, settings, std::move(watermark), epoch, std::move(db_name)));
  QDB_TRY(s->start_history(last_lsn));
  s->spawn_writer();
  return s;
}

Result<> ChangeStream::start_history(std::uint64_t last_lsn) {
  QDB_TRY(fs_->create_dirs(dir_));
  // A new history owes nothing to the old one's segments.
  for (std::uint64_t first : QDB_TRY(list_segments(*fs_, dir_))) {
    if (auto r = fs_->remove(segment_path(first)); !r && !is_os_error(r.error(), ENOENT)) {
      return Unexpected(r.error());
    }
  }
  QDB_TRY(fs_->sync_dir(dir_));
  const std::uint64_t first = last_lsn == kMaxU64 ? kMaxU64 : last_lsn + 1;
  last_appended_ = last_lsn;
  QDB_TRY(open_segment(first));
  s_.captured = last_lsn;
  return write_stream_meta(*fs_, dir_, StreamMeta{StreamState::On, epoch_, last_lsn, options_});
}

Result<std::uint64_t> ChangeStream::scan_segments(FileSystem& fs, const std::string& dir, std::uint64_t epoch) {
  const std::vector<std::uint64_t> firsts = QDB_TRY(list_segments(fs, dir));
  if (firsts.empty()) return Unexpected(corrupt("enabled stream has no segments"));
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    if (firsts[i] == 0 || (i > 0 && firsts[i] != last + 1)) {
      return Unexpected(corrupt("stream segment sequence is broken"));
    }
    const SegmentScan scan = QDB_TRY(scan_segment(fs, dir, epoch, firsts[i]));
    // Only the newest segment may end torn: the older ones were synced whole
    // before the next one began.
    if (scan.damaged && i + 1 < firsts.size()) return Unexpected(corrupt("stream segment sequence is broken"));
    last = scan.last_position;
  }
  return last;
}

Result<std::shared_ptr<ChangeStream>> ChangeStream::recover(std::shared_ptr<FileSystem> fs, std::string dir,
                                                            const StreamMeta& meta, StreamSettings settings,
                                                            std::shared_ptr<DurabilityWatermark> watermark,
                                                            std::uint64_t last_lsn,
                                                            std::vector<PendingCommit> replayed,
                                                            std::string db_name) {
  std::shared_ptr<ChangeStream> s(
      new ChangeStream(fs, dir, meta.options, settings, watermark, meta.epoch, db_name));
  if (s->continue_history(last_lsn, std::move(replayed))) {
    s->spawn_writer();
    return s;
  }
  // A history that cannot be continued whole is given up for a new one:
  // its readers learn of it through the epoch.
  s.reset();
  return create(std::move(fs), std::move(dir), meta.options, settings, std::move(watermark), last_lsn,
                std::move(db_name));
}

Result<> ChangeStream::continue_history(std::uint64_t last_lsn, std::vector<PendingCommit> replayed) {
  const std::vector<std::uint64_t> firsts = QDB_TRY(list_segments(*fs_, dir_));
  const std::uint64_t last = QDB_TRY(scan_segments(*fs_, dir_, epoch_));
  std::vector<Segment> segments;
  for (std::uint64_t first : firsts) {
    const SegmentScan scan = QDB_TRY(scan_segment(*fs_, dir_, epoch_, first));
    segments.push_back({first, scan.last_position, scan.valid_end, 0});
  }
  if (last > last_lsn) return Unexpected(corrupt("stream is ahead of its commit log"));
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    if (replayed[i].lsn != last + 1 + i) return Unexpected(corrupt("commit log has a gap the stream missed"));
  }
  const std::uint64_t end = replayed.empty() ? last : replayed.back().lsn;
  if (end != last_lsn) return Unexpected(corrupt("commit log ends before the stream"));

  // The tail is cut to its last whole record and written on from there.
  Segment& tail = segments.back();
  std::unique_ptr<File> f = QDB_TRY(fs_->open(segment_path(tail.first_position), OpenMode::Write));
  if (QDB_TRY(f->size()) != tail.size) {
    QDB_TRY(f->truncate(tail.size));
    QDB_TRY(f->sync());
  }
  active_ = std::move(f);
  active_first_ = tail.first_position;
  active_size_ = tail.size;
  last_appended_ = last;
  {
    std::lock_guard lock(mu_);
    s_.segments = std::move(segments);
    s_.captured = last;
  }
  if (!replayed.empty()) QDB_TRY(append_commits(replayed));
  return {};
}

void ChangeStream::spawn_writer() {
  {
    std::lock_guard lock(mu_);
    s_.running = true;
  }
  worker_ = BackgroundWorker::start([this](WorkerState& w) { writer_loop(w); });
}

void ChangeStream::stop() {
  worker_.stop_and_join();
  std::lock_guard lock(mu_);
  s_.running = false;
  s_.queue.clear();
  s_.pending_bytes = 0;
  progress_.notify_all();
}

void ChangeStream::capture_commit(PendingCommit commit) {
  bool over = false;
  {
    std::lock_guard lock(mu_);
    if (!s_.running || s_.failure) return;
    std::uint64_t cost = 0;
    if (__builtin_mul_overflow(std::uint64_t{48}, commit.payload.mutations.size(), &cost) ||
        __builtin_add_overflow(cost, std::uint64_t{64}, &cost) ||
        __builtin_add_overflow(s_.pending_bytes, cost, &s_.pending_bytes)) {
      s_.pending_bytes = kMaxU64;
    }
    over = s_.pending_bytes > settings_.max_lag_bytes;
    if (!over) s_.queue.push_back(std::move(commit));
  }
  if (over) {
    fail("the stream writer fell behind past its backlog limit");
    return;
  }
  worker_.wake();
}

void ChangeStream::writer_loop(WorkerState& worker) {
  const std::string name = fmt::format("qdb-stream-{}", db_name_).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  for (;;) {
    std::vector<PendingCommit> batch;
    std::optional<std::uint64_t> waiting;
    const std::uint64_t durable = watermark_->durable_lsn();
    {
      std::lock_guard lock(mu_);
      if (s_.failure) break;
      while (!s_.queue.empty() && s_.queue.front().lsn <= durable) {
        batch.push_back(std::move(s_.queue.front()));
        s_.queue.pop_front();
      }
      if (s_.queue.empty()) s_.pending_bytes = 0;
      if (!s_.queue.empty()) waiting = s_.queue.front().lsn;
    }
    if (!batch.empty()) {
      if (auto r = append_commits(batch); !r) {
        fail(r.error().to_string());
        break;
      }
      continue;
    }
    if (waiting) {
      // A record must not outlive its commit: wait for the log to make it
      // durable.
      auto w = watermark_->wait_for(*waiting, kDurabilityPoll);
      if (!w) {
        fail(w.error().to_string());
        break;
      }
      if (worker.stop_requested()) break;
      continue;
    }
    if (!worker.wait_for_work()) break;
  }
  std::lock_guard lock(mu_);
  s_.running = false;
  progress_.notify_all();
}

Result<> ChangeStream::open_segment(std::uint64_t first_position) {
  const std::string path = segment_path(first_position);
  std::unique_ptr<File> f = QDB_TRY(fs_->open(path, OpenMode::CreateExclusive));
  ByteBuf header;
  encode_segment_header(header, epoch_, first_position);
  QDB_TRY(f->write_at(0, header));
  QDB_TRY(f->sync());
  QDB_TRY(fs_->sync_dir(dir_));  // the new name must survive a crash
  active_ = std::move(f);
  active_first_ = first_position;
  active_size_ = kStreamSegmentHeaderBytes;
  std::lock_guard lock(mu_);
  s_.segments.push_back({first_position, first_position - 1, kStreamSegmentHeaderBytes, 0});
  return {};
}

Result<> ChangeStream::append_commits(std::vector<PendingCommit>& batch) {
  bool rolled = false;
  for (PendingCommit& c : batch) {
    // Positions only grow: a commit at or below what is written is already
    // in the stream.
    if (c.lsn <= last_appended_) continue;
    if (active_ == nullptr || active_size_ >= settings_.segment_bytes) {
      if (active_ != nullptr) {
        // The sealed segment is whole on disk before the next one begins.
        QDB_TRY(active_->data_sync());
        std::lock_guard lock(mu_);
        s_.segments.back().size = active_size_;
      }
      QDB_TRY(open_segment(c.lsn));
      rolled = true;
    }
    record_.clear();
    std::uint8_t* h = record_.extend(kStreamRecordHeaderBytes);
    (void)h;
    encode_stream_payload(record_, c.payload);
    const std::uint64_t length = record_.size() - kStreamRecordHeaderBytes;
    if (length > kMaxStreamRecordBytes) {
      return Unexpected(query_error("the change record of commit {} is {} bytes, more than a stream record holds",
                                    c.lsn, length));
    }
    encode_record_header(record_.data(), c.lsn,
                         std::span<const std::uint8_t>(record_.data() + kStreamRecordHeaderBytes, length));
    QDB_TRY(active_->write_at(active_size_, record_));
    active_size_ += record_.size();
    last_appended_ = c.lsn;
    std::lock_guard lock(mu_);
    s_.segments.back().last_position = c.lsn;
    if (c.commit_ms != 0) s_.segments.back().last_commit_ms = c.commit_ms;
  }
  // Nothing counts as captured before it is on stable storage.
  if (active_ != nullptr) QDB_TRY(active_->data_sync());
  {
    std::lock_guard lock(mu_);
    s_.segments.back().size = active_size_;
  }
  // Retention runs before the commits count as captured, so whoever waited
  // for them sees the stream as it stays.
  if (rolled) QDB_TRY(apply_retention());
  std::lock_guard lock(mu_);
  s_.captured = last_appended_;
  progress_.notify_all();
  return {};
}

Result<> ChangeStream::apply_retention() {
  if (!options_.max_bytes && !options_.retention) return {};
  const std::uint64_t now_ms = settings_.clock->wall_nanos() / 1000000;
  std::optional<std::uint64_t> keep_ms;  // none: age never counts
  if (options_.retention) {
    std::uint64_t ms = 0;
    if (!__builtin_mul_overflow(options_.retention->first, std::uint64_t{1000}, &ms) &&
        !__builtin_add_overflow(ms, std::uint64_t{options_.retention->second / 1000000}, &ms)) {
      keep_ms = ms;
    }
  }
  for (;;) {
    std::uint64_t victim = 0;
    {
      std::lock_guard lock(mu_);
      // The newest segment always stays.
      if (s_.segments.size() < 2) return {};
      std::uint64_t total = 0;
      for (const Segment& seg : s_.segments) {
        if (__builtin_add_overflow(total, seg.size, &total)) total = kMaxU64;
      }
      const Segment& oldest = s_.segments.front();
      const bool over_size = options_.max_bytes && total > *options_.max_bytes;
      const bool too_old = keep_ms && oldest.last_commit_ms != 0 && now_ms > oldest.last_commit_ms &&
                           now_ms - oldest.last_commit_ms > *keep_ms;
      if (!over_size && !too_old) return {};
      victim = oldest.first_position;
      // Readers that find the file gone report their position expired.
      s_.segments.erase(s_.segments.begin());
    }
    if (auto r = fs_->remove(segment_path(victim)); !r && !is_os_error(r.error(), ENOENT)) {
      return Unexpected(r.error());
    }
  }
}

void ChangeStream::fail(std::string text) {
  // One failure at a time, so the directory is told once, before anyone
  // waiting learns of it.
  std::lock_guard failing(fail_mu_);
  std::uint64_t position = 0;
  {
    std::lock_guard lock(mu_);
    s_.queue.clear();
    s_.pending_bytes = 0;
    if (s_.failure) return;
    position = s_.captured;
  }
  // The commits dropped from here on are missing from this history: the
  // next open must start a new one. A failure of this write changes nothing.
  (void)write_stream_meta(*fs_, dir_, StreamMeta{StreamState::Interrupted, epoch_, position, options_});
  std::lock_guard lock(mu_);
  s_.queue.clear();
  s_.pending_bytes = 0;
  s_.failure = std::move(text);
  progress_.notify_all();
}

std::uint64_t ChangeStream::captured_lsn() const {
  std::lock_guard lock(mu_);
  return s_.captured;
}

bool ChangeStream::wait_captured(std::uint64_t lsn) {
  worker_.wake();
  const Clock& clock = *settings_.clock;
  const std::uint64_t start = clock.mono_nanos();
  const auto limit = static_cast<std::uint64_t>(settings_.capture_wait.count());
  std::unique_lock lock(mu_);
  for (;;) {
    if (s_.captured >= lsn) return true;
    if (s_.failure || !s_.running) return false;
    const std::uint64_t now = clock.mono_nanos();
    if (now >= start && now - start >= limit) return false;
    progress_.wait_for(lock, kWaitSlice);
  }
}

StreamStatus ChangeStream::status() const {
  std::lock_guard lock(mu_);
  StreamStatus st;
  st.options = options_;
  st.failure = s_.failure;
  st.state = s_.failure ? "failed" : s_.running ? "running" : "stopped";
  st.epoch = epoch_;
  const std::uint64_t first = s_.segments.empty() ? 0 : s_.segments.front().first_position;
  st.earliest = ChangeId{epoch_, first == 0 ? 0 : first - 1, kWholeCommit};
  st.current = ChangeId{epoch_, s_.captured, kWholeCommit};
  st.captured_lsn = s_.captured;
  for (const Segment& seg : s_.segments) st.bytes += seg.size;
  st.segments = s_.segments.size();
  return st;
}

Result<> ChangeStream::walk_payloads(std::uint64_t from, FunctionRef<bool(std::uint64_t)> skip,
                                     FunctionRef<Result<bool>(std::uint64_t, StreamPayload&)> take) const {
  std::vector<Segment> segments;
  std::uint64_t last = 0;
  {
    std::lock_guard lock(mu_);
    segments = s_.segments;
    last = s_.captured;
  }
  if (!segments.empty() && segments.front().first_position != 0 && from < segments.front().first_position - 1) {
    return Unexpected(expired_error());
  }
  if (from > last) return {};
  // The newest segment that may hold `from`, and the newer ones.
  std::size_t start = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].first_position <= from) start = i;
  }
  for (std::size_t i = start; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    const std::string name = segment_file_name(seg.first_position);
    auto file = fs_->open(path_join(dir_, name), OpenMode::Read);
    if (!file) {
      if (is_os_error(file.error(), ENOENT)) return Unexpected(expired_error());
      return Unexpected(file.error());
    }
    RecordCursor cur(**file, seg.size, name);
    for (;;) {
      bool bad = false;
      auto item = QDB_TRY(cur.next(bad));
      if (bad) return Unexpected(corrupt("stream segment {} has a damaged record", name));
      if (!item || item->position > last) break;
      if (skip(item->position)) continue;
      const std::vector<std::uint8_t> bytes = QDB_TRY(cur.payload(*item, bad));
      if (bad) return Unexpected(corrupt("stream segment {} has a damaged record at {}", name, item->position));
      StreamPayload p = QDB_TRY(decode_stream_payload(bytes));
      if (!QDB_TRY(take(item->position, p))) return {};
    }
  }
  return {};
}

Result<> ChangeStream::read_events(const ChangeId& from, std::uint64_t limit, std::vector<ChangeEvent>& out) const {
  if (from.epoch != epoch_) {
    return Unexpected(EngineError::stream(StreamErrorKind::EpochMismatch,
                                          "the change id belongs to an earlier stream history; re-read from "
                                          "qdb.stream.earliest() or re-snapshot"));
  }
  if (limit == 0) return {};
  const std::size_t goal = out.size() + limit;
  // Records before the cursor are not decoded.
  auto before = [&](std::uint64_t position) {
    return position < from.position || (position == from.position && from.index == kWholeCommit);
  };
  auto take = [&](std::uint64_t position, StreamPayload& p) -> Result<bool> {
    for (std::size_t e = 0; e < p.events.size(); ++e) {
      const std::uint32_t index = event_index(e);
      if (position == from.position && index <= from.index) continue;
      out.push_back(ChangeEvent{ChangeId{epoch_, position, index}.text(), position, index,
                                e + 1 == p.events.size(), std::move(p.events[e]), p.commit});
      if (out.size() >= goal) return false;
    }
    return true;
  };
  return walk_payloads(from.position, before, take);
}

Result<> ChangeStream::read_records(std::uint64_t from_lsn, std::uint64_t limit,
                                    std::vector<StreamRecord>& out) const {
  if (limit == 0) return {};
  const std::size_t goal = out.size() + limit;
  auto taken = [&](std::uint64_t position) { return position <= from_lsn; };
  auto take = [&](std::uint64_t position, StreamPayload& p) -> Result<bool> {
    out.push_back(StreamRecord{position, std::move(p.mutations)});
    return out.size() < goal;
  };
  return walk_payloads(from_lsn, taken, take);
}

}  // namespace qdb
