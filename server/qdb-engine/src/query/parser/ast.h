// ast.h: the statement tree the Cypher parser builds: expressions, path
// patterns, clauses, table declarations and the statement itself.
// Plain values: every node owns its children (deep copy on copy) except the
// SQL blocks, which copies share. The debug form of each type is external
// behaviour (parse messages, EXPLAIN texts), so its names and field order are
// fixed by the declarations below.
//
// Depth: the parser builds no tree that nests more than about
// kMaxQueryDepth constructs deep, so every walk over a parsed tree (copy,
// destruction, debug form, the checks of later stages) may recurse once per
// level, with exceptions that are as deep as they are long: a chain of
// binary operators, a - b - c, is the left-deep Sub(Sub(a, b), c); a chain
// of property reads, x.a.b, is Property(Property(x, "a"), "b"); a chain of
// null tests, x IS NULL IS NOT NULL, is IsNull(IsNull(x)); and a UNION chain
// nests each part in the one before it. Walks take those in a loop:
// BinaryChain below for operator chains, chain_bottom for the other two, a
// loop over union_ for parts. Code that builds trees itself must stay as
// shallow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "value/table_schema.h"
#include "index/property_type.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// The one nesting limit of statement text and of the trees built from it.
inline constexpr std::size_t kMaxQueryDepth = 256;

// "query nested too deeply": the error of every walk that meets the limit.
EngineError query_depth_error();

// An owning pointer that copies its pointee: tree nodes hold their children
// through it so that copying a tree copies it whole. Never null once built.
template <class T>
class Box {
 public:
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = std::make_unique<T>(*o.p_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }

  // For the destructors of the chains, which take them apart in a loop: a
  // box whose pointee was taken (or moved away) is empty and only destroyed.
  std::unique_ptr<T> take() { return std::move(p_); }
  bool empty() const { return p_ == nullptr; }

 private:
  std::unique_ptr<T> p_;
};

// Whether T is one of the variant's alternatives: the tree nodes convert
// implicitly from their variants and from nothing else.
template <class T, class V>
struct is_alternative;
template <class T, class... A>
struct is_alternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};
template <class T, class V>
inline constexpr bool is_alternative_v = is_alternative<T, V>::value;

struct Expr;
struct Query;
struct QuantifiedPath;
struct SqlBlock;

using ExprBox = Box<Expr>;
using OptExpr = std::optional<Box<Expr>>;
// (key, value) in written order; a repeated key stays repeated.
using PropList = std::vector<std::pair<std::string, ExprBox>>;

enum class BinaryOp : std::uint8_t { Eq, Ne, Lt, Gt, Le, Ge, And, Or, Xor, Add, Sub, Mul, Div, Mod };
enum class UnaryOp : std::uint8_t { Neg, Plus };
enum class StringPredOp : std::uint8_t { StartsWith, EndsWith, Contains, Regex };
enum class SubqueryKind : std::uint8_t { Exists, Count, Collect };
enum class SqlBlockKind : std::uint8_t { Value, Exists, Collect };
enum class ListPredicateKind : std::uint8_t { Any, All, None, Single };
enum class Direction : std::uint8_t { Right, Left, Undirected };

// Declarations of a table type or an inline table value; checked against
// the table rules later, by the table DDL.
struct ColumnDef {
  std::string name;
  std::vector<std::string> ty;  // the type's words as written
  std::vector<std::uint32_t> ty_args;
  bool not_null = false;
  OptExpr default_;
};

struct TableDef {
  std::vector<ColumnDef> columns;
  std::vector<std::string> key;
  std::vector<IndexDecl> indexes;
  std::vector<CheckDecl> checks;
};

struct VarLength {
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> max;
};

struct NodePattern {
  std::optional<std::string> var;
  std::vector<std::string> labels;
  PropList props;
  OptExpr where_;
};

struct RelPattern {
  std::optional<std::string> var;
  std::vector<std::string> types;  // alternatives; empty allows any type
  PropList props;
  Direction dir = Direction::Right;
  std::optional<VarLength> length;
  OptExpr where_;
  std::optional<Box<QuantifiedPath>> quantified;
  // Written with arrows at both ends, <-[]->: matched either way, like --,
  // but no direction a relationship could be made in. Not in the debug form.
  bool both_arrows = false;
};

struct Pattern {
  std::optional<std::string> path_var;
  NodePattern start;
  std::vector<std::pair<RelPattern, NodePattern>> steps;
  std::optional<bool> shortest;  // false: shortestPath, true: allShortestPaths
};

