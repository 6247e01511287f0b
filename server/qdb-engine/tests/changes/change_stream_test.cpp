#include "changes/change_stream.h"

#include <gtest/gtest.h>

#include <atomic>

#include "golden_file.h"
#include "storage/fault_fs.h"
#include "changes/commit_events.h"

namespace qdb {
namespace {

// Moves a second on every look, so that a 30 s wait ends after 30 looks.
class TickingClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return 1'700'000'000'000'000'000ULL; }
  std::uint64_t mono_nanos() const override { return ticks_.fetch_add(1'000'000'000ULL); }

 private:
  mutable std::atomic<std::uint64_t> ticks_{0};
};

// A commit setting property 0 of node `node` to `value`, with its events.
PendingCommit set_commit(std::uint64_t lsn, std::uint64_t node, std::int64_t value, std::uint64_t commit_ms = 0) {
  std::vector<Mutation> ms = {Mutation(Mutation::SetNodeProp{NodeId(node), PropKeyId(0), Value::integer(value)}),
                              Mutation(Mutation::AddLabel{NodeId(node), LabelId(0)})};
  CommitCapture cap;
  cap.commit_ms = 5;
  CommitEvents ev = build_commit_events(EventNames{}, ms, cap);
  return PendingCommit{lsn, StreamPayload{std::move(ms), std::move(ev.commit), std::move(ev.events)}, commit_ms};
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<ChangeStream>> create(std::uint64_t last_lsn, ChangeStreamOptions options = {}) {
    return ChangeStream::create(fs_, "/db/stream", options, settings_, watermark_, last_lsn, "films");
  }
  // Commits lsn from..to, each durable in the "log" and waited for.
  void commit(ChangeStream& s, std::uint64_t from, std::uint64_t to, std::uint64_t commit_ms = 0) {
    for (std::uint64_t lsn = from; lsn <= to; ++lsn) {
      s.capture_commit(set_commit(lsn, lsn, static_cast<std::int64_t>(lsn), commit_ms));
    }
    watermark_->advance(to);
    ASSERT_TRUE(s.wait_captured(to));
  }

  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::shared_ptr<DurabilityWatermark> watermark_ = std::make_shared<DurabilityWatermark>(nullptr, 10);
  TickingClock clock_;
  StreamSettings settings_ = [this] {
    StreamSettings s;
    s.clock = &clock_;
    return s;
  }();
};

TEST_F(ChangeStreamTest, ReadsFollowTheCursorByPositionThenIndex) {
  auto s = create(10);
  ASSERT_TRUE(s) << s.error().to_string();
  commit(**s, 11, 13);
  const std::uint64_t epoch = (*s)->epoch();
  const StreamStatus st = (*s)->status();
  EXPECT_EQ(st.state, "running");
  EXPECT_EQ(st.earliest, (ChangeId{epoch, 10, kWholeCommit}));
  EXPECT_EQ(st.current, (ChangeId{epoch, 13, kWholeCommit}));

  struct Case {
    ChangeId from;
    std::uint64_t limit;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> want;
  };
  const Case cases[] = {
      {{epoch, 10, kWholeCommit}, 100, {{11, 0}, {11, 1}, {12, 0}, {12, 1}, {13, 0}, {13, 1}}},
      {{epoch, 12, 0}, 100, {{12, 1}, {13, 0}, {13, 1}}},
      {{epoch, 12, kWholeCommit}, 100, {{13, 0}, {13, 1}}},
      {{epoch, 11, 0}, 2, {{11, 1}, {12, 0}}},
      {{epoch, 13, kWholeCommit}, 100, {}},
      {{epoch, 99, 0}, 100, {}},  // beyond current: nothing, no error
  };
  for (const Case& c : cases) {
    std::vector<ChangeEvent> out;
    ASSERT_TRUE((*s)->read_events(c.from, c.limit, out));
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
    for (const ChangeEvent& e : out) {
      got.emplace_back(e.position, e.index);
      EXPECT_EQ(e.change_id, (ChangeId{epoch, e.position, e.index}.text()));
      EXPECT_EQ(e.last_in_commit, e.index == 1);
    }
    EXPECT_EQ(got, c.want) << c.from.text();
  }
  std::vector<ChangeEvent> one;
  ASSERT_TRUE((*s)->read_events({epoch, 11, 0}, 1, one));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*one[0].event.as_map().find("type"), Value::string("node.label.added"));
  EXPECT_EQ(*one[0].commit.as_map().find("commitTimeMs"), Value::integer(5));

  std::vector<StreamRecord> records;
  ASSERT_TRUE((*s)->read_records(11, 100, records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].lsn, 12u);
  EXPECT_EQ(records[0].mutations, set_commit(12, 12, 12).payload.mutations);

  std::vector<ChangeEvent> none;
  const auto other = (*s)->read_events({epoch + 1, 10, 0}, 10, none);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), EngineError::Kind::Stream);
  EXPECT_EQ(other.error().stream_kind(), StreamErrorKind::EpochMismatch);
}

