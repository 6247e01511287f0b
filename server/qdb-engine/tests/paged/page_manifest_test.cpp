/*
 * Tests the manifest, which lists the stores and packs of one generation, and the CURRENT file
 * that names the manifest in force. The first half encodes a sample, edits its bytes, seals it
 * again and checks the exact error that decoding gives. The second half lays out manifests,
 * CURRENT and CURRENT.tmp in a directory of a fault-injecting file system, then checks which
 * generation a read opens, what it reports and which files it leaves. The byte offsets in the
 * decode tests follow from the sample, so a change to its names or entries moves them.
 */
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "paged/checksum.h"
#include "paged/manifest.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Store 4 has a root, one level and a name; store 9 has none of these and covers the empty case.
// The root at page 7 of pack 2 is valid because that pack holds 10 pages.
Manifest sample() {
  Manifest m;
  m.identity = {0x1111222233334444ULL, 0x5555666677778888ULL};
  m.generation = 5;
  m.watermark = 900;
  m.reserved = 0x0102;
  StoreEntry a;
  a.name = "node";
  a.root = PageRef{{2, 7}, 0xAAAABBBBCCCCDDDDULL, 3};
  a.data_pages = 12;
  a.map_pages = 1;
  a.levels = 1;
  a.created = 2;
  a.id = 4;
  a.kind = StoreKind::Nodes;
  StoreEntry b;
  b.name = "";
  b.id = 9;
  b.kind = StoreKind::Meta;
  b.created = 5;
  m.stores = {{4, a}, {9, b}};
  // Each pack maps to its page count and its live pages, so the totals are 10 + 4 = 14 and 8 + 4 =
  // 12.
  m.packs = {{2, {10, 8}}, {3, {4, 4}}};
  return m;
}

// Re-seals a manifest body after an edit so the checksum test passes.
std::vector<std::uint8_t> resealed(std::vector<std::uint8_t> bytes) {
  if (bytes.size() < 8) return bytes;  // no checksum to replace
  bytes.resize(bytes.size() - 8);
  // The checksum covers everything but the last 8 bytes, where it is stored.
  const std::uint64_t sum = xxh64(bytes, 0);
  bytes.resize(bytes.size() + 8);
  store_u64(bytes.data() + bytes.size() - 8, sum);
  return bytes;
}

std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  auto m = Manifest::decode(bytes);
  return m ? std::string("ok") : m.error().text();
}

TEST(Manifest, RoundTripAndGolden) {
  // The round trip shows that encode and decode agree with each other; the golden file shows that
  // both still agree with the bytes written before.
  const Manifest m = sample();
  const auto bytes = m.encode();
  auto back = Manifest::decode(bytes);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(m.pack_totals(), (std::pair<std::uint64_t, std::uint64_t>{14, 12}));

  const std::string golden = std::string(QDB_SOURCE_DIR) + "/server/qdb-engine/tests/golden/manifest.bin";
  if (const char* u = std::getenv("QDB_UPDATE_GOLDEN"); u != nullptr && *u == '1') {
    // The temporary stream is closed at the end of this statement, so the read below gets the
    // complete file.
    std::ofstream(golden, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::ifstream in(golden, std::ios::binary);
  const std::vector<std::uint8_t> want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_TRUE(want == bytes) << "manifest bytes differ from tests/golden/manifest.bin";
}

TEST(Manifest, MinimalManifestAndTruncation) {
  const auto bytes = Manifest{}.encode();
  // 58 bytes up to and including the store count, 4 for the pack count and 8 for the checksum.
  ASSERT_EQ(bytes.size(), 70u);
  ASSERT_TRUE(Manifest::decode(bytes));
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n);
    // Below 16 bytes the length alone is refused. From there on the last 8 bytes are taken for the
    // checksum, and in a cut file they are other data.
    EXPECT_EQ(decode_error(cut), n < 16 ? "manifest is truncated" : "manifest checksum mismatch") << n;
  }
  // Cut short but re-sealed: the fields themselves run out.
  for (std::size_t n : {16u, 19u, 20u, 27u, 28u, 53u, 57u, 61u}) {
    // Keeps n - 8 bytes of fields and leaves 8 for the new checksum. With n = 61 that is 53 bytes,
    // one short of the end of the feature word at offset 46.
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + n - 8);
    cut.resize(n);
    EXPECT_EQ(decode_error(resealed(cut)), "manifest is truncated") << n;
  }
}