struct QuantifiedPath {
  Pattern pattern;
  OptExpr where_;
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;  // none: unbounded
};

struct MapProjectionItem {
  struct AllProps {};
  struct Property {
    std::string key;
  };
  struct Literal {
    std::string key;
    ExprBox value;
  };
  struct Var {
    std::string name;
  };
  std::variant<AllProps, Property, Literal, Var> v;
};

struct Expr {
  // Positional variants: Literal, Param, Variable, Property, Binary, Not,
  // Unary, List, Map, TableDef, TableOfType. The others are records.
  struct Literal {
    Value value;
  };
  struct Param {
    std::string name;
  };
  struct Variable {
    std::string name;
  };
  struct Property {
    ExprBox base;
    std::string key;
  };
  struct Binary {
    BinaryOp op;
    ExprBox lhs;
    ExprBox rhs;
  };
  struct Not {
    ExprBox operand;
  };
  struct Unary {
    UnaryOp op;
    ExprBox operand;
  };
  struct IsNull {
    ExprBox expr;
    bool negated;
  };
  struct In {
    ExprBox item;
    ExprBox list;
  };
  struct StringPred {
    StringPredOp op;
    ExprBox lhs;
    ExprBox rhs;
  };
  struct List {
    std::vector<Expr> items;
  };
  struct Map {
    PropList entries;
  };
  struct Index {
    ExprBox base;
    ExprBox index;
  };
  struct Slice {
    ExprBox base;
    OptExpr lo;
    OptExpr hi;
  };
  struct FunctionCall {
    std::string name;
    std::vector<Expr> args;
    bool distinct;
  };
  // Patterns and table definitions are boxed: held inline they would make
  // every Expr, and every parser frame that holds one, several times larger.
  struct Exists {
    Box<Pattern> pattern;
    OptExpr where_;
    bool bare = false;  // a path pattern written as an expression, not EXISTS { }
  };
  struct CountSubquery {
    Box<Pattern> pattern;
    OptExpr where_;
  };
  struct Subquery {
    SubqueryKind kind;
    Box<Query> query;
  };
  struct Sql {
    SqlBlockKind kind;
    std::shared_ptr<const SqlBlock> block;
  };
  struct TableDef {
    Box<qdb::TableDef> def;
  };
  struct TableOfType {
    std::string name;
  };
  struct HasLabels {
    ExprBox expr;
    std::vector<std::string> labels;
  };
  struct CountStar {};
  struct Case {
    OptExpr operand;
    std::vector<std::pair<ExprBox, ExprBox>> branches;
    OptExpr else_;
  };
  struct ListComprehension {
    std::string var;
    ExprBox list;
    OptExpr filter;
    OptExpr map;
  };
  struct PatternComprehension {
    Box<Pattern> pattern;
    OptExpr filter;
    ExprBox map;
  };
  struct Reduce {
    std::string acc;
    ExprBox init;
    std::string var;
    ExprBox list;
    ExprBox body;
  };
  struct MapProjection {
    ExprBox base;
    std::vector<MapProjectionItem> items;
  };
  struct ListPredicate {
    ListPredicateKind kind;
    std::string var;
    ExprBox list;
    ExprBox pred;
  };

  // In this order: the variant numbers are what later stages dispatch on.
  using Variant =
      std::variant<Literal, Param, Variable, Property, Binary, Not, Unary, IsNull, In, StringPred, List, Map, Index,
                   Slice, FunctionCall, Exists, CountSubquery, Subquery, Sql, TableDef, TableOfType, HasLabels,
                   CountStar, Case, ListComprehension, PatternComprehension, Reduce, MapProjection, ListPredicate>;
  Variant v;

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Expr> && is_alternative_v<std::decay_t<T>, Variant>) Expr(T alt)
      : v(std::move(alt)) {}

  // Copying and destroying take a chain's left side (of operators, property
  // reads and null tests) in a loop.
  Expr(const Expr& o);
  Expr(Expr&& o) noexcept = default;
  Expr& operator=(const Expr& o);
  Expr& operator=(Expr&& o) noexcept = default;
  ~Expr();

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
};

// The lowest node of a chain of property reads or of null tests, reached in
// a loop: the read (or test) whose operand is no further read (or test). A
// walk that takes a chain's nodes alike needs only the lowest one.
const Expr::Property& chain_bottom(const Expr::Property& top);
const Expr::IsNull& chain_bottom(const Expr::IsNull& top);

// The nodes of such a chain, the top first, gathered in a loop.
std::vector<const Expr::Property*> property_chain(const Expr::Property& top);
std::vector<const Expr::IsNull*> null_test_chain(const Expr::IsNull& top);

