#include "query/exec/batched/batched.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>
#include <memory>
#include <new>

#include "db/create_elements.h"
#include "db/database.h"
#include "db/fresh_rel_applier.h"
#include "db/fresh_writes.h"
#include "db/index_readers.h"
#include "db/key_tuples.h"
#include "paged/paged_graph.h"
#include "store/graph.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/anchors.h"
#include "query/exec/batched/read_ahead.h"
#include "query/exec/clauses.h"
#include "query/exec/evaluate.h"
#include "query/exec/explain.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/fold.h"
#include "query/exec/load_csv.h"
#include "query/exec/subquery.h"
#include "query/exec/updates.h"
#include "query/exec/tx_view.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement_kind.h"
#include "query/profile/query_profile.h"
#include "util/heap.h"
#include "util/late_release.h"
#include "util/mutex.h"
#include "util/thread_name.h"

namespace qdb::exec {
namespace {

bool part_has_batched_clause(const Query& part) {
  for (const Clause& c : part.clauses) {
    if (c.is<Clause::CallInTransactions>()) return true;
    if (const auto* cs = std::get_if<Clause::CallSubquery>(&c.v); cs && query_has_batched_subquery(*cs->query)) {
      return true;
    }
  }
  return false;
}

bool any_schema_clause(const Query& q) {
  for (const Query* p = &q; p != nullptr; p = p->union_ ? &*p->union_->next : nullptr) {
    for (const Clause& c : p->clauses) {
      if (is_schema_clause(c)) return true;
    }
  }
  return false;
}

Result<std::int64_t> positive_constant(const Expr& e, const Params& params, const char* message) {
  const Value v = QDB_TRY(fold_constant(e, params));
  const std::optional<std::int64_t> n = integral_value(v);
  if (!n || *n <= 0) return Unexpected(EngineError::query(message));
  return *n;
}

// Errors no ON ERROR mode absorbs: the storage, the clock and the user
// stopping the statement.
bool ends_statement(const EngineError& e) {
  using K = EngineError::Kind;
  return e.kind() == K::Io || e.kind() == K::Corrupt || e.kind() == K::Timeout || e.kind() == K::Terminated;
}

// The column names of the subquery's final RETURN; none for RETURN * or no
// RETURN.
std::vector<std::string> yielded_columns(const Query& sub);

// A body of WITHs passing variables on, then one CREATE of lone nodes
// without variables, and nothing after: each row makes its nodes from its
// own values, and what the clauses around would do per row (projections,
// rows, bindings) has no effect, so the nodes are made straight away.
struct NodeRun {
  std::vector<std::string> passed;
  const Clause::Create* create = nullptr;
};

std::optional<NodeRun> node_run(const Query& body) {
  if (body.union_) return std::nullopt;
  NodeRun run;
  const std::optional<std::size_t> at = passed_by_withs(body.clauses, run.passed);
  if (!at || *at + 1 != body.clauses.size()) return std::nullopt;
  run.create = std::get_if<Clause::Create>(&body.clauses[*at].v);
  if (run.create == nullptr) return std::nullopt;
  for (const Pattern& p : run.create->patterns) {
    if (!p.steps.empty() || p.path_var || p.start.var || p.start.where_) return std::nullopt;
  }
  return run;
}

// The nodes of one row, pattern by pattern, as the CREATE makes them: a
// null value is a property not set, and a refused value the row's error.
Result<> create_row_nodes(const TxView& view, Database& db, const NodeRun& run, const Params& params,
                          const Row& row) {
  for (const Pattern& p : run.create->patterns) {
    QDB_TRY(db.create_node(p.start.labels, QDB_TRY(evaluate_property_entries(view, p.start.props, row, params))));
  }
  return {};
}

// Whether the properties of a node run may be worked out on the workers
// while the writer makes the nodes of the rows before.
bool node_props_beside_writes(const NodeRun& run, const Params& params) {
  std::vector<std::string> named;
  for (const Pattern& p : run.create->patterns) {
    for (const auto& [key, e] : p.start.props) {
      if (!evaluates_beside_writes(*e, named)) return false;
    }
  }
  return params_hold_no_table(named, params);
}

// One row's properties, pattern by pattern, up to the first that failed to
// evaluate; `made` tells the row was worked out at all.
struct RowNodeProps {
  bool made = false;
  std::vector<PropertyList> lists;
  std::optional<EngineError> error;
};

// The properties of rows [begin, end) of `batch`, worked out on the workers
// started now; a row whose passed values are not plain is left to the writer.
class NodePropsBehind {
 public:
  NodePropsBehind(const TxView& view, const NodeRun& run, const Params& params, const std::vector<Row>& batch,
                  std::size_t begin, std::size_t end, std::size_t workers)
      : slots_(end - begin) {
    constexpr std::size_t kRowsPerChunk = 256;
    const std::size_t n = slots_.size();
    chunks_.emplace(workers, (n + kRowsPerChunk - 1) / kRowsPerChunk,
                    [this, view, &run, &params, &batch, begin, n](std::size_t c) {
                      const TxView local = view;
                      for (std::size_t i = c * kRowsPerChunk; i < std::min(n, (c + 1) * kRowsPerChunk); ++i) {
                        const std::optional<Row> passed = passed_row(run.passed, batch[begin + i]);
                        if (!passed || !plain_row(*passed)) continue;
                        RowNodeProps& out = slots_[i];
                        for (const Pattern& p : run.create->patterns) {
                          Result<PropertyList> props = evaluate_property_entries(local, p.start.props, *passed, params);
                          if (!props) {
                            out.error = std::move(props.error());
                            break;
                          }
                          out.lists.push_back(std::move(*props));
                        }
                        out.made = true;
                      }
                    });
  }
  std::vector<RowNodeProps> take() {
    chunks_->join();
    return std::move(slots_);
  }

