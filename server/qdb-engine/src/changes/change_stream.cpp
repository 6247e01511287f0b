/*
 * Stores one database's committed changes in numbered segment files and reads them back from a
 * cursor. Commits enter a queue; one writer thread waits until the commit log has made each
 * durable, adds annotations from its capture, stages the encoded record, writes the staged bytes
 * and syncs them at intervals. queue_mu_ guards the queue and segment_mu_ guards seg_, while the
 * active file and the staging buffers belong to the writer once it runs. Readers copy the segment
 * list under the lock and then read the files without it. An error closes the stream, and recovery
 * either continues the old epoch or starts a new one.
 */
#include "changes/change_stream.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "changes/events/commit_events.h"

namespace qdb {
namespace {

using Mono = std::chrono::steady_clock;

// The least distance in bytes between two seek marks in a segment, 1048576. A smaller step makes
// the index larger and the scan from a mark to the cursor shorter.
constexpr std::uint64_t kSeekStep = 0x100000;
// How many walks' ends are kept as read hints.
constexpr std::size_t kReadHints = 8;
// The most record bytes one write gathers.
constexpr std::size_t kStageBytes = 1 << 20;
constexpr auto kFlushWait = std::chrono::seconds(30);
// The writer waits for the commit log in slices of this length, so it can publish what is staged
// and notice a stop request in between.
constexpr auto kDurableSlice = std::chrono::milliseconds(50);

// The sum stays at the maximum instead of wrapping, so an overflowing size still compares as too
// large.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s;
  return __builtin_add_overflow(a, b, &s) ? ~std::uint64_t{0} : s;
}

std::uint64_t commit_estimate(std::size_t mutations) {
  std::uint64_t m;
  if (__builtin_mul_overflow(std::uint64_t{48}, mutations, &m)) return ~std::uint64_t{0};
  return sat_add(m, 64);
}

// The result points into the given mutations and is null when they hold no transaction annotation.
const Annotation::Tx* first_tx(std::span<const Mutation> mutations) {
  for (const Mutation& m : mutations) {
    if (const auto* a = std::get_if<Mutation::Annotation>(&m.op)) {
      if (const auto* tx = std::get_if<Annotation::Tx>(&a->annotation.v)) return tx;
    }
  }
  return nullptr;
}

std::vector<PropertyEntry> entries_of(const CapturedProps& props) {
  std::vector<PropertyEntry> out;
  out.reserve(props.size());
  for (const auto& [k, v] : props) out.push_back({k, v});
  return out;
}

Mutation annotation(Annotation a) { return Mutation(Mutation::Annotation{std::move(a)}); }

}  // namespace

ChangeStream::ChangeStream(std::shared_ptr<FileSystem> fs, std::string dir, StreamOptions options,
                           StreamSettings settings, std::shared_ptr<DurabilityWatermark> watermark,
                           std::uint64_t epoch, std::string db_name)
    : fs_(std::move(fs)),
      dir_(std::move(dir)),
      options_(std::move(options)),
      settings_(settings),
      watermark_(std::move(watermark)),
      epoch_(epoch),
      db_name_(std::move(db_name)) {}

ChangeStream::~ChangeStream() { shutdown(); }

std::string ChangeStream::segment_path(std::uint64_t number) const {
  return path_join(dir_, segment_file_name(number));
}

// Starts a new history: whatever segments the directory holds are deleted, and a fresh epoch makes
// cursors from before recognisable as foreign.
Result<std::shared_ptr<ChangeStream>> ChangeStream::create(std::shared_ptr<FileSystem> fs, std::string dir,
                                                           StreamOptions options, StreamSettings settings,
                                                           std::shared_ptr<DurabilityWatermark> watermark,
                                                           std::uint64_t last_lsn, std::string db_name) {
  QDB_TRY(fs->create_dirs(dir));
  const std::uint64_t epoch = new_stream_epoch();
  QDB_TRY(delete_stream_segments(*fs, dir));
  std::shared_ptr<ChangeStream> s(new ChangeStream(fs, std::move(dir), std::move(options), settings,
                                                   std::move(watermark), epoch, std::move(db_name)));
  // The first segment is named after the next commit. With last_lsn 41 it is segment 42, and both
  // the appended and the durable position start at 41.
  const std::uint64_t first = sat_add(last_lsn, 1);
  QDB_TRY(s->create_segment(first));
  // The metadata is written after the first segment exists, so metadata carrying the new epoch is
  // never stored ahead of the segment it needs.
  QDB_TRY(write_stream_meta(*fs, s->dir_, StreamMeta{s->options_, epoch, StreamState::On}));
  // No lock is needed yet, because the writer has not started and no one else holds the stream.
  s->seg_.list = {SegmentInfo{first, 0, kSegmentHeaderBytes, 0}};
  s->seg_.last_appended = last_lsn;
  s->seg_.durable = last_lsn;
  QDB_TRY(s->spawn_writer());
  return s;
}

