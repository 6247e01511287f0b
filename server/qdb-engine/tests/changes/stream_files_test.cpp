/*
 * Pins down the on-disk formats of the change stream: change ids as text, the metadata file, the
 * capture file and the segment files. Encoded bytes are compared with golden files where the
 * layout must not drift, and then damaged on purpose to check which error each decoder gives. The
 * helpers build one small segment with records 5, 6 and 7, and the segment tests cut, extend or
 * flip it before writing it to a fault-injecting file system and reading it back.
 */
#include "changes/stream_files.h"

#include <gtest/gtest.h>

#include "changes/change_id.h"
#include "golden_file.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

const std::string kDir = "/db/stream";

std::vector<std::uint8_t> bytes_of(const ByteBuf& b) { return b.to_vector(); }

Result<> put_file(FaultFileSystem& fs, const std::string& path, std::span<const std::uint8_t> bytes) {
  // The parent directory is created first, so a test can name any path on an empty file system.
  // Empty content is allowed and gives an empty file.
  QDB_TRY(fs.create_dirs(parent_path(path)));
  std::unique_ptr<File> f = QDB_TRY(fs.open(path, OpenMode::CreateExclusive));
  return f->write_at(0, bytes);
}

std::vector<Mutation> one_set(std::int64_t v) {
  // The annotation's time is ten times v, so position 7 carries 70. The scan test uses this rule
  // to work out the commit time it expects from the last position.
  return {Mutation(Mutation::SetNodeProp{NodeId(1), PropKeyId(0), Value::integer(v)}),
          Mutation(Mutation::Annotation{Annotation(Annotation::Tx{static_cast<std::uint64_t>(v) * 10, {}, {}})})};
}

// A segment of epoch 7 from position 5 with records 5, 6, 7, sealed when
// asked.
ByteBuf segment(bool sealed, std::uint64_t epoch = 7) {
  ByteBuf b;
  encode_segment_header(b, epoch, 5);
  for (std::uint64_t p = 5; p <= 7; ++p) encode_stream_record(b, p, one_set(static_cast<std::int64_t>(p)));
  // The footer repeats what record 7 says, position 7 and time 70, so a scan that trusts the
  // footer and one that reads each record must agree.
  if (sealed) encode_segment_footer(b, 7, 70);
  return b;
}

TEST(ChangeIdTest, TextForms) {
  struct Case {
    std::string text;
    std::optional<ChangeId> id;
  };
  // An id is 40 characters: 16 hex digits of epoch, 16 of position and 8 of index. Either letter
  // case is read, and a plus sign may open a field but not stand further inside it. The case
  // ending in a two-byte character is 40 bytes long, so it passes on length and must be refused
  // for its content.
  const Case cases[] = {
      {"00000000000000ab000000000000000500000000", ChangeId{0xab, 5, 0}},
      {"00000000000000AB0000000000000005FFFFFFFF", ChangeId{0xab, 5, kWholeCommit}},
      {"+0000000000000ab+000000000000005+0000002", ChangeId{0xab, 5, 2}},
      {std::string(39, '0'), std::nullopt},
      {std::string(41, '0'), std::nullopt},
      {"00000000000000ab00000000000000050000000-", std::nullopt},
      {"00000000000000ab0000000000000005000000\xc3\xa9", std::nullopt},
      {"00000000000000ab000000000000000500000+0+", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = parse_change_id(c.text);
    if (!c.id) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), "change stream: malformed change id");
      EXPECT_EQ(r.error().stream_kind(), StreamErrorKind::InvalidCursor);
      continue;
    }
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, *c.id) << c.text;
  }
  const ChangeId top{~std::uint64_t{0}, 0, kWholeCommit};
  // Output is in lower case although upper case is accepted, so an id read from upper-case text
  // does not print back the same.
  EXPECT_EQ(top.text(), "ffffffffffffffff0000000000000000ffffffff");
  EXPECT_EQ(*parse_change_id(top.text()), top);
  EXPECT_NE(new_stream_epoch(), new_stream_epoch());
}