 private:
  std::vector<RowNodeProps> slots_;
  std::optional<BackgroundChunks> chunks_;  // last: joined before the slots go
};

// Rows of a batch and the workers' slots of a window were built on other
// threads, and each holds payloads of its own: let go of on the writer, ten
// thousand of them cost it more than some of the writes they fed. A short
// list is freed here, where the hand-over would cost more than it saves.
template <class T>
void release_batch_later(std::vector<T>& items) noexcept {
  constexpr std::size_t kHandedItems = 256;
  release_vector_later(items, kHandedItems);
}

// The labels, type and property keys of a batch's new nodes and
// relationships, each looked up (and defined when new) once per batch
// instead of per row: a CREATE's rows name the same few. Per batch, since a
// batch rolled back takes the tokens it defined with it. The elements are
// made as Database::create_node and create_rel make them, by the same code.
class BatchTokens {
 public:
  explicit BatchTokens(Database& db) : db_(db) {}

  Result<> create_rel(std::string_view type, ReadAhead::NewRel& r) {
    QDB_TRY(record_new_rel(db_, *this, type, r.source, r.target, r.properties));
    return {};
  }
  Result<> create_node(const std::vector<std::string>& labels, PropertyList& properties) {
    QDB_TRY(record_new_node(db_, *this, labels, properties));
    return {};
  }

  // The lookups record_new_node and record_new_rel make.
  Result<LabelId> label(std::string_view name) {
    return cached(
        labels_, name, [&](std::string_view n) { return db_.label_id(n); },
        [&](std::string_view n) { return db_.label_or_define(n); });
  }
  Result<RelTypeId> rel_type(std::string_view name) {
    return cached(
        types_, name, [&](std::string_view n) { return db_.rel_type_id(n); },
        [&](std::string_view n) { return db_.rel_type_or_define(n); });
  }
  Result<PropKeyId> prop_key(std::string_view name) {
    return cached(
        keys_, name, [&](std::string_view n) { return db_.prop_key_id(n); },
        [&](std::string_view n) { return db_.prop_key_or_define(n); });
  }

 private:
  template <class Id, class Lookup, class Define>
  Result<Id> cached(std::vector<std::pair<std::string, Id>>& known, std::string_view name, Lookup&& lookup,
                    Define&& define) {
    const auto hit = std::ranges::find(known, name, &std::pair<std::string, Id>::first);
    if (hit != known.end()) return hit->second;
    // The database's own token table, which an applier leaves alone.
    std::optional<Id> id = lookup(name);
    if (!id) {
      QDB_TRY(db_.fresh_writes().finish_fresh_rels());  // a definition changes the graph's dictionary
      id = QDB_TRY(define(name));
    }
    known.emplace_back(std::string(name), *id);
    return *id;
  }

  Database& db_;
  std::vector<std::pair<std::string, RelTypeId>> types_;
  std::vector<std::pair<std::string, PropKeyId>> keys_;
  std::vector<std::pair<std::string, LabelId>> labels_;
};

// The workers wrote a batch's slots, and what they hold, on other cores:
// the writer asks for each a few rows before its turn, in three steps down
// the chain (the slot, its relationships, their properties), each step
// reading what the one before fetched. Of a paged graph, the memory at the
// ends of the row's first relationship follows in two steps more, read from
// the relationships fetched before.
void prefetch_slots(std::span<const ReadAhead::Slot> slots, std::size_t at, const PagedGraph* paged) {
  constexpr std::size_t kStep = 4;
  const auto rels_of = [&](std::size_t i) -> const std::vector<ReadAhead::NewRel>* {
    if (i >= slots.size()) return nullptr;
    const auto& rels = slots[i].rels;
    return rels && rels->has_value() && !(*rels)->empty() ? &**rels : nullptr;
  };
  if (at + 3 * kStep < slots.size()) __builtin_prefetch(&slots[at + 3 * kStep].rels);
  if (const auto* rels = rels_of(at + 2 * kStep)) __builtin_prefetch(rels->data());
  if (const auto* rels = rels_of(at + kStep); rels != nullptr && !rels->front().properties.empty()) {
    __builtin_prefetch(rels->front().properties.data());
  }
  if (paged == nullptr) return;
  if (const auto* rels = rels_of(at + kStep)) {
    paged->prefetch_rel_slots(rels->front().source.value, rels->front().target.value);
  }
  if (const auto* rels = rels_of(at + kStep / 2)) {
    paged->prefetch_rel_ends(rels->front().source.value, rels->front().target.value);
  }
}

// The statement's relationship applier attached to the database, from the
// first batch of the keyed relationship form until a batch of another form
// or the statement's end. A batch's commit may leave it making the batch's
// last relationships (Database::commit_beside_applier); settle waits for
// them and detaches it, reporting a failure among them.
class RelsBeside {
 public:
  explicit RelsBeside(Database& db) : db_(db) {}
  ~RelsBeside() { (void)settle(); }
  RelsBeside(const RelsBeside&) = delete;
  RelsBeside& operator=(const RelsBeside&) = delete;
  void attach(FreshRelApplier* applier) {
    if (applier == applier_) return;
    applier_ = applier;
    db_.fresh_writes().attach_fresh_rel_applier(applier_);
  }
  bool active() const { return applier_ != nullptr; }
  Result<> settle() {
    if (applier_ == nullptr) return {};
    Result<> made = db_.fresh_writes().finish_fresh_rels();
    db_.fresh_writes().attach_fresh_rel_applier(nullptr);
    applier_ = nullptr;
    return made;
  }

