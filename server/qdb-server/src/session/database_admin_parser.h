// database_admin_parser.h: the database administration statements the
// server answers itself (CREATE, DROP and ALTER DATABASE, read replicas)
// turned into an AdminCommand or the message the statement fails with, and
// the OPTIONS maps of change streams and replicas. Pure text processing: no
// locks, no I/O; whether a name is a valid database name is the manager's
// to decide. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/manager_access.h"
#include "session/statement_text.h"
#include "storage/storage_meta.h"
#include "value/settings.h"

namespace qdb::session {

// What an option of the statement says: absent (not given), unlimited, or a
// value.
template <class T>
struct OptionLimit {
  bool given = false;
  std::optional<T> value;  // none while given: unlimited

  static OptionLimit unlimited() { return {true, std::nullopt}; }
  static OptionLimit of(T v) { return {true, std::move(v)}; }
  bool operator==(const OptionLimit&) const = default;
};

struct ChangeStreamOptions {
  OptionLimit<std::uint64_t> max_bytes;      // never 0
  OptionLimit<DurationSetting> retention;    // never 0
  std::optional<bool> before_values;         // none: not given
  bool operator==(const ChangeStreamOptions&) const = default;
};

using server::ReplicaAction;
using server::ReplicaMode;

struct ReplicaOptions {
  ReplicaMode mode = ReplicaMode::ReadOnly;
  DurationSetting apply_delay{};  // zero: none
  bool operator==(const ReplicaOptions&) const = default;
};

struct CreateDatabase {
  std::string name;
  bool if_not_exists = false;
  bool operator==(const CreateDatabase&) const = default;
};
struct DropDatabase {
  std::string name;
  bool if_exists = false;
  bool operator==(const DropDatabase&) const = default;
};
struct SetEngine {
  std::string name;
  StorageEngine engine = StorageEngine::Resident;
  bool operator==(const SetEngine&) const = default;
};
struct SetChangeStream {
  std::string name;
  bool enabled = false;
  ChangeStreamOptions options;
  bool operator==(const SetChangeStream&) const = default;
};
struct CreateReplica {
  std::string name;
  // A database of this instance, or a remote address (always with "://").
  std::string source;
  ReplicaOptions options;
  bool operator==(const CreateReplica&) const = default;
};
struct AlterReplica {
  std::string name;
  ReplicaAction action = ReplicaAction::Pause;
  bool operator==(const AlterReplica&) const = default;
};

using AdminCommand = std::variant<CreateDatabase, DropDatabase, SetEngine, SetChangeStream, CreateReplica, AlterReplica>;

// The name of any command.
const std::string& admin_command_name(const AdminCommand& command);

using AdminParse = Parsed<AdminCommand>;

// None when the text is no administration statement (its first two words
// are not CREATE, ALTER or DROP and DATABASE), so RUN goes on.
std::optional<AdminParse> parse_admin_statement(std::string_view text);
// The whole text of a recognised statement.
AdminParse parse_database_command(std::string_view text);

// The map texts after OPTIONS; the message on failure.
Parsed<ChangeStreamOptions> parse_change_stream_options(std::string_view map_text);
Parsed<ReplicaOptions> parse_replica_options(std::string_view map_text);

// "readonly" or "backup", trimmed, in any ASCII case.
std::optional<ReplicaMode> parse_replica_mode(std::string_view text);

// The name as written (quotes already gone), or "database name must not be
// empty" for an empty one.
Parsed<std::string> database_name_word(std::string_view word);

}  // namespace qdb::session