// Each edit breaks one rule and is sealed again, since otherwise the checksum test would answer
// first and hide the check that is meant.
TEST(Manifest, DecodeErrors) {
  const auto good = sample().encode();
  // Offsets into the sample's encoding.
  constexpr std::size_t kStores = 58;            // first store record
  // A store record is 48 fixed bytes followed by the name. Within it the kind is at 4, the levels
  // at 5, the root at 6 and the name length at 46.
  constexpr std::size_t kStore2 = kStores + 52;  // second, after the 4-byte name
  constexpr std::size_t kPacks = kStore2 + 48;   // pack count
  struct Case {
    std::string_view what;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    std::string_view error;
  };
  // A pack record is 12 bytes: number, pages, live pages. Adding 8 to the first record reaches its
  // live count, where 11 exceeds the 10 pages, and adding 12 reaches the number of the second
  // pack. The root edit at offset 10 writes page 10 and keeps the run of 3 in the top bits. Counts
  // of 0xFFFFFFFF must end as a truncated manifest once the bytes run out.
  const Case cases[] = {
      {"magic", [](auto& b) { b[0] = 'X'; }, "invalid manifest magic"},
      {"version", [](auto& b) { store_u32(b.data() + 8, 2); }, "unsupported manifest version 2"},
      {"features", [](auto& b) { store_u64(b.data() + 46, 0x10); },
       "Quarvel.DatabaseError.Storage.UnsupportedFeature: the database uses format features 0x10 that this server "
       "does not support; upgrade Quarvel DB"},
      {"kind", [](auto& b) { b[kStores + 4] = 18; },
       "unknown store kind 18: written by a newer Quarvel DB release, or damaged"},
      {"levels", [](auto& b) { b[kStores + 5] = 8; }, "manifest store 4 has an invalid root"},
      {"levels without root", [](auto& b) { store_u32(b.data() + kStores + 6, 0); },
       "manifest store 4 has an invalid root"},
      {"root without levels", [](auto& b) { store_u32(b.data() + kStore2 + 6, 3); },
       "manifest store 9 has an invalid root"},
      {"name", [](auto& b) { b[kStores + 48] = 0xFF; }, "manifest store name is not UTF-8"},
      {"store twice", [](auto& b) { store_u32(b.data() + kStore2, 4); }, "manifest names store 4 twice"},
      {"pack 0", [](auto& b) { store_u32(b.data() + kPacks + 4, 0); }, "manifest pack 0 is invalid"},
      {"live above pages", [](auto& b) { store_u32(b.data() + kPacks + 4 + 8, 11); }, "manifest pack 2 is invalid"},
      {"pack twice", [](auto& b) { store_u32(b.data() + kPacks + 4 + 12, 2); }, "manifest names pack 2 twice"},
      {"root page past pack", [](auto& b) { store_u32(b.data() + kStores + 10, (3u << 20) | 10); },
       "manifest store 4 root is outside the published packs"},
      {"root pack unpublished", [](auto& b) { store_u32(b.data() + kStores + 6, 7); },
       "manifest store 4 root is outside the published packs"},
      {"trailing", [](auto& b) { b.insert(b.end() - 8, {0, 0, 0}); }, "manifest has trailing bytes"},
      {"hostile store count", [](auto& b) { store_u32(b.data() + 54, 0xFFFFFFFF); }, "manifest is truncated"},
      {"hostile pack count", [](auto& b) { store_u32(b.data() + kPacks, 0xFFFFFFFF); }, "manifest is truncated"},
      {"long name", [](auto& b) { store_u16(b.data() + kStores + 46, 60000); }, "manifest is truncated"},
  };
  for (const auto& c : cases) {
    // Every case edits its own copy, so no edit carries over into the next.
    auto bytes = good;
    c.edit(bytes);
    EXPECT_EQ(decode_error(resealed(bytes)), c.error) << c.what;
  }
  auto flipped = good;
  // Not sealed again, so here the checksum itself has to notice the changed bit.
  flipped[30] ^= 1;
  EXPECT_EQ(decode_error(flipped), "manifest checksum mismatch");
}