TEST(StreamMetaTest, BytesStatesAndDamage) {
  StreamMeta meta{{std::uint64_t{1} << 30, std::pair<std::uint64_t, std::uint32_t>(0, 400000), true}, 0xabcdef,
                  StreamState::On};
  const std::vector<std::uint8_t> bytes = encode_stream_meta(meta);
  testing::expect_golden("stream/stream.meta.bin", bytes);
  // 0.4 ms is stored as 1 ms and reads back so.
  StreamMeta back = *decode_stream_meta(bytes);
  EXPECT_EQ(back.options.retention, (std::pair<std::uint64_t, std::uint32_t>(0, 1000000)));
  EXPECT_EQ(back.options.max_bytes, meta.options.max_bytes);
  EXPECT_EQ(back.state, StreamState::On);
  for (const StreamState s : {StreamState::Off, StreamState::On, StreamState::Interrupted}) {
    meta.state = s;
    EXPECT_EQ(decode_stream_meta(encode_stream_meta(meta))->state, s);
  }
  // None is zero on disk, and zero reads as none.
  const StreamMeta plain{{}, 1, StreamState::Off};
  EXPECT_EQ(*decode_stream_meta(encode_stream_meta(plain)), plain);

  // The file is 48 bytes: 40 bytes of fields, then their FNV-1a hash with the lowest byte first.
  // Renewing the hash after an edit lets a bad field get past the checksum to the check meant for
  // it.
  const auto with_checksum = [](std::vector<std::uint8_t> b) {
    const std::uint64_t h = fnv1a64(std::span(b).first(40));
    for (int i = 0; i < 8; ++i) b[40 + i] = static_cast<std::uint8_t>(h >> (8 * i));
    return b;
  };
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string phrase;
  };
  std::vector<Case> cases;
  cases.push_back({"47 bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1), "has an invalid header"});
  auto longer = bytes;
  longer.push_back(0);
  cases.push_back({"49 bytes", longer, "has an invalid header"});
  auto magic = bytes;
  magic[0] = 'X';
  cases.push_back({"magic", magic, "has an invalid header"});
  // Bytes 8 and 12 hold the version and the state. Damaged without a new hash they report the
  // checksum, which shows that it is tested before either field is looked at.
  for (int bit : {8 * 8, 12 * 8 + 1, 30 * 8 + 3}) {
    auto flipped = bytes;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    cases.push_back({"bit " + std::to_string(bit), flipped, "checksum mismatch"});
  }
  auto version = bytes;
  version[8] = 2;
  cases.push_back({"version", with_checksum(version), "has an unsupported version"});
  auto state = bytes;
  state[12] = 3;
  cases.push_back({"state", with_checksum(state), "has an unknown state"});
  for (const Case& c : cases) {
    const auto r = decode_stream_meta(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), "corrupt data: change stream metadata " + c.phrase) << c.what;
  }
  auto flag = bytes;
  flag[13] = 2;
  // A flag byte of 2 is neither an error nor true: it reads as false, although the original had
  // the option on.
  EXPECT_FALSE(decode_stream_meta(with_checksum(flag))->options.before_values);
}

TEST(StreamMetaTest, FilesAreReplacedWhole) {
  FaultFileSystem fs;
  // A missing file is not an error but a success without a value.
  EXPECT_EQ(read_stream_meta(fs, kDir).value(), std::nullopt);
  const StreamMeta a{{}, 1, StreamState::On};
  ASSERT_TRUE(write_stream_meta(fs, kDir, a));
  fs.add_fault(Fault::on(FsOp::Rename));
  EXPECT_FALSE(write_stream_meta(fs, kDir, StreamMeta{{}, 2, StreamState::Off}));
  // The new content reaches its final name through a rename. When that step fails the old file is
  // untouched, and it also survives the crash below because the first write was already durable.
  EXPECT_EQ(**read_stream_meta(fs, kDir), a);
  fs.crash();
  EXPECT_EQ(**read_stream_meta(fs, kDir), a);
}

