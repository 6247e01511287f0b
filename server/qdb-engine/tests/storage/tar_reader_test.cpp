// The checked tar reader over archives written by GNU tar itself, in the
// gnu and posix formats, and over hand-made hostile ones.
#include "storage/tar_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Hands the bytes out in reads of at most `step`, as a decompressor would.
class ChoppedSource final : public ArchiveByteSource {
 public:
  ChoppedSource(std::vector<std::uint8_t> b, std::size_t step) : bytes_(std::move(b)), step_(step) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // pos_ never passes the size, so the last term is 0 once all bytes are out, and a read of 0
    // means the end. step_ must be at least 1, or the source would look empty from the start.
    const std::size_t n = std::min({out.size(), step_, bytes_.size() - pos_});
    std::memcpy(out.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The assertion ends only this helper: after a failed command the calling test is marked failed
// but goes on. The directory is put in single quotes, so its path must not contain one.
void run(const std::string& dir, const std::string& command) {
  const std::string line = "cd '" + dir + "' && " + command + " 2>/dev/null";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// data is filled only for paths ending in "small"; for other entries it stays empty.
struct Listed {
  std::string path;
  char type;
  bool sparse;
  std::string data;
  bool operator==(const Listed&) const = default;
};

// Walks the archive the way a caller should: next until it gives no entry, then finish, which
// looks at what follows the end. Entries left unread are passed over by the following next. The
// first error ends the walk and is returned.
Result<std::vector<Listed>> list(std::vector<std::uint8_t> bytes, TarReaderOptions options = {}) {
  // 1000 is not a multiple of the 512-byte tar block, so headers and data are split across source
  // reads.
  ChoppedSource source(std::move(bytes), 1000);
  TarReader tar(source, options);
  std::vector<Listed> out;
  for (;;) {
    std::optional<TarEntry> e = QDB_TRY(tar.next());
    if (!e) break;
    std::string data;
    if (e->path.ends_with("small")) {
      char buf[64];
      for (;;) {
        const std::size_t n = QDB_TRY(tar.read(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf)));
        if (n == 0) break;
        data.append(buf, n);
      }
    }
    out.push_back({e->path, e->type_flag, e->sparse, data});
  }
  QDB_TRY(tar.finish());
  return out;
}

// A tree with every kind GNU tar stores: a long name, a hard link, a
// symbolic link, a FIFO, a directory and a sparse file.
void make_tree(const testing::TempDir& dir) {
  std::filesystem::create_directory(dir / "t");
  // The temporary stream closes at the end of the statement, so the file is complete before tar
  // reads it.
  std::ofstream(dir / "t/small") << "hello";
  // 150 characters exceed the 100-byte name field of a tar header, so tar has to store the name in
  // an extended form.
  const std::string long_name(150, 'n');
  std::ofstream(dir / ("t/" + long_name)) << "x";
  std::filesystem::create_hard_link(dir / "t/small", dir / "t/hard");
  std::filesystem::create_symlink("small", dir / "t/soft");
  ASSERT_EQ(::mkfifo((dir / "t/fifo").c_str(), 0600), 0);
  // truncate makes a hole of 1 MiB and printf adds one byte, so the file is 1,048,577 bytes long
  // with a single byte of real data at its end.
  run(dir.path(), "truncate -s 1M t/sparse && printf z >> t/sparse");
}

TEST(TarReader, ReadsWhatGnuTarWrites) {
  testing::TempDir dir;
  make_tree(dir);
  const std::string long_name = "t/" + std::string(150, 'n');
  for (const char* format : {"gnu", "posix"}) {
    // t/small comes before t/hard, so it is stored as the file and t/hard as the link to it. The
    // final t stores the directory and its contents a second time.
    run(dir.path(), std::string("tar --format=") + format +
                        " --sparse -cf a.tar t/small t/hard t/soft t/fifo t/sparse " + long_name + " t");
    auto entries = list(slurp(dir / "a.tar"));
    ASSERT_TRUE(entries) << format << ": " << entries.error().to_string();
    std::map<std::string, Listed> by_path;
    // try_emplace keeps the first entry of a path; the repeat of t/small under t may be a hard
    // link and would fail the check for type 0.
    for (const Listed& l : *entries) by_path.try_emplace(l.path, l);
    EXPECT_EQ(by_path.at("t/small"), (Listed{"t/small", '0', false, "hello"})) << format;
    EXPECT_EQ(by_path.at("t/hard").type, '1') << format;
    EXPECT_EQ(by_path.at("t/soft").type, '2') << format;
    EXPECT_EQ(by_path.at("t/fifo").type, '6') << format;
    EXPECT_TRUE(by_path.at("t/sparse").sparse) << format;
    EXPECT_EQ(by_path.at(long_name).type, '0') << format;
    EXPECT_TRUE(by_path.contains("t/")) << format;
  }
  // The gnu format's sparse files are a type of their own.
  run(dir.path(), "tar --format=gnu --sparse -cf s.tar t/sparse");
  auto sparse = list(slurp(dir / "s.tar"));
  ASSERT_TRUE(sparse) << sparse.error().to_string();
  EXPECT_EQ(sparse->at(0).type, 'S');
}

// Pieces in place give the entry's bytes in order across the reader's
// chunks; a sparse file's holes would break the run, so it is refused.
TEST(TarReader, PiecesInPlaceAreTheEntrysBytesInOrder) {
  testing::TempDir dir;
  make_tree(dir);
  std::string big;
  // Running numbers make about 346,000 bytes without a repeating pattern, so a piece that is lost,
  // doubled or out of order shows up.
  for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919);
  std::ofstream(dir / "t/big") << big;
  run(dir.path(), "tar --format=posix --sparse -cf p.tar t/big t/sparse");
  ChoppedSource source(slurp(dir / "p.tar"), 1000);
  TarReader tar(source, {});
  auto entry = tar.next();
  ASSERT_TRUE(entry && *entry);
  std::string read;
  for (;;) {
    auto piece = tar.read_piece();
    ASSERT_TRUE(piece) << piece.error().to_string();
    // An empty piece is the end of the entry, not an error.
    if (piece->empty()) break;
    read.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  EXPECT_EQ(read, big);
  entry = tar.next();
  ASSERT_TRUE(entry && *entry && (*entry)->sparse);
  Result<std::span<const std::uint8_t>> piece;
  // The loop also ends at an empty piece, so the assertion after it tells a refusal from a sparse
  // file read to its end.
  do piece = tar.read_piece();
  while (piece && !piece->empty());
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().text(), "tar archive: entry data is not one run");
}

// Whole entries read straight from the source into their buffers, however
// the source cuts its output, between entries passed over unread and ones
// read in pieces; the walk stays in step through PAX long names.
TEST(TarReader, WholeEntriesGoStraightIntoTheirBuffers) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "t");
  std::string big;
  for (int i = 0; i < 40000; ++i) big += std::to_string(i * 7919);
  const std::string long_name = "t/" + std::string(180, 'L');
  std::ofstream(dir / "t/big") << big;
  // 70,001 bytes end inside a block and leave padding to step over. t/blocks fills two blocks
  // exactly and has none, and t/empty has no data at all.
  std::ofstream(dir / long_name) << big.substr(0, 70001);
  std::ofstream(dir / "t/blocks") << std::string(1024, 'b');
  std::ofstream(dir / "t/empty");
  std::ofstream(dir / "t/skipped") << big.substr(5, 3000);
  std::ofstream(dir / "t/small") << "hello";
  run(dir.path(), "tar --format=posix -cf w.tar t/big " + long_name + " t/skipped t/blocks t/empty t/small");
  const std::vector<std::uint8_t> bytes = slurp(dir / "w.tar");
  const std::map<std::string, std::string> expected = {{"t/big", big},
                                                       {long_name, big.substr(0, 70001)},
                                                       {"t/blocks", std::string(1024, 'b')},
                                                       {"t/empty", ""},
                                                       {"t/small", "hello"}};
  // One byte at a time, one byte less than a block, several blocks, and more than some whole
  // entries.
  for (const std::size_t step : {std::size_t{1}, std::size_t{511}, std::size_t{4096}, std::size_t{100'000}}) {
    ChoppedSource source(bytes, step);
    TarReader tar(source, {});
    std::map<std::string, std::string> read;
    for (;;) {
      auto entry = tar.next();
      ASSERT_TRUE(entry) << step << ": " << entry.error().to_string();
      if (!*entry) break;
      const TarEntry& e = **entry;
      // Nothing is read here, so next itself has to pass over the 3000 bytes and their padding of
      // 72.
      if (e.path == "t/skipped") continue;
      std::string data(e.size, '\0');
      if (e.path == "t/small") {
        auto n = tar.read(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
        // One read must fill the buffer with all five bytes, even when the source hands them out
        // singly.
        ASSERT_TRUE(n && *n == data.size()) << step;
      } else {
        auto r = tar.read_all(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size()));
        ASSERT_TRUE(r) << step << " " << e.path << ": " << r.error().to_string();
        // Its data is spent: a read after gives nothing.
        EXPECT_EQ(tar.read(std::span(reinterpret_cast<std::uint8_t*>(data.data()), data.size())), 0u);
      }
      read.emplace(e.path, std::move(data));
    }
    EXPECT_EQ(read, expected) << step;
    EXPECT_TRUE(tar.finish()) << step;
    // finish reads through the zero blocks at the end, so the count covers the archive to its last
    // byte.
    EXPECT_EQ(tar.consumed(), bytes.size()) << step;
  }
}

// What read_all refuses, and the header faults around it.
TEST(TarReader, WholeEntryReadsRefuseBrokenArchives) {
  testing::TempDir dir;
  std::string big(300'000, 'x');
  std::ofstream(dir / "big") << big;
  std::ofstream(dir / "next") << "after";
  run(dir.path(), "tar --format=gnu -cf a.tar big next");
  run(dir.path(), "truncate -s 1M sparse && printf z >> sparse && tar --format=posix --sparse -cf s.tar sparse");
  const std::vector<std::uint8_t> bytes = slurp(dir / "a.tar");
  // The data is padded to whole blocks: 300,000 bytes take 586 blocks or 300,032 bytes, so with
  // the first header the second one starts at 300,544.
  const std::size_t next_header = 512 + (big.size() + 511) / 512 * 512;
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + 200'000);
  std::vector<std::uint8_t> bad_sum = bytes;
  // Offset 148 is where a tar header keeps its checksum. The first entry stays intact, so the
  // error appears only at the second next.
  bad_sum[next_header + 148] ^= 1;  // the second header's checksum
  struct Case {
    std::string what;
    std::vector<std::uint8_t> archive;
    std::size_t buffer;  // bytes of the buffer the first entry is read into
    std::uint64_t budget;
    std::string error;
  };
  // The buffer for the sparse file has the file's full length, so that refusal is about the holes
  // and not the size. A buffer one byte short is an error too, not a partial read.
  const Case cases[] = {
      {"cut inside the data", cut, big.size(), UINT64_MAX, "tar archive: entry data is truncated"},
      {"a header checksum", bad_sum, big.size(), UINT64_MAX, "tar archive: bad header"},
      {"over the budget", bytes, big.size(), 100'000, "over budget"},
      {"a buffer of another size", bytes, big.size() - 1, UINT64_MAX, "buffer of another size"},
      {"a sparse file", slurp(dir / "s.tar"), 1'048'577, UINT64_MAX, "tar archive: entry data is not one run"},
  };
  for (const Case& c : cases) {
    ChoppedSource source(c.archive, 4096);
    TarReaderOptions options;
    options.budget = c.budget;
    options.budget_message = "over budget";
    TarReader tar(source, options);
    // QDB_TRY returns from the function around it, so the walk runs in a lambda that returns a
    // Result.
    const auto outcome = [&]() -> Result<> {
      for (bool first = true;; first = false) {
        std::optional<TarEntry> e = QDB_TRY(tar.next());
        if (!e) return tar.finish();
        // Only the first entry gets the buffer size of the case; later ones get their own size, so
        // they cannot cause the size error.
        std::vector<std::uint8_t> data(first ? c.buffer : e->size);
        QDB_TRY(tar.read_all(data));
      }
    }();
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_EQ(outcome.error().kind(), EngineError::Kind::Io) << c.what;
    EXPECT_NE(outcome.error().text().find(c.error), std::string::npos) << c.what << ": " << outcome.error().text();
  }
}

// The limit applies to the extended data that comes before an entry, whatever the size of the
// file, which is one byte here. 64 KiB is 65,536, so 70,000 is refused in both formats and 60,000
// passes.
TEST(TarReader, RefusesOversizedExtendedHeaders) {
  testing::TempDir dir;
  std::ofstream(dir / "f") << "x";
  // A GNU long name of 70,000 bytes, and a PAX record of as many.
  run(dir.path(), "tar --format=gnu --transform='s|^|" + std::string(70000, 'a') + "|' -cf l.tar f");
  run(dir.path(), "tar --format=posix --pax-option=comment=" + std::string(70000, 'c') + " -cf x.tar f");
  for (const char* name : {"l.tar", "x.tar"}) {
    auto r = list(slurp(dir / name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Io);
    EXPECT_NE(r.error().text().find("exceeds 64 KiB"), std::string::npos) << r.error().text();
  }
  // Just under the limit passes.
  run(dir.path(), "tar --format=posix --pax-option=comment=" + std::string(60000, 'c') + " -cf ok.tar f");
  EXPECT_TRUE(list(slurp(dir / "ok.tar")));
}

// Extra zeros after the end of the archive are accepted, here 4096 of them, but a single other
// byte is refused. That needs finish, since next has already reported the last entry.
TEST(TarReader, OnlyZeroPaddingAfterTheEnd) {
  testing::TempDir dir;
  std::ofstream(dir / "small") << "hello";
  run(dir.path(), "tar --format=gnu -cf a.tar small");
  std::vector<std::uint8_t> bytes = slurp(dir / "a.tar");
  std::vector<std::uint8_t> padded = bytes;
  padded.resize(padded.size() + 4096, 0);
  EXPECT_TRUE(list(padded));
  std::vector<std::uint8_t> tail = bytes;
  tail.push_back('!');
  auto r = list(tail);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("data after its end"), std::string::npos) << r.error().text();
}

TEST(TarReader, RefusesAnEntryBeyondTheBudgetBeforeReadingIt) {
  testing::TempDir dir;
  std::ofstream(dir / "small") << std::string(5000, 'q');
  run(dir.path(), "tar --format=gnu -cf a.tar small");
  TarReaderOptions tight;
  // The entry has 5000 bytes, so 4000 cannot hold it, and the caller's own message comes back as
  // the whole error text.
  tight.budget = 4000;
  tight.budget_message = "too big";
  auto r = list(slurp(dir / "a.tar"), tight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too big");
  TarReaderOptions enough;
  // One header block and the data are enough. The archive itself is longer, with 120 bytes of
  // padding and the closing zero blocks, so not every byte of it counts.
  enough.budget = 512 + 5000;
  EXPECT_TRUE(list(slurp(dir / "a.tar"), enough));
}

// A name is refused if it starts with a slash, has .. as a whole component, or contains a
// backslash, a colon or a zero byte. "..a" passes because its dots are only part of a component,
// and the empty name passes too. The name with the zero byte needs its explicit length of 3, or
// the view would end after "a".
TEST(TarReader, NamesThatOnlySelect) {
  struct Case {
    std::string_view name;
    bool safe;
  };
  const Case cases[] = {
      {"neostore", true},       {"a/b", true},          {"", true},        {"..a", true},
      {"/etc/passwd", false},   {"../x", false},        {"a/../b", false}, {"a/..", false},
      {"a\\b", false},          {"c:x", false},         {std::string_view("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(archive_entry_name_is_safe(c.name), c.safe) << c.name;
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