 private:
  Database& db_;
  FreshRelApplier* applier_ = nullptr;
};

class BatchRun {
 public:
  BatchRun(Database& db, const Clause::CallInTransactions& call, const Params& params, bool rows_wanted,
           std::uint64_t size)
      : db_(db), call_(call), params_(params), rows_wanted_(rows_wanted), size_(size),
        yielded_(yielded_columns(*call.query)) {
    if (const std::optional<std::size_t> split = read_ahead_split(*call.query)) {
      read_ahead_.emplace(*call.query, *split);
      behind_ = read_ahead_->matches_behind(params);
      hold_back_ = behind_ && read_ahead_->creates_rels() != nullptr && ReadAhead::worth_it(batch_rows());
    }
    // A profiled statement reports its operators as the clauses run them.
    if (!read_ahead_ && !profiling_active()) {
      node_run_ = node_run(*call.query);
      nodes_behind_ = node_run_ && node_props_beside_writes(*node_run_, params);
    }
  }

  Result<> add(Row row) {
    ++rows_in_;
    batch_.push_back(std::move(row));
    if (batch_.size() < size_) return {};
    if (!hold_back_) return run_one_batch(take_batch(), nullptr);
    // A full batch waits for the next one, whose first window the workers
    // then match while this thread writes the last of the one before.
    std::vector<Row> next = take_batch();
    if (!waiting_) {
      waiting_ = std::move(next);
      return {};
    }
    std::vector<Row> now = std::exchange(*waiting_, std::move(next));
    Result<> ran = run_one_batch(std::move(now), &*waiting_);
    // No batch runs after a failed one.
    if (!ran) waiting_.reset();
    return ran;
  }
  Result<> finish() {
    if (waiting_) {
      std::vector<Row> now = std::move(*waiting_);
      waiting_.reset();
      QDB_TRY(run_one_batch(std::move(now), &batch_));
    }
    QDB_TRY(run_one_batch(take_batch(), nullptr));
    return beside_.settle();
  }
  // When the input fails: the batch held back for the next one runs, as it
  // would have before the input's error.
  Result<> finish_waiting() {
    if (waiting_) {
      std::vector<Row> now = std::move(*waiting_);
      waiting_.reset();
      QDB_TRY(run_one_batch(std::move(now), nullptr));
    }
    return beside_.settle();
  }
  // Before the input reads the graph between two batches.
  Result<> settle_writes() { return beside_.settle(); }
  std::size_t batch_rows() const { return static_cast<std::size_t>(std::min<std::uint64_t>(size_, SIZE_MAX)); }
  std::vector<Row>& collected() { return collected_; }
  // What the profile tells of the run: the rows the input gave, the rows
  // the CALL gives (those passed on, or without clauses after it, those the
  // committed batches made), and the time the batches took.
  std::uint64_t rows_in() const { return rows_in_; }
  std::uint64_t rows_out() const { return rows_wanted_ ? collected_.size() : rows_made_; }
  std::chrono::steady_clock::duration batch_time() const { return batch_time_; }

 private:
  std::vector<Row> take_batch() {
    std::vector<Row> batch = std::move(batch_);
    batch_.clear();
    return batch;
  }

  // Timed, for the CALL's profile entry.
  Result<> run_one_batch(std::vector<Row> batch, const std::vector<Row>* upcoming) {
    const auto started = std::chrono::steady_clock::now();
    Result<> ran = run_batch(std::move(batch), upcoming);
    batch_time_ += std::chrono::steady_clock::now() - started;
    return ran;
  }

