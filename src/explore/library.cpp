/*
 * Holds saved queries as snippets grouped in collections, and moves them between JSON text and
 * memory. Loading accepts the current layout or an older flat list, which is turned into one
 * collection with fresh ids. The edit methods check names, lengths, counts and clashes before they
 * change anything, report a refusal as an error text, and address a snippet by its collection's id
 * plus its own. Saving writes the records straight to text, with to_json as the slower equal.
 * Export and import carry one collection without ids or times, and import goes through the same
 * checks as an edit by hand.
 */
#include "explore/library.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

namespace jr = json_read;

// Reads an optional member with `read` into `out`; absent keeps the default.
template <class T, class F>
Fallible<> optional_member(const nlohmann::json& o, std::string_view key, T& out, F&& read) {
  const auto* v = jr::member(o, key);
  if (!v) return {};
  auto got = read(*v);
  if (!got) return std::unexpected(std::move(got.error()));
  // Assigned only after a successful read, so a failed one leaves `out` as it was.
  out = std::move(*got);
  return {};
}

// Tests for presence first and then hands over to optional_member, so a key that is there fails
// with the same error either way, and only an absent one gives the "missing" error.
template <class T, class F>
Fallible<> required_member(const nlohmann::json& o, std::string_view key, T& out, F&& read) {
  if (!jr::member(o, key)) return std::unexpected(jr::missing(key));
  return optional_member(o, key, out, std::forward<F>(read));
}

// No member is required: `{}` reads as a default Snippet. Ids are taken as they stand in the file
// and not compared with others; new_id does that when it makes a new one.
Fallible<Snippet> read_snippet(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct Snippet"));
  Snippet s;
  QDB_APP_TRY(optional_member(v, "id", s.id, jr::string));
  QDB_APP_TRY(optional_member(v, "name", s.name, jr::string));
  QDB_APP_TRY(optional_member(v, "description", s.description, jr::string));
  QDB_APP_TRY(optional_member(v, "query", s.query, jr::string));
  QDB_APP_TRY(optional_member(v, "database", s.database, jr::string));
  QDB_APP_TRY(optional_member(v, "params", s.params, jr::string));
  QDB_APP_TRY(optional_member(v, "created_ms", s.created_ms, jr::int64));
  QDB_APP_TRY(optional_member(v, "updated_ms", s.updated_ms, jr::int64));
  return s;
}

Fallible<Collection> read_collection(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct Collection"));
  Collection c;
  QDB_APP_TRY(optional_member(v, "id", c.id, jr::string));
  QDB_APP_TRY(optional_member(v, "name", c.name, jr::string));
  QDB_APP_TRY(optional_member(v, "description", c.description, jr::string));
  QDB_APP_TRY(optional_member(v, "snippets", c.snippets,
                               [](const nlohmann::json& list) { return jr::each(list, read_snippet); }));
  QDB_APP_TRY(optional_member(v, "collapsed", c.collapsed, jr::boolean));
  QDB_APP_TRY(optional_member(v, "created_ms", c.created_ms, jr::int64));
  return c;
}

// An object with neither member reads as an empty library; from_document counts on this for `{}`.
Fallible<Library> read_library(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct Library"));
  Library lib;
  QDB_APP_TRY(optional_member(v, "collections", lib.collections,
                               [](const nlohmann::json& list) { return jr::each(list, read_collection); }));
  QDB_APP_TRY(optional_member(v, "next_id", lib.next_id, jr::uint64));
  return lib;
}

// An entry of the older flat list. It has no id, description or params; from_document gives each
// entry an id and leaves the other two at their defaults.
struct LegacySnippet {
  std::string name, query, database;
  std::int64_t created_ms = 0, updated_ms = 0;
};

Fallible<LegacySnippet> read_legacy_snippet(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct LegacySnippet"));
  LegacySnippet s;
  QDB_APP_TRY(required_member(v, "name", s.name, jr::string));
  QDB_APP_TRY(required_member(v, "query", s.query, jr::string));
  QDB_APP_TRY(optional_member(v, "database", s.database, jr::string));
  QDB_APP_TRY(optional_member(v, "created_ms", s.created_ms, jr::int64));
  QDB_APP_TRY(optional_member(v, "updated_ms", s.updated_ms, jr::int64));
  return s;
}

