/*
 * Collects into a Requirements the privilege bits a statement needs and the names of the
 * procedures it calls. Walker descends the parsed tree through two pairs of functions, clause with
 * clause_variant and expr with expr_variant, and each construct ORs its own bits on top of what
 * its children add. A CALL goes through procedure_registration, which tries exact names, then the
 * gds.* mode rule, then more exact names, and ends in a wide default. The names gathered on the
 * way let reruns_unseen judge the statement later without the tree. Lookups compare bytes, so
 * names must be lower-cased before they get here.
 */
#include "query/procedures/procedure_requirements.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "query/sql/sql_block.h"
#include "query/sql/sql_block_check.h"
#include "util/ascii.h"

namespace qdb {
namespace {

using namespace privilege_bit;

// Turns privilege numbers into a mask with one bit for each number. Numbers must stay below 32,
// the width of the mask. Traverse (1) and read (2) give 0b110, which is 6, and adding write (3)
// gives 14.
constexpr std::uint32_t bits(std::initializer_list<std::uint8_t> ps) {
  std::uint32_t b = 0;
  for (std::uint8_t p : ps) b |= std::uint32_t{1} << p;
  return b;
}

constexpr std::uint32_t kTR = bits({kTraverse, kRead});
constexpr std::uint32_t kTRW = bits({kTraverse, kRead, kWrite});
constexpr std::uint32_t kExport = bits({kExecuteAdmin, kLoad, kTraverse, kRead});
constexpr std::uint32_t kStream = bits({kExecuteAdmin, kTraverse, kRead});
constexpr std::uint32_t kImport = bits({kExecuteAdmin, kLoad, kWrite});
// Nine privileges, used by a few listed names and by procedure_registration as its answer for a
// name that no rule knows.
constexpr std::uint32_t kBroad = bits({kExecuteAdmin, kLoad, kTraverse, kRead, kWrite, kCreateIndex, kDropIndex,
                                       kCreateConstraint, kDropConstraint});

// A procedure's registration: its name, the privileges it needs, and
// whether running it again is seen by anyone.
struct NamedSet {
  // Matched byte for byte against a lower-cased name, so an entry with a capital letter would
  // never be found.
  std::string_view name;
  std::uint32_t set;
  // An entry that leaves this out counts as Seen, so only procedures that may be repeated have to
  // say so.
  Rerun rerun = Rerun::Seen;
};

// The exact names that decide before the gds.* algorithm rule.
constexpr std::array kFirstNames = {
    NamedSet{"qdb.dump", kExport},
    // Hands out a chunk of a dump file as it stands: read again, the same
    // bytes, and the peer keeps its own offsets.
    NamedSet{"qdb.dumpchunk", kExport, Rerun::Unseen},
    NamedSet{"qdb.dumpdelete", kExport},
    NamedSet{"qdb.dumptobackup", kExport},
    // Notes the follower's position, which the source keeps for the peer.
    NamedSet{"qdb.replication.read", kExport},
    NamedSet{"qdb.replication.release", kExport},
    NamedSet{"qdb.replication.snapshot", kExport},
    NamedSet{"qdb.replication.followers", kExport},
    // In a run that may give way, each attempt stages its file and only the
    // answering one's is published (see AttemptKeep).
    NamedSet{"apoc.export.json.all", kExport, Rerun::Unseen},
    NamedSet{"apoc.export.cypher.all", kExport, Rerun::Unseen},
    NamedSet{"sql.page", bits({kRead}), Rerun::Unseen},
    NamedSet{"sql.query", bits({kRead}), Rerun::Unseen},
    NamedSet{"sql.explain", bits({kRead}), Rerun::Unseen},
    NamedSet{"sql.types", bits({kShowConstraint}), Rerun::Unseen},
    NamedSet{"db.constraints", bits({kShowConstraint}), Rerun::Unseen},
    NamedSet{"db.indexes", bits({kShowIndex}), Rerun::Unseen},
    NamedSet{"db.awaitindex", bits({kShowIndex}), Rerun::Unseen},
    NamedSet{"db.awaitindexes", bits({kShowIndex}), Rerun::Unseen},
    NamedSet{"qdb.compact", bits({kExecuteAdmin})},
    NamedSet{"qdb.checkpoint", bits({kExecuteAdmin})},
    NamedSet{"qdb.compactstrings", bits({kExecuteAdmin})},
    // A file is read again unseen; a remote body is fetched once per
    // statement and kept, as LOAD CSV's.
    NamedSet{"apoc.load.json", bits({kLoad}), Rerun::Unseen},
    NamedSet{"qdb.stream.read", kStream, Rerun::Unseen},
    NamedSet{"qdb.stream.status", kStream, Rerun::Unseen},
    NamedSet{"qdb.stream.current", kStream, Rerun::Unseen},
    NamedSet{"qdb.stream.earliest", kStream, Rerun::Unseen},
    NamedSet{"qdb.astar", kTR, Rerun::Unseen},
    NamedSet{"qdb.degree", kTR, Rerun::Unseen},
    NamedSet{"qdb.dijkstra", kTR, Rerun::Unseen},
    NamedSet{"qdb.pagerank", kTR, Rerun::Unseen},
    NamedSet{"qdb.stringstats", kTR, Rerun::Unseen},
    NamedSet{"gds.graph.list", kTR, Rerun::Unseen},
    NamedSet{"gds.graph.exists", kTR, Rerun::Unseen},
    NamedSet{"gds.graph.project.estimate", kTR, Rerun::Unseen},
    NamedSet{"gds.graph.nodeproperty.stream", kTR, Rerun::Unseen},
    NamedSet{"db.index.geo.nearest", kTR, Rerun::Unseen},
    NamedSet{"db.index.geo.withindistance", kTR, Rerun::Unseen},
    NamedSet{"db.index.spatial.intersects", kTR, Rerun::Unseen},
    NamedSet{"gds.graph.drop", kTRW},
    NamedSet{"gds.graph.project", kTRW},
    NamedSet{"gds.graph.nodeproperties.write", kTRW},
};

// The exact names after the gds.* algorithm rule.
constexpr std::array kLaterNames = {
    NamedSet{"db.labels", kTR, Rerun::Unseen},
    NamedSet{"db.propertykeys", kTR, Rerun::Unseen},
    NamedSet{"db.relationshiptypes", kTR, Rerun::Unseen},
    NamedSet{"db.schema.visualization", kTR, Rerun::Unseen},
    NamedSet{"apoc.meta.data", kTR, Rerun::Unseen},
    NamedSet{"apoc.meta.stats", kTR, Rerun::Unseen},
    NamedSet{"apoc.meta.schema", kTR, Rerun::Unseen},
    NamedSet{"apoc.path.expand", kTR, Rerun::Unseen},
    NamedSet{"apoc.path.expandconfig", kTR, Rerun::Unseen},
    NamedSet{"apoc.path.subgraphall", kTR, Rerun::Unseen},
    NamedSet{"apoc.path.subgraphnodes", kTR, Rerun::Unseen},
    NamedSet{"apoc.path.spanningtree", kTR, Rerun::Unseen},
    NamedSet{"db.index.vector.querynodes", kTR, Rerun::Unseen},
    NamedSet{"db.index.fulltext.querynodes", kTR, Rerun::Unseen},
    NamedSet{"db.index.vector.queryrelationships", kTR, Rerun::Unseen},
    NamedSet{"db.index.fulltext.queryrelationships", kTR, Rerun::Unseen},
    NamedSet{"apoc.merge.node", kTRW},
    NamedSet{"apoc.create.node", kTRW},
    NamedSet{"apoc.merge.relationship", kTRW},
    NamedSet{"apoc.create.relationship", kTRW},
    NamedSet{"apoc.refactor.mergenodes", kTRW},
    NamedSet{"qdb.storage", kBroad, Rerun::Unseen},
    // A listing of the running statements.
    NamedSet{"dbms.listqueries", kBroad, Rerun::Unseen},
    NamedSet{"dbms.queryjmx", kBroad, Rerun::Unseen},
    NamedSet{"qdb.neo4j.import", kImport},
    NamedSet{"apoc.import.json", kImport},
};

// Algorithm names without their mode: gds_procedure_mode cuts off the last part before it looks
// here. "gds.schedule.solve" is listed besides "gds.schedule" so that a name like
// "gds.schedule.solve.write" is known as well. The array size must equal the number of entries,
// since a larger one would pad the table with empty names and ".stream" would then pass for a
// known algorithm.
constexpr std::array<std::string_view, 20> kGdsAlgorithms = {
    "gds.knn",
    "gds.scc",
    "gds.wcc",
    "gds.degree",
    "gds.fastrp",
    "gds.leiden",
    "gds.louvain",
    "gds.pagerank",
    "gds.schedule",
    "gds.betweenness",
    "gds.trianglecount",
    "gds.nodesimilarity",
    "gds.schedule.solve",
    "gds.labelpropagation",
    "gds.shortestpath.yens",
    "gds.shortestpath.astar",
    "gds.shortestpath.dijkstra",
    "gds.shortestpath.hourglass",
    "gds.allshortestpaths.dijkstra",
    "gds.localclusteringcoefficient",
};

// Linear search in which the first match wins. The pointer leads into a constexpr table of static
// storage, so it stays valid after the call; null means the name is not listed.
const NamedSet* find_named(std::span<const NamedSet> table, std::string_view name) {
  for (const NamedSet& n : table) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

// Expects a lower-cased name, as the Call branch of the walker passes it.
std::uint32_t procedure_set(std::string_view name) { return procedure_registration(name).privileges; }

// Recursive visitor whose only state is the Requirements it adds to. It never clears a bit or a
// name, so the order of visits does not change the result. Recursion depth follows the nesting of
// the statement.
class Walker {
 public:
  explicit Walker(Requirements& out) : out_(out) {}

  void query(const Query& q) {
    // The parts of a UNION are followed in a loop instead of by recursion, so a long chain of
    // parts does not deepen the stack.
    for (const Query* part = &q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
      for (const Clause& c : part->clauses) clause(c);
    }
  }

  void expr(const Expr& e) {
    // The generic lambda makes the compiler pick expr_variant for the type held, and its if
    // constexpr chain then keeps just the matching branch.
    std::visit([&](const auto& v) { expr_variant(v); }, e.v);
  }

  void clause(const Clause& c) {
    std::visit([&](const auto& v) { clause_variant(v); }, c.v);
  }

 private:
  void add_set(std::uint32_t set) { out_.privileges |= set; }
  // An absent expression adds nothing, so callers pass optional parts without testing them first.
  void opt(const OptExpr& e) {
    if (e) expr(**e);
  }
  void props(const PropList& ps) {
    // Keys are plain names; only the values can hold calls or subqueries.
    for (const auto& [key, value] : ps) expr(*value);
  }
  void node(const NodePattern& n) {
    props(n.props);
    opt(n.where_);
  }
  // Visits the start node, then for each step the relationship followed by the node it leads to.
  // For (a)-[r]->(b) that is a, r, b.
  void pattern(const Pattern& p) {
    node(p.start);
    for (const auto& [rel, next] : p.steps) {
      props(rel.props);
      opt(rel.where_);
      // A quantified relationship carries a whole inner pattern with its own WHERE, which can need
      // privileges just as the outer one can.
      if (rel.quantified) {
        pattern((*rel.quantified)->pattern);
        opt((*rel.quantified)->where_);
      }
      node(next);
    }
  }
  void projection(const Projection& p) {
    for (const ReturnItem& i : p.items) expr(i.expr);
    for (const OrderKey& k : p.order_by) expr(k.expr);
    opt(p.skip);
    opt(p.limit);
  }
  void set_items(const std::vector<SetItem>& items) {
    for (const SetItem& item : items) {
      std::visit(
          [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // A Slot has two expressions, the index and the new value. Labels has none, and any
            // other kind must have a `value` member or this does not compile.
            if constexpr (std::is_same_v<S, SetItem::Slot>) {
              expr(s.index);
              expr(s.value);
            } else if constexpr (!std::is_same_v<S, SetItem::Labels>) {
              expr(s.value);
            }
          },
          item.v);
    }
  }
  void table_def(const TableDef& def) {
    for (const ColumnDef& c : def.columns) opt(c.default_);
  }
  // Adding a column and setting a default are the two actions walked, for the default expression
  // they may carry; any other action passes through without adding anything here.
  void alter_actions(const std::vector<AlterAction>& actions) {
    for (const AlterAction& a : actions) {
      if (const auto* add = std::get_if<AlterAction::AddColumn>(&a.v)) opt(add->column.default_);
      if (const auto* d = std::get_if<AlterAction::SetDefault>(&a.v)) opt(d->default_);
    }
  }

  // ---- expressions ----
  template <class T>
  void expr_variant(const T& v) {
    using E = Expr;
    if constexpr (std::is_same_v<T, E::Property>) {
      // Goes straight to the base under the bottom link of the chain, so a long property chain
      // costs one level of recursion here instead of one for each link.
      expr(*chain_bottom(v).base);
    } else if constexpr (std::is_same_v<T, E::Binary>) {
      const BinaryChain chain(v);
      // The operands of a chain are walked in a loop, which keeps a long row of them from
      // recursing once per operator.
      for (std::size_t i = 0; i < chain.operands(); ++i) expr(chain.operand(i));
    } else if constexpr (std::is_same_v<T, E::StringPred>) {
      expr(*v.lhs);
      expr(*v.rhs);
    } else if constexpr (std::is_same_v<T, E::Not> || std::is_same_v<T, E::Unary>) {
      expr(*v.operand);
    } else if constexpr (std::is_same_v<T, E::IsNull>) {
      expr(*chain_bottom(v).expr);
    } else if constexpr (std::is_same_v<T, E::HasLabels>) {
      expr(*v.expr);
    } else if constexpr (std::is_same_v<T, E::In>) {
      expr(*v.item);
      expr(*v.list);
    } else if constexpr (std::is_same_v<T, E::List>) {
      for (const Expr& i : v.items) expr(i);
    } else if constexpr (std::is_same_v<T, E::Map>) {
      props(v.entries);
    } else if constexpr (std::is_same_v<T, E::Index>) {
      expr(*v.base);
      expr(*v.index);
    } else if constexpr (std::is_same_v<T, E::Slice>) {
      expr(*v.base);
      opt(v.lo);
      opt(v.hi);
    } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
      for (const Expr& a : v.args) expr(a);
      // Function names may be written in any case, so the comparison is made on a lower-cased
      // copy. Other functions need only what their arguments need; these two add traverse and read
      // by themselves.
      const std::string name = ascii_lower(v.name);
      if (name == "gds.util.asnode" || name == "gds.util.asnodes") add_set(kTR);
    } else if constexpr (std::is_same_v<T, E::Exists> || std::is_same_v<T, E::CountSubquery>) {
      pattern(*v.pattern);
      opt(v.where_);
      // Needed for the pattern itself, even if no expression inside it asks for anything.
      add_set(kTR);
    } else if constexpr (std::is_same_v<T, E::Subquery>) {
      query(*v.query);
      // Added whatever the inner query holds, unlike the CallSubquery clause, which needs no more
      // than its inner clauses do.
      add_set(kTR);
    } else if constexpr (std::is_same_v<T, E::Sql>) {
      // The block is not walked: as an expression it counts as a read. The CallSql clause, by
      // contrast, also tests whether its block changes a table.
      out_.add(kRead);
    } else if constexpr (std::is_same_v<T, E::TableDef>) {
      table_def(*v.def);
    } else if constexpr (std::is_same_v<T, E::Case>) {
      opt(v.operand);
      for (const auto& [when, then] : v.branches) {
        expr(*when);
        expr(*then);
      }
      opt(v.else_);
    } else if constexpr (std::is_same_v<T, E::ListComprehension>) {
      expr(*v.list);
      opt(v.filter);
      opt(v.map);
    } else if constexpr (std::is_same_v<T, E::PatternComprehension>) {
      pattern(*v.pattern);
      opt(v.filter);
      expr(*v.map);
      add_set(kTR);
    } else if constexpr (std::is_same_v<T, E::Reduce>) {
      expr(*v.init);
      expr(*v.list);
      expr(*v.body);
    } else if constexpr (std::is_same_v<T, E::MapProjection>) {
      expr(*v.base);
      for (const MapProjectionItem& item : v.items) {
        // Of the items of a map projection only a Literal holds an expression; the other kinds are
        // passed over.
        if (const auto* lit = std::get_if<MapProjectionItem::Literal>(&item.v)) expr(*lit->value);
      }
    } else if constexpr (std::is_same_v<T, E::ListPredicate>) {
      expr(*v.list);
      expr(*v.pred);
    }
    // Literal, Param, Variable, TableOfType and CountStar hold nothing to walk.
  }

  // ---- clauses ----
  template <class T>
  void clause_variant(const T& v) {
    using C = Clause;
    if constexpr (std::is_same_v<T, C::Match>) {
      for (const Pattern& p : v.patterns) pattern(p);
      opt(v.where_);
      add_set(kTR);
    } else if constexpr (std::is_same_v<T, C::Create>) {
      for (const Pattern& p : v.patterns) pattern(p);
      // CREATE asks for write alone. A statement such as MATCH (a) CREATE (b) still ends up with
      // traverse, read and write, because the bits of its clauses are ORed together.
      out_.add(kWrite);
    } else if constexpr (std::is_same_v<T, C::Merge>) {
      pattern(*v.pattern);
      set_items(v.on_create);
      set_items(v.on_match);
      // MERGE both looks for the pattern and may create it, hence reading and writing bits
      // together.
      add_set(kTRW);
    } else if constexpr (std::is_same_v<T, C::Set>) {
      set_items(v.items);
      out_.add(kWrite);
    } else if constexpr (std::is_same_v<T, C::Remove> || std::is_same_v<T, C::Delete>) {
      out_.add(kWrite);
    } else if constexpr (std::is_same_v<T, C::Return>) {
      projection(v.projection);
    } else if constexpr (std::is_same_v<T, C::With>) {
      projection(v.projection);
      opt(v.where_);
    } else if constexpr (std::is_same_v<T, C::Unwind>) {
      expr(v.expr);
    } else if constexpr (std::is_same_v<T, C::Foreach>) {
      expr(v.list);
      // FOREACH needs nothing for itself; its body clauses go through the same dispatch as
      // top-level ones, so a SET inside adds write.
      for (const Clause& c : v.body) clause(c);
    } else if constexpr (std::is_same_v<T, C::LoadCsv>) {
      expr(v.from);
      out_.add(kLoad);
    } else if constexpr (std::is_same_v<T, C::Search>) {
      expr(v.query);
      add_set(kTR);
    } else if constexpr (std::is_same_v<T, C::Call>) {
      for (const Expr& a : v.args) expr(a);
      opt(v.where_);
      std::string name = ascii_lower(v.name);
      // The lookup has to come before the next line, which moves the name away. For CALL
      // apoc.Create.Node this adds traverse, read and write, and "apoc.create.node" is recorded,
      // the form in which reruns_unseen looks it up again.
      add_set(procedure_set(name));
      out_.procedures.insert(std::move(name));
    } else if constexpr (std::is_same_v<T, C::CallSubquery>) {
      query(*v.query);
    } else if constexpr (std::is_same_v<T, C::CallInTransactions>) {
      query(*v.query);
      expr(v.batch_size);
      // Two levels of optional: the setting may be absent, or present without an expression.
      if (v.concurrency) opt(*v.concurrency);
    } else if constexpr (std::is_same_v<T, C::CallSql>) {
      out_.add(kRead);
      // The same test that makes the statement a write.
      if (sql_block_changes_table(*v.block)) out_.add(kWrite);
    } else if constexpr (std::is_same_v<T, C::AlterTable>) {
      alter_actions(v.actions);
      add_set(kTRW);
    } else if constexpr (std::is_same_v<T, C::CreateTableType>) {
      table_def(v.def);
      out_.add(kTableTypeManagement);
    } else if constexpr (std::is_same_v<T, C::AlterTableType>) {
      alter_actions(v.actions);
      out_.add(kTableTypeManagement);
    } else if constexpr (std::is_same_v<T, C::DropTableType>) {
      out_.add(kTableTypeManagement);
    } else if constexpr (std::is_same_v<T, C::ShowConstraints> || std::is_same_v<T, C::ShowTableTypes>) {
      out_.add(kShowConstraint);
    } else if constexpr (std::is_same_v<T, C::ShowIndexes> || std::is_same_v<T, C::ShowFulltextIndexes> ||
                         std::is_same_v<T, C::ShowVectorIndexes> || std::is_same_v<T, C::ShowPointIndexes> ||
                         std::is_same_v<T, C::ShowSpatialIndexes>) {
      out_.add(kShowIndex);
    } else if constexpr (std::is_same_v<T, C::CreateIndex> || std::is_same_v<T, C::CreateRangeIndex> ||
                         std::is_same_v<T, C::CreateCompositeIndex> ||
                         std::is_same_v<T, C::CreateCompositeRangeIndex> ||
                         std::is_same_v<T, C::CreateElementIndex> || std::is_same_v<T, C::CreateRelIndex> ||
                         std::is_same_v<T, C::CreateFulltextIndex> || std::is_same_v<T, C::CreateVectorIndex> ||
                         std::is_same_v<T, C::CreatePointIndex> || std::is_same_v<T, C::CreateSpatialIndex>) {
      out_.add(kCreateIndex);
    } else if constexpr (std::is_same_v<T, C::DropIndex> || std::is_same_v<T, C::DropRangeIndex> ||
                         std::is_same_v<T, C::DropCompositeIndex> || std::is_same_v<T, C::DropCompositeRangeIndex> ||
                         std::is_same_v<T, C::DropElementIndex> || std::is_same_v<T, C::DropRelIndex> ||
                         std::is_same_v<T, C::DropFulltextIndex> || std::is_same_v<T, C::DropVectorIndex> ||
                         std::is_same_v<T, C::DropPointIndex> || std::is_same_v<T, C::DropSpatialIndex>) {
      out_.add(kDropIndex);
    } else if constexpr (std::is_same_v<T, C::CreateConstraint> ||
                         std::is_same_v<T, C::CreateGroupUniqueConstraint> ||
                         std::is_same_v<T, C::CreateElementUniqueConstraint> ||
                         std::is_same_v<T, C::CreatePropertyTypeConstraint> ||
                         std::is_same_v<T, C::CreateExistenceConstraint> ||
                         std::is_same_v<T, C::CreateNodeKeyConstraint>) {
      out_.add(kCreateConstraint);
    } else {
      // This last branch takes the constraint drops and nothing else. A clause kind added to the
      // AST without a branch above fails to compile here, so it cannot pass without requirements.
      // expr_variant has no such check: an expression kind it does not list compiles and adds
      // nothing.
      static_assert(std::is_same_v<T, C::DropConstraint> || std::is_same_v<T, C::DropGroupUniqueConstraint> ||
                        std::is_same_v<T, C::DropElementUniqueConstraint> ||
                        std::is_same_v<T, C::DropPropertyTypeConstraint> ||
                        std::is_same_v<T, C::DropExistenceConstraint> || std::is_same_v<T, C::DropNodeKeyConstraint>,
                    "a clause kind without requirements");
      out_.add(kDropConstraint);
    }
  }

  // The caller's object, which must outlive the walker. It may already hold bits and names from
  // earlier clauses.
  Requirements& out_;
};

}  // namespace

// A union of both sides: shared bits and names count once, and the order of merging does not
// matter.
void Requirements::merge(const Requirements& other) {
  privileges |= other.privileges;
  procedures.insert(other.procedures.begin(), other.procedures.end());
}

// The first rule that matches decides. "gds.pagerank.write" is in no table, so the mode rule
// answers with traverse, read and write, Seen.
ProcedureRegistration procedure_registration(std::string_view name) {
  if (const NamedSet* n = find_named(kFirstNames, name)) return {n->set, n->rerun};
  switch (gds_procedure_mode(name)) {
    // An algorithm that streams or sums up its results writes nothing.
    case GdsMode::Read: return {kTR, Rerun::Unseen};
    case GdsMode::Write: return {kTRW, Rerun::Seen};
    // Not an algorithm in a known mode, so the later rules get their turn.
    case GdsMode::Neither: break;
  }
  if (const NamedSet* n = find_named(kLaterNames, name)) return {n->set, n->rerun};
  // The estimate of an algorithm in one of its modes (gds.pageRank.write.
  // estimate) sizes the run and writes nothing.
  if (constexpr std::string_view kEstimate = ".estimate"; name.ends_with(kEstimate)) {
    // Reached by names such as "gds.pagerank.write.estimate": the mode rule sees the algorithm
    // "gds.pagerank.write", which it does not know. Without the suffix the name is a known write,
    // so the estimate needs traverse and read only. "gds.pagerank.estimate" never gets here, as
    // estimate is a mode of its own.
    if (gds_procedure_mode(name.substr(0, name.size() - kEstimate.size())) != GdsMode::Neither) {
      return {kTR, Rerun::Unseen};
    }
  }
  // No rule knows the name, so it gets the widest set and counts as Seen.
  return {kBroad, Rerun::Seen};
}

// Looks at procedure names only. A statement that calls none gives true even if its clauses write,
// so the answer says nothing about CREATE or SET.
bool reruns_unseen(const Requirements& requirements) {
  for (const std::string& name : requirements.procedures) {
    if (procedure_registration(name).rerun != Rerun::Unseen) return false;
  }
  return true;
}

// Adds to `out` without resetting it, so calling this for one clause after another gathers the
// whole statement.
void statement_procedure_requirements(Requirements& out, const Clause& clause) { Walker(out).clause(clause); }

void statement_requirements_walk(Requirements& out, const Expr& expr) { Walker(out).expr(expr); }

// Splits the name at its last dot into algorithm and mode. "gds.shortestpath.dijkstra.stream"
// becomes "gds.shortestpath.dijkstra" and "stream", which is Read. An unknown algorithm or mode
// gives Neither.
GdsMode gds_procedure_mode(std::string_view name) {
  // Owns the text that `algorithm` and `mode` view into, so it must not change once they are
  // taken.
  std::string aliased(name);
  if (name.starts_with("qdb.shortestpath.hourglass.")) {
    // 27 is the length of the prefix just tested, as 13 is below; a changed prefix needs a changed
    // number.
    aliased = "gds.shortestpath.hourglass." + std::string(name.substr(27));
  } else if (name.starts_with("qdb.schedule.")) {
    aliased = "gds.schedule." + std::string(name.substr(13));
  }
  const std::size_t dot = aliased.rfind('.');
  // Without a dot there is no mode to split off.
  if (dot == std::string::npos) return GdsMode::Neither;
  const std::string_view algorithm = std::string_view(aliased).substr(0, dot);
  const std::string_view mode = std::string_view(aliased).substr(dot + 1);
  bool known = false;
  for (std::string_view a : kGdsAlgorithms) known = known || a == algorithm;
  if (!known) return GdsMode::Neither;
  if (mode == "stream" || mode == "stats" || mode == "estimate") return GdsMode::Read;
  if (mode == "write" || mode == "mutate") return GdsMode::Write;
  // These two modes belong to gds.schedule alone. "qdb.schedule.solve" is rewritten to
  // "gds.schedule.solve" and is Read here, while "gds.pagerank.solve" is Neither and falls to the
  // wide default.
  if ((mode == "audit" || mode == "solve") && algorithm == "gds.schedule") return GdsMode::Read;
  return GdsMode::Neither;
}

}  // namespace qdb
