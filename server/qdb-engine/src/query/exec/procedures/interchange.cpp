/*
 * Loads and imports JSON, and exports the whole graph as JSON lines or as one Cypher statement.
 * Loading and importing share one path: the source is fetched with the CSV access settings, read
 * under a byte cap and checked as UTF-8 before parsing. An export builds its full text in memory,
 * stages it in a file beside the target and renames that into place. Under an attempt keep the
 * rename waits for the entry's finish(), so a rerun can replace what an earlier attempt staged.
 * Import creates the nodes first, because relationships name them by the source's ids.
 */
#include "query/exec/procedures/interchange.h"

#include <fmt/format.h>

#include <atomic>
#include <map>

#include "db/database.h"
#include "query/control/attempt_keep.h"
#include "query/control/query_control.h"
#include "query/apoc/apoc_functions.h"
#include "query/exec/load_csv.h"
#include "query/exec/procedures/id_listings.h"
#include "query/procedures/procedure_args.h"
#include "storage/confined_fs.h"
#include "text/unicode.h"
#include "value/cypher_literal.h"
#include "value/json_text.h"

namespace qdb::exec {
namespace {

constexpr std::string_view kExportSubject = "apoc.export: cannot write";

// Strips six ASCII whitespace characters from both ends. The result views the caller's bytes and
// must not outlive them.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// (key id, value) pairs as a map by name; a later pair of the same name wins.
ValueMap named_properties(const TxView& view, const std::vector<std::pair<PropKeyId, Value>>& props) {
  // The sorted map settles duplicate names and hands the rest on in name order, whatever order the
  // pairs came in.
  std::map<std::string, Value> by_name;
  for (const auto& [key, value] : props) {
    const std::string* name = view.prop_key_name(key);
    // A key id without a name is filed under the empty name, so several such keys collapse into
    // one entry.
    by_name.insert_or_assign(name != nullptr ? *name : std::string(), value);
  }
  ValueMap out;
  for (auto& [k, v] : by_name) out.set(k, std::move(v));
  return out;
}

// Tests the statement's control every kPollRecords records, so a long
// export stops, or gives way to a writer, within a few milliseconds.
constexpr std::size_t kPollRecords = 1024;
Result<> poll_export(std::size_t& done) {
  // The count rises before the test, so checks fall on records 1024, 2048 and so on. The caller
  // keeps one count across its node and relationship loops.
  if (++done % kPollRecords == 0) QDB_TRY(check_query_control());
  return {};
}

// Ids travel as decimal strings, the type the import demands for them.
Value id_text(std::uint64_t id) { return Value::string(fmt::format("{}", id)); }

// Turns a relationship the view does not find into an error, so callers can use its ends and type
// without a test.
Result<RelRecord> rel_record_of(const TxView& view, RelId rel) {
  const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(rel));
  if (!rec) return Unexpected(EngineError::rel_not_found(rel.value));
  return *rec;
}

std::string type_name(const TxView& view, RelTypeId type) {
  const std::string* name = view.rel_type_name(type);
  return name != nullptr ? *name : std::string();
}

// Reads a whole source through the cap.
Result<std::string> read_source(CsvByteSource& source) {
  std::string text;
  std::vector<std::uint8_t> buf(64 << 10);
  for (;;) {
    const std::size_t n = QDB_TRY(source.read(buf));
    // A read of zero bytes marks the end of the source.
    if (n == 0) return text;
    // Tested before appending, so the text never grows past the cap: a source of exactly the cap
    // passes, one byte more fails.
    if (text.size() + n > kMaxJsonSourceBytes) {
      return Unexpected(EngineError::io("apoc.load.json: the source exceeds 256 MiB"));
    }
    text.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// The whole source as UTF-8 text.
Result<std::string> source_text(const Database& db, const Value& arg, std::string_view what) {
  const std::string_view source = QDB_TRY(expect_string_arg(arg));
  CsvSourceAccess access = csv_source_access(db);
  access.reader = std::string(what);
  std::unique_ptr<CsvByteSource> in = QDB_TRY(fetch_csv_source(source, access));
  std::string text = QDB_TRY(read_source(*in));
  // Checked on the joined text, not per chunk, because a multi-byte character may be split between
  // two reads.
  if (!utf8_valid(text)) return Unexpected(EngineError::io(fmt::format("{}: the source is not valid UTF-8", what)));
  return text;
}

// Only an absent key fails here; the value's type is left to the caller's next check. The pointer
// aims into the map and is valid only while the map lives.
Result<const Value*> required(const ValueMap& m, std::string_view key, std::string_view missing) {
  const Value* v = m.find(key);
  if (v == nullptr) return Unexpected(query_error("{}", missing));
  return v;
}

// A record without properties gives an empty list, but a properties entry that is present has to
// pass as a map.
Result<PropertyList> record_properties(const ValueMap& record) {
  PropertyList out;
  const Value* p = record.find("properties");
  if (p == nullptr) return out;
  const ValueMap* props = QDB_TRY(expect_map_arg(*p));
  for (const auto& [k, v] : *props) out.emplace_back(std::string(k), v);
  return out;
}

// Resolves an end such as {"id":"7"} to the node this import created for source id 7. The new
// node's own id may be a different number.
Result<NodeId> endpoint(const ValueMap& record, std::string_view key, const std::map<std::string, NodeId, std::less<>>& ids) {
  const Value* end = QDB_TRY(required(record, key, "relationship endpoint is missing"));
  const ValueMap* m = QDB_TRY(expect_map_arg(*end));
  const Value* id = QDB_TRY(required(*m, "id", "endpoint id is missing"));
  const std::string_view text = QDB_TRY(expect_string_arg(*id));
  // The map's std::less<> comparator lets the view be looked up without building a string.
  auto it = ids.find(text);
  if (it == ids.end()) return Unexpected(query_error("relationship references an unknown imported node"));
  return it->second;
}

Result<ProcedureOutput> load_json(const TxView& view, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 1, 3));
  if (args.size() >= 2 && value_ne_empty_string(args[1])) {
    return Unexpected(query_error("JSONPath is not supported; omit path"));
  }
  if (args.size() == 3) {
    const ValueMap* config = QDB_TRY(expect_map_arg(args[2]));
    // The list of allowed options is empty, so a config map is accepted but no option in it is.
    QDB_TRY(reject_unknown_options(config, {}));
  }
  const std::string text = QDB_TRY(source_text(view.database(), args[0], "apoc.load.json"));
  // The text has to be one JSON document; unlike the import, there is no second try line by line.
  JsonResult parsed = parse_json_text(text);
  if (!parsed) return Unexpected(query_error("{}", parsed.error()));
  ProcedureOutput out;
  out.columns = {"value"};
  // A top-level list gives a row per element, so [1,2] yields two rows and [] none. Any other
  // value, an object included, gives one row.
  if (parsed->is(Value::Kind::List)) {
    for (const Value& v : parsed->as_list()) out.rows.push_back({v});
  } else {
    out.rows.push_back({std::move(*parsed)});
  }
  return out;
}

// The file system and path an export writes to: beneath the import root,
// an absolute path spelling the root out taken from it, any other taken
// from the root as file:/// would be; as written when the settings allow
// files without a root.
struct ExportPlace {
  // Shared ownership keeps the file system alive while a staged file waits to be published. The
  // path is meaningful only together with it.
  std::shared_ptr<FileSystem> fs;
  std::string path;
  // Used in error texts and empty when there is no root. It views string literals, so it can be
  // copied freely.
  std::string_view root_name;
};

Result<ExportPlace> export_place(const Database& db, std::string_view given) {
  const CsvSourceAccess access = csv_source_access(db);
  const ImportSettings& s = access.settings;
  // A C path ends at its first NUL, so the system would otherwise see a shorter name than the one
  // given.
  if (given.find('\0') != std::string_view::npos) {
    return Unexpected(EngineError::io(fmt::format("{}: file name contained an unexpected NUL byte", kExportSubject)));
  }
  // An empty name is reported as a missing file, the error the system gives for an empty path.
  if (given.empty()) return Unexpected(client_path_error(EngineError::io_errno(ENOENT), kExportSubject, given, ""));
  if (!s.root) {
    if (!s.files_without_root) {
      return Unexpected(query_error(
          "{} '{}': this server writes no export files: it has no import root (QDB_IMPORT_ROOT)", kExportSubject,
          given));
    }
    return ExportPlace{access.fs, std::string(given), ""};
  }
  auto root = access.fs->beneath(*s.root);
  if (!root) {
    return Unexpected(EngineError::io(
        fmt::format("{} '{}': the import root cannot be opened: {}", kExportSubject, given, root.error().text())));
  }
  // From here on the path is made relative to the root, because the file system returned below
  // starts there.
  std::string p(given);
  if (p.starts_with('/')) {
    const auto canonical = QDB_TRY((*root)->canonical("."));
    // The prefix must end at a path separator. With root /data/in, /data/in/a.json becomes a.json,
    // while /data/inner/a.json fails this test and becomes data/inner/a.json under the root.
    if (p.starts_with(canonical) && (p.size() == canonical.size() || p[canonical.size()] == '/')) {
      p = p.size() == canonical.size() ? "." : p.substr(canonical.size() + 1);
    } else {
      // Leading slashes are dropped; a path of slashes alone means the root itself.
      const std::size_t first = p.find_first_not_of('/');
      p = first == std::string::npos ? "." : p.substr(first);
    }
  }
  return ExportPlace{std::move(*root), std::move(p), "the import root"};
}

// Shared by all exports of the process. Relaxed order is enough, since only distinct numbers are
// needed and no other data is published through it.
std::atomic<std::uint64_t> g_export_counter{0};

// Where an export's file goes, and the staging name beside it.
struct ExportTarget {
  ExportPlace place;
  // The folder of both names, synced after the rename.
  std::string dir;
  std::string staged;
};

// The staged file's name: beside the target, hidden, of this write alone.
Result<ExportTarget> export_target(const Database& db, std::string_view given) {
  ExportTarget t{QDB_TRY(export_place(db, given)), {}, {}};
  const std::string& path = t.place.path;
  const std::size_t slash = path.rfind('/');
  // For out/a.json the folder is out, for a.json it is the current one, and for /a.json it is /
  // itself.
  t.dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // With the counter at 3, out/a.json is staged as out/.a.json.export-3. Sharing the folder keeps
  // the rename within one directory.
  t.staged = (t.dir == "." ? std::string() : t.dir + "/") +
             fmt::format(".{}.export-{}", base, g_export_counter.fetch_add(1, std::memory_order_relaxed));
  return t;
}

// Passes on the path as the client wrote it, together with the root's name, rather than the
// resolved path.
Unexpected export_refused(const ExportTarget& t, std::string_view given, const EngineError& e) {
  return Unexpected(client_path_error(e, kExportSubject, given, t.place.root_name));
}

Unexpected export_exists(std::string_view given) {
  return Unexpected(query_error("{} '{}': the file already exists", kExportSubject, given));
}

// Writes the text to the staged name and syncs it, once the target is
// found missing; nothing is left staged when it fails.
Result<> stage_export(const ExportTarget& t, std::string_view given, std::string_view text) {
  FileSystem& fs = *t.place.fs;
  // A missing target is a successful stat of kind Missing, so an error here is a real failure.
  // This early test spares a useless write; the rename in publish_export still decides.
  const auto st = fs.stat(t.place.path);
  if (!st) return export_refused(t, given, st.error());
  if (st->kind != EntryKind::Missing) return export_exists(given);
  // Exclusive creation fails rather than write into an existing file. Mode 0600 lets only the
  // owner read and write it, and the rename carries that mode to the target.
  auto file = fs.open(t.staged, OpenMode::CreateExclusive, 0600);
  if (!file) return export_refused(t, given, file.error());
  // The lambda gathers both steps into one result: a failing QDB_TRY leaves only the lambda, so
  // the cleanup below still runs.
  const auto written = [&]() -> Result<> {
    QDB_TRY((*file)->write_at(0, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    QDB_TRY((*file)->sync());
    return {};
  }();
  // Closes the handle before the staged name is removed or renamed.
  file->reset();
  if (!written) {
    (void)fs.remove(t.staged);
    return export_refused(t, given, written.error());
  }
  return {};
}

// Moves the staged file into place only when the target does not exist,
// the folder synced so the new name survives a crash; on failure the
// staged file is removed.
Result<> publish_export(const ExportTarget& t, std::string_view given) {
  FileSystem& fs = *t.place.fs;
  if (auto moved = fs.rename_no_replace(t.staged, t.place.path); !moved) {
    (void)fs.remove(t.staged);
    // Another export may have taken the name since it was found missing.
    if (moved.error().os_error() == EEXIST) return export_exists(given);
    return export_refused(t, given, moved.error());
  }
  // The target already has its final name here, so an error from this sync is returned with the
  // file in place.
  return fs.sync_dir(t.dir);
}

// An export of a statement that runs again after giving way to a writer:
// each attempt stages its file (a later attempt's replacing the earlier's),
// and only the run that ended well publishes it; a run that failed or was
// stopped leaves neither target nor staged file.
struct KeptExport final : AttemptKeep::Entry {
  // Held by write_export_file and finish() while they read or change the fields below.
  std::mutex lock;
  std::optional<ExportTarget> target;  // the staged file not yet published
  std::string given;
  // Empty until a first staging succeeds, so it equals no attempt number before then.
  std::optional<std::uint64_t> attempt;  // the attempt that staged it
  // Not owned; set when the entry is made and read by finish() to learn which attempt answered.
  const AttemptKeep* keep = nullptr;     // the keep holding this entry

  // Removes a file still staged when the entry goes away, which covers runs that never reach
  // finish().
  ~KeptExport() override { drop(); }
  // Callers other than the destructor hold the lock. Clearing the target makes a second call do
  // nothing; a failed removal is ignored.
  void drop() {
    if (target) (void)target->place.fs->remove(target->staged);
    target.reset();
  }
  Result<> finish() override {
    const std::lock_guard hold(lock);
    if (!target) return {};
    // Staged by an attempt that gave way, where the one that answered made
    // no such export: the answer wrote no file.
    if (attempt != keep->attempt()) {
      drop();
      return {};
    }
    const ExportTarget t = std::move(*target);
    // A moved-from optional still holds an object, so without this reset drop() would go through
    // the emptied target's null file system. From here publish_export alone cleans up the staged
    // file.
    target.reset();
    return publish_export(t, given);
  }
};

// Written beside the target under a name of its own, synced, then moved
// into place when the statement's run ends well (at once outside a run
// that may give way).
Result<> write_export_file(const Database& db, std::string_view given, std::string_view text) {
  ExportTarget t = QDB_TRY(export_target(db, given));
  const ControlRef control = current_query_control();
  AttemptKeep* keep = control != nullptr ? control->attempt_keep() : nullptr;
  // Without a keep there is no later finish() to wait for, so the file is staged and published in
  // one go.
  if (keep == nullptr) {
    QDB_TRY(stage_export(t, given, text));
    return publish_export(t, given);
  }
  // The key is the resolved path, so two spellings of one target, such as a.json and its absolute
  // form beneath the root, share an entry.
  auto kept = std::static_pointer_cast<KeptExport>(
      keep->find_or_make(fmt::format("export:{}", t.place.path), [keep] {
        auto made = std::make_shared<KeptExport>();
        made->keep = keep;
        return made;
      }));
  const std::lock_guard hold(kept->lock);
  const std::uint64_t attempt = keep->attempt();
  // A second export to one target in one run finds the first one's file.
  if (kept->attempt == attempt) return export_exists(given);
  // An earlier attempt's file goes first. The new one gets another staged name, since the counter
  // has moved on.
  kept->drop();
  QDB_TRY(stage_export(t, given, text));
  // Recorded only after staging succeeded: if it failed, the entry has no target and finish()
  // publishes nothing.
  kept->target = std::move(t);
  kept->given = std::string(given);
  kept->attempt = attempt;
  return {};
}

Result<ProcedureOutput> export_all(const TxView& view, std::string_view lower, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 2, 2));
  const ValueMap* config = QDB_TRY(expect_map_arg(args[1]));
  static constexpr std::string_view kAllowed[] = {"stream"};
  QDB_TRY(reject_unknown_options(config, kAllowed));
  const bool stream = QDB_TRY(config_bool_option(config, "stream", false));
  const std::vector<NodeId> nodes = all_node_ids_sorted(view);
  const std::vector<RelId> rels = all_rel_ids_sorted(view);
  // The dispatcher lets only two names through, so anything other than the JSON one means Cypher.
  const bool json = lower == "apoc.export.json.all";
  const std::string text = json ? QDB_TRY(export_json_all(view, nodes, rels)) : QDB_TRY(export_cypher_all(view, nodes, rels));
  // A file name and stream:true may be combined, giving both the file and the text in the row.
  // With a null file, stream must be true.
  if (!args[0].is_null()) {
    const std::string_view file = QDB_TRY(expect_string_arg(args[0]));
    QDB_TRY(write_export_file(view.database(), file, text));
  } else if (!stream) {
    // Doubled braces are the format library's escape; the message shows {stream:true}.
    return Unexpected(query_error("provide an export filename or {{stream:true}}"));
  }
  std::uint64_t properties = 0;
  // Counts keys per element, so a key set on two nodes counts twice.
  for (const NodeId n : nodes) properties += QDB_TRY(node_property_keys(view, n)).size();
  for (const RelId r : rels) properties += QDB_TRY(rel_property_keys(view, r)).size();
  const auto count = [](std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); };
  ProcedureOutput out;
  // The last column's name depends on the format, though both hold the text, or null when not
  // streaming.
  out.columns = {"file", "source", "format", "nodes", "relationships", "properties", "rows",
                 json ? "data" : "cypherStatements"};
  out.rows.push_back({args[0], Value::string("database"), Value::string(json ? "json" : "cypher"), count(nodes.size()),
                      count(rels.size()), count(properties), count(nodes.size() + rels.size()),
                      stream ? Value::string(text) : Value::null()});
  return out;
}

}  // namespace

