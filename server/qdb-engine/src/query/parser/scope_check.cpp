#include "query/parser/scope_check.h"

#include "util/ascii.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <span>
#include <utility>

namespace qdb {
namespace {

bool in_scope(const VariableScope& scope, const std::string& name) {
  return std::find(scope.begin(), scope.end(), name) != scope.end();
}

void add_once(VariableScope& scope, const std::optional<std::string>& name) {
  if (name && !in_scope(scope, *name)) scope.push_back(*name);
}

EngineError undefined(const std::string& name) { return query_error("Variable `{}` not defined", name); }

std::atomic<FunctionNameCheck> g_function_name_check{nullptr};

// Names with a namespace belong to libraries the check does not know.
Result<> check_function_name(const std::string& name, const std::string& lower) {
  const FunctionNameCheck known = g_function_name_check.load(std::memory_order_acquire);
  if (known == nullptr || name.find('.') != std::string::npos || known(lower)) return {};
  return Unexpected(query_error("unknown function `{}`", name));
}

EngineError misplaced_aggregate(std::string_view name, std::string_view place) {
  return query_error("invalid aggregation: {}() cannot be used in {}", name, place);
}

// The grouping keys of an aggregating projection that an aggregating item
// may read outside its aggregates: the variables and the property reads of
// a variable that stand as items of their own.
struct GroupingKeys {
  VariableScope variables;
  std::vector<std::pair<std::string, std::string>> properties;

  bool has(const std::string& variable) const { return in_scope(variables, variable); }
  bool has(const std::string& variable, const std::string& key) const {
    return has(variable) || std::find(properties.begin(), properties.end(), std::pair(variable, key)) !=
                                properties.end();
  }
};

// What a bound name holds, as far as the clauses show it; Unknown for a
// name whose value only execution knows. Plain is a value that has no
// properties (a number, boolean, text or list); Value any other value.
enum class VarKind : std::uint8_t { Unknown, Node, Relationship, Path, Value, Plain };

const char* kind_name(VarKind k) {
  switch (k) {
    case VarKind::Node: return "a node";
    case VarKind::Relationship: return "a relationship";
    case VarKind::Path: return "a path";
    case VarKind::Value:
    case VarKind::Plain: return "a value";
    case VarKind::Unknown: break;
  }
  return "a value";
}

using VarKinds = std::map<std::string, VarKind>;

constexpr std::string_view kTypeError = "Quarvel.ClientError.Statement.TypeError";

EngineError not_a_predicate() {
  return EngineError::query(
      "a path pattern in an expression can only be used as a predicate; use EXISTS { }, COUNT { } or a pattern "
      "comprehension for a value");
}

// A pattern written bare in an expression, as opposed to EXISTS { }.
bool bare_pattern(const Expr& e) {
  const auto* x = std::get_if<Expr::Exists>(&e.v);
  return x != nullptr && x->bare;
}

bool has_quantified_group(const Pattern& p) {
  return std::any_of(p.steps.begin(), p.steps.end(), [](const auto& s) { return s.first.quantified.has_value(); });
}

// The names a pattern's elements carry: its path, then its nodes and
// relationships in written order.
std::vector<const std::string*> pattern_names(const Pattern& p) {
  std::vector<const std::string*> names;
  if (p.path_var) names.push_back(&*p.path_var);
  if (p.start.var) names.push_back(&*p.start.var);
  for (const auto& [rel, node] : p.steps) {
    if (rel.var) names.push_back(&*rel.var);
    if (node.var) names.push_back(&*node.var);
  }
  return names;
}

// The walk keeps one scope and pushes the names a comprehension, predicate
// or reduce binds for its inner expressions, popping them after.
class ScopeWalk {
 public:
  // refuse_aggregates: where the expression stands, when no aggregate may
  // stand there.
  explicit ScopeWalk(const VariableScope& scope, const char* refuse_aggregates = nullptr)
      : scope_(scope), refuse_aggregates_(refuse_aggregates) {}

  bool saw_aggregate() const { return saw_aggregate_; }

  // What the scope's names hold, for the checks of property reads and of
  // functions that take one kind of element.
  ScopeWalk& with_kinds(const VarKinds& kinds) {
    kinds_ = &kinds;
    bound_ = scope_.size();
    return *this;
  }

  // Every aggregate the walk meets must be one of these (their debug texts):
  // an ORDER BY key of an aggregating projection sorts by the groups'
  // values, which only the projected aggregates give.
  void aggregates_from(const std::vector<std::string>& projected) { projected_ = &projected; }

  // From here on, a name of the scope read outside an aggregate must be one
  // of the keys.
  void outside_aggregates_read_only(const GroupingKeys& keys) {
    keys_ = &keys;
    outer_ = scope_.size();
  }