// The Binary nodes down the left side of a chain, gathered in a loop: for
// a - b - c, Sub(Sub(a, b), c), operand(0) is a, operand(1) b, operand(2) c,
// and step(i) the node that joins operands 0..i to operand i + 1, so step(0)
// is Sub(a, b). Evaluating operand(0) and then, for each step in order, its
// right side and its operator, is the order a recursive walk takes. A node
// below is taken while follow(the Expr holding it) allows; by default every
// Binary is. B is Expr::Binary or const Expr::Binary. Holds the pointers in
// place up to a few nodes: most chains are short and walked per row.
template <class B>
class BasicBinaryChain {
 public:
  using ExprT = std::conditional_t<std::is_const_v<B>, const Expr, Expr>;

  explicit BasicBinaryChain(B& top) : BasicBinaryChain(top, [](ExprT&) { return true; }) {}
  template <class Follow>
  BasicBinaryChain(B& top, Follow&& follow) {
    push(&top);
    for (;;) {
      ExprT& lhs = *node(n_ - 1)->lhs;
      auto* below = std::get_if<Expr::Binary>(&lhs.v);
      if (below == nullptr || !follow(lhs)) break;
      push(below);
    }
  }
  BasicBinaryChain(const BasicBinaryChain&) = delete;
  BasicBinaryChain& operator=(const BasicBinaryChain&) = delete;

  std::size_t steps() const { return n_; }
  std::size_t operands() const { return n_ + 1; }
  B& step(std::size_t i) const { return *node(n_ - 1 - i); }
  ExprT& operand(std::size_t i) const { return i == 0 ? *node(n_ - 1)->lhs : *step(i - 1).rhs; }

 private:
  static constexpr std::size_t kInline = 8;
  // In the order gathered: the top first.
  B* node(std::size_t k) const { return k < kInline ? inline_[k] : spill_[k - kInline]; }
  void push(B* b) {
    if (n_ < kInline) {
      inline_[n_] = b;
    } else {
      spill_.push_back(b);
    }
    ++n_;
  }

  B* inline_[kInline] = {};
  std::vector<B*> spill_;
  std::size_t n_ = 0;
};
using BinaryChain = BasicBinaryChain<const Expr::Binary>;
using MutableBinaryChain = BasicBinaryChain<Expr::Binary>;

struct ReturnItem {
  Expr expr;
  std::optional<std::string> alias;
};

struct OrderKey {
  Expr expr;
  bool desc = false;
};

struct Projection {
  bool distinct = false;
  bool star = false;
  std::vector<ReturnItem> items;
  std::vector<OrderKey> order_by;
  OptExpr skip;
  OptExpr limit;
};

struct SetItem {
  struct Property {
    std::string var;
    std::string key;
    Expr value;
  };
  struct Slot {
    std::string var;
    std::string key;
    Expr index;
    Expr value;
  };
  struct Labels {
    std::string var;
    std::vector<std::string> labels;
  };
  struct Entity {
    std::string var;
    Expr value;
    bool merge;  // `+=`: add to the properties rather than replace them
  };
  std::variant<Property, Slot, Labels, Entity> v;
};

struct RemoveItem {
  struct Property {
    std::string var;
    std::string key;
  };
  struct Labels {
    std::string var;
    std::vector<std::string> labels;
  };
  std::variant<Property, Labels> v;
};

struct YieldItem {
  std::string name;  // the procedure's output column
  std::optional<std::string> alias;
};

enum class OnError : std::uint8_t { Fail, Continue, Break };

// One action of ALTER TABLE / ALTER TABLE TYPE.
struct AlterAction {
  struct AddColumn {
    ColumnDef column;
    bool if_not_exists;
    bool unique;
    std::vector<CheckDecl> checks;
  };
  struct DropColumn {
    std::string name;
    bool if_exists;
  };
  struct RenameColumn {
    std::string from;
    std::string to;
  };
  struct SetColumnType {
    std::string column;
    std::vector<std::string> ty;
    std::vector<std::uint32_t> ty_args;
    std::optional<std::string> using_;  // SQL text of the conversion
  };
  struct SetDefault {
    std::string column;
    OptExpr default_;  // none: drop the default
  };
  struct SetNotNull {
    std::string column;
    bool not_null;
  };
  struct AddIndex {  // positional
    IndexDecl index;
  };
  struct AddCheck {  // positional
    CheckDecl check;
  };
  struct DropConstraint {
    std::string name;
    bool if_exists;
    bool index_only;  // DROP INDEX: only a named index may match
  };
  struct SetType {  // positional
    std::string name;
  };
  using Variant = std::variant<AddColumn, DropColumn, RenameColumn, SetColumnType, SetDefault, SetNotNull, AddIndex,
                               AddCheck, DropConstraint, SetType>;
  Variant v;
};

