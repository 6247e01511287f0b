// import_settings.h: ImportSettings, where LOAD CSV and script import may
// read: files only beneath a root, http:// hosts only at public addresses or
// as a list names them (load_hosts.h), and every source within a size and a
// time.
//
// One set serves the process. Until a server installs its own, it is read
// once from the environment: QDB_IMPORT_ROOT, QDB_LOAD_ALLOWED_HOSTS
// (comma-separated host names, addresses or CIDR ranges), QDB_LOAD_MAX_BYTES
// and QDB_LOAD_TIMEOUT_MS, where an unusable value keeps the default. A server
// installs its settings with files_without_root off: its statements come
// from network sessions, which must not read the server's files unless an
// import root says where. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/env.h"

namespace qdb::exec {

struct ImportSettings {
  std::optional<std::string> root;
  // Without a root: read files as written (an embedded database), or refuse
  // file sources (a server).
  bool files_without_root = true;
  // Lower-case entries of QDB_LOAD_ALLOWED_HOSTS; empty: any host at a
  // public address, never loopback, private or link-local ones.
  std::vector<std::string> allowed_hosts;
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::chrono::milliseconds timeout{std::chrono::hours(1)};
  // Where a server spools Neo4j dumps sent over Bolt; qdb.neo4j.import
  // reads its spool files there beside paths under the root.
  std::optional<std::string> upload_directory;

  bool operator==(const ImportSettings&) const = default;
};

ImportSettings import_settings_from_env(const Env& env = Env::process());

// "a.example, 10.0.0.0/8" gives ["a.example", "10.0.0.0/8"]: split at
// commas, blanks around entries removed, lower-cased, empty entries dropped;
// none when an entry is not a host name, an address or a CIDR range.
std::optional<std::vector<std::string>> parse_host_list(std::string_view text);

// Replaces the process's settings; none goes back to the environment's.
void install_import_settings(std::optional<ImportSettings> settings);
std::shared_ptr<const ImportSettings> current_import_settings();

}  // namespace qdb::exec
