// library.h: the snippet library (collections of saved queries) as
// snippets.json keeps it: the records and their written form. The library's
// operations and its reader come with the snippet workspace.
// A plain value; the GUI thread owns it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

struct Library {
  std::vector<Collection> collections;
  std::uint64_t next_id = 0;  // the number of the newest id handed out

  // The written form: every key always written, in record order.
  nlohmann::ordered_json to_json() const;

  bool operator==(const Library&) const = default;
};

}  // namespace qdb::app
