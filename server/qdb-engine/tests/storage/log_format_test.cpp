// The commit log's byte formats: checksums, names, the payload decoder, the
// version rules, the segment header and the small marker files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "codec_samples.h"
#include "golden_file.h"
#include "log_test_util.h"
#include "storage/log_format.h"
#include "storage/log_scan.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::set_node;

// The view shares the string's memory and carries its length, so no terminating NUL is counted.
// The string must outlive the span, which holds for the literals passed in below.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Appends the low n bytes of v, least significant first: put_le(b, 5, 4) adds 05 00 00 00. Keep n
// at 8 or less, since a shift by 64 bits is undefined.
void put_le(std::vector<std::uint8_t>& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A payload built by hand: LSN, count, then the records as given.
struct Rec {
  // The record's body, normally one encoded mutation. Its real size and hash go into the header
  // unless the two fields below override them.
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint32_t> len = std::nullopt;       // the header's length when it lies
  std::optional<std::uint64_t> checksum = std::nullopt;  // the header's checksum when it lies
};
// Lays out 12 bytes of metadata (8 for the LSN, 4 for the count), then for each record a 12-byte
// header (4 for the length, 8 for the checksum) and its body. The count is written as given and
// not taken from recs, so a case can claim records that are not there.
std::vector<std::uint8_t> payload(std::uint64_t lsn, std::uint32_t count, const std::vector<Rec>& recs) {
  std::vector<std::uint8_t> p;
  put_le(p, lsn, 8);
  put_le(p, count, 4);
  for (const Rec& r : recs) {
    put_le(p, r.len.value_or(static_cast<std::uint32_t>(r.bytes.size())), 4);
    // The checksum covers the record's body alone, so a false length leaves it valid.
    put_le(p, r.checksum.value_or(fnv1a64(r.bytes)), 8);
    p.insert(p.end(), r.bytes.begin(), r.bytes.end());
  }
  return p;
}
std::vector<std::uint8_t> encoded(const Mutation& m) {
  ByteBuf b;
  encode_mutation(b, m);
  return b.to_vector();
}

TEST(LogFormat, KnownChecksumVectors) {
  EXPECT_EQ(fnv1a64(bytes_of("abc")), 0xE71FA2190541574BULL);
  // Hashing no bytes leaves the FNV-1a 64-bit offset basis, the value the hash starts from.
  EXPECT_EQ(fnv1a64({}), 0xCBF29CE484222325ULL);
  EXPECT_EQ(length_checksum(12), 0xE6658E28DA08A583ULL);
  // Any flipped bit of the length changes its checksum.
  for (int bit = 0; bit < 32; ++bit) EXPECT_NE(length_checksum(12u ^ (1u << bit)), length_checksum(12)) << bit;
}

TEST(LogFormat, FileNames) {
  struct Case {
    std::string_view name;
    // The id expected from parse_sealed_segment_name. It stays empty for the .compact and .old
    // names, which are log files but not sealed segments.
    std::optional<std::uint64_t> sealed;
    bool log_file;
  };
  // A sealed name has exactly 20 digits, the width of 2^64 - 1. The width alone does not rule out
  // overflow, so the largest id and a larger 20-digit number are both here. The sign and the space
  // matter because lenient number parsers accept them.
  const Case cases[] = {
      {"wal-00000000000000000007.seg", 7, true},
      {"wal-18446744073709551615.seg", UINT64_MAX, true},
      {"wal-99999999999999999999.seg", std::nullopt, false},  // above 2^64 - 1
      {"wal-7.seg", std::nullopt, false},
      {"wal-000000000000000000007.seg", std::nullopt, false},  // 21 digits
      {"wal-0000000000000000000+7.seg", std::nullopt, false},
      {"wal-0000000000000000000 7.seg", std::nullopt, false},
      {"wal-00000000000000000007.seg.compact", std::nullopt, true},
      {"wal-00000000000000000007.seg.old", std::nullopt, true},
      {"wal-00000000000000000007.seg.bak", std::nullopt, false},
      {"wal.log", std::nullopt, true},
      {"wal.floor", std::nullopt, true},
      {"wal.floor.tmp", std::nullopt, true},
      {"wal.reset", std::nullopt, true},
      {"wal.reset.tmp", std::nullopt, true},
      {"snapshot.qdb", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_sealed_segment_name(c.name), c.sealed) << c.name;
    EXPECT_EQ(is_commit_log_file(c.name), c.log_file) << c.name;
  }
  EXPECT_EQ(sealed_segment_name(7), "wal-00000000000000000007.seg");
  // The suffix gives the kind and the name before it the segment id, so one parse tells recovery
  // which segment the artifact belongs to.
  auto a = parse_compaction_artifact("wal-00000000000000000007.seg.compact");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->segment_id, 7u);
  EXPECT_EQ(a->kind, ArtifactKind::Compact);
}

