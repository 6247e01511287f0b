#include "query/exec/batched/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <span>
#include <string>
#include <type_traits>

#include "util/ascii.h"

#include "db/database.h"
#include "index/hash_index.h"
#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/clauses.h"
#include "query/exec/evaluate.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/match.h"
#include "query/exec/updates.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement_kind.h"
#include "query/profile/query_profile.h"

namespace qdb::exec {
namespace {

// Whether a value holds no table, whose rows a function could read from the
// store. Looked at up to a bound; past it the value counts as holding one.
bool holds_no_table(const Value& root) {
  constexpr std::size_t kLooked = 256;
  // Depth first on the call stack, whose depth the bound bounds too: a row
  // is looked at for every row of a batch, and a stack of its own would be
  // allocated each time.
  std::size_t looked = 0;
  const auto none_in = [&](const auto& self, const Value& v) -> bool {
    if (++looked > kLooked || v.is(Value::Kind::Table)) return false;
    if (v.is(Value::Kind::List)) {
      return std::ranges::all_of(v.as_list(), [&](const Value& item) { return self(self, item); });
    }
    if (v.is(Value::Kind::Map)) {
      return std::ranges::all_of(v.as_map(), [&](const auto& entry) {
        const auto& [key, item] = entry;
        return self(self, item);
      });
    }
    return true;
  };
  return none_in(none_in, root);
}

bool node_pattern_plain(const NodePattern& n) {
  if (n.where_ && !expr_reads_no_patterns(**n.where_)) return false;
  return std::ranges::all_of(n.props, [](const auto& kv) { return expr_reads_no_patterns(*kv.second); });
}

// A leading WITH the head may hold: no ordering or paging, whose evaluation
// the serial path may fuse with what follows.
bool head_with(const Clause::With& w) {
  const Projection& p = w.projection;
  if (!p.order_by.empty() || p.skip || p.limit) return false;
  if (w.where_ && !expr_reads_no_patterns(**w.where_)) return false;
  return std::ranges::all_of(p.items, [](const ReturnItem& i) { return expr_reads_no_patterns(i.expr); });
}

// A MATCH of single node patterns; their variables join `bound`. Not an
// OPTIONAL one: a CREATE given a null end makes a new node.
bool head_match(const Clause::Match& m, std::set<std::string>& bound) {
  if (m.optional || (m.where_ && !expr_reads_no_patterns(**m.where_))) return false;
  for (const Pattern& p : m.patterns) {
    if (!p.steps.empty() || p.shortest || !node_pattern_plain(p.start)) return false;
  }
  for (const Pattern& p : m.patterns) {
    if (p.start.var) bound.insert(*p.start.var);
  }
  return true;
}

// A node of a CREATE that only names a node the head matched.
bool names_bound_node(const NodePattern& n, const std::set<std::string>& bound) {
  return n.var && bound.contains(*n.var) && n.labels.empty() && n.props.empty() && !n.where_;
}

bool creates_only_relationships(const Clause::Create& c, const std::set<std::string>& bound) {
  for (const Pattern& p : c.patterns) {
    if (p.steps.empty() || !names_bound_node(p.start, bound)) return false;
    for (const auto& step : p.steps) {
      if (!names_bound_node(step.second, bound)) return false;
    }
  }
  return true;
}

// The keyed form of a head (its clauses before the final RETURN *), or
// none: one or more pass-through WITHs, then MATCHes whose patterns are
// each `(v:L {k: value})` with a new variable, and values that read none
// of the patterns' variables.
bool keyed_head(std::span<const Clause> clauses, std::vector<std::string>& passed,
                std::vector<ReadAhead::KeyedNode>& keyed) {
  const std::optional<std::size_t> after = passed_by_withs(clauses, passed);
  if (!after) return false;
  std::size_t i = *after;
  std::set<std::string> taken(passed.begin(), passed.end());
  for (; i < clauses.size(); ++i) {
    const auto* m = std::get_if<Clause::Match>(&clauses[i].v);
    if (m == nullptr || m->optional || m->where_) return false;
    for (const Pattern& p : m->patterns) {
      const NodePattern& n = p.start;
      if (!p.steps.empty() || p.shortest || p.path_var || !n.var || n.where_ || n.labels.size() != 1 ||
          n.props.size() != 1 || !taken.insert(*n.var).second) {
        return false;
      }
      keyed.push_back(ReadAhead::KeyedNode{*n.var, n.labels[0], n.props[0].first, &*n.props[0].second});
    }
  }
  for (const ReadAhead::KeyedNode& k : keyed) {
    for (const ReadAhead::KeyedNode& other : keyed) {
      if (expr_mentions_variable(*k.value, other.var)) return false;
    }
  }
  return !keyed.empty();
}

constexpr std::size_t kRowsPerChunk = 256;
constexpr std::size_t kRowsPerWindowThread = 2048;
}  // namespace

std::optional<std::size_t> passed_by_withs(std::span<const Clause> clauses, std::vector<std::string>& passed) {
  std::size_t i = 0;
  for (; i < clauses.size() && clauses[i].is<Clause::With>(); ++i) {
    const auto& w = clauses[i].as<Clause::With>();
    const Projection& p = w.projection;
    if (w.where_ || p.distinct || p.star || !p.order_by.empty() || p.skip || p.limit) return std::nullopt;
    std::vector<std::string> names;
    for (const ReturnItem& item : p.items) {
      const auto* v = std::get_if<Expr::Variable>(&item.expr.v);
      if (v == nullptr || (item.alias && *item.alias != v->name)) return std::nullopt;
      // A later WITH passes on only what the one before it did.
      if (i > 0 && std::ranges::find(passed, v->name) == passed.end()) return std::nullopt;
      names.push_back(v->name);
    }
    passed = std::move(names);
  }
  if (i == 0) return std::nullopt;
  return i;
}

std::optional<Row> passed_row(const std::vector<std::string>& passed, const Row& in) {
  std::vector<std::pair<std::string, RowValue>> pairs;
  pairs.reserve(passed.size());
  for (const std::string& name : passed) {
    const RowValue* c = in.bound_cell(name);
    if (c == nullptr) return std::nullopt;
    pairs.emplace_back(name, *c);
  }
  return Row::from_pairs(std::move(pairs));
}

std::optional<std::size_t> read_ahead_split(const Query& body) {
  if (body.union_) return std::nullopt;
  const auto& cs = body.clauses;
  std::size_t i = 0;
  while (i < cs.size() && cs[i].is<Clause::With>()) {
    if (!head_with(cs[i].as<Clause::With>())) return std::nullopt;
    ++i;
  }
  std::set<std::string> bound;
  const std::size_t first_match = i;
  while (i < cs.size() && cs[i].is<Clause::Match>()) {
    if (!head_match(cs[i].as<Clause::Match>(), bound)) return std::nullopt;
    ++i;
  }
  if (i == first_match || i == cs.size() || !clause_writes(cs[i])) return std::nullopt;
  const std::size_t split = i;
  // The writes come straight after the head, where its variables still name
  // the nodes it matched: past a WITH a bare (a) could make a new node.
  for (; i < cs.size() && clause_writes(cs[i]); ++i) {
    const auto* create = std::get_if<Clause::Create>(&cs[i].v);
    if (create == nullptr || !creates_only_relationships(*create, bound)) return std::nullopt;
  }
  for (; i < cs.size(); ++i) {
    if (clause_writes(cs[i])) return std::nullopt;
  }
  return split;
}

ReadAhead::ReadAhead(const Query& body, std::size_t split) {
  const auto at = body.clauses.begin() + static_cast<std::ptrdiff_t>(split);
  head_.clauses.assign(body.clauses.begin(), at);
  Clause::Return all;
  all.projection.star = true;
  head_.clauses.emplace_back(std::move(all));
  rest_.clauses.assign(at, body.clauses.end());
  const auto* create = rest_.clauses.size() == 1 ? std::get_if<Clause::Create>(&rest_.clauses[0].v) : nullptr;
  together_ = create != nullptr && create->patterns.size() == 1;
  // Only where the rest takes the rows together: its output is then the
  // writes alone, whatever the layout of the rows the head hands it.
  if (together_) {
    // A relationship of a fixed type between two nodes the head bound; no
    // variable for it, nor for the path, which nothing after could read.
    const Pattern& p = create->patterns[0];
    if (p.steps.size() == 1 && !p.path_var && p.start.var && p.steps[0].second.var) {
      const RelPattern& r = p.steps[0].first;
      if (!r.var && r.types.size() == 1 && !r.length && !r.quantified && !r.where_) {
        rel_ = &r;
        const bool left = r.dir == Direction::Left;
        rel_source_ = left ? *p.steps[0].second.var : *p.start.var;
        rel_target_ = left ? *p.start.var : *p.steps[0].second.var;
      }
    }
    const std::span<const Clause> before_return(head_.clauses.data(), head_.clauses.size() - 1);
    if (!keyed_head(before_return, passed_, keyed_)) {
      passed_.clear();
      keyed_.clear();
    }
    // Relationships straight from the keyed ends when their properties
    // read none of the head's nodes.
    if (rel_ != nullptr && !keyed_.empty()) {
      const auto at = [&](const std::string& var) {
        return static_cast<std::size_t>(std::ranges::find(keyed_, var, &KeyedNode::var) - keyed_.begin());
      };
      source_at_ = at(rel_source_);
      target_at_ = at(rel_target_);
      rel_reads_base_only_ = source_at_ < keyed_.size() && target_at_ < keyed_.size();
      for (const auto& [key, expr] : rel_->props) {
        for (const KeyedNode& k : keyed_) {
          if (expr_mentions_variable(*expr, k.var)) rel_reads_base_only_ = false;
        }
      }
      behind_ = rel_reads_base_only_;
      for (const KeyedNode& k : keyed_) behind_ = behind_ && expr_reads_no_patterns(*k.value, true, &behind_params_);
      for (const auto& [key, expr] : rel_->props) behind_ = behind_ && expr_reads_no_patterns(*expr, true, &behind_params_);
      if (!behind_) behind_params_.clear();
    }
  }
}

bool ReadAhead::worth_it(std::size_t batch_rows) {
  // A profiled statement reports its operators as the serial path runs them.
  return batch_rows >= kMinChunkItems && parallel_thread_count() >= 2 && !profiling_active();
}

std::size_t ReadAhead::window_rows() { return parallel_thread_count() * kRowsPerWindowThread; }

// The row the keyed values read: the input row itself when it binds the
// passed names alone (no copy), else those names taken from it.
std::optional<Row> ReadAhead::keyed_base(const Row& in) const {
  std::size_t bound = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (!in.cell(i)) continue;
    if (std::ranges::find(passed_, in.layout()->name(i)) == passed_.end()) return passed_row(passed_, in);
    ++bound;
  }
  if (bound != passed_.size()) return passed_row(passed_, in);
  return std::nullopt;
}

