/*
 * Writes syntax trees as one-line debug text, and copies and destroys expressions and queries
 * without recursing down their long chains. Each debug_string goes through render to the dbg
 * overloads, which append to one shared string and call each other down the tree. Nested left
 * sides of an expression and the parts of a UNION grow with the statement text, so copying and
 * destroying follow them in loops, as does printing along runs of one kind of node. Right sides,
 * arguments and other children still recurse.
 */
#include "query/parser/ast.h"

#include "query/sql/sql_block.h"
#include "text/escape.h"
#include "text/unicode.h"

namespace qdb {
namespace {

// One overload per tree type; records and positional variants are written
// through Rec and Pos so that every form lays out alike.
void dbg(std::string& out, const Expr& e);
// The declarations stand ahead of the templates because a template body finds only the overloads
// declared before it: lookup by argument type searches qdb but not the unnamed namespace within
// it. A new tree type that appears inside an optional, a vector or a record needs its line here.
void dbg(std::string& out, const Pattern& p);
void dbg(std::string& out, const NodePattern& n);
void dbg(std::string& out, const RelPattern& r);
void dbg(std::string& out, const QuantifiedPath& q);
void dbg(std::string& out, const Query& q);
void dbg(std::string& out, const Clause& c);
void dbg(std::string& out, const TableDef& t);
void dbg(std::string& out, const Projection& p);
void dbg(std::string& out, const SetItem& s);
void dbg(std::string& out, const RemoveItem& r);
void dbg(std::string& out, const YieldItem& y);
void dbg(std::string& out, const AlterAction& a);
void dbg(std::string& out, const VarLength& l);
void dbg(std::string& out, const ColumnDef& c);
void dbg(std::string& out, const CheckDecl& c);
void dbg(std::string& out, const IndexDecl& i);
void dbg(std::string& out, const ReturnItem& r);
void dbg(std::string& out, const OrderKey& k);
void dbg(std::string& out, const MapProjectionItem& item);
void dbg(std::string& out, const std::shared_ptr<const SqlBlock>& b);

void dbg(std::string& out, const std::string& s) { append_quoted_text(s, out); }
// A string literal passed to dbg would land on this overload, since pointer to bool is a built-in
// conversion and is preferred to making a std::string. Names that are C strings are therefore
// appended to out directly.
void dbg(std::string& out, bool b) { out += b ? "true" : "false"; }
// The two widths are separate overloads so that each count matches exactly. A plain int would be
// ambiguous between them, bool and char32_t, and would not compile.
void dbg(std::string& out, std::uint32_t n) { out += std::to_string(n); }
void dbg(std::string& out, std::uint64_t n) { out += std::to_string(n); }
void dbg(std::string& out, const Value& v) { out += v.debug_string(); }

// 'c', with the escapes of quoted text; a single quote gets a backslash
// here and a double quote none.
void dbg(std::string& out, char32_t ch) {
  out += '\'';
  if (ch == U'\'') {
    out += "\\'";
  } else if (ch == U'"') {
    out += '"';
  } else {
    std::string utf8;
    append_utf8(ch, utf8);
    // The character goes through the quoting of strings and then loses the quote at each end: x
    // becomes "x", three bytes, of which the append below keeps the one at position 1. An escape
    // of several bytes is kept whole.
    std::string quoted;
    append_quoted_text(utf8, quoted);
    out.append(quoted, 1, quoted.size() - 2);
  }
  out += '\'';
}

// The containers are declared before any of their bodies because they nest in each other, as in a
// vector of pairs or a pair holding an optional.
template <class T>
void dbg(std::string& out, const std::optional<T>& o);
template <class T>
void dbg(std::string& out, const std::vector<T>& v);
template <class A, class B>
void dbg(std::string& out, const std::pair<A, B>& p);

const char* kind_label(PropertyType::Kind k) {
  // The enumerator's value is the index, so the names must stand in the order of
  // PropertyType::Kind, and a new kind needs its name at the same position. The name_of tables
  // below follow the same rule for their enums.
  static constexpr const char* kNames[] = {"Boolean",   "String",    "Integer",       "Float",         "Date",
                                           "LocalTime", "ZonedTime", "LocalDateTime", "ZonedDateTime", "Duration",
                                           "Point",     "Decimal",   "List",          "Table"};
  return kNames[static_cast<int>(k)];
}

// Integer, List(Integer), Table(None), Table(Some("orders")).
void dbg(std::string& out, const PropertyType& t) {
  out += kind_label(t.kind());
  if (t.kind() == PropertyType::Kind::List) {
    out += '(';
    // Only the kind of the element is written, so a list type never shows more than one level.
    out += kind_label(t.element());
    out += ')';
  } else if (t.kind() == PropertyType::Kind::Table) {
    out += '(';
    dbg(out, t.has_table_name() ? std::optional<std::string>(t.table_name()) : std::nullopt);
    out += ')';
  }
}

const char* name_of(BinaryOp op) {
  static constexpr const char* kNames[] = {"Eq", "Ne",  "Lt",  "Gt",  "Le",  "Ge",  "And",
                                           "Or", "Xor", "Add", "Sub", "Mul", "Div", "Mod"};
  return kNames[static_cast<int>(op)];
}
// Anything that is not Neg prints as Plus; a third unary operator would need its own case.
const char* name_of(UnaryOp op) { return op == UnaryOp::Neg ? "Neg" : "Plus"; }
const char* name_of(StringPredOp op) {
  static constexpr const char* kNames[] = {"StartsWith", "EndsWith", "Contains", "Regex"};
  return kNames[static_cast<int>(op)];
}
const char* name_of(SubqueryKind k) {
  static constexpr const char* kNames[] = {"Exists", "Count", "Collect"};
  return kNames[static_cast<int>(k)];
}
const char* name_of(SqlBlockKind k) {
  static constexpr const char* kNames[] = {"Value", "Exists", "Collect"};
  return kNames[static_cast<int>(k)];
}
const char* name_of(ListPredicateKind k) {
  static constexpr const char* kNames[] = {"Any", "All", "None", "Single"};
  return kNames[static_cast<int>(k)];
}
const char* name_of(OnError e) {
  static constexpr const char* kNames[] = {"Fail", "Continue", "Break"};
  return kNames[static_cast<int>(e)];
}
const char* name_of(Direction d) {
  static constexpr const char* kNames[] = {"Right", "Left", "Undirected"};
  return kNames[static_cast<int>(d)];
}

// This takes any enum that has a name_of overload above; one without fails to compile when it is
// first printed.
template <class E>
requires std::is_enum_v<E>
void dbg(std::string& out, E e) { out += name_of(e); }

// A box prints as the node it holds, with no layer of its own in the text. It is dereferenced
// without a test, so a tree from which a child has been taken must not be printed.
template <class T>
void dbg(std::string& out, const Box<T>& b) {
  dbg(out, *b);
}

template <class T>
void dbg(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  dbg(out, *o);
  out += ')';
}

template <class A, class B>
void dbg(std::string& out, const std::pair<A, B>& p) {
  out += '(';
  dbg(out, p.first);
  out += ", ";
  dbg(out, p.second);
  out += ')';
}

template <class T>
void dbg(std::string& out, const std::vector<T>& v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    dbg(out, v[i]);
  }
  out += ']';
}

// Only the statement text of the block is written. The pointer is read without a test and must not
// be null.
void dbg(std::string& out, const std::shared_ptr<const SqlBlock>& b) {
  out += "SqlBlock { text: ";
  append_quoted_text(b->text, out);
  out += " }";
}

// `Name { a: 1, b: 2 }`.
class Rec {
 public:
  Rec(std::string& out, const char* name) : out_(out) {
    out_ += name;
    out_ += " { ";
  }
  // The closing brace comes from the destructor. Rec is used as an unnamed temporary, which lives
  // to the end of the full statement, so the brace follows the last f() call; a named Rec would
  // close only at the end of its scope.
  ~Rec() { out_ += " }"; }
  template <class T>
  Rec& f(const char* name, const T& v) {
    // The comma belongs to the field that follows it, so none is left before the brace. A nested
    // record has its own first_ and is finished before the next field starts.
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    dbg(out_, v);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// `Name(a, b)`.
class Pos {
 public:
  Pos(std::string& out, const char* name) : out_(out) {
    out_ += name;
    out_ += '(';
  }
  // The parenthesis closes at the end of the statement, in the same way as the brace of Rec.
  ~Pos() { out_ += ')'; }
  template <class T>
  Pos& v(const T& x) {
    if (!first_) out_ += ", ";
    first_ = false;
    dbg(out_, x);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void dbg(std::string& out, const MapProjectionItem& item) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MapProjectionItem::AllProps>) {
          out += "AllProps";
        } else if constexpr (std::is_same_v<T, MapProjectionItem::Property>) {
          Pos(out, "Property").v(x.key);
        } else if constexpr (std::is_same_v<T, MapProjectionItem::Literal>) {
          Pos(out, "Literal").v(x.key).v(x.value);
        } else {
          Pos(out, "Var").v(x.name);
        }
      },
      item.v);
}

void dbg(std::string& out, const Expr& e) {
  using E = Expr;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Literal>) {
          Pos(out, "Literal").v(x.value);
        } else if constexpr (std::is_same_v<T, E::Param>) {
          Pos(out, "Param").v(x.name);
        } else if constexpr (std::is_same_v<T, E::Variable>) {
          Pos(out, "Variable").v(x.name);
        } else if constexpr (std::is_same_v<T, E::Property>) {
          // Property(Property(x, "a"), "b"), written without recursing down
          // the chain.
          const auto chain = property_chain(x);
          // The chain lists the outermost read first. For a.b.c it holds the reads of c and b: two
          // openings are written, then the variable a, then from the back of the list the key "b"
          // and the key "c", each with its closing parenthesis.
          for (std::size_t i = 0; i < chain.size(); ++i) out += "Property(";
          dbg(out, *chain.back()->base);
          for (std::size_t i = chain.size(); i-- > 0;) {
            out += ", ";
            dbg(out, chain[i]->key);
            out += ')';
          }
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          // Binary(Sub, Binary(Sub, a, b), c), written without recursing
          // down the chain.
          const BinaryChain chain(x);
          // The last step is the outermost operator and is written first. For a - b + c the
          // openings are Add, then Sub; operand 0 is a, and b and c each close one level. Only the
          // operands themselves, such as a bracketed right side, go through dbg again.
          for (std::size_t i = chain.steps(); i-- > 0;) {
            out += "Binary(";
            out += name_of(chain.step(i).op);
            out += ", ";
          }
          dbg(out, chain.operand(0));
          for (std::size_t i = 1; i < chain.operands(); ++i) {
            out += ", ";
            dbg(out, chain.operand(i));
            out += ')';
          }
        } else if constexpr (std::is_same_v<T, E::Not>) {
          Pos(out, "Not").v(x.operand);
        } else if constexpr (std::is_same_v<T, E::Unary>) {
          Pos(out, "Unary").v(x.op).v(x.operand);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          const auto chain = null_test_chain(x);
          // Each opening is closed in reverse order with the flag of its own test. For (x IS NULL)
          // IS NOT NULL, two openings and x are followed by negated: false for the inner test and
          // then negated: true for the outer one.
          for (std::size_t i = 0; i < chain.size(); ++i) out += "IsNull { expr: ";
          dbg(out, *chain.back()->expr);
          for (std::size_t i = chain.size(); i-- > 0;) out += chain[i]->negated ? ", negated: true }" : ", negated: false }";
        } else if constexpr (std::is_same_v<T, E::In>) {
          Rec(out, "In").f("item", x.item).f("list", x.list);
        } else if constexpr (std::is_same_v<T, E::StringPred>) {
          Rec(out, "StringPred").f("op", x.op).f("lhs", x.lhs).f("rhs", x.rhs);
        } else if constexpr (std::is_same_v<T, E::List>) {
          Pos(out, "List").v(x.items);
        } else if constexpr (std::is_same_v<T, E::Map>) {
          Pos(out, "Map").v(x.entries);
        } else if constexpr (std::is_same_v<T, E::Index>) {
          Rec(out, "Index").f("base", x.base).f("index", x.index);
        } else if constexpr (std::is_same_v<T, E::Slice>) {
          Rec(out, "Slice").f("base", x.base).f("lo", x.lo).f("hi", x.hi);
        } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
          Rec(out, "FunctionCall").f("name", x.name).f("args", x.args).f("distinct", x.distinct);
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          // Here the label keeps the trailing underscore of the member, as where_ and else_ do
          // throughout, while default_, using_ and union_ print without it. Text that is compared
          // with this output has to match the spelling of each.
          Rec(out, "Exists").f("pattern", x.pattern).f("where_", x.where_);
        } else if constexpr (std::is_same_v<T, E::CountSubquery>) {
          Rec(out, "CountSubquery").f("pattern", x.pattern).f("where_", x.where_);
        } else if constexpr (std::is_same_v<T, E::Subquery>) {
          Rec(out, "Subquery").f("kind", x.kind).f("query", x.query);
        } else if constexpr (std::is_same_v<T, E::Sql>) {
          Rec(out, "Sql").f("kind", x.kind).f("block", x.block);
        } else if constexpr (std::is_same_v<T, E::TableDef>) {
          Pos(out, "TableDef").v(x.def);
        } else if constexpr (std::is_same_v<T, E::TableOfType>) {
          Pos(out, "TableOfType").v(x.name);
        } else if constexpr (std::is_same_v<T, E::HasLabels>) {
          Rec(out, "HasLabels").f("expr", x.expr).f("labels", x.labels);
        } else if constexpr (std::is_same_v<T, E::CountStar>) {
          out += "CountStar";
        } else if constexpr (std::is_same_v<T, E::Case>) {
          Rec(out, "Case").f("operand", x.operand).f("branches", x.branches).f("else_", x.else_);
        } else if constexpr (std::is_same_v<T, E::ListComprehension>) {
          Rec(out, "ListComprehension").f("var", x.var).f("list", x.list).f("filter", x.filter).f("map", x.map);
        } else if constexpr (std::is_same_v<T, E::PatternComprehension>) {
          Rec(out, "PatternComprehension").f("pattern", x.pattern).f("filter", x.filter).f("map", x.map);
        } else if constexpr (std::is_same_v<T, E::Reduce>) {
          Rec(out, "Reduce").f("acc", x.acc).f("init", x.init).f("var", x.var).f("list", x.list).f("body", x.body);
        } else if constexpr (std::is_same_v<T, E::MapProjection>) {
          Rec(out, "MapProjection").f("base", x.base).f("items", x.items);
        } else {
          // An alternative added to Expr without a branch above stops the build here instead of
          // being printed as a ListPredicate.
          static_assert(std::is_same_v<T, E::ListPredicate>);
          Rec(out, "ListPredicate").f("kind", x.kind).f("var", x.var).f("list", x.list).f("pred", x.pred);
        }
      },
      e.v);
}