TEST(CaptureFileTest, LinesAndDamage) {
  // The carriage return is dropped, the unknown X line and the bare L are skipped, and "L:" with
  // nothing after it counts as a label with an empty name.
  const std::string text = "L:Person\r\nT:KNOWS\nX:other\nL\nL:\n";
  const CaptureSet set = *decode_capture_file(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(set.captured_labels, (std::set<std::string>{"", "Person"}));
  EXPECT_EQ(set.captured_rel_types, (std::set<std::string>{"KNOWS"}));
  // Labels come out sorted and before the types, so equal sets give equal bytes whatever order
  // they were built in.
  EXPECT_EQ(encode_capture_file(CaptureSet{{"B", "A"}, {"T"}}), "L:A\nL:B\nT:T\n");
  // The byte 0xff cannot occur in valid UTF-8, so the file is refused as a whole instead of losing
  // one line.
  const std::uint8_t bad[] = {'L', ':', 0xff, '\n'};
  EXPECT_EQ(decode_capture_file(bad).error().to_string(), "io error: stream did not contain valid UTF-8");
  FaultFileSystem fs;
  EXPECT_EQ(read_capture_file(fs, kDir).value(), CaptureSet{});
  ASSERT_TRUE(write_capture_file(fs, kDir, set));
  EXPECT_EQ(read_capture_file(fs, kDir).value(), set);
}

TEST(SegmentFilesTest, NamesAndListing) {
  FaultFileSystem fs;
  for (const char* n : {"00000000000000000007.seg", "7.seg", "00000000000000000007.seg.tmp",
                        "+0000000000000000008.seg", "99999999999999999999.seg", "00000000000000000003.seg"}) {
    ASSERT_TRUE(put_file(fs, path_join(kDir, n), {}));
  }
  // Just 20 plain digits followed by .seg count. The short name, the .tmp file and the signed
  // number are passed over, and so is the row of nines, which is too large for 64 bits. The result
  // is sorted although 7 was written before 3.
  EXPECT_EQ(list_stream_segments(fs, kDir).value(), (std::vector<std::uint64_t>{3, 7}));
  EXPECT_EQ(segment_file_name(101), "00000000000000000101.seg");
  EXPECT_EQ(list_stream_segments(fs, "/missing").value(), std::vector<std::uint64_t>{});
  ASSERT_TRUE(delete_stream_segments(fs, kDir));
  EXPECT_EQ(list_stream_segments(fs, kDir).value(), std::vector<std::uint64_t>{});
}

TEST(SegmentFilesTest, GoldenSegmentReadsBack) {
  const ByteBuf sealed = segment(true);
  testing::expect_golden("stream/segment.bin", sealed);
  FaultFileSystem fs;
  ASSERT_TRUE(put_file(fs, "/s/00000000000000000005.seg", sealed));
  // No expected epoch is given, so the segment opens whatever its epoch is and reports it to the
  // caller.
  OpenedSegment seg = *open_stream_segment(fs, "/s/00000000000000000005.seg", std::nullopt);
  EXPECT_EQ(seg.epoch, 7u);
  for (std::uint64_t p = 5; p <= 7; ++p) {
    ReadOutcome o = *read_stream_record(seg.reader);
    ASSERT_EQ(o.kind, ReadOutcome::Kind::Record);
    StreamRecord rec = *decode_stream_record(o.payload);
    EXPECT_EQ(rec.position, p);
    EXPECT_EQ(rec.mutations, one_set(static_cast<std::int64_t>(p)));
  }
  EXPECT_EQ(read_stream_record(seg.reader)->kind, ReadOutcome::Kind::Footer);
  // Reading on past the footer finds no more bytes and reports Incomplete, not an error.
  EXPECT_EQ(read_stream_record(seg.reader)->kind, ReadOutcome::Kind::Incomplete);
}

// Damaged and odd segment files, as recovery meets them.
TEST(SegmentFilesTest, Fixtures) {
  const ByteBuf whole = segment(true);
  const ByteBuf open = segment(false);
  // The size up to the end of record 6 is also the offset where record 7 starts. It is measured by
  // encoding, so the cases stay right if the record format grows.
  const std::size_t end_of_6 = [&] {
    ByteBuf b;
    encode_segment_header(b, 7, 5);
    encode_stream_record(b, 5, one_set(5));
    encode_stream_record(b, 6, one_set(6));
    return b.size();
  }();
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    bool use_footer, tolerate;
    std::string error;  // empty: a summary
    bool sealed;
    std::uint64_t last, valid_end;
  };
  auto cut = [](const ByteBuf& b, std::size_t n) { return std::vector<std::uint8_t>(b.begin(), b.begin() + n); };
  std::vector<std::uint8_t> after_footer = bytes_of(whole);
  // Three stray bytes follow the footer. The scan still finds it, and valid_end stops right behind
  // it.
  after_footer.insert(after_footer.end(), {1, 2, 3});
  std::vector<std::uint8_t> oversized = cut(open, end_of_6);
  // Read with the lowest byte first, the length is 0x40000001, just over 1 GiB. It must be refused
  // as a number, before anything tries to read that much.
  const std::uint8_t huge[] = {0x01, 0x00, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0, 0};
  oversized.insert(oversized.end(), std::begin(huge), std::end(huge));
  std::vector<std::uint8_t> flipped = bytes_of(open);
  // The flipped bit lies 20 bytes into record 7, so the error must name end_of_6, the start of
  // that record.
  flipped[end_of_6 + 20] ^= 1;
  // With tolerate set, damage ends the scan at the last good record. Cutting 5 bytes from record 7
  // leaves last 6 and valid_end at end_of_6. Cutting the footer costs no record: last stays 7,
  // valid_end is the size without a footer, and the segment counts as unsealed even though the
  // footer was asked for.
  const std::vector<Case> cases = {
      {"sealed, by its footer", bytes_of(whole), true, false, "", true, 7, whole.size()},
      {"sealed, read whole", bytes_of(whole), false, false, "", true, 7, whole.size()},
      {"torn mid-record", cut(open, open.size() - 5), false, true, "", false, 6, end_of_6},
      {"torn mid-footer", cut(whole, whole.size() - 10), true, true, "", false, 7, open.size()},
      {"bytes after the footer", after_footer, true, false, "", true, 7, whole.size()},
      {"another epoch", bytes_of(segment(true, 8)), true, false, "corrupt data: stream segment belongs to another epoch",
       false, 0, 0},
      {"oversized length", oversized, false, false, "corrupt data: stream record length is implausible", false, 0, 0},
      {"oversized length tolerated", oversized, false, true, "", false, 6, end_of_6},
      {"checksum", flipped, false, false,
       "corrupt data: stream record at byte " + std::to_string(end_of_6) + " has a checksum mismatch", false, 0, 0},
      {"27 bytes", cut(open, 27), false, false, "corrupt data: stream segment /s/00000000000000000005.seg has no header",
       false, 0, 0},
      // What a writer killed before the header was written leaves: nothing yet.
      {"27 bytes tolerated", cut(open, 27), false, true, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case gets its own file system, because all of them use the same path and put_file
    // creates its file exclusively.
    FaultFileSystem fs;
    ASSERT_TRUE(put_file(fs, "/s/00000000000000000005.seg", c.bytes));
    const auto s = scan_stream_segment(fs, "/s/00000000000000000005.seg", 7, c.use_footer, c.tolerate);
    if (!c.error.empty()) {
      ASSERT_FALSE(s) << c.what;
      EXPECT_EQ(s.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(s) << c.what << ": " << s.error().to_string();
    EXPECT_EQ(s->sealed, c.sealed) << c.what;
    EXPECT_EQ(s->last_position, c.last) << c.what;
    EXPECT_EQ(s->valid_end, c.valid_end) << c.what;
    // The time follows from the last record, ten times its position, and is 0 when the segment
    // holds no record at all.
    EXPECT_EQ(s->last_commit_ms, c.last * 10) << c.what;
  }
}

TEST(SegmentFilesTest, PayloadDecodingRefusesDamage) {
  ByteBuf b;
  write_u64(b, 9);
  // The payload claims 1000 mutations with no bytes behind the count. That is refused from the
  // count alone, before any mutation is decoded.
  write_varint(b, 1000);
  EXPECT_EQ(decode_stream_record(b).error().to_string(), "corrupt data: stream record has an impossible count");
  ByteBuf t;
  write_u64(t, 9);
  write_varint(t, 0);
  // A count of zero is accepted, so the extra byte is what makes this payload fail: the decoder
  // insists on using up its whole input.
  t.push_back(0);
  EXPECT_EQ(decode_stream_record(t).error().to_string(), "corrupt data: stream record has trailing bytes");
  // Three bytes are too few for the 8-byte position that opens a payload.
  const std::uint8_t shortp[] = {1, 2, 3};
  EXPECT_FALSE(decode_stream_record(shortp));
}

}  // namespace
}  // namespace qdb