  // `upcoming`, when given, is the next batch's rows.
  Result<> run_batch(std::vector<Row> batch, const std::vector<Row>* upcoming) {
    // What was matched during the batch before (and its commit) holds for
    // this one only.
    std::unique_ptr<ReadAhead::Behind> matched_before = std::move(ahead_);
    if (batch.empty()) return {};
    QDB_TRY(check_query_control());
    const std::uint64_t number = ++batch_number_;
    if (break_requested_) {
      emit_status_rows(number, batch, false, nullptr);
      return {};
    }
    std::vector<Row> produced;
    std::uint64_t made = 0;  // the rows the batch gives, built or not
    // The next batch goes on being matched through the commit, up to a
    // step that changes what its workers read.
    const IndexReadersBeside readers([this] { settle_ahead(); });
    const bool keyed_rels = read_ahead_ && ReadAhead::worth_it(batch.size()) && behind_ &&
                            read_ahead_->creates_rels() != nullptr;
    auto ran = db_.run_batch_unit([&]() -> Result<std::vector<std::vector<Value>>> {
      // Any other form reads the graph as it goes.
      if (!keyed_rels) QDB_TRY(beside_.settle());
      const WriteScope writes(&db_);
      const TxView view(db_);
      produced.clear();
      made = 0;
      const auto take = [&](const Row& in, const QueryOutput& out) -> Result<> {
        made += out.columns.empty() ? 1 : out.rows.size();
        if (!rows_wanted_) return {};
        if (out.columns.empty()) {
          produced.push_back(in);
          return {};
        }
        for (const auto& values : out.rows) {
          Row r = in;
          for (std::size_t i = 0; i < out.columns.size(); ++i) {
            r.bind_str(out.columns[i], QDB_TRY(resolve_element_map(view, RowValue(values[i]))));
          }
          produced.push_back(std::move(r));
        }
        return {};
      };
      // This thread is one of the statement's threads.
      const std::size_t workers = std::max<std::size_t>(1, parallel_thread_count() - 1);
      if (keyed_rels) {
        // Relationships of the keyed form: the workers match the whole batch
        // while this thread makes, in row order, the relationships of the
        // chunks they are done with (or matches a chunk none has started);
        // a row that needs the rest in full gets it in its turn, and a row
        // whose head failed ends the batch there.
        const std::string& type = *read_ahead_->creates_rels();
        BatchTokens tokens(db_);
        const PagedGraph* paged = db_.paged_graph();
        // The graph's part of each new relationship is made on a thread of
        // its own, beside this one's recording of the next: one of the
        // statement's threads, taken from those that match.
        const std::size_t threads = parallel_thread_count();
        if (!applier_ && paged != nullptr && threads >= 3) applier_ = db_.fresh_writes().make_fresh_rel_applier();
        const std::size_t matchers = applier_ ? threads - 2 : workers;
        beside_.attach(applier_.get());
        // Windows of a bounded number of rows, so that a long batch holds
        // two windows' slots at most: the one written and the next.
        const std::size_t window = ReadAhead::behind_batch_rows();
        std::unique_ptr<ReadAhead::Behind> now = std::move(matched_before);
        if (now && now->rows() != std::min(batch.size(), window)) now.reset();
        if (!now) now = read_ahead_->match_behind(view, params_, batch, 0, std::min(batch.size(), window), matchers);
        // The window after the one written, started when its second half
        // is: of this batch, or the next batch's first, matched beside this
        // one's end and its commit (what this batch writes leaves alone what
        // the workers read: the index of the keyed nodes). Declared after
        // the view, so its workers are done before it goes.
        std::unique_ptr<ReadAhead::Behind> next;
        const bool next_ahead = upcoming != nullptr && ReadAhead::worth_it(upcoming->size());
        std::size_t begin = 0;
        std::optional<EngineError> failed;
        std::size_t reached = 0;
        for (; reached < batch.size(); ++reached) {
          QDB_TRY(poll_query_control());
          if (reached == begin + now->rows()) {
            std::vector<ReadAhead::Slot> done = now->take();
            release_batch_later(done);
            now = std::move(next);
            begin = reached;
          }
          const std::size_t end = begin + now->rows();
          if (!next && reached == begin + now->rows() / 2) {
            if (end < batch.size()) {
              next = read_ahead_->match_behind(view, params_, batch, end, std::min(batch.size(), end + window), matchers);
            } else if (next_ahead) {
              next = read_ahead_->match_behind(view, params_, *upcoming, 0, std::min(upcoming->size(), window),
                                               matchers);
            }
          }
          ReadAhead::Slot& slot = now->reach(reached - begin);
          // The applier asks for the graph's memory itself.
          prefetch_slots(now->done_before(now->rows()), reached - begin, beside_.active() ? nullptr : paged);
          if (!slot.filled()) slot = read_ahead_->match_row(view, params_, batch[reached]);
          if (slot.rels) {
            if (!*slot.rels) {
              failed = std::move(slot.rels->error());
              break;
            }
            for (ReadAhead::NewRel& r : **slot.rels) QDB_TRY(tokens.create_rel(type, r));
            continue;
          }
          if (!*slot.rows) {
            failed = std::move(slot.rows->error());
            break;
          }
          QDB_TRY(db_.fresh_writes().finish_fresh_rels());  // the rest reads the graph
          QDB_TRY(run_subquery(view, read_ahead_->rest(), params_, std::move(**slot.rows)));
        }
        std::vector<ReadAhead::Slot> done = now->take();
        now.reset();
        release_batch_later(done);
        if (failed) return Unexpected(std::move(*failed));
        for (std::size_t i = 0; i < reached; ++i) QDB_TRY(take(batch[i], QueryOutput{}));
        // The next batch's first window is left running through the commit,
        // which waits for it only before it changes what it reads
        // (settle_ahead).
        if (next_ahead) ahead_ = std::move(next);
        return std::vector<std::vector<Value>>{};
      }
      matched_before.reset();
      if (read_ahead_ && ReadAhead::worth_it(batch.size())) {
        // The heads of a window's rows are matched on the workers first; the
        // writes then go row by row, in order, as the serial path makes them,
        // and a row whose head failed ends the batch when its turn comes.
        const std::size_t window = ReadAhead::window_rows();
        for (std::size_t begin = 0, end = 0; begin < batch.size(); begin = end) {
          end = std::min(batch.size(), begin + window);
          std::vector<ReadAhead::Slot> slots = read_ahead_->match_ahead(view, params_, batch, begin, end);
          const auto head_of = [&](std::size_t i) -> Result<std::vector<Row>> {
            std::optional<Result<std::vector<Row>>>& ahead = slots[i - begin].rows;
            return ahead ? std::move(*ahead) : read_ahead_->head_rows(view, params_, batch[i]);
          };
          if (const std::string* type = read_ahead_->creates_rels()) {
            // The relationships the workers worked out, made in row order
            // straight from their slots; a row that needs the rest in full
            // gets it in its turn.
            BatchTokens tokens(db_);
            std::optional<EngineError> failed;
            std::size_t reached = begin;
            for (; reached < end; ++reached) {
              QDB_TRY(poll_query_control());
              ReadAhead::Slot& slot = slots[reached - begin];
              if (!slot.filled()) slot = read_ahead_->match_row(view, params_, batch[reached]);
              if (slot.rels) {
                if (!*slot.rels) {
                  failed = std::move(slot.rels->error());
                  break;
                }
                for (ReadAhead::NewRel& r : **slot.rels) QDB_TRY(tokens.create_rel(*type, r));
                continue;
              }
              if (!*slot.rows) {
                failed = std::move(slot.rows->error());
                break;
              }
              QDB_TRY(run_subquery(view, read_ahead_->rest(), params_, std::move(**slot.rows)));
            }
            release_batch_later(slots);
            if (failed) return Unexpected(std::move(*failed));
            for (std::size_t i = begin; i < reached; ++i) QDB_TRY(take(batch[i], QueryOutput{}));
            continue;
          }
          if (read_ahead_->rest_takes_rows_together()) {
            // The writes of the rows before a failed head, then its error.
            std::vector<Row> heads;
            QueryOutput out;
            const auto apply = [&]() -> Result<> {
              out = QDB_TRY(run_subquery(view, read_ahead_->rest(), params_, std::move(heads)));
              heads.clear();
              return {};
            };
            std::optional<EngineError> failed;
            std::size_t reached = begin;
            for (; reached < end; ++reached) {
              QDB_TRY(poll_query_control());
              Result<std::vector<Row>> rows = head_of(reached);
              if (!rows) {
                failed = std::move(rows.error());
                break;
              }
              std::move(rows->begin(), rows->end(), std::back_inserter(heads));
              if (heads.size() >= ReadAhead::kHeldRowBudget) QDB_TRY(apply());
            }
            QDB_TRY(apply());
            if (failed) return Unexpected(std::move(*failed));
            for (std::size_t i = begin; i < reached; ++i) QDB_TRY(take(batch[i], out));
            continue;
          }
          for (std::size_t i = begin; i < end; ++i) {
            QDB_TRY(poll_query_control());
            std::vector<Row> head = QDB_TRY(head_of(i));
            QDB_TRY(take(batch[i], QDB_TRY(run_subquery(view, read_ahead_->rest(), params_, std::move(head)))));
          }
        }
        return std::vector<std::vector<Value>>{};
      }
      if (node_run_ && nodes_behind_ && ReadAhead::worth_it(batch.size())) {
        // The workers work out the next window's properties while this
        // thread makes the nodes of the one before, in row order.
        const std::size_t window = ReadAhead::behind_window_rows();
        const auto start = [&](std::size_t from) {
          return std::make_unique<NodePropsBehind>(view, *node_run_, params_, batch, from,
                                                   std::min(batch.size(), from + window), workers);
        };
        BatchTokens tokens(db_);
        std::unique_ptr<NodePropsBehind> next = start(0);
        for (std::size_t begin = 0; begin < batch.size(); begin += window) {
          const std::size_t end = std::min(batch.size(), begin + window);
          std::vector<RowNodeProps> slots = next->take();
          next.reset();
          if (end < batch.size()) next = start(end);
          for (std::size_t i = begin; i < end; ++i) {
            QDB_TRY(poll_query_control());
            RowNodeProps& slot = slots[i - begin];
            if (slot.made) {
              const auto& patterns = node_run_->create->patterns;
              for (std::size_t k = 0; k < slot.lists.size(); ++k) {
                QDB_TRY(tokens.create_node(patterns[k].start.labels, slot.lists[k]));
              }
              if (slot.error) return Unexpected(std::move(*slot.error));
            } else if (const std::optional<Row> passed = passed_row(node_run_->passed, batch[i])) {
              QDB_TRY(create_row_nodes(view, db_, *node_run_, params_, *passed));
            } else {
              QDB_TRY(take(batch[i], QDB_TRY(run_subquery(view, *call_.query, params_, std::vector<Row>{batch[i]}))));
              continue;
            }
            QDB_TRY(take(batch[i], QueryOutput{}));
          }
        }
        return std::vector<std::vector<Value>>{};
      }
      for (const Row& in : batch) {
        QDB_TRY(poll_query_control());
        if (node_run_) {
          if (const std::optional<Row> passed = passed_row(node_run_->passed, in)) {
            QDB_TRY(create_row_nodes(view, db_, *node_run_, params_, *passed));
            QDB_TRY(take(in, QueryOutput{}));
            continue;
          }
        }
        QDB_TRY(take(in, QDB_TRY(run_subquery(view, *call_.query, params_, std::vector<Row>{in}))));
      }
      return std::vector<std::vector<Value>>{};
    });
    if (!ran) ahead_.reset();
    if (ran) {
      release_batch_later(batch);
      rows_made_ += made;
      if (call_.status) {
        const Value status = batch_status_map(number, true, true, nullptr);
        for (Row& r : produced) r.bind_str(*call_.status, RowValue(status));
      }
      for (Row& r : produced) collected_.push_back(std::move(r));
      return {};
    }
    if (ends_statement(ran.error()) || call_.on_error == OnError::Fail) return Unexpected(std::move(ran.error()));
    emit_status_rows(number, batch, true, &ran.error());
    if (call_.on_error == OnError::Break) break_requested_ = true;
    return {};
  }

