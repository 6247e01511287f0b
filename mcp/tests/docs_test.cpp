#include "docs.h"

#include <gtest/gtest.h>

#include "format.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

// A small table in the shipped order and conventions, with the awkward cases
// the operations must get right.
const std::string kLong(230, 'x');
const std::string kLongPage = "# Long\n\n" + kLong + "\n";
const DocPage kTable[] = {
    {"README.md", "# Root\r\n\nThe root page.\n"},
    {"alpha/README.md", "# Alpha\n\n[Home](../README.md)\n\n**On this page**\n\n- [One](#one)\n\nFirst line\nsecond line.\n\nNot this.\n"},
    {"alpha/beta.md",
     "# Beta pages\n\nAbout beta.\n\n## One\n\ncall me in transactions\n\n### Deep\n\ndeep text\n\n## Two\n\nsecond ω "
     "section\n"},
    {"alpha/long.md", kLongPage},
    {"gamma/README.md", "no heading here\n"},
};
const DocTable table{kTable};

TEST(Docs, TitlesAndSummaries) {
  struct Case {
    std::size_t page;
    const char* title;
    const char* summary;
  };
  const Case cases[] = {
      {0, "Root", "The root page."},
      {1, "Alpha", "First line second line."},
      {2, "Beta pages", "About beta."},
      {4, "gamma/README.md", "no heading here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_title(kTable[c.page]), c.title) << c.page;
    EXPECT_EQ(page_summary(kTable[c.page]), c.summary) << c.page;
  }
  EXPECT_EQ(page_summary(kTable[3]), std::string(200, 'x') + "\u2026");
  // 201 two-byte characters: the cut counts characters, not bytes.
  std::string omegas;
  for (int i = 0; i < 201; ++i) omegas += "\u03c9";
  const std::string content = "# W\n\n" + omegas + "\n";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\u03c9";
  EXPECT_EQ(page_summary({"w.md", content}), want + "\u2026");
}

TEST(Docs, ListByFolder) {
  const auto paths = [](const Json& answer) {
    std::string out;
    for (const auto& p : answer["pages"]) out += p["path"].get<std::string>() + ";";
    return out;
  };
  EXPECT_EQ(paths(list_docs(table, "")), "README.md;alpha/README.md;alpha/beta.md;alpha/long.md;gamma/README.md;");
  EXPECT_EQ(paths(list_docs(table, " /alpha/ ")), "alpha/README.md;alpha/beta.md;alpha/long.md;");
  EXPECT_EQ(paths(list_docs(table, "Alpha")), "");
  EXPECT_EQ(paths(list_docs(table, "alp")), "");
  const Json one = list_docs(table, "gamma");
  EXPECT_EQ(compact(one), R"({"pages":[{"path":"gamma/README.md","title":"gamma/README.md","summary":"no heading here"}],)"
                          R"("note":"Read a page with read-doc and its path. Links inside pages are relative to the page's folder."})");
}

// Lines with and without other scripts: the match line is found in the
// page's own text, a final sigma included.
TEST(Docs, SearchFindsTextOutsideAscii) {
  const DocPage pages[] = {{"a.md", "# Streets\n\nPlain LINE one.\n\n## Greek\n\nH ΟΔΟΣ ΑΘΗΝΑΣ\nNext Line\n"}};
  const Json found = search_docs(pages, "ΟΔΟΣ", 8);
  ASSERT_EQ(found["results"].size(), 1u) << found.dump();
  EXPECT_EQ(found["results"][0]["match"], "H ΟΔΟΣ ΑΘΗΝΑΣ");
  EXPECT_EQ(found["results"][0]["section"], "Greek");
  EXPECT_EQ(search_docs(pages, "next", 8)["results"][0]["match"], "Next Line");
  // Every capital, at every offset within an eight-byte word, and the bytes
  // beside 'A' and 'Z', read as a search sees them.
  const DocPage caps[] = {{"b.md", "# Caps\n\n@[`{ xABCDEFGHIJKLMNOPQRSTUVWXYZ0123\nx\n"}};
  const Json all = search_docs(caps, "abcdefghijklmnopqrstuvwxyz0123", 8);
  ASSERT_EQ(all["results"].size(), 1u) << all.dump();
  EXPECT_EQ(all["results"][0]["match"], "@[`{ xABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
}

TEST(Docs, SearchTerms) {
  EXPECT_EQ(search_terms("CALL IN TRANSACTIONS"), (std::vector<std::string>{"call", "in", "transactions"}));
  EXPECT_EQ(search_terms("a, b! c?"), std::vector<std::string>{});
  EXPECT_EQ(search_terms("db.index.vector.queryNodes x_y ÄÖ ab ab"),
            (std::vector<std::string>{"db.index.vector.querynodes", "x_y", "äö", "ab", "ab"}));
}

TEST(Docs, SearchRanksAndPicksTheBestLine) {
  const Json r = search_docs(table, "CALL IN TRANSACTIONS", 8);
  EXPECT_EQ(r["query"], "CALL IN TRANSACTIONS");
  // "in" alone hits two more pages ("line", "heading"), ranked below the page
  // holding every term.
  ASSERT_EQ(r["results"].size(), 3u) << compact(r);
  EXPECT_EQ(r["results"][1]["path"], "alpha/README.md");
  EXPECT_EQ(r["results"][2]["path"], "gamma/README.md");
  EXPECT_EQ(compact(r["results"][0]), R"({"path":"alpha/beta.md","title":"Beta pages","section":"One","match":"call me in transactions"})");
  EXPECT_EQ(search_docs(table, "? !", 8)["results"].size(), 0u);
  // Equal scores keep table order; the limit cuts after sorting; a title hit
  // outranks body hits.
  const Json lines = search_docs(table, "line", 8);
  ASSERT_EQ(lines["results"].size(), 1u);
  const Json pages = search_docs(table, "page", 2);
  ASSERT_EQ(pages["results"].size(), 2u) << compact(pages);
  EXPECT_EQ(pages["results"][0]["path"], "alpha/beta.md");  // title "Beta pages"
  EXPECT_EQ(pages["results"][1]["path"], "README.md");       // ties with alpha/README.md's "On this page"
  const Json section = search_docs(table, "ω", 8);
  EXPECT_EQ(compact(section["results"][0]), R"({"path":"alpha/beta.md","title":"Beta pages","section":"Two","match":"second ω section"})");
}

TEST(Docs, ReadPagesAndSections) {
  struct Case {
    const char* path;
    std::optional<std::string_view> section;
    const char* text;
  };
  const Case cases[] = {
      {"./", std::nullopt, "<!-- README.md -->\n# Root\r\n\nThe root page.\n"},
      {"docs/", "  ", "<!-- README.md -->\n# Root\r\n\nThe root page.\n"},
      {"Alpha/Beta", "## one", "<!-- alpha/beta.md -->\n## One\n\ncall me in transactions\n\n### Deep\n\ndeep text\n"},
      {"alpha/beta", "ONE", "<!-- alpha/beta.md -->\n## One\n\ncall me in transactions\n\n### Deep\n\ndeep text\n"},
      {"alpha/beta", "dee", "<!-- alpha/beta.md -->\n### Deep\n\ndeep text\n"},
  };
  for (const auto& c : cases) {
    const auto r = read_doc(table, c.path, c.section, 65536);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
    EXPECT_EQ(*r, c.text) << c.path;
  }
  EXPECT_EQ(*read_doc(table, "docs/alpha/beta.md#two", std::nullopt, 65536),
            "<!-- alpha/beta.md -->\n" + std::string(kTable[2].content));
  EXPECT_EQ(*read_doc(table, "ALPHA", std::nullopt, 65536), "<!-- alpha/README.md -->\n" + std::string(kTable[1].content));
  EXPECT_EQ(read_doc(table, " nowhere ", std::nullopt, 65536).error(),
            "no documentation page ` nowhere `; call list-docs for the available paths");
  EXPECT_EQ(read_doc(table, "alpha/beta.md", " #zzz ", 65536).error(),
            "`alpha/beta.md` has no section `#zzz`. Its sections: One; Two");
}

TEST(Docs, BudgetNeverSplitsACharacter) {
  const DocPage page{"p.md", "ab\u03c9cd"};  // ω is two bytes at offsets 2 and 3
  const DocPage pages[] = {page};
  for (std::uint64_t budget : {2u, 3u}) {
    EXPECT_EQ(*read_doc(pages, "p", std::nullopt, budget), "<!-- p.md -->\nab" + std::string(kPageCutNote)) << budget;
  }
  EXPECT_EQ(*read_doc(pages, "p", std::nullopt, 4), "<!-- p.md -->\nab\u03c9" + std::string(kPageCutNote));
  EXPECT_EQ(*read_doc(pages, "p", std::nullopt, 6), "<!-- p.md -->\nab\u03c9cd");
  EXPECT_EQ(kPageCutNote.size(), 76u);
}

// Every page built into the product keeps the conventions the tools rely on.
TEST(Docs, ShippedPagesKeepTheConventions) {
  const DocTable shipped = shipped_docs();
  ASSERT_FALSE(shipped.empty());
  EXPECT_EQ(shipped.front().path, "README.md");
  for (std::size_t i = 0; i < shipped.size(); ++i) {
    const DocPage& p = shipped[i];
    if (i > 0) {
      EXPECT_LT(shipped[i - 1].path, p.path);
    }
    EXPECT_TRUE(p.path.ends_with(".md")) << p.path;
    EXPECT_TRUE(p.content.starts_with("# ")) << p.path;
    EXPECT_NE(page_title(p), p.path) << p.path;
    EXPECT_FALSE(page_summary(p).empty()) << p.path;
    EXPECT_NE(p.content.find("\n## "), std::string_view::npos) << p.path;
    EXPECT_EQ(p.content.find('\r'), std::string_view::npos) << p.path;
  }
  EXPECT_TRUE(read_doc(shipped, "", std::nullopt, 65536).has_value());
  EXPECT_EQ(shipped.size(), 63u);
  EXPECT_EQ(list_docs(shipped, "/cypher/")["pages"].size(), 12u);
  EXPECT_EQ(list_docs(shipped, "Cypher")["pages"].size(), 0u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
