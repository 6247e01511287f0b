/*
 * Turns Bolt values and query results into JSON trees, JSON text, short labels and graph elements.
 * bolt_value_to_json is the recursive centre; nodes, relationships and paths get shapes of their
 * own, and path_parts first rebuilds a path's relationships with their end points.
 * ElementCollector walks the result cells and gathers distinct nodes and relationships by id,
 * which both result writers list after the rows. result_json_text writes the text that pretty
 * printing result_to_json would give, but mostly without the tree, so a change to one must be made
 * in the other.
 */
#include "explore/value_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qdb::app {
namespace {

using bolt::BoltStruct;
using bolt::BoltValue;
using Kind = BoltValue::Kind;
using Members = std::vector<std::pair<const std::string, Json>>;

// The object's member list itself: appending there skips ordered_map's
// linear search for the key, which would make a wide map quadratic.
Members& members_of(Json& object) { return static_cast<Members&>(object.get_ref<Json::object_t&>()); }

// Does not look for an existing key, so the caller must add each name once.
void add_member(Json& object, std::string key, Json value) { members_of(object).emplace_back(std::move(key), std::move(value)); }

// The pointer leads into `v` and is valid only as long as `v` is; null means another kind or
// another signature.
const BoltStruct* struct_with(const BoltValue& v, std::uint8_t signature) {
  if (!v.is(Kind::Struct)) return nullptr;
  const auto& s = v.as_struct();
  return s.signature == signature ? &s : nullptr;
}

bool first_field_int(const BoltStruct& s) { return !s.fields.empty() && s.fields[0].is(Kind::Int); }

// A map's members in entry order; a repeated key replaces the value at its
// first position. Short maps search the members; long ones keep an index,
// so a hostile wide map stays linear. `convert` makes each member's value.
template <class F>
Json map_members(const BoltValue::Map& map, F&& convert) {
  Json object = Json::object();
  Members& members = members_of(object);
  // Besides saving time, the reserve keeps the index valid: its keys are views into the strings in
  // `members`, and a reallocation would leave them dangling. There are at most map.size() members,
  // so none happens.
  members.reserve(map.size());
  constexpr std::size_t kLinearKeys = 16;
  const bool indexed = map.size() > kLinearKeys;
  std::unordered_map<std::string_view, std::size_t> index;
  for (const auto& e : map) {
    // Starts as "not found", one past the last member; a hit below lowers it. For a:1, b:2, a:3
    // the third entry finds 0 and the result is a:3, b:2.
    std::size_t at = members.size();
    if (!indexed) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == e.key) {
          at = i;
          break;
        }
      }
    } else if (auto it = index.find(e.key); it != index.end()) {
      at = it->second;
    }
    if (at < members.size()) {
      members[at].second = convert(e.value);
    } else {
      members.emplace_back(e.key, convert(e.value));
      if (indexed) index.emplace(members.back().first, at);
    }
  }
  return object;
}

// Gives the type label of each property under the same key and in the same order as the converted
// properties, as both go through map_members. A missing or non-map value gives an empty object.
Json property_types(const BoltValue* properties) {
  if (!properties || !properties->is(Kind::Map)) return Json::object();
  return map_members(properties->as_map(), [](const BoltValue& v) { return Json(std::string(property_type_label(v))); });
}

// The fallback stands in only for a field that is absent; one of an unexpected kind is converted
// as it is.
Json field_or(const BoltStruct& s, std::size_t i, Json fallback) {
  return i < s.fields.size() ? bolt_value_to_json(s.fields[i]) : std::move(fallback);
}

