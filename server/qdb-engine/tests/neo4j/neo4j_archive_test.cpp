// Dump containers made by the real tools: GNU tar, gzip (several members)
// and the zstd CLI with its content checksum, around stores from the test
// builder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "neo4j/archive.h"
#include "golden_file.h"
#include "neo4j_store_builder.h"
#include "storage/fs.h"
#include "temp_dir.h"

namespace qdb::neo4j {
namespace QDB_FILE_LOCAL {

// A file that cannot be opened reads as an empty vector instead of failing here, so a command that
// left no output shows up in the comparison made on its bytes.
std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed when the
// statement ends, and a shell command run next sees all the bytes.
void spit(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// The ASSERT returns from this helper only: after a failed command the test is marked as failed,
// but its caller goes on. The && chain stops at the first command that fails, while in a pipe only
// the last command's status counts. The directory is put in single quotes, so its path must not
// contain one.
void run(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && " + command + " 2>/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// One labelled node with a property, one bare node and a relationship between them. outcome()
// compares against a fresh build of this set, so the builder has to give the same bytes for the
// same graph.
Neo4jStoreSet small_stores() {
  test::Neo4jGraphDesc g;
  g.nodes = {{0, {"A"}, {test::Neo4jProperty{"name", Value::string("x")}}, false}, {1, {}, {}, false}};
  g.relationships = {{0, 1, "R", {}}};
  return test::build_neo4j_stores(g, {});
}

// The stores written as files into dir/db.
void write_stores(const testing::TempDir& dir, const Neo4jStoreSet& stores) {
  // An ofstream creates no directories, so db has to exist before the first store is written.
  std::filesystem::create_directories(dir / "db");
  for (const auto& [name, bytes] : stores) spit(dir / ("db/" + name), bytes);
}

// Gives "ok" only when the archive yields exactly the stores of small_stores(). A readable archive
// with other contents gives its store count, and a refused one gives to_string(), which puts the
// error's kind ("query error: ", "io error: ") in front of the bare text().
std::string outcome(std::vector<std::uint8_t> dump) {
  auto r = read_neo4j_archive_bytes(dump);
  if (!r) return r.error().to_string();
  return r->size() == small_stores().size() && *r == small_stores() ? "ok" : fmt::format("{} stores", r->size());
}

// The block that may precede the tar inside the compressed stream. Bytes 4 to 7 hold the metadata
// version with the high byte first, here 1; RefusesContainersAndHeaders changes byte 7 to get a
// version that is refused.
const std::vector<std::uint8_t> kMeta = {'z', 's', 't', 'd', 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0,   0,   0,   0,   0, 0, 0, 0};

// The two-member file is cut after 3000 bytes, which is no multiple of 512, so the member boundary
// falls inside a tar block. tail counts from one, so +3001 continues exactly where head stopped.
TEST(Neo4jDumpArchive, ReadsEveryContainer) {
  testing::TempDir dir;
  write_stores(dir, small_stores());
  spit(dir / "meta", kMeta);
  // The shell expands * inside db, so the entries carry plain file names without a directory.
  run(dir.path(), "cd db && tar --format=gnu -cf ../gnu.tar * && tar --format=posix -cf ../posix.tar *");
  // Two gzip members, cut in the middle of the tar stream.
  run(dir.path(), "head -c 3000 gnu.tar | gzip -c > two.gz && tail -c +3001 gnu.tar | gzip -c >> two.gz");
  run(dir.path(), "gzip -c posix.tar > posix.gz");
  // The metadata goes in front of the tar before compression, so it is part of the decompressed
  // stream. The gzip files of this test have none, and both forms must be accepted.
  run(dir.path(), "cat meta gnu.tar | zstd -q --check -c > z.dump");
  // The four-letter tag stays outside the compression: DZV1 stands before a Zstandard frame and
  // DGV1 before gzip members.
  run(dir.path(), "printf DZV1 > tz.dump && cat z.dump >> tz.dump && printf DGV1 > tg.dump && cat two.gz >> tg.dump");
  for (const char* name : {"two.gz", "posix.gz", "z.dump", "tz.dump", "tg.dump"}) {
    EXPECT_EQ(outcome(slurp(dir / name)), "ok") << name;
  }
  // The same through the file reader.
  auto fs = posix_file_system();
  auto file = fs->open(dir / "tz.dump", OpenMode::Read);
  ASSERT_TRUE(file);
  auto stores = read_neo4j_archive_file(**file);
  ASSERT_TRUE(stores) << stores.error().to_string();
  EXPECT_EQ(*stores, small_stores());
}

TEST(Neo4jDumpArchive, SelectsTopLevelStoreFiles) {
  testing::TempDir dir;
  write_stores(dir, small_stores());
  // Four decoys: a store name inside a subdirectory, an .id file, a name with no dot after
  // neostore, and an unrelated file. The result is "ok" only if all of them are left out.
  run(dir.path(), "mkdir db/sub && echo x > db/sub/neostore.x && echo x > db/neostore.nodestore.db.id && "
                  "echo x > db/neostoreX && echo x > db/other");
  // Here the shell expands ./neostore* to names that start with "./", so that prefix has to be
  // dropped before the names can match the keys of small_stores().
  run(dir.path(), "cd db && tar -cf ../a.tar ./neostore* sub other && gzip -c ../a.tar > ../a.gz");
  EXPECT_EQ(outcome(slurp(dir / "a.gz")), "ok");
}

TEST(Neo4jDumpArchive, RefusesHostileEntries) {
  testing::TempDir dir;
  write_stores(dir, small_stores());
  // tar writes a hard link entry only for the second name of a file it has already stored, so the
  // case below lists neostore before hard.
  run(dir.path(), "ln -s neostore db/link && mkfifo db/fifo && ln db/neostore db/hard && echo x > db/a:b");
  struct Case {
    const char* what;
    std::string tar;
    std::string error;
  };
  // The commands run inside db and write ../t.tar. Without -P, GNU tar would strip a leading slash
  // or a ".." prefix from the names and the archive would hold harmless paths. The transform turns
  // "other" into "x/../other", and in the absolute case "neostore" into "/neostore". The duplicate
  // comes from -r, which appends a second entry to the finished archive.
  const std::vector<Case> cases = {
      {"a symbolic link", "tar -cf ../t.tar neostore link", "unsupported archive entry (links are not allowed)"},
      {"a FIFO", "tar -cf ../t.tar neostore fifo", "unsupported archive entry (links are not allowed)"},
      {"a hard link", "tar -cf ../t.tar neostore hard", "unsupported archive entry (links are not allowed)"},
      {"a .. component", "tar -P --transform='s|^o|x/../o|' -cf ../t.tar neostore other",
       "unsafe archive path"},
      {"a colon", "tar -cf ../t.tar a:b", "unsafe archive path"},
      {"an absolute path", "tar -P --transform='s|^|/|' -cf ../t.tar neostore", "unsafe archive path"},
      {"a duplicate store", "tar -cf ../t.tar neostore && tar -rf ../t.tar neostore", "duplicate store in archive"},
  };
  // The ".." case archives this file, so it must exist before the loop runs the commands.
  run(dir.path(), "touch db/other");
  for (const Case& c : cases) {
    // Each -cf starts t.tar afresh and the redirection does the same for t.gz, so no entry of an
    // earlier case is left over.
    run(dir / "db", c.tar);
    run(dir.path(), "gzip -c t.tar > t.gz");
    EXPECT_EQ(outcome(slurp(dir / "t.gz")), "query error: Neo4j dump: " + c.error) << c.what;
  }
}

TEST(Neo4jDumpArchive, ChecksTheEndOfTheArchive) {
  const std::vector<std::uint8_t> tar = test::tar_of(small_stores());
  // Without the zero blocks: the tar ends with the last file's data.
  std::size_t end = tar.size();
  while (end > 0 && tar[end - 1] == 0) --end;
  // Rounds up to a whole tar block, since the trimming also took the padding of the last file:
  // 1500 becomes 2011 / 512 = 3 blocks, or 1536 bytes, while 1024 stays 1024.
  end = (end + 511) / 512 * 512;
  const std::vector<std::uint8_t> cut(tar.begin(), tar.begin() + static_cast<std::ptrdiff_t>(end));
  EXPECT_EQ(outcome(test::gzip_of(cut)), "query error: Neo4j dump: truncated tar archive");
  // The same tar with its zero blocks is accepted, so the refusal above comes from the cut alone.
  EXPECT_EQ(outcome(test::gzip_of(tar)), "ok");
  std::vector<std::uint8_t> odd = tar;
  // Zeros after the end are refused too when they do not fill a block: 100 bytes leave a partial
  // one.
  odd.resize(odd.size() + 100, 0);
  EXPECT_EQ(outcome(test::gzip_of(odd)), "query error: Neo4j dump: truncated tar archive");
  // Bytes after the last gzip member, and after the Zstandard frame.
  std::vector<std::uint8_t> gz = test::gzip_of(tar);
  // One byte that cannot start another gzip member. Only the beginning of the message is compared,
  // and its kind is an io error, unlike the Zstandard cases below.
  gz.push_back('x');
  EXPECT_EQ(outcome(gz).rfind("io error: gzip", 0), 0u) << outcome(gz);
  std::vector<std::uint8_t> z = test::zstd_dump_of(tar);
  // A complete frame of its own with empty content. Several gzip members are read as one stream,
  // but a second Zstandard frame is refused even when it is well formed.
  const std::vector<std::uint8_t> second = test::zstd_dump_of({});
  std::vector<std::uint8_t> two = z;
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(outcome(two), "query error: Neo4j dump: unexpected data after Zstandard frame");
  // A broken content checksum (the frame's last four bytes).
  std::vector<std::uint8_t> bad = z;
  // XOR with 0xFF changes the byte whatever its value was, so the checksum cannot match by chance.
  bad.back() ^= 0xFF;
  EXPECT_EQ(outcome(bad), "query error: Neo4j dump: Zstandard checksum mismatch");
  // A broken gzip CRC-32.
  std::vector<std::uint8_t> crc = test::gzip_of(tar);
  // A gzip member ends with four bytes of CRC-32 and four bytes of length, so the eighth byte from
  // the end is the first of the CRC.
  crc[crc.size() - 8] ^= 0xFF;
  EXPECT_EQ(outcome(crc).rfind("io error: gzip", 0), 0u) << outcome(crc);
}

TEST(Neo4jDumpArchive, RefusesContainersAndHeaders) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> dump;
    std::string error;
  };
  std::vector<std::uint8_t> meta2 = kMeta;
  meta2[7] = 2;
  std::vector<std::uint8_t> meta2_dump = meta2;
  const std::vector<std::uint8_t> empty_tar = test::tar_of({});
  // An empty tar follows the metadata, which leaves the version as the only thing to refuse.
  meta2_dump.insert(meta2_dump.end(), empty_tar.begin(), empty_tar.end());
  // The Zstandard headers are written by hand. Window byte 0x88 has exponent 17, giving 2^(10+17)
  // bytes or 128 MiB. Descriptor 0x80 announces a four-byte length, and 00 00 00 80 is 2 GiB with
  // the low byte first. Descriptor 0xA0 also sets the single-segment bit, so no window byte
  // follows and 00 00 10 04 is read at once as 0x04100000, or 65 MiB. Descriptor 0xC0 announces
  // eight length bytes, of which two are there.
  const std::vector<Case> cases = {
      {"one byte", {0x1F}, "not a supported Neo4j .dump (expected gzip, Zstandard, DGV1 or DZV1)"},
      {"plain tar", test::tar_of(small_stores()), "not a supported Neo4j .dump (expected gzip, Zstandard, DGV1 or DZV1)"},
      {"128 MiB window", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x88, 0, 0}, "Zstandard window exceeds 64 MiB"},
      {"short frame", {'D', 'Z', 'V', '1', 0x28, 0xB5, 0x2F, 0xFD, 0x00}, "invalid Zstandard frame"},
      {"truncated header", {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x40, 1, 2}, "truncated Zstandard header"},
      {"declared 2 GiB", {0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x40, 0, 0, 0, 0x80}, "Zstandard frame size exceeds import limits"},
      {"single segment of 65 MiB", {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0, 0, 0x10, 0x04}, "Zstandard frame size exceeds import limits"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.dump), "query error: Neo4j dump: " + c.error) << c.what;
  // Metadata version 2, compressed by the CLI.
  testing::TempDir dir;
  spit(dir / "content", meta2_dump);
  run(dir.path(), "zstd -q -c content > d.zst");
  EXPECT_EQ(outcome(slurp(dir / "d.zst")), "query error: Neo4j dump: unsupported Neo4j archive metadata version");
}

TEST(Neo4jDumpArchive, ZstdFrameHeaderFields) {
  // 2-byte content size: 256 is added.
  auto two = check_zstd_frame_header(std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD, 0x40, 0x40, 0x10, 0x00});
  ASSERT_TRUE(two);
  // The bytes 10 00 are 16 with the low byte first, so the declared length is 272.
  EXPECT_EQ(*two, 0x10u + 256);
  // The window is checked before the length.
  EXPECT_EQ(check_zstd_frame_header(std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x88}).error().text(),
            "Neo4j dump: Zstandard window exceeds 64 MiB");
  // A dictionary id is accepted here.
  EXPECT_TRUE(check_zstd_frame_header(std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD, 0x01, 0x40, 7}));
}