std::optional<Result<bool>> ReadAhead::keyed_ends(const TxView& view, const Params& params, const Row& base,
                                                  const KeyedTokens* tokens, KeyedScratch& s) const {
  // Every value first: a failing one is left to the full match, which
  // reports it as it would.
  s.values.clear();
  for (const KeyedNode& k : keyed_) {
    Result<Value> v = evaluate_expr(view, *k.value, base, params);
    if (!v) return std::nullopt;
    s.values.push_back(std::move(*v));
  }
  const HashIndexSet& index = view.database().hash_indexes();
  // Cleared, not replaced: each list keeps its room for the next row.
  s.found.resize(keyed_.size());
  std::size_t wide = 0;
  for (std::size_t i = 0; i < keyed_.size(); ++i) {
    const Value& value = s.values[i];
    if (value.is_null()) return Result<bool>(false);
    const std::optional<LabelId> label = tokens ? tokens->labels[i] : view.label_id(keyed_[i].label);
    const std::optional<PropKeyId> key = tokens ? tokens->keys[i] : view.prop_key_id(keyed_[i].key);
    // A node matches a value of its own kind and bits, as the matcher
    // compares them; the index's equality is that for integers and texts,
    // other kinds go to the full match.
    if (!value.is(Value::Kind::Int) && !value.is(Value::Kind::String)) return std::nullopt;
    if (!label || !key) return Result<bool>(false);
    Result<bool> indexed = index.hash_seek_into(*label, *key, value, s.found[i]);
    if (!indexed || !*indexed) return std::nullopt;
    if (s.found[i].empty()) return Result<bool>(false);
    if (s.found[i].size() > 1) ++wide;
  }
  // With two patterns of several nodes each, the order of the rows is the
  // planner's: the full match gives it.
  if (wide > 1) return std::nullopt;
  return Result<bool>(true);
}