void hex_text(const BoltValue::Bytes& bytes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // `run` marks the start of the text not yet copied, so plain stretches are appended in one
  // piece. For a, newline, b the newline at 1 flushes "a", writes the escape and sets `run` to 2;
  // the "b" follows after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void write_float(double d, std::string& out) {
  // JSON has no infinity or NaN. bolt_value_to_json maps them to null as well, so the direct
  // writer and the tree agree.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // to_chars gives the shortest text that reads back as the same number, which for 3.0 is "3". The
  // added ".0" keeps it recognisable as a float; 0.5 and 1e+30 already are.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class I>
void write_integer(I i, std::string& out) {
  // The longest 64-bit number takes 20 characters, sign included. to_chars writes no terminator,
  // so the length comes from r.ptr.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void indent(std::size_t depth, std::string& out) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// `depth` is the level of the line on which the value begins: children are indented one level
// further and the closing bracket returns to `depth`. The opening is not indented here, as it may
// follow a key on the same line. Empty containers stay on one line in both styles.
void write_value(const Json& v, bool pretty, std::size_t depth, std::string& out) {
  switch (v.type()) {
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: write_integer(v.get<std::int64_t>(), out); break;
    case Json::value_t::number_unsigned: write_integer(v.get<std::uint64_t>(), out); break;
    case Json::value_t::number_float: write_float(v.get<double>(), out); break;
    case Json::value_t::string: write_string(v.get_ref<const std::string&>(), out); break;
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      if (items.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        if (pretty) indent(depth + 1, out);
        write_value(items[i], pretty, depth + 1, out);
      }
      if (pretty) indent(depth, out);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      const auto& members = v.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) indent(depth + 1, out);
        write_string(key, out);
        out += pretty ? ": " : ":";
        write_value(value, pretty, depth + 1, out);
      }
      if (pretty) indent(depth, out);
      out.push_back('}');
      break;
    }
    // Null lands here, together with the JSON library's binary and discarded types.
    default: out += "null"; break;
  }
}

// Gathers elements while visiting, then finish moves them sorted into `out`; until that call
// out.nodes and out.relationships are not filled. The maps point either at values inside the
// visited rows or at copies in out.built, so the rows must stay alive and growing `built` must not
// move its earlier elements.
struct ElementCollector {
  ResultElements& out;
  // First occurrence wins; the ids are sorted once at the end rather than
  // kept in order on every insert.
  std::unordered_map<std::int64_t, const BoltValue*> nodes, relationships;

  void node(const BoltValue& v) {
    const auto& s = v.as_struct();
    // An element without an integer id is passed over, since it could not be told apart from
    // others or referred to.
    if (first_field_int(s)) nodes.try_emplace(s.fields[0].as_int(), &v);
  }
  void relationship(const BoltValue& v) {
    const auto& s = v.as_struct();
    if (first_field_int(s)) relationships.try_emplace(s.fields[0].as_int(), &v);
  }
  // A path's values are copies: kept in `built` unless the id is known.
  void built(BoltValue&& v, std::unordered_map<std::int64_t, const BoltValue*>& into) {
    if (!first_field_int(v.as_struct())) return;
    // Read before the move on the next line, which empties `v`.
    const std::int64_t id = v.as_struct().fields[0].as_int();
    if (!into.contains(id)) into.emplace(id, &out.built.emplace_back(std::move(v)));
  }