TEST(LogFormat, PayloadDecoding) {
  const auto m = encoded(set_node(1, 2, Value::integer(3)));
  // The damaged bodies below go through payload(), which computes a fresh length and checksum for
  // them. They therefore pass the record checks and fail in the mutation decoder, which is the
  // error wanted.
  auto short_by_one = m;
  short_by_one.pop_back();  // its value runs past the record
  auto with_extra = m;
  with_extra.push_back(0);  // the mutation ends before the record does
  struct Case {
    const char* what;
    std::vector<std::uint8_t> payload;
    const char* error;  // nullptr: decodes
  };
  // Several cases are sized to get past one check and fail the next. A record needs at least 13
  // bytes, a 12-byte header and one byte of body, so 24 bytes leave 12 after the metadata and a
  // count of 1 is refused. The empty record gets a spare byte for the same reason: 13 bytes
  // remain, the count passes, and its zero length is what fails. In the short header case, 10
  // bytes remain where the second header needs 12.
  std::vector<Case> cases = {
      {"no records", payload(5, 0, {}), nullptr},
      {"count 0 and a byte more", [] { auto p = payload(5, 0, {}); p.push_back(0); return p; }(),
       "trailing bytes after transaction mutations"},
      {"too short for its metadata", std::vector<std::uint8_t>(11), "transaction payload metadata is truncated"},
      {"LSN zero", payload(0, 0, {}), "transaction frame has reserved LSN zero"},
      {"24 bytes claiming 1 record", [] { auto p = payload(5, 1, {}); p.resize(24); return p; }(),
       "mutation count exceeds transaction payload"},
      {"a huge count", [] { auto p = payload(5, 0xFFFFFFFF, {}); p.resize(40); return p; }(),
       "mutation count exceeds transaction payload"},
      {"header cut short", [&] { auto p = payload(5, 2, {{m}}); p.resize(p.size() + 10); return p; }(),
       "mutation record header is truncated"},
      {"empty record", [&] { auto p = payload(5, 1, {{{}, 0, std::nullopt}}); p.push_back(0); return p; }(),
       "empty mutation record"},
      {"record longer than the payload", payload(5, 1, {{m, 100, std::nullopt}}), "mutation record is truncated"},
      {"record checksum", payload(5, 1, {{m, std::nullopt, 1}}), "mutation record checksum mismatch"},
      {"mutation ends before its record", payload(5, 1, {{with_extra}}), "trailing bytes in encoded mutation"},
      {"mutation runs out", payload(5, 1, {{short_by_one}}), "unexpected end of buffer"},
      {"unknown opcode", payload(5, 1, {{{0xEE}}}),
       "unknown mutation opcode 238: written by a newer Quarvel DB release, or damaged"},
      {"two good records", payload(5, 2, {{m}, {m}}), nullptr},
  };
  for (const Case& c : cases) {
    // The arguments after the payload are the segment id, the payload's offset in the file, and
    // the frame's length and payload checksums. 11 and 22 match nothing, yet good payloads decode:
    // the decoder passes these two on without verifying them.
    auto f = decode_transaction_payload(c.payload, 3, 1000, 11, 22);
    DecodedFrame checked;
    // The checking variant takes no segment id, as it builds no locations. It must accept and
    // refuse the same payloads, with the same message.
    auto r = check_transaction_payload_into(checked, c.payload, 1000, 11, 22);
    if (c.error == nullptr) {
      ASSERT_TRUE(f) << c.what << ": " << f.error().to_string();
      ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(f) << c.what;
      EXPECT_EQ(f.error().to_string(), EngineError::corrupt(c.error).to_string()) << c.what;
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().to_string(), f.error().to_string()) << c.what;
    }
  }
  // Locations point at the encoded bytes, Set records are counted with
  // their headers, and the checksums as read are carried along.
  auto f = decode_transaction_payload(payload(5, 2, {{m}, {encoded(testing::create_node(9))}}), 3, 1000, 11, 22);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->lsn, 5u);
  EXPECT_EQ(f->length_checksum, 11u);
  EXPECT_EQ(f->payload_checksum, 22u);
  ASSERT_EQ(f->records.size(), 2u);
  // The offset is that of the record's body, not its header: 1000 for the payload's start, 12 for
  // the metadata and 12 for the record's header.
  EXPECT_EQ(f->records[0].loc, (MutationLoc{3, 1000 + 24, static_cast<std::uint32_t>(m.size()), fnv1a64(m)}));
  // The second body starts after the first one and another 12-byte header.
  EXPECT_EQ(f->records[1].loc.offset, 1000 + 24 + m.size() + 12);
  // The first record is the Set. The CreateNode after it adds nothing to this sum.
  EXPECT_EQ(f->set_record_bytes, m.size() + 12);
}