void dbg(std::string& out, const VarLength& l) { Rec(out, "VarLength").f("min", l.min).f("max", l.max); }

void dbg(std::string& out, const NodePattern& n) {
  Rec(out, "NodePattern").f("var", n.var).f("labels", n.labels).f("props", n.props).f("where_", n.where_);
}

void dbg(std::string& out, const RelPattern& r) {
  Rec(out, "RelPattern")
      .f("var", r.var)
      .f("types", r.types)
      .f("props", r.props)
      .f("dir", r.dir)
      .f("length", r.length)
      .f("where_", r.where_)
      .f("quantified", r.quantified);
}

void dbg(std::string& out, const Pattern& p) {
  Rec(out, "Pattern").f("path_var", p.path_var).f("start", p.start).f("steps", p.steps).f("shortest", p.shortest);
}

void dbg(std::string& out, const QuantifiedPath& q) {
  Rec(out, "QuantifiedPath").f("pattern", q.pattern).f("where_", q.where_).f("min", q.min).f("max", q.max);
}

void dbg(std::string& out, const ColumnDef& c) {
  Rec(out, "ColumnDef")
      .f("name", c.name)
      .f("ty", c.ty)
      .f("ty_args", c.ty_args)
      .f("not_null", c.not_null)
      .f("default", c.default_);
}