  static void sorted(const std::unordered_map<std::int64_t, const BoltValue*>& from,
                     std::vector<std::pair<std::int64_t, const BoltValue*>>& to) {
    // Hash maps have no fixed order, so sorting by id makes the output repeatable. Ids are unique
    // within a map, which leaves no ties.
    to.assign(from.begin(), from.end());
    std::sort(to.begin(), to.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  void finish() {
    sorted(nodes, out.nodes);
    sorted(relationships, out.relationships);
  }

  // Values nest no deeper than the PackStream reader admits, so the walk's
  // recursion is bounded by it.
  void visit(const BoltValue& v) {
    switch (v.kind()) {
      case Kind::List:
        for (const auto& item : v.as_list()) visit(item);
        break;
      case Kind::Map:
        for (const auto& e : v.as_map()) visit(e.value);
        break;
      case Kind::Struct: {
        const auto& s = v.as_struct();
        // Nodes and relationships are not searched any further; what their properties hold is not
        // visited. Structures with an unknown signature have their fields searched.
        if (s.signature == kNodeSignature) {
          node(v);
        } else if (s.signature == kRelationshipSignature) {
          relationship(v);
        } else if (s.signature == kPathSignature) {
          auto [path_nodes, path_rels] = path_parts(v);
          for (auto& n : path_nodes) {
            // path_parts copies the node list without checking its entries, so other kinds are
            // filtered here. The relationships need no such test, because path_parts makes each of
            // them itself.
            if (struct_with(n, kNodeSignature)) built(std::move(n), nodes);
          }
          for (auto& r : path_rels) built(std::move(r), relationships);
        } else {
          for (const auto& f : s.fields) visit(f);
        }
        break;
      }
      default: break;
    }
  }
};

}  // namespace

bool is_table_value(const BoltValue& v) {
  if (!v.is(Kind::Map)) return false;
  for (const auto& e : v.as_map()) {
    // The first entry with this key decides, even if the key is repeated later.
    if (e.key == "$qdbType") return e.value.is(Kind::String) && e.value.as_string() == "table";
  }
  return false;
}

Json bolt_value_to_json(const BoltValue& v) {
  switch (v.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int();
    case Kind::Float: {
      const double d = v.as_float();
      // A null stands in for infinity and NaN, which JSON cannot express.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case Kind::String: return v.as_string();
    case Kind::Bytes: {
      // Bytes 00 ff become the string "0x00ff", a form the editor's hex reader accepts again.
      std::string text = "0x";
      hex_text(v.as_bytes(), text);
      return text;
    }
    case Kind::List: {
      Json array = Json::array();
      auto& items = array.get_ref<Json::array_t&>();
      items.reserve(v.as_list().size());
      for (const auto& item : v.as_list()) items.push_back(bolt_value_to_json(item));
      return array;
    }
    case Kind::Map: return map_members(v.as_map(), [](const BoltValue& x) { return bolt_value_to_json(x); });
    case Kind::Struct: {
      const auto& s = v.as_struct();
      if (s.signature == kNodeSignature) return node_to_json(v, true);
      if (s.signature == kRelationshipSignature) return relationship_to_json(v, true);
      Json object = Json::object();
      if (s.signature == kPathSignature) {
        // "length" counts the relationships path_parts could resolve, so in a damaged path it can
        // be smaller than the number of steps. An entry in the node list that is not a node shows
        // up as null.
        const auto [nodes, rels] = path_parts(v);
        add_member(object, "elementType", "path");
        add_member(object, "length", static_cast<std::uint64_t>(rels.size()));
        Json node_list = Json::array();
        for (const auto& n : nodes) node_list.push_back(node_to_json(n, true));
        Json rel_list = Json::array();
        for (const auto& r : rels) rel_list.push_back(relationship_to_json(r, true));
        add_member(object, "nodes", std::move(node_list));
        add_member(object, "relationships", std::move(rel_list));
        return object;
      }
      // A structure with any other signature keeps its signature number and its converted fields,
      // so its content still shows.
      add_member(object, "structure", static_cast<std::uint64_t>(s.signature));
      Json fields = Json::array();
      for (const auto& f : s.fields) fields.push_back(bolt_value_to_json(f));
      add_member(object, "fields", std::move(fields));
      return object;
    }
  }
  return nullptr;
}

// Field order in the structure is id, labels, properties. `with_element_type` is on where the
// object stands among other values and must name itself, and off in the result's "nodes" list.
Json node_to_json(const BoltValue& v, bool with_element_type) {
  const BoltStruct* s = struct_with(v, kNodeSignature);
  if (!s) return nullptr;
  Json object = Json::object();
  if (with_element_type) add_member(object, "elementType", "node");
  add_member(object, "id", field_or(*s, 0, nullptr));
  add_member(object, "labels", field_or(*s, 1, Json::array()));
  add_member(object, "properties", field_or(*s, 2, Json::object()));
  add_member(object, "propertyTypes", property_types(s->fields.size() > 2 ? &s->fields[2] : nullptr));
  return object;
}

// Field order in the structure is id, start, end, type, properties; path_parts builds its
// relationships in the same order so that they can pass through here.
Json relationship_to_json(const BoltValue& v, bool with_element_type) {
  const BoltStruct* s = struct_with(v, kRelationshipSignature);
  if (!s) return nullptr;
  Json object = Json::object();
  if (with_element_type) add_member(object, "elementType", "relationship");
  add_member(object, "id", field_or(*s, 0, nullptr));
  add_member(object, "start", field_or(*s, 1, nullptr));
  add_member(object, "end", field_or(*s, 2, nullptr));
  add_member(object, "type", field_or(*s, 3, ""));
  add_member(object, "properties", field_or(*s, 4, Json::object()));
  add_member(object, "propertyTypes", property_types(s->fields.size() > 4 ? &s->fields[4] : nullptr));
  return object;
}

// Returns copies of a path's nodes and of its relationships with start and end filled in. The path
// holds a node list, relationships without end points, and a flat sequence of pairs: a
// relationship number, then a node index. A malformed path gives what could be read, at worst two
// empty lists.
std::pair<BoltValue::List, BoltValue::List> path_parts(const BoltValue& v) {
  std::pair<BoltValue::List, BoltValue::List> out;
  const BoltStruct* s = struct_with(v, kPathSignature);
  if (!s || s->fields.empty() || !s->fields[0].is(Kind::List)) return out;
  auto& [nodes, rels] = out;
  nodes = s->fields[0].as_list();
  if (s->fields.size() < 3 || !s->fields[1].is(Kind::List) || !s->fields[2].is(Kind::List) || nodes.empty()) return out;
  auto node_id = [&](std::size_t i) -> std::optional<std::int64_t> {
    const BoltStruct* n = struct_with(nodes[i], kNodeSignature);
    if (!n || !first_field_int(*n)) return std::nullopt;
    return n->fields[0].as_int();
  };
  // The walk begins at the first node. Without its id there is no start for the first
  // relationship, so only the nodes are returned.
  std::optional<std::int64_t> current = node_id(0);
  if (!current) return out;
  const auto& unbound = s->fields[1].as_list();
  const auto& seq = s->fields[2].as_list();
  // The pairs (r, n) are read two at a time and an odd last number is ignored. A pair with a wrong
  // kind, a bad node index or a node without an id is skipped, and `current` stays where it was.
  for (std::size_t i = 0; i + 1 < seq.size(); i += 2) {
    if (!seq[i].is(Kind::Int) || !seq[i + 1].is(Kind::Int)) continue;
    const std::int64_t r = seq[i].as_int(), n = seq[i + 1].as_int();
    if (n < 0 || static_cast<std::uint64_t>(n) >= nodes.size()) continue;
    const auto next = node_id(static_cast<std::size_t>(n));
    if (!next) continue;
    if (r != 0) {
      // The magnitude in unsigned arithmetic: negating INT64_MIN is undefined.
      const std::uint64_t magnitude = r > 0 ? static_cast<std::uint64_t>(r) : 0 - static_cast<std::uint64_t>(r);
      // Relationship numbers count from 1 and node indexes from 0, which leaves the sign free for
      // the direction and 0 for "no relationship".
      const std::uint64_t k = magnitude - 1;
      const BoltStruct* u = k < unbound.size() ? struct_with(unbound[k], kUnboundRelSignature) : nullptr;
      if (u && u->fields.size() >= 3) {
        // A positive number means the relationship was followed from start to end, a negative one
        // against it. With node ids 10 and 20, the pair (1, 1) gives start 10, end 20, and (-1, 1)
        // gives start 20, end 10.
        const std::int64_t start = r > 0 ? *current : *next, end = r > 0 ? *next : *current;
        rels.push_back(BoltValue::structure(kRelationshipSignature, {u->fields[0], BoltValue::integer(start),
                                                                     BoltValue::integer(end), u->fields[1], u->fields[2]}));
      }
    }
    // Advances even if the relationship could not be found, so that later steps still start from
    // the right node.
    current = next;
  }
  return out;
}

std::string_view property_type_label(const BoltValue& v) {
  // Has to come before the switch: a table value is a map and would otherwise be labelled "json".
  if (is_table_value(v)) return "table";
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Bytes: return "bytes";
    case Kind::List:
    case Kind::Map: return "json";
    case Kind::Struct: return "structure";
  }
  return "null";
}

std::optional<std::string> table_summary(const BoltValue& v) {
  if (!is_table_value(v)) return std::nullopt;
  const BoltValue* rows = v.map_get("rows");
  const BoltValue* type = v.map_get("type");
  // A missing or non-integer "rows" entry counts as 0, so the summary still appears. With 1 row
  // and type "x" the text is "TABLE x · 1 row".
  const std::int64_t count = rows && rows->is(Kind::Int) ? rows->as_int() : 0;
  std::string out = "TABLE";
  if (type && type->is(Kind::String)) {
    out += ' ';
    out += type->as_string();
  }
  out += " \u00b7 ";
  write_integer(count, out);
  out += count == 1 ? " row" : " rows";
  return out;
}

// Only the signature and an integer id are required. Absent or mistyped labels and properties stay
// empty, and a label that is not a string is left out.
std::optional<GraphNode> graph_node_from_value(const BoltValue& v) {
  const BoltStruct* s = struct_with(v, kNodeSignature);
  if (!s || !first_field_int(*s)) return std::nullopt;
  GraphNode n;
  n.id = s->fields[0].as_int();
  if (s->fields.size() > 1 && s->fields[1].is(Kind::List)) {
    for (const auto& l : s->fields[1].as_list()) {
      if (l.is(Kind::String)) n.labels.push_back(l.as_string());
    }
  }
  if (s->fields.size() > 2 && s->fields[2].is(Kind::Map)) n.properties = s->fields[2].as_map();
  return n;
}

std::optional<GraphRel> graph_relationship_from_value(const BoltValue& v) {
  const BoltStruct* s = struct_with(v, kRelationshipSignature);
  if (!s || s->fields.size() < 3) return std::nullopt;
  // Id, start and end must be integers, as a relationship without both ends cannot be placed in a
  // graph. Type and properties may be missing.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!s->fields[i].is(Kind::Int)) return std::nullopt;
  }
  GraphRel r;
  r.id = s->fields[0].as_int();
  r.start = s->fields[1].as_int();
  r.end = s->fields[2].as_int();
  if (s->fields.size() > 3 && s->fields[3].is(Kind::String)) r.type = s->fields[3].as_string();
  if (s->fields.size() > 4 && s->fields[4].is(Kind::Map)) r.properties = s->fields[4].as_map();
  return r;
}