std::optional<Result<std::vector<Row>>> ReadAhead::keyed_rows(const TxView& view, const Params& params,
                                                              const Row& in) const {
  // A view with a read context shows staged changes the index does not hold.
  if (keyed_.empty() || view.has_read_context()) return std::nullopt;
  const std::optional<Row> copied = keyed_base(in);
  const Row& base = copied ? *copied : in;
  KeyedScratch s;
  std::optional<Result<bool>> ends = keyed_ends(view, params, base, nullptr, s);
  if (!ends) return std::nullopt;
  if (!*ends) return Result<std::vector<Row>>(Unexpected(std::move(ends->error())));
  std::vector<Row> rows;
  if (!**ends) return Result<std::vector<Row>>(std::move(rows));
  const KeyedEnds& found = s.found;
  rows.push_back(copied ? std::move(*copied) : passed_row(passed_, in).value_or(in));
  for (std::size_t i = 0; i < keyed_.size(); ++i) {
    std::vector<Row> next;
    next.reserve(rows.size() * found[i].size());
    for (const Row& r : rows) {
      for (NodeId n : found[i]) {
        Row bound = r;
        bound.bind_str(keyed_[i].var, RowValue::node(n));
        next.push_back(std::move(bound));
      }
    }
    rows = std::move(next);
  }
  return Result<std::vector<Row>>(std::move(rows));
}

