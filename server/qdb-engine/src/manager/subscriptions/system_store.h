// system_store.h: SystemSubscriptionStore, the subscription side's rows in
// the instance's system databases: the catalog bytes as the `state` of the
// one __QdbSubscriptionCatalog node of `system` (saved like the security
// catalog, durable whatever the durability mode), and the mirror graph of
// `system_streams`: Subscription {name, database, kind, state}, Consumer
// {subscription, name, ...14 columns} -[:CONSUMES]-> Subscription, and
// DeadLetter {changeId, deliveryCount, at} -[:OF]-> Consumer.
//
// Every mirror write is one unit under an administrative exclusive lease on
// `system_streams` and its write lock, so writes never interleave. The rows
// are found through an index of Subscription names and (subscription,
// consumer) pairs kept beside the graph: a flush writes one row per changed
// consumer, which must not cost a scan of every consumer. The index is built
// from the graph at first use and again after any failed write.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "changes/subscriptions/subscription_store.h"
#include "util/function_ref.h"
#include "util/mutex.h"
#include "value/ids.h"

namespace qdb {

class Database;
class DatabaseManager;

class SystemSubscriptionStore final : public SubscriptionStore {
 public:
  explicit SystemSubscriptionStore(DatabaseManager& manager) : manager_(manager) {}

  Result<std::optional<std::vector<std::uint8_t>>> load_catalog() override;
  Result<> save_catalog(std::span<const std::uint8_t> bytes) override;
  Result<std::vector<std::vector<Value>>> load_consumer_rows() override;
  Result<> put_subscription_row(const std::string& name, const std::string& database,
                                const std::string& kind) override;
  Result<> delete_subscription_rows(const std::string& name) override;
  Result<> put_consumer_row(const ConsumerRecord& record) override;
  Result<> delete_consumer_row(const std::string& subscription, const std::string& name) override;
  Result<bool> add_dead_letter(const DeadLetter& letter) override;

  struct RowIndex {
    std::map<std::string, NodeId, std::less<>> subscriptions;
    std::map<std::pair<std::string, std::string>, NodeId> consumers;
  };

 private:
  // One write unit on `system_streams` with the row index; a failure drops
  // the index, which the next write rebuilds from what was committed.
  Result<> write_rows(FunctionRef<Result<>(Database&, RowIndex&)> body);

  DatabaseManager& manager_;
  Mutex<std::optional<RowIndex>> index_;  // taken inside the write lock of system_streams
};

}  // namespace qdb
