// instances.h: Instance, one local database server that the application runs
// in its own process: its name, initial database and user, ports, who may
// connect and its durability. The list of instances and instances.json come
// with the instance management.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qdb::app {

enum class InstanceAccess : std::uint8_t { ThisComputer, ThisComputerAndDocker, Network };
enum class InstanceDurability : std::uint8_t { Buffered, Group, Sync };

struct Instance {
  std::string name = "local";  // its identity; keys its credential-store entries
  std::string database = "quarvel";
  std::string user = "qdb";
  std::uint16_t bolt_port = 7687;
  InstanceAccess access = InstanceAccess::ThisComputer;
  InstanceDurability durability = InstanceDurability::Buffered;
  std::optional<std::string> data_dir;  // a folder of its own, else one in the data folder
  std::uint16_t mcp_port = 7688;
  bool mcp_with_server = false;
  bool mcp_writes = false;

  bool operator==(const Instance&) const = default;
};

}  // namespace qdb::app
