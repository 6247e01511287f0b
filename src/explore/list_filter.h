// list_filter.h: the word filter of the sidebar's lists and of a server's
// database list, and what the Snippets panel shows under a filter.
// matches_filter lower-cases with the full Unicode mapping; the snippet view
// keeps the lower-cased library and its last answers for one library
// generation, so a frame with an unchanged filter does no text work at all.
// Plain values; the GUI thread owns them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "explore/library.h"

namespace qdb::app {

// True when every word of the filter (split at runs of white space, after
// lower-casing) is a substring of at least one lower-cased field; true for
// a filter without words; false for no fields and at least one word.
bool matches_filter(std::string_view filter, std::span<const std::string_view> fields);
bool matches_filter(std::string_view filter, std::initializer_list<std::string_view> fields);

// The lower-cased words of a filter.
std::vector<std::string> filter_words(std::string_view filter);
// Every word is in one of the fields, which are lower-cased already.
bool words_match(std::span<const std::string> words, std::span<const std::string_view> lowered_fields);

// What the Snippets panel lists under one filter text.
struct ShownCollection {
  std::size_t index = 0;               // in library.collections
  bool open = false;                   // its snippets are listed
  std::vector<std::size_t> snippets;   // the shown ones, by index in the collection
};
struct ShownLibrary {
  std::vector<ShownCollection> collections;
};

// Each library version gets a generation no other version (of any
// library) ever had; a cache keyed by it cannot be fooled by another state.
std::uint64_t next_library_generation();

class SnippetFilterCache {
 public:
  // The collections and snippets shown for the filter (trimmed here).
  const ShownLibrary& shown(const Library& library, std::uint64_t generation, std::string_view filter);
  // Library::find_by_query, remembered for the generation and the text.
  std::optional<SnippetLink> find_by_query(const Library& library, std::uint64_t generation, std::string_view query);

 private:
  void relower(const Library& library, std::uint64_t generation);

  std::optional<std::uint64_t> lowered_for_;
  // Per collection: its lower-cased name, then per snippet name,
  // description and query.
  struct Lowered {
    std::string name;
    std::vector<std::string> snippet_fields;  // 3 per snippet
  };
  std::vector<Lowered> lowered_;
  std::optional<std::uint64_t> shown_for_;
  std::string shown_filter_;
  ShownLibrary shown_;
  std::optional<std::uint64_t> found_for_;
  std::string found_text_;
  std::optional<SnippetLink> found_;
};

}  // namespace qdb::app