// Writes one object per line with no enclosing list, a form the import accepts through its line
// reader. Nodes come before relationships, both in the order of the given ids.
Result<std::string> export_json_all(const TxView& view, std::span<const NodeId> nodes, std::span<const RelId> rels) {
  std::string out;
  std::size_t done = 0;
  for (const NodeId n : nodes) {
    QDB_TRY(poll_export(done));
    std::vector<Value> labels;
    for (const LabelId l : QDB_TRY(node_labels_of(view, n))) {
      const std::string* name = view.label_name(l);
      labels.push_back(Value::string(name != nullptr ? *name : std::string()));
    }
    ValueMap record;
    record.set("id", id_text(n.value));
    record.set("labels", Value::list(std::move(labels)));
    record.set("properties", Value::map(named_properties(view, QDB_TRY(node_properties_map(view, n)))));
    record.set("type", Value::string("node"));
    value_to_json(Value::map(std::move(record)), out);
    out.push_back('\n');
  }
  for (const RelId r : rels) {
    QDB_TRY(poll_export(done));
    const RelRecord rec = QDB_TRY(rel_record_of(view, r));
    // Ends are written as an object holding only the id, the shape endpoint() reads back.
    const auto end_object = [](NodeId id) {
      ValueMap m;
      m.set("id", id_text(id.value));
      return Value::map(std::move(m));
    };
    ValueMap record;
    record.set("end", end_object(rec.target));
    record.set("id", id_text(r.value));
    // The relationship's type goes under label as a single string, where a node has a list under
    // labels.
    record.set("label", Value::string(type_name(view, rec.type)));
    record.set("properties", Value::map(named_properties(view, QDB_TRY(rel_properties_map(view, r)))));
    record.set("start", end_object(rec.source));
    record.set("type", Value::string("relationship"));
    value_to_json(Value::map(std::move(record)), out);
    out.push_back('\n');
  }
  return out;
}

