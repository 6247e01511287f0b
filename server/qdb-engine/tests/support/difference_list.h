// The differences kept from a reference implementation, listed in a file
// beside the tests that compare against it: one "name | reason" line each,
// blank lines and '#' lines skipped.
#pragma once

#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace qdb::testing {

// The names listed in `file` (under tests/query/); a name outside `known`
// and a missing or empty file are added to `error`.
inline std::set<std::string> read_difference_names(std::string_view file, const std::set<std::string>& known,
                                                   std::string& error) {
  std::ifstream f(std::string(QDB_SOURCE_DIR) + "/server/qdb-engine/tests/query/" + std::string(file));
  std::set<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::string name = line.substr(0, line.find(" |"));
    if (!known.contains(name)) error += "unknown difference name " + name + "\n";
    out.insert(name);
  }
  if (out.empty()) error += std::string(file) + " is missing or empty\n";
  return out;
}

}  // namespace qdb::testing