TEST(Manifest, RootAtPackEnd) {
  Manifest m = sample();
  // Pages count from 0, so 9 is the last one in the pack and 10 the first outside it.
  m.stores[4].root.loc.page = 9;  // pack 2 holds 10 pages
  EXPECT_TRUE(m.validate());
  m.stores[4].root.loc.page = 10;
  EXPECT_EQ(m.validate().error().text(), "manifest store 4 root is outside the published packs");
}

TEST(Manifest, Names) {
  EXPECT_EQ(manifest_file_name(3), "MANIFEST-000000000003");
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> gen;
  };
  // Only the exact form is accepted: the upper case prefix, a hyphen and twelve digits padded with
  // zeros. Thirteen digits, one digit or a letter among them give no generation.
  const Case cases[] = {{"MANIFEST-000000000005", 5},  {"MANIFEST-999999999999", 999999999999},
                        {"MANIFEST-5", {}},            {"MANIFEST-0000000000005", {}},
                        {"MANIFEST-00000000000x", {}}, {"MANIFEST_000000000005", {}},
                        {"manifest-000000000005", {}}};
  for (const auto& c : cases) EXPECT_EQ(parse_manifest_name(c.name), c.gen) << c.name;
}

// Gives each test an empty directory /s to fill by hand, so that states which an interrupted
// publish leaves behind can be set up directly.
class CurrentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs.create_dirs("/s")); }
  void put(const std::string& name, std::string_view content) {
    (void)fs.remove("/s/" + name);
    // The exclusive create fails on a file that exists, which is why put removes the old one
    // first. That lets a test replace CURRENT again and again.
    auto f = *fs.open("/s/" + name, OpenMode::CreateExclusive);
    ASSERT_TRUE(f->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }
  // Takes the generation in the file name and the one in the content separately, so that a test
  // can make them disagree.
  void put_manifest(std::uint64_t file_gen, std::uint64_t gen) {
    Manifest m;
    m.generation = gen;
    const auto b = m.encode();
    put(manifest_file_name(file_gen), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  std::vector<std::uint64_t> manifests() { return *list_numbered_files(fs, "/s"); }
  std::string read_error() {
    auto r = read_current_manifest(fs, "/s");
    return r ? std::string("ok") : r.error().text();
  }

  FaultFileSystem fs;
  // Passed to each manifest write; a test can then ask whether the failure it caused tripped it.
  StorageFailureGuard guard;
};

TEST_F(CurrentTest, MalformedCurrent) {
  put_manifest(5, 5);
  struct Case {
    std::string_view current;
    std::string_view error;
  };
  // The name must end in a newline. Without one, or with a byte that is not text, the file is
  // malformed, and an empty CURRENT does not count as a missing one. A carriage return stays part
  // of the name, which then fails to parse and is quoted with an escape.
  const Case cases[] = {
      {"MANIFEST-000000000005\n", "ok"},
      {"MANIFEST-000000000005", "/s/CURRENT is malformed"},
      {"", "/s/CURRENT is malformed"},
      {"MANIFEST-00000000000\xff\n", "/s/CURRENT is malformed"},
      {"MANIFEST-000000000005\r\n", "/s/CURRENT names an invalid manifest \"MANIFEST-000000000005\\r\""},
      {"MANIFEST-5\n", "/s/CURRENT names an invalid manifest \"MANIFEST-5\""},
      {"MANIFEST-000000000004\n", "/s/CURRENT names MANIFEST-000000000004, which is missing"},
  };
  for (const auto& c : cases) {
    put("CURRENT", c.current);
    EXPECT_EQ(read_error(), c.error) << c.current;
  }
  // The file name says 5 and the content says 4, and the read must not trust the name alone.
  put_manifest(5, 4);
  put("CURRENT", "MANIFEST-000000000005\n");
  EXPECT_EQ(read_error(), "MANIFEST-000000000005 holds generation 4");
}

// Newer manifests may be a generation that CURRENT was put back from: the
// read leaves them, only the temporary goes.
TEST_F(CurrentTest, LeavesNewerManifestsAndRemovesTheTemporary) {
  for (std::uint64_t g : {3, 4, 5, 6, 7}) put_manifest(g, g);
  put("CURRENT", "MANIFEST-000000000005\n");
  put("CURRENT.tmp", "MANIFEST-000000000006\n");
  auto m = read_current_manifest(fs, "/s");
  ASSERT_TRUE(m);
  // The outer result tells of an error, the inner one whether there is a manifest at all, so both
  // need a test before the value is used.
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->generation, 5u);
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(is_os_error(fs.file_size("/s/CURRENT.tmp").error(), ENOENT));
}

// CURRENT naming a manifest that is gone (a publish removed it after a
// rename that reported a failure had landed): the read opens the one
// CURRENT.tmp names, keeping the temporary, else the newest older one, and
// says which; with neither it fails.
TEST_F(CurrentTest, AMissingNamedManifestFallsBackAndSaysSo) {
  // Without a temporary no CURRENT.tmp is written. Without a generation to open the read must
  // fail, and says is then the whole error text instead of the end of the fallback message.
  struct Case {
    std::vector<std::uint64_t> present;
    std::optional<std::string_view> temporary;
    std::optional<std::uint64_t> opens;
    std::string_view says;
  };
  // CURRENT names generation 6 in every case, and 6 is never present. A temporary naming 7 wins
  // over the older 5, but one naming 8, which is absent, or 4, which is not later than 6, gives
  // way to the newest older manifest. A lone 7 that no temporary names is not opened.
  const Case cases[] = {
      {{4, 5}, std::nullopt, 5, "opened MANIFEST-000000000005, the manifest of the publish before it"},
      {{5, 7}, "MANIFEST-000000000007\n", 7, "opened MANIFEST-000000000007, which CURRENT.tmp names"},
      {{5}, "MANIFEST-000000000008\n", 5, "opened MANIFEST-000000000005, the manifest of the publish before it"},
      // Only a later install's temporary names a generation to prefer.
      {{4, 5}, "MANIFEST-000000000004\n", 5, "opened MANIFEST-000000000005, the manifest of the publish before it"},
      {{7}, std::nullopt, std::nullopt, "/s/CURRENT names MANIFEST-000000000006, which is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    // The cases share one file system, so what the case before left must go first.
    for (std::uint64_t g : manifests()) ASSERT_TRUE(fs.remove("/s/" + manifest_file_name(g)));
    (void)fs.remove("/s/CURRENT.tmp");
    for (std::uint64_t g : c.present) put_manifest(g, g);
    if (c.temporary) put("CURRENT.tmp", *c.temporary);
    put("CURRENT", "MANIFEST-000000000006\n");
    std::string fell_back;
    auto m = read_current_manifest(fs, "/s", &fell_back);
    if (!c.opens) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.says);
      continue;
    }
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(*m);
    EXPECT_EQ((*m)->generation, *c.opens);
    EXPECT_EQ(fell_back, "/s/CURRENT names MANIFEST-000000000006, which is missing; " + std::string(c.says));
    // Falling back removes no manifest, whichever one is opened.
    EXPECT_EQ(manifests(), c.present);
    const bool kept = fs.file_size("/s/CURRENT.tmp").has_value();
    EXPECT_EQ(kept, *c.opens == 7) << "CURRENT.tmp stays only while the generation it names is opened";
  }
}