ResultElements collect_result_elements(const ResultRows& rows) {
  ResultElements out;
  // The collector writes through a reference to `out`, so finish must run before the return. The
  // pointers in the result lead partly into `rows`, which the caller must keep alive while using
  // them.
  ElementCollector c{out, {}, {}};
  for (const auto& row : rows) {
    for (const auto& v : row) c.visit(v);
  }
  c.finish();
  return out;
}

Json result_to_json(const std::vector<std::string>& columns, const ResultRows& rows, bool truncated) {
  Json object = Json::object();
  Json names = Json::array();
  for (const auto& c : columns) names.push_back(c);
  add_member(object, "columns", std::move(names));

  // Where each column's member goes: a name given twice writes one member,
  // at the first column's place, with the later cell.
  std::vector<std::size_t> slot(columns.size());
  std::vector<std::string_view> distinct;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::size_t j = 0;
    while (j < distinct.size() && distinct[j] != columns[i]) ++j;
    if (j == distinct.size()) distinct.push_back(columns[i]);
    // Columns a, b, a give `distinct` a, b and `slot` 0, 1, 0, so a row 1, 2, 3 becomes a:3, b:2.
    slot[i] = j;
  }
  Json row_list = Json::array();
  auto& row_items = row_list.get_ref<Json::array_t&>();
  row_items.reserve(rows.size());
  for (const auto& row : rows) {
    Json r = Json::object();
    Members& members = members_of(r);
    members.reserve(distinct.size());
    // The members are laid out first, set to null, in the order of `distinct`; the loop below can
    // then write by position without searching for a key.
    for (auto name : distinct) members.emplace_back(std::string(name), nullptr);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // A row shorter than the columns gives null for the missing cells; cells beyond the last
      // column are ignored.
      members[slot[i]].second = i < row.size() ? bolt_value_to_json(row[i]) : Json(nullptr);
    }
    row_items.push_back(std::move(r));
  }
  add_member(object, "rows", std::move(row_list));

  const ResultElements elements = collect_result_elements(rows);
  Json nodes = Json::array();
  for (const auto& [id, v] : elements.nodes) nodes.push_back(node_to_json(*v, false));
  Json edges = Json::array();
  for (const auto& [id, v] : elements.relationships) {
    // Collected relationships are only known to have an integer id, so those without integer ends
    // are dropped from the edges here. They still appear in their cells.
    if (graph_relationship_from_value(*v)) edges.push_back(relationship_to_json(*v, false));
  }
  add_member(object, "nodes", std::move(nodes));
  add_member(object, "edges", std::move(edges));
  add_member(object, "truncated", truncated);
  return object;
}

