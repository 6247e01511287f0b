// query.h: what the workspace's query and task threads need to reach a
// server. The threads themselves come with the query workspace.
#pragma once

#include <optional>
#include <string>

namespace qdb::app {

// A Bolt server to connect to, as a worker thread takes it.
struct ServerTarget {
  std::string endpoint;  // a Bolt URL: "bolt://127.0.0.1:7687"
  std::string user;
  std::string password;
  std::optional<std::string> ca_file;  // a certificate-authority file for TLS

  bool operator==(const ServerTarget&) const = default;
};

}  // namespace qdb::app