// The exclusive open refuses to overwrite an existing segment. The file is synced before its
// directory, and active_ is replaced at the very end, so a failure leaves it as it was.
Result<> ChangeStream::create_segment(std::uint64_t number) {
  const std::string path = segment_path(number);
  std::unique_ptr<File> f = QDB_TRY(fs_->open(path, OpenMode::CreateExclusive, 0600));
  ByteBuf header;
  encode_segment_header(header, epoch_, number);
  QDB_TRY(f->write_at(0, header));
  QDB_TRY(f->sync());
  QDB_TRY(fs_->sync_dir(dir_));
  active_ = ActiveSegment{number, kSegmentHeaderBytes, kSegmentHeaderBytes + kSeekStep, std::move(f)};
  return {};
}

Result<> ChangeStream::spawn_writer() {
  {
    std::lock_guard lock(segment_mu_);
    // Set before the thread starts. Set afterwards, it could overwrite the false that a quickly
    // ending writer leaves, and waiters would take the stream for running.
    seg_.running = true;
  }
  try {
    writer_ = std::thread([this] { writer_thread(); });
  } catch (const std::system_error& e) {
    std::lock_guard lock(segment_mu_);
    seg_.running = false;
    return Unexpected(EngineError::io(fmt::format("failed to start the stream writer: {}", e.what())));
  }
  return {};
}

// Called on the commit path, so it does no file work. After a failure or a stop request the commit
// is dropped without an error.
void ChangeStream::enqueue(std::uint64_t position, std::vector<Mutation> mutations,
                           std::optional<CommitCapture> capture) {
  if (closed_.load()) return;
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.stop) return;
    // The total includes this commit, so the one that crosses the limit is not queued. The writer
    // resets the total whenever it takes the queue, so it covers just the commits still waiting
    // there.
    queue_.pending_bytes = sat_add(queue_.pending_bytes, commit_estimate(mutations.size()));
    if (queue_.pending_bytes <= settings_.max_lag_bytes) {
      // The writer polls every few milliseconds: no wake-up on the commit path.
      queue_.commits.push_back(PendingCommit{
          std::move(mutations), capture ? std::make_unique<CommitCapture>(std::move(*capture)) : nullptr, position});
      return;
    }
  }
  // This comes after the lock is released, because fail takes queue_mu_ itself and the mutex is
  // not recursive.
  fail("the stream writer fell behind past its backlog limit");
}

// Uses the same estimate as enqueue and sees only commits the writer has not yet taken.
std::uint64_t ChangeStream::backlog_bytes(std::uint64_t position) const {
  std::lock_guard lock(queue_mu_);
  std::uint64_t sum = 0;
  for (const PendingCommit& c : queue_.commits) {
    if (c.position > position) sum = sat_add(sum, commit_estimate(c.mutations.size()));
  }
  return sum;
}

// Asks the writer to sync without waiting for its interval, then waits up to 30 seconds. An error
// or the end of the writer also ends the wait, so the return value is decided by the durable
// position and not by why the wait ended.
bool ChangeStream::flush(std::uint64_t position) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.flush_requested = true;
  }
  wake_.notify_one();
  std::unique_lock lock(segment_mu_);
  progress_.wait_for(lock, kFlushWait,
                     [&] { return seg_.durable >= position || seg_.error.has_value() || !seg_.running; });
  return seg_.durable >= position;
}

bool ChangeStream::wait_past(std::uint64_t lsn, std::chrono::nanoseconds timeout) const {
  const auto deadline = Mono::now() + timeout;
  std::unique_lock lock(segment_mu_);
  // A stream that has ended cannot advance, but returning at once would make a caller that polls
  // in a loop use a full processor.
  if (seg_.error || !seg_.running) {
    // Nothing will change: the caller's slice is slept out rather than spun.
    progress_.wait_until(lock, deadline, [] { return false; });
    return seg_.durable > lsn;
  }
  progress_.wait_until(lock, deadline,
                       [&] { return seg_.durable > lsn || seg_.error.has_value() || !seg_.running; });
  return seg_.durable > lsn;
}

// May be called more than once: after the first join the thread is no longer joinable. The id
// check is there because a thread cannot join itself.
void ChangeStream::shutdown() {
  {
    std::lock_guard lock(queue_mu_);
    queue_.stop = true;
  }
  wake_.notify_one();
  if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
}

// closed_ is set first so that enqueue turns new commits away. The two locks are taken one after
// the other and never together, which rules out a deadlock between them.
void ChangeStream::fail(std::string message) {
  closed_.store(true);
  {
    std::lock_guard lock(queue_mu_);
    queue_.commits.clear();
    queue_.pending_bytes = 0;
  }
  std::lock_guard lock(segment_mu_);
  // The first message is kept, since later errors are often consequences of it.
  if (!seg_.error) seg_.error = std::move(message);
  progress_.notify_all();
  // The next open must start a new history; a failure here changes nothing
  // the stream could still do.
  (void)write_stream_meta(*fs_, dir_, StreamMeta{options_, epoch_, StreamState::Interrupted});
}