namespace {

// The pretty text of bolt_value_to_json(v) at the depth, written straight
// from the value where its JSON form is plain, so a large result is not
// built as a tree first.
void write_bolt_value(const BoltValue& v, std::size_t depth, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Kind::Int: write_integer(v.as_int(), out); return;
    case Kind::Float: write_float(v.as_float(), out); return;
    case Kind::String: write_string(v.as_string(), out); return;
    case Kind::List: {
      const auto& items = v.as_list();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out.push_back(',');
        indent(depth + 1, out);
        write_bolt_value(items[i], depth + 1, out);
      }
      indent(depth, out);
      out.push_back(']');
      return;
    }
    // Maps take the tree route because repeated keys have to be merged first; bytes and structures
    // take it for their converted form.
    default: write_value(bolt_value_to_json(v), true, depth, out); return;
  }
}

}  // namespace

std::string result_json_text(const std::vector<std::string>& columns, const ResultRows& rows, bool truncated) {
  std::string out;
  // A rough guess of 24 bytes per cell to cut down on reallocation; longer results simply grow the
  // string.
  out.reserve(64 + rows.size() * columns.size() * 24);
  out += "{";
  indent(1, out);
  out += "\"columns\": ";
  Json names = Json::array();
  for (const auto& c : columns) names.push_back(c);
  write_value(names, true, 1, out);
  out.push_back(',');
  indent(1, out);
  out += "\"rows\": ";
  // As result_to_json: a name given twice is one member, at its first
  // place, holding the later cell.
  std::vector<std::string_view> distinct;
  // Unlike `slot` in result_to_json, this maps from the distinct name back to a column and keeps
  // the last one: columns a, b, a give 2, 1. Only the cells that are shown get converted.
  std::vector<std::size_t> cell_of;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::size_t j = 0;
    while (j < distinct.size() && distinct[j] != columns[i]) ++j;
    if (j == distinct.size()) {
      distinct.push_back(columns[i]);
      cell_of.push_back(i);
    } else {
      cell_of[j] = i;
    }
  }
  if (rows.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r) out.push_back(',');
      indent(2, out);
      // With no columns a row is an empty object, written on one line as write_value would do it.
      if (distinct.empty()) {
        out += "{}";
        continue;
      }
      out.push_back('{');
      for (std::size_t j = 0; j < distinct.size(); ++j) {
        if (j) out.push_back(',');
        indent(3, out);
        write_string(distinct[j], out);
        out += ": ";
        const std::size_t i = cell_of[j];
        // The last column of a repeated name decides even when the row is too short to reach it,
        // and the member is then null, as in result_to_json.
        if (i < rows[r].size()) {
          // Level 3 is the depth of the cell's line: the outer object's members are at 1, the rows
          // at 2 and their cells at 3.
          write_bolt_value(rows[r][i], 3, out);
        } else {
          out += "null";
        }
      }
      indent(2, out);
      out.push_back('}');
    }
    indent(1, out);
    out.push_back(']');
  }
  const ResultElements elements = collect_result_elements(rows);
  Json nodes = Json::array();
  for (const auto& [id, v] : elements.nodes) nodes.push_back(node_to_json(*v, false));
  Json edges = Json::array();
  for (const auto& [id, v] : elements.relationships) {
    if (graph_relationship_from_value(*v)) edges.push_back(relationship_to_json(*v, false));
  }
  out.push_back(',');
  indent(1, out);
  out += "\"nodes\": ";
  write_value(nodes, true, 1, out);
  out.push_back(',');
  indent(1, out);
  out += "\"edges\": ";
  write_value(edges, true, 1, out);
  out.push_back(',');
  indent(1, out);
  out += truncated ? "\"truncated\": true" : "\"truncated\": false";
  indent(0, out);
  out.push_back('}');
  return out;
}

// Text for showing a single value: tables become their summary line and strings appear without
// quotes or escapes.
std::string value_to_json_text(const BoltValue& v) {
  if (auto summary = table_summary(v)) return *summary;
  if (v.is(Kind::String)) return v.as_string();
  const Json j = bolt_value_to_json(v);
  // Catches values that become a string only by conversion, such as bytes, so they show as 0x00ff
  // without quotes.
  if (j.is_string()) return j.get<std::string>();
  return json_pretty_text(j);
}

std::string_view value_type_word(const BoltValue& v) { return property_type_label(v); }

// Appends to `out` without clearing it, starting at depth 0.
void write_json(const Json& value, bool pretty, std::string& out) { write_value(value, pretty, 0, out); }

std::string json_pretty_text(const Json& value) {
  std::string out;
  write_json(value, true, out);
  return out;
}

std::string json_compact_text(const Json& value) {
  std::string out;
  write_json(value, false, out);
  return out;
}

}  // namespace qdb::app