  // A bare pattern stands only where its truth is read: a WHERE, an operand
  // of NOT, AND, OR or XOR, a condition of a searched CASE, the filter of a
  // comprehension or list predicate. Anywhere else it would be a value.
  Result<> walk(const Expr& e) {
    const bool predicate = std::exchange(predicate_next_, false);
    if (!predicate && bare_pattern(e)) return Unexpected(not_a_predicate());
    return std::visit([&](const auto& x) { return visit(x); }, e.v);
  }
  Result<> walk_predicate(const Expr& e) {
    predicate_next_ = true;
    return walk(e);
  }

  // The inline property maps (values) and WHERE (predicates) of one
  // clause's patterns, each in the names bound when a match reads it. A map
  // is read while its element is matched: it reads the patterns before its
  // own, and in its own the elements of the steps before (a step's
  // relationship is bound with the step's node, so neither of the step's
  // maps reads it), never itself or what follows. A WHERE is read once its
  // pattern is matched whole, its path too, but not the patterns after it.
  Result<> walk_patterns(std::span<const Pattern> patterns) {
    const std::size_t outer = scope_.size();
    const auto bind = [&](const std::optional<std::string>& name) {
      if (name) scope_.push_back(*name);
    };
    const auto maps = [&](const PropList& props) -> Result<> {
      for (const auto& [key, value] : props) QDB_TRY(walk(*value));
      return {};
    };
    Result<> r = [&]() -> Result<> {
      for (const Pattern& p : patterns) {
        QDB_TRY(maps(p.start.props));
        bind(p.start.var);
        for (const auto& [rel, node] : p.steps) {
          QDB_TRY(maps(rel.props));
          QDB_TRY(maps(node.props));
          bind(rel.var);
          bind(node.var);
        }
        bind(p.path_var);
        QDB_TRY(walk_predicate(p.start.where_));
        for (const auto& [rel, node] : p.steps) {
          QDB_TRY(walk_predicate(rel.where_));
          QDB_TRY(walk_predicate(node.where_));
        }
      }
      return {};
    }();
    scope_.resize(outer);
    return r;
  }

 private:
  Result<> walk(const OptExpr& e) { return e ? walk(**e) : Result<>{}; }
  Result<> walk_predicate(const OptExpr& e) { return e ? walk_predicate(**e) : Result<>{}; }
  // Inner expressions evaluated once per list element or per match, where
  // an aggregate has no group to read; the outer place, when there is one,
  // names the error.
  template <class F>
  Result<> inside(const char* place, F&& f) {
    const char* outer = refuse_aggregates_;
    if (outer == nullptr) refuse_aggregates_ = place;
    Result<> r = f();
    refuse_aggregates_ = outer;
    return r;
  }
  // Walks a pattern's inner expressions with the names it binds added.
  template <class F>
  Result<> with_pattern(const Pattern& p, F&& f) {
    const std::size_t before = scope_.size();
    for (const std::string* n : pattern_names(p)) scope_.push_back(*n);
    Result<> r = f();
    scope_.resize(before);
    return r;
  }
  Result<> read(const std::string& name) {
    if (in_scope(scope_, name)) return {};
    return Unexpected(undefined(name));
  }
  // Walks the inner expressions with the names added.
  template <class F>
  Result<> with_names(std::initializer_list<const std::string*> names, F&& f) {
    const std::size_t before = scope_.size();
    for (const std::string* n : names) scope_.push_back(*n);
    Result<> r = f();
    scope_.resize(before);
    return r;
  }

  // Whether the name is one of the scope's, not one a comprehension inside
  // the expression binds.
  bool outer_name(const std::string& name) const {
    const auto it = std::find(scope_.rbegin(), scope_.rend(), name);
    return it != scope_.rend() && static_cast<std::size_t>(scope_.rend() - it) <= outer_;
  }
  Result<> ambiguous(const std::string& text) {
    return Unexpected(query_error(
        "ambiguous aggregation expression: `{}` is read outside an aggregate but is not a grouping key", text));
  }