void dbg(std::string& out, const CheckDecl& c) { Rec(out, "CheckDecl").f("name", c.name).f("expr", c.expr); }

void dbg(std::string& out, const IndexDecl& i) {
  Rec(out, "IndexDecl").f("name", i.name).f("columns", i.columns).f("unique", i.unique).f("global", i.global);
}

void dbg(std::string& out, const TableDef& t) {
  Rec(out, "TableDef").f("columns", t.columns).f("key", t.key).f("indexes", t.indexes).f("checks", t.checks);
}

void dbg(std::string& out, const ReturnItem& r) { Rec(out, "ReturnItem").f("expr", r.expr).f("alias", r.alias); }
void dbg(std::string& out, const OrderKey& k) { Rec(out, "OrderKey").f("expr", k.expr).f("desc", k.desc); }

void dbg(std::string& out, const Projection& p) {
  Rec(out, "Projection")
      .f("distinct", p.distinct)
      .f("star", p.star)
      .f("items", p.items)
      .f("order_by", p.order_by)
      .f("skip", p.skip)
      .f("limit", p.limit);
}

void dbg(std::string& out, const SetItem& s) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SetItem::Property>) {
          Rec(out, "Property").f("var", x.var).f("key", x.key).f("value", x.value);
        } else if constexpr (std::is_same_v<T, SetItem::Slot>) {
          Rec(out, "Slot").f("var", x.var).f("key", x.key).f("index", x.index).f("value", x.value);
        } else if constexpr (std::is_same_v<T, SetItem::Labels>) {
          Rec(out, "Labels").f("var", x.var).f("labels", x.labels);
        } else {
          // The last branch names no type and takes whatever alternative is left; it compiles only
          // for one that has var, value and merge.
          Rec(out, "Entity").f("var", x.var).f("value", x.value).f("merge", x.merge);
        }
      },
      s.v);
}