  // The next batch, matched beside the batch's commit, is waited for before
  // the commit changes what its workers read. Runs inside the commit or a
  // rollback, which nothing may leave: a batch whose match failed on this
  // thread is matched again in its turn.
  void settle_ahead() noexcept {
    if (!ahead_) return;
    try {
      ahead_->join();
    } catch (...) {
      ahead_.reset();
    }
  }

  void emit_status_rows(std::uint64_t number, const std::vector<Row>& batch, bool started,
                        const EngineError* error) {
    if (!rows_wanted_) return;
    const std::optional<Value> status =
        call_.status ? std::optional<Value>(batch_status_map(number, started, false, error)) : std::nullopt;
    for (const Row& in : batch) {
      Row r = in;
      for (const std::string& c : yielded_) r.bind_str(c, RowValue(Value::null()));
      if (status) r.bind_str(*call_.status, RowValue(*status));
      collected_.push_back(std::move(r));
    }
  }

  Database& db_;
  const Clause::CallInTransactions& call_;
  const Params& params_;
  const bool rows_wanted_;
  const std::uint64_t size_;
  const std::vector<std::string> yielded_;
  std::optional<ReadAhead> read_ahead_;
  bool behind_ = false;
  std::optional<NodeRun> node_run_;
  bool nodes_behind_ = false;
  std::uint64_t batch_number_ = 0;
  bool break_requested_ = false;
  std::uint64_t rows_in_ = 0;
  std::uint64_t rows_made_ = 0;
  std::chrono::steady_clock::duration batch_time_{};
  std::vector<Row> batch_;
  // Set for the keyed relationship form matched beside the writes: a full
  // batch then waits in waiting_ until the next is read, so that the
  // workers can match the next while this one is written.
  bool hold_back_ = false;
  std::optional<std::vector<Row>> waiting_;
  // The next batch, matched by the workers beside this one and its commit;
  // they read its rows where waiting_ or batch_ hold them. Declared after
  // the rows, so the workers stop before the rows go.
  std::unique_ptr<ReadAhead::Behind> ahead_;
  std::vector<Row> collected_;
  // Made for the first batch of the keyed relationship form over a paged
  // graph, kept for the statement; attached while beside_ says so, and
  // detached before it goes.
  std::unique_ptr<FreshRelApplier> applier_;
  RelsBeside beside_{db_};
};

std::vector<std::string> yielded_columns(const Query& sub) {
  const Query* last = &sub;
  while (last->union_) last = &*last->union_->next;
  if (last->clauses.empty()) return {};
  const auto* ret = std::get_if<Clause::Return>(&last->clauses.back().v);
  if (ret == nullptr || ret->projection.star) return {};
  std::vector<std::string> out;
  for (const ReturnItem& item : ret->projection.items) {
    out.push_back(item.alias ? *item.alias : expr_display_text(item.expr));
  }
  return out;
}

// The records of a LOAD CSV read and made into rows on a thread of its own,
// handed over in blocks: the writer takes one while the next is being read.
// At most about two batches of rows wait at once. A failure of the reading
// comes after every row read before it, as when the writer reads. The
// clause's source is a constant, so the thread reads nothing of the graph.
class CsvRowsAhead {
 public:
  CsvRowsAhead(const TxView& view, Clause::LoadCsv clause, const Params& params, std::size_t batch_rows)
      : clause_(std::move(clause)), params_(params), block_rows_(std::clamp<std::size_t>(batch_rows, 1, kBlockRows)),
        held_rows_(std::max(batch_rows + std::min<std::size_t>(batch_rows, kExtraHeldRows), block_rows_)) {
    thread_ = std::thread([this, view, control = current_query_control()] {
      name_this_thread("qdb-csv-rows");
      Result<> read;
      // Its error is made by the reader: making it here allocates, and a
      // refusal would escape the thread.
      bool out_of_memory = false;
      try {
        // Inside: a fresh thread may be refused the memory to install it.
        ControlInstall install(control);
        read = read_all(view);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::length_error&) {
        out_of_memory = true;
      }
      queue_.with([&](Queue& q) {
        q.done = true;
        if (q.stop) return;
        if (out_of_memory) {
          q.out_of_memory = true;
        } else if (!read) {
          q.failed = std::move(read.error());
        }
      });
      taken_cv_.notify_all();
    });
  }
  ~CsvRowsAhead() {
    queue_.with([](Queue& q) { q.stop = true; });
    room_cv_.notify_all();
    thread_.join();
  }
  CsvRowsAhead(const CsvRowsAhead&) = delete;
  CsvRowsAhead& operator=(const CsvRowsAhead&) = delete;