  Result<> visit(const Expr::Variable& x) {
    QDB_TRY(read(x.name));
    if (keys_ != nullptr && outer_name(x.name) && !keys_->has(x.name)) return ambiguous(x.name);
    return {};
  }
  // The kind of a variable the expression reads from the scope (not one a
  // comprehension inside it binds).
  VarKind kind_of(const Expr& e) const {
    const auto* v = std::get_if<Expr::Variable>(&e.v);
    if (v == nullptr || kinds_ == nullptr) return VarKind::Unknown;
    const auto it = std::find(scope_.rbegin(), scope_.rend(), v->name);
    if (it == scope_.rend() || static_cast<std::size_t>(scope_.rend() - it) > bound_) return VarKind::Unknown;
    const auto k = kinds_->find(v->name);
    return k == kinds_->end() ? VarKind::Unknown : k->second;
  }
  // A function of one element kind given a name bound to another.
  Result<> check_element_argument(const std::string& name, const std::string& lower, const Expr::FunctionCall& x) {
    if (x.args.size() != 1) return {};
    const VarKind k = kind_of(x.args[0]);
    bool wrong = false;
    if (lower == "length") wrong = k == VarKind::Node || k == VarKind::Relationship;
    if (lower == "labels") wrong = k == VarKind::Relationship || k == VarKind::Path;
    if (lower == "type") wrong = k == VarKind::Node || k == VarKind::Path;
    if (lower == "nodes" || lower == "relationships") wrong = k == VarKind::Node || k == VarKind::Relationship;
    if (!wrong) return {};
    return Unexpected(query_error("type mismatch: {}() cannot take `{}`, which is {}", name,
                                  x.args[0].as<Expr::Variable>().name, kind_name(k)));
  }