// A record must not outlive its commit: nothing is captured before the log
// says the commit is durable, and the wait gives up at its limit.
TEST_F(ChangeStreamTest, CommitsWaitForTheLogAndTheCaptureWaitEnds) {
  auto s = create(10);
  ASSERT_TRUE(s);
  (*s)->capture_commit(set_commit(11, 1, 1));
  EXPECT_FALSE((*s)->wait_captured(11));  // ends on the ticking clock, not after 30 real seconds
  EXPECT_EQ((*s)->captured_lsn(), 10u);
  watermark_->advance(11);
  EXPECT_TRUE((*s)->wait_captured(11));
  EXPECT_EQ((*s)->captured_lsn(), 11u);
}

TEST_F(ChangeStreamTest, RecoveryCutsATornTailAndAppendsWhatTheStreamMissed) {
  std::uint64_t epoch = 0;
  {
    auto s = create(10);
    ASSERT_TRUE(s);
    epoch = (*s)->epoch();
    commit(**s, 11, 12);
    (*s)->stop();
  }
  // Half a record at the tail, as a crash mid-write leaves it.
  {
    auto f = fs_->open("/db/stream/" + segment_file_name(11), OpenMode::Write);
    ASSERT_TRUE(f);
    const std::uint64_t size = *(*f)->size();
    const std::uint8_t junk[7] = {200, 1, 0, 0, 13, 0, 0};
    ASSERT_TRUE((*f)->write_at(size, junk));
  }
  auto last = ChangeStream::scan_segments(*fs_, "/db/stream", epoch);
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(*last, 12u);
  auto meta = read_stream_meta(*fs_, "/db/stream");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->state, StreamState::On);
  EXPECT_EQ((*meta)->epoch, epoch);

  watermark_->advance(14);
  std::vector<PendingCommit> missed;
  missed.push_back(set_commit(13, 13, 13));
  missed.push_back(set_commit(14, 14, 14));
  auto s = ChangeStream::recover(fs_, "/db/stream", **meta, settings_, watermark_, 14, std::move(missed), "films");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ((*s)->epoch(), epoch);
  EXPECT_EQ((*s)->captured_lsn(), 14u);
  commit(**s, 15, 15);
  std::vector<StreamRecord> records;
  ASSERT_TRUE((*s)->read_records(10, 100, records));
  std::vector<std::uint64_t> lsns;
  for (const StreamRecord& r : records) lsns.push_back(r.lsn);
  EXPECT_EQ(lsns, (std::vector<std::uint64_t>{11, 12, 13, 14, 15}));
}

// A history with a hole cannot be continued: a new epoch starts after the
// log's last commit, and the old segments go.
TEST_F(ChangeStreamTest, RecoveryOverAGapStartsANewHistory) {
  StreamMeta meta;
  {
    auto s = create(10);
    ASSERT_TRUE(s);
    commit(**s, 11, 11);
    meta = StreamMeta{StreamState::On, (*s)->epoch(), 11, {}};
  }
  watermark_->advance(20);
  std::vector<PendingCommit> missed;
  missed.push_back(set_commit(13, 1, 1));  // 12 is missing
  auto s = ChangeStream::recover(fs_, "/db/stream", meta, settings_, watermark_, 13, std::move(missed), "films");
  ASSERT_TRUE(s);
  EXPECT_NE((*s)->epoch(), meta.epoch);
  EXPECT_EQ((*s)->status().earliest.position, 13u);
  std::vector<ChangeEvent> out;
  const auto old = (*s)->read_events({meta.epoch, 10, kWholeCommit}, 10, out);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().stream_kind(), StreamErrorKind::EpochMismatch);
}

TEST_F(ChangeStreamTest, RetentionDropsOldSegmentsAndOldCursorsExpire) {
  settings_.segment_bytes = 200;
  ChangeStreamOptions options;
  options.max_bytes = 600;
  auto s = create(10, options);
  ASSERT_TRUE(s);
  commit(**s, 11, 60);
  const StreamStatus st = (*s)->status();
  // Fifty commits fill far more segments than the bound keeps.
  EXPECT_LT(st.segments, 10u);
  ASSERT_GT(st.earliest.position, 10u);
  std::vector<ChangeEvent> out;
  const auto expired = (*s)->read_events({st.epoch, st.earliest.position - 1, kWholeCommit}, 10, out);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().stream_kind(), StreamErrorKind::CursorExpired);
  ASSERT_TRUE((*s)->read_events(st.earliest, 1000, out));
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().position, st.earliest.position + 1);
  EXPECT_EQ(out.back().position, 60u);
}

// Segments whose last commit is older than the retention go once a later
// segment starts; what is recent stays.
TEST_F(ChangeStreamTest, RetentionDropsSegmentsPastTheirAge) {
  settings_.segment_bytes = 200;
  ChangeStreamOptions options;
  options.retention = std::pair(std::uint64_t{60}, std::uint32_t{0});
  auto s = create(10, options);
  ASSERT_TRUE(s);
  const std::uint64_t now_ms = clock_.wall_nanos() / 1000000;
  commit(**s, 11, 30, now_ms - 120000);
  commit(**s, 31, 40, now_ms - 1000);
  const ChangeId earliest = (*s)->status().earliest;
  EXPECT_GT(earliest.position, 20u);
  EXPECT_LT(earliest.position, 31u);
  std::vector<StreamRecord> records;
  ASSERT_TRUE((*s)->read_records(earliest.position, 100, records));
  ASSERT_EQ(records.size(), 40 - earliest.position);
  EXPECT_EQ(records.front().lsn, earliest.position + 1);
}