TEST(Neo4jDumpArchive, RefusesOversizedBytesAtOnce) {
  // Never touched: the size alone refuses it.
  const std::size_t n = (std::size_t{512} << 20) + 1;
  // new[] without an initialiser leaves the bytes unwritten, where a vector would fill over 512
  // MiB with zeros first.
  std::unique_ptr<std::uint8_t[]> big(new std::uint8_t[n]);
  auto r = read_neo4j_archive_bytes(std::span<const std::uint8_t>(big.get(), n));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Neo4j dump: dump exceeds 512 MiB");
}

// Large stores in a Zstandard dump are decoded in many steps, with a large
// entry that is passed over between them (its memory handed back behind the
// decoder's window): what is kept reads back exact, and a cut frame fails.
TEST(Neo4jDumpArchive, LargeZstandardStoresReadBackExact) {
  std::vector<std::uint8_t> noise(20u << 20);
  std::uint64_t x = 88172645463325252ull;
  // A xorshift generator with a fixed start, so each run gets the same bytes. The start must not
  // be zero, because the generator would then give only zeros. Its output hardly compresses, which
  // keeps the dump large.
  for (std::uint8_t& b : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  std::vector<std::uint8_t> passed(30u << 20);
  for (std::size_t i = 0; i < passed.size(); ++i) passed[i] = static_cast<std::uint8_t>(i / 4096);
  // The length is no multiple of 512, so the last tar block of this entry is partly padding that
  // must not reach the store.
  std::vector<std::uint8_t> pattern(5'000'003);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>((i * i) >> 9);
  Neo4jStoreSet files;
  files.emplace("neostore.a.db", noise);
  files.emplace("neostore.b.db.id", passed);
  files.emplace("neostore.c.db", pattern);
  const std::vector<std::uint8_t> dump = test::zstd_dump_of(test::tar_of(files));
  auto r = read_neo4j_archive_bytes(dump);
  ASSERT_TRUE(r) << r.error().to_string();
  // The .id entry is passed over, which leaves two of the three files.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE(r->at("neostore.a.db") == FreshBytes(noise));
  EXPECT_TRUE(r->at("neostore.c.db") == FreshBytes(pattern));
  // The first three quarters of the dump keep the frame header intact, so the damage is the
  // missing end, and the result has to be an error instead of the stores decoded so far.
  const std::vector<std::uint8_t> cut(dump.begin(), dump.begin() + static_cast<std::ptrdiff_t>(dump.size() * 3 / 4));
  auto c = read_neo4j_archive_bytes(cut);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("truncated"), std::string::npos) << c.error().text();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::neo4j

namespace qdb::neo4j {
namespace QDB_FILE_LOCAL {

// The committed dumps: a gzip Neo4j 4 standard store and a tagged Zstandard
// Neo4j 5 aligned one. QDB_UPDATE_GOLDEN=1 writes them again from the
// builder; they are read here, and by the server's upload test.
test::Neo4jGraphDesc committed_graph() {
  // A change to this graph changes the stores built from it, and CommittedDumpsDecode then fails
  // until the dumps are written again.
  test::Neo4jGraphDesc g;
  g.nodes = {{0, {"Person"}, {test::Neo4jProperty{"name", Value::string("ada")}, test::Neo4jProperty{"born", Value::integer(1815)}}, false},
             {1, {"Person"}, {test::Neo4jProperty{"name", Value::string("charles")}}, false},
             {2, {"Machine"}, {test::Neo4jProperty{"at", Value::point(GeoPoint{7203, {1.0, 2.0}})}}, false}};
  g.relationships = {{0, 1, "KNOWS", {test::Neo4jProperty{"since", Value::integer(1833)}}}, {1, 2, "BUILT", {}}};
  return g;
}

TEST(Neo4jDumpArchive, CommittedDumpsDecode) {
  const std::vector<std::pair<std::string, test::Neo4jStoreLayout>> dumps = {
      {"neo4j/sf430.dump", {4, false, std::nullopt, 64}}, {"neo4j/aligned5.dump", {5, true, std::nullopt, 64}}};
  for (const auto& [name, layout] : dumps) {
    const Neo4jStoreSet stores = test::build_neo4j_stores(committed_graph(), layout);
    const char* update = std::getenv("QDB_UPDATE_GOLDEN");
    // Only the exact value 1 rewrites the files. The fresh dump is then read back by the checks
    // below, so an updating run is tested as well.
    if (update != nullptr && std::string(update) == "1") {
      std::vector<std::uint8_t> dump = layout.major == 4 ? test::gzip_of(test::tar_of(stores)) : test::zstd_dump_of(test::tar_of(stores));
      // The tag goes in front of the finished frame, uncompressed. The gzip dump gets none.
      if (layout.major == 5) dump.insert(dump.begin(), {'D', 'Z', 'V', '1'});
      spit(testing::golden_path(name), dump);
    }
    const std::vector<std::uint8_t> committed = testing::read_golden(name);
    ASSERT_FALSE(committed.empty()) << name;
    EXPECT_LE(committed.size(), 10240u) << name;
    auto read = read_neo4j_archive_bytes(committed);
    ASSERT_TRUE(read) << name << ": " << read.error().to_string();
    // Compares the decoded stores and not the compressed bytes, so a compressor that packs the
    // same tar differently does not break the test.
    EXPECT_EQ(*read, stores) << name;
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::neo4j