  // A chain of reads reads what its lowest read reads.
  Result<> visit(const Expr::Property& top) {
    const Expr::Property& x = chain_bottom(top);
    switch (kind_of(*x.base)) {
      case VarKind::Path:
        return Unexpected(query_error("type mismatch: `{}` is a path, which has no properties",
                                      x.base->as<Expr::Variable>().name));
      case VarKind::Plain:
        return Unexpected(query_error("{}: `{}` holds a value without properties, so `.{}` cannot be read",
                                      kTypeError, x.base->as<Expr::Variable>().name, x.key));
      default:
        break;
    }
    if (const auto* v = std::get_if<Expr::Variable>(&x.base->v);
        v != nullptr && keys_ != nullptr && outer_name(v->name) && keys_->has(v->name, x.key)) {
      return read(v->name);
    }
    return walk(*x.base);
  }
  Result<> visit(const Expr::HasLabels& x) { return walk(*x.expr); }
  Result<> visit(const Expr::Not& x) { return walk_predicate(*x.operand); }
  Result<> visit(const Expr::Unary& x) { return walk(*x.operand); }
  Result<> visit(const Expr::IsNull& x) { return walk(*chain_bottom(x).expr); }
  Result<> visit(const Expr::Binary& x) {
    // An operand of AND, OR or XOR is a truth test, where a bare pattern may
    // stand; operand i + 1 is the right side of step i, operand 0 the left
    // side of step 0.
    const BinaryChain chain(x);
    const auto logical = [&](std::size_t step) {
      const BinaryOp op = chain.step(step).op;
      return op == BinaryOp::And || op == BinaryOp::Or || op == BinaryOp::Xor;
    };
    for (std::size_t i = 0; i < chain.operands(); ++i) {
      const Expr& operand = chain.operand(i);
      QDB_TRY(logical(i == 0 ? 0 : i - 1) ? walk_predicate(operand) : walk(operand));
    }
    return {};
  }
  Result<> visit(const Expr::In& x) {
    QDB_TRY(walk(*x.item));
    return walk(*x.list);
  }
  Result<> visit(const Expr::StringPred& x) {
    QDB_TRY(walk(*x.lhs));
    return walk(*x.rhs);
  }
  Result<> visit(const Expr::Index& x) {
    QDB_TRY(walk(*x.base));
    return walk(*x.index);
  }
  Result<> visit(const Expr::List& x) {
    for (const Expr& i : x.items) QDB_TRY(walk(i));
    return {};
  }
  Result<> visit(const Expr::Map& x) {
    for (const auto& [k, v] : x.entries) QDB_TRY(walk(*v));
    return {};
  }
  Result<> visit(const Expr::FunctionCall& x) {
    const std::string lower = ascii_lower(x.name);
    if (is_aggregate_name(lower)) {
      QDB_TRY(aggregate(x.name));
      if (projected_ != nullptr && std::ranges::find(*projected_, debug_string(Expr(x))) == projected_->end()) {
        return Unexpected(query_error(
            "ORDER BY of an aggregating projection can only sort by an aggregate the projection returns: {}()",
            x.name));
      }
      // An aggregate's argument reads every row of its group.
      const GroupingKeys* keys = std::exchange(keys_, nullptr);
      for (const Expr& a : x.args) {
        if (Result<> r = walk(a); !r) {
          keys_ = keys;
          return r;
        }
      }
      keys_ = keys;
      return {};
    }
    QDB_TRY(check_function_name(x.name, lower));
    QDB_TRY(check_element_argument(x.name, lower, x));
    for (const Expr& a : x.args) QDB_TRY(walk(a));
    return {};
  }
  Result<> visit(const Expr::CountStar& x) {
    QDB_TRY(aggregate("count"));
    if (projected_ != nullptr && std::ranges::find(*projected_, debug_string(Expr(x))) == projected_->end()) {
      return Unexpected(query_error(
          "ORDER BY of an aggregating projection can only sort by an aggregate the projection returns: count(*)"));
    }
    return {};
  }
  Result<> aggregate(std::string_view name) {
    if (refuse_aggregates_ != nullptr) return Unexpected(misplaced_aggregate(name, refuse_aggregates_));
    saw_aggregate_ = true;
    return {};
  }
  Result<> visit(const Expr::Slice& x) {
    QDB_TRY(walk(*x.base));
    QDB_TRY(walk(x.lo));
    return walk(x.hi);
  }
  Result<> visit(const Expr::Case& x) {
    QDB_TRY(walk(x.operand));
    for (const auto& [when, then] : x.branches) {
      QDB_TRY(x.operand ? walk(*when) : walk_predicate(*when));
      QDB_TRY(walk(*then));
    }
    return walk(x.else_);
  }
  Result<> visit(const Expr::TableDef& x) {
    for (const ColumnDef& c : x.def->columns) QDB_TRY(walk(c.default_));
    return {};
  }
  Result<> visit(const Expr::ListComprehension& x) {
    QDB_TRY(walk(*x.list));
    return inside("a list comprehension", [&] {
      return with_names({&x.var}, [&]() -> Result<> {
        QDB_TRY(walk_predicate(x.filter));
        return walk(x.map);
      });
    });
  }
  Result<> visit(const Expr::ListPredicate& x) {
    QDB_TRY(walk(*x.list));
    return inside("a list predicate", [&] { return with_names({&x.var}, [&] { return walk_predicate(*x.pred); }); });
  }
  Result<> visit(const Expr::Reduce& x) {
    QDB_TRY(walk(*x.init));
    QDB_TRY(walk(*x.list));
    return inside("reduce()", [&] { return with_names({&x.acc, &x.var}, [&] { return walk(*x.body); }); });
  }
  // A pattern written bare tests the names it is given and binds none; the
  // short EXISTS { } and COUNT { } forms and a pattern comprehension may
  // bind new names, which their inner expressions read. A quantified group
  // carries names of its own making, so it is left to execution.
  Result<> visit(const Expr::Exists& x) {
    if (has_quantified_group(*x.pattern)) return {};
    if (x.bare) {
      for (const std::string* n : pattern_names(*x.pattern)) QDB_TRY(read(*n));
    }
    return in_pattern_scope(x.bare ? "a pattern predicate" : "EXISTS { }", *x.pattern,
                            [&] { return walk_predicate(x.where_); });
  }
  Result<> visit(const Expr::CountSubquery& x) {
    if (has_quantified_group(*x.pattern)) return {};
    return in_pattern_scope("COUNT { }", *x.pattern, [&] { return walk_predicate(x.where_); });
  }
  Result<> visit(const Expr::PatternComprehension& x) {
    if (has_quantified_group(*x.pattern)) return {};
    return in_pattern_scope("a pattern comprehension", *x.pattern, [&]() -> Result<> {
      QDB_TRY(walk_predicate(x.filter));
      return walk(*x.map);
    });
  }
  // The pattern's own names in scope for it and for what reads them after.
  template <class F>
  Result<> in_pattern_scope(const char* what, const Pattern& pattern, F&& then) {
    return inside(what, [&]() -> Result<> {
      QDB_TRY(walk_patterns(std::span(&pattern, 1)));
      return with_pattern(pattern, then);
    });
  }
  Result<> visit(const Expr::MapProjection& x) {
    QDB_TRY(walk(*x.base));
    for (const MapProjectionItem& item : x.items) {
      if (const auto* lit = std::get_if<MapProjectionItem::Literal>(&item.v)) QDB_TRY(walk(*lit->value));
      if (const auto* var = std::get_if<MapProjectionItem::Var>(&item.v)) QDB_TRY(read(var->name));
    }
    return {};
  }
  // Literals, parameters, subqueries, SQL blocks: nothing.
  template <class T>
  Result<> visit(const T&) {
    return {};
  }