// A payload checked without keeping its records answers as its decoding
// does, whatever the record: the common element shapes, which the check
// reads in place, and the rest, damaged or cut at any byte.
TEST(LogScan, CheckedPayloadsAnswerAsDecodedOnes) {
  const std::uint8_t raw[] = {1, 2};
  const std::vector<Mutation> samples = {
      testing::create_node(0),
      testing::create_node(1ULL << 40),
      Mutation(Mutation::AddLabel{NodeId(7), LabelId(300)}),
      Mutation(Mutation::RemoveLabel{NodeId(7), LabelId(3)}),
      Mutation(Mutation::CreateRel{RelId(5), RelTypeId(2), NodeId(1), NodeId(200000)}),
      set_node(1, 2, Value()),
      set_node(1, 2, Value::boolean(true)),
      set_node(3, 70000, Value::integer(-1234567)),
      set_node(3, 4, Value::float64(2.5)),
      set_node(3, 4, Value::string("caf\xc3\xa9")),
      set_node(3, 4, Value::string("")),
      set_node(3, 4, Value::bytes(raw)),
      set_node(3, 4, Value::list({Value::integer(1)})),
      testing::set_rel(9, 1, Value::string("x")),
      testing::set_rel(9, 1, Value::integer(5)),
      Mutation(Mutation::RemoveNodeProp{NodeId(3), PropKeyId(4)}),
  };
  // 0x7F and 0x80 lie on either side of the top bit, and 0xC3 opens a two-byte UTF-8 sequence, so
  // it can make a string's text invalid.
  const std::uint8_t kBytes[] = {0x00, 0x01, 0x02, 0x04, 0x7F, 0x80, 0xC3, 0xFF};
  // Wraps the damaged record in a payload with a matching length and checksum, so the damage
  // reaches the mutation decoder. A failed ASSERT leaves just this lambda, and the sweep goes on
  // with the next record.
  const auto compare = [&](const std::vector<std::uint8_t>& record, const std::string& what) {
    const auto p = payload(5, 1, {{record}});
    auto decoded = decode_transaction_payload(p, 3, 1000, 11, 22);
    DecodedFrame f;
    auto checked = check_transaction_payload_into(f, p, 1000, 11, 22);
    // The test asks for agreement, not for failure: a changed byte may still give a valid
    // mutation, and then both must accept it.
    ASSERT_EQ(checked.has_value(), decoded.has_value()) << what;
    if (!decoded) {
      EXPECT_EQ(checked.error().to_string(), decoded.error().to_string()) << what;
      return;
    }
    EXPECT_EQ(f.set_record_bytes, decoded->set_record_bytes) << what;
    EXPECT_EQ(f.lsn, 5u) << what;
    // The check keeps no records, so the Set byte total compared above has to be counted on the
    // way through.
    EXPECT_TRUE(f.records.empty()) << what;
  };
  for (std::size_t s = 0; s < samples.size(); ++s) {
    const auto e = encoded(samples[s]);
    // Starts at 1 because an empty record is refused before its mutation is read. The last round
    // is the whole, undamaged encoding.
    for (std::size_t n = 1; n <= e.size(); ++n) {
      compare(std::vector<std::uint8_t>(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(n)),
              fmt::format("sample {} cut to {} bytes", s, n));
    }
    for (std::size_t i = 0; i < e.size(); ++i) {
      for (std::uint8_t b : kBytes) {
        auto d = e;
        d[i] = b;
        compare(d, fmt::format("sample {} with byte {} set to {}", s, i, b));
      }
    }
    for (std::uint8_t b : kBytes) {
      auto d = e;
      d.push_back(b);
      compare(d, fmt::format("sample {} and a byte {}", s, b));
    }
  }
}

