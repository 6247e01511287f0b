/*
 * Keeps subscriptions, consumers and dead letters as nodes of the system streams database, and the
 * subscription catalog as bytes in a system catalog. Each row change passes through write_rows,
 * which takes the exclusive lease, the write lock and the index lock in that order and runs the
 * caller's body as one write unit. The bodies find nodes through the shared index and must change
 * graph and index together, because later writes trust the index without checking the graph.
 * Loading consumer rows scans the graph under a read lock and leaves the index alone.
 */
#include "manager/subscriptions/system_store.h"

#include <algorithm>
#include <array>

#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "manager/database_names.h"
#include "store/bits.h"

namespace qdb {
namespace {

// DatabaseManager::open_subscription_catalog accepts only these three labels in the database, so a
// further label written here must be added to its check too, or the next start refuses the store's
// own rows.
constexpr std::string_view kSubscription = "Subscription";
constexpr std::string_view kConsumer = "Consumer";
constexpr std::string_view kDeadLetter = "DeadLetter";
constexpr std::string_view kConsumes = "CONSUMES";
constexpr std::string_view kOf = "OF";

// The Consumer properties, in the order of consumer_row_values.
constexpr std::array<std::string_view, 14> kConsumerColumns = {
    "subscription", "name",  "generation",  "position",    "snapshotRels", "snapshotNext", "state",
    "delivered",    "acked", "nacked",      "redelivered", "deadLettered", "lastSeenMs",   "lastAckMs"};

// The property as a string; none when it is missing or of another kind
// (a MATCH on a string parameter would not find the node either).
Result<std::optional<std::string>> string_property(Database& db, NodeId node, std::string_view key) {
  const std::optional<PropKeyId> k = db.prop_key_id(key);
  // No id for the key means there is nothing to look up on the node, so this counts as a missing
  // property and not as an error.
  if (!k) return std::optional<std::string>{};
  const std::optional<Value> v = QDB_TRY(db.node_property(node, *k));
  if (!v || v->kind() != Value::Kind::String) return std::optional<std::string>{};
  return std::optional<std::string>(std::string(v->as_string()));
}

Result<SystemSubscriptionStore::RowIndex> build_index(Database& db) {
  SystemSubscriptionStore::RowIndex ix;
  for (NodeId n : QDB_TRY(labelled_nodes(db, kSubscription))) {
    // A node without a string name is left out of the index, so the row writes do not find it. If
    // two nodes share a name, emplace keeps the first one listed.
    if (auto name = QDB_TRY(string_property(db, n, "name"))) ix.subscriptions.emplace(std::move(*name), n);
  }
  for (NodeId n : QDB_TRY(labelled_nodes(db, kConsumer))) {
    auto sub = QDB_TRY(string_property(db, n, "subscription"));
    auto name = QDB_TRY(string_property(db, n, "name"));
    if (sub && name) ix.consumers.emplace(std::pair{std::move(*sub), std::move(*name)}, n);
  }
  return ix;
}

// The relationships of the type that end at (or start from) the node.
Result<std::vector<RelRecord>> rels_of(Database& db, NodeId node, std::string_view type, bool incoming) {
  std::vector<RelRecord> out;
  const std::optional<RelTypeId> t = db.rel_type_id(type);
  if (!t) return out;
  for (RelId r : db.incident_rel_ids(node)) {
    const RelRecord rec = QDB_TRY(db.rel_record(r));
    // The incident ids cover both directions, so the wanted end is compared with the node. For a
    // consumer, incoming picks the OF links from its dead letters and leaves out its own CONSUMES
    // link.
    if (rec.type == *t && (incoming ? rec.target : rec.source) == node) out.push_back(rec);
  }
  return out;
}

// DETACH DELETE of the consumer and of the DeadLetter rows linked to it.
Result<> delete_consumer(Database& db, NodeId consumer) {
  const std::optional<LabelId> dead_label = db.label_id(kDeadLetter);
  // rels_of has collected all its records before the first delete, so removing nodes does not
  // disturb the walk.
  for (const RelRecord& of : QDB_TRY(rels_of(db, consumer, kOf, true))) {
    const std::vector<LabelId> labels = QDB_TRY(db.node_labels(of.source));
    if (dead_label && std::find(labels.begin(), labels.end(), *dead_label) != labels.end()) {
      QDB_TRY(db.delete_node(of.source));
    }
  }
  return db.delete_node(consumer);
}

Result<> set_property(Database& db, NodeId node, std::string_view key, Value value) {
  // SET n.p = null removes the property.
  if (value.kind() == Value::Kind::Null) return db.remove_node_prop(node, key);
  return db.set_node_prop(node, key, std::move(value));
}

}  // namespace

Result<> SystemSubscriptionStore::write_rows(FunctionRef<Result<>(Database&, RowIndex&)> body) {
  const std::shared_ptr<DatabaseHandle> gate = manager_.handle(kSystemStreamsDatabase);
  const HandleLease lease = gate->acquire_exclusive();
  const SharedDatabase streams = QDB_TRY(manager_.lookup(kSystemStreamsDatabase));
  const DatabaseWriteGuard db = gate->write_database(streams);
  QDB_TRY(index_.with([&](std::optional<RowIndex>& index) -> Result<> {
    // If building fails, the error leaves before the assignment and the index stays empty, so the
    // next write tries again.
    if (!index) index = QDB_TRY(build_index(*db));
    // The unit's writes change the index as they go; a unit that does not
    // commit leaves it describing rows that are not there.
    auto written = run_write_unit(*db, [&] { return body(*db, *index); });
    if (!written) index.reset();
    return written;
  }));
  // Reached only once the unit has succeeded. An error from the checkpoint is still returned to
  // the caller, though the rows are written and the index is kept.
  return checkpoint_database_if_due(*db);
}

Result<std::optional<std::vector<std::uint8_t>>> SystemSubscriptionStore::load_catalog() {
  const std::vector<Value> states = QDB_TRY(manager_.read_system_catalog(kSubscriptionCatalogLabel));
  // Anything but bytes in the first row reads as an empty catalog; the next
  // save overwrites it.
  if (states.empty() || states.front().kind() != Value::Kind::Bytes) return std::nullopt;
  const auto bytes = states.front().as_bytes();
  // Copied out because the span points into states, which ends with this call.
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Result<> SystemSubscriptionStore::save_catalog(std::span<const std::uint8_t> bytes) {
  return manager_.save_system_catalog(kSubscriptionCatalogLabel, bytes);
}

Result<std::vector<std::vector<Value>>> SystemSubscriptionStore::load_consumer_rows() {
  const std::shared_ptr<DatabaseHandle> gate = manager_.handle(kSystemStreamsDatabase);
  const HandleLease lease = gate->acquire_shared();
  const SharedDatabase streams = QDB_TRY(manager_.lookup(kSystemStreamsDatabase));
  const DatabaseReadGuard db = gate->read_database(streams);
  std::array<std::optional<PropKeyId>, kConsumerColumns.size()> keys;
  // Key ids are resolved once for the whole scan. A column without an id reads as null in every
  // row, so each row still has 14 values in column order.
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = db->prop_key_id(kConsumerColumns[i]);
  std::vector<std::vector<Value>> rows;
  for (NodeId n : QDB_TRY(labelled_nodes(*db, kConsumer))) {
    std::vector<Value>& row = rows.emplace_back();
    row.reserve(keys.size());
    for (const std::optional<PropKeyId>& k : keys) {
      std::optional<Value> v;
      if (k) v = QDB_TRY(db->node_property(n, *k));
      row.push_back(v ? std::move(*v) : Value::null());
    }
  }
  return rows;
}

Result<> SystemSubscriptionStore::put_subscription_row(const std::string& name, const std::string& database,
                                                       const std::string& kind) {
  return write_rows([&](Database& db, RowIndex& ix) -> Result<> {
    // Insert or update by name: a second call for the same name rewrites database and kind on the
    // existing node and sets its state back to active.
    const auto it = ix.subscriptions.find(name);
    if (it == ix.subscriptions.end()) {
      const NodeId n = QDB_TRY(db.create_node({std::string(kSubscription)},
                                              {{"name", Value::string(name)},
                                               {"database", Value::string(database)},
                                               {"kind", Value::string(kind)},
                                               {"state", Value::string("active")}}));
      ix.subscriptions.emplace(name, n);
      return {};
    }
    QDB_TRY(db.set_node_prop(it->second, "database", Value::string(database)));
    QDB_TRY(db.set_node_prop(it->second, "kind", Value::string(kind)));
    return db.set_node_prop(it->second, "state", Value::string("active"));
  });
}

Result<> SystemSubscriptionStore::delete_subscription_rows(const std::string& name) {
  return write_rows([&](Database& db, RowIndex& ix) -> Result<> {
    // Pairs sort by subscription first and the empty string sorts before any other name, so this
    // lands on the subscription's first consumer. With (a,x), (b,c1), (b,c2), (c,y), deleting b
    // starts at (b,c1), removes two entries and stops at (c,y).
    auto it = ix.consumers.lower_bound({name, std::string()});
    while (it != ix.consumers.end() && it->first.first == name) {
      QDB_TRY(delete_consumer(db, it->second));
      it = ix.consumers.erase(it);
    }
    // Looked up apart from the consumers, since consumer rows can exist before their Subscription
    // row does, and a subscription may have no consumers.
    if (const auto s = ix.subscriptions.find(name); s != ix.subscriptions.end()) {
      QDB_TRY(db.delete_node(s->second));
      ix.subscriptions.erase(s);
    }
    return {};
  });
}

Result<> SystemSubscriptionStore::put_consumer_row(const ConsumerRecord& record) {
  return write_rows([&](Database& db, RowIndex& ix) -> Result<> {
    std::vector<Value> values = consumer_row_values(record);
    const std::pair key{record.subscription, record.name};
    auto it = ix.consumers.find(key);
    if (it == ix.consumers.end()) {
      PropertyList props;
      for (std::size_t i = 0; i < values.size(); ++i) {
        // Nulls are not stored on a new node; load_consumer_rows turns the missing property back
        // into null. The index i ties each value to its column, so consumer_row_values must keep
        // the order of kConsumerColumns.
        if (values[i].kind() != Value::Kind::Null) props.emplace_back(std::string(kConsumerColumns[i]), values[i]);
      }
      const NodeId n = QDB_TRY(db.create_node({std::string(kConsumer)}, props));
      it = ix.consumers.emplace(key, n).first;
    } else {
      // The first two columns are the row's key.
      for (std::size_t i = 2; i < values.size(); ++i) {
        // Null values are passed on here, unlike at creation: the node may hold a value from an
        // earlier write, which set_property then removes.
        QDB_TRY(set_property(db, it->second, kConsumerColumns[i], std::move(values[i])));
      }
    }
    // The link waits for the Subscription row; the Consumer row does not.
    const auto sub = ix.subscriptions.find(record.subscription);
    if (sub == ix.subscriptions.end()) return {};
    // Each flush of a consumer comes through here, so an existing link to this subscription ends
    // the work instead of gaining a duplicate. A consumer written before its subscription gets its
    // link at its first write after that row appears.
    for (const RelRecord& r : QDB_TRY(rels_of(db, it->second, kConsumes, false))) {
      if (r.target == sub->second) return {};
    }
    QDB_TRY(db.create_rel(kConsumes, it->second, sub->second, {}));
    return {};
  });
}

Result<> SystemSubscriptionStore::delete_consumer_row(const std::string& subscription, const std::string& name) {
  return write_rows([&](Database& db, RowIndex& ix) -> Result<> {
    const auto it = ix.consumers.find({subscription, name});
    // Deleting a consumer that has no row succeeds and changes nothing, so the call can be
    // repeated.
    if (it == ix.consumers.end()) return {};
    QDB_TRY(delete_consumer(db, it->second));
    ix.consumers.erase(it);
    return {};
  });
}

Result<bool> SystemSubscriptionStore::add_dead_letter(const DeadLetter& letter) {
  bool linked = false;
  QDB_TRY(write_rows([&](Database& db, RowIndex& ix) -> Result<> {
    const auto it = ix.consumers.find({letter.subscription, letter.consumer});
    // Without a Consumer row no letter is stored, and the caller learns this from a result of
    // false, not from an error.
    if (it == ix.consumers.end()) return {};
    const auto clamped = [](std::uint64_t v) {
      // A value above INT64_MAX would turn negative in the cast, so it is capped first: 2^63 is
      // stored as 2^63 - 1.
      return Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)));
    };
    const NodeId d = QDB_TRY(db.create_node({std::string(kDeadLetter)},
                                            {{"changeId", Value::string(letter.change_id)},
                                             {"deliveryCount", Value::integer(letter.delivery_count)},
                                             {"at", clamped(letter.at)}}));
    // delete_consumer finds letters through this link, so a letter without it would outlive its
    // consumer. Node and link belong to one unit.
    QDB_TRY(db.create_rel(kOf, d, it->second, {}));
    linked = true;
    return {};
  }));
  // Only reached when write_rows succeeded: a failed commit returns its error above, even if
  // linked was already set.
  return linked;
}

}  // namespace qdb
