// path_redaction.h: PathRedaction, the server's own directories (its data
// folder, import root and dump root, as configured and as resolved) and the
// text a client is shown in their place. A client learns of the files it
// named in its own words (the engine tells refused paths so); whatever else
// would show where the server keeps its files, a storage fault above all,
// reaches the client with the setting's name standing for the directory:
// "<QDB_DATA>/films/pack/000003.pack". The server's log keeps the text whole.
//
// Built once at start; immutable, so shared by every connection.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/settings.h"

namespace qdb::server {

class PathRedaction {
 public:
  PathRedaction() = default;
  static PathRedaction from_settings(const ServerSettings& s);
  // Adds a directory (ignored unless absolute and not "/") shown as
  // "<{name}>", with its resolved form when that differs.
  void add(std::string_view dir, std::string_view name);

  // The text with every occurrence of a directory, standing as a whole path
  // or at the start of one, replaced by its name; but not inside a quoted
  // run ('…', `…` or "…"), where messages put what the client wrote.
  std::string redact(std::string_view text) const;

 private:
  // Longest first, so a directory inside another is replaced whole.
  std::vector<std::pair<std::string, std::string>> dirs_;
};

}  // namespace qdb::server
