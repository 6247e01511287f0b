/*
 * Pins down the bytes of a page: its header, its checksum, the packed page reference and two
 * golden files. Most tests start from one sealed sample page, change some bytes and compare the
 * text of the parse error, which also shows the order in which the checks run. The golden files
 * catch a change that writer and reader make together, which a round trip would miss.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "util/bytes.h"
#include "paged/checksum.h"
#include "paged/extent.h"
#include "paged/page.h"
#include "paged/page_tree.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The header fields all get different values, so that two swapped fields would show. Sealing comes
// last because the checksum covers both header and body.
Page sample_page(PageKind kind = PageKind::Data) {
  auto p = new_page();
  PageHeader{kind, kPageFormat, 0x1234, 77, 3, 0xABCDEF, 0}.write(p->data());
  for (std::size_t i = 32; i < kPageSize; ++i) p->bytes[i] = static_cast<std::uint8_t>(i * 31);
  return seal_page(std::move(p));
}

std::string parse_error_of(std::span<const std::uint8_t> bytes) {
  auto h = PageHeader::parse(bytes);
  return h ? std::string("ok") : h.error().text();
}

TEST(PageFormat, ChecksumIsSeededByTheHeader) {
  const Page p = sample_page();
  // The hash of the first 24 header bytes seeds the hash of the body from byte 32 on. The 8 bytes
  // between them hold the checksum and are in neither.
  const std::uint64_t seed = xxh64(p->span().first(24), 0);
  EXPECT_EQ(stored_checksum(*p), xxh64(p->span().subspan(32), seed));
  EXPECT_EQ(xxh64({}, 0), 0xEF46DB3751D8E999ULL);  // the published XXH64 of nothing
}

TEST(PageFormat, VerificationOrder) {
  const Page good = sample_page();
  EXPECT_EQ(parse_error_of(good->span()), "ok");
  std::vector<std::uint8_t> shorter(good->bytes.begin(), good->bytes.end() - 1);
  std::vector<std::uint8_t> longer(good->bytes.begin(), good->bytes.end());
  longer.push_back(0);
  // This buffer now has two defects, and the length has to be the one reported.
  std::fill_n(shorter.begin(), 4, 0);  // a bad magic must not be looked at first
  EXPECT_EQ(parse_error_of(shorter), "page has length 8191, expected 8192");
  EXPECT_EQ(parse_error_of(longer), "page has length 8193, expected 8192");

  struct Case {
    std::size_t offset;
    std::uint8_t value;
    bool reseal;
    std::string_view error;
  };
  // Kinds 1 to 4 are known, so the values on either side, 0 and 5, are refused.
  const Case cases[] = {
      {0, 'X', true, "invalid page magic"},
      {4, 0, true, "unknown page kind 0: written by a newer Quarvel DB release, or damaged"},
      {4, 5, true, "unknown page kind 5: written by a newer Quarvel DB release, or damaged"},
      {4, 4, true, "ok"},
      {5, 2, true, "unsupported page format 2"},  // before the checksum test
      {5, 2, false, "unsupported page format 2"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<PageBuf>(*good);
    p->bytes[c.offset] = c.value;
    // A fresh seal makes the checksum right again, so the edited field alone decides the result.
    Page q = c.reseal ? seal_page(p) : Page(p);
    EXPECT_EQ(parse_error_of(q->span()), c.error) << c.offset << "=" << int(c.value);
  }
}

// Flips each of the 65536 bits in turn, without a new seal. Which error is due depends on the
// byte: magic, kind and format are tested ahead of the checksum, which has to catch the rest, its
// own 8 bytes included.
TEST(PageFormat, EveryFlippedBitIsCaught) {
  const Page good = sample_page();
  for (std::size_t bit = 0; bit < kPageSize * 8; ++bit) {
    PageBuf p = *good;
    p.bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const std::string e = parse_error_of(p.span());
    const std::size_t byte = bit / 8;
    if (byte < 4) {
      ASSERT_EQ(e, "invalid page magic") << bit;
    } else if (byte == 4) {
      ASSERT_NE(e, "ok") << bit;  // another kind, or an unknown one
      // A flip that gives another known kind passes the kind test, and then the checksum must
      // catch it, since the kind is part of the seed.
      if (e.starts_with("unknown page kind")) continue;
      ASSERT_EQ(e, "page checksum mismatch") << bit;
    } else if (byte == 5) {
      ASSERT_TRUE(e.starts_with("unsupported page format")) << bit;
    } else {
      ASSERT_EQ(e, "page checksum mismatch") << bit;
    }
  }
}

// Format and body are both spoiled here and the fields still come back, so a caller of read_fields
// must not take success as proof of an intact page.
TEST(PageFormat, ReadFieldsChecksTheKindOnly) {
  auto p = std::make_shared<PageBuf>(*sample_page(PageKind::Map));
  p->bytes[5] = 9;
  p->bytes[100] ^= 1;
  auto h = PageHeader::read_fields(p->span());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, PageKind::Map);
  EXPECT_EQ(h->format, 9);
  EXPECT_EQ(h->tag, 0x1234);
  EXPECT_EQ(h->store, 77u);
  EXPECT_EQ(h->index, 3u);
  EXPECT_EQ(h->watermark, 0xABCDEFu);
  p->bytes[4] = 0;
  EXPECT_EQ(PageHeader::read_fields(p->span()).error().text(),
            "unknown page kind 0: written by a newer Quarvel DB release, or damaged");
}

TEST(PageFormat, PageRefEncoding) {
  // Page and run are at their largest, 20 and 12 bits, so a field spilling into its neighbour
  // would show.
  const PageRef r{{0xFFFFFFFE, 0xFFFFF}, 0x0102030405060708ULL, 0xFFF};
  std::uint8_t b[16];
  r.encode(b);
  EXPECT_EQ(load_u32(b), 0xFFFFFFFEu);
  EXPECT_EQ(load_u32(b + 4), 0xFFFFFFFFu);  // run 4095 << 20 | page
  EXPECT_EQ(PageRef::decode(b), r);
  // The location is the low 52 bits; the run the top 12 of the second word.
  store_u32(b + 4, (5u << 20) | 17);
  const PageRef d = PageRef::decode(b);
  EXPECT_EQ(d.loc, (PageLoc{0xFFFFFFFE, 17}));
  EXPECT_EQ(d.extra_pages, 5);
  EXPECT_EQ(fmt::format("{}", d.loc), "PageLoc { pack: 4294967294, page: 17 }");
}

// A file that cannot be opened gives an empty vector, which then fails the size comparison in
// check_golden.
std::vector<std::uint8_t> read_golden(const std::string& name) {
  std::ifstream in(std::string(QDB_SOURCE_DIR) + "/server/qdb-engine/tests/golden/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Set QDB_UPDATE_GOLDEN=1 to rewrite the files after a deliberate format change.
void check_golden(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  if (const char* u = std::getenv("QDB_UPDATE_GOLDEN"); u != nullptr && *u == '1') {
    // The stream closes at the end of this block, so the read below sees the new bytes.
    std::ofstream out(std::string(QDB_SOURCE_DIR) + "/server/qdb-engine/tests/golden/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const auto golden = read_golden(name);
  ASSERT_EQ(golden.size(), bytes.size()) << name;
  EXPECT_TRUE(golden == bytes) << name << " differs from its golden bytes";
}

TEST(PageFormat, GoldenExtentAndMapPage) {
  std::vector<std::uint8_t> payload(8200);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
  // 8200 bytes put 8148 in the head and 52 in one continuation, hence two pages and a run of 1 in
  // the map entry below.
  auto pages = write_extent(5, 9, 42, 0xBEEF, payload);
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  std::vector<std::uint8_t> bytes;
  for (const auto& p : *pages) bytes.insert(bytes.end(), p->bytes.begin(), p->bytes.end());
  check_golden("extent_8200.bin", bytes);

  MapEntries entries{};
  entries[0] = PageRef{{1, 0}, stored_checksum(*(*pages)[0]), 1};
  // With 16 byte references after a 32 byte header, slot 509 is the last in a page, and 1048575 is
  // the largest page number that 20 bits hold.
  entries[509] = PageRef{{3, 1048575}, 0x1122334455667788ULL, 0};
  const Page map = PageTree::make_map_page(5, 1, 42, entries);
  check_golden("map_page.bin", std::vector<std::uint8_t>(map->bytes.begin(), map->bytes.end()));
}

}  // namespace
}  // namespace qdb