StreamStatus ChangeStream::status() const {
  std::lock_guard lock(segment_mu_);
  StreamStatus st;
  st.max_bytes = options_.max_bytes;
  st.retention = options_.retention;
  st.before_values = options_.before_values;
  st.error = seg_.error;
  st.state = seg_.error ? "failed" : seg_.running ? "running" : "stopped";
  st.epoch = epoch_;
  const std::uint64_t first = seg_.list.empty() ? 0 : seg_.list.front().first_position;
  // The earliest cursor names the commit before the first retained one, as reading returns what
  // comes after a cursor. If the oldest segment starts at 42, the earliest position is 41.
  st.earliest = ChangeId{epoch_, first == 0 ? 0 : first - 1, kWholeCommit};
  st.current = ChangeId{epoch_, seg_.last_appended, kWholeCommit};
  for (const SegmentInfo& s : seg_.list) st.bytes = sat_add(st.bytes, s.size);
  return st;
}

std::uint64_t ChangeStream::durable_position() const {
  std::lock_guard lock(segment_mu_);
  return seg_.durable;
}

std::uint64_t ChangeStream::last_appended() const {
  std::lock_guard lock(segment_mu_);
  return seg_.last_appended;
}

// Counts whole segments, so the result is an upper figure: a reader halfway through a segment is
// charged for all of it. An empty segment that starts at 42 counts as ending at 41, and so adds
// nothing for a reader at 41.
std::uint64_t ChangeStream::lag_bytes(std::uint64_t position) const {
  std::lock_guard lock(segment_mu_);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < seg_.list.size(); ++i) {
    const SegmentInfo& s = seg_.list[i];
    // An empty segment's last change is the one before its first.
    const std::uint64_t last = s.last_position != 0 ? s.last_position : s.first_position - (s.first_position != 0);
    if (last > position) sum = sat_add(sum, s.size);
  }
  return sum;
}

Result<> ChangeStream::sync_active() {
  if (active_.file) QDB_TRY(active_.file->data_sync());
  return {};
}

void ChangeStream::writer_thread() {
  // Linux limits a thread name to 15 characters and a terminator. The prefix takes 11, so four
  // characters of the database name remain: films gives qdb-stream-film.
  const std::string name = fmt::format("qdb-stream-{}", db_name_).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
  writer_loop();
  {
    std::lock_guard lock(segment_mu_);
    // Waiters in flush and wait_past test this flag, so they must be woken or they would sit out
    // their time-outs.
    seg_.running = false;
    progress_.notify_all();
  }
  active_.file.reset();
}

// Each round takes the whole queue, appends its commits, publishes them and syncs if that is due.
// Published records can be read at once, but the durable position moves only after a sync.
void ChangeStream::writer_loop() {
  auto last_sync = Mono::now();
  bool unsynced = false;
  const auto interval = std::chrono::duration_cast<Mono::duration>(settings_.sync_interval);
  const auto failed = [&](const EngineError& e) { fail(e.to_string()); };
  while (true) {
    // The member vector is swapped with the queue each round, so both keep their capacity instead
    // of allocating anew.
    std::vector<PendingCommit>& batch = batch_;
    batch.clear();
    bool last_pass = false;
    bool flush_asked = false;
    {
      std::unique_lock lock(queue_mu_);
      if (queue_.commits.empty()) {
        if (queue_.stop) {
          last_pass = true;
        } else if (!queue_.flush_requested) {
          auto w = interval;
          if (unsynced) w = std::max(Mono::duration::zero(), interval - (Mono::now() - last_sync));
          // The wait is held between 1 and 2 ms because enqueue sends no wake-up. With an interval
          // of 50 ms the writer still looks at the queue every 2 ms.
          w = std::clamp<Mono::duration>(w, std::chrono::milliseconds(1), std::chrono::milliseconds(2));
          wake_.wait_for(lock, w);
          last_pass = queue_.stop;
        }
      } else {
        last_pass = queue_.stop;
      }
      batch.swap(queue_.commits);
      flush_asked = std::exchange(queue_.flush_requested, false);
      queue_.pending_bytes = 0;
    }
    // The stream may have failed in enqueue while this batch was being taken. It is dropped then,
    // since a commit is already missing after it.
    if (closed_.load()) return;
    for (PendingCommit& c : batch) {
      while (true) {
        // A commit must not enter the stream before the commit log holds it durably. Otherwise a
        // crash could leave the stream ahead of the log, which recovery rejects.
        auto durable = watermark_->wait_for(c.position, kDurableSlice);
        if (!durable) return failed(durable.error());
        if (*durable) break;
        // What is written so far is shown while the log catches up.
        if (auto published = publish_staged(); !published) return failed(published.error());
        bool stop;
        {
          std::lock_guard lock(queue_mu_);
          stop = queue_.stop;
        }
        if (stop) {
          // The commit log never made these durable: they stay out, and
          // recovery brings them back from the log at the next open.
          if (auto published = publish_staged(); !published) return failed(published.error());
          if (auto synced = sync_active(); !synced) return failed(synced.error());
          std::lock_guard lock(segment_mu_);
          // Everything appended has just been synced, so waiters for those positions can succeed
          // although the rest of the batch is given up.
          seg_.durable = seg_.last_appended;
          progress_.notify_all();
          return;
        }
      }
      if (c.capture) {
        std::vector<Mutation> extra = encode_commit(*c.capture, options_.before_values);
        // The annotations go after the commit's own mutations and end up in the same record, so a
        // reader gets both or neither.
        c.mutations.insert(c.mutations.end(), std::make_move_iterator(extra.begin()),
                           std::make_move_iterator(extra.end()));
      }
      if (auto appended = append_records(c.position, c.mutations); !appended) return failed(appended.error());
      unsynced = true;
    }
    if (auto published = publish_staged(); !published) return failed(published.error());
    if (unsynced) {
      progress_.notify_all();
      // Until the interval is over the loop goes round with unsynced still set, so one sync covers
      // several batches. A flush request or the last pass does not wait for it.
      if (!last_pass && !flush_asked && Mono::now() - last_sync < interval) continue;
      if (auto synced = sync_active(); !synced) return failed(synced.error());
      {
        std::lock_guard lock(segment_mu_);
        seg_.durable = seg_.last_appended;
      }
      progress_.notify_all();
      last_sync = Mono::now();
    } else if (flush_asked) {
      // With nothing to sync the position is already as far as it can get, so waiters are woken to
      // test it again.
      progress_.notify_all();
    }
    unsynced = false;
    if (last_pass) return;
  }
}