TEST(LogFormat, FrameVersions) {
  DecimalVal d{12345, 2};
  struct Case {
    Mutation m;
    std::uint32_t version;
  };
  // The version is the lowest format that can hold the mutation. What it carries counts as well as
  // its kind: a spatial point inside a list needs 3, and a type name mentioning DECIMAL needs 5
  // where INTEGER needs 4.
  const Case cases[] = {
      {testing::create_node(1), 2},
      {set_node(1, 1, Value::string("x")), 2},
      {Mutation(Mutation::CreateSpatialIndex{"s", LabelId(1), PropKeyId(2)}), 3},
      {Mutation(Mutation::DropSpatialIndex{"s"}), 3},
      {set_node(1, 1, Value::list({Value::integer(1), testing::spatial_point(1, 2)})), 3},
      {testing::set_rel(1, 1, testing::spatial_point(1, 2)), 3},
      {Mutation(Mutation::CreateRelIndex{RelTypeId(1), PropKeyId(2)}), 4},
      {Mutation(Mutation::DropPropertyTypeConstraint{true, 1, PropKeyId(2)}), 4},
      {Mutation(Mutation::CreatePropertyTypeConstraint{false, 1, PropKeyId(2), "INTEGER"}), 4},
      {Mutation(Mutation::CreatePropertyTypeConstraint{false, 1, PropKeyId(2), "LIST<DECIMAL>"}), 5},
      {set_node(1, 1, Value::decimal(d)), 5},
      {testing::set_rel(1, 1, Value::list({Value::decimal(d)})), 5},
      {Mutation(Mutation::PutRow{1, {1}, {2}}), 6},
      {Mutation(Mutation::DropTableType{1}), 6},
      {set_node(1, 1, testing::table_define(testing::sample_schema())), 6},
  };
  for (const Case& c : cases) {
    // The second argument is a lower bound. With 2 the mutation's own need shows; with 6, on the
    // next line, the result stays at 6.
    EXPECT_EQ(frame_format_version(std::span(&c.m, 1), 2), c.version) << c.m.index();
    EXPECT_EQ(frame_format_version(std::span(&c.m, 1), 6), 6u);
  }
  // These need 3, 4 and 2, so the highest sits in the middle. Taking the first or last mutation's
  // version would not give 4.
  const std::vector<Mutation> mixed = {cases[2].m, cases[6].m, cases[0].m};
  EXPECT_EQ(frame_format_version(mixed, 3), 4u);
}

