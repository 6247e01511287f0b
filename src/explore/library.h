// library.h: the snippet library (collections of saved queries) as
// snippets.json keeps it: the records, the file's reader (which also takes
// the older one-list form and turns it into a collection "My snippets") and
// its written form, and the few operations the window's handler needs
// (new ids, putting a deleted snippet back, whether a tab's link holds).
// A plain value; the GUI thread owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/json.h"

namespace qdb::app {

struct Snippet {
  std::string id;  // "s{}"
  std::string name;
  std::string description;
  std::string query;
  std::string database;
  std::string params;  // the parameters text, as typed
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;

  bool operator==(const Snippet&) const = default;
};

struct Collection {
  std::string id;  // "c{}"
  std::string name;
  std::string description;
  std::vector<Snippet> snippets;
  bool collapsed = false;
  std::int64_t created_ms = 0;

  bool operator==(const Collection&) const = default;
};

// A query tab's link to the snippet it was opened from or saved into.
struct SnippetLink {
  std::string collection_id;
  std::string snippet_id;

  bool operator==(const SnippetLink&) const = default;
};

inline constexpr std::string_view kDefaultCollectionName = "My snippets";

struct Library {
  std::vector<Collection> collections;
  std::uint64_t next_id = 0;  // the number of the newest id handed out

  // The file's document as text ("null" when there is none). The current
  // form is an object with `collections`; anything else is tried as the
  // older form ({"list": [{name, query, ...}]}) first. A repeated key, a
  // wrong type or null for any key refuses the whole text. An object that
  // holds `list` but fails as the older form is refused with that form's
  // error rather than read as an empty library, which the next save would
  // write over the stored snippets.
  static Fallible<Library> load(std::string_view text);

  // The written form: every key always written, in record order.
  nlohmann::ordered_json to_json() const;

  // "{prefix}{n}" with n counting on from next_id, the first one no
  // collection or snippet uses.
  std::string new_id(std::string_view prefix);
  // Appends an empty collection with a new "c" id, as given (the library's
  // own default collection, an older file read); returns the id.
  std::string append_collection(std::string name, std::string description, std::int64_t created_ms);
  // The user's new collection: the name checked
  // (validate_name), a description of at most 4000 characters, no other
  // collection of a matching name, at most 100 collections; name and
  // description trimmed. Returns the new id, or the sentence that says why
  // not, with the library unchanged.
  Fallible<std::string> add_collection(std::string_view name, std::string_view description, std::int64_t created_ms);
  // A collection's new name and description, by the same checks (another
  // collection's matching name counts); "That collection no longer exists."
  // when no collection has the id.
  Fallible<> edit_collection(std::string_view id, std::string_view name, std::string_view description);
  // "Give the {} a name." or "{} names can be up to 120 characters." for
  // a trimmed name that is empty or longer.
  static Fallible<> validate_name(std::string_view kind, std::string_view name);
  // Equal once trimmed, with only A to Z folded to a to z.
  static bool names_match(std::string_view a, std::string_view b);

  Collection* find_collection(std::string_view id);
  const Collection* find_collection(std::string_view id) const;
  // The snippet of a link, when its collection still holds it.
  const Snippet* find_snippet(const SnippetLink& link) const;

  // Puts a deleted snippet back at min(position, size); false (nothing
  // changed) when no collection has the id. A snippet with the same id
  // already there stays and the copy is dropped (still true).
  bool put_back(std::string_view collection_id, std::size_t position, Snippet snippet);

  // The link unchanged while the first collection of its id holds a snippet
  // of its id; otherwise none.
  static std::optional<SnippetLink> snippet_for(std::optional<SnippetLink> link,
                                                const std::vector<Collection>& collections);

  bool operator==(const Library&) const = default;
};

}  // namespace qdb::app
