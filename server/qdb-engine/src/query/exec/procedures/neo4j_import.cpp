/*
 * Loads a dump into an empty database in three stages: open the source, decode it whole into a
 * graph in memory, then write that graph through the Database in one batch unit. The argument, the
 * emptiness of the database and the import slot are checked in that order before any byte of the
 * dump is read. Nodes are written before relationships, because each relationship's ends are
 * looked up in the map of new ids that the node pass fills. The same poll of the query control
 * runs during decoding and between writes, so a long import can stop at either stage.
 */
#include "query/exec/procedures/neo4j_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <unordered_map>

#include "db/database.h"
#include "neo4j/archive.h"
#include "neo4j/records.h"
#include "query/control/query_control.h"
#include "query/exec/load_csv.h"
#include "storage/fs.h"

namespace qdb::exec {
namespace {

constexpr std::string_view kUploadPrefix = ".neo4j-upload-";
constexpr std::string_view kUploadSuffix = ".dump";

// Each import may hold a decoded graph of up to 1 GiB beside its store
// files: one at a time bounds what imports take together.
std::atomic<bool> g_import_running{false};

// Takes the process-wide flag for the length of a scope. The exchange returns the previous value,
// so only the caller that saw false holds the slot. One that saw true must leave the flag alone
// when destroyed, or it would end the running import's hold; hence the test of held_. Copying is
// deleted so that the flag is released once.
class ImportSlot {
 public:
  ImportSlot() : held_(!g_import_running.exchange(true, std::memory_order_acq_rel)) {}
  ~ImportSlot() {
    if (held_) g_import_running.store(false, std::memory_order_release);
  }
  ImportSlot(const ImportSlot&) = delete;
  ImportSlot& operator=(const ImportSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

const neo4j::DecodePoll& statement_poll() {
  // The lambda captures nothing, so one function object serves every import and the reference
  // returned stays valid.
  static const neo4j::DecodePoll poll = [] { return check_query_control(); };
  return poll;
}

// The spooled upload the server names by its absolute path, or none when
// the path is not one.
Result<std::optional<std::unique_ptr<File>>> open_upload_file(const CsvSourceAccess& access, std::string_view path) {
  // No result means "not an upload" and sends the caller on to the import root, while an error
  // means the name did match but could not be opened. With the directory "/var/up/", the path
  // "/var/up/.neo4j-upload-7.dump" leaves the name ".neo4j-upload-7.dump" and is taken;
  // "/var/up/a/.neo4j-upload-7.dump" is not, since its name still holds a slash.
  const std::optional<std::string>& dir = access.settings.upload_directory;
  if (!dir || dir->empty()) return std::nullopt;
  std::string_view prefix = *dir;
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.remove_suffix(1);
  // The length test comes before the index, so path[prefix.size()] is in range and the name has at
  // least one character. The slash test keeps "/var/upper/x" from counting as lying in "/var/up".
  if (!path.starts_with(prefix) || path.size() <= prefix.size() + 1 || path[prefix.size()] != '/') {
    return std::nullopt;
  }
  const std::string_view name = path.substr(prefix.size() + 1);
  if (name.find('/') != std::string_view::npos || !name.starts_with(kUploadPrefix) || !name.ends_with(kUploadSuffix)) {
    return std::nullopt;
  }
  auto beneath = access.fs->beneath(*dir);
  if (!beneath) return Unexpected(EngineError::io(fmt::format("qdb.neo4j.import: cannot open the upload: {}", beneath.error().text())));
  auto file = (*beneath)->open(std::string(name), OpenMode::Read);
  if (!file) return Unexpected(EngineError::io(fmt::format("qdb.neo4j.import: cannot open the upload: {}", file.error().text())));
  return std::optional<std::unique_ptr<File>>(std::move(*file));
}

Result<std::unique_ptr<File>> open_dump(const Database& db, std::string_view path) {
  const CsvSourceAccess access = csv_source_access(db);
  // A path with a NUL byte is never tried as an upload; it goes straight to the import root's
  // opener.
  if (path.find('\0') == std::string_view::npos) {
    std::optional<std::unique_ptr<File>> upload = QDB_TRY(open_upload_file(access, path));
    if (upload) return std::move(*upload);
  }
  return open_import_file(access, path, path, "qdb.neo4j.import: cannot open");
}

// The new id of each imported node by its id in the dump. Dump ids are
// record numbers, so they are nearly always dense and a vector serves;
// scattered ones go to a hash table rather than a huge vector.
class ImportedIds {
 public:
  explicit ImportedIds(const std::vector<neo4j::Neo4jNode>& nodes) {
    std::uint64_t max_id = 0;
    for (const neo4j::Neo4jNode& n : nodes) max_id = std::max(max_id, n.id);
    // Dense when the highest id is at most about twice the node count: 4 nodes with highest id 9
    // give 9 / 2 = 4 and a vector of 10 slots, while highest id 10 gives 5 and the hash table.
    // Halving max_id rather than doubling the count avoids overflow, and a max_id that passes
    // cannot wrap when 1 is added. A dense_ left empty is what tells add and find to use sparse_.
    if (!nodes.empty() && max_id / 2 <= nodes.size()) {
      dense_.assign(max_id + 1, NodeId(kMissing));
    } else {
      sparse_.reserve(nodes.size());
    }
  }
  // The id must be one of those the constructor saw, since the dense store is indexed without a
  // bounds check.
  void add(std::uint64_t from, NodeId to) {
    if (!dense_.empty()) dense_[from] = to;
    else sparse_.emplace(from, to);
  }
  // Takes any id, as a relationship may name a node the dump lacks: one past the vector or in an
  // unfilled slot gives no result.
  std::optional<NodeId> find(std::uint64_t from) const {
    if (!dense_.empty()) {
      if (from >= dense_.size() || dense_[from].value == kMissing) return std::nullopt;
      return dense_[from];
    }
    auto it = sparse_.find(from);
    if (it == sparse_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Marks the unfilled slots of dense_, so a created node must never have this id.
  static constexpr std::uint64_t kMissing = UINT64_MAX;
  std::vector<NodeId> dense_;
  std::unordered_map<std::uint64_t, NodeId> sparse_;
};

// Empties the values of the map it is given but leaves its keys and size, as map keys are const
// and have to be copied.
PropertyList property_list(std::map<std::string, Value>& props) {
  PropertyList out;
  out.reserve(props.size());
  for (auto& [k, v] : props) out.emplace_back(k, std::move(v));
  return out;
}

}  // namespace

Result<neo4j::Neo4jGraph> read_neo4j_dump_file(const File& file) {
  neo4j::Neo4jStoreSet stores = QDB_TRY(neo4j::read_neo4j_archive_file(file));
  return neo4j::decode_neo4j_stores(stores, statement_poll());
}

Result<neo4j::Neo4jGraph> read_neo4j_dump_bytes(std::span<const std::uint8_t> bytes) {
  neo4j::Neo4jStoreSet stores = QDB_TRY(neo4j::read_neo4j_archive_bytes(bytes));
  return neo4j::decode_neo4j_stores(stores, statement_poll());
}

Result<QueryOutput> neo4j_import_procedure(Database& db, std::span<const Value> args) {
  if (args.size() != 1) return Unexpected(query_error("expected {}..={} arguments, got {}", 1, 1, args.size()));
  // Counted on the live stores, which an open unit's own creates and
  // deletes have already changed.
  if (db.graph().node_count() != 0 || db.graph().rel_count() != 0) {
    return Unexpected(
        query_error("Neo4j dump import requires an empty target database; create a new database first"));
  }
  const Value& source = args[0];
  if (!source.is(Value::Kind::String) && !source.is(Value::Kind::Bytes)) {
    return Unexpected(query_error("qdb.neo4j.import expects a server-side file path or dump bytes"));
  }
  // Declared before the graph, so on return the decoded graph is destroyed first and the next
  // import can start only once that memory is released. The slot covers the writes as well as the
  // decoding.
  const ImportSlot slot;
  if (!slot.held()) {
    return Unexpected(query_error("another Neo4j dump import is running; retry when it has finished"));
  }
  neo4j::Neo4jGraph graph;
  if (source.is(Value::Kind::String)) {
    const std::unique_ptr<File> file = QDB_TRY(open_dump(db, source.as_string()));
    graph = QDB_TRY(read_neo4j_dump_file(*file));
  } else {
    graph = QDB_TRY(read_neo4j_dump_bytes(source.as_bytes()));
  }
  std::uint64_t properties = 0;
  // One unit: a failing write takes every earlier one of the import with it.
  auto rows = QDB_TRY(db.run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
    ImportedIds ids(graph.nodes);
    // Counts nodes and relationships together, so the control is polled once in every 1024 writes
    // across both loops.
    std::size_t done = 0;
    for (neo4j::Neo4jNode& n : graph.nodes) {
      if (++done % 1024 == 0) QDB_TRY(check_query_control());
      properties += n.properties.size();
      const NodeId id = QDB_TRY(db.create_node(n.labels, property_list(n.properties)));
      ids.add(n.id, id);
      // Resetting the element in place frees its labels and properties but keeps the vector's
      // length, which the result row below still reports as the node count.
      n = neo4j::Neo4jNode{};  // released as it goes
    }
    for (neo4j::Neo4jRelationship& r : graph.relationships) {
      if (++done % 1024 == 0) QDB_TRY(check_query_control());
      properties += r.properties.size();
      const std::optional<NodeId> start = ids.find(r.start);
      const std::optional<NodeId> end = ids.find(r.end);
      // When both ends are missing the message names the start node. The error returned here
      // leaves the unit, so the nodes already created go with it.
      if (!start || !end) {
        return Unexpected(query_error("Neo4j dump relationship refers to node {}, which the dump does not hold",
                                      start ? r.end : r.start));
      }
      QDB_TRY(db.create_rel(r.type, *start, *end, property_list(r.properties)));
      r = neo4j::Neo4jRelationship{};
    }
    return std::vector<std::vector<Value>>{{Value::string(graph.format),
                                            Value::integer(static_cast<std::int64_t>(graph.nodes.size())),
                                            Value::integer(static_cast<std::int64_t>(graph.relationships.size())),
                                            Value::integer(static_cast<std::int64_t>(properties)),
                                            Value::boolean(false), Value::boolean(true)}};
  }));
  QueryOutput out;
  out.columns = {"format", "nodes", "relationships", "properties", "schemaImported", "done"};
  out.rows = std::move(rows);
  return out;
}

}  // namespace qdb::exec
