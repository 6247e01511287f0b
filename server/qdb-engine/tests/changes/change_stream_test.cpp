/*
 * Drives a change stream over a fault-injecting file system and checks what readers, crashes and
 * retention do to its records. The fixture plays the part of the log: a test enqueues commits,
 * advances the shared watermark to say the log holds them, then flushes so that the stream's
 * segment files catch up. Reads go through change ids of epoch, position and event index, and a
 * cursor names the last thing already seen. The recovery tests shut a stream down, scan its
 * segments, rebuild the missing commits and hand both to recover with a fresh watermark.
 */
#include "changes/change_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

const std::string kDir = "/db/stream";

// Wall time stands still at 1,700,000,000 seconds after the epoch, so commit ages computed from it
// are exact and do not depend on how fast the test runs.
class FixedWallClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return wall.load(); }
  std::uint64_t mono_nanos() const override { return 0; }
  std::atomic<std::uint64_t> wall{1'700'000'000'000'000'000ULL};
};

// A commit creating node `n` with `events` property writes.
std::vector<Mutation> create_node(std::uint64_t n, int writes = 1) {
  // The creation comes first and each write uses its own key, so create_node(7, 3) gives four
  // mutations: the node, then keys 0, 1 and 2 holding 0, 1 and 2.
  std::vector<Mutation> ms = {Mutation(Mutation::CreateNode{NodeId(n)})};
  for (int i = 0; i < writes; ++i) {
    ms.push_back(Mutation(Mutation::SetNodeProp{NodeId(n), PropKeyId(static_cast<std::uint32_t>(i)), Value::integer(i)}));
  }
  return ms;
}

CommitCapture capture_at(std::uint64_t ms) {
  CommitCapture c;
  c.commit_ms = ms;
  return c;
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  // Both the watermark and the stream start at last_lsn, so the next commit to enqueue is last_lsn
  // + 1. The call replaces watermark_, and a stream made earlier keeps the old one; commit()
  // therefore serves the newest stream.
  Result<std::shared_ptr<ChangeStream>> create(std::uint64_t last_lsn, StreamOptions options = {}) {
    watermark_ = std::make_shared<DurabilityWatermark>(nullptr, last_lsn);
    return ChangeStream::create(fs_, kDir, options, settings_, watermark_, last_lsn, "films");
  }
  // Commits from..to, each made durable by the "log", then flushed.
  void commit(ChangeStream& s, std::uint64_t from, std::uint64_t to, int writes = 1, std::uint64_t ms = 1) {
    for (std::uint64_t lsn = from; lsn <= to; ++lsn) s.enqueue(lsn, create_node(lsn, writes), capture_at(ms));
    // The watermark has to reach `to` before the flush, because the stream holds back commits that
    // the log has not made durable.
    watermark_->advance(to);
    // A failed ASSERT returns from this helper alone; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(s.flush(to));
  }
  // Reads the commits after `from` and keeps just their positions. EXPECT is used because ASSERT
  // cannot return from a function that yields a value, so a failed read is recorded as a test
  // failure and the positions gathered so far come back.
  std::vector<std::uint64_t> positions(const ChangeStream& s, ChangeId from, std::uint64_t limit = 1000) {
    std::vector<StreamRecord> out;
    EXPECT_TRUE(s.read_records(from, limit, out));
    std::vector<std::uint64_t> ps;
    for (const StreamRecord& r : out) ps.push_back(r.position);
    return ps;
  }

  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::shared_ptr<DurabilityWatermark> watermark_;
  FixedWallClock clock_;
  // The settings carry a plain pointer to clock_. The fixture is destroyed after the locals of a
  // test body, so the clock outlives the streams those locals hold.
  StreamSettings settings_ = [this] {
    StreamSettings s;
    s.clock = &clock_;
    return s;
  }();
};

