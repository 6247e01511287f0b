// CREATE, DROP and ALTER DATABASE and the read-replica statements, checked
// and carried out through the manager; answered with an empty result.
#include "session/database_admin_parser.h"
#include "session/session.h"

namespace qdb::session {

namespace {

// Goes by the position of each alternative in AdminCommand, so reordering them or inserting one in
// the middle silently changes which privilege is asked for. The default covers the engine, change
// stream and replica changes.
std::uint8_t first_privilege(const AdminCommand& command) {
  switch (command.index()) {
    case 0:  // CreateDatabase
    case 4:  // CreateReplica: create_database first, alter_database on the source later
      return server::kPrivilegeCreateDatabase;
    case 1:
      return server::kPrivilegeDropDatabase;
    default:
      return server::kPrivilegeAlterDatabase;
  }
}

// ON starts from the instance's default and replaces what the statement gave.
qdb::ChangeStreamOptions stream_configuration(qdb::ChangeStreamOptions base, const ChangeStreamOptions& given) {
  // The given flag separates an option left out, which keeps the value from base, from one given
  // without a value, which lifts the limit.
  if (given.max_bytes.given) base.max_bytes = given.max_bytes.value;
  if (given.retention.given) {
    base.retention.reset();
    if (given.retention.value) base.retention = std::pair{given.retention.value->seconds, given.retention.value->nanos};
  }
  if (given.before_values) base.before_values = *given.before_values;
  return base;
}

std::chrono::nanoseconds as_nanos(const DurationSetting& d) {
  return std::chrono::seconds(d.seconds) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace

// The bool tells whether the query was an administration statement. False means nothing was sent
// and no session field was changed; true covers refusals too, and the IoResult then reports only
// whether the answer could be sent. The principal is dereferenced unchecked, so the session must
// be signed in before this runs.
std::pair<bool, IoResult<>> Session::run_admin_statement(Transport& t, std::string_view query) {
  std::optional<AdminParse> parsed = parse_admin_statement(query);
  if (!parsed) return {false, {}};
  result_stats = {};
  result_type = "s";
  if (!*parsed) return {true, send_failure(t, status::kSyntaxError, parsed->error())};
  const AdminCommand& command = **parsed;
  const std::string& name = admin_command_name(command);
  // Checked before the reserved name and the open transaction, so a user without the privilege
  // gets the same kind of refusal in either case. For a replica, the name is that of the new
  // database, not of its source.
  if (auto allowed = manager->require_privilege(*principal, first_privilege(command), name, "*"); !allowed) {
    return {true, fail_with_error(t, allowed.error())};
  }
  if (name == "system") {
    return {true, send_failure(t, status::kForbidden, "system storage is reserved and always resident")};
  }
  if (tx_database) {
    return {true, send_failure(t, status::kSemanticError,
                               "database administration commands must run as auto-commit statements, not inside an "
                               "explicit transaction")};
  }
  statement_database = "system";
  // QDB_TRY inside the lambda returns from the lambda, so a failed step ends up in done and is
  // answered in one place below.
  Result<> done = std::visit(
      [&](const auto& c) -> Result<> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, CreateDatabase>) {
          auto created = manager->create_database(c.name);
          // Trying the creation and then excusing DatabaseExists leaves no gap between a check and
          // the creation. Any other error is still reported, even with IF NOT EXISTS.
          if (!created && c.if_not_exists && created.error().kind() == EngineError::Kind::DatabaseExists) return {};
          return created;
        } else if constexpr (std::is_same_v<C, DropDatabase>) {
          // False means there was no such database, which is an error only without IF EXISTS. A
          // drop that fails is reported either way.
          const bool dropped = QDB_TRY(manager->drop_database(c.name));
          if (!dropped && !c.if_exists) return Unexpected(EngineError::database_not_found(c.name));
          return {};
        } else if constexpr (std::is_same_v<C, SetEngine>) {
          return manager->set_engine(c.name, c.engine);
        } else if constexpr (std::is_same_v<C, SetChangeStream>) {
          // Stays empty for OFF, so the manager is handed a configuration only when the stream is
          // switched on.
          std::optional<qdb::ChangeStreamOptions> configuration;
          if (c.enabled) configuration = stream_configuration(manager->default_change_stream(), c.options);
          return manager->set_change_stream(c.name, configuration);
        } else if constexpr (std::is_same_v<C, CreateReplica>) {
          // A remote source is another instance's to guard.
          if (c.source.find("://") == std::string::npos) {
            QDB_TRY(manager->require_privilege(*principal, server::kPrivilegeAlterDatabase, c.source, "*"));
          }
          return manager->create_replica(c.name, c.source, c.options.mode, as_nanos(c.options.apply_delay));
        } else {
          return manager->alter_replica(c.name, c.action);
        }
      },
      command);
  if (!done) {
    const EngineError& e = done.error();
    return {true, send_failure(t, status::status_code_for_error(e), e.to_string())};
  }
  return {true, send_run_success(t, ServerRows{})};
}

}  // namespace qdb::session