Fallible<std::vector<LegacySnippet>> read_legacy(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct Legacy"));
  const auto* list = jr::member(v, "list");
  if (!list) return std::unexpected(jr::missing("list"));
  return jr::each(*list, read_legacy_snippet);
}

// Looks at collections and snippets alike, so an id that passes is new to the whole library and
// not just to its own kind. Each call walks every record.
bool id_taken(const Library& lib, std::string_view id) {
  for (const auto& c : lib.collections) {
    if (c.id == id) return true;
    for (const auto& s : c.snippets) {
      if (s.id == id) return true;
    }
  }
  return false;
}

}  // namespace

Fallible<Library> Library::load(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) return std::unexpected(doc.error());
  return from_document(*doc);
}

// Tells the layouts apart by their members. Null is an empty library, and "collections" marks the
// current layout even if "list" is there too. Otherwise the older list is tried.
Fallible<Library> Library::from_document(const nlohmann::json& document) {
  const nlohmann::json* doc = &document;
  if (doc->is_null()) return Library{};
  if (doc->is_object() && doc->contains("collections")) return read_library(*doc);
  auto legacy = read_legacy(*doc);
  if (!legacy) {
    // With a "list" present the document was meant as the older layout, so that reader's error is
    // the useful one. Without it the current reader decides: `{}` becomes an empty library, and a
    // non-object gets that reader's error.
    if (doc->is_object() && doc->contains("list")) return std::unexpected(std::move(legacy.error()));
    return read_library(*doc);
  }
  Library lib;
  // An empty older list gives no default collection, just an empty library.
  if (legacy->empty()) return lib;
  // The library is still empty here, so no name can clash and the unchecked append is enough.
  const std::string cid = QDB_APP_TRY(lib.append_collection(std::string(kDefaultCollectionName), "", 0));
  for (auto& e : *legacy) {
    Snippet s;
    s.id = QDB_APP_TRY(lib.new_id("s"));
    s.name = std::move(e.name);
    s.query = std::move(e.query);
    s.database = std::move(e.database);
    s.created_ms = e.created_ms;
    s.updated_ms = e.updated_ms;
    // The entries skip add_snippet and its checks, so two old entries with one name both survive
    // the conversion. The lookup cannot fail, since the collection was appended above and nothing
    // removes it.
    lib.find_collection(cid)->snippets.push_back(std::move(s));
  }
  return lib;
}

Fallible<std::string> Library::new_id(std::string_view prefix) {
  // At most one id per collection and snippet can be taken, so the walk ends
  // within that many steps unless the counter runs out first.
  while (next_id < UINT64_MAX) {
    // next_id holds the last number tried, so it is raised before use: from 41 the first try is
    // "s42", then "s43" if a loaded record already has "s42". Numbers passed over are not tried
    // again.
    ++next_id;
    std::string id = fmt::format("{}{}", prefix, next_id);
    if (!id_taken(*this, id)) return id;
  }
  return std::unexpected(std::string(library_text::kNoIdsLeft));
}

