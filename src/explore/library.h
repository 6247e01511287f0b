// library.h: the snippet library (collections of saved queries) as
// snippets.json keeps it: the records, the file's reader (which also takes
// the older one-list form and turns it into a collection "My snippets") and
// its written form, the operations that change it within its limits, and the
// exported collection files.
// Every operation either changes the library and succeeds, or leaves it as it
// was and returns the sentence shown to the user. A plain value; the GUI
// thread owns it.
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

// How the rest of the application names a snippet: a query tab's link to the
// snippet it was opened from or saved into. Changes only when the snippet
// moves to another collection.
struct SnippetLink {
  std::string collection_id;
  std::string snippet_id;

  bool operator==(const SnippetLink&) const = default;
};

// What a save supplies.
struct SnippetInput {
  std::string name;
  std::string description;
  std::string query;
  std::string database;
  std::string params;
};

inline constexpr std::string_view kDefaultCollectionName = "My snippets";

inline constexpr std::size_t kMaxNameChars = 120;
inline constexpr std::size_t kMaxDescriptionChars = 4000;
inline constexpr std::size_t kMaxSnippetChars = 100000;
inline constexpr std::size_t kMaxCollections = 100;
inline constexpr std::size_t kMaxSnippets = 2000;

// snippets.json and collection files may hold up to this much: the limits
// above allow about 200 MB of text, and a library that was saved must load.
inline constexpr std::size_t kLibraryFileLimit = std::size_t{256} << 20;

// Every sentence the library shows, in one place; "{}" is filled in.
namespace library_text {
inline constexpr std::string_view kGiveName = "Give the {} a name.";
inline constexpr std::string_view kNameTooLong = "{} names can be up to {} characters.";
inline constexpr std::string_view kDescriptionTooLong = "Descriptions can be up to {} characters.";
inline constexpr std::string_view kCollectionExists = "There is already a collection called {}.";
inline constexpr std::string_view kTooManyCollections = "You can keep up to {} collections.";
inline constexpr std::string_view kCollectionGone = "That collection no longer exists.";
inline constexpr std::string_view kNoQuery = "There is no query to save.";
inline constexpr std::string_view kSnippetTooLong = "Snippets can be up to {} characters.";
inline constexpr std::string_view kChooseCollection = "Choose a collection.";
inline constexpr std::string_view kSnippetExists = "{} already has a snippet called {}.";
inline constexpr std::string_view kTooManySnippets = "You can keep up to {} snippets; delete some first.";
inline constexpr std::string_view kSnippetGone = "That snippet no longer exists.";
inline constexpr std::string_view kNoIdsLeft = "The library has no ids left.";
inline constexpr std::string_view kNotCollectionFile = "This is not a Corvane collection file: {}";
inline constexpr std::string_view kWrongVersion = "This collection file is version {}; this Corvane reads version 1.";
inline constexpr std::string_view kImportTooMany = "Importing would pass {} snippets; delete some first.";
inline constexpr std::string_view kImportRefused = "The file has a snippet Corvane cannot keep: {}";
inline constexpr std::string_view kImportedName = "Imported";
inline constexpr std::string_view kTooLargeToSave = "The snippet library is too large to save (over 256 MiB).";
}  // namespace library_text

// The one reordering rule of the sidebar's draggable lists: the item at
// `from` goes to gap `to` (0 to the size, counted before the move); nothing
// happens when `from` is no position or `to` lies past the end.
template <class T>
void move_to_gap(std::vector<T>& list, std::size_t from, std::size_t to) {
  if (from >= list.size() || to > list.size()) return;
  T item = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  if (from < to) --to;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(to), std::move(item));
}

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
  // The same for a document already parsed (the shell's reading of the
  // file, which names the file in a syntax error itself).
  static Fallible<Library> from_document(const nlohmann::json& document);

  // The written form: every key always written, in record order.
  nlohmann::ordered_json to_json() const;

  // "{prefix}{n}" with n counting on from next_id, the first one no
  // collection or snippet uses; next_id ends at n. Refused once next_id has
  // reached the largest u64 (a file may hold any), rather than wrapping to
  // ids that may be taken again.
  Fallible<std::string> new_id(std::string_view prefix);
  // Appends an empty collection with a new "c" id, as given (the library's
  // own default collection, an older file read); returns the id.
  Fallible<std::string> append_collection(std::string name, std::string description, std::int64_t created_ms);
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

  // Flips `collapsed`; nothing when no collection has the id.
  void toggle_collapsed(std::string_view id);
  // The reordering rule on the collections.
  void move_collection(std::string_view id, std::size_t to);
  // "New snippet", else "New snippet {n}" for n = 2, 3, ...: the first that
  // matches no snippet name of the collection.
  std::string new_snippet_name(std::string_view collection_id) const;
  // Saves a new snippet into `target`, or saves over `over` (keeping its id,
  // its creation time and, within the same collection, its place). Checks:
  // name, description, query blank or over 100000 characters, no target,
  // a clashing name, and (for a new snippet) the 2000 limit.
  Fallible<SnippetLink> add_snippet(std::string_view target, const SnippetInput& input,
                                    const std::optional<SnippetLink>& over, std::int64_t now_ms);
  // A linked tab's text saved into its snippet; no length limit.
  Fallible<> update_snippet(const SnippetLink& key, std::string query, std::string database, std::string params,
                            std::int64_t now_ms);
  Fallible<> rename_snippet(const SnippetLink& key, std::string_view name);
  // Within its collection by the reordering rule (no checks); into another
  // at the gap (or the end), when no snippet there has a matching name.
  Fallible<SnippetLink> move_snippet(const SnippetLink& key, std::string_view target, std::size_t gap);
  void delete_snippet(const SnippetLink& key);
  std::optional<std::size_t> snippet_index(const SnippetLink& key) const;
  std::optional<Snippet> take_snippet(const SnippetLink& key);
  // The first snippet, in panel order, whose trimmed query equals the
  // trimmed text; none for a blank text.
  std::optional<SnippetLink> find_by_query(std::string_view text) const;

  Collection* find_collection(std::string_view id);
  const Collection* find_collection(std::string_view id) const;
  // The snippet of a link, when its collection still holds it.
  const Snippet* find_snippet(const SnippetLink& link) const;
  std::size_t snippet_count() const;

  // A collection as the bytes of its shared file (pretty JSON: version,
  // name, description, snippets; no ids or times).
  Fallible<std::string> export_collection(std::string_view id) const;
  // A shared file's collection added whole under a free name, or nothing
  // added; the new collection's id.
  Fallible<std::string> import_collection(std::string_view bytes, std::int64_t now_ms);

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

// The collection a new snippet goes into: the requested one as it is, else
// the first named "My snippets" (names_match), else the first; none without
// collections.
std::optional<std::string> default_collection(const std::optional<std::string>& requested,
                                              const std::vector<Collection>& collections);

// Removes every collection of exactly that id, with its snippets.
void remove_collection_by_id(Library& library, std::string_view id);

// The written form of the library as the file's text; refused with
// library_text::kTooLargeToSave past kLibraryFileLimit, so a saved library is
// never one the next start refuses.
Fallible<std::string> library_file_text(const Library& library, std::size_t limit = kLibraryFileLimit);

// "{}.corvane-collection.json" for a collection's name, without control
// characters or "/", cut on a character boundary so that it fits a file name
// (255 bytes) with its suffix.
std::string export_file_name(std::string_view collection_name);

}  // namespace qdb::app
