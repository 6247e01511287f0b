#include "docs.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::mcp {
namespace {

// Lines between line feeds; a carriage return ending a line is dropped and a
// final line feed does not start an empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

void append_ascii_lower(std::string_view ascii, std::string& out) {
  const std::size_t at = out.size();
  out.append(ascii);
  for (std::size_t k = at; k < out.size(); ++k) {
    if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] + 32);
  }
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pages are nearly all ASCII: map runs of it directly and leave the rest
  // to the full mapping. A run ends before the byte in front of a non-ASCII
  // one, so the sigma rule still sees its context.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (j == s.size()) {
      append_ascii_lower(s.substr(i), out);
      break;
    }
    // The rest, from the last line feed before the non-ASCII byte, goes to
    // the full mapping (lines are independent for it).
    std::size_t cut = s.rfind('\n', j);
    cut = (cut == std::string_view::npos || cut < i) ? i : cut + 1;
    append_ascii_lower(s.substr(i, cut - i), out);
    i = cut;
    std::size_t end = s.find('\n', j);
    end = end == std::string_view::npos ? s.size() : end;
    append_lowercase_text(s.substr(i, end - i), out);
    i = end;
  }
  return out;
}

std::string_view trim(std::string_view s) { return trim_white_space(s); }

// The first n characters of valid UTF-8, and whether anything was left out.
std::pair<std::string_view, bool> first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < s.size(); ++count) (void)decode_utf8(s, pos);
  return {s.substr(0, pos), pos < s.size()};
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::size_t heading_level(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  return n;
}

}  // namespace

std::string page_title(const DocPage& page) {
  for (std::string_view line : lines_of(page.content)) {
    if (line.size() >= 2 && line.starts_with("# ")) return std::string(trim(line.substr(2)));
  }
  return std::string(page.path);
}

std::string page_summary(const DocPage& page) {
  std::string summary;
  bool taken = false;
  for (std::string_view raw : lines_of(page.content)) {
    const std::string_view line = trim(raw);
    const bool skipped = line.empty() || line.starts_with('#') || line.starts_with('[') || line.starts_with('|') ||
                         line.starts_with('-') || line.starts_with("```") ||
                         (line.size() >= 2 && line.starts_with("**") && line.ends_with("**"));
    if (skipped) {
      if (taken) break;
      continue;
    }
    if (!summary.empty()) summary += ' ';
    summary += line;
    taken = true;
  }
  const auto [head, cut] = first_chars(summary, kSummaryChars);
  if (!cut) return summary;
  return std::string(head) + "\u2026";
}

Json list_docs(DocTable table, std::string_view folder) {
  std::string_view f = trim(folder);
  while (f.starts_with('/')) f.remove_prefix(1);
  while (f.ends_with('/')) f.remove_suffix(1);
  const std::string prefix = std::string(f) + "/";
  Json pages = Json::array();
  for (const auto& page : table) {
    if (!f.empty() && !page.path.starts_with(prefix)) continue;
    Json p = Json::object();
    p["path"] = page.path;
    p["title"] = page_title(page);
    p["summary"] = page_summary(page);
    pages.push_back(std::move(p));
  }
  Json out = Json::object();
  out["pages"] = std::move(pages);
  out["note"] = kListDocsNote;
  return out;
}

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::size_t pos = 0, start = 0;
  const auto flush = [&](std::size_t end) {
    if (end - start >= 2) terms.push_back(lower(query.substr(start, end - start)));
  };
  while (pos < query.size()) {
    const std::size_t here = pos;
    const char32_t c = decode_utf8(query, pos);
    if (c == U'_' || c == U'.' || is_alphanumeric(c)) continue;
    flush(here);
    start = pos;
  }
  flush(query.size());
  return terms;
}

