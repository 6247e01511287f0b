// instances.h: Instance, one local database server that the application runs
// in its own process (its name, initial database and user, ports, who may
// connect, its durability, an optional folder of its own and the MCP
// endpoint's switches), and Instances, the ordered list with the selected
// one, as instances.json keeps them.
//
// The file is read once at start-up. A file that cannot be read or holds
// anything the reader refuses (a repeated key, a wrong type, an unknown
// variant, a name that fails check_instance_name, two names equal but for
// ASCII case) is never written during that run: the caller keeps a default
// instance in memory. Names become folder and credential-store entry names,
// so a name like "../.." must never come from the file unchecked.
// Plain values; the GUI thread owns them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/json.h"
#include "storage/fs.h"

namespace qdb::app {

enum class InstanceAccess : std::uint8_t { ThisComputer, ThisComputerAndDocker, Network };
enum class InstanceDurability : std::uint8_t { Buffered, Group, Sync };

std::string_view access_name(InstanceAccess access);                 // "ThisComputer", ...
std::string_view durability_variant(InstanceDurability durability);  // "Buffered", ...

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

  // data_dir when present, else {app_data_folder}/instances/{name}. Touches
  // nothing.
  std::string data_folder(std::string_view app_data_folder) const;
  // The checks a start makes before any server setting is built: name,
  // database, user, ports. The first failure's text.
  Fallible<> validate() const;
};

inline constexpr std::string_view kInstanceNameRule =
    "Instance names use 1\u201340 letters, digits, '-' or '_', starting with a letter or digit.";
inline constexpr std::string_view kDatabaseNameRule =
    "Database names use 1\u201363 lowercase letters, digits, '.', '-' or '_', start with a letter or digit, and "
    "cannot be 'system'.";

// 1 to 40 bytes of ASCII letters, digits, '-' and '_', starting with a
// letter or digit.
Fallible<> check_instance_name(std::string_view name);
// Instance names are unique ignoring ASCII case.
bool same_ignoring_case(std::string_view a, std::string_view b);
// 1 to 63 bytes of a-z, 0-9, '.', '-' and '_', starting with a letter or
// digit, not "system" nor "system_..."; and a name the server itself takes
// (no device names, no trailing dot), so a start never fails later on it.
Fallible<> check_database_name(std::string_view name);

inline constexpr std::string_view kInstancesFile = "instances.json";

// What the user does with instances: the instance form, the delete
// confirmation, and the request a create, rename or delete becomes (carried
// out off the GUI thread, instance_ops.h, and answered by one Done).
struct InstanceForm {
  std::string name;
  std::string database;
  std::optional<std::string> editing;  // the instance being edited; none: a new one
  std::optional<std::string> error;
  bool busy = false;  // its request is being carried out
  bool operator==(const InstanceForm&) const = default;
};

struct DeleteDialog {
  std::string name;
  std::string typed;
  bool operator==(const DeleteDialog&) const = default;
};

struct InstanceRequest {
  struct Create {
    Instance instance;
  };
  struct Rename {
    Instance instance;
    std::string new_name;
  };
  struct Delete {
    Instance instance;
  };
  std::variant<Create, Rename, Delete> request;
};

struct InstanceOutcome {
  struct Created {
    Instance instance;
  };
  struct Renamed {
    std::string old_name;
    std::string new_name;
  };
  struct Deleted {
    std::string name;
    std::optional<std::string> moved_to;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Created, Renamed, Deleted, Failed> outcome;
  // Lines to log at WARN (an old password entry that could not be removed).
  std::vector<std::string> warnings;
};

namespace instance_msg {
struct OpenNew {};
struct OpenEdit { std::string name; };
struct FormChanged { InstanceForm form; };
struct Submit {};
struct CloseForm {};
struct Select { std::string name; };
struct SelectAndStart { std::string name; };
struct ConfirmSwitch {};
struct CancelSwitch {};
struct AskDelete { std::string name; };
struct DeleteTyped { std::string text; };
struct ConfirmDelete {};
struct CancelDelete {};
struct Done { InstanceOutcome outcome; };
struct Move { std::string name; std::size_t drop; };
}  // namespace instance_msg

using InstanceMsg =
    std::variant<instance_msg::OpenNew, instance_msg::OpenEdit, instance_msg::FormChanged, instance_msg::Submit,
                 instance_msg::CloseForm, instance_msg::Select, instance_msg::SelectAndStart,
                 instance_msg::ConfirmSwitch, instance_msg::CancelSwitch, instance_msg::AskDelete,
                 instance_msg::DeleteTyped, instance_msg::ConfirmDelete, instance_msg::CancelDelete,
                 instance_msg::Done, instance_msg::Move>;


struct AppState;

struct Instances {
  std::vector<Instance> list;  // never empty once loaded
  std::string selected;        // the selected instance's exact name

  bool operator==(const Instances&) const = default;

  // The first entry whose name equals `name` exactly.
  const Instance* find(std::string_view name) const;
  Instance* find(std::string_view name);
  // The selected entry, or the first one when the selection names none.
  const Instance& selected_or_first() const;
  // Brings the list in line with the working copy of the selected instance:
  // an empty list gets a copy of it (selected); a selected entry that
  // differs in any field is replaced by it.
  void ensure_default(const Instance& current);

  // The default instance alone, selected.
  static Instances with_default();

  // Applies an instance message to the state, after ensure_default.
  static void apply(AppState& state, InstanceMsg message);
  // "Instance names use ..." / "There is already an instance called {}." /
  // "Stop {} before renaming it." / "That instance no longer exists."; none
  // when the new name is the old one; else a copy of the instance.
  static Fallible<std::optional<Instance>> check_rename(const AppState& state, std::string_view old_name,
                                                         std::string_view new_text);
  static Fallible<> check_delete(const AppState& state, std::string_view name);
  static void select(AppState& state, const std::string& name, bool start);
  static void switch_to(AppState& state, const std::string& name, bool start);
  // Called when the server has stopped: selects and starts the instance the
  // user switched to while it ran.
  static void switch_after_stop(AppState& state);
};

// Reads {folder}/instances.json: a missing file gives the default instance;
// "could not read {path}: {reason}" or "{path} is not valid: {reason}"
// otherwise. An empty list gets the default instance; a selection naming no
// instance selects the first.
Fallible<Instances> load_instances(FileSystem& fs, const std::string& folder);
// Writes the list pretty-printed through "instances.json.tmp", creating the
// folder first.
Fallible<> save_instances(FileSystem& fs, const Instances& instances, const std::string& folder);

nlohmann::ordered_json instances_to_json(const Instances& instances);

}  // namespace qdb::app