void dbg(std::string& out, const RemoveItem& r) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, RemoveItem::Property>) {
          Rec(out, "Property").f("var", x.var).f("key", x.key);
        } else {
          Rec(out, "Labels").f("var", x.var).f("labels", x.labels);
        }
      },
      r.v);
}

void dbg(std::string& out, const YieldItem& y) { Rec(out, "YieldItem").f("name", y.name).f("alias", y.alias); }

void dbg(std::string& out, const AlterAction& a) {
  using A = AlterAction;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, A::AddColumn>) {
          Rec(out, "AddColumn")
              .f("column", x.column)
              .f("if_not_exists", x.if_not_exists)
              .f("unique", x.unique)
              .f("checks", x.checks);
        } else if constexpr (std::is_same_v<T, A::DropColumn>) {
          Rec(out, "DropColumn").f("name", x.name).f("if_exists", x.if_exists);
        } else if constexpr (std::is_same_v<T, A::RenameColumn>) {
          Rec(out, "RenameColumn").f("from", x.from).f("to", x.to);
        } else if constexpr (std::is_same_v<T, A::SetColumnType>) {
          Rec(out, "SetColumnType").f("column", x.column).f("ty", x.ty).f("ty_args", x.ty_args).f("using", x.using_);
        } else if constexpr (std::is_same_v<T, A::SetDefault>) {
          Rec(out, "SetDefault").f("column", x.column).f("default", x.default_);
        } else if constexpr (std::is_same_v<T, A::SetNotNull>) {
          Rec(out, "SetNotNull").f("column", x.column).f("not_null", x.not_null);
        } else if constexpr (std::is_same_v<T, A::AddIndex>) {
          Pos(out, "AddIndex").v(x.index);
        } else if constexpr (std::is_same_v<T, A::AddCheck>) {
          Pos(out, "AddCheck").v(x.check);
        } else if constexpr (std::is_same_v<T, A::DropConstraint>) {
          // The parser sets index_only for DROP INDEX and clears it for DROP CONSTRAINT, so this
          // field tells the two statements apart in the text.
          Rec(out, "DropConstraint").f("name", x.name).f("if_exists", x.if_exists).f("index_only", x.index_only);
        } else {
          static_assert(std::is_same_v<T, A::SetType>);
          Pos(out, "SetType").v(x.name);
        }
      },
      a.v);
}