  VariableScope scope_;
  const char* refuse_aggregates_;
  bool saw_aggregate_ = false;
  const GroupingKeys* keys_ = nullptr;
  std::size_t outer_ = 0;  // the scope's own names, below those the walk binds
  const VarKinds* kinds_ = nullptr;
  std::size_t bound_ = 0;  // the names kinds_ speaks for
  bool predicate_next_ = false;  // the next expression walked stands as a predicate
  const std::vector<std::string>* projected_ = nullptr;
};

// In an aggregating projection, what an aggregating item reads outside its
// aggregates must be a grouping key: with a, count(b) the item a.x + count(b)
// would read some row of a's group, which the statement does not name.
Result<> check_grouping_reads(const Projection& projection, const VariableScope& scope,
                              const std::vector<bool>& aggregates) {
  GroupingKeys keys;
  if (projection.star) keys.variables = scope;
  for (std::size_t i = 0; i < projection.items.size(); ++i) {
    if (aggregates[i]) continue;
    const Expr& e = projection.items[i].expr;
    if (const auto* v = std::get_if<Expr::Variable>(&e.v)) keys.variables.push_back(v->name);
    if (const auto* p = std::get_if<Expr::Property>(&e.v)) {
      if (const auto* base = std::get_if<Expr::Variable>(&p->base->v)) keys.properties.emplace_back(base->name, p->key);
    }
  }
  for (std::size_t i = 0; i < projection.items.size(); ++i) {
    if (!aggregates[i]) continue;
    ScopeWalk walk(scope);
    walk.outside_aggregates_read_only(keys);
    QDB_TRY(walk.walk(projection.items[i].expr));
  }
  return {};
}

VariableScope joined(const VariableScope& a, const VariableScope& b) {
  VariableScope out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

EngineError type_conflict(const std::string& name, VarKind bound, VarKind used) {
  return query_error("variable type conflict: `{}` is bound to {} and cannot be used as {}", name, kind_name(bound),
                     kind_name(used));
}

EngineError already_bound(const std::string& name, std::string_view why) {
  return query_error("variable `{}` already bound: {}", name, why);
}

// The clause that binds a pattern's names decides what a name seen before
// may be: MATCH joins on a bound node or relationship, CREATE and MERGE may
// only connect bound nodes, and never re-declare one with labels or
// properties. A path name is declared once, and nothing else may reuse it.
enum class PatternClause : std::uint8_t { Match, Create, Merge };

class PatternKinds {
 public:
  PatternKinds(VarKinds& kinds, PatternClause clause) : kinds_(kinds), clause_(clause) {}

  Result<> bind(const Pattern& p) {
    part_.clear();
    if (p.path_var) {
      if (kinds_.contains(*p.path_var)) return Unexpected(already_bound(*p.path_var, "a path cannot take its name"));
      part_.insert(*p.path_var);
    }
    const bool lone = p.steps.empty();
    QDB_TRY(node(p.start, lone));
    for (const auto& [rel, n] : p.steps) {
      QDB_TRY(relationship(rel));
      QDB_TRY(node(n, false));
    }
    if (p.path_var) kinds_[*p.path_var] = VarKind::Path;
    return {};
  }

 private:
  // The path name of this very pattern reads as re-declared; a name bound
  // elsewhere to another kind, as a conflict.
  // A variable-length step may walk a list of relationships bound before.
  Result<> check_use(const std::string& name, VarKind want, bool list_allowed = false) {
    if (part_.contains(name)) return Unexpected(already_bound(name, "it names the path of its own pattern"));
    const auto it = kinds_.find(name);
    if (it == kinds_.end() || it->second == VarKind::Unknown || it->second == want) return {};
    if (list_allowed && (it->second == VarKind::Value || it->second == VarKind::Plain)) return {};
    return Unexpected(type_conflict(name, it->second, want));
  }
  Result<> node(const NodePattern& n, bool lone) {
    if (!n.var) return {};
    QDB_TRY(check_use(*n.var, VarKind::Node));
    const bool bound = kinds_.contains(*n.var);
    if (bound && clause_ != PatternClause::Match && (lone || !n.labels.empty() || !n.props.empty())) {
      const bool create = clause_ == PatternClause::Create;
      if (!n.labels.empty() || !n.props.empty()) {
        return Unexpected(already_bound(*n.var, create ? "CREATE cannot add labels or properties to it"
                                                       : "MERGE cannot add labels or properties to it"));
      }
      return Unexpected(already_bound(*n.var, create ? "CREATE cannot create it again" : "MERGE cannot merge it again"));
    }
    kinds_.emplace(*n.var, VarKind::Node);
    return {};
  }
  Result<> relationship(const RelPattern& r) {
    if (!r.var) return {};
    QDB_TRY(check_use(*r.var, VarKind::Relationship, r.length.has_value()));
    // One match of a MATCH never takes a relationship twice, in one pattern
    // or across its patterns, so a name written on two fixed steps of the
    // clause could match nothing.
    if (clause_ == PatternClause::Match && !r.length && !rels_.insert(*r.var).second) {
      return Unexpected(already_bound(*r.var, "one MATCH cannot take a relationship twice"));
    }
    if (clause_ != PatternClause::Match && kinds_.contains(*r.var)) {
      return Unexpected(already_bound(*r.var, clause_ == PatternClause::Create
                                                  ? "CREATE cannot rebind it to a new relationship"
                                                  : "MERGE cannot rebind it to a new relationship"));
    }
    kinds_.emplace(*r.var, VarKind::Relationship);
    return {};
  }

  VarKinds& kinds_;
  PatternClause clause_;
  std::set<std::string> part_;  // the path name of the pattern being bound
  std::set<std::string> rels_;  // the clause's fixed-length relationship names
};

Result<> bind_pattern_kinds(const std::vector<Pattern>& patterns, VarKinds& kinds, PatternClause clause) {
  PatternKinds bind(kinds, clause);
  for (const Pattern& p : patterns) QDB_TRY(bind.bind(p));
  return {};
}

// What a projected expression holds: a bound name keeps its kind, a literal
// other than null is a value, anything else is left to execution.
VarKind projected_kind(const Expr& e, const VarKinds& kinds) {
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
    const auto it = kinds.find(v->name);
    return it == kinds.end() ? VarKind::Unknown : it->second;
  }
  if (const auto* l = std::get_if<Expr::Literal>(&e.v)) return l->value.is_null() ? VarKind::Unknown : VarKind::Plain;
  if (e.is<Expr::List>()) return VarKind::Plain;
  if (e.is<Expr::Map>()) return VarKind::Value;
  return VarKind::Unknown;
}

VarKinds projected_kinds(const Projection& projection, const VarKinds& kinds) {
  VarKinds out = projection.star ? kinds : VarKinds{};
  for (const ReturnItem& item : projection.items) {
    std::string name;
    if (item.alias) {
      name = *item.alias;
    } else if (const auto* v = std::get_if<Expr::Variable>(&item.expr.v)) {
      name = v->name;
    } else {
      continue;
    }
    out[name] = projected_kind(item.expr, kinds);
  }
  return out;
}

// A WITH or RETURN body: its items, ORDER BY, SKIP and LIMIT in the input
// scope (ORDER BY in the outputs too); the names it outputs, none when an
// output has no name. The WHERE of a WITH, when every output has a name,
// reads what ORDER BY reads: the outputs and the input names (of an
// aggregating projection only its grouping keys, the same in all rows of a
// group).
Result<std::optional<VariableScope>> check_projection(const Projection& projection, const VariableScope& scope,
                                                      const VarKinds* kinds, const Expr* where = nullptr) {
  VariableScope out = projection.star ? scope : VariableScope{};
  VariableScope named;
  bool unnamed = false;
  std::vector<bool> aggregates;
  for (std::size_t i = 0; i < projection.items.size(); ++i) {
    const ReturnItem& item = projection.items[i];
    ScopeWalk walk(scope);
    if (kinds != nullptr) walk.with_kinds(*kinds);
    QDB_TRY(walk.walk(item.expr));
    aggregates.push_back(walk.saw_aggregate());
    std::optional<std::string> name = item.alias;
    if (!name && item.expr.is<Expr::Variable>()) name = item.expr.as<Expr::Variable>().name;
    if (!name) {
      unnamed = true;
      continue;
    }
    named.push_back(*name);
    out.push_back(*name);
  }
  const bool aggregating = std::ranges::find(aggregates, true) != aggregates.end();
  if (aggregating) QDB_TRY(check_grouping_reads(projection, scope, aggregates));
  const VariableScope keys = joined(scope, out);
  if (aggregating) {
    // The groups' values: a key may read the projected aggregates, the
    // grouping keys and the output names, and nothing of a single row.
    std::vector<std::string> projected;
    std::vector<std::string> grouping_texts;
    GroupingKeys group_keys;
    if (projection.star) group_keys.variables = scope;
    for (std::size_t i = 0; i < projection.items.size(); ++i) {
      const Expr& e = projection.items[i].expr;
      if (aggregates[i]) {
        projected.push_back(debug_string(e));
        continue;
      }
      grouping_texts.push_back(debug_string(e));
      if (const auto* v = std::get_if<Expr::Variable>(&e.v)) group_keys.variables.push_back(v->name);
      if (const auto* p = std::get_if<Expr::Property>(&e.v)) {
        if (const auto* base = std::get_if<Expr::Variable>(&p->base->v)) {
          group_keys.properties.emplace_back(base->name, p->key);
        }
      }
    }
    group_keys.variables.insert(group_keys.variables.end(), named.begin(), named.end());
    if (where != nullptr && !unnamed) {
      ScopeWalk walk(keys, "WHERE");
      walk.outside_aggregates_read_only(group_keys);
      QDB_TRY(walk.walk_predicate(*where));
    }
    for (const OrderKey& k : projection.order_by) {
      // A key written as a grouping item is that item's value.
      if (std::ranges::find(grouping_texts, debug_string(k.expr)) != grouping_texts.end()) continue;
      ScopeWalk walk(keys);
      walk.outside_aggregates_read_only(group_keys);
      walk.aggregates_from(projected);
      QDB_TRY(walk.walk(k.expr));
    }
  } else {
    if (where != nullptr && !unnamed) QDB_TRY(ScopeWalk(keys, "WHERE").walk_predicate(*where));
    // Sorting by an aggregate needs a projection that aggregates.
    for (const OrderKey& k : projection.order_by) {
      QDB_TRY(ScopeWalk(keys, "ORDER BY of a projection without aggregates").walk(k.expr));
    }
  }
  if (projection.skip) QDB_TRY(check_expression_variables(scope, **projection.skip));
  if (projection.limit) QDB_TRY(check_expression_variables(scope, **projection.limit));
  if (unnamed) return std::optional<VariableScope>{};
  return std::optional<VariableScope>{std::move(out)};
}

// The values of SET items (and of MERGE's ON CREATE and ON MATCH items),
// which a misspelt name would turn into null and so into a removed
// property. The names the items write to are left to execution.
Result<> check_set_values(const std::vector<SetItem>& items, const VariableScope& scope) {
  for (const SetItem& item : items) {
    ScopeWalk walk(scope, "SET");
    if (const auto* p = std::get_if<SetItem::Property>(&item.v)) QDB_TRY(walk.walk(p->value));
    if (const auto* s = std::get_if<SetItem::Slot>(&item.v)) {
      QDB_TRY(walk.walk(s->index));
      QDB_TRY(walk.walk(s->value));
    }
    if (const auto* e = std::get_if<SetItem::Entity>(&item.v)) QDB_TRY(walk.walk(e->value));
  }
  return {};
}

// The property maps of CREATE patterns, each in the names bound when it is
// evaluated: the elements are made in written order (a relationship after
// the node it leads to), and each map is read before its element is bound.
Result<> check_created_properties(const std::vector<Pattern>& patterns, VariableScope scope) {
  const auto element = [&](const PropList& props, const std::optional<std::string>& var) -> Result<> {
    ScopeWalk walk(scope, "CREATE");
    for (const auto& [key, value] : props) QDB_TRY(walk.walk(*value));
    add_once(scope, var);
    return {};
  };
  for (const Pattern& p : patterns) {
    QDB_TRY(element(p.start.props, p.start.var));
    for (const auto& [rel, node] : p.steps) {
      QDB_TRY(element(node.props, node.var));
      QDB_TRY(element(rel.props, rel.var));
    }
    add_once(scope, p.path_var);
  }
  return {};
}

// The updating clauses of a FOREACH body, in the outer names and the
// element's; what they bind stays inside the body. False when a pattern
// holds a quantified group.
Result<bool> check_foreach_body(const std::vector<Clause>& body, VariableScope scope) {
  for (const Clause& clause : body) {
    if (const auto* c = std::get_if<Clause::Create>(&clause.v)) {
      if (std::ranges::any_of(c->patterns, has_quantified_group)) return false;
      QDB_TRY(check_created_properties(c->patterns, scope));
      bind_pattern_variables(c->patterns, scope);
    } else if (const auto* mg = std::get_if<Clause::Merge>(&clause.v)) {
      if (has_quantified_group(*mg->pattern)) return false;
      QDB_TRY(ScopeWalk(scope, "MERGE").walk_patterns(std::span(&*mg->pattern, 1)));
      bind_pattern_variables({*mg->pattern}, scope);
      QDB_TRY(check_set_values(mg->on_create, scope));
      QDB_TRY(check_set_values(mg->on_match, scope));
    } else if (const auto* s = std::get_if<Clause::Set>(&clause.v)) {
      QDB_TRY(check_set_values(s->items, scope));
    } else if (const auto* f = std::get_if<Clause::Foreach>(&clause.v)) {
      QDB_TRY(check_expression_variables(scope, f->list));
      VariableScope inner = scope;
      inner.push_back(f->var);
      if (!QDB_TRY(check_foreach_body(f->body, std::move(inner)))) return false;
    }
  }
  return true;
}

// RETURN * returns every bound name; with none it would return no column at
// all. (WITH * passes the rows on, so it stands even with nothing bound.)
Result<> check_return_star(const Projection& projection, const VariableScope& scope) {
  if (projection.star && projection.items.empty() && scope.empty()) {
    return Unexpected(EngineError::query("RETURN * needs a variable in scope, and none is bound here"));
  }
  return {};
}

// One UNION part; answers normally both when the walk ends and when it stops.
Result<> check_part(const Query& part) {
  VariableScope scope;
  VarKinds kinds;
  for (const Clause& clause : part.clauses) {
    if (const auto* m = std::get_if<Clause::Match>(&clause.v)) {
      const VariableScope outer = scope;
      if (!bind_pattern_variables(m->patterns, scope)) return {};
      QDB_TRY(bind_pattern_kinds(m->patterns, kinds, PatternClause::Match));
      QDB_TRY(ScopeWalk(outer, "MATCH").walk_patterns(m->patterns));
      if (m->where_) {
        const VarKind k = projected_kind(**m->where_, kinds);
        if (k == VarKind::Node || k == VarKind::Relationship || k == VarKind::Path) {
          return Unexpected(query_error("WHERE needs a boolean, but `{}` is {}",
                                        (*m->where_)->as<Expr::Variable>().name, kind_name(k)));
        }
        QDB_TRY(ScopeWalk(scope, "WHERE").with_kinds(kinds).walk_predicate(**m->where_));
      }
    } else if (const auto* c = std::get_if<Clause::Create>(&clause.v)) {
      if (std::ranges::any_of(c->patterns, has_quantified_group)) return {};
      QDB_TRY(check_created_properties(c->patterns, scope));
      bind_pattern_variables(c->patterns, scope);
      QDB_TRY(bind_pattern_kinds(c->patterns, kinds, PatternClause::Create));
    } else if (const auto* mg = std::get_if<Clause::Merge>(&clause.v)) {
      const VariableScope outer = scope;
      if (!bind_pattern_variables({*mg->pattern}, scope)) return {};
      QDB_TRY(bind_pattern_kinds({*mg->pattern}, kinds, PatternClause::Merge));
      for (const auto& [rel, node] : mg->pattern->steps) {
        if (rel.types.size() != 1) {
          return Unexpected(
              EngineError::query("MERGE needs exactly one type for each relationship it may create, as in [:TYPE]"));
        }
      }
      QDB_TRY(ScopeWalk(outer, "MERGE").walk_patterns(std::span(&*mg->pattern, 1)));
      QDB_TRY(check_set_values(mg->on_create, scope));
      QDB_TRY(check_set_values(mg->on_match, scope));
    } else if (const auto* s = std::get_if<Clause::Set>(&clause.v)) {
      QDB_TRY(check_set_values(s->items, scope));
    } else if (const auto* f = std::get_if<Clause::Foreach>(&clause.v)) {
      QDB_TRY(check_expression_variables(scope, f->list));
      VariableScope inner = scope;
      inner.push_back(f->var);
      if (!QDB_TRY(check_foreach_body(f->body, std::move(inner)))) return {};
    } else if (clause.is<Clause::Remove>() || clause.is<Clause::Delete>()) {
      continue;
    } else if (const auto* r = std::get_if<Clause::Return>(&clause.v)) {
      QDB_TRY(check_return_star(r->projection, scope));
      QDB_TRY(check_projection(r->projection, scope, &kinds));
    } else if (const auto* w = std::get_if<Clause::With>(&clause.v)) {
      // The WHERE of a WITH filters the projected rows, reading the outputs
      // and, under the names the projection drops or renames, the rows they
      // were projected from.
      std::optional<VariableScope> out =
          QDB_TRY(check_projection(w->projection, scope, &kinds, w->where_ ? &**w->where_ : nullptr));
      if (!out) return {};
      scope = std::move(*out);
      kinds = projected_kinds(w->projection, kinds);
    } else if (const auto* u = std::get_if<Clause::Unwind>(&clause.v)) {
      QDB_TRY(check_expression_variables(scope, u->expr));
      scope.push_back(u->var);
      kinds[u->var] = VarKind::Unknown;
    } else if (const auto* l = std::get_if<Clause::LoadCsv>(&clause.v)) {
      scope.push_back(l->var);
      kinds[l->var] = VarKind::Value;
    } else {
      return {};
    }
  }
  return {};
}

}  // namespace

bool is_aggregate_name(std::string_view lower) {
  for (std::string_view a : {"count", "collect", "sum", "avg", "min", "max", "stdev", "stdevp", "percentilecont",
                             "percentiledisc"}) {
    if (lower == a) return true;
  }
  return false;
}

void set_function_name_check(FunctionNameCheck check) {
  g_function_name_check.store(check, std::memory_order_release);
}

Result<> check_expression_variables(const VariableScope& scope, const Expr& expr) {
  return ScopeWalk(scope).walk(expr);
}

bool bind_pattern_variables(const std::vector<Pattern>& patterns, VariableScope& scope) {
  for (const Pattern& p : patterns) {
    if (has_quantified_group(p)) return false;
    add_once(scope, p.path_var);
    for (const auto& [rel, node] : p.steps) add_once(scope, rel.var);
    add_once(scope, p.start.var);
    for (const auto& [rel, node] : p.steps) add_once(scope, node.var);
  }
  return true;
}

Result<std::optional<VariableScope>> check_projection_scope(const Projection& projection,
                                                            const VariableScope& scope) {
  return check_projection(projection, scope, nullptr);
}

Result<> check_variable_scopes(const Query& query) {
  for (const Query* part = &query; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    QDB_TRY(check_part(*part));
  }
  return {};
}

}  // namespace qdb