// Everything goes into one CREATE, where the variable n7 stands for node 7 in each pattern. The
// nodes must include both ends of every relationship: Cypher would create a new empty node for a
// variable not yet bound.
Result<std::string> export_cypher_all(const TxView& view, std::span<const NodeId> nodes, std::span<const RelId> rels) {
  std::vector<std::string> patterns;
  std::size_t done = 0;
  for (const NodeId n : nodes) {
    QDB_TRY(poll_export(done));
    std::string labels;
    for (const LabelId l : QDB_TRY(node_labels_of(view, n))) {
      const std::string* name = view.label_name(l);
      labels += ":" + cypher_quote_name(name != nullptr ? *name : std::string());
    }
    // A value that cannot be written as a literal ends the export with an error instead of being
    // skipped.
    const std::string props =
        QDB_TRY(cypher_literal(Value::map(named_properties(view, QDB_TRY(node_properties_map(view, n))))));
    patterns.push_back(fmt::format("(n{}{} {})", n.value, labels, props));
  }
  for (const RelId r : rels) {
    QDB_TRY(poll_export(done));
    const RelRecord rec = QDB_TRY(rel_record_of(view, r));
    const std::string props =
        QDB_TRY(cypher_literal(Value::map(named_properties(view, QDB_TRY(rel_properties_map(view, r))))));
    patterns.push_back(fmt::format("(n{})-[:{} {}]->(n{})", rec.source.value,
                                   cypher_quote_name(type_name(view, rec.type)), props, rec.target.value));
  }
  // An empty graph gives empty text, because CREATE without a pattern is not valid Cypher.
  if (patterns.empty()) return std::string();
  std::string out = "CREATE ";
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ",\n";
    out += patterns[i];
  }
  out += ";\n";
  return out;
}

