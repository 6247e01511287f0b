// docs.h: the product's user documentation, carried as constant data, and
// the three reads of it the endpoint offers without a database: the page
// list with titles and summaries, a ranked word search, and one page or one
// section of it within a byte budget. The table is a parameter so that tests
// can bring their own pages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access.h"

namespace qdb::mcp {

struct DocPage {
  std::string_view path;     // relative, "/"-separated, ends in ".md"
  std::string_view content;  // Markdown, UTF-8, "\n" line ends
};

// Ordered by path in byte order.
using DocTable = std::span<const DocPage>;

// The pages built into the product.
DocTable shipped_docs();

inline constexpr std::size_t kSummaryChars = 200;
inline constexpr std::size_t kMatchChars = 240;
inline constexpr std::string_view kListDocsNote =
    "Read a page with read-doc and its path. Links inside pages are relative to the page's folder.";
inline constexpr std::string_view kPageCutNote =
    "\n\n[Page cut to fit. Read one section at a time with the `section` argument.]";

std::string page_title(const DocPage& page);
std::string page_summary(const DocPage& page);

Json list_docs(DocTable table, std::string_view folder);

std::vector<std::string> search_terms(std::string_view query);
Json search_docs(DocTable table, std::string_view query, std::uint64_t limit);

// The page (or section) text, or the refusal text.
std::expected<std::string, std::string> read_doc(DocTable table, std::string_view path,
                                                 std::optional<std::string_view> section, std::uint64_t budget);

}  // namespace qdb::mcp
