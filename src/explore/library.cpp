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
  out = std::move(*got);
  return {};
}

template <class T, class F>
Fallible<> required_member(const nlohmann::json& o, std::string_view key, T& out, F&& read) {
  if (!jr::member(o, key)) return std::unexpected(jr::missing(key));
  return optional_member(o, key, out, std::forward<F>(read));
}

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

Fallible<Library> read_library(const nlohmann::json& v) {
  QDB_APP_TRY(jr::expect_object(v, "struct Library"));
  Library lib;
  QDB_APP_TRY(optional_member(v, "collections", lib.collections,
                               [](const nlohmann::json& list) { return jr::each(list, read_collection); }));
  QDB_APP_TRY(optional_member(v, "next_id", lib.next_id, jr::uint64));
  return lib;
}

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
  if (doc->is_null()) return Library{};
  if (doc->is_object() && doc->contains("collections")) return read_library(*doc);
  auto legacy = read_legacy(*doc);
  if (!legacy) {
    if (doc->is_object() && doc->contains("list")) return std::unexpected(std::move(legacy.error()));
    return read_library(*doc);
  }
  Library lib;
  if (legacy->empty()) return lib;
  const std::string cid = lib.append_collection(std::string(kDefaultCollectionName), "", 0);
  for (auto& e : *legacy) {
    Snippet s;
    s.id = lib.new_id("s");
    s.name = std::move(e.name);
    s.query = std::move(e.query);
    s.database = std::move(e.database);
    s.created_ms = e.created_ms;
    s.updated_ms = e.updated_ms;
    lib.find_collection(cid)->snippets.push_back(std::move(s));
  }
  return lib;
}

std::string Library::new_id(std::string_view prefix) {
  for (;;) {
    if (next_id == UINT64_MAX) next_id = 0;  // never reached in practice; keeps the loop finite
    ++next_id;
    std::string id = fmt::format("{}{}", prefix, next_id);
    if (!id_taken(*this, id)) return id;
  }
}

namespace {

constexpr std::size_t kMaxNameChars = 120;
constexpr std::size_t kMaxDescriptionChars = 4000;
constexpr std::size_t kMaxCollections = 100;

Fallible<> check_description(std::string_view description) {
  if (utf8_length(description) > kMaxDescriptionChars) {
    return std::unexpected(fmt::format("Descriptions can be up to {} characters.", kMaxDescriptionChars));
  }
  return {};
}

}  // namespace

Fallible<> Library::validate_name(std::string_view kind, std::string_view name) {
  const std::string_view t = trim_white_space(name);
  if (t.empty()) return std::unexpected(fmt::format("Give the {} a name.", kind));
  if (utf8_length(t) > kMaxNameChars) return std::unexpected(fmt::format("{} names can be up to {} characters.", kind, kMaxNameChars));
  return {};
}

bool Library::names_match(std::string_view a, std::string_view b) {
  a = trim_white_space(a);
  b = trim_white_space(b);
  if (a.size() != b.size()) return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

Fallible<std::string> Library::add_collection(std::string_view name, std::string_view description,
                                              std::int64_t created_ms) {
  if (auto ok = validate_name("collection", name); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_description(description); !ok) return std::unexpected(std::move(ok.error()));
  const std::string_view t = trim_white_space(name);
  for (const Collection& c : collections) {
    if (names_match(c.name, t)) return std::unexpected(fmt::format("There is already a collection called {}.", t));
  }
  if (collections.size() >= kMaxCollections) {
    return std::unexpected(fmt::format("You can keep up to {} collections.", kMaxCollections));
  }
  return append_collection(std::string(t), std::string(trim_white_space(description)), created_ms);
}

Fallible<> Library::edit_collection(std::string_view id, std::string_view name, std::string_view description) {
  if (auto ok = validate_name("collection", name); !ok) return ok;
  if (auto ok = check_description(description); !ok) return ok;
  const std::string_view t = trim_white_space(name);
  for (const Collection& c : collections) {
    if (c.id != id && names_match(c.name, t)) {
      return std::unexpected(fmt::format("There is already a collection called {}.", t));
    }
  }
  Collection* c = find_collection(id);
  if (!c) return std::unexpected(std::string("That collection no longer exists."));
  c->name = std::string(t);
  c->description = std::string(trim_white_space(description));
  return {};
}

std::string Library::append_collection(std::string name, std::string description, std::int64_t created_ms) {
  Collection c;
  c.id = new_id("c");
  c.name = std::move(name);
  c.description = std::move(description);
  c.created_ms = created_ms;
  collections.push_back(std::move(c));
  return collections.back().id;
}

Collection* Library::find_collection(std::string_view id) {
  auto it = std::find_if(collections.begin(), collections.end(), [&](const Collection& c) { return c.id == id; });
  return it == collections.end() ? nullptr : &*it;
}

const Collection* Library::find_collection(std::string_view id) const {
  return const_cast<Library*>(this)->find_collection(id);
}

const Snippet* Library::find_snippet(const SnippetLink& link) const {
  const Collection* c = find_collection(link.collection_id);
  if (!c) return nullptr;
  auto it = std::find_if(c->snippets.begin(), c->snippets.end(),
                         [&](const Snippet& s) { return s.id == link.snippet_id; });
  return it == c->snippets.end() ? nullptr : &*it;
}

bool Library::put_back(std::string_view collection_id, std::size_t position, Snippet snippet) {
  Collection* c = find_collection(collection_id);
  if (!c) return false;
  for (const auto& s : c->snippets) {
    if (s.id == snippet.id) return true;
  }
  position = std::min(position, c->snippets.size());
  c->snippets.insert(c->snippets.begin() + static_cast<std::ptrdiff_t>(position), std::move(snippet));
  return true;
}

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
  root["next_id"] = next_id;
  return root;
}

}  // namespace qdb::app