struct Clause {
  // Field sets shared by several variants.
  struct LabelProp {
    std::string label;
    std::string prop;
  };
  struct LabelProps {
    std::string label;
    std::vector<std::string> props;
  };
  struct RelTypeProp {
    std::string rel_type;
    std::string prop;
  };
  struct LabelsProp {
    std::vector<std::string> labels;
    std::string prop;
  };
  struct Named {
    std::string name;
  };
  struct NamedLabelProp {
    std::string name;
    std::string label;
    std::string prop;
  };

  struct Match {
    std::vector<Pattern> patterns;
    OptExpr where_;
    bool optional;
  };
  struct Create {
    std::vector<Pattern> patterns;
  };
  struct Merge {
    Box<Pattern> pattern;  // boxed: held inline it would double every Clause
    std::vector<SetItem> on_create;
    std::vector<SetItem> on_match;
  };
  struct Set {
    std::vector<SetItem> items;
  };
  struct Remove {
    std::vector<RemoveItem> items;
  };
  struct Delete {
    bool detach;
    std::vector<std::string> vars;
  };
  struct Return {  // positional
    Projection projection;
  };
  struct With {
    Projection projection;
    OptExpr where_;
  };
  struct Unwind {
    Expr expr;
    std::string var;
  };
  struct Foreach {
    std::string var;
    Expr list;
    std::vector<Clause> body;
  };
  struct LoadCsv {
    bool with_headers;
    Expr from;
    std::string var;
    std::optional<char32_t> field_terminator;
  };
  struct CreateIndex : LabelProp {};
  struct DropIndex : LabelProp {};
  struct ShowIndexes {};
  struct CreateConstraint : LabelProp {};
  struct DropConstraint : LabelProp {};
  struct ShowConstraints {};
  struct CreateRangeIndex : LabelProp {};
  struct DropRangeIndex : LabelProp {};
  struct CreateCompositeIndex : LabelProps {};
  struct DropCompositeIndex : LabelProps {};
  struct CreateCompositeRangeIndex : LabelProps {};
  struct DropCompositeRangeIndex : LabelProps {};
  struct CreateElementIndex : LabelProp {};
  struct DropElementIndex : LabelProp {};
  struct CreateGroupUniqueConstraint : LabelsProp {};
  struct DropGroupUniqueConstraint : LabelsProp {};
  struct CreateElementUniqueConstraint : LabelProp {};
  struct DropElementUniqueConstraint : LabelProp {};
  struct CreateRelIndex : RelTypeProp {};
  struct DropRelIndex : RelTypeProp {};
  struct CreatePropertyTypeConstraint {
    bool on_relationship;
    std::string token;  // the label, or the relationship type
    std::string prop;
    PropertyType ty;
  };
  struct DropPropertyTypeConstraint {
    bool on_relationship;
    std::string token;
    std::string prop;
  };
  struct CreateExistenceConstraint : LabelProp {};
  struct DropExistenceConstraint : LabelProp {};
  struct CreateNodeKeyConstraint : LabelProps {};
  struct DropNodeKeyConstraint : LabelProps {};
  struct CreateFulltextIndex {
    std::string label;
    std::string prop;
    std::optional<std::string> language;
  };
  struct DropFulltextIndex : LabelProp {};
  struct ShowFulltextIndexes {};
  struct CreateVectorIndex {
    std::string name;
    std::string label;
    std::string prop;
    std::uint64_t dimensions;
    std::string similarity;
  };
  struct DropVectorIndex : Named {};
  struct ShowVectorIndexes {};
  struct CreatePointIndex : NamedLabelProp {};
  struct DropPointIndex : Named {};
  struct ShowPointIndexes {};
  struct CreateSpatialIndex : NamedLabelProp {};
  struct DropSpatialIndex : Named {};
  struct ShowSpatialIndexes {};
  struct Search {
    std::string label;
    std::string prop;
    Expr query;
    std::optional<std::uint64_t> limit;
  };
  struct Call {
    std::string name;  // dotted parts joined, letter case as written
    std::vector<Expr> args;
    std::optional<std::vector<YieldItem>> yields;  // none: no YIELD written
    OptExpr where_;
  };
  struct CallSubquery {
    Box<Query> query;
  };
  struct CallSql {
    // The variables the block may read: none for (*), else the list (empty
    // for CALL SQL { } and CALL () SQL { }).
    std::optional<std::vector<std::string>> scope;
    std::shared_ptr<const SqlBlock> block;
  };
  struct AlterTable {
    std::string var;
    std::string key;
    std::vector<AlterAction> actions;
  };
  struct CreateTableType {
    std::string name;
    TableDef def;
    bool if_not_exists;
  };
  struct AlterTableType {
    std::string name;
    std::vector<AlterAction> actions;
  };
  struct DropTableType {
    std::string name;
    bool if_exists;
    bool detach;
  };
  struct ShowTableTypes {};
  struct CallInTransactions {
    Box<Query> query;
    Expr batch_size;
    OnError on_error;
    std::optional<std::string> status;
    // None: IN TRANSACTIONS; Some(None): IN CONCURRENT TRANSACTIONS;
    // Some(Some(n)): IN n CONCURRENT TRANSACTIONS.
    std::optional<OptExpr> concurrency;
  };