Result<PropertyList> ReadAhead::rel_properties(const TxView& view, const Params& params, const Row& row) const {
  // As the rest evaluates them.
  return evaluate_property_entries(view, rel_->props, row, params);
}

std::optional<Result<std::vector<ReadAhead::NewRel>>> ReadAhead::keyed_rels(const TxView& view, const Params& params,
                                                                           const Row& in, const KeyedTokens* tokens,
                                                                           KeyedScratch* scratch) const {
  if (keyed_.empty() || !rel_reads_base_only_ || view.has_read_context()) return std::nullopt;
  const std::optional<Row> copied = keyed_base(in);
  const Row& base = copied ? *copied : in;
  if (tokens != nullptr && !plain_row(base)) return std::nullopt;
  KeyedScratch own;
  KeyedScratch& s = scratch != nullptr ? *scratch : own;
  std::optional<Result<bool>> ends = keyed_ends(view, params, base, tokens, s);
  if (!ends) return std::nullopt;
  if (!*ends) return Result<std::vector<NewRel>>(Unexpected(std::move(ends->error())));
  std::vector<NewRel> rels;
  if (!**ends) return Result<std::vector<NewRel>>(std::move(rels));
  const KeyedEnds& found = s.found;
  // The ends of each row of the head, in its order: the first pattern's
  // nodes outermost.
  std::vector<std::size_t>& at = s.at;
  at.assign(keyed_.size(), 0);
  for (;;) {
    NewRel rel{found[source_at_][at[source_at_]], found[target_at_][at[target_at_]], {}};
    Result<PropertyList> props = rel_properties(view, params, base);
    if (!props) return Result<std::vector<NewRel>>(Unexpected(std::move(props.error())));
    rel.properties = std::move(*props);
    rels.push_back(std::move(rel));
    std::size_t i = keyed_.size();
    while (i > 0 && ++at[i - 1] == found[i - 1].size()) at[--i] = 0;
    if (i == 0) break;
  }
  return Result<std::vector<NewRel>>(std::move(rels));
}