// A failed segment write fails the stream; it drops what comes after and
// says why.
TEST_F(ChangeStreamTest, AFailedWriteFailsTheStream) {
  auto s = create(10);
  ASSERT_TRUE(s);
  fs_->add_fault(Fault::on(FsOp::Write).on_path(".seg").repeating());
  (*s)->capture_commit(set_commit(11, 1, 1));
  watermark_->advance(11);
  EXPECT_FALSE((*s)->wait_captured(11));
  const StreamStatus st = (*s)->status();
  EXPECT_EQ(st.state, "failed");
  ASSERT_TRUE(st.failure);
  EXPECT_NE(st.failure->find("io error"), std::string::npos) << *st.failure;
  auto meta = read_stream_meta(*fs_, "/db/stream");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->state, StreamState::Interrupted);
  (*s)->capture_commit(set_commit(12, 1, 2));  // dropped, no crash
  EXPECT_EQ((*s)->captured_lsn(), 10u);
}

TEST_F(ChangeStreamTest, ABacklogPastItsBudgetFailsTheStream) {
  settings_.max_lag_bytes = 1000;
  auto s = create(10);
  ASSERT_TRUE(s);
  PendingCommit big = set_commit(11, 1, 1);
  big.payload.mutations.resize(20, big.payload.mutations.front());  // 48 * 20 + 64 = 1024
  (*s)->capture_commit(std::move(big));
  const StreamStatus st = (*s)->status();
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.failure, "the stream writer fell behind past its backlog limit");
}

// The stream's files as bytes: a change here breaks every stream on disk.
TEST(StreamFilesTest, ByteFormatsArePinned) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/s"));
  ASSERT_TRUE(write_stream_meta(
      fs, "/s", StreamMeta{StreamState::On, 0x1122334455667788, 42, {std::optional<std::uint64_t>(4096), {}, true}}));
  ASSERT_TRUE(write_capture_file(fs, "/s", CaptureSettings{{"Person"}, {"KNOWS"}}));
  testing::expect_golden("stream/stream.meta.bin", fs.read_file("/s/stream.meta").value_or(std::vector<std::uint8_t>{}));
  testing::expect_golden("stream/capture.bin", fs.read_file("/s/capture").value_or(std::vector<std::uint8_t>{}));

  ByteBuf segment;
  encode_segment_header(segment, 0x1122334455667788, 11);
  const PendingCommit c = set_commit(11, 3, 7, 1700000000000);
  ByteBuf payload;
  encode_stream_payload(payload, c.payload);
  std::uint8_t header[kStreamRecordHeaderBytes];
  encode_record_header(header, 11, payload);
  segment.append(header, sizeof header);
  segment.append(payload.data(), payload.size());
  testing::expect_golden("stream/segment.bin", segment);
  auto back = decode_stream_payload(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mutations, c.payload.mutations);
  EXPECT_EQ(back->events, c.payload.events);
}

TEST(StreamFilesTest, MetaAndCaptureFilesRoundTripAndRefuseDamage) {
  FaultFileSystem fs;
  ASSERT_TRUE(fs.create_dirs("/s"));
  StreamMeta m{StreamState::Interrupted, 0xABCDEF, 77, {std::optional<std::uint64_t>(1234), std::pair(60ull, 5u), true}};
  ASSERT_TRUE(write_stream_meta(fs, "/s", m));
  auto back = read_stream_meta(fs, "/s");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, m);
  EXPECT_EQ(fs.entry_kind("/s/stream.meta.tmp").value_or(EntryKind::Regular), EntryKind::Missing);

  CaptureSettings c{{"Person", "Film"}, {"ACTED_IN"}};
  EXPECT_EQ(read_capture_file(fs, "/s").value_or(c), CaptureSettings{});  // missing: empty
  ASSERT_TRUE(write_capture_file(fs, "/s", c));
  EXPECT_EQ(read_capture_file(fs, "/s").value_or(CaptureSettings{}), c);

  // Byte 12 is the state; flipping it breaks the checksum, and so on.
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    std::string_view error;
  };
  const Case cases[] = {{0, 'X', "has an invalid header"},
                        {8, 9, "has an unsupported version"},
                        {12, 7, "checksum mismatch"},
                        {30, 1, "checksum mismatch"}};
  for (const Case& cs : cases) {
    ASSERT_TRUE(write_stream_meta(fs, "/s", m));
    auto f = fs.open("/s/stream.meta", OpenMode::Write);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write_at(cs.offset, std::span(&cs.value, 1)));
    const auto r = read_stream_meta(fs, "/s");
    ASSERT_FALSE(r) << cs.offset;
    EXPECT_NE(r.error().text().find(cs.error), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace qdb