namespace {

namespace lt = library_text;

// The text is a run-time format string, so its placeholders are not checked when compiling. A text
// that asks for more arguments than the caller passes makes fmt throw instead of returning the
// refusal.
template <class... A>
std::unexpected<std::string> refuse(std::string_view text, A&&... args) {
  return std::unexpected(fmt::format(fmt::runtime(text), std::forward<A>(args)...));
}

// Counts characters, not bytes, and counts them before the trim: white space around the
// description uses up the limit, unlike in validate_name, which trims first.
Fallible<> check_description(std::string_view description) {
  if (utf8_length(description) > kMaxDescriptionChars) return refuse(lt::kDescriptionTooLong, kMaxDescriptionChars);
  return {};
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// The pointer goes into the collection's vector, so an insert or erase there can leave it
// dangling.
Snippet* snippet_in(Collection& c, std::string_view id) {
  auto it = std::find_if(c.snippets.begin(), c.snippets.end(), [&](const Snippet& s) { return s.id == id; });
  return it == c.snippets.end() ? nullptr : &*it;
}

// `except_id` leaves one snippet out of the comparison, so that a rename does not clash with the
// snippet's own present name.
bool name_taken(const Collection& c, std::string_view name, std::string_view except_id) {
  return std::any_of(c.snippets.begin(), c.snippets.end(),
                     [&](const Snippet& s) { return s.id != except_id && Library::names_match(s.name, name); });
}

}  // namespace

// Judges the trimmed name, so callers must store the trimmed form too for the check to hold.
// `kind` is the lower-case noun that goes into the message.
Fallible<> Library::validate_name(std::string_view kind, std::string_view name) {
  const std::string_view t = trim_white_space(name);
  if (t.empty()) return refuse(lt::kGiveName, kind);
  if (utf8_length(t) > kMaxNameChars) {
    // The kind begins the sentence.
    std::string k(kind);
    if (!k.empty() && k[0] >= 'a' && k[0] <= 'z') k[0] = static_cast<char>(k[0] - 'a' + 'A');
    return refuse(lt::kNameTooLong, k, kMaxNameChars);
  }
  return {};
}

// Equal apart from outer white space and the case of ASCII letters: " Movies" matches "movies",
// but "É" does not match "é". This is the one test of whether two names clash, for collections and
// snippets alike.
bool Library::names_match(std::string_view a, std::string_view b) {
  a = trim_white_space(a);
  b = trim_white_space(b);
  // Folding ASCII letters keeps the byte length, so texts of different length cannot match, and
  // the loop below may index both with one counter.
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The order of the checks decides which refusal the user sees when several apply. The library is
// untouched until append_collection, so a refused call has no effect.
Fallible<std::string> Library::add_collection(std::string_view name, std::string_view description,
                                              std::int64_t created_ms) {
  if (auto ok = validate_name("collection", name); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_description(description); !ok) return std::unexpected(std::move(ok.error()));
  const std::string_view t = trim_white_space(name);
  for (const Collection& c : collections) {
    if (names_match(c.name, t)) return refuse(lt::kCollectionExists, t);
  }
  if (collections.size() >= kMaxCollections) return refuse(lt::kTooManyCollections, kMaxCollections);
  return append_collection(std::string(t), std::string(trim_white_space(description)), created_ms);
}

Fallible<> Library::edit_collection(std::string_view id, std::string_view name, std::string_view description) {
  if (auto ok = validate_name("collection", name); !ok) return ok;
  if (auto ok = check_description(description); !ok) return ok;
  const std::string_view t = trim_white_space(name);
  for (const Collection& c : collections) {
    // The collection being edited is passed over, so it may keep its name or change only its case.
    if (c.id != id && names_match(c.name, t)) return refuse(lt::kCollectionExists, t);
  }
  Collection* c = find_collection(id);
  if (!c) return refuse(lt::kCollectionGone);
  c->name = std::string(t);
  c->description = std::string(trim_white_space(description));
  return {};
}

// Checks neither name nor count; callers do so first. The id is drawn before the push, so running
// out of ids adds nothing. The push may move the vector's storage: a Collection pointer taken
// earlier must be looked up again.
Fallible<std::string> Library::append_collection(std::string name, std::string description,
                                                 std::int64_t created_ms) {
  Collection c;
  c.id = QDB_APP_TRY(new_id("c"));
  c.name = std::move(name);
  c.description = std::move(description);
  c.created_ms = created_ms;
  collections.push_back(std::move(c));
  return collections.back().id;
}

// The pointer holds until `collections` is next changed in size or order. Changes to a
// collection's own snippets do not affect it.
Collection* Library::find_collection(std::string_view id) {
  auto it = std::find_if(collections.begin(), collections.end(), [&](const Collection& c) { return c.id == id; });
  return it == collections.end() ? nullptr : &*it;
}

const Collection* Library::find_collection(std::string_view id) const {
  // Casting const away is sound here because the other overload only searches, and its result
  // becomes a pointer to const again on return.
  return const_cast<Library*>(this)->find_collection(id);
}

const Snippet* Library::find_snippet(const SnippetLink& link) const {
  const Collection* c = find_collection(link.collection_id);
  if (!c) return nullptr;
  auto it = std::find_if(c->snippets.begin(), c->snippets.end(),
                         [&](const Snippet& s) { return s.id == link.snippet_id; });
  return it == c->snippets.end() ? nullptr : &*it;
}

// Puts a removed snippet back with its id and times intact. False means the collection is gone. If
// the id is already in the collection the held snippet stays and the answer is still true, so a
// repeated call adds no second copy.
bool Library::put_back(std::string_view collection_id, std::size_t position, Snippet snippet) {
  Collection* c = find_collection(collection_id);
  if (!c) return false;
  for (const auto& s : c->snippets) {
    if (s.id == snippet.id) return true;
  }
  // The collection may have shrunk since the position was noted: position 5 in a collection of 3
  // becomes 3, the end. An iterator past the end would be undefined behaviour.
  position = std::min(position, c->snippets.size());
  c->snippets.insert(c->snippets.begin() + static_cast<std::ptrdiff_t>(position), std::move(snippet));
  return true;
}

// Keeps a link only while its snippet is still in the collection it names. A snippet moved
// elsewhere has a new link, so the old one comes back empty.
std::optional<SnippetLink> Library::snippet_for(std::optional<SnippetLink> link,
                                                const std::vector<Collection>& collections) {
  if (!link) return std::nullopt;
  auto c = std::find_if(collections.begin(), collections.end(),
                        [&](const Collection& col) { return col.id == link->collection_id; });
  if (c == collections.end()) return std::nullopt;
  const bool held = std::any_of(c->snippets.begin(), c->snippets.end(),
                                [&](const Snippet& s) { return s.id == link->snippet_id; });
  return held ? std::move(link) : std::nullopt;
}

std::size_t Library::snippet_count() const {
  std::size_t n = 0;
  for (const auto& c : collections) n += c.snippets.size();
  return n;
}

void Library::toggle_collapsed(std::string_view id) {
  if (Collection* c = find_collection(id)) c->collapsed = !c->collapsed;
}

void Library::move_collection(std::string_view id, std::size_t to) {
  auto it = std::find_if(collections.begin(), collections.end(), [&](const Collection& c) { return c.id == id; });
  if (it == collections.end()) return;
  move_to_gap(collections, static_cast<std::size_t>(it - collections.begin()), to);
}

std::string Library::new_snippet_name(std::string_view collection_id) const {
  const Collection* c = find_collection(collection_id);
  std::string candidate = "New snippet";
  if (!c) return candidate;
  // Numbering starts at 2 and takes the first gap: with "New snippet" and "new snippet 2" held,
  // the result is "New snippet 3", as names_match ignores case. It ends because a collection holds
  // finitely many names.
  for (std::uint64_t n = 2; name_taken(*c, candidate, {}); ++n) candidate = fmt::format("New snippet {}", n);
  return candidate;
}

// Saves a new snippet, or saves over the one `over` names, which may be in another collection and
// then moves to `target`. Saving over keeps the id and created_ms and replaces the rest. If that
// snippet is gone, the input is saved as a new one.
Fallible<SnippetLink> Library::add_snippet(std::string_view target, const SnippetInput& input,
                                           const std::optional<SnippetLink>& over, std::int64_t now_ms) {
  QDB_APP_TRY(validate_name("snippet", input.name));
  QDB_APP_TRY(check_description(input.description));
  if (blank(input.query)) return refuse(lt::kNoQuery);
  if (utf8_length(input.query) > kMaxSnippetChars) return refuse(lt::kSnippetTooLong, kMaxSnippetChars);
  Collection* into = find_collection(target);
  if (!into) return refuse(lt::kChooseCollection);
  const std::string_view name = trim_white_space(input.name);
  // A snippet with no id matches no over key, so an empty id never excuses
  // a clash.
  const std::string_view over_id = over ? std::string_view(over->snippet_id) : std::string_view();
  for (const Snippet& s : into->snippets) {
    if (names_match(s.name, name) && (!over || s.id != over_id)) return refuse(lt::kSnippetExists, into->name, name);
  }
  std::optional<std::size_t> place;
  std::optional<Snippet> saved;
  // The index is noted before the removal and stays right after it: saving over B in A, B, C notes
  // 1, the removal leaves A, C, and the insert at 1 restores the order. Coming from another
  // collection, the snippet goes to the end.
  if (over) {
    // Every check that can fail has run: from here the save goes through.
    if (over->collection_id == into->id) place = snippet_index(*over);
    saved = take_snippet(*over);
    into = find_collection(target);
  }
  // Only this branch makes the library larger, so only here is the total checked; saving over a
  // held snippet works in a full library too. Nothing has been taken out when this branch runs, so
  // a refusal loses nothing.
  if (!saved) {
    if (snippet_count() >= kMaxSnippets) return refuse(lt::kTooManySnippets, kMaxSnippets);
    Snippet fresh;
    fresh.id = QDB_APP_TRY(new_id("s"));
    fresh.created_ms = now_ms;
    saved = std::move(fresh);
  }
  saved->name = std::string(name);
  saved->description = std::string(trim_white_space(input.description));
  // The query is stored as typed, outer white space included; find_by_query trims when it
  // compares.
  saved->query = input.query;
  saved->database = input.database;
  saved->params = input.params;
  saved->updated_ms = now_ms;
  const std::size_t at = place ? std::min(*place, into->snippets.size()) : into->snippets.size();
  // Built before the insert, which moves the snippet and its id away.
  SnippetLink key{into->id, saved->id};
  into->snippets.insert(into->snippets.begin() + static_cast<std::ptrdiff_t>(at), std::move(*saved));
  // Opens the collection, so the saved snippet is not hidden in a collapsed one.
  into->collapsed = false;
  return key;
}

// Replaces the text, database and params in place: name, description, created_ms and position
// stay. The arguments are moved in only after both refusals have been ruled out.
Fallible<> Library::update_snippet(const SnippetLink& key, std::string query, std::string database,
                                   std::string params, std::int64_t now_ms) {
  if (blank(query)) return refuse(lt::kNoQuery);
  Collection* c = find_collection(key.collection_id);
  Snippet* s = c ? snippet_in(*c, key.snippet_id) : nullptr;
  if (!s) return refuse(lt::kSnippetGone);
  s->query = std::move(query);
  s->database = std::move(database);
  s->params = std::move(params);
  s->updated_ms = now_ms;
  return {};
}

Fallible<> Library::rename_snippet(const SnippetLink& key, std::string_view name) {
  QDB_APP_TRY(validate_name("snippet", name));
  Collection* c = find_collection(key.collection_id);
  if (!c) return refuse(lt::kSnippetGone);
  const std::string_view t = trim_white_space(name);
  // Checked with the snippet's own id left out, so "movies" can become "Movies". As this comes
  // before the lookup, a clash is reported first even if the snippet is gone.
  if (name_taken(*c, t, key.snippet_id)) return refuse(lt::kSnippetExists, c->name, t);
  Snippet* s = snippet_in(*c, key.snippet_id);
  if (!s) return refuse(lt::kSnippetGone);
  s->name = std::string(t);
  return {};
}

// Moves within a collection or to another one and returns the link that is valid afterwards. The
// link names the collection, so after a move to another one the old link finds nothing and callers
// must take up the new one.
Fallible<SnippetLink> Library::move_snippet(const SnippetLink& key, std::string_view target, std::size_t gap) {
  Collection* from = find_collection(key.collection_id);
  const auto position = snippet_index(key);
  if (!from || !position) return refuse(lt::kSnippetGone);
  if (target == key.collection_id) {
    // No name check is needed here: a new order adds no name to the collection.
    move_to_gap(from->snippets, *position, gap);
    return key;
  }
  Collection* into = find_collection(target);
  if (!into) return refuse(lt::kCollectionGone);
  const Snippet& moving = from->snippets[*position];
  // Checked before anything is taken out, so a refused move leaves both collections as they were.
  if (name_taken(*into, moving.name, {})) return refuse(lt::kSnippetExists, into->name, moving.name);
  Snippet s = std::move(from->snippets[*position]);
  from->snippets.erase(from->snippets.begin() + static_cast<std::ptrdiff_t>(*position));
  // The erase touched only the source's snippets, so `into` still points to its collection. A gap
  // beyond the end means the end.
  const std::size_t at = std::min(gap, into->snippets.size());
  SnippetLink moved{into->id, s.id};
  into->snippets.insert(into->snippets.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
  into->collapsed = false;
  return moved;
}

void Library::delete_snippet(const SnippetLink& key) { (void)take_snippet(key); }

std::optional<std::size_t> Library::snippet_index(const SnippetLink& key) const {
  const Collection* c = find_collection(key.collection_id);
  if (!c) return std::nullopt;
  for (std::size_t i = 0; i < c->snippets.size(); ++i) {
    if (c->snippets[i].id == key.snippet_id) return i;
  }
  return std::nullopt;
}

// Removes the snippet and hands it to the caller, or gives nothing for an unknown link. The
// collection is dereferenced without a test because snippet_index has just found the snippet in
// it.
std::optional<Snippet> Library::take_snippet(const SnippetLink& key) {
  const auto i = snippet_index(key);
  if (!i) return std::nullopt;
  Collection& c = *find_collection(key.collection_id);
  Snippet s = std::move(c.snippets[*i]);
  c.snippets.erase(c.snippets.begin() + static_cast<std::ptrdiff_t>(*i));
  return s;
}

// Gives the first snippet, in library order, whose query equals the text once both are trimmed;
// case counts. Blank text finds nothing.
std::optional<SnippetLink> Library::find_by_query(std::string_view text) const {
  const std::string_view want = trim_white_space(text);
  if (want.empty()) return std::nullopt;
  for (const Collection& c : collections) {
    for (const Snippet& s : c.snippets) {
      // The byte length first: most stored texts differ in length, and the
      // trim of a 100 KB text is the costly part.
      if (s.query.size() < want.size()) continue;
      if (trim_white_space(s.query) == want) return SnippetLink{c.id, s.id};
    }
  }
  return std::nullopt;
}

// A requested id is returned without checking that it exists; add_snippet refuses an unknown one.
// Otherwise the collection with the default name wins, then the first in order, and an empty
// library gives none.
std::optional<std::string> default_collection(const std::optional<std::string>& requested,
                                              const std::vector<Collection>& collections) {
  if (requested) return requested;
  for (const Collection& c : collections) {
    if (Library::names_match(c.name, kDefaultCollectionName)) return c.id;
  }
  if (collections.empty()) return std::nullopt;
  return collections.front().id;
}

void remove_collection_by_id(Library& library, std::string_view id) {
  std::erase_if(library.collections, [&](const Collection& c) { return c.id == id; });
}

namespace {

// A JSON string as the pretty printer writes it: quote, backslash and the
// control characters escaped (the short forms where JSON has them), all else
// as its UTF-8 bytes.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters: where char is signed, the bytes of a non-ASCII character would be
    // negative, pass for control characters and be escaped.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain stretch before the escaped byte in one go. For a"b the quote at index 1
    // copies "a", writes the escape and sets `run` to 2; the append after the loop adds "b".
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: out += fmt::format("\\u{:04x}", c); break;
    }
  }
  out.append(s.substr(run));
  out += '"';
}

// written_form copies bytes without checking them, so this has to cover each text it writes. A new
// text field belongs in both.
bool all_text_valid(const Library& library) {
  for (const Collection& c : library.collections) {
    for (std::string_view t : {std::string_view(c.id), std::string_view(c.name), std::string_view(c.description)}) {
      if (!utf8_valid(t)) return false;
    }
    for (const Snippet& s : c.snippets) {
      for (std::string_view t : {s.id, s.name, s.description, s.query, s.database, s.params}) {
        if (!utf8_valid(t)) return false;
      }
    }
  }
  return true;
}

// The written form straight from the records, without building a document
// first: byte for byte what pretty_json(to_json()) gives.
std::string written_form(const Library& library) {
  std::string out;
  // A guess that spares reallocations, with a fixed allowance per record for keys and indentation.
  // Escapes can make the text longer; the string then grows by itself.
  std::size_t estimate = 64;
  for (const Collection& c : library.collections) {
    estimate += 160 + c.name.size() + c.description.size();
    for (const Snippet& s : c.snippets) {
      estimate += 256 + s.name.size() + s.description.size() + s.query.size() + s.database.size() + s.params.size();
    }
  }
  out.reserve(estimate);
  const auto member = [&](int depth, std::string_view key) {
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += '"';
    out += key;
    out += "\": ";
  };
  // Ends with a comma, so it suits only members that have another one after them. The last member
  // of each object is written out by hand without it.
  const auto text = [&](int depth, std::string_view key, std::string_view value) {
    member(depth, key);
    append_json_string(out, value);
    out += ",\n";
  };
  out += "{\n";
  member(1, "collections");
  // An empty array stays on one line as `[]`, as the pretty printer has it; the closing bracket
  // further down is therefore written only for a non-empty one.
  if (library.collections.empty()) out += "[],\n";
  else out += "[\n";
  for (std::size_t ci = 0; ci < library.collections.size(); ++ci) {
    const Collection& c = library.collections[ci];
    out += "    {\n";
    text(3, "id", c.id);
    text(3, "name", c.name);
    text(3, "description", c.description);
    member(3, "snippets");
    if (c.snippets.empty()) out += "[],\n";
    else out += "[\n";
    for (std::size_t si = 0; si < c.snippets.size(); ++si) {
      const Snippet& s = c.snippets[si];
      out += "        {\n";
      text(5, "id", s.id);
      text(5, "name", s.name);
      text(5, "description", s.description);
      text(5, "query", s.query);
      text(5, "database", s.database);
      text(5, "params", s.params);
      member(5, "created_ms");
      out += fmt::format("{},\n", s.created_ms);
      member(5, "updated_ms");
      out += fmt::format("{}\n", s.updated_ms);
      out += si + 1 < c.snippets.size() ? "        },\n" : "        }\n";
    }
    if (!c.snippets.empty()) out += "      ],\n";
    member(3, "collapsed");
    out += c.collapsed ? "true,\n" : "false,\n";
    member(3, "created_ms");
    out += fmt::format("{}\n", c.created_ms);
    out += ci + 1 < library.collections.size() ? "    },\n" : "    }\n";
  }
  if (!library.collections.empty()) out += "  ],\n";
  member(1, "next_id");
  // The doubled brace is fmt's escape for a single closing one. Members and their order must stay
  // in step with to_json, or the two ways of saving would give different files.
  out += fmt::format("{}\n}}", library.next_id);
  return out;
}

}  // namespace

