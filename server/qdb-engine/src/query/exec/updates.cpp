/*
 * Runs the writing clauses row by row against the database. CREATE walks a pattern from its start
 * node, reusing nodes the row already binds and binding what it makes, so later parts of the
 * pattern find it. MERGE first looks for matches and falls back to that same creation when there
 * are none, then applies its SET items to the resulting rows. SET, REMOVE and DELETE sort the cell
 * a variable names into unknown, null, node, relationship or value before acting on it. FOREACH
 * runs these same functions on a private copy of each row, once per list element.
 */
#include "query/exec/updates.h"

#include <algorithm>
#include <unordered_set>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/property_values.h"
#include "query/exec/value_compare.h"
#include "store/graph.h"

namespace qdb::exec {

// Nulls are dropped before check_property_value, so that check never sees one: {a: 1, b: null}
// yields the single entry a. Entries keep the written order.
Result<std::vector<std::pair<std::string, Value>>> evaluate_property_entries(const TxView& view, const PropList& props,
                                                                             const Row& row, const Params& params) {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(props.size());
  for (const auto& [key, expr] : props) {
    Value v = QDB_TRY(evaluate_expr(view, *expr, row, params));
    // A property set to null is a property not set.
    if (v.is_null()) continue;
    QDB_TRY(check_property_value(key, v));
    out.emplace_back(key, std::move(v));
  }
  return out;
}

namespace {

// Shared by create_pattern and execute_merge, so both refuse such a pattern with the same words.
const char* kFixedPattern = "CREATE and MERGE need a fixed pattern: no variable-length relationship or quantified path pattern";

// False for an unbound name and for a node or relationship; is_value() has to be tested before
// value() is read. CREATE treats a name bound to null as free to bind again.
bool is_null_cell(const RowValue* c) { return c != nullptr && c->is_value() && c->value().is(Value::Kind::Null); }

// Returns the id for one node of the pattern. A new node is bound in the row at once, so in CREATE
// (a)-[:T]->(a) the first call creates a, the second finds it bound, and the relationship becomes
// a loop on one node.
Result<NodeId> create_or_reuse_node(const TxView& view, Database& db, const NodePattern& np, const Params& params,
                                    Row& row) {
  if (np.var) {
    if (const RowValue* c = row.bound_cell(*np.var); c != nullptr && c->is_node()) {
      // A bound node is used as it is; labels or properties written on it
      // would be silently lost, so they are refused.
      if (!np.labels.empty() || !np.props.empty()) {
        return Unexpected(query_error("variable `{}` already bound: CREATE cannot add labels or properties to it",
                                      *np.var));
      }
      return c->node_id();
    }
    // Nodes have returned above, so this refuses relationships and plain values. A null cell falls
    // through: a new node is created and the name is rebound to it.
    if (const RowValue* c = row.bound_cell(*np.var); c != nullptr && !is_null_cell(c)) {
      return Unexpected(query_error("variable `{}` is bound to {}, not a node: CREATE cannot connect it", *np.var,
                                    c->is_rel() ? "a relationship" : value_type_name(c->value())));
    }
  }
  // Evaluated before the node exists and before its variable is bound, so a failing expression
  // creates no node here, and the expressions see the row as it was.
  const PropertyList props = QDB_TRY(evaluate_property_entries(view, np.props, row, params));
  const NodeId id = QDB_TRY(db.create_node(np.labels, props));
  if (np.var) row.bind_str(*np.var, RowValue::node(id));
  return id;
}

// A pattern of a single node has no steps and therefore counts as fixed.
bool fixed(const Pattern& p) {
  return std::ranges::none_of(p.steps, [](const auto& s) { return s.first.length || s.first.quantified; });
}

// The element a SET, REMOVE or DELETE item names in the row.
enum class Target { Unknown, Null, Node, Rel, Value };
// An unbound name and a name bound to null must stay apart: the first is an error in SET, REMOVE
// and DELETE, the second means there is nothing to do. value() is read only after node and
// relationship are ruled out.
Target target_of(const RowValue* c) {
  if (c == nullptr) return Target::Unknown;
  if (c->is_node()) return Target::Node;
  if (c->is_rel()) return Target::Rel;
  return c->value().is(Value::Kind::Null) ? Target::Null : Target::Value;
}

// The cell must hold a node or a relationship, because whatever is not a node is written as a
// relationship; set_target guarantees this to its callers. A null value removes the property and
// skips the value check.
Result<> set_prop(Database& db, const RowValue& c, const std::string& key, Value v) {
  if (v.is(Value::Kind::Null)) {
    return c.is_node() ? db.remove_node_prop(c.node_id(), key) : db.remove_rel_prop(c.rel_id(), key);
  }
  QDB_TRY(check_property_value(key, v));
  return c.is_node() ? db.set_node_prop(c.node_id(), key, std::move(v)) : db.set_rel_prop(c.rel_id(), key, std::move(v));
}

// Resolves a SET target: none for a null (nothing to do).
Result<const RowValue*> set_target(const Row& row, const std::string& var) {
  const RowValue* c = row.bound_cell(var);
  switch (target_of(c)) {
    case Target::Unknown:
      return Unexpected(query_error("SET: unknown variable '{}'", var));
    case Target::Null:
      return static_cast<const RowValue*>(nullptr);
    case Target::Value:
      return Unexpected(query_error("SET: '{}' is a value, not a node or relationship", var));
    // Only Node and Rel arrive here. Callers have to test the result for nullptr before using it,
    // since a null target is a success and not an error.
    default:
      return c;
  }
}

// For SET x = y where y is a node or relationship: its stored properties.
// The map an element evaluates to also holds its id, labels or type and
// ends, which would otherwise be written as properties of x. Any other
// value comes back as it is.
Result<Value> stored_properties_of_element(const TxView& view, Value v) {
  RowValue ref = QDB_TRY(resolve_element_map(view, RowValue(std::move(v))));
  // Plain maps, nulls and other values leave here; only references to stored elements go on to
  // have their properties read.
  if (ref.is_value()) return std::move(ref.value());
  auto props = ref.is_node() ? QDB_TRY(node_properties_map(view, ref.node_id()))
                             : QDB_TRY(rel_properties_map(view, ref.rel_id()));
  std::vector<MapEntry> entries;
  entries.reserve(props.size());
  for (auto& [key, value] : props) {
    // Stored properties are keyed by id, while SET writes by name, so each id is translated back;
    // an id the view has no name for is left out.
    if (const std::string* name = view.prop_key_name(key)) entries.push_back(MapEntry{*name, std::move(value)});
  }
  return Value::map(ValueMap(std::move(entries)));
}

// Applies one SET item to one row. Value expressions are evaluated before the target is looked up,
// so an error in one ends the clause even when the target is null and nothing would be written.
Result<> apply_set_item(const TxView& view, Database& db, const SetItem& item, const Params& params, const Row& row) {
  if (const auto* p = std::get_if<SetItem::Property>(&item.v)) {
    Value v = QDB_TRY(evaluate_expr(view, p->value, row, params));
    const RowValue* c = QDB_TRY(set_target(row, p->var));
    if (c == nullptr) return {};
    return set_prop(db, *c, p->key, std::move(v));
  }
  if (const auto* s = std::get_if<SetItem::Slot>(&item.v)) {
    const Value index = QDB_TRY(evaluate_expr(view, s->index, row, params));
    if (!index.is(Value::Kind::Int)) {
      return Unexpected(query_error("SET {}.{}[…]: the subscript must be an integer, got {}", s->var, s->key,
                                    value_type_name(index)));
    }
    Value v = QDB_TRY(evaluate_expr(view, s->value, row, params));
    const RowValue* c = QDB_TRY(set_target(row, s->var));
    if (c == nullptr) return {};
    // Stays empty when the database has no id for the key. set_list_element then starts from an
    // empty list, so SET n.x[2] = 7 builds [null, null, 7].
    std::optional<Value> present;
    if (auto key = db.prop_key_id(s->key)) {
      present = c->is_node() ? QDB_TRY(db.node_property(c->node_id(), *key))
                             : QDB_TRY(db.rel_property(c->rel_id(), *key));
    }
    Value list = QDB_TRY(set_list_element(present, index.as_int(), s->var, s->key, std::move(v)));
    // The whole list is checked, not just the new element, because padding with nulls may have
    // changed what the list holds.
    QDB_TRY(check_property_value(s->key, list));
    return c->is_node() ? db.set_node_prop(c->node_id(), s->key, std::move(list))
                        : db.set_rel_prop(c->rel_id(), s->key, std::move(list));
  }
  if (const auto* l = std::get_if<SetItem::Labels>(&item.v)) {
    // Does not go through set_target, since a relationship has to be refused here as well as a
    // plain value.
    const RowValue* c = row.bound_cell(l->var);
    switch (target_of(c)) {
      case Target::Unknown:
        return Unexpected(query_error("SET: unknown variable '{}'", l->var));
      case Target::Null:
        return {};
      case Target::Node:
        for (const std::string& label : l->labels) QDB_TRY(db.add_label(c->node_id(), label));
        return {};
      default:
        return Unexpected(query_error("SET: can only add labels to a node, not '{}'", l->var));
    }
  }
  // The last alternative of the item: all properties at once. With x holding {a: 1, b: 2} and the
  // map {b: 3}, merge leaves {a: 1, b: 3}, while a plain assignment leaves {b: 3}.
  const auto& e = std::get<SetItem::Entity>(item.v);
  Value v = QDB_TRY(evaluate_expr(view, e.value, row, params));
  const RowValue* c = QDB_TRY(set_target(row, e.var));
  if (c == nullptr) return {};
  // Merging null changes nothing. Without merge a null goes on and acts as the empty map below,
  // which removes the properties x has.
  if (e.merge && v.is(Value::Kind::Null)) return {};
  // The source's properties are collected before any are removed from the target, so SET x = x
  // finds its own keys in the map and keeps them.
  v = QDB_TRY(stored_properties_of_element(view, std::move(v)));
  if (!v.is(Value::Kind::Map) && !v.is(Value::Kind::Null)) {
    return Unexpected(query_error("SET: assigning all properties requires a map, got {}", value_type_name(v)));
  }
  const ValueMap empty;
  const ValueMap& map = v.is(Value::Kind::Map) ? v.as_map() : empty;
  if (!e.merge) {
    // The keys are gathered into a vector first, so the removals do not disturb the sequence being
    // walked.
    const std::vector<PropKeyId> keys =
        c->is_node() ? QDB_TRY(db.node_prop_keys(c->node_id())) : QDB_TRY(db.rel_prop_keys(c->rel_id()));
    for (PropKeyId k : keys) {
      // By id: the database's name list is in byte order, not id order.
      const std::string* name = view.prop_key_name(k);
      // Keys the map also holds are left for the loop below, which overwrites them, or removes
      // them when the map's value is null.
      if (name == nullptr || map.find(*name) != nullptr) continue;
      QDB_TRY(c->is_node() ? db.remove_node_prop(c->node_id(), *name) : db.remove_rel_prop(c->rel_id(), *name));
    }
  }
  // A null entry removes the property through set_prop, so merging {a: null} deletes a and leaves
  // the others alone.
  for (const auto& entry : map) QDB_TRY(set_prop(db, *c, entry.key, entry.value));
  return {};
}

}  // namespace

// Edits the rows in place and hands them back. Each element is bound as soon as it is made, so
// property expressions further along the pattern can refer to earlier elements of it.
Result<std::vector<Row>> create_pattern(const TxView& view, Database& db, const Pattern& pattern,
                                        const Params& params, std::vector<Row> rows) {
  for (Row& row : rows) {
    QDB_TRY(poll_query_control());
    NodeId prev = QDB_TRY(create_or_reuse_node(view, db, pattern.start, params, row));
    // The path a named pattern binds, in the written order of its elements.
    std::vector<Value> path;
    // A path of n steps becomes a list of 2n + 1 maps with the nodes at even positions.
    // path_elements relies on that layout when DELETE is given a path.
    if (pattern.path_var) path.push_back(QDB_TRY(node_to_map(view, prev)));
    for (const auto& [rel, node] : pattern.steps) {
      // MERGE has already ruled this out for the whole pattern through fixed(); for other callers
      // the test is made step by step.
      if (rel.quantified || rel.length) return Unexpected(EngineError::query(kFixedPattern));
      const NodeId next = QDB_TRY(create_or_reuse_node(view, db, node, params, row));
      // MERGE can look for (a)-[:A|B]->(b), but if nothing matches there is no single type to
      // create, and the error is raised here.
      if (rel.types.size() != 1) return Unexpected(EngineError::query("CREATE requires exactly one relationship type"));
      if (rel.var) {
        // Unlike a node variable, a relationship variable cannot be reused, even when it holds a
        // relationship. Naming r in two steps of one pattern fails at the second step, because the
        // first has bound it.
        if (const RowValue* c = row.bound_cell(*rel.var); c != nullptr && !is_null_cell(c)) {
          return Unexpected(query_error("variable `{}` already bound: CREATE cannot rebind it to a new relationship",
                                        *rel.var));
        }
      }
      const PropertyList props = QDB_TRY(evaluate_property_entries(view, rel.props, row, params));
      // Only a left arrow swaps the ends: (a)<-[:T]-(b) passes b and then a to create_rel. Any
      // other direction, including none, passes them in written order.
      const bool left = rel.dir == Direction::Left;
      const RelId r = QDB_TRY(db.create_rel(rel.types[0], left ? next : prev, left ? prev : next, props));
      if (rel.var) row.bind_str(*rel.var, RowValue::rel(r));
      if (pattern.path_var) {
        path.push_back(QDB_TRY(rel_to_map(view, r)));
        path.push_back(QDB_TRY(node_to_map(view, next)));
      }
      // Follows the written order of the pattern, whichever way the arrow points.
      prev = next;
    }
    // Bound once all steps are done, so property expressions inside the pattern cannot refer to
    // the path's own name.
    if (pattern.path_var) row.bind_str(*pattern.path_var, Value::list(std::move(path)));
  }
  return rows;
}

namespace {

// A null property value matches nothing, so MERGE would create the element
// anew on every run; it is refused rather than stored without the property.
Result<> refuse_null_merge_properties(const TxView& view, const Pattern& pattern, const Params& params,
                                      const Row& row) {
  // The expressions are evaluated against the row before any element of the pattern is created,
  // and evaluated again by create_pattern when it stores them.
  const auto check = [&](const PropList& props, const std::optional<std::string>& var) -> Result<> {
    for (const auto& [key, expr] : props) {
      if (QDB_TRY(evaluate_expr(view, *expr, row, params)).is_null()) {
        return Unexpected(query_error("MERGE cannot use a null value for the property `{}`{}", key,
                                      var ? fmt::format(" of `{}`", *var) : std::string()));
      }
    }
    return {};
  };
  QDB_TRY(check(pattern.start.props, pattern.start.var));
  for (const auto& [rel, node] : pattern.steps) {
    QDB_TRY(check(rel.props, rel.var));
    QDB_TRY(check(node.props, node.var));
  }
  return {};
}

}  // namespace

// Each row yields all its matches, or one created row if there are none, so the output can be
// longer than the input. Rows are handled in turn and see earlier writes: with x = 1 in two rows,
// MERGE (n {k: x}) creates a node for the first and matches it for the second.
Result<std::vector<Row>> execute_merge(const TxView& view, Database& db, const Pattern& pattern,
                                       const std::vector<SetItem>& on_create, const std::vector<SetItem>& on_match,
                                       const Params& params, std::vector<Row> rows) {
  // Checked before the first row, so a refused pattern writes nothing and is refused even when
  // there are no rows.
  if (!fixed(pattern)) return Unexpected(EngineError::query(kFixedPattern));
  std::vector<Row> out;
  for (Row& row : rows) {
    QDB_TRY(poll_query_control());
    std::vector<Row> matches;
    QDB_TRY(expand_pattern(view, pattern, params, row, nullptr, nullptr, matches));
    if (!matches.empty()) {
      QDB_TRY(apply_set_items(view, db, on_match, params, matches));
      std::move(matches.begin(), matches.end(), std::back_inserter(out));
      continue;
    }
    // Needed only after a miss, and has to come before the row is moved into the vector below.
    QDB_TRY(refuse_null_merge_properties(view, pattern, params, row));
    std::vector<Row> one;
    // The row travels alone so that ON CREATE items touch just the row created for it.
    one.push_back(std::move(row));
    std::vector<Row> created = QDB_TRY(create_pattern(view, db, pattern, params, std::move(one)));
    QDB_TRY(apply_set_items(view, db, on_create, params, created));
    std::move(created.begin(), created.end(), std::back_inserter(out));
  }
  return out;
}

// A row receives all items, in written order, before the next row starts. Later items see earlier
// writes: after SET n.a = 1, n.b = n.a, b is 1 too.
Result<> apply_set_items(const TxView& view, Database& db, const std::vector<SetItem>& items, const Params& params,
                         const std::vector<Row>& rows) {
  if (items.empty()) return {};
  for (const Row& row : rows) {
    QDB_TRY(poll_query_control());
    for (const SetItem& item : items) QDB_TRY(apply_set_item(view, db, item, params, row));
  }
  return {};
}

// Works on a copy and returns the new list; storing it is the caller's job. For a list of 3, index
// -1 replaces the last element, -4 is refused, and 5 grows the list to 6 with nulls at 3 and 4.
Result<Value> set_list_element(const std::optional<Value>& present, std::int64_t index, const std::string& var,
                               const std::string& key, Value value) {
  std::vector<Value> items;
  // A missing or null property counts as an empty list, for which every negative index is out of
  // range.
  if (present && present->is(Value::Kind::List)) {
    items.assign(present->as_list().begin(), present->as_list().end());
  } else if (present && !present->is(Value::Kind::Null)) {
    return Unexpected(query_error("SET {}.{}[…]: the existing value is a {}, not a list", var, key,
                                  value_type_name(*present)));
  }
  const auto len = static_cast<std::int64_t>(items.size());
  std::int64_t at = index;
  if (at < 0) {
    at = index + len;  // len is at most the cap, so this cannot overflow
    if (at < 0) {
      return Unexpected(query_error("SET {}.{}[{}]: negative index out of range for a list of {}", var, key, index,
                                    len));
    }
  }
  // Tested before the resize, so a huge index never allocates. at is no longer negative here, so
  // the cast keeps its value; the highest index accepted is 999,999.
  if (static_cast<std::uint64_t>(at) >= kMaxSetListElements) {
    return Unexpected(query_error("SET {}.{}[{}]: index beyond the longest list a property may hold ({} elements)",
                                  var, key, index, kMaxSetListElements));
  }
  if (at >= len) items.resize(static_cast<std::size_t>(at) + 1);
  items[static_cast<std::size_t>(at)] = std::move(value);
  return Value::list(std::move(items));
}

Result<> execute_remove(const TxView&, Database& db, const std::vector<RemoveItem>& items,
                        const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    QDB_TRY(poll_query_control());
    for (const RemoveItem& item : items) {
      if (const auto* p = std::get_if<RemoveItem::Property>(&item.v)) {
        const RowValue* c = row.bound_cell(p->var);
        switch (target_of(c)) {
          case Target::Null:
            break;
          case Target::Node:
            QDB_TRY(db.remove_node_prop(c->node_id(), p->key));
            break;
          case Target::Rel:
            QDB_TRY(db.remove_rel_prop(c->rel_id(), p->key));
            break;
          // Takes both an unbound name and a plain value.
          default:
            return Unexpected(query_error("REMOVE: '{}' is not a node or relationship", p->var));
        }
        continue;
      }
      const auto& l = std::get<RemoveItem::Labels>(item.v);
      const RowValue* c = row.bound_cell(l.var);
      const Target t = target_of(c);
      // Null is passed over before the node test, which would otherwise report it as an error.
      if (t == Target::Null) continue;
      if (t != Target::Node) return Unexpected(query_error("REMOVE: can only remove labels from a node, not '{}'", l.var));
      for (const std::string& label : l.labels) QDB_TRY(db.remove_label(c->node_id(), label));
    }
  }
  return {};
}