TEST_F(ChangeStreamTest, ANewHistoryReplacesTheOldOne) {
  auto old = create(3);
  ASSERT_TRUE(old);
  commit(**old, 4, 5);
  const std::uint64_t old_epoch = (*old)->epoch();
  (*old)->shutdown();
  // The directory still holds commits 4 and 5 of the first stream, which is shut down by now so
  // that two writers do not share the files.
  auto s = create(9);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_NE((*s)->epoch(), old_epoch);
  // A segment is named by its first position: with 9 as the last commit, the new one starts at 10
  // and the older files are gone.
  EXPECT_EQ(list_stream_segments(*fs_, kDir).value(), (std::vector<std::uint64_t>{10}));
  const StreamStatus st = (*s)->status();
  EXPECT_EQ(st.state, "running");
  // An empty stream has earliest equal to current, and both mean "after all of commit 9", the
  // place where the first new record will follow.
  EXPECT_EQ(st.earliest, (ChangeId{st.epoch, 9, kWholeCommit}));
  EXPECT_EQ(st.current, (ChangeId{st.epoch, 9, kWholeCommit}));
  EXPECT_EQ(read_stream_meta(*fs_, kDir).value()->state, StreamState::On);
  std::vector<StreamRecord> out;
  // Position 9 would be a good cursor in the new stream, so the epoch alone causes the refusal.
  EXPECT_EQ((*s)->read_records(ChangeId{old_epoch, 9, kWholeCommit}, 10, out).error().stream_kind(),
            StreamErrorKind::EpochMismatch);
}

TEST_F(ChangeStreamTest, CursorsFollowPositionThenIndex) {
  auto s = create(0);
  ASSERT_TRUE(s);
  commit(**s, 1, 3, 2);  // each commit: node.created only (its writes fold into it)
  ChangeStream& st = **s;
  const std::uint64_t e = st.epoch();
  EXPECT_EQ(positions(st, ChangeId{e, 0, kWholeCommit}), (std::vector<std::uint64_t>{1, 2, 3}));
  // Commit 2 folds into a single event with index 0, so a cursor on that event leaves commit 3 as
  // the next record.
  EXPECT_EQ(positions(st, ChangeId{e, 2, 0}), (std::vector<std::uint64_t>{3}));
  // A position past the end reads as empty, not as an error.
  EXPECT_EQ(positions(st, ChangeId{e, 7, 0}), std::vector<std::uint64_t>{});
  // A commit with three events, read one at a time.
  std::vector<Mutation> three = {Mutation(Mutation::CreateNode{NodeId(10)}), Mutation(Mutation::CreateNode{NodeId(11)}),
                                 Mutation(Mutation::CreateNode{NodeId(12)})};
  st.enqueue(4, three, std::nullopt);
  watermark_->advance(4);
  ASSERT_TRUE(st.flush(4));
  ChangeId cursor{e, 3, kWholeCommit};
  // Each pass asks for one event and takes its id as the next cursor: after {3, whole commit} come
  // {4, 0}, {4, 1} and {4, 2}. The commit is thus split over three reads without loss or repeat.
  for (const char* want : {"10", "11", "12"}) {
    std::vector<ChangeEvent> out;
    ASSERT_TRUE(st.read_events(cursor, 1, out, empty_event_context()));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0].event.as_map().find("elementId"), Value::string(want));
    cursor = *parse_change_id(out[0].change_id);
  }
  EXPECT_EQ(cursor, (ChangeId{e, 4, 2}));
  std::vector<ChangeEvent> none;
  // kWholeCommit stands after every event of its position, so nothing of commit 4 is left to read.
  ASSERT_TRUE(st.read_events(ChangeId{e, 4, kWholeCommit}, 10, none, empty_event_context()));
  EXPECT_TRUE(none.empty());
}