Fallible<std::string> library_file_text(const Library& library, std::size_t limit) {
  // Text that is not UTF-8 goes the document's way, which refuses it with
  // the JSON facility's message.
  auto text = all_text_valid(library) ? Fallible<std::string>(written_form(library)) : pretty_json(library.to_json());
  if (!text) return text;
  // The limit is in bytes of the finished text, with escapes and indentation counted; a text of
  // exactly `limit` bytes passes.
  if (text->size() > limit) return refuse(lt::kTooLargeToSave);
  return text;
}

namespace {

constexpr std::string_view kVersionKey = "quarvelCorvaneCollection";
constexpr std::string_view kExportSuffix = ".corvane-collection.json";

// An export file as read, before its version is judged. The snippets carry no ids or times, so
// they can go to add_snippet as they are.
struct Exported {
  std::uint32_t version = 0;
  std::string name;
  std::string description;
  std::vector<SnippetInput> snippets;
};

Fallible<std::uint32_t> uint32(const nlohmann::json& v) {
  const std::uint64_t n = QDB_APP_TRY(jr::uint64(v));
  // Tested before the cast, which would wrap: 4294967297 would become 1 and pass for a supported
  // version.
  if (n > UINT32_MAX) return refuse("invalid value: integer `{}`, expected u32", n);
  return static_cast<std::uint32_t>(n);
}

Fallible<SnippetInput> read_exported_snippet(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct ExportedSnippet"));
  SnippetInput s;
  QDB_APP_TRY(required_member(v, "name", s.name, jr::string));
  QDB_APP_TRY(optional_member(v, "description", s.description, jr::string));
  QDB_APP_TRY(required_member(v, "query", s.query, jr::string));
  QDB_APP_TRY(optional_member(v, "database", s.database, jr::string));
  QDB_APP_TRY(optional_member(v, "params", s.params, jr::string));
  return s;
}

Fallible<Exported> read_exported(std::string_view bytes) {
  const nlohmann::json doc = QDB_APP_TRY(parse_json_document(bytes));
  QDB_APP_TRY(jr::expect_object(doc, "struct Exported"));
  Exported e;
  QDB_APP_TRY(required_member(doc, kVersionKey, e.version, uint32));
  QDB_APP_TRY(required_member(doc, "name", e.name, jr::string));
  QDB_APP_TRY(optional_member(doc, "description", e.description, jr::string));
  QDB_APP_TRY(required_member(doc, "snippets", e.snippets,
                              [](const nlohmann::json& list) { return jr::each(list, read_exported_snippet); }));
  return e;
}

}  // namespace