// By variant number.
constexpr const char* kClauseNames[] = {
    "Match",
    "Create",
    "Merge",
    "Set",
    "Remove",
    "Delete",
    "Return",
    "With",
    "Unwind",
    "Foreach",
    "LoadCsv",
    "CreateIndex",
    "DropIndex",
    "ShowIndexes",
    "CreateConstraint",
    "DropConstraint",
    "ShowConstraints",
    "CreateRangeIndex",
    "DropRangeIndex",
    "CreateCompositeIndex",
    "DropCompositeIndex",
    "CreateCompositeRangeIndex",
    "DropCompositeRangeIndex",
    "CreateElementIndex",
    "DropElementIndex",
    "CreateGroupUniqueConstraint",
    "DropGroupUniqueConstraint",
    "CreateElementUniqueConstraint",
    "DropElementUniqueConstraint",
    "CreateRelIndex",
    "DropRelIndex",
    "CreatePropertyTypeConstraint",
    "DropPropertyTypeConstraint",
    "CreateExistenceConstraint",
    "DropExistenceConstraint",
    "CreateNodeKeyConstraint",
    "DropNodeKeyConstraint",
    "CreateFulltextIndex",
    "DropFulltextIndex",
    "ShowFulltextIndexes",
    "CreateVectorIndex",
    "DropVectorIndex",
    "ShowVectorIndexes",
    "CreatePointIndex",
    "DropPointIndex",
    "ShowPointIndexes",
    "CreateSpatialIndex",
    "DropSpatialIndex",
    "ShowSpatialIndexes",
    "Search",
    "Call",
    "CallSubquery",
    "CallSql",
    "AlterTable",
    "CreateTableType",
    "AlterTableType",
    "DropTableType",
    "ShowTableTypes",
    "CallInTransactions",
};
// This catches a clause added without a name, but not one added in the wrong place: the names have
// to follow the order of the alternatives in Clause::Variant, or clauses print under each other's
// names.
static_assert(std::size(kClauseNames) == std::variant_size_v<Clause::Variant>);

