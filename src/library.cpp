/*
 * Turns the library into one JSON tree, built from the inside out: each snippet goes into its
 * collection and each collection into the root.
 */
#include "library.h"

namespace qdb::app {

nlohmann::ordered_json Library::to_json() const {
  using J = nlohmann::ordered_json;
  J cols = J::array();
  for (const auto& c : collections) {
    // An empty collection still writes an empty array.
    J snippets = J::array();
    for (const auto& s : c.snippets) {
      // ordered_json keeps keys in the order of assignment, so moving a line here changes the
      // written file.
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