Result<ProcedureOutput> import_json_procedure(Database& db, std::span<const Value> args) {
  QDB_TRY(check_arity(args.size(), 1, 2));
  if (args.size() == 2) {
    const ValueMap* config = QDB_TRY(expect_map_arg(args[1]));
    QDB_TRY(reject_unknown_options(config, {}));
  }
  const std::string text = QDB_TRY(source_text(db, args[0], "apoc.import.json"));
  std::vector<Value> records;
  // A blank source is no error: it creates nothing and still answers one row with zero counts.
  if (!trim(text).empty()) {
    // The text is first tried as one document. Two objects on two lines fail that and are then
    // read line by line; a single object parses whole and gives the same one record.
    JsonResult whole = parse_json_text(text);
    if (whole && whole->is(Value::Kind::List)) {
      records.assign(whole->as_list().begin(), whole->as_list().end());
    } else if (whole) {
      records.push_back(std::move(*whole));
    } else {
      QDB_TRY(read_json_lines(text, [&](Value v) { records.push_back(std::move(v)); }));
    }
  }
  // Source id to created node, used to find duplicates here and to resolve the ends of
  // relationships later.
  std::map<std::string, NodeId, std::less<>> ids;
  // These point into records, which must not change from here on.
  std::vector<const ValueMap*> deferred;
  std::uint64_t nodes = 0;
  std::uint64_t properties = 0;
  for (const Value& r : records) {
    const ValueMap* record = QDB_TRY(expect_map_arg(r));
    const std::string_view type = QDB_TRY(expect_string_arg(*QDB_TRY(required(*record, "type", "JSON record needs type"))));
    if (type == "relationship") {
      // Set aside until all nodes exist, so a relationship may stand before its nodes in the
      // source.
      deferred.push_back(record);
      continue;
    }
    if (type != "node") return Unexpected(query_error("JSON record type must be node or relationship"));
    const std::string_view id = QDB_TRY(expect_string_arg(*QDB_TRY(required(*record, "id", "JSON node needs id"))));
    std::vector<std::string> labels;
    // Labels are optional; when present they must be a list of strings.
    if (const Value* l = record->find("labels")) {
      for (const Value& e : QDB_TRY(expect_list_arg(*l))) labels.emplace_back(QDB_TRY(expect_string_arg(e)));
    }
    const PropertyList props = QDB_TRY(record_properties(*record));
    // Tested before the node is created, so a repeated id fails without adding a second node.
    if (ids.contains(id)) return Unexpected(query_error("duplicate JSON node id"));
    const NodeId created = QDB_TRY(db.create_node(labels, props));
    ids.emplace(std::string(id), created);
    properties += props.size();
    ++nodes;
  }
  // The ids map is complete now, so an end not found in it names a node absent from the source.
  for (const ValueMap* record : deferred) {
    const NodeId start = QDB_TRY(endpoint(*record, "start", ids));
    const NodeId end = QDB_TRY(endpoint(*record, "end", ids));
    const std::string_view label =
        QDB_TRY(expect_string_arg(*QDB_TRY(required(*record, "label", "relationship type label is missing"))));
    const PropertyList props = QDB_TRY(record_properties(*record));
    QDB_TRY(db.create_rel(label, start, end, props));
    properties += props.size();
  }
  const auto count = [](std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); };
  ProcedureOutput out;
  out.columns = {"file", "source", "format", "nodes", "relationships", "properties", "rows", "done"};
  // The rows count equals nodes plus relationships, since a record of any other type has already
  // failed: 3 nodes and 2 relationships give 5.
  out.rows.push_back({args[0], Value::string("file"), Value::string("json"), count(nodes), count(deferred.size()),
                      count(properties), count(records.size()), Value::boolean(true)});
  return out;
}

// Names are compared whole and in lower case. The router sends names here by prefix, so other
// apoc.load and apoc.export names end in the error below.
Result<ProcedureOutput> call_interchange_procedure(const TxView& view, std::string_view lower,
                                                   std::span<const Value> args) {
  if (lower == "apoc.load.json") return load_json(view, args);
  if (lower == "apoc.export.json.all" || lower == "apoc.export.cypher.all") return export_all(view, lower, args);
  return Unexpected(query_error("unknown interchange procedure `{}`", lower));
}

}  // namespace qdb::exec
