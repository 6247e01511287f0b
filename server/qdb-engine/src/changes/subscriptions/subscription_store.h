// subscription_store.h: where the subscription side keeps its rows, as the
// least interface it needs of the system databases: the catalog bytes (the
// `state` of the one __QdbSubscriptionCatalog node of `system`) and the
// mirror graph of Subscription, Consumer and DeadLetter rows (in
// `system_streams`). The database manager implements it over its system
// databases; MemorySubscriptionStore keeps the rows in memory, for tests and
// for an instance without a data root.
//
// Every call is one whole write or read; callers serialise the writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "changes/subscriptions/consumer.h"
#include "util/error.h"
#include "util/mutex.h"

namespace qdb {

class SubscriptionStore {
 public:
  virtual ~SubscriptionStore() = default;
  // MATCH (n:__QdbSubscriptionCatalog) RETURN n.state: the bytes, none when
  // there is no node or its state is not Bytes.
  virtual Result<std::optional<std::vector<std::uint8_t>>> load_catalog() = 0;
  // MERGE (n:__QdbSubscriptionCatalog) SET n.state = $state, then the
  // commit log forced to disk whatever the durability mode.
  virtual Result<> save_catalog(std::span<const std::uint8_t> bytes) = 0;
  // The Consumer rows as their 14 columns (decode_consumer_row reads them).
  virtual Result<std::vector<std::vector<Value>>> load_consumer_rows() = 0;
  // MERGE (s:Subscription {name}) SET database, kind, state 'active'.
  virtual Result<> put_subscription_row(const std::string& name, const std::string& database,
                                        const std::string& kind) = 0;
  // Every Consumer and DeadLetter row of the subscription, then its
  // Subscription row.
  virtual Result<> delete_subscription_rows(const std::string& name) = 0;
  // MERGE the Consumer row with all its properties, linked to its
  // Subscription row when that exists.
  virtual Result<> put_consumer_row(const ConsumerRecord& record) = 0;
  // The Consumer row and its DeadLetter rows.
  virtual Result<> delete_consumer_row(const std::string& subscription, const std::string& name) = 0;
  // A DeadLetter row linked to its Consumer row; nothing without that row
  // (false then).
  virtual Result<bool> add_dead_letter(const DeadLetter& letter) = 0;
};

// The 14 columns of a stored consumer, every counter clamped to the
// largest signed 64-bit value.
std::vector<Value> consumer_row_values(const ConsumerRecord& record);

class MemorySubscriptionStore final : public SubscriptionStore {
 public:
  Result<std::optional<std::vector<std::uint8_t>>> load_catalog() override;
  Result<> save_catalog(std::span<const std::uint8_t> bytes) override;
  Result<std::vector<std::vector<Value>>> load_consumer_rows() override;
  Result<> put_subscription_row(const std::string& name, const std::string& database,
                                const std::string& kind) override;
  Result<> delete_subscription_rows(const std::string& name) override;
  Result<> put_consumer_row(const ConsumerRecord& record) override;
  Result<> delete_consumer_row(const std::string& subscription, const std::string& name) override;
  Result<bool> add_dead_letter(const DeadLetter& letter) override;

  struct Rows {
    std::optional<std::vector<std::uint8_t>> catalog;
    std::map<std::string, std::pair<std::string, std::string>> subscriptions;  // name -> (database, kind)
    std::map<std::pair<std::string, std::string>, ConsumerRecord> consumers;
    std::vector<DeadLetter> dead_letters;
    // Tests: every write fails while set.
    bool failing = false;
    std::uint64_t writes = 0;
  };
  Mutex<Rows> rows;
};

}  // namespace qdb
