/*
 * Matches sidebar text against a word filter and remembers what a panel shows under it.
 * filter_words lowers and splits the filter, words_match tests the words against lowered fields,
 * and matches_filter joins the two for a one-off test. SnippetFilterCache uses the same steps but
 * keeps its lowered copy of the library and its last answers under a generation number. The caller
 * has to pass a new generation whenever the library changes, or the old answers are returned.
 */
#include "explore/list_filter.h"

#include <atomic>

#include "text/unicode.h"

namespace qdb::app {
namespace {

// Invalid bytes cannot come from the files (their reader checks them), but
// a lower-casing that needs valid text must never be handed other bytes.
void append_lowered(std::string_view text, std::string& out) {
  // Invalid UTF-8 gets only A to Z lowered; its other bytes pass through unchanged.
  if (utf8_valid(text)) {
    append_lowercase_text(text, out);
    return;
  }
  for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lowered(text, out);
  return out;
}

}  // namespace

std::vector<std::string> filter_words(std::string_view filter) {
  const std::string low = lowered(filter);
  std::vector<std::string> words;
  std::string word;
  const std::string_view s = low;
  std::size_t pos = 0;
  // Checked once for the whole text: decode_utf8 then runs only on valid text, and invalid text is
  // taken one byte at a time.
  const bool valid = utf8_valid(s);
  while (pos < s.size()) {
    const std::size_t at = pos;
    const char32_t c = valid ? decode_utf8(s, pos) : static_cast<unsigned char>(s[pos++]);
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      // Copies the character's own bytes, from at to pos, without encoding it again.
      word.append(s.substr(at, pos - at));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool words_match(std::span<const std::string> words, std::span<const std::string_view> lowered_fields) {
  // Different words may be found in different fields: "ab cd" matches the fields "xab" and "cdy".
  // One word must lie whole in one field.
  for (const std::string& w : words) {
    bool found = false;
    for (std::string_view f : lowered_fields) {
      if (f.find(w) != std::string_view::npos) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool matches_filter(std::string_view filter, std::span<const std::string_view> fields) {
  const std::vector<std::string> words = filter_words(filter);
  if (words.empty()) return true;
  std::vector<std::string> low;
  low.reserve(fields.size());
  for (std::string_view f : fields) low.push_back(lowered(f));
  // The views point into low, which must not change or go away before words_match returns.
  std::vector<std::string_view> views(low.begin(), low.end());
  return words_match(words, views);
}

bool matches_filter(std::string_view filter, std::initializer_list<std::string_view> fields) {
  return matches_filter(filter, std::span<const std::string_view>(fields.begin(), fields.size()));
}

std::uint64_t next_library_generation() {
  // The first generation handed out is 1, and the atomic increment gives concurrent callers
  // different numbers.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

void SnippetFilterCache::relower(const Library& library, std::uint64_t generation) {
  if (lowered_for_ == generation) return;
  lowered_.clear();
  lowered_.reserve(library.collections.size());
  for (const Collection& c : library.collections) {
    Lowered l;
    l.name = lowered(c.name);
    // Snippet j takes the slots 3*j to 3*j+2, in the order name, description, query; shown()
    // indexes by the same rule.
    l.snippet_fields.reserve(3 * c.snippets.size());
    for (const Snippet& s : c.snippets) {
      l.snippet_fields.push_back(lowered(s.name));
      l.snippet_fields.push_back(lowered(s.description));
      l.snippet_fields.push_back(lowered(s.query));
    }
    lowered_.push_back(std::move(l));
  }
  lowered_for_ = generation;
}

// The returned reference is to the cache's own record, which the next call with another generation
// or filter overwrites.
const ShownLibrary& SnippetFilterCache::shown(const Library& library, std::uint64_t generation,
                                              std::string_view filter) {
  filter = trim_white_space(filter);
  if (shown_for_ == generation && shown_filter_ == filter) return shown_;
  const std::vector<std::string> words = filter_words(filter);
  shown_.collections.clear();
  // Without words nothing is compared, so the library is not lowered. The lowered_[i] below is
  // therefore read only when there are words.
  if (!words.empty()) relower(library, generation);
  for (std::size_t i = 0; i < library.collections.size(); ++i) {
    const Collection& c = library.collections[i];
    ShownCollection sc;
    sc.index = i;
    if (words.empty()) {
      sc.open = !c.collapsed;
      for (std::size_t j = 0; j < c.snippets.size(); ++j) sc.snippets.push_back(j);
      shown_.collections.push_back(std::move(sc));
      continue;
    }
    const Lowered& l = lowered_[i];
    const std::string_view name[] = {l.name};
    // The name must hold all the words by itself to bring in every snippet. With the filter "sales
    // top", a collection "sales" holding a snippet "top" shows neither, unless the snippet's own
    // fields have both words.
    const bool name_matches = words_match(words, name);
    for (std::size_t j = 0; j < c.snippets.size(); ++j) {
      const std::string_view fields[] = {l.snippet_fields[3 * j], l.snippet_fields[3 * j + 1],
                                         l.snippet_fields[3 * j + 2]};
      if (name_matches || words_match(words, fields)) sc.snippets.push_back(j);
    }
    // A collection whose name matches stays in the list even when it has no snippets.
    if (!name_matches && sc.snippets.empty()) continue;
    // A filter opens every collection it shows.
    sc.open = true;
    shown_.collections.push_back(std::move(sc));
  }
  shown_for_ = generation;
  shown_filter_.assign(filter);
  return shown_;
}

std::optional<SnippetLink> SnippetFilterCache::find_by_query(const Library& library, std::uint64_t generation,
                                                             std::string_view query) {
  // A query that was not found is remembered too: found_for_ tells whether there is an answer, and
  // found_ may be empty.
  if (found_for_ == generation && found_text_ == query) return found_;
  found_ = library.find_by_query(query);
  found_for_ = generation;
  found_text_.assign(query);
  return found_;
}

}  // namespace qdb::app