// An open told that CURRENT or the manifest it names is not there, when it
// is, fails as one to retry: it neither takes the store for new nor falls
// back to an older generation.
TEST_F(CurrentTest, AFileReportedMissingThatIsThereFailsAsRetryable) {
  put_manifest(5, 5);
  put_manifest(6, 6);
  put("CURRENT", "MANIFEST-000000000006\n");
  for (std::string_view file : {"/s/CURRENT", "/s/MANIFEST-000000000006"}) {
    SCOPED_TRACE(file);
    // The fault hits only the open of this path, while the file itself stays in place. The error
    // alone would look like a missing file.
    fs.add_fault(Fault::on(FsOp::Open).on_path(std::string(file)).with_error(ENOENT));
    auto m = read_current_manifest(fs, "/s");
    ASSERT_FALSE(m);
    // The kind matters as much as the text: it marks a failed operation, not a damaged store.
    EXPECT_EQ(m.error().kind(), EngineError::Kind::Io);
    EXPECT_EQ(m.error().text(), std::string(file) +
                                    " could not be opened, yet exists: the open failed and may be retried; nothing "
                                    "was changed");
    fs.clear_faults();
    // Once the fault is gone the same read opens generation 6, so the failed attempt left the
    // files usable.
    auto again = read_current_manifest(fs, "/s");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->generation, 6u);
  }
}