// Turns the capture of a commit into annotations. Where ids are tracked, the first entry for an id
// is kept and later ones are skipped, so the order of the captured lists matters.
std::vector<Mutation> ChangeStream::encode_commit(const CommitCapture& c, bool before_values) {
  std::vector<Mutation> out;
  out.push_back(annotation(Annotation::Tx{c.commit_ms, c.commit_user, c.commit_metadata}));
  std::unordered_set<std::uint64_t> seen;
  for (const CommitCapture::NodeLabels& nl : c.node_labels) {
    if (!seen.insert(nl.node.value).second) continue;
    std::vector<LabelId> labels;
    // A span past the pool's end names no labels.
    if (nl.first <= c.label_pool.size() && nl.count <= c.label_pool.size() - nl.first) {
      labels.assign(c.label_pool.begin() + nl.first, c.label_pool.begin() + nl.first + nl.count);
    }
    out.push_back(annotation(Annotation::NodeLabels{nl.node, std::move(labels)}));
  }
  // Cleared between lists because a node and a relationship may carry the same number, and because
  // each list is filtered on its own.
  seen.clear();
  for (const CommitCapture::RelEnds& r : c.rel_records) {
    if (seen.insert(r.rel.value).second) out.push_back(annotation(Annotation::RelEnds{r.rel, r.type, r.start, r.end}));
  }
  if (before_values) {
    struct KeyHash {
      std::size_t operator()(const std::tuple<OwnerKind, std::uint64_t, std::uint32_t>& k) const {
        // The id is multiplied to spread neighbouring numbers over the buckets. Equality still
        // compares the whole tuple, so a collision costs time and nothing else.
        return std::hash<std::uint64_t>{}(std::get<1>(k) * 0x9E3779B97F4A7C15ull ^
                                          (std::uint64_t{std::get<2>(k)} << 1) ^ static_cast<std::uint64_t>(std::get<0>(k)));
      }
    };
    std::unordered_set<std::tuple<OwnerKind, std::uint64_t, std::uint32_t>, KeyHash> props;
    for (const CommitCapture::BeforeValue& b : c.before_values) {
      // When a property appears several times in the capture, the first old value is the one
      // reported.
      if (!props.insert({b.owner_kind, b.id, b.key.value}).second) continue;
      if (b.owner_kind == OwnerKind::Node) {
        out.push_back(annotation(Annotation::BeforeNodeProp{NodeId(b.id), b.key, b.old_value}));
      } else {
        out.push_back(annotation(Annotation::BeforeRelProp{RelId(b.id), b.key, b.old_value}));
      }
    }
  }
  for (const CommitCapture::DeletedRel& d : c.deleted_rel_rows) {
    out.push_back(annotation(Annotation::DeletedRel{d.rel, d.type, d.start, d.end, entries_of(d.props)}));
  }
  for (const CommitCapture::NodeRow& d : c.deleted_node_rows) {
    out.push_back(annotation(Annotation::DeletedNode{d.node, d.labels, entries_of(d.props)}));
  }
  seen.clear();
  for (const CommitCapture::NodeRow& r : c.node_rows) {
    if (seen.insert(r.node.value).second) {
      out.push_back(annotation(Annotation::NodeRow{r.node, r.labels, entries_of(r.props)}));
    }
  }
  seen.clear();
  for (const CommitCapture::RelRow& r : c.rel_rows) {
    if (seen.insert(r.rel.value).second) out.push_back(annotation(Annotation::RelRow{r.rel, entries_of(r.props)}));
  }
  if (before_values) {
    std::set<std::pair<std::uint64_t, ByteString>> rows;
    for (const CommitCapture::TableRowBefore& b : c.table_rows_before) {
      if (rows.insert({b.table, b.pk}).second) out.push_back(annotation(Annotation::BeforeRow{b.table, b.pk, b.row}));
    }
  }
  return out;
}

