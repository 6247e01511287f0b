/*
 * Converts the list of saved connections from and to its JSON document. Reading stops at the first
 * error and returns its message, so a caller gets either the whole list or none of it. Writing
 * puts out every key, including the optional ones, in a form the reader accepts.
 */
#include "files/connections.h"

#include <set>

#include <fmt/format.h>

namespace qdb::app {
namespace {

namespace jr = json_read;

Fallible<std::string> required_string(const nlohmann::json& o, std::string_view key) {
  // An absent key and a value of the wrong type give different messages.
  const auto* v = jr::member(o, key);
  if (!v) return std::unexpected(jr::missing(key));
  return jr::string(*v);
}

Fallible<SavedConnection> read_connection(const nlohmann::json& v) {
  if (auto ok = jr::expect_object(v, "struct SavedConnection"); !ok) return std::unexpected(ok.error());
  SavedConnection c;
  // The two arrays run in parallel: the key at an index fills the field at the same index, so both
  // must change together.
  std::string* required[] = {&c.id, &c.name, &c.endpoint, &c.user};
  const std::string_view keys[] = {"id", "name", "endpoint", "user"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto s = required_string(v, keys[i]);
    if (!s) return std::unexpected(s.error());
    *required[i] = std::move(*s);
  }
  if (const auto* db = jr::member(v, "database")) {
    auto s = jr::string(*db);
    if (!s) return std::unexpected(s.error());
    c.database = std::move(*s);
  }
  // A null is the written form of "no CA file" and must read back as absent, not as a wrong type.
  if (const auto* ca = jr::member(v, "ca_file"); ca && !ca->is_null()) {
    auto s = jr::string(*ca);
    if (!s) return std::unexpected(s.error());
    c.ca_file = std::move(*s);
  }
  return c;
}

}  // namespace

Fallible<std::vector<SavedConnection>> connections_from_json_text(std::string_view text) {
  auto doc = parse_json_document(text);
  if (!doc) return std::unexpected(doc.error());
  // Must come before the array reading, as null stands for a file that does not exist yet.
  if (doc->is_null()) return std::vector<SavedConnection>{};
  auto list = jr::each(*doc, read_connection);
  if (!list) return list;
  // The id names the connection's credential-store entry: two records with
  // one id would share (and overwrite) one password.
  std::set<std::string_view> ids;
  // The set holds views into the ids of `list`, which stays unchanged while the set is in use.
  for (const auto& c : *list) {
    if (!ids.insert(c.id).second) return std::unexpected(fmt::format("connection id `{}` is given twice", c.id));
  }
  return list;
}

nlohmann::ordered_json connections_to_json(const std::vector<SavedConnection>& list) {
  // Made an array explicitly: a default value is null, and an empty list is to be written as [].
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& c : list) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = c.id;
    o["name"] = c.name;
    o["endpoint"] = c.endpoint;
    o["user"] = c.user;
    o["database"] = c.database;
    o["ca_file"] = c.ca_file ? nlohmann::ordered_json(*c.ca_file) : nlohmann::ordered_json(nullptr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace qdb::app