ReadAhead::Slot ReadAhead::match_row(const TxView& view, const Params& params, const Row& in) const {
  Slot slot;
  if (rel_ != nullptr) {
    if (std::optional<Result<std::vector<NewRel>>> rels = keyed_rels(view, params, in)) {
      slot.rels.emplace(std::move(*rels));
      return slot;
    }
  }
  Result<std::vector<Row>> rows = head_rows(view, params, in);
  if (rel_ == nullptr || !rows) {
    slot.rows.emplace(std::move(rows));
    return slot;
  }
  std::vector<NewRel> rels;
  rels.reserve(rows->size());
  for (const Row& r : *rows) {
    const RowValue* source = r.bound_cell(rel_source_);
    const RowValue* target = r.bound_cell(rel_target_);
    if (source == nullptr || target == nullptr || !source->is_node() || !target->is_node()) {
      slot.rows.emplace(std::move(rows));
      return slot;
    }
    Result<PropertyList> props = rel_properties(view, params, r);
    if (!props) {
      slot.rels.emplace(Unexpected(std::move(props.error())));
      return slot;
    }
    rels.push_back(NewRel{source->node_id(), target->node_id(), std::move(*props)});
  }
  slot.rels.emplace(std::move(rels));
  return slot;
}

Result<std::vector<Row>> ReadAhead::head_rows(const TxView& view, const Params& params, const Row& in) const {
  if (std::optional<Result<std::vector<Row>>> keyed = keyed_rows(view, params, in)) return std::move(*keyed);
  std::vector<Row> rows;
  QDB_TRY(execute_clauses(view, head_, params, std::vector<Row>{in}, &rows));
  return rows;
}

std::vector<ReadAhead::Slot> ReadAhead::match_ahead(const TxView& view, const Params& params,
                                                    const std::vector<Row>& input, std::size_t begin,
                                                    std::size_t end) const {
  std::vector<Slot> slots(end - begin);
  const std::size_t n = slots.size();
  std::atomic<std::size_t> held{0};
  const std::size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
  const std::size_t threads = std::min(parallel_thread_count(), chunks);
  const auto run_chunk = [&](std::size_t c) -> Result<> {
    const TxView local = view;  // one view per worker: views cache token names
    // The head's patterns are planned for the chunk's first row, not per row.
    PlanMemoScope plans;
    for (const Clause& c : head_.clauses) {
      if (const auto* m = std::get_if<Clause::Match>(&c.v)) plans.memo().allow(m->patterns, m->where_ ? &**m->where_ : nullptr);
    }
    const std::size_t to = std::min(n, (c + 1) * kRowsPerChunk);
    for (std::size_t i = c * kRowsPerChunk; i < to; ++i) {
      if (held.load(std::memory_order_relaxed) >= kHeldRowBudget) return {};
      slots[i] = match_row(local, params, input[begin + i]);
      const Slot& s = slots[i];
      const bool failed = s.rows ? !s.rows->has_value() : !s.rels->has_value();
      if (!failed) held.fetch_add(s.rows ? (*s.rows)->size() : (*s.rels)->size(), std::memory_order_relaxed);
      // The rows after a failure are never reached: the batch ends there.
      if (failed) return {};
    }
    return {};
  };
  // The chunks report their failures in their slots, so none stops another;
  // what could still end the map (a worker panicking) leaves rows unmatched,
  // and the caller matches them itself.
  run_scoped_workers(threads, chunks, run_chunk);
  return slots;
}

bool ReadAhead::matches_behind(const Params& params) const {
  return behind_ && params_hold_no_table(behind_params_, params);
}

bool evaluates_beside_writes(const Expr& e, std::vector<std::string>& params) {
  return expr_reads_no_patterns(e, true, &params);
}

// No node, relationship or table in any cell.
bool plain_row(const Row& row) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const RowCell& c = row.cell(i);
    if (c && (!c->is_value() || !holds_no_table(c->value()))) return false;
  }
  return true;
}