// Adds one commit to the staging buffer, moving to a new segment first if the active one is full.
// The test comes before encoding, so a record is never split and a segment may end somewhat past
// segment_bytes.
Result<> ChangeStream::append_records(std::uint64_t position, std::vector<Mutation>& mutations) {
  bool rolled = false;
  if (active_.file && active_.size + staged_bytes_.size() >= settings_.segment_bytes) {
    // Staged records belong to the old segment and must be in the file before the footer, which is
    // written at active_.size. Publishing also updates the last position that the footer stores.
    QDB_TRY(publish_staged());
    std::uint64_t last = 0, last_ms = 0;
    {
      std::lock_guard lock(segment_mu_);
      if (!seg_.list.empty()) last = seg_.list.back().last_position, last_ms = seg_.list.back().last_commit_ms;
    }
    ByteBuf footer;
    encode_segment_footer(footer, last, last_ms);
    QDB_TRY(active_.file->write_at(active_.size, footer));
    // The footer is synced before the next segment is created, because recovery accepts an
    // unsealed segment only at the end of the sequence.
    QDB_TRY(active_.file->data_sync());
    {
      std::lock_guard lock(segment_mu_);
      if (!seg_.list.empty()) seg_.list.back().size = sat_add(seg_.list.back().size, kSegmentFooterBytes);
    }
    active_.file.reset();
    rolled = true;
  }
  if (!active_.file) {
    // The segment takes the position of its first record as its number, which is how walk finds
    // the right file for a cursor.
    QDB_TRY(create_segment(position));
    std::lock_guard lock(segment_mu_);
    seg_.list.push_back(SegmentInfo{position, 0, kSegmentHeaderBytes, 0});
  }
  const std::size_t before = staged_bytes_.size();
  encode_stream_record(staged_bytes_, position, mutations);
  const std::uint64_t payload = staged_bytes_.size() - before - kRecordFrameBytes;
  if (payload > kMaxStreamRecordPayload) {
    // Takes the oversized record out again, so the buffer holds complete and readable records
    // only.
    staged_bytes_.shrink_by(staged_bytes_.size() - before);
    // Readers refuse such a record: it must never be published.
    return Unexpected(EngineError::io(fmt::format("the stream record of commit {} is {} bytes, past the limit of {}",
                                                  position, payload, kMaxStreamRecordPayload)));
  }
  // The file offset this record will have: with 4096 bytes written and 100 already staged it is
  // 4196.
  const std::uint64_t at = active_.size + before;
  Staged st{position, at + (staged_bytes_.size() - before), std::nullopt, false};
  // The first record of a segment always gets a seek mark, and after that the first one at least a
  // step beyond the previous mark.
  if (at == kSegmentHeaderBytes || at >= active_.next_seek_mark) {
    st.seek = true;
    active_.next_seek_mark = sat_add(at, kSeekStep);
  }
  if (const Annotation::Tx* tx = first_tx(mutations)) st.commit_ms = tx->commit_ms;
  staged_.push_back(st);
  if (staged_bytes_.size() >= kStageBytes) QDB_TRY(publish_staged());
  // Only a roll can make an old segment removable, so retention is not checked for every commit.
  if (rolled && retention_enabled_) QDB_TRY(apply_retention());
  return {};
}

Result<> ChangeStream::publish_staged() {
  if (staged_.empty()) return {};
  const std::uint64_t at = active_.size;
  // The bytes are written before the size and last_appended move. Readers limit themselves by
  // those two values and so never reach a part that is not written yet.
  QDB_TRY(active_.file->write_at(at, staged_bytes_));
  active_.size = sat_add(at, staged_bytes_.size());
  {
    std::lock_guard lock(segment_mu_);
    SegmentInfo& info = seg_.list.back();
    // The records follow one another without gaps, so each one's end is the next one's start. From
    // 4096 with ends at 4196 and 4300, the records start at 4096 and 4196.
    std::uint64_t offset = at;
    for (const Staged& st : staged_) {
      if (st.seek) seg_.seek_index.push_back(SeekEntry{st.position, active_.number, offset});
      info.last_position = st.position;
      if (st.commit_ms) info.last_commit_ms = *st.commit_ms;
      offset = st.end;
    }
    info.size = active_.size;
    seg_.last_appended = staged_.back().position;
  }
  staged_.clear();
  staged_bytes_.clear();
  return {};
}

