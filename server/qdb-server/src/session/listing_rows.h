// listing_rows.h: the rows of the listings the server answers itself: SHOW
// DATABASES, SHOW SUBSCRIPTIONS, a subscription's deliveries and the read
// replicas, each record turned into a row of values in the listing's column
// order. Counters beyond the signed 64-bit range show its largest value;
// durations show as whole milliseconds. Pure functions over copies of the
// records.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "changes/subscriptions/consumer.h"
#include "changes/subscriptions/registry.h"
#include "server/manager_access.h"
#include "session/statement_runner.h"

namespace qdb::session {

// Integers capped at 2^63 - 1.
Value saturating_integer(std::uint64_t n);
// Whole milliseconds of a duration (seconds x 1000 + nanoseconds / 10^6), capped.
Value duration_millis(std::uint64_t seconds, std::uint32_t nanos);
Value duration_millis(std::chrono::nanoseconds d);

extern const std::vector<std::string> kShowDatabasesColumns;
extern const std::vector<std::string> kSubscriptionColumns;
extern const std::vector<std::string> kDeliveryColumns;
extern const std::vector<std::string> kReplicaColumns;

// What one row of SHOW DATABASES shows of its database beyond the name.
struct DatabaseListing {
  std::string name;
  std::optional<StorageEngine> engine;  // none: unknown
  std::optional<server::StorageTexts> storage;
  bool read_replica = false;
};

std::vector<Value> database_row(const DatabaseListing& db, std::string_view address, std::string_view home);
std::vector<Value> subscription_row(const SubscriptionListingRow& row);
std::vector<Value> delivery_row(const Delivery& d);
std::vector<Value> replica_status_row(const server::ReplicaStatus& r);

}  // namespace qdb::session