void dbg(std::string& out, const Clause& c) {
  using C = Clause;
  const char* name = kClauseNames[c.v.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Many clauses derive from a few shared field structs, so one branch prints a whole group,
        // and the name looked up by index is what tells its members apart. A clause that derives
        // from such a struct and adds a field needs its own branch ahead of these, or the new
        // field would not be printed.
        if constexpr (std::is_base_of_v<C::LabelProp, T>) {
          Rec(out, name).f("label", x.label).f("prop", x.prop);
        } else if constexpr (std::is_base_of_v<C::LabelProps, T>) {
          Rec(out, name).f("label", x.label).f("props", x.props);
        } else if constexpr (std::is_base_of_v<C::RelTypeProp, T>) {
          Rec(out, name).f("rel_type", x.rel_type).f("prop", x.prop);
        } else if constexpr (std::is_base_of_v<C::LabelsProp, T>) {
          Rec(out, name).f("labels", x.labels).f("prop", x.prop);
        } else if constexpr (std::is_base_of_v<C::Named, T>) {
          Rec(out, name).f("name", x.name);
        } else if constexpr (std::is_base_of_v<C::NamedLabelProp, T>) {
          Rec(out, name).f("name", x.name).f("label", x.label).f("prop", x.prop);
        } else if constexpr (std::is_empty_v<T>) {
          // A clause with no data members is its bare name, without braces.
          out += name;
        } else if constexpr (std::is_same_v<T, C::Match>) {
          Rec(out, name).f("patterns", x.patterns).f("where_", x.where_).f("optional", x.optional);
        } else if constexpr (std::is_same_v<T, C::Create>) {
          Rec(out, name).f("patterns", x.patterns);
        } else if constexpr (std::is_same_v<T, C::Merge>) {
          Rec(out, name).f("pattern", x.pattern).f("on_create", x.on_create).f("on_match", x.on_match);
        } else if constexpr (std::is_same_v<T, C::Set> || std::is_same_v<T, C::Remove>) {
          // Both clauses have a member called items, with different element types; the overloads
          // for SetItem and RemoveItem do the rest.
          Rec(out, name).f("items", x.items);
        } else if constexpr (std::is_same_v<T, C::Delete>) {
          Rec(out, name).f("detach", x.detach).f("vars", x.vars);
        } else if constexpr (std::is_same_v<T, C::Return>) {
          Pos(out, name).v(x.projection);
        } else if constexpr (std::is_same_v<T, C::With>) {
          Rec(out, name).f("projection", x.projection).f("where_", x.where_);
        } else if constexpr (std::is_same_v<T, C::Unwind>) {
          Rec(out, name).f("expr", x.expr).f("var", x.var);
        } else if constexpr (std::is_same_v<T, C::Foreach>) {
          Rec(out, name).f("var", x.var).f("list", x.list).f("body", x.body);
        } else if constexpr (std::is_same_v<T, C::LoadCsv>) {
          Rec(out, name)
              .f("with_headers", x.with_headers)
              .f("from", x.from)
              .f("var", x.var)
              .f("field_terminator", x.field_terminator);
        } else if constexpr (std::is_same_v<T, C::CreatePropertyTypeConstraint>) {
          Rec(out, name).f("on_relationship", x.on_relationship).f("token", x.token).f("prop", x.prop).f("ty", x.ty);
        } else if constexpr (std::is_same_v<T, C::DropPropertyTypeConstraint>) {
          Rec(out, name).f("on_relationship", x.on_relationship).f("token", x.token).f("prop", x.prop);
        } else if constexpr (std::is_same_v<T, C::CreateFulltextIndex>) {
          Rec(out, name).f("label", x.label).f("prop", x.prop).f("language", x.language);
        } else if constexpr (std::is_same_v<T, C::CreateVectorIndex>) {
          Rec(out, name)
              .f("name", x.name)
              .f("label", x.label)
              .f("prop", x.prop)
              .f("dimensions", x.dimensions)
              .f("similarity", x.similarity);
        } else if constexpr (std::is_same_v<T, C::Search>) {
          Rec(out, name).f("label", x.label).f("prop", x.prop).f("query", x.query).f("limit", x.limit);
        } else if constexpr (std::is_same_v<T, C::Call>) {
          Rec(out, name).f("name", x.name).f("args", x.args).f("yields", x.yields).f("where_", x.where_);
        } else if constexpr (std::is_same_v<T, C::CallSubquery>) {
          Rec(out, name).f("query", x.query);
        } else if constexpr (std::is_same_v<T, C::CallSql>) {
          Rec(out, name).f("scope", x.scope).f("block", x.block);
        } else if constexpr (std::is_same_v<T, C::AlterTable>) {
          Rec(out, name).f("var", x.var).f("key", x.key).f("actions", x.actions);
        } else if constexpr (std::is_same_v<T, C::CreateTableType>) {
          Rec(out, name).f("name", x.name).f("def", x.def).f("if_not_exists", x.if_not_exists);
        } else if constexpr (std::is_same_v<T, C::AlterTableType>) {
          Rec(out, name).f("name", x.name).f("actions", x.actions);
        } else if constexpr (std::is_same_v<T, C::DropTableType>) {
          Rec(out, name).f("name", x.name).f("if_exists", x.if_exists).f("detach", x.detach);
        } else {
          static_assert(std::is_same_v<T, C::CallInTransactions>);
          Rec(out, name)
              .f("query", x.query)
              .f("batch_size", x.batch_size)
              .f("on_error", x.on_error)
              .f("status", x.status)
              .f("concurrency", x.concurrency);
        }
      },
      c.v);
}

// Query { clauses: [...], union: Some(UnionTail { all: false, next: Query { ... } }), explain: false, ... },
// the parts of a UNION chain taken in a loop.
void dbg(std::string& out, const Query& q) {
  std::vector<const Query*> parts;
  for (const Query* p = &q; p != nullptr; p = p->union_ ? &*p->union_->next : nullptr) {
    parts.push_back(p);
    out += "Query { clauses: ";
    dbg(out, p->clauses);
    out += ", union: ";
    if (p->union_) {
      out += "Some(UnionTail { all: ";
      dbg(out, p->union_->all);
      out += ", next: ";
    } else {
      out += "None";
    }
  }
  // The parts are closed from the last to the first. For q1 UNION q2 the loop above has left both
  // records open, with q2 at union: None. Now q2 gets its explain, profile and brace, then " })"
  // closes the UnionTail of q1, and q1 gets its own explain, profile and brace.
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i]->union_) out += " })";
    out += ", explain: ";
    dbg(out, parts[i]->explain);
    out += ", profile: ";
    dbg(out, parts[i]->profile);
    out += " }";
  }
}