// Removes the oldest segments while the stream is over its size or they are over their age. Either
// limit is enough, and with neither set nothing is removed.
Result<> ChangeStream::apply_retention() {
  if (!options_.max_bytes && !options_.retention) return {};
  const std::uint64_t now_ms = millis_of(settings_.clock->wall_nanos());
  std::optional<std::uint64_t> keep_ms;
  if (options_.retention) {
    // Seconds and nanoseconds are joined in 128 bits so that a huge duration cannot wrap. {2,
    // 500000000} gives 2500 ms, and a value beyond 64 bits leaves keep_ms empty, so no segment
    // counts as too old.
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(options_.retention->first) * 1000 + options_.retention->second / 1000000;
    if (ms <= ~std::uint64_t{0}) keep_ms = static_cast<std::uint64_t>(ms);
  }
  const std::uint64_t floor = floor_.load(std::memory_order_relaxed);
  while (true) {
    std::uint64_t victim;
    {
      std::lock_guard lock(segment_mu_);
      // The newest segment is always kept, even if it exceeds the limit alone, since the writer
      // appends to it.
      if (seg_.list.size() < 2) return {};
      const SegmentInfo& oldest = seg_.list.front();
      // A segment holding changes at or beyond the floor stays, whatever its size or age.
      if (oldest.last_position >= floor) return {};
      std::uint64_t total = 0;
      for (const SegmentInfo& s : seg_.list) total = sat_add(total, s.size);
      const bool over_size = options_.max_bytes && total > *options_.max_bytes;
      // A last commit time of 0 means none is known, so age does not apply. If the clock has gone
      // back the age counts as 0 rather than wrapping to a huge number.
      const bool too_old = keep_ms && oldest.last_commit_ms != 0 &&
                           (now_ms > oldest.last_commit_ms ? now_ms - oldest.last_commit_ms : 0) > *keep_ms;
      if (!over_size && !too_old) return {};
      victim = oldest.first_position;
    }
    // The file goes first, without the lock held. A reader with an older copy of the list then
    // gets ENOENT, which walk reports as an expired position.
    QDB_TRY(fs_->remove(segment_path(victim)));
    std::lock_guard lock(segment_mu_);
    std::erase_if(seg_.list, [&](const SegmentInfo& s) { return s.first_position == victim; });
    // Seek marks and read hints into the removed file go with it, since their offsets mean nothing
    // any more.
    std::erase_if(seg_.seek_index, [&](const SeekEntry& e) { return e.segment == victim; });
    std::erase_if(seg_.read_hints, [&](const SeekEntry& e) { return e.segment == victim; });
  }
}

// Rebuilds the segment list from the files. All but the last must be sealed, and each must start
// after the last change of the one before it.
Result<StreamScan> ChangeStream::scan_segments(FileSystem& fs, const std::string& dir, std::uint64_t epoch) {
  const std::vector<std::uint64_t> numbers = QDB_TRY(list_stream_segments(fs, dir));
  if (numbers.empty()) return Unexpected(EngineError::corrupt("enabled stream has no segments"));
  const auto broken = [] { return Unexpected(EngineError::corrupt("stream segment sequence is broken")); };
  StreamScan scan;
  std::uint64_t before = 0;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    const std::uint64_t n = numbers[i];
    const SegmentSummary s = QDB_TRY(scan_stream_segment(fs, path_join(dir, segment_file_name(n)), epoch, true, false));
    if (!s.sealed || n <= before) return broken();
    // An empty segment stands for the position before its number, so the next one may not start
    // earlier than this one.
    before = s.has_records ? s.last_position : n - 1;
    scan.segments.push_back(SegmentInfo{n, s.has_records ? s.last_position : 0, s.valid_end, s.last_commit_ms});
  }
  const std::uint64_t tail = numbers.back();
  scan.tail = QDB_TRY(scan_stream_segment(fs, path_join(dir, segment_file_name(tail)), epoch, false, true));
  if (tail <= before) return broken();
  // If the tail is segment 42 and holds no records, the stream ends at 41.
  scan.last_position = scan.tail.has_records ? std::max(scan.tail.last_position, before) : tail - 1;
  scan.segments.push_back(SegmentInfo{tail, scan.tail.has_records ? scan.tail.last_position : 0, scan.tail.valid_end,
                                      scan.tail.last_commit_ms});
  scan.tail_number = tail;
  return scan;
}

