/*
 * Reads a database's schema with three statements and turns the rows into JSON. get_schema fills a
 * SchemaResults inside one transaction, and schema_answer then works on those results alone, with
 * no connection. The metadata map supplies nodes, relationships and patterns; index_entries and
 * constraint_entries shape the other two results. Missing or oddly typed members are read through
 * the small lookups at the top and become empty text, false or zero, or are left out, instead of
 * raising an error.
 */
#include "schema.h"

#include "format.h"

namespace qdb::mcp {
namespace {

using driver::ClientList;
using driver::ClientMap;
using driver::ClientValue;

const ClientValue* member(const ClientMap& m, const char* key) {
  const auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Null both when the key is absent and when the value has another type, so callers need one check.
// The pointer leads into m and lasts no longer than the entry does.
template <class T>
const T* member_as(const ClientMap& m, const char* key) {
  const ClientValue* v = member(m, key);
  return v == nullptr ? nullptr : v->get_if<T>();
}

std::string text_member(const ClientMap& m, const char* key) {
  const auto* s = member_as<std::string>(m, key);
  return s != nullptr ? *s : std::string();
}

bool true_member(const ClientMap& m, const char* key) {
  const auto* b = member_as<bool>(m, key);
  return b != nullptr && *b;
}

// The String items of a list member; other items skipped.
std::vector<std::string> texts_of(const ClientMap& m, const char* key) {
  std::vector<std::string> out;
  const auto* list = member_as<ClientList>(m, key);
  if (list == nullptr) return out;
  for (const auto& item : *list) {
    if (const auto* s = item.get_if<std::string>()) out.push_back(*s);
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += sep;
    out += texts[i];
  }
  return out;
}

std::string joined_texts(const ClientMap& m, const char* key, std::string_view sep) {
  return joined(texts_of(m, key), sep);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

std::expected<SchemaResults, ToolError> get_schema(driver::DriverConnection& conn) {
  if (auto begun = conn.begin(true); !begun) return std::unexpected(tool_error_from_driver(begun.error()));
  SchemaResults out;
  // Pairs each statement with the member of out it fills; the pointers hold because out stays put
  // until the loop is done.
  const std::pair<std::string_view, driver::QueryResult*> steps[] = {
      {kSchemaMetaStatement, &out.metadata},
      {kSchemaIndexStatement, &out.indexes},
      {kSchemaConstraintStatement, &out.constraints},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // The metadata statement is read as a single row holding the whole map, so its limit is 1; the
    // other two yield many rows.
    auto r = conn.run(steps[i].first, {}, i == 0 ? 1 : kSchemaRowLimit);
    if (!r) {
      // The connection is given up along with its open transaction, so the caller must not reuse
      // it.
      conn.close();
      return std::unexpected(tool_error_from_driver(r.error()));
    }
    *steps[i].second = std::move(*r);
  }
  // Rolled back always: whatever the procedures did must not survive.
  if (auto ended = conn.end_transaction(driver::kRollback); !ended) {
    return std::unexpected(tool_error_from_driver(ended.error()));
  }
  return out;
}

// Each property becomes one short text: type STRING with indexed and unique true gives "STRING
// indexed unique". A description that is not a map gives null, so the name is still listed.
Json property_texts(const ClientMap& properties) {
  Json out = Json::object();
  for (const auto& [name, meta] : properties) {
    const auto* m = meta.get_if<ClientMap>();
    if (m == nullptr) {
      out[name] = nullptr;
      continue;
    }
    std::string text = text_member(*m, "type");
    if (true_member(*m, "indexed")) text += " indexed";
    if (true_member(*m, "unique")) text += " unique";
    if (true_member(*m, "existence")) text += " required";
    out[name] = std::move(text);
  }
  return out;
}

Json index_entries(const std::vector<ClientMap>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    Json e = Json::object();
    e["name"] = text_member(row, "name");
    e["type"] = text_member(row, "type");
    // Labels [Person, Actor] with properties [name, born] give ":Person|Actor(name, born)".
    e["on"] = ":" + joined_texts(row, "labelsOrTypes", "|") + "(" + joined_texts(row, "properties", ", ") + ")";
    e["entity"] = lower_ascii(text_member(row, "entityType"));
    out.push_back(std::move(e));
  }
  return out;
}

Json constraint_entries(const std::vector<ClientMap>& rows) {
  Json out = Json::array();
  const RenderOptions options{.include_vectors = false};
  for (const auto& row : rows) {
    Json e = Json::object();
    // Columns are copied under whatever names the server returns, so no fixed set is assumed here.
    for (const auto& [column, value] : row) e[column] = format_value(value, options);
    out.push_back(std::move(e));
  }
  return out;
}

Json schema_answer(const SchemaResults& results, std::string_view database) {
  // Used when there is no metadata map, so the loop below runs zero times and the answer still has
  // empty nodes, relationships and patterns.
  static const ClientMap kEmpty;
  const ClientMap* meta = &kEmpty;
  if (!results.metadata.records.empty()) {
    if (const auto* m = member_as<ClientMap>(results.metadata.records.front(), "value")) meta = m;
  }
  Json nodes = Json::object();
  Json relationships = Json::object();
  Json patterns = Json::array();
  for (const auto& [name, value] : *meta) {
    const auto* entry = value.get_if<ClientMap>();
    if (entry == nullptr) continue;
    const auto* props = member_as<ClientMap>(*entry, "properties");
    Json properties = props != nullptr ? property_texts(*props) : Json::object();
    const auto* count_value = member_as<std::int64_t>(*entry, "count");
    const std::int64_t count = count_value != nullptr ? *count_value : 0;
    // An entry counts as a relationship type only if it says so; anything else, including one with
    // no type, is filed under nodes.
    if (const auto* type = member_as<std::string>(*entry, "type"); type != nullptr && *type == "relationship") {
      Json r = Json::object();
      r["count"] = count;
      r["properties"] = std::move(properties);
      relationships[name] = std::move(r);
      continue;
    }
    Json n = Json::object();
    n["count"] = count;
    n["properties"] = std::move(properties);
    if (auto also = texts_of(*entry, "labels"); !also.empty()) n["also_labelled"] = std::move(also);
    nodes[name] = std::move(n);
    if (const auto* rels = member_as<ClientMap>(*entry, "relationships")) {
      for (const auto& [type, info_value] : *rels) {
        const auto* info = info_value.get_if<ClientMap>();
        if (info == nullptr) continue;
        const auto* direction = member_as<std::string>(*info, "direction");
        // A pattern is written from its start node only; taking other directions too would repeat
        // it from the far end. Person with ACTED_IN going out to [Movie] gives
        // "(:Person)-[:ACTED_IN]->(:Movie)", and an empty target list gives "->()".
        if (direction == nullptr || *direction != "out") continue;
        const auto targets = texts_of(*info, "labels");
        patterns.push_back("(:" + name + ")-[:" + type + "]->(" + (targets.empty() ? "" : ":" + joined(targets, "|")) +
                           ")");
      }
    }
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["relationships"] = std::move(relationships);
  out["patterns"] = std::move(patterns);
  if (!database.empty()) out["database"] = std::string(database);
  out["indexes"] = index_entries(results.indexes.records);
  out["constraints"] = constraint_entries(results.constraints.records);
  return out;
}

}  // namespace qdb::mcp
