/*
 * Turns a parsed query into rows of operator text without running it. explain_query follows the
 * linked UNION parts and asks describe_match_plan for the lines of each clause. A MATCH hands its
 * patterns one by one to describe_pattern, which calls the anchor planners with an empty row, so
 * the text shows what can be chosen before any variable is bound.
 */
#include "query/exec/explain.h"

#include "query/exec/anchors.h"
#include "query/exec/expr_analysis.h"

namespace qdb::exec {
namespace {

void describe_pattern(const TxView& view, const char* header, const Pattern& p, const Expr* where,
                      std::vector<std::string>& out) {
  const Row empty;
  // A relationship index seek is tried first; when one is found, the node anchor is not considered
  // at all.
  if (std::optional<RelAnchor> ra = plan_rel_index_anchor(view, p, nullptr, empty, where)) {
    const std::string* type = view.rel_type_name(ra->type);
    const std::string* key = view.prop_key_name(ra->key);
    out.push_back(fmt::format("{}: RelationshipIndexSeek(:{} .{})", header, type ? *type : "?", key ? *key : "?"));
    // The seek itself accounts for one step, so counting starts at 1: a pattern of three steps
    // gets two Expand lines.
    for (std::size_t i = 1; i < p.steps.size(); ++i) out.emplace_back("  Expand(All)");
    return;
  }
  const AnchorChoice choice = choose_pattern_anchor(view, p, empty, where, nullptr);
  // A reversed choice starts at the far end, the node of the last step, and so relies on the
  // pattern having at least one step.
  const NodePattern& anchor = choice.reverse ? p.steps.back().second : p.start;
  const NodeAccess access = plan_anchor_node_in(view, anchor, where, p);
  out.push_back(fmt::format("{}: {}", header, seek_operator_text(view, access)));
  for (const auto& [rel, node] : p.steps) {
    // Quantified is tested before length, so a step with both is shown as Repeat.
    const char* op = rel.quantified ? "Repeat(QuantifiedPath)" : rel.length ? "VarLengthExpand" : "Expand(All)";
    out.push_back(fmt::format("  {}", op));
  }
}

}  // namespace

std::vector<std::string> describe_match_plan(const TxView& view, const Clause& clause) {
  std::vector<std::string> out;
  if (const auto* m = std::get_if<Clause::Match>(&clause.v)) {
    const char* header = m->optional ? "OptionalMatch" : "Match";
    // Every pattern gets the whole WHERE, or a null pointer when the clause has none.
    for (const Pattern& p : m->patterns) describe_pattern(view, header, p, m->where_ ? &**m->where_ : nullptr, out);
    return out;
  }
  if (clause.is<Clause::Create>()) return {"Create"};
  if (clause.is<Clause::Merge>()) return {"Merge"};
  if (clause.is<Clause::Set>()) return {"SetProperties"};
  if (clause.is<Clause::Remove>()) return {"Remove"};
  if (const auto* d = std::get_if<Clause::Delete>(&clause.v)) return {d->detach ? "DetachDelete" : "Delete"};
  if (const auto* r = std::get_if<Clause::Return>(&clause.v)) {
    const bool agg = std::ranges::any_of(r->projection.items, [](const ReturnItem& i) { return expr_has_aggregate(i.expr); });
    if (agg) return {"EagerAggregation", "ProduceResults"};
    return {"ProduceResults"};
  }
  if (clause.is<Clause::With>()) return {"With (eager projection)"};
  if (clause.is<Clause::Unwind>()) return {"Unwind"};
  if (clause.is<Clause::LoadCsv>()) return {"LoadCsv"};
  return {debug_string(clause)};
}

QueryOutput explain_query(const TxView& view, const Query& query) {
  QueryOutput out;
  out.columns = {"operator"};
  for (const Query* p = &query; p != nullptr; p = p->union_ ? &*p->union_->next : nullptr) {
    for (const Clause& c : p->clauses) {
      for (std::string& line : describe_match_plan(view, c)) out.rows.push_back({Value::string(line)});
    }
    // Added only when another part follows, so three parts give two union rows.
    if (p->union_) out.rows.push_back({Value::string(p->union_->all ? "Union (all)" : "Union")});
  }
  return out;
}

}  // namespace qdb::exec