namespace {

// The elements of a path value, the list of its nodes and relationships in
// turn that a MATCH binds to a path name; none for any other value.
std::optional<std::vector<RowValue>> path_elements(const Value& v) {
  // n relationships join n + 1 nodes, so a path has an odd length; this also turns away the empty
  // list. A list holding one node is a path without steps.
  if (!v.is(Value::Kind::List) || v.as_list().size() % 2 == 0) return std::nullopt;
  std::vector<RowValue> out;
  for (const Value& e : v.as_list()) {
    std::optional<RowValue> ref = element_ref_from_map(e);
    // out.size() is the position of e, so nodes must stand at even positions and relationships at
    // odd ones: [node, node, node] fails at position 1.
    if (!ref || ref->is_node() != (out.size() % 2 == 0)) return std::nullopt;
    out.push_back(*ref);
  }
  return out;
}

}  // namespace

Result<> execute_delete(const TxView&, Database& db, bool detach, const std::vector<std::string>& vars,
                        const std::vector<Row>& rows) {
  // Relationships go first and the connections of nodes are checked once the
  // clause has named everything, so DELETE a, r works whatever the order,
  // and a path's own relationships never hold back its nodes.
  std::vector<NodeId> nodes;
  // The same node often appears in many rows. The set filters repeats, while the vector keeps the
  // order of first mention for the deletion loop.
  std::unordered_set<std::uint64_t> seen;
  const auto node = [&](NodeId n) {
    if (seen.insert(n.value).second) nodes.push_back(n);
  };
  const auto rel = [&](RelId r) -> Result<> {
    auto rec = db.rel_record(r);
    if (!rec) {
      // An earlier row or path may already have deleted this relationship, so a missing one counts
      // as done. Other errors are passed on.
      if (rec.error().kind() == EngineError::Kind::RelNotFound) return {};
      return Unexpected(std::move(rec.error()));
    }
    return db.delete_rel(r);
  };
  for (const Row& row : rows) {
    QDB_TRY(poll_query_control());
    for (const std::string& var : vars) {
      const RowValue* c = row.bound_cell(var);
      switch (target_of(c)) {
        case Target::Unknown:
          return Unexpected(query_error("DELETE: unknown variable '{}'", var));
        case Target::Null:
          break;
        case Target::Value: {
          // A path is bound as a plain list value, so a value is refused only after it fails to
          // read as a path.
          const std::optional<std::vector<RowValue>> path = path_elements(c->value());
          if (!path) return Unexpected(query_error("DELETE: '{}' is a value, not a node or relationship", var));
          for (const RowValue& e : *path) {
            if (e.is_node()) {
              node(e.node_id());
            } else {
              QDB_TRY(rel(e.rel_id()));
            }
          }
          break;
        }
        case Target::Node:
          node(c->node_id());
          break;
        case Target::Rel:
          QDB_TRY(rel(c->rel_id()));
          break;
      }
    }
  }
  for (NodeId n : nodes) {
    auto rec = db.graph().node_record(n);
    if (!rec) {
      if (rec.error().kind() == EngineError::Kind::NodeNotFound) continue;
      return Unexpected(std::move(rec.error()));
    }
    // All relationships the clause names are gone by now, so whatever is still attached was not
    // named.
    if (!detach && !db.incident_rel_ids(n).empty()) {
      return Unexpected(query_error("node {} still has relationships; use DETACH DELETE", n.value));
    }
    QDB_TRY(db.delete_node(n, true));
  }
  return {};
}