Result<std::shared_ptr<ChangeStream>> ChangeStream::recover(std::shared_ptr<FileSystem> fs, std::string dir,
                                                            const StreamMeta& meta, StreamSettings settings,
                                                            std::shared_ptr<DurabilityWatermark> watermark,
                                                            std::uint64_t last_lsn,
                                                            std::vector<PendingCommit> replayed,
                                                            std::string db_name) {
  // Tries to go on with the old history. An error here does not reach the caller but leads to the
  // fresh start below.
  auto continued = [&]() -> Result<std::shared_ptr<ChangeStream>> {
    StreamScan scan = QDB_TRY(scan_segments(*fs, dir, meta.epoch));
    const std::uint64_t s_pos = scan.last_position;
    const std::string tail_path = path_join(dir, segment_file_name(scan.tail_number));
    std::unique_ptr<File> tail = QDB_TRY(fs->open(tail_path, OpenMode::Write));
    // Bytes past the last valid record come from an interrupted write. They are cut off and the
    // cut is synced before anything is appended there.
    if (QDB_TRY(tail->size()) != scan.tail.valid_end) {
      QDB_TRY(tail->truncate(scan.tail.valid_end));
      QDB_TRY(tail->sync());
    }
    if (scan.tail.valid_end < kSegmentHeaderBytes) {
      // The header the killed writer never wrote.
      ByteBuf header;
      encode_segment_header(header, meta.epoch, scan.tail_number);
      QDB_TRY(tail->write_at(0, header));
      QDB_TRY(tail->sync());
      scan.tail.valid_end = kSegmentHeaderBytes;
      scan.segments.back().size = kSegmentHeaderBytes;
    }
    if (s_pos > last_lsn) return Unexpected(EngineError::corrupt("stream is ahead of its commit log"));
    for (std::size_t i = 0; i < replayed.size(); ++i) {
      // The replayed commits must follow the stream without a gap: after 41 come 42, 43 and so on.
      // A missing one would be lost to consumers without a sign.
      if (replayed[i].position != s_pos + 1 + i) {
        return Unexpected(EngineError::corrupt("commit log has a gap the stream missed"));
      }
    }
    const std::uint64_t e = replayed.empty() ? s_pos : replayed.back().position;
    if (e != last_lsn) return Unexpected(EngineError::corrupt("commit log ends before the stream"));
    // The arguments are copied and not moved, because the fallback still needs them if a later
    // step fails.
    std::shared_ptr<ChangeStream> s(
        new ChangeStream(fs, dir, meta.options, settings, watermark, meta.epoch, db_name));
    // A sealed tail takes no more records. Without an active file, the first append creates a new
    // segment.
    if (!scan.tail.sealed) {
      s->active_ = ActiveSegment{scan.tail_number, scan.tail.valid_end, sat_add(scan.tail.valid_end, kSeekStep),
                                 std::move(tail)};
    }
    s->seg_.list = scan.segments;
    s->seg_.last_appended = s_pos;
    // Retention stays off during the replay, so no segment is removed before the whole gap is
    // filled.
    s->retention_enabled_ = false;
    for (PendingCommit& c : replayed) {
      if (c.capture) {
        std::vector<Mutation> extra = encode_commit(*c.capture, s->options_.before_values);
        c.mutations.insert(c.mutations.end(), std::make_move_iterator(extra.begin()),
                           std::make_move_iterator(extra.end()));
      }
      QDB_TRY(s->append_records(c.position, c.mutations));
    }
    QDB_TRY(s->publish_staged());
    s->retention_enabled_ = true;
    QDB_TRY(s->sync_active());
    // The sync comes first, so the replayed commits count as durable before the writer and any
    // waiter see the stream.
    s->seg_.durable = s->seg_.last_appended;
    QDB_TRY(s->spawn_writer());
    return s;
  }();
  if (continued) return continued;
  // A history that cannot go on never keeps the database from opening: its
  // consumers learn of the new one through the epoch.
  return create(std::move(fs), std::move(dir), meta.options, settings, std::move(watermark), last_lsn,
                std::move(db_name));
}