// Leaves out ids, times and the collapsed state, which mean something only in this library. The
// ordered JSON type keeps members as inserted, so the version key comes first.
Fallible<std::string> Library::export_collection(std::string_view id) const {
  const Collection* c = find_collection(id);
  if (!c) return refuse(lt::kCollectionGone);
  using J = nlohmann::ordered_json;
  J snippets = J::array();
  for (const Snippet& s : c->snippets) {
    J o = J::object();
    o["name"] = s.name;
    o["description"] = s.description;
    o["query"] = s.query;
    o["database"] = s.database;
    o["params"] = s.params;
    snippets.push_back(std::move(o));
  }
  J root = J::object();
  root[std::string(kVersionKey)] = 1;
  root["name"] = c->name;
  root["description"] = c->description;
  root["snippets"] = std::move(snippets);
  return pretty_json(root);
}

// All or nothing: the whole collection arrives, or none of it. It gets new ids, and both times of
// each snippet become `now_ms`.
Fallible<std::string> Library::import_collection(std::string_view bytes, std::int64_t now_ms) {
  auto file = read_exported(bytes);
  if (!file) return refuse(lt::kNotCollectionFile, file.error());
  if (file->version != 1) return refuse(lt::kWrongVersion, file->version);
  // Counted before anything is added, so an import that is too large is refused without building a
  // part of it.
  if (snippet_count() + file->snippets.size() > kMaxSnippets) return refuse(lt::kImportTooMany, kMaxSnippets);
  const std::string_view trimmed = trim_white_space(file->name);
  const std::string base = trimmed.empty() ? std::string(lt::kImportedName) : std::string(trimmed);
  std::string name = base;
  const auto taken = [&](std::string_view candidate) {
    return std::any_of(collections.begin(), collections.end(),
                       [&](const Collection& c) { return names_match(c.name, candidate); });
  };
  // The number is added to `base` and not to the last try, so suffixes do not pile up: with
  // "Movies" and "Movies (2)" held, the result is "Movies (3)".
  for (std::uint64_t n = 2; taken(name); ++n) name = fmt::format("{} ({})", base, n);
  const std::string id = QDB_APP_TRY(add_collection(name, file->description, now_ms));
  for (const SnippetInput& s : file->snippets) {
    // The usual checks apply to each snippet, including a name clash with one added earlier from
    // the same file. The first refusal removes the new collection with what it already holds.
    if (auto saved = add_snippet(id, s, std::nullopt, now_ms); !saved) {
      remove_collection_by_id(*this, id);
      return refuse(lt::kImportRefused, saved.error());
    }
  }
  return id;
}