TEST(LogFormat, SegmentHeaders) {
  auto fs = std::make_shared<FaultFileSystem>();
  ASSERT_TRUE(fs->create_dir("/d"));
  const std::string p = "/d/wal-00000000000000000004.seg";
  // Each call replaces the file at p, then reads its header back while expecting the given id.
  auto check = [&](std::vector<std::uint8_t> bytes, std::uint64_t id) {
    testing::put_file(*fs, p, bytes);
    auto f = *fs->open(p, OpenMode::Read);
    return read_segment_header(*f, id, p);
  };
  // Version 5, segment id 4. The header is 20 bytes long, so the 19 used below are one short.
  const auto good = encode_segment_header(5, 4);
  EXPECT_EQ(*check({good.begin(), good.end()}, 4), 5u);
  EXPECT_EQ(check({good.begin(), good.begin() + 19}, 4).error(), EngineError::corrupt("commit-log segment header is truncated"));
  auto bad = good;
  bad[7] = 'X';
  EXPECT_EQ(check({bad.begin(), bad.end()}, 4).error(), EngineError::corrupt("not a segmented QDB commit log: " + p));
  // The versions on either side of the range 2 to 6 that FrameVersions uses.
  for (std::uint32_t v : {1u, 7u}) {
    const auto h = encode_segment_header(v, 4);
    EXPECT_EQ(check({h.begin(), h.end()}, 4).error(),
              EngineError::corrupt(fmt::format("unsupported commit-log version {} in {}", v, p)));
  }
  // The header itself is good; the caller's expected id differs. This catches a segment file lying
  // under another segment's name.
  EXPECT_EQ(check({good.begin(), good.end()}, 5).error(),
            EngineError::corrupt("commit-log segment header id 4 does not match expected id 5: " + p));

  // wal.log: missing, short, or present with its id.
  using State = ActiveHeader::State;
  EXPECT_EQ(*read_active_header(*fs, "/d/wal.log"), (ActiveHeader{State::Missing, 0}));
  // A partial header is a state of its own and not corruption, so the caller can treat the file as
  // absent. A full-length header with damaged bytes, tested last, is an error.
  testing::put_file(*fs, "/d/wal.log", std::vector<std::uint8_t>(good.begin(), good.begin() + 10));
  EXPECT_EQ(*read_active_header(*fs, "/d/wal.log"), (ActiveHeader{State::Short, 0}));
  testing::put_file(*fs, "/d/wal.log", good);
  EXPECT_EQ(*read_active_header(*fs, "/d/wal.log"), (ActiveHeader{State::Present, 4}));
  testing::put_file(*fs, "/d/wal.log", bad);
  EXPECT_EQ(read_active_header(*fs, "/d/wal.log").error(),
            EngineError::corrupt("active commit log /d/wal.log is not a segmented QDB commit log"));
}

TEST(LogFormat, FloorFile) {
  EXPECT_EQ(*parse_floor(encode_floor(3)), 3u);
  auto other = encode_floor(3);
  other[0] = 'X';
  const auto f = encode_floor(3);
  // A changed first byte, one byte too few and one too many: the length must match exactly, and
  // trailing bytes are not ignored.
  for (auto bytes : {std::vector<std::uint8_t>(other.begin(), other.end()), std::vector<std::uint8_t>(f.begin(), f.end() - 1),
                     [&] { std::vector<std::uint8_t> v(f.begin(), f.end()); v.push_back(0); return v; }()}) {
    EXPECT_EQ(parse_floor(bytes).error(), EngineError::corrupt("commit-log floor file is malformed"));
  }
}

// wal.end is read by every open: its bytes are pinned, and any damage or a
// wrong length is refused rather than taken for a lower end.
TEST(LogFormat, DurableEndRecord) {
  // The eight bytes of this value all differ, so a change of byte order would show in the golden
  // file.
  const auto end = encode_durable_end(0x0102030405060708ULL);
  testing::expect_golden("wal_end.bin", end);
  EXPECT_EQ(*parse_durable_end(end, "/d/wal.end"), 0x0102030405060708ULL);
  std::vector<std::vector<std::uint8_t>> bad;
  for (std::size_t i = 0; i < end.size(); ++i) {
    std::vector<std::uint8_t> v(end.begin(), end.end());
    // Flipping a bit changes the byte whatever it held; storing a fixed value could leave it as it
    // was.
    v[i] ^= 0x40;
    bad.push_back(v);
  }
  bad.emplace_back(end.begin(), end.end() - 1);
  bad.emplace_back(end.begin(), end.end());
  bad.back().push_back(0);
  for (const auto& bytes : bad) {
    EXPECT_EQ(parse_durable_end(bytes, "/d/wal.end").error(),
              EngineError::corrupt("commit-log end record /d/wal.end is malformed"));
  }
}

}  // namespace
}  // namespace qdb
