// connections.h: SavedConnection, a connection to a server other than the
// local instances, as connections.json keeps it (never with its password,
// which lives in the credential store or in memory; secrets.h), and the
// file's reader and writer.
// A plain value; the GUI thread owns the list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/json.h"

namespace qdb::app {

struct SavedConnection {
  std::string id;        // unique; names the credential-store entry "connection:{}"
  std::string name;      // shown in the sidebar and in messages
  std::string endpoint;  // a Bolt URL
  std::string user;
  std::string database;  // kept with the connection; empty when none was given
  std::optional<std::string> ca_file;  // a CA file for TLS

  bool operator==(const SavedConnection&) const = default;
};

// Reads connections.json's document (as text): an array of objects with
// `id`, `name`, `endpoint` and `user`, and optionally `database` (a string)
// and `ca_file` (a string or null); ids unique. Unknown keys are skipped; anything else
// refuses the whole text. "null" (no file) reads as an empty list.
Fallible<std::vector<SavedConnection>> connections_from_json_text(std::string_view text);
// The written form: an array of objects with all six keys in record order,
// `ca_file` null when there is none.
nlohmann::ordered_json connections_to_json(const std::vector<SavedConnection>& list);

}  // namespace qdb::app