// Walks leave hints where they stopped; readers that go on from there, from
// before it, or across segments still see each record once and in order.
TEST_F(ChangeStreamTest, ReadersGoingOnFromAHintSeeEveryRecordOnce) {
  // Small segments make the 300 commits spread over several files, so the readers below have to
  // cross from one to the next.
  settings_.segment_bytes = 4000;
  auto s = create(0);
  ASSERT_TRUE(s);
  ChangeStream& st = **s;
  commit(st, 1, 300, 3);
  ASSERT_GE(list_stream_segments(*fs_, kDir).value().size(), 3u);
  const std::uint64_t e = st.epoch();
  std::vector<std::uint64_t> all(300);
  for (std::uint64_t i = 0; i < 300; ++i) all[i] = i + 1;
  // Two readers taking turns, in batches that end mid-segment.
  std::vector<std::uint64_t> a_seen;
  std::vector<std::uint64_t> b_seen;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Steps of 7 and 13 make the readers stop at different records. The first needs 43 reads to
  // reach 300 and the second 24, so for the last rounds the second reads at the end while the
  // first is still moving.
  while (a < 300 || b < 300) {
    for (std::uint64_t p : positions(st, ChangeId{e, a, kWholeCommit}, 7)) a_seen.push_back(p);
    if (!a_seen.empty()) a = a_seen.back();
    for (std::uint64_t p : positions(st, ChangeId{e, b, kWholeCommit}, 13)) b_seen.push_back(p);
    if (!b_seen.empty()) b = b_seen.back();
  }
  EXPECT_EQ(a_seen, all);
  EXPECT_EQ(b_seen, all);
  // From before every hint, from a hint's own record, and past the end.
  EXPECT_EQ(positions(st, ChangeId{e, 0, kWholeCommit}, 3), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(positions(st, ChangeId{e, 150, kWholeCommit}, 2), (std::vector<std::uint64_t>{151, 152}));
  EXPECT_EQ(positions(st, ChangeId{e, 151, kWholeCommit}, 2), (std::vector<std::uint64_t>{152, 153}));
  EXPECT_EQ(positions(st, ChangeId{e, 40, kWholeCommit}, 1), (std::vector<std::uint64_t>{41}));
  EXPECT_EQ(positions(st, ChangeId{e, 300, kWholeCommit}), std::vector<std::uint64_t>{});
  // Records appended after a hint at the end are read from it.
  commit(st, 301, 305, 3);
  EXPECT_EQ(positions(st, ChangeId{e, 300, kWholeCommit}), (std::vector<std::uint64_t>{301, 302, 303, 304, 305}));
}

TEST_F(ChangeStreamTest, RecordsWaitForTheLogAndSyncOnTheInterval) {
  // With a minute between syncs, none falls due while the test runs, which keeps "appended" and
  // "durable" apart long enough to check both.
  settings_.sync_interval = 60s;
  auto s = create(0);
  ASSERT_TRUE(s);
  ChangeStream& st = **s;
  st.enqueue(1, create_node(1), capture_at(1));
  // Commit 1 is queued but the watermark is still 0, so the wait runs out and nothing is readable.
  EXPECT_FALSE(st.wait_past(0, 50ms));  // not durable in the log yet
  EXPECT_TRUE(positions(st, ChangeId{st.epoch(), 0, kWholeCommit}).empty());
  watermark_->advance(1);
  // Appending happens on another thread, so the test polls for up to about one second instead of
  // expecting the record right after advance().
  for (int i = 0; i < 500 && st.last_appended() < 1; ++i) std::this_thread::sleep_for(2ms);
  // Readable at once, durable only at the next sync (the interval is long).
  EXPECT_EQ(positions(st, ChangeId{st.epoch(), 0, kWholeCommit}), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(st.durable_position(), 0u);
  // The commit has left the queue once it is appended, even though it is not yet synced.
  EXPECT_EQ(st.backlog_bytes(0), 0u);
  ASSERT_TRUE(st.flush(1));
  EXPECT_EQ(st.durable_position(), 1u);
  EXPECT_TRUE(st.wait_past(0, 0ms));
  // Queued commits the log never makes durable are left out at stop.
  st.enqueue(2, create_node(2, 3), capture_at(1));
  // The four counted here are the node's creation and its three property writes, 256 bytes in all.
  EXPECT_EQ(st.backlog_bytes(1), 48u * 4 + 64);
  st.shutdown();
  EXPECT_EQ(st.status().state, "stopped");
  EXPECT_EQ(st.durable_position(), 1u);
  EXPECT_EQ(st.last_appended(), 1u);
  // A stopped stream drops commits and waits sleep their slice out.
  st.enqueue(3, create_node(3), std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(st.wait_past(1, 30ms));
  // The bound is a little under the 30 ms asked for, to leave room for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
}

TEST_F(ChangeStreamTest, FailuresStopTheStreamNotTheCommits) {
  struct Case {
    std::string what;
    std::uint64_t max_lag;
    int writes;
    bool write_fault;
    std::string error;
  };
  // By the sizes used for the backlog above, 20 writes make 21 mutations and 48 * 21 + 64 = 1072
  // bytes, just over the limit of 1000. The second case allows 64 MiB, so there the write fault is
  // what stops the stream.
  const Case cases[] = {
      {"backlog", 1000, 20, false, "the stream writer fell behind past its backlog limit"},
      {"write", 64 << 20, 1, true, "io error"},
  };
  for (const Case& c : cases) {
    fs_ = std::make_shared<FaultFileSystem>();
    settings_.max_lag_bytes = c.max_lag;
    auto s = create(0);
    ASSERT_TRUE(s) << c.what;
    // The fault is set after create(), whose own writes must succeed, and it matches segment files
    // alone, so the state file can still be changed to Interrupted.
    if (c.write_fault) fs_->add_fault(Fault::on(FsOp::Write).on_path(".seg").repeating());
    (*s)->enqueue(1, create_node(1, c.writes), std::nullopt);
    watermark_->advance(1);
    EXPECT_FALSE((*s)->flush(1)) << c.what;
    const StreamStatus st = (*s)->status();
    EXPECT_EQ(st.state, "failed") << c.what;
    ASSERT_TRUE(st.error) << c.what;
    // Just the start of the message is compared, so any detail that follows it does not matter.
    EXPECT_EQ(st.error->substr(0, c.error.size()), c.error) << c.what;
    EXPECT_EQ(read_stream_meta(*fs_, kDir).value()->state, StreamState::Interrupted) << c.what;
    (*s)->enqueue(2, create_node(2), std::nullopt);  // dropped without error
  }
}

TEST_F(ChangeStreamTest, RollsSealAndRetentionKeepsTheFloor) {
  settings_.segment_bytes = 300;
  // Retention here goes by size alone, at 1000 bytes; the age limit is left unset.
  auto s = create(0, StreamOptions{1000, std::nullopt, false});
  ASSERT_TRUE(s);
  ChangeStream& st = **s;
  // The floor has to be set before the commits, since retention already runs while they are
  // written.
  st.set_floor(3);
  commit(st, 1, 20, 4);
  std::vector<std::uint64_t> segs = list_stream_segments(*fs_, kDir).value();
  ASSERT_GE(segs.size(), 3u);
  // Segments whose last position is below the floor went; the floor's stayed.
  EXPECT_LE(segs.front(), 3u);
  // Lifting the floor removes nothing that the test relies on by itself; the next 20 commits give
  // retention its chance to drop the old segments.
  st.set_floor(kNoFloor);
  commit(st, 21, 40, 4);
  segs = list_stream_segments(*fs_, kDir).value();
  EXPECT_GT(segs.front(), 3u);
  const StreamStatus status = st.status();
  EXPECT_LE(status.bytes, 1000u + 400u);
  // A cursor names what has been seen, so the earliest one is a step before the first kept record:
  // if the oldest segment starts at 30, it is 29.
  EXPECT_EQ(status.earliest.position, segs.front() - 1);
  std::vector<StreamRecord> out;
  // One step further back, the reader would next need position segs.front() - 1, which went with
  // its segment. The stream has to report that instead of skipping ahead silently.
  const auto expired = st.read_records(ChangeId{st.epoch(), segs.front() - 2, kWholeCommit}, 1, out);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().stream_kind(), StreamErrorKind::CursorExpired);
  EXPECT_EQ(positions(st, status.earliest, 1), (std::vector<std::uint64_t>{segs.front()}));
  // Sealed segments carry footers: every one but the tail scans sealed.
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    EXPECT_TRUE(scan_stream_segment(*fs_, path_join(kDir, segment_file_name(segs[i])), st.epoch(), true, false)->sealed);
  }
}

TEST_F(ChangeStreamTest, RetentionByAgeSkipsRecoveredCommits) {
  settings_.segment_bytes = 200;
  auto s = create(0, StreamOptions{std::nullopt, std::pair<std::uint64_t, std::uint32_t>(60, 0), false});
  ASSERT_TRUE(s);
  // Commit times are taken from the same fixed clock that the stream uses.
  const std::uint64_t now_ms = millis_of(clock_.wall.load());
  commit(**s, 1, 4, 2, 0);                 // recovered: no time, never too old
  commit(**s, 5, 8, 2, now_ms - 120000);   // two minutes old
  commit(**s, 9, 12, 2, now_ms);
  const std::vector<std::uint64_t> segs = list_stream_segments(*fs_, kDir).value();
  ASSERT_FALSE(segs.empty());
  // Taken as a real time, 0 would be far older than any limit and the first segment would go. It
  // is still at the front, so the commits without a time were kept.
  EXPECT_EQ(segs.front(), 1u);
}

// A power cut at any moment leaves a stream that recovery continues: every
// flushed commit is there, the torn tail is cut, the missed commits come
// from the log, and appending goes on.
TEST_F(ChangeStreamTest, RecoveryAfterACrashKeepsEveryFlushedCommit) {
  settings_.segment_bytes = 400;
  // Each value lets the file system work for a different while before it dies, so the cut falls at
  // different points of writing and rolling.
  for (std::uint64_t die_after : {5u, 17u, 40u, 90u}) {
    fs_ = std::make_shared<FaultFileSystem>();
    auto s = create(0);
    ASSERT_TRUE(s);
    // These six are flushed before the failure is armed, which is why the scan below must reach at
    // least 6 in each round.
    commit(**s, 1, 6, 3);
    const StreamMeta meta{{}, (*s)->epoch(), StreamState::On};
    fs_->die_after(die_after);
    for (std::uint64_t lsn = 7; lsn <= 30; ++lsn) (*s)->enqueue(lsn, create_node(lsn, 3), std::nullopt);
    // The log holds all 30 commits even where the stream lost some, so whatever is missing can be
    // replayed.
    watermark_->advance(30);
    (void)(*s)->flush(30);
    // This is read before the crash because it is the promise to be checked: positions up to here
    // must survive.
    const std::uint64_t flushed = (*s)->durable_position();
    (*s)->shutdown();
    fs_->crash();
    const StreamScan scan = *ChangeStream::scan_segments(*fs_, kDir, meta.epoch);
    // The scan may find more than was promised, since records appended without a sync can survive
    // as well.
    ASSERT_GE(scan.last_position, std::max<std::uint64_t>(flushed, 6)) << die_after;
    std::vector<PendingCommit> replayed;
    // Replay starts right after the last record found: a scan ending at 12 replays 13 to 30, with
    // no gap and no commit twice.
    for (std::uint64_t lsn = scan.last_position + 1; lsn <= 30; ++lsn) {
      replayed.push_back(PendingCommit{create_node(lsn, 3), std::make_unique<CommitCapture>(capture_at(0)), lsn});
    }
    watermark_ = std::make_shared<DurabilityWatermark>(nullptr, 30);
    auto r = ChangeStream::recover(fs_, kDir, meta, settings_, watermark_, 30, std::move(replayed), "films");
    ASSERT_TRUE(r) << r.error().to_string();
    // Keeping the epoch means that cursors handed out before the crash still work.
    EXPECT_EQ((*r)->epoch(), meta.epoch) << die_after;
    std::vector<std::uint64_t> want;
    for (std::uint64_t p = 1; p <= 30; ++p) want.push_back(p);
    EXPECT_EQ(positions(**r, ChangeId{meta.epoch, 0, kWholeCommit}), want) << die_after;
    (*r)->enqueue(31, create_node(31), std::nullopt);
    watermark_->advance(31);
    ASSERT_TRUE((*r)->flush(31));
    EXPECT_EQ(positions(**r, ChangeId{meta.epoch, 29, kWholeCommit}), (std::vector<std::uint64_t>{30, 31}));
  }
}

// A writer killed between creating its next segment and writing the header
// leaves an empty newest file: the scan counts nothing in it, and recovery
// writes the header and goes on appending there.
TEST_F(ChangeStreamTest, AHeaderlessNewestSegmentIsContinued) {
  settings_.segment_bytes = 300;
  // Where the stream rolls, learned from a run that is left alone.
  std::uint64_t second = 0;
  {
    // The dry run writes the same commits, with the same capture, as the runs below. The second
    // segment therefore starts at the same position in each, and its file name is known in
    // advance.
    auto dry = create(0);
    ASSERT_TRUE(dry);
    commit(**dry, 1, 12, 4);
    const std::vector<std::uint64_t> segs = list_stream_segments(*fs_, kDir).value();
    ASSERT_GE(segs.size(), 2u);
    second = segs[1];
    (*dry)->shutdown();
  }
  for (const bool torn : {false, true}) {
    fs_ = std::make_shared<FaultFileSystem>();
    auto s = create(0);
    ASSERT_TRUE(s);
    const StreamMeta meta{{}, (*s)->epoch(), StreamState::On};
    // The fault names the second segment's file, so the first segment is written whole. The torn
    // round may leave part of the header behind, the other round none of it.
    Fault header = Fault::on(FsOp::Write).with_error(EIO).on_path(segment_file_name(second));
    if (torn) header.torn();
    fs_->add_fault(header);
    for (std::uint64_t lsn = 1; lsn <= 12; ++lsn) (*s)->enqueue(lsn, create_node(lsn, 4), capture_at(1));
    watermark_->advance(12);
    EXPECT_FALSE((*s)->flush(12));
    (*s)->shutdown();
    // This empties the shared pointer inside the Result, so the old stream is let go before its
    // files are scanned and recovered.
    s->reset();

    const auto scan = ChangeStream::scan_segments(*fs_, kDir, meta.epoch);
    ASSERT_TRUE(scan) << scan.error().to_string();
    EXPECT_EQ(scan->last_position, second - 1) << torn;
    std::vector<PendingCommit> replayed;
    for (std::uint64_t lsn = second; lsn <= 12; ++lsn) {
      replayed.push_back(PendingCommit{create_node(lsn, 4), std::make_unique<CommitCapture>(capture_at(1)), lsn});
    }
    watermark_ = std::make_shared<DurabilityWatermark>(nullptr, 12);
    auto r = ChangeStream::recover(fs_, kDir, meta, settings_, watermark_, 12, std::move(replayed), "films");
    ASSERT_TRUE(r) << r.error().to_string();
    commit(**r, 13, 14, 4);
    std::vector<std::uint64_t> want;
    for (std::uint64_t p = 1; p <= 14; ++p) want.push_back(p);
    // The result joins three sources: the intact first segment, the replayed commits from `second`
    // to 12, and the new commits 13 and 14.
    EXPECT_EQ(positions(**r, ChangeId{meta.epoch, 0, kWholeCommit}), want) << torn;
    (*r)->shutdown();
  }
}

TEST_F(ChangeStreamTest, RecoveryThatCannotContinueStartsANewHistory) {
  struct Case {
    std::string what;
    std::uint64_t log_last;
    std::vector<std::uint64_t> replayed;
    bool drop_footer;
  };
  // The stream holds 1 to 5 in each case. A log ending at 3 lacks 4 and 5; replaying 7 and 8
  // misses 6; replaying 6 and 7 for a log that ends at 9 misses 8 and 9. In the last case the
  // positions agree and the damaged file is the sole reason.
  const Case cases[] = {
      {"stream ahead of its log", 3, {}, false},
      {"a gap", 8, {7, 8}, false},
      {"the log ends early", 9, {6, 7}, false},
      {"a sealed segment lost its footer", 5, {}, true},
  };
  for (const Case& c : cases) {
    fs_ = std::make_shared<FaultFileSystem>();
    // At 100 bytes the five commits roll into several segments, so the first is sealed and has a
    // footer to lose; otherwise they share one.
    settings_.segment_bytes = c.drop_footer ? 100 : 64 << 20;
    auto s = create(0);
    ASSERT_TRUE(s);
    commit(**s, 1, 5);
    const StreamMeta meta{{}, (*s)->epoch(), StreamState::On};
    (*s)->shutdown();
    if (c.drop_footer) {
      const auto segs = list_stream_segments(*fs_, kDir).value();
      ASSERT_GE(segs.size(), 2u) << c.what;
      const std::string first = path_join(kDir, segment_file_name(segs[0]));
      auto f = fs_->open(first, OpenMode::Write);
      ASSERT_TRUE(f);
      ASSERT_TRUE((*f)->truncate(*(*f)->size() - 28));
    }
    std::vector<PendingCommit> replayed;
    for (std::uint64_t p : c.replayed) replayed.push_back(PendingCommit{create_node(p), nullptr, p});
    watermark_ = std::make_shared<DurabilityWatermark>(nullptr, c.log_last);
    auto r = ChangeStream::recover(fs_, kDir, meta, settings_, watermark_, c.log_last, std::move(replayed), "films");
    // Recovery still succeeds here. The sign of the lost history is the new epoch, which turns old
    // cursors away.
    ASSERT_TRUE(r) << c.what;
    EXPECT_NE((*r)->epoch(), meta.epoch) << c.what;
    EXPECT_EQ(list_stream_segments(*fs_, kDir).value(), (std::vector<std::uint64_t>{c.log_last + 1})) << c.what;
  }
}

TEST_F(ChangeStreamTest, AnnotationsKeepTheFirstBeforeValue) {
  CommitCapture c;
  c.commit_ms = 9;
  c.commit_user = "ann";
  c.label_pool = {LabelId(1), LabelId(2)};
  // Each entry gives a node, a start in label_pool and a count. {1, 0, 2} takes labels 1 and 2,
  // the second entry for node 1 is passed over, and start 5 lies outside the pool of two, so node
  // 2 gets an empty list.
  c.node_labels = {{NodeId(1), 0, 2}, {NodeId(1), 1, 1}, {NodeId(2), 5, 1}};
  c.before_values = {{OwnerKind::Node, PropKeyId(3), 1, Value::integer(1)},
                     {OwnerKind::Node, PropKeyId(3), 1, Value::integer(2)}};
  const auto with = ChangeStream::encode_commit(c, true);
  const auto without = ChangeStream::encode_commit(c, false);
  const auto ann = [](const Mutation& m) { return m.as<Mutation::Annotation>().annotation; };
  // Six captured entries shrink to four annotations: the Tx, one label list for each of the two
  // nodes, and one before value. The first value, 1, is the one from before the commit; 2 was
  // already written by it.
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(ann(with[0]), Annotation(Annotation::Tx{9, "ann", std::nullopt}));
  EXPECT_EQ(ann(with[1]), Annotation(Annotation::NodeLabels{NodeId(1), {LabelId(1), LabelId(2)}}));
  EXPECT_EQ(ann(with[2]), Annotation(Annotation::NodeLabels{NodeId(2), {}}));
  EXPECT_EQ(ann(with[3]), Annotation(Annotation::BeforeNodeProp{NodeId(1), PropKeyId(3), Value::integer(1)}));
  EXPECT_EQ(without.size(), 3u);
}

}  // namespace
}  // namespace qdb
