#include "docs.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::mcp {
namespace {

// The next line of `rest`, which moves past it: lines end at line feeds; a
// carriage return ending a line is dropped and a final line feed does not
// start an empty line.
std::string_view next_line(std::string_view& rest) {
  std::size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) out.push_back(next_line(text));
  return out;
}

// Line `n` (from 0) of the text, or nothing when it has fewer lines.
std::optional<std::string_view> line_at(std::string_view text, std::size_t n) {
  for (std::size_t i = 0; !text.empty(); ++i) {
    const std::string_view line = next_line(text);
    if (i == n) return line;
  }
  return std::nullopt;
}

// Eight ASCII bytes lower-cased at once: a byte gets 0x20 added when it lies
// in 'A'..'Z'. The sums stay below 0x100 for bytes under 0x80, so no carry
// crosses into the next byte.
std::uint64_t ascii_lower_word(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t from_a = x + (0x80 - 'A') * kOnes;
  const std::uint64_t past_z = x + (0x80 - 'Z' - 1) * kOnes;
  return x | (((from_a ^ past_z) & (0x80 * kOnes)) >> 2);
}

// The length of the ASCII prefix of `s`.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

void append_ascii_lower(std::string_view ascii, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + ascii.size());
  char* dst = out.data() + at;
  std::size_t i = 0;
  for (; i + 8 <= ascii.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, ascii.data() + i, 8);
    w = ascii_lower_word(w);
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < ascii.size(); ++i) {
    const char c = ascii[i];
    dst[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pages are nearly all ASCII: map runs of it directly and leave the rest
  // to the full mapping. The full mapping starts at the line holding the
  // non-ASCII byte, so the sigma rule still sees its context (lines are
  // independent for it).
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = i + ascii_prefix(s.substr(i));
    if (j == s.size()) {
      append_ascii_lower(s.substr(i), out);
      break;
    }
    std::size_t cut = s.rfind('\n', j);
    cut = (cut == std::string_view::npos || cut < i) ? i : cut + 1;
    append_ascii_lower(s.substr(i, cut - i), out);
    std::size_t end = s.find('\n', j);
    end = end == std::string_view::npos ? s.size() : end;
    append_lowercase_text(s.substr(cut, end - cut), out);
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
  for (std::string_view rest = page.content; !rest.empty();) {
    const std::string_view line = next_line(rest);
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
  std::vector<std::pair<std::size_t, std::size_t>> per_line;
  if (!terms.empty()) {
    for (const auto& page : table) {
      const std::string content = lower(page.content);
      // The best line is the first non-heading line holding the most distinct
      // terms. Each occurrence is placed on its line as it is counted, so no
      // line is searched again.
      // Line feeds map to themselves and the lower-casing never looks across
      // one, so the lines of the lower-cased page are the lower-cased lines.
      const std::vector<std::string_view> lowered = lines_of(content);
      // Per line: how many distinct terms it holds, and the last term counted.
      per_line.assign(lowered.size(), {0, terms.size()});
      std::size_t hits = 0;
      bool all = true;
      for (std::size_t ti = 0; ti < terms.size(); ++ti) {
        const std::string_view t = terms[ti];
        std::size_t n = 0, line = 0;
        for (std::size_t pos = content.find(t); pos != std::string::npos; pos = content.find(t, pos + t.size())) {
          ++n;
          // Occurrences come in order, so the line only moves forward.
          while (line + 1 < lowered.size() && static_cast<std::size_t>(lowered[line + 1].data() - content.data()) <= pos) ++line;
          if (per_line[line].second != ti) {
            ++per_line[line].first;
            per_line[line].second = ti;
          }
        }
        hits += n;
        all = all && n > 0;
      }
      if (hits == 0) continue;
      const std::string title = page_title(page);
      const std::string title_lower = lower(title);
      std::size_t title_hits = 0;
      for (const auto& t : terms) title_hits += title_lower.find(t) != std::string::npos ? 1 : 0;
      // Headings start with '#' in both texts; the lines shown are the page's own.
      std::size_t best_line = lowered.size(), best_score = 0;
      for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (per_line[i].first > best_score && !lowered[i].starts_with('#')) {
          best_score = per_line[i].first;
          best_line = i;
        }
      }
      std::string_view section, best;
      if (best_line < lowered.size()) {
        best = line_at(page.content, best_line).value_or(std::string_view());
        for (std::size_t i = best_line; i-- > 0;) {
          if (lowered[i].starts_with('#')) {
            const std::string_view heading = line_at(page.content, i).value_or(std::string_view());
            section = trim(heading.substr(heading_level(heading)));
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