// Feeds take the decoded records from the cursor's commit onwards, until take returns false or the
// end seen at the start is reached. The cursor's own commit is included because a cursor may point
// into the middle of it, so take has to leave out what was already delivered.
template <class Take>
Result<> ChangeStream::walk(const ChangeId& cursor, Take&& take) const {
  std::vector<SegmentInfo> segments;
  std::vector<SeekEntry> seeks;
  std::optional<SeekEntry> hint;  // the latest read hint at or before the cursor
  std::uint64_t a;
  {
    std::lock_guard lock(segment_mu_);
    // Copies are used from here on, so a long read does not hold up the writer. Records appended
    // later are left to the next read.
    segments = seg_.list;
    seeks = seg_.seek_index;
    a = seg_.last_appended;
    for (const SeekEntry& h : seg_.read_hints) {
      if (h.position <= cursor.position && (!hint || h.position > hint->position)) hint = h;
    }
  }
  // The record this walk took last, left as a hint for the next.
  std::optional<SeekEntry> last_taken;
  const auto leave_hint = [&] {
    if (!last_taken) return;
    std::lock_guard lock(segment_mu_);
    auto& hints = seg_.read_hints;
    // A hint at the same position is replaced, and when eight are held the oldest makes room. A
    // consumer that reads on from where it stopped can then skip the scan from the last seek mark.
    std::erase_if(hints, [&](const SeekEntry& h) { return h.position == last_taken->position; });
    if (hints.size() >= kReadHints) hints.erase(hints.begin());
    hints.push_back(*last_taken);
  };
  // Positions of different epochs cannot be compared, so this test has to come before any use of
  // the cursor's position.
  if (cursor.epoch != epoch_) return Unexpected(stream_epoch_mismatch_error());
  const std::uint64_t p = cursor.position;
  // With the oldest segment starting at 42, a cursor at 41 is still good since the next change is
  // 42. At 40 change 41 is gone, and the reader must be told rather than skip it.
  if (!segments.empty() && segments.front().first_position != 0 && p < segments.front().first_position - 1) {
    return Unexpected(stream_position_expired_error());
  }
  if (p > a) return {};
  std::size_t start = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Ends at the last segment that starts at or before the cursor. If none does, reading starts
    // with the oldest.
    if (segments[i].first_position <= p) start = i;
  }
  for (std::size_t i = start; i < segments.size(); ++i) {
    const SegmentInfo& info = segments[i];
    auto opened = open_stream_segment(*fs_, segment_path(info.first_position), info.size);
    if (!opened) {
      if (is_os_error(opened.error(), ENOENT)) return Unexpected(stream_position_expired_error());
      return Unexpected(std::move(opened.error()));
    }
    SegmentReader& r = opened->reader;
    std::uint64_t from_position = 0;
    // Seek marks are stored in rising order, so the first match from the back is the closest one
    // before the cursor.
    for (auto it = seeks.rbegin(); it != seeks.rend(); ++it) {
      if (it->segment == info.first_position && it->position <= p) {
        r.offset = it->offset;
        from_position = it->position;
        break;
      }
    }
    // The hint is used only if it lies in this segment, is not behind the seek mark and points
    // inside the readable part.
    if (hint && hint->segment == info.first_position && hint->position >= from_position &&
        hint->offset >= kSegmentHeaderBytes && hint->offset < r.end) {
      r.offset = hint->offset;
    }
    bool past_appended = false;
    while (true) {
      const std::uint64_t at = r.offset;
      ReadOutcome o = QDB_TRY(read_stream_record(r));
      if (o.kind != ReadOutcome::Kind::Record) break;
      if (o.position > a) {
        past_appended = true;
        break;
      }
      // Records before the cursor are passed over without being decoded.
      if (o.position < p) continue;
      StreamRecord rec = QDB_TRY(decode_stream_record(o.payload));
      last_taken = SeekEntry{o.position, info.first_position, at};
      if (!QDB_TRY(take(rec))) {
        leave_hint();
        return {};
      }
    }
    if (past_appended) break;
  }
  leave_hint();
  return {};
}

// Appends up to limit whole commits after the cursor to out, keeping what is there. The cursor's
// own commit is skipped whatever its index is.
Result<> ChangeStream::read_records(const ChangeId& cursor, std::uint64_t limit,
                                    std::vector<StreamRecord>& out) const {
  if (limit == 0) return {};
  const std::size_t goal = out.size() + limit;
  return walk(cursor, [&](StreamRecord& rec) -> Result<bool> {
    if (rec.position > cursor.position) out.push_back(std::move(rec));
    return out.size() < goal;
  });
}

Result<> ChangeStream::read_events(const ChangeId& cursor, std::uint64_t limit, std::vector<ChangeEvent>& out,
                                   const EventContext& ctx) const {
  if (limit == 0) return {};
  const std::size_t goal = out.size() + limit;
  return walk(cursor, [&](StreamRecord& rec) -> Result<bool> {
    std::vector<ChangeEvent> events = build_commit_events(ctx, epoch_, rec.position, rec.mutations);
    for (ChangeEvent& e : events) {
      // For a cursor at position 42, index 3, this lets through the events of 42 from index 4 and
      // all later commits. With kWholeCommit as index it begins at the next commit.
      const bool after = rec.position > cursor.position ||
                         (cursor.index != kWholeCommit && e.index > cursor.index);
      if (!after) continue;
      out.push_back(std::move(e));
      // The limit counts events, so a read may stop inside a commit. The id of the last event then
      // serves as the cursor for the rest.
      if (out.size() >= goal) return false;
    }
    return true;
  });
}

}  // namespace qdb