std::string export_file_name(std::string_view collection_name) {
  constexpr std::size_t kNameMax = 255;
  // The suffix takes 24 bytes, which leaves 231 for the stem.
  const std::size_t room = kNameMax - kExportSuffix.size();
  std::string stem;
  std::size_t pos = 0;
  while (pos < collection_name.size()) {
    const std::size_t start = pos;
    const char32_t c = decode_utf8(collection_name, pos);
    // Drops control characters (below 0x20, and 0x7F to 0x9F) and the slash, which would split the
    // name into a path.
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == '/') continue;
    // Stops at a whole character, so the cut cannot split a UTF-8 sequence: after 230 bytes a
    // three-byte character would make 233, over 231, and is left out.
    if (stem.size() + (pos - start) > room) break;
    stem.append(collection_name.substr(start, pos - start));
  }
  // Reached, for example, by a name made up of slashes only, which leaves nothing.
  if (stem.empty() || stem == "." || stem == "..") stem = "collection";
  return stem + std::string(kExportSuffix);
}

nlohmann::ordered_json Library::to_json() const {
  using J = nlohmann::ordered_json;
  J cols = J::array();
  for (const auto& c : collections) {
    J snippets = J::array();
    for (const auto& s : c.snippets) {
      J o = J::object();
      o["id"] = s.id;
      o["name"] = s.name;
      o["description"] = s.description;
      o["query"] = s.query;
      o["database"] = s.database;
      o["params"] = s.params;
      o["created_ms"] = s.created_ms;
      o["updated_ms"] = s.updated_ms;
      snippets.push_back(std::move(o));
    }
    J o = J::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["description"] = c.description;
    o["snippets"] = std::move(snippets);
    o["collapsed"] = c.collapsed;
    o["created_ms"] = c.created_ms;
    cols.push_back(std::move(o));
  }
  J root = J::object();
  root["collections"] = std::move(cols);
  // Saved with the records so that, after a reload, numbering goes on from here and the id of a
  // deleted snippet is not given to a new one.
  root["next_id"] = next_id;
  return root;
}

}  // namespace qdb::app