// This overload and the next are missing from the declarations at the top because no other tree
// type prints them; they only have to come before render.
void dbg(std::string& out, const Inject& i) {
  Rec(out, "Inject").f("param", i.param).f("expr", i.expr).f("source", i.source);
}

void dbg(std::string& out, const SqlPlanShape& shape) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, SqlPlanShape::Unknown>) {
          out += "Unknown";
        } else if constexpr (std::is_same_v<T, SqlPlanShape::Table>) {
          Pos(out, "Table").v(x.type).v(x.columns);
        } else {
          Pos(out, "Keys").v(x.columns);
        }
      },
      shape.v);
}

// This stands below the dbg overloads so that it finds them all. The whole tree is appended to a
// single string, so nested nodes build no strings of their own to be joined.
template <class T>
std::string render(const T& v) {
  std::string out;
  dbg(out, v);
  return out;
}

// The operand a chain continues through: an operator's left side, a property
// read's base, a null test's operand; null for any other node.
const ExprBox* chain_link(const Expr& e) {
  if (const auto* b = std::get_if<Expr::Binary>(&e.v)) return &b->lhs;
  if (const auto* p = std::get_if<Expr::Property>(&e.v)) return &p->base;
  if (const auto* n = std::get_if<Expr::IsNull>(&e.v)) return &n->expr;
  return nullptr;
}
// The cast only removes the const added by as_const: the node came in as non-const, so its box may
// be changed, which the destructor does.
ExprBox* chain_link(Expr& e) { return const_cast<ExprBox*>(chain_link(std::as_const(e))); }

// True when e has a chain node directly below it, that is, when the chain is at least two long:
// true for (a + b) + c, false for a + b or for a lone variable. The test for an empty box comes
// before the dereference because taking or moving a left side leaves a node with nothing there.
bool continues_chain(const Expr& e) {
  const ExprBox* link = chain_link(e);
  return link != nullptr && !link->empty() && chain_link(**link) != nullptr;
}

Expr::Variant copy_variant(const Expr& o) {
  // With no second link below, the variant's own copy goes down at most one level of the left
  // side, so the loop is not needed.
  if (!continues_chain(o)) return o.v;
  // The chain's nodes down its left side, then copies made from the bottom
  // up, each taking the copy below as its operand.
  std::vector<const Expr*> nodes;
  // The list runs from the top down and mixes the three kinds freely: for (a - b + c).d it holds
  // the read of d, the addition and the subtraction.
  for (const Expr* e = &o; chain_link(*e) != nullptr && !chain_link(*e)->empty(); e = &**chain_link(*e)) {
    nodes.push_back(e);
  }
  // The start is a copy of what lies under the lowest link, the variable a in that example. The
  // loop then makes a - b, adds c, and last reads d, so the node made last corresponds to o
  // itself.
  Expr acc = **chain_link(*nodes.back());
  for (std::size_t i = nodes.size(); i-- > 0;) {
    const Expr& n = *nodes[i];
    if (const auto* b = std::get_if<Expr::Binary>(&n.v)) {
      // acc moves into the new node as its left side and the result then replaces it, so the part
      // already built is not copied again. The right side is copied through the Expr constructor
      // and recurses if it is deep.
      acc = Expr(Expr::Binary{b->op, std::move(acc), *b->rhs});
    } else if (const auto* p = std::get_if<Expr::Property>(&n.v)) {
      acc = Expr(Expr::Property{std::move(acc), p->key});
    } else {
      // chain_link follows three kinds of node, so what is left here is a null test. A kind added
      // to chain_link needs a branch of its own in this loop.
      acc = Expr(Expr::IsNull{std::move(acc), n.as<Expr::IsNull>().negated});
    }
  }
  // acc.v is a member, so a plain return would copy it, and copying the variant goes down the
  // chain through the boxes. The move hands over the top node alone.
  return std::move(acc.v);
}

}  // namespace

std::string debug_string(const Expr& e) { return render(e); }
std::string debug_string(const Pattern& p) { return render(p); }
std::string debug_string(const NodePattern& n) { return render(n); }
std::string debug_string(const RelPattern& r) { return render(r); }
std::string debug_string(const SetItem& s) { return render(s); }
std::string debug_string(const RemoveItem& r) { return render(r); }
std::string debug_string(const AlterAction& a) { return render(a); }
std::string debug_string(const TableDef& t) { return render(t); }
std::string debug_string(const Projection& p) { return render(p); }
std::string debug_string(const Clause& c) { return render(c); }
std::string debug_string(const Query& q) { return render(q); }
std::string debug_string(const Inject& i) { return render(i); }
std::string debug_string(const SqlPlanShape& s) { return render(s); }