// Generations 3 and 4 show that the store was in use, so a missing CURRENT is an error here.
// Taking the store for new would put its data at risk.
TEST_F(CurrentTest, MissingCurrentNeverWipesManifests) {
  put_manifest(3, 3);
  put_manifest(4, 4);
  EXPECT_EQ(read_error(), "/s/CURRENT is missing but manifests exist");
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{3, 4}));
}

TEST_F(CurrentTest, InterruptedFirstInstallReadsAsNone) {
  // Generation 1 alone, without CURRENT, is what a first install leaves if it stops between
  // writing the manifest and naming it. No publish was completed, so the read reports no manifest
  // and no error.
  put_manifest(1, 1);
  auto m = read_current_manifest(fs, "/s");
  ASSERT_TRUE(m);
  EXPECT_FALSE(*m);
  EXPECT_EQ(manifests(), (std::vector<std::uint64_t>{1}));
  // The first read left the file where it was, so a second one must come to the same answer.
  auto empty = read_current_manifest(fs, "/s");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

TEST_F(CurrentTest, WriteThenRead) {
  Manifest m = sample();
  ASSERT_TRUE(write_manifest_and_current(fs, "/s", m, guard));
  const auto current = *fs.read_file("/s/CURRENT");
  EXPECT_EQ(std::string(current.begin(), current.end()), "MANIFEST-000000000005\n");
  fs.crash();  // everything was synced
  // Comparing the whole manifest after the crash shows that its content, CURRENT and both
  // directory entries had reached the disk.
  auto back = read_current_manifest(fs, "/s");
  ASSERT_TRUE(back);
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, m);
}

TEST_F(CurrentTest, ExistingManifestFailsAndLeavesCurrent) {
  Manifest m = sample();
  ASSERT_TRUE(write_manifest_and_current(fs, "/s", m, guard));
  Manifest next = m;
  next.generation = 6;
  // Takes the file name that the next write needs. A manifest is created exclusively, so the write
  // must fail with EEXIST and not replace a file that may belong to another generation.
  put_manifest(6, 6);
  ManifestWrite progress;
  auto r = write_manifest_and_current(fs, "/s", next, guard, &progress);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_os_error(r.error(), EEXIST));
  // Tells the caller that the failed write put nothing in place, which fits CURRENT still naming
  // generation 5 below.
  EXPECT_EQ(progress, ManifestWrite::Nothing);
  auto current = fs.read_file("/s/CURRENT");
  EXPECT_EQ(std::string(current->begin(), current->end()), "MANIFEST-000000000005\n");
  // A name that is already taken is no storage failure, so the guard must not trip.
  EXPECT_FALSE(guard.tripped());
}

}  // namespace
}  // namespace qdb