// Only the writes outlive the loop: names bound in the body live in working and never reach the
// caller's rows. The list is evaluated once per row, before the body runs for it.
Result<> execute_foreach(const TxView& view, Database& db, const std::string& var, const Expr& list,
                         const std::vector<Clause>& body, const Params& params, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    const Value l = QDB_TRY(evaluate_expr(view, list, row, params));
    if (l.is(Value::Kind::Null)) continue;
    if (!l.is(Value::Kind::List)) return Unexpected(query_error("FOREACH expects a list, got {}", value_type_name(l)));
    for (const Value& element : l.as_list()) {
      QDB_TRY(poll_query_control());
      std::vector<Row> working{row};
      // An element given as a map is turned back into a reference, so SET and DELETE in the body
      // see a node or relationship instead of a plain value.
      working[0].bind_str(var, QDB_TRY(resolve_element_map(view, RowValue(element))));
      for (const Clause& c : body) {
        if (const auto* x = std::get_if<Clause::Create>(&c.v)) {
          // CREATE and MERGE replace working, so later clauses see the names they bind, and a
          // MERGE with several matches makes those clauses run on several rows.
          for (const Pattern& p : x->patterns) working = QDB_TRY(create_pattern(view, db, p, params, std::move(working)));
        } else if (const auto* x = std::get_if<Clause::Merge>(&c.v)) {
          working = QDB_TRY(execute_merge(view, db, *x->pattern, x->on_create, x->on_match, params, std::move(working)));
        } else if (const auto* x = std::get_if<Clause::Set>(&c.v)) {
          QDB_TRY(apply_set_items(view, db, x->items, params, working));
        } else if (const auto* x = std::get_if<Clause::Remove>(&c.v)) {
          QDB_TRY(execute_remove(view, db, x->items, working));
        } else if (const auto* x = std::get_if<Clause::Delete>(&c.v)) {
          QDB_TRY(execute_delete(view, db, x->detach, x->vars, working));
        } else if (const auto* x = std::get_if<Clause::Foreach>(&c.v)) {
          QDB_TRY(execute_foreach(view, db, x->var, x->list, x->body, params, working));
        } else {
          return Unexpected(query_error(
              "FOREACH may only contain updating clauses (CREATE/MERGE/SET/REMOVE/DELETE/FOREACH), found {}",
              debug_string(c)));
        }
      }
    }
  }
  return {};
}

}  // namespace qdb::exec