  // In this order: the variant numbers are what the executors dispatch on
  // (0-10 row clauses, 11-48 index and constraint commands, 49-52 and 58
  // SEARCH and CALL, 53-57 table DDL).
  using Variant =
      std::variant<Match, Create, Merge, Set, Remove, Delete, Return, With, Unwind, Foreach, LoadCsv, CreateIndex,
                   DropIndex, ShowIndexes, CreateConstraint, DropConstraint, ShowConstraints, CreateRangeIndex,
                   DropRangeIndex, CreateCompositeIndex, DropCompositeIndex, CreateCompositeRangeIndex,
                   DropCompositeRangeIndex, CreateElementIndex, DropElementIndex, CreateGroupUniqueConstraint,
                   DropGroupUniqueConstraint, CreateElementUniqueConstraint, DropElementUniqueConstraint,
                   CreateRelIndex, DropRelIndex, CreatePropertyTypeConstraint, DropPropertyTypeConstraint,
                   CreateExistenceConstraint, DropExistenceConstraint, CreateNodeKeyConstraint, DropNodeKeyConstraint,
                   CreateFulltextIndex, DropFulltextIndex, ShowFulltextIndexes, CreateVectorIndex, DropVectorIndex,
                   ShowVectorIndexes, CreatePointIndex, DropPointIndex, ShowPointIndexes, CreateSpatialIndex,
                   DropSpatialIndex, ShowSpatialIndexes, Search, Call, CallSubquery, CallSql, AlterTable,
                   CreateTableType, AlterTableType, DropTableType, ShowTableTypes, CallInTransactions>;
  Variant v;

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Clause> && is_alternative_v<std::decay_t<T>, Variant>) Clause(T alt)
      : v(std::move(alt)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
};

struct UnionTail {
  bool all = false;
  Box<Query> next;
};

struct Query {
  std::vector<Clause> clauses;
  std::optional<UnionTail> union_;
  bool explain = false;
  bool profile = false;

  // Copying and destroying take the UNION chain in a loop.
  Query() = default;
  Query(const Query& o);
  Query(Query&& o) noexcept = default;
  Query& operator=(const Query& o);
  Query& operator=(Query&& o) noexcept = default;
  ~Query();
};

// Records of a SQL block's compiled plan, which the SQL layer keeps in the
// block; declared with the tree for their debug forms.
struct Inject {
  std::string param;
  Expr expr;
  bool source;
};

struct SqlPlanShape {
  struct Unknown {};
  struct Table {  // positional
    std::optional<std::uint32_t> type;
    std::vector<std::string> columns;
  };
  struct Keys {  // positional
    std::vector<std::string> columns;
  };
  std::variant<Unknown, Table, Keys> v;
};

// Debug forms: `Binary(Gt, Property(Variable("n"), "age"), Literal(Int(3)))`,
// `NodePattern { var: Some("n"), labels: [], props: [], where_: None }`.
std::string debug_string(const Expr& e);
std::string debug_string(const Pattern& p);
std::string debug_string(const NodePattern& n);
std::string debug_string(const RelPattern& r);
std::string debug_string(const SetItem& s);
std::string debug_string(const RemoveItem& r);
std::string debug_string(const AlterAction& a);
std::string debug_string(const TableDef& t);
std::string debug_string(const Projection& p);
std::string debug_string(const Clause& c);
std::string debug_string(const Query& q);
std::string debug_string(const Inject& i);
std::string debug_string(const SqlPlanShape& s);

// The clause's variant name: "Match", "CallSubquery", ...
const char* clause_kind_name(const Clause& c);

}  // namespace qdb
