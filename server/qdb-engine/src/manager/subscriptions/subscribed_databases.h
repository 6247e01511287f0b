// subscribed_databases.h: ManagerSubscribedDatabases, the open databases of
// the manager as the subscription side reaches them: each call under a
// shared lease on the database's handle and its read or write lock, the
// manager's administration lock, the database name rule, and the floors
// that replicas and remote followers hold.
#pragma once

#include "changes/subscriptions/subscription_service.h"

namespace qdb {

class DatabaseManager;

class ManagerSubscribedDatabases final : public SubscribedDatabases {
 public:
  explicit ManagerSubscribedDatabases(DatabaseManager& manager) : manager_(manager) {}

  Result<> read(std::string_view name, FunctionRef<Result<>(Database&)> fn) override;
  Result<> write(std::string_view name, FunctionRef<Result<>(Database&)> fn) override;
  std::unique_lock<std::mutex> lock_admin() override;
  Result<> validate_name(std::string_view name) override;
  std::optional<std::uint64_t> replica_floor(std::string_view name) override;
  std::vector<std::string> forget_silent_followers() override;

 private:
  DatabaseManager& manager_;
};

}  // namespace qdb