  // The next block of rows; an empty one once every row was taken, or the
  // error that ended the reading.
  Result<std::vector<Row>> next() {
    auto q = queue_.lock();
    q.wait(taken_cv_, [](const Queue& v) { return v.done || !v.blocks.empty(); });
    if (q->blocks.empty()) {
      if (q->out_of_memory) return Unexpected(allocation_failure_error());
      if (q->failed) return Unexpected(std::move(*q->failed));
      return std::vector<Row>{};
    }
    std::vector<Row> block = std::move(q->blocks.front());
    q->blocks.pop_front();
    q->rows -= block.size();
    if (q->reader_waits && q->rows <= held_rows_ / 2) room_cv_.notify_one();
    return block;
  }

 private:
  static constexpr std::size_t kBlockRows = 1024;
  // Up to a second batch is read ahead, so that a batch held back for the
  // next (BatchRun) finds the next one read when it runs.
  static constexpr std::size_t kExtraHeldRows = std::size_t{1} << 16;
  struct Queue {
    std::deque<std::vector<Row>> blocks;
    std::size_t rows = 0;
    bool done = false;
    bool stop = false;
    bool reader_waits = false;
    bool out_of_memory = false;
    std::optional<EngineError> failed;
  };

  Result<> read_all(const TxView& view) {
    std::vector<Row> block;
    block.reserve(block_rows_);
    const auto hand = [&]() -> Result<> {
      auto q = queue_.lock();
      if (q->rows >= held_rows_) {
        // Full: this thread waits until half is taken, so the writer wakes
        // it once per half and not once per block (each wake-up can cost
        // the writer its core on a busy machine).
        q->reader_waits = true;
        q.wait(room_cv_, [&](const Queue& v) { return v.stop || v.rows <= held_rows_ / 2; });
        q->reader_waits = false;
      }
      if (q->stop) return Unexpected(EngineError::terminated());
      q->rows += block.size();
      q->blocks.push_back(std::move(block));
      block = {};
      block.reserve(block_rows_);
      taken_cv_.notify_one();
      return {};
    };
    Result<> read = stream_load_csv(view, clause_, params_, std::vector<Row>{Row()}, [&](Row r) -> Result<> {
      block.push_back(std::move(r));
      if (block.size() == block_rows_) QDB_TRY(hand());
      return {};
    });
    // The records read before a failure go first, whole batches of them
    // committed, as when the writer reads.
    if (!block.empty()) QDB_TRY(hand());
    return read;
  }

