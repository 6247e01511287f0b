// Dumps built to exhaust memory, made at test time: each is refused while
// it streams, the process growing by no more than a small bound.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "neo4j/archive.h"
#include "neo4j_store_builder.h"
#include "resident_memory.h"
#include "storage/fs.h"
#include "temp_dir.h"

namespace qdb::neo4j {
namespace QDB_FILE_LOCAL {

// 96 MiB, far below the gigabyte that the larger inputs expand to or declare, so a reader that
// buffered such an input whole would exceed it.
constexpr std::uint64_t kGrowthBound = std::uint64_t{96} << 20;

// Has to return void because ASSERT_EQ returns from the function it stands in. A failed command
// therefore ends only this helper, and the calling test goes on with its next line.
void run(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && " + command;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// The error of reading the file, and checks the memory it took.
std::string read_bounded(const std::string& path) {
  auto file = posix_file_system()->open(path, OpenMode::Read);
  if (!file) return file.error().to_string();
  // Taken after the file is open, so only the reading is measured. The result r is still alive at
  // the second measurement, so whatever it holds counts as growth.
  const std::uint64_t before = testing::resident_bytes();
  auto r = read_neo4j_archive_file(**file);
  const std::uint64_t after = testing::resident_bytes();
  // The numbers are unsigned: if the process shrank meanwhile, the difference would wrap to a huge
  // value, hence the test for after > before.
  if (testing::kResidentMemoryMeasurable && after > before) {
    EXPECT_LT(after - before, kGrowthBound) << path;
  }
  return r ? std::string("ok") : r.error().to_string();
}

TEST(Neo4jDumpBombs, ZerosJustOverOneGiB) {
  testing::TempDir dir;
  // 1 GiB + 1 byte decompressed, for gzip and, after its metadata, Zstandard.
  run(dir.path(), "head -c 1073741825 /dev/zero | gzip -1 > z.gz");
  // The 8 bytes from printf are part of the compressed stream and count towards its size: 8 +
  // 1,073,741,817 = 1,073,741,825, the same total as for gzip.
  run(dir.path(), "(printf 'zstd\\000\\000\\000\\001'; head -c 1073741817 /dev/zero) | zstd -q -1 --check -c > z.zst");
  EXPECT_EQ(read_bounded(dir / "z.gz"), "io error: Neo4j expanded archive exceeds 1 GiB");
  EXPECT_EQ(read_bounded(dir / "z.zst"), "io error: Neo4j expanded archive exceeds 1 GiB");
}

TEST(Neo4jDumpBombs, TooManyEntries) {
  testing::TempDir dir;
  // The two sides of the limit: 100,001 entries are still read, one more is refused. The entries
  // are empty, so their number decides and not their size.
  for (const std::size_t n : {std::size_t{100'001}, std::size_t{100'002}}) {
    Neo4jStoreSet files;
    for (std::size_t i = 0; i < n; ++i) files.emplace(fmt::format("e{:06}", i), std::vector<std::uint8_t>{});
    const std::string path = dir / fmt::format("e{}.gz", n);
    const std::vector<std::uint8_t> gz = test::gzip_of(test::tar_of(files));
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before it is read.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()),
                                                static_cast<std::streamsize>(gz.size()));
    EXPECT_EQ(read_bounded(path), n == 100'001 ? "ok" : "query error: Neo4j dump: too many archive entries") << n;
  }
}

TEST(Neo4jDumpBombs, StoredDeflateBlocksPastTheInputLimit) {
  testing::TempDir dir;
  // A gzip stream of stored (uncompressed) blocks of more than 512 MiB: cut
  // at the limit, its decoder runs out of input.
  const std::string path = dir / "stored.gz";
  {
    std::ofstream out(path, std::ios::binary);
    z_stream z{};
    // Level 0 stores the data without compressing it, so the output grows with the input. Adding
    // 16 to the window bits, 15, makes zlib write a gzip header and trailer.
    ASSERT_EQ(deflateInit2(&z, 0, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> in(1 << 20, 0);
    std::vector<std::uint8_t> buf(1 << 21);
    std::uint64_t written = 0;
    // Counts bytes written, not bytes fed in, because the limit concerns the compressed file.
    // 536,870,913 is 512 MiB + 1.
    for (int i = 0; written < 536'870'913; ++i) {
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(in.size());
      do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, Z_NO_FLUSH);
        const std::size_t n = buf.size() - z.avail_out;
        out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
        // A completely filled buffer can mean that deflate has more output waiting, so it is
        // called again until it leaves room.
        written += n;
      } while (z.avail_out == 0);
    }
    z.avail_in = 0;
    int r = Z_OK;
    // Z_FINISH may need several calls. Only Z_STREAM_END says that the last block and the trailer
    // are out, so the file itself is a complete gzip stream.
    while (r != Z_STREAM_END) {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      r = deflate(&z, Z_FINISH);
      out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size() - z.avail_out));
    }
    deflateEnd(&z);
  }
  ASSERT_GT(std::filesystem::file_size(path), 536'870'913u);
  EXPECT_EQ(read_bounded(path), "io error: gzip: compressed data is truncated");
}

TEST(Neo4jDumpBombs, ADeclaredSizeAloneTakesNoMemory) {
  testing::TempDir dir;
  // A store entry declaring 900,000,000 bytes, followed by one block of them.
  neo4j::Neo4jStoreSet one{{"neostore.nodestore.db", std::vector<std::uint8_t>(512, 1)}};
  std::vector<std::uint8_t> tar = test::tar_of(one);
  const std::string size = fmt::format("{:011o}", 900'000'000);
  // The size field of a tar header starts at byte 124 and holds octal text: 900,000,000 becomes
  // 06551164400, eleven digits, and the byte after them is left alone.
  std::memcpy(tar.data() + 124, size.data(), 11);
  // The checksum is defined over the header with its own 8 bytes taken as spaces, so they are
  // blanked before summing, and the size must already be in place. A stale sum could get the
  // header refused before its size mattered.
  std::memset(tar.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += tar[i];
  // Six octal digits are enough: 512 bytes of 255 add up to 130,560, which is 377000 in octal. A
  // zero byte follows, and the last of the spaces stays.
  const std::string check = fmt::format("{:06o}", sum);
  std::memcpy(tar.data() + 148, check.data(), 6);
  tar[154] = 0;
  // Keeps the 512-byte header and one 512-byte data block, so the archive ends long before the
  // declared size.
  tar.resize(1024);
  const std::vector<std::uint8_t> gz = test::gzip_of(tar);
  const std::string path = dir / "declared.gz";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(gz.data()),
                                              static_cast<std::streamsize>(gz.size()));
  // rfind from position 0 tests for a prefix, leaving the rest of the message open. The second
  // read happens only when the check fails, to show the whole message.
  EXPECT_EQ(read_bounded(path).rfind("io error: tar archive", 0), 0u) << read_bounded(path);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::neo4j
