// subscribed_databases.h: ManagerSubscribedDatabases, the open databases of
// the manager as the subscription side reaches them: each call under a
// shared lease on the database's handle and its read or write lock, the
// manager's administration lock, and the database name rule. Replicas and
// their followers add no floor yet.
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

 private:
  DatabaseManager& manager_;
};

}  // namespace qdb