  const Clause::LoadCsv clause_;
  const Params& params_;
  const std::size_t block_rows_;
  const std::size_t held_rows_;
  Mutex<Queue> queue_;
  std::condition_variable taken_cv_;  // the writer waits for a block
  std::condition_variable room_cv_;   // the reader waits for room
  std::thread thread_;
};

// Feeds the rows the clauses before the CALL produce into the run: a lone
// UNWIND of a constant list one element at a time, anything else run whole.
// `record`: a profiled statement's prefix query records its clauses.
Result<> produce_input(Database& db, const Query& before, const Params& params, BatchRun& run, bool record) {
  if (before.clauses.size() == 1) {
    if (const auto* unwind = std::get_if<Clause::Unwind>(&before.clauses[0].v)) {
      const Value list = QDB_TRY(fold_constant(unwind->expr, params));
      if (list.is(Value::Kind::Null)) return {};
      if (!list.is(Value::Kind::List)) return Unexpected(EngineError::query("UNWIND expects a list"));
      // A map shaped like an element stands for it only when that element
      // exists, as everywhere else: user data with an `_id` key stays data.
      const TxView view(db);
      for (const Value& v : list.as_list()) {
        QDB_TRY(poll_query_control());
        if (element_ref_from_map(v)) QDB_TRY(run.settle_writes());
        QDB_TRY(run.add(Row::from_pairs({{unwind->var, QDB_TRY(resolve_element_map(view, RowValue(v)))}})));
      }
      return {};
    }
  }
  if (before.clauses.empty()) return run.add(Row());
  if (before.clauses.size() == 1) {
    // The records go to the batches as they are read: a file of millions of
    // rows costs a batch of them, not the whole file held as rows first.
    if (const auto* load = std::get_if<Clause::LoadCsv>(&before.clauses[0].v)) {
      const TxView view(db);
      // A profiled statement counts the clause's rows on this thread.
      if (Result<Value> from = fold_constant(load->from, params); from && !profiling_active()) {
        Clause::LoadCsv constant = *load;
        constant.from = Expr::Literal{std::move(*from)};
        CsvRowsAhead ahead(view, std::move(constant), params, run.batch_rows());
        for (;;) {
          std::vector<Row> block = QDB_TRY(ahead.next());
          if (block.empty()) return {};
          for (Row& r : block) QDB_TRY(run.add(std::move(r)));
        }
      }
      return stream_load_csv(view, *load, params, std::vector<Row>{Row()},
                             [&](Row r) -> Result<> { return run.add(std::move(r)); });
    }
  }
  Query prefix = before;
  Clause::Return all;
  all.projection.star = true;
  prefix.clauses.emplace_back(std::move(all));
  std::vector<Row> rows;
  const TxView view(db);
  if (record) mark_profile_top_level();
  QDB_TRY(execute_clauses(view, prefix, params, std::vector<Row>{Row()}, &rows));
  for (Row& r : rows) QDB_TRY(run.add(std::move(r)));
  return {};
}

}  // namespace

bool query_has_batched_subquery(const Query& query) {
  for (const Query* p = &query; p != nullptr; p = p->union_ ? &*p->union_->next : nullptr) {
    if (part_has_batched_clause(*p)) return true;
  }
  return false;
}

std::optional<std::int64_t> integral_value(const Value& v) {
  if (v.is(Value::Kind::Int)) return v.as_int();
  if (!v.is(Value::Kind::Float)) return std::nullopt;
  const double f = v.as_float();
  if (!std::isfinite(f) || std::trunc(f) != f || std::fabs(f) > 9223372036854775808.0) return std::nullopt;
  if (f >= 9223372036854775807.0) return INT64_MAX;
  if (f <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(f);
}

Value batch_status_map(std::uint64_t batch, bool started, bool committed, const EngineError* error) {
  ValueMap m;
  m.set("started", Value::boolean(started));
  m.set("committed", Value::boolean(committed));
  m.set("transactionId", started ? Value::string(fmt::format("qdb-batch-{}", batch)) : Value::null());
  m.set("errorMessage", error != nullptr ? Value::string(error->to_string()) : Value::null());
  return Value::map(std::move(m));
}

Result<QueryOutput> run_batched_statement(Database& db, const Query& statement, const Params& params) {
  if (db.unit_has_view()) {
    return Unexpected(EngineError::query("CALL IN TRANSACTIONS requires an implicit transaction"));
  }
  if (statement.union_) return Unexpected(EngineError::query("batched subqueries cannot be combined with UNION"));
  std::size_t at = statement.clauses.size();
  std::size_t count = 0;
  for (std::size_t i = 0; i < statement.clauses.size(); ++i) {
    if (statement.clauses[i].is<Clause::CallInTransactions>()) {
      at = i;
      ++count;
    }
  }
  if (count != 1) return Unexpected(EngineError::query("exactly one top-level batched subquery is required"));
  const auto& call = statement.clauses[at].as<Clause::CallInTransactions>();
  if (call.concurrency && *call.concurrency) {
    QDB_TRY(positive_constant(***call.concurrency, params,
                              "the number of concurrent transactions must be a positive integer"));
  }
  if (query_has_batched_subquery(*call.query) || any_schema_clause(*call.query) || is_maintenance_call(*call.query)) {
    return Unexpected(EngineError::query("nested batched subqueries, schema and maintenance are not allowed in a batch"));
  }
  const std::int64_t size = QDB_TRY(positive_constant(call.batch_size, params, "batch size must be a positive integer"));
  Query before;
  Query after;
  before.clauses.assign(statement.clauses.begin(), statement.clauses.begin() + static_cast<std::ptrdiff_t>(at));
  after.clauses.assign(statement.clauses.begin() + static_cast<std::ptrdiff_t>(at) + 1, statement.clauses.end());
  for (const Query* q : {&before, &after}) {
    if (query_needs_write(*q) || query_has_batched_subquery(*q) || is_maintenance_call(*q)) {
      return Unexpected(EngineError::query("only the batched subquery may write"));
    }
  }
  // Declared before the run so that the run's memory is freed under it too.
  const LoadDecommitDelay short_decommit;
  BatchRun run(db, call, params, !after.clauses.empty(), static_cast<std::uint64_t>(size));
  // Profiled, every clause has its entry: the batches' subqueries are nested
  // executions and record nothing, the CALL's entry sums their rows, time
  // and counts, and the clauses around it record as a statement's do.
  const bool record = profiling_active() && take_profile_top_level_pending();
  const auto started = std::chrono::steady_clock::now();
  if (Result<> produced = produce_input(db, before, params, run, record); !produced) {
    QDB_TRY(run.finish_waiting());
    return Unexpected(std::move(produced.error()));
  }
  const TxView view(db);
  const bool streamed = before.clauses.size() == 1 &&
                        (before.clauses[0].is<Clause::Unwind>() || before.clauses[0].is<Clause::LoadCsv>());
  if (record && streamed) {
    // Read as the batches ran: its time is what the batches left.
    profile_record_counted(describe_match_plan(view, before.clauses[0]), run.rows_in(), ProfileCounts{},
                   std::chrono::steady_clock::now() - started - run.batch_time());
  }
  QDB_TRY(run.finish());
  if (record) {
    profile_record_counted(describe_match_plan(view, statement.clauses[at]), run.rows_out(), take_profile_counts(),
                   run.batch_time());
  }
  if (after.clauses.empty()) return QueryOutput{};
  if (record) mark_profile_top_level();
  return execute_clauses(view, after, params, std::move(run.collected()));
}

}  // namespace qdb::exec