// The name is the one debug_string prints for the clause. It points into a constant table, so it
// stays valid and must not be freed.
const char* clause_kind_name(const Clause& c) { return kClauseNames[c.v.index()]; }

// Copying a box copies the Expr inside it, so a member-by-member copy would use one stack frame or
// more per link of the chain; copy_variant builds the same tree in a loop.
Expr::Expr(const Expr& o) : v(copy_variant(o)) {}

Expr& Expr::operator=(const Expr& o) {
  // The copy is complete before this node changes, so o may be a part of the tree being replaced,
  // as when an expression is set to its own left operand. The temporary is then moved in, not
  // copied a second time.
  if (this != &o) *this = Expr(o);
  return *this;
}

Expr::~Expr() {
  // Take the left side apart from the top: each link is destroyed once its
  // own left side is gone, so nothing recurses down the chain.
  if (!continues_chain(*this)) return;
  // Taking the child empties the box in this node, so the destruction of the members that follows
  // finds no chain there.
  std::unique_ptr<Expr> link = chain_link(*this)->take();
  while (link) {
    std::unique_ptr<Expr> below;
    // The child is detached before its parent goes. With nodes n3, n2, n1 over a leaf, link starts
    // at n2, takes n1 out and then destroys n2, whose own destructor finds an empty box and
    // returns. n1 has only the leaf below it and goes together with it.
    if (continues_chain(*link)) below = chain_link(*link)->take();
    link = std::move(below);
  }
}

// The property read nearest the start of the chain: for a.b.c the one that reads b, whose base is
// the variable a. A read with no other below it is its own bottom. The reference points into the
// tree and lasts as long as the tree does.
const Expr::Property& chain_bottom(const Expr::Property& top) {
  const Expr::Property* p = &top;
  while (const auto* below = std::get_if<Expr::Property>(&p->base->v)) p = below;
  return *p;
}

// The same walk over null tests: for (x IS NULL) IS NOT NULL it gives the inner test, whose
// operand is x.
const Expr::IsNull& chain_bottom(const Expr::IsNull& top) {
  const Expr::IsNull* n = &top;
  while (const auto* below = std::get_if<Expr::IsNull>(&n->expr->v)) n = below;
  return *n;
}

// The reads from the top down to the one chain_bottom gives. The list holds at least top itself,
// so callers may use back() without a test; for a.b.c it is the read of c, then that of b. The
// pointers are borrowed from the tree.
std::vector<const Expr::Property*> property_chain(const Expr::Property& top) {
  std::vector<const Expr::Property*> out{&top};
  while (const auto* below = std::get_if<Expr::Property>(&out.back()->base->v)) out.push_back(below);
  return out;
}

// Null tests from the outermost to the innermost, under the same rules as property_chain.
std::vector<const Expr::IsNull*> null_test_chain(const Expr::IsNull& top) {
  std::vector<const Expr::IsNull*> out{&top};
  while (const auto* below = std::get_if<Expr::IsNull>(&out.back()->expr->v)) out.push_back(below);
  return out;
}

// The initializers copy the first part and leave union_ unset; the loop then appends the other
// parts one at a time. For q1 UNION q2 UNION ALL q3 it runs twice, and each tail takes its all
// flag from the part before it, false for q2 and true for q3.
Query::Query(const Query& o) : clauses(o.clauses), explain(o.explain), profile(o.profile) {
  Query* last = this;
  for (const Query* p = &o; p->union_; p = &*p->union_->next) {
    const Query& n = *p->union_->next;
    // The fields are copied one by one because copying n as a whole would enter this constructor
    // again for the rest of the chain.
    Query part;
    part.clauses = n.clauses;
    part.explain = n.explain;
    part.profile = n.profile;
    last->union_ = UnionTail{p->union_->all, std::move(part)};
    // last moves to the part just attached, which has no tail yet, so the next round hangs its
    // part there and the order of the chain is kept.
    last = &*last->union_->next;
  }
}

Query& Query::operator=(const Query& o) {
  // As for Expr, the full copy exists before the old value goes, so o may be one of the later
  // parts of this very query.
  if (this != &o) *this = Query(o);
  return *this;
}

// A UNION chain is taken apart from the front, as the Expr destructor does with left sides: the
// first tail is taken out, and each part then gives up its own tail before it is destroyed.
// Destroying a part therefore finds an empty box or no union at all and returns at once, so the
// stack does not grow with the number of parts.
Query::~Query() {
  if (!union_ || union_->next.empty()) return;
  std::unique_ptr<Query> part = union_->next.take();
  while (part) {
    std::unique_ptr<Query> after;
    if (part->union_ && !part->union_->next.empty()) after = part->union_->next.take();
    // The assignment destroys the old part, whose tail is by now held in after; a null after ends
    // the loop.
    part = std::move(after);
  }
}

EngineError query_depth_error() { return EngineError::parse("query nested too deeply"); }

}  // namespace qdb
