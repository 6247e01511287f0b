/*
 * Supplies the fallback bodies for the manager calls that an implementation may leave alone; each
 * returns at once, without state, locks or waiting. Administration, replication, subscription and
 * privilege calls mostly go through one helper that builds a "not available" query error. Lookups
 * by name instead report that name as not found, so a caller meets the same kind of error as for a
 * name that does not exist. Only the single-call probe succeeds, with an empty answer.
 */
#include "server/manager_access.h"

#include <fmt/format.h>

namespace qdb::server {

namespace {

// T appears only in the return type, so it cannot be deduced: callers returning a value must name
// it, and the void default serves plain Result<>.
template <class T = void>
Result<T> refused(std::string_view what) {
  // The verb follows the last letter of the subject: "read replicas" gives "read replicas are not
  // available on this server", "database administration" gives "is". A new subject has to fit that
  // rule.
  return Unexpected(EngineError::query(fmt::format("{} {} not available on this server", what,
                                                   what.ends_with('s') ? "are" : "is")));
}

constexpr std::string_view kReplicas = "read replicas";
constexpr std::string_view kSubscriptions = "subscriptions";

}  // namespace

Result<DatabaseIdentity> ManagerAccess::lookup_database(std::string_view name) {
  return Unexpected(EngineError::database_not_found(std::string(name)));
}
Result<DatabaseCounts> ManagerAccess::database_counts(std::string_view name) {
  return Unexpected(EngineError::database_not_found(std::string(name)));
}
Result<StorageEngine> ManagerAccess::database_status(std::string_view name) {
  return Unexpected(EngineError::database_not_found(std::string(name)));
}
Result<StorageTexts> ManagerAccess::storage_description(std::string_view name) {
  return Unexpected(EngineError::database_not_found(std::string(name)));
}
Result<> ManagerAccess::create_database(std::string_view) { return refused("database administration"); }
// An error rather than false, because false would tell the caller that no database has the name.
Result<bool> ManagerAccess::drop_database(std::string_view) { return refused<bool>("database administration"); }
Result<> ManagerAccess::set_engine(std::string_view, StorageEngine) { return refused("database administration"); }
Result<> ManagerAccess::set_change_stream(std::string_view, const std::optional<ChangeStreamOptions>&) {
  return refused("change streams");
}
Result<> ManagerAccess::create_replica(std::string_view, std::string_view, ReplicaMode, std::chrono::nanoseconds) {
  return refused(kReplicas);
}
Result<> ManagerAccess::alter_replica(std::string_view, ReplicaAction) { return refused(kReplicas); }
Result<ManagerRows> ManagerAccess::replication_read(std::string_view, std::uint64_t, std::uint64_t,
                                                    std::chrono::milliseconds) {
  return refused<ManagerRows>(kReplicas);
}
Result<> ManagerAccess::note_follower(std::string_view, std::string_view, std::string_view, std::uint64_t) {
  return refused("replication followers");
}
Result<bool> ManagerAccess::release_follower(std::string_view, std::string_view) {
  return refused<bool>("replication followers");
}
Result<std::vector<FollowerStatus>> ManagerAccess::replication_followers(std::string_view) {
  return refused<std::vector<FollowerStatus>>("replication followers");
}
Result<> ManagerAccess::create_subscription(std::string, std::string, std::vector<Selector>, SubscriptionOptions) {
  return refused(kSubscriptions);
}
Result<bool> ManagerAccess::drop_subscription(std::string_view) { return refused<bool>(kSubscriptions); }
Result<> ManagerAccess::alter_subscription(std::string_view, const AlterSubscription&) {
  return refused(kSubscriptions);
}
Result<std::string> ManagerAccess::subscription_database(std::string_view name) {
  return Unexpected(no_subscription_error(name));
}
Result<std::vector<Delivery>> ManagerAccess::read_subscription(std::string_view, std::string_view, std::uint64_t,
                                                               std::chrono::milliseconds) {
  return refused<std::vector<Delivery>>(kSubscriptions);
}
// Refuses instead of returning 0, which would read as a successful call that acknowledged nothing.
Result<std::uint64_t> ManagerAccess::ack(std::string_view, std::span<const std::string>) {
  return refused<std::uint64_t>(kSubscriptions);
}
Result<std::uint64_t> ManagerAccess::nack(std::string_view, std::span<const std::string>, std::chrono::milliseconds) {
  return refused<std::uint64_t>(kSubscriptions);
}
// The outer Result succeeds and the inner optional is empty, meaning "not a single CALL". The text
// is never parsed here, so a syntax error in it does not surface from this call.
Result<std::optional<exec::SingleProcedureCall>> ManagerAccess::single_procedure_call(std::string_view,
                                                                                      const ValueMap&) {
  return std::optional<exec::SingleProcedureCall>();
}
Result<> ManagerAccess::check_statement_privileges(const Principal&, std::string_view, std::string_view) {
  return refused("procedure calls");
}

// Fails even for empty requirements, so an implementation that does not override it cannot pass a
// check by default. The error is a query error, not the Forbidden of a denied privilege.
Result<> ManagerAccess::check_requirements(const Principal&, std::string_view, const Requirements&) {
  return refused("privilege checks");
}

}  // namespace qdb::server
