// The manager's side of subscriptions: the databases they follow, reached
// through the manager's gates, and the catalog loaded at start.
#include "manager/subscriptions/subscribed_databases.h"

#include <algorithm>

#include "db/database.h"
#include "manager/database_manager.h"
#include "manager/database_names.h"

namespace qdb {

// The lease comes before the lookup, so no holder of an exclusive lease can act on the database
// between finding it and running fn. A failed lookup returns its error and fn does not run. Locals
// are destroyed in reverse, so the guard goes first and the lease last.
Result<> ManagerSubscribedDatabases::read(std::string_view name, FunctionRef<Result<>(Database&)> fn) {
  const std::shared_ptr<DatabaseHandle> gate = manager_.handle(name);
  const HandleLease lease = gate->acquire_shared();
  const SharedDatabase db = QDB_TRY(manager_.lookup(name));
  const DatabaseReadGuard guard = gate->read_database(db);
  return fn(*guard);
}

Result<> ManagerSubscribedDatabases::write(std::string_view name, FunctionRef<Result<>(Database&)> fn) {
  const std::shared_ptr<DatabaseHandle> gate = manager_.handle(name);
  // A shared lease is enough for a write: it holds off exclusive leases, while the write guard is
  // what keeps other readers and writers of the database out.
  const HandleLease lease = gate->acquire_shared();
  const SharedDatabase db = QDB_TRY(manager_.lookup(name));
  const DatabaseWriteGuard guard = gate->write_database(db);
  return fn(*guard);
}

std::unique_lock<std::mutex> ManagerSubscribedDatabases::lock_admin() {
  // The mutex is returned locked, and stays so until the caller's unique_lock is released or
  // destroyed.
  return std::unique_lock(manager_.admin_lock_);
}

Result<> ManagerSubscribedDatabases::validate_name(std::string_view name) { return validate_database_name(name); }

std::optional<std::uint64_t> ManagerSubscribedDatabases::replica_floor(std::string_view name) {
  return manager_.replica_floor(name);
}

std::vector<std::string> ManagerSubscribedDatabases::forget_silent_followers() {
  return manager_.forget_silent_followers();
}

Result<> DatabaseManager::open_subscription_catalog() {
  const bool open = databases_.read([](const auto& dbs) { return dbs.contains(kSystemStreamsDatabase); });
  if (!open) QDB_TRY(open_database(kSystemStreamsDatabase));
  {
    const SharedDatabase streams = QDB_TRY(lookup(kSystemStreamsDatabase));
    const DatabaseReadGuard db(streams);
    // A user database that took the name before change streams were on
    // would have its graph mixed with consumer rows.
    std::vector<std::string> labels = db->label_names();
    // Sorting fixes which label the error names: with Person, Consumer and Zebra it is Person,
    // whatever order label_names gave. A database without labels passes.
    std::sort(labels.begin(), labels.end());
    for (const std::string& label : labels) {
      if (label != "Consumer" && label != "DeadLetter" && label != "Subscription") {
        return Unexpected(query_error(
            "a user database named '{}' already exists (it holds label '{}'); rename it before turning on "
            "QDB_CHANGE_STREAMS",
            kSystemStreamsDatabase, label));
      }
    }
  }
  // The block above has ended, so its read guard is released before this call.
  return subscriptions_->open_catalog();
}

}  // namespace qdb
