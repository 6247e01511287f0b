// instance_ops.h: the carrying out of an instance request (create, rename,
// delete; instances.h has the messages, their checks and the requests)
// over the data folder and the credential store.
//
// Carrying out runs off the GUI thread (on the keyring thread, in order with
// every other keyring call) and answers with exactly one Done. A rename
// never leaves data and passwords under different names: the passwords are
// copied to the new keys first, then the folder moves (a failed move deletes
// the new keys again), and only then are the old keys deleted, a failure
// there only being logged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "files/json.h"
#include "local/instances.h"
#include "platform/secrets.h"
#include "storage/fs.h"

namespace qdb::app {

// " Its data folder was moved to {}."
std::string moved_folder_note(std::string_view path);

// Moves the instance at `from` to the drop position (0..size, counted before
// the move); out of range changes nothing.
void move_item(std::vector<Instance>& list, std::size_t from, std::size_t drop);

// The store's entries of an instance: its server password and its MCP
// password.
std::array<std::string, 2> instance_entries(const Instance& in, std::string_view name);

// Carries a request out: checks the data folders, moves folders and
// password entries. Blocking; never called on the GUI thread.
InstanceOutcome carry_out_instance_request(const InstanceRequest& request, FileSystem& fs, SecretStore& store,
                                           const std::string& app_data_folder, std::int64_t now_ms);

}  // namespace qdb::app