bool params_hold_no_table(const std::vector<std::string>& names, const Params& params) {
  return std::ranges::all_of(names, [&](const std::string& name) {
    const auto it = params.find(name);
    return it == params.end() || holds_no_table(it->second);
  });
}

std::size_t ReadAhead::behind_window_rows() { return parallel_thread_count() * kRowsPerChunk; }

std::unique_ptr<ReadAhead::Behind> ReadAhead::match_behind(const TxView& view, const Params& params,
                                                           std::span<const Row> input, std::size_t begin,
                                                           std::size_t end, std::size_t workers) const {
  auto behind = std::make_unique<Behind>();
  Behind& b = *behind;
  b.slots_.resize(end - begin);
  for (const KeyedNode& k : keyed_) {
    b.tokens_.labels.push_back(view.label_id(k.label));
    b.tokens_.keys.push_back(view.prop_key_id(k.key));
  }
  const std::size_t n = b.slots_.size();
  const std::size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
  b.state_ = std::make_unique<std::atomic<std::uint32_t>[]>(chunks);
  b.match_chunk_ = [this, &b, view, &params, input, begin, n](std::size_t c) {
    const TxView local = view;  // one view per chunk: views cache token names
    const std::size_t to = std::min(n, (c + 1) * kRowsPerChunk);
    KeyedScratch scratch;
    for (std::size_t i = c * kRowsPerChunk; i < to; ++i) {
      if (b.held_.load(std::memory_order_relaxed) >= kHeldRowBudget) return;
      std::optional<Result<std::vector<NewRel>>> rels =
          keyed_rels(local, params, input[begin + i], &b.tokens_, &scratch);
      // A row the keyed form does not answer is matched in full by the
      // writer in its turn: the full match reads what the writer changes.
      if (!rels) continue;
      const bool failed = !rels->has_value();
      if (!failed) b.held_.fetch_add((*rels)->size(), std::memory_order_relaxed);
      b.slots_[i].rels.emplace(std::move(*rels));
      // The rows after a failure are never reached: the batch ends there.
      if (failed) return;
    }
  };
  b.chunks_.emplace(workers, chunks, [&b](std::size_t c) { b.run_chunk(c); });
  return behind;
}

void ReadAhead::Behind::run_chunk(std::size_t c) {
  std::uint32_t unclaimed = 0;
  if (stop_.load(std::memory_order_relaxed) ||
      !state_[c].compare_exchange_strong(unclaimed, 1, std::memory_order_acquire)) {
    return;
  }
  // A chunk cut short (an allocation failure) leaves its later slots empty,
  // for the writer to match in their turn; it is done all the same, so no
  // one waits for it forever.
  try {
    match_chunk_(c);
  } catch (...) {
  }
  state_[c].store(2, std::memory_order_release);
  state_[c].notify_all();
}

ReadAhead::Slot& ReadAhead::Behind::reach(std::size_t i) {
  const std::size_t c = i / kRowsPerChunk;
  while (chunks_done_ <= c) {
    std::atomic<std::uint32_t>& state = state_[chunks_done_];
    run_chunk(chunks_done_);
    for (std::uint32_t s = state.load(std::memory_order_acquire); s != 2; s = state.load(std::memory_order_acquire)) {
      state.wait(s, std::memory_order_acquire);
    }
    ++chunks_done_;
  }
  return slots_[i];
}

std::span<const ReadAhead::Slot> ReadAhead::Behind::done_before(std::size_t end) const {
  return std::span<const Slot>(slots_).first(std::min({end, chunks_done_ * kRowsPerChunk, slots_.size()}));
}

void ReadAhead::Behind::join() {
  if (chunks_) chunks_->join();
  chunks_done_ = state_ ? (slots_.size() + kRowsPerChunk - 1) / kRowsPerChunk : 0;
}

std::vector<ReadAhead::Slot> ReadAhead::Behind::take() {
  join();
  return std::move(slots_);
}

ReadAhead::Behind::~Behind() {
  stop_.store(true, std::memory_order_relaxed);
}

}  // namespace qdb::exec