Json search_docs(DocTable table, std::string_view query, std::uint64_t limit) {
  const std::vector<std::string> terms = search_terms(query);
  // Records are built only for the pages that make the cut.
  struct Found {
    std::size_t score;
    const DocPage* page;
    std::string title;
    std::string_view section;
    std::string_view match;
  };
  std::vector<Found> found;
  if (!terms.empty()) {
    for (const auto& page : table) {
      const std::string content = lower(page.content);
      // The best line is the first non-heading line holding the most distinct
      // terms. Each occurrence is placed on its line as it is counted, so no
      // line is searched again.
      // Line feeds map to themselves and the lower-casing never looks across
      // one, so the lines of the lower-cased page are the lower-cased lines.
      const std::vector<std::string_view> lowered = lines_of(content);
      std::vector<std::pair<std::size_t, std::size_t>> marks;  // (line, term index)
      std::size_t hits = 0;
      bool all = true;
      for (std::size_t ti = 0; ti < terms.size(); ++ti) {
        const std::string_view t = terms[ti];
        std::size_t n = 0;
        for (std::size_t pos = content.find(t); pos != std::string::npos; pos = content.find(t, pos + t.size())) {
          ++n;
          const auto it = std::upper_bound(lowered.begin(), lowered.end(), pos, [&](std::size_t at, std::string_view l) {
            return at < static_cast<std::size_t>(l.data() - content.data());
          });
          marks.emplace_back(static_cast<std::size_t>(it - lowered.begin()) - 1, ti);
        }
        hits += n;
        all = all && n > 0;
      }
      if (hits == 0) continue;
      const std::string title = page_title(page);
      const std::string title_lower = lower(title);
      std::size_t title_hits = 0;
      for (const auto& t : terms) title_hits += title_lower.find(t) != std::string::npos ? 1 : 0;
      const std::vector<std::string_view> lines = lines_of(page.content);
      if (lines.size() != lowered.size()) marks.clear();
      std::sort(marks.begin(), marks.end());
      std::size_t best_line = lines.size(), best_score = 0;
      for (std::size_t m = 0; m < marks.size();) {
        const std::size_t line = marks[m].first;
        std::size_t s = 0;
        for (std::size_t last = terms.size(); m < marks.size() && marks[m].first == line; ++m) {
          if (marks[m].second != last) ++s;
          last = marks[m].second;
        }
        if (s > best_score && !lines[line].starts_with('#')) {
          best_score = s;
          best_line = line;
        }
      }
      std::string_view section, best;
      if (best_line < lines.size()) {
        best = lines[best_line];
        for (std::size_t i = best_line; i-- > 0;) {
          if (lines[i].starts_with('#')) {
            section = trim(lines[i].substr(heading_level(lines[i])));
            break;
          }
        }
      }
      found.push_back({hits + (all ? 20 : 0) + 10 * title_hits, &page, std::move(title), section, best});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.score > b.score; });
  Json results = Json::array();
  for (std::size_t i = 0; i < found.size() && i < limit; ++i) {
    Found& f = found[i];
    Json r = Json::object();
    r["path"] = f.page->path;
    r["title"] = std::move(f.title);
    r["section"] = std::string(f.section);
    r["match"] = std::string(first_chars(trim(f.match), kMatchChars).first);
    results.push_back(std::move(r));
  }
  Json out = Json::object();
  out["query"] = query;
  out["results"] = std::move(results);
  return out;
}

std::expected<std::string, std::string> read_doc(DocTable table, std::string_view path,
                                                 std::optional<std::string_view> section, std::uint64_t budget) {
  std::string_view key = trim(path);
  if (const auto hash = key.find('#'); hash != std::string_view::npos) key = key.substr(0, hash);
  while (key.starts_with("./")) key.remove_prefix(2);
  while (key.starts_with('/')) key.remove_prefix(1);
  while (key.starts_with("docs/")) key.remove_prefix(5);
  while (key.ends_with('/')) key.remove_suffix(1);
  std::vector<std::string> candidates{std::string(key), std::string(key) + ".md", std::string(key) + "/README.md"};
  if (key.empty()) candidates.emplace_back("README.md");
  const DocPage* page = nullptr;
  for (const auto& p : table) {
    for (const auto& c : candidates) {
      if (iequals_ascii(p.path, c)) {
        page = &p;
        break;
      }
    }
    if (page != nullptr) break;
  }
  if (page == nullptr) return std::unexpected(fmt::format("no documentation page `{}`; call list-docs for the available paths", path));

  std::string text;
  const std::string_view trimmed_section = section ? trim(*section) : std::string_view();
  if (trimmed_section.empty()) {
    text = std::string(page->content);
  } else {
    std::string_view w = trimmed_section;
    while (w.starts_with('#')) w.remove_prefix(1);
    const std::string wanted = lower(trim(w));
    const auto lines = lines_of(page->content);
    std::size_t from = lines.size(), level = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::size_t n = heading_level(lines[i]);
      if (n == 0) continue;
      if (lower(trim(lines[i].substr(n))).find(wanted) != std::string::npos) {
        from = i;
        level = n;
        break;
      }
    }
    if (from == lines.size()) {
      std::string headings;
      for (std::string_view line : lines) {
        if (!line.starts_with("## ")) continue;
        if (!headings.empty()) headings += "; ";
        headings += line.substr(3);
      }
      return std::unexpected(fmt::format("`{}` has no section `{}`. Its sections: {}", page->path, trimmed_section, headings));
    }
    std::size_t to = from + 1;
    for (; to < lines.size(); ++to) {
      const std::size_t n = heading_level(lines[to]);
      if (n >= 1 && n <= level) break;
    }
    for (std::size_t i = from; i < to; ++i) {
      if (i != from) text += '\n';
      text += lines[i];
    }
  }
  if (text.size() > budget) {
    std::size_t cut = budget;
    // Back off continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += kPageCutNote;
  }
  return fmt::format("<!-- {} -->\n", page->path) + text;
}

}  // namespace qdb::mcp
