// read_ahead.h: the read-only head of a batched subquery's body (the clauses
// before its first writing clause), matched for many batch rows at once on
// the query workers before the batch's writes are applied row by row.
//
// Matching ahead is only sound when no row's writes could change what a
// later row's head reads. read_ahead_split admits a narrow shape that
// guarantees it: leading WITHs, then MATCHes of single node patterns (no
// relationship is read), with no subquery or pattern expression anywhere in
// the head; and every writing clause after the head is a CREATE of
// relationships between nodes the head's MATCHes bound (no node, label or
// property of a node is written). Anything else runs the serial path.
//
// Two narrower forms skip the clause machinery per row: a head of
// pass-through WITHs and `(v:L {k: value})` patterns seeks the hash index
// once per end (integer and text values, compared as the matcher compares
// them), and a rest that is one plain `CREATE (a)-[:T {…}]->(b)` comes back
// as the relationships' ends and properties, which the writer only creates.
//
// Not thread-safe itself; the matching it runs reads the graph concurrently
// while the caller's unit holds the writer's admission and writes nothing.
// The keyed relationship form may also be matched beside the writes
// (match_behind): its workers then read only the hash index, which writing
// relationships leaves alone, with tokens the writer looked up before, and
// values computed from plain row values by functions that read no store.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/database.h"
#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb::exec {

// What may be evaluated on a worker beside the writer: an expression that,
// given plain values (plain_row) and parameters that hold no table
// (params_hold_no_table), reads nothing of the stores. The parameters it
// names are added to `params`.
bool evaluates_beside_writes(const Expr& e, std::vector<std::string>& params);
bool plain_row(const Row& row);
bool params_hold_no_table(const std::vector<std::string>& names, const Params& params);

// The position of the body's first writing clause when the clauses before it
// may be matched ahead, else none.
std::optional<std::size_t> read_ahead_split(const Query& body);

// Leading WITHs that pass variables on unchanged: the position after them
// and, in `passed`, the names the last passes on; none without such WITHs
// or when one projects anything else (a rename, an expression, a filter,
// DISTINCT, ordering, paging, *).
std::optional<std::size_t> passed_by_withs(std::span<const Clause> clauses, std::vector<std::string>& passed);
// The row those WITHs hand on from `in`; none when `in` lacks a name.
std::optional<Row> passed_row(const std::vector<std::string>& passed, const Row& in);

// The body cut at the split: the head (with a RETURN * so its rows come out
// whole) and the rest, which runs on the head's rows.
class ReadAhead {
 public:
  ReadAhead(const Query& body, std::size_t split);
  // The keyed head points into the head it holds.
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The head's rows for each input row of [begin, end), matched on the query
  // workers. A row whose head failed holds its error; rows past a failure in
  // the same chunk, or past the row budget, hold nothing, and the caller
  // matches them itself with head_rows.
  // When the rest makes relationships only (creates_rels), a matched row
  // holds the relationships its rows make instead of the rows, unless one
  // of them needs the rest run in full.
  struct NewRel {
    NodeId source;
    NodeId target;
    PropertyList properties;
  };
  struct Slot {
    std::optional<Result<std::vector<Row>>> rows;
    std::optional<Result<std::vector<NewRel>>> rels;
    bool filled() const { return rows || rels; }
  };
  std::vector<Slot> match_ahead(const TxView& view, const Params& params, const std::vector<Row>& input,
                                std::size_t begin, std::size_t end) const;
  Result<std::vector<Row>> head_rows(const TxView& view, const Params& params, const Row& in) const;
  // What match_ahead holds for one input row, worked out on this thread.
  Slot match_row(const TxView& view, const Params& params, const Row& in) const;
  const Query& rest() const { return rest_; }
  // The rest is one CREATE of one pattern: run over the heads of many rows
  // at once it makes what it makes row by row, in the same order, and stops
  // at the same row.
  bool rest_takes_rows_together() const { return together_; }
  // The rest is `CREATE (a)-[:T {…}]->(b)` of two nodes the head bound:
  // the type every NewRel takes, else none.
  const std::string* creates_rels() const { return rel_ ? &rel_->types[0] : nullptr; }

  // The keyed patterns' token ids, looked up by the writer: the workers
  // matching beside its writes look up no name.
  struct KeyedTokens {
    std::vector<std::optional<LabelId>> labels;
    std::vector<std::optional<PropKeyId>> keys;
  };
  // One window of rows matched by the workers while the caller writes.
  class Behind {
   public:
    Behind() = default;
    // Stops the workers at their next chunk and waits for them.
    ~Behind();
    Behind(const Behind&) = delete;
    Behind& operator=(const Behind&) = delete;
    // Waits for the workers (taking the chunks none has started) and hands
    // over the window's slots. A slot left empty, or past a failed one, is
    // the caller's to match with match_row in its turn.
    std::vector<Slot> take();
    // Waits for the workers as take does, keeping the slots here.
    void join();
    // The slot of the window's row i, once its chunk is done: matched by
    // this thread when no worker has started it, else waited for. What
    // reach handed out may be read and changed until take.
    Slot& reach(std::size_t i);
    // The slots of the rows before `end` whose chunks reach has waited for
    // (or all, after join): what may be read ahead of them.
    std::span<const Slot> done_before(std::size_t end) const;
    // The input rows the window covers.
    std::size_t rows() const { return slots_.size(); }

   private:
    friend class ReadAhead;
    // Chunk c's rows, matched by whichever thread claims it first.
    void run_chunk(std::size_t c);
    std::vector<Slot> slots_;
    KeyedTokens tokens_;
    std::atomic<std::size_t> held_{0};
    // Per chunk: 0 unclaimed, 1 being matched, 2 done.
    std::unique_ptr<std::atomic<std::uint32_t>[]> state_;
    std::size_t chunks_done_ = 0;  // reach's: chunks [0, this) are done
    std::atomic<bool> stop_{false};
    std::function<void(std::size_t)> match_chunk_;
    // Last: destroyed first, so the workers are done before what they use.
    std::optional<BackgroundChunks> chunks_;
  };
  // Whether match_behind may be used: the rest is the keyed relationship
  // form, and what it evaluates reads no store given plain values and these
  // parameters.
  bool matches_behind(const Params& params) const;
  // The rows [begin, end) of `input` matched on up to `workers` pool workers,
  // started now; the caller may create relationships meanwhile, but no node,
  // label, property of a node, token or index. The rows `input` spans and
  // `params` must outlive the result; a vector moved elsewhere keeps them.
  std::unique_ptr<Behind> match_behind(const TxView& view, const Params& params, std::span<const Row> input,
                                       std::size_t begin, std::size_t end, std::size_t workers) const;
  // Rows a window matched behind the writer holds: enough for every worker
  // to take a few chunks, few enough that the first window of a batch, which
  // the writer waits for, is short.
  static std::size_t behind_window_rows();
  // Rows of a batch of the keyed relationship form matched in one go
  // beside the writer: a whole batch of the usual sizes, a bound on the
  // slots a long one holds at once.
  static std::size_t behind_batch_rows() { return kBehindBatchRows; }
  static constexpr std::size_t kBehindBatchRows = std::size_t{1} << 14;

  // Head rows held at once: past it the workers leave the rest of a window
  // unmatched, and a caller gathering heads applies those it holds.
  static constexpr std::size_t kHeldRowBudget = std::size_t{1} << 16;

  // Whether a batch of this many rows is matched ahead at all: enough rows
  // for several workers, and more than one worker.
  static bool worth_it(std::size_t batch_rows);
  // Input rows matched ahead in one go: what the workers can share, no more,
  // so the rows held at once stay bounded.
  static std::size_t window_rows();

  // One node pattern of a keyed head: `(var:label {key: value})`.
  struct KeyedNode {
    std::string var;
    std::string label;
    std::string key;
    const Expr* value = nullptr;
  };

 private:
  // The head's rows for a row when the head is keyed (below) and the answer
  // is plain, else none and the caller matches the row in full.
  std::optional<Result<std::vector<Row>>> keyed_rows(const TxView& view, const Params& params, const Row& in) const;
  // The nodes each keyed pattern finds for the row (none at all when one
  // finds none), or none when the full match must answer.
  using KeyedEnds = std::vector<std::vector<NodeId>>;
  // What keyed_ends works in, kept by a caller that matches row after row
  // so that a row allocates none of it.
  struct KeyedScratch {
    std::vector<Value> values;
    KeyedEnds found;
    std::vector<std::size_t> at;
  };
  std::optional<Row> keyed_base(const Row& in) const;
  // The ends into `s.found`: true when each pattern found some, false when
  // one found none. With tokens, the ids are taken from them instead of
  // looked up.
  std::optional<Result<bool>> keyed_ends(const TxView& view, const Params& params, const Row& base,
                                         const KeyedTokens* tokens, KeyedScratch& s) const;
  // keyed_rows' relationships, made without the rows when their properties
  // read only what the WITHs pass on. With tokens (beside the writer), none
  // unless the passed values are plain.
  std::optional<Result<std::vector<NewRel>>> keyed_rels(const TxView& view, const Params& params, const Row& in,
                                                        const KeyedTokens* tokens = nullptr,
                                                        KeyedScratch* scratch = nullptr) const;
  Result<PropertyList> rel_properties(const TxView& view, const Params& params, const Row& row) const;

  Query head_;
  Query rest_;
  bool together_ = false;
  // Set when the head is pass-through WITHs of variables, then MATCHes of
  // nodes each found by one property under one label: each is then a hash
  // index seek per row, without the matcher's per-row planning and rows.
  std::vector<std::string> passed_;
  std::vector<KeyedNode> keyed_;
  // The rest's relationship and the variables of its ends, when it
  // creates relationships only.
  const RelPattern* rel_ = nullptr;
  std::string rel_source_;
  std::string rel_target_;
  // The keyed patterns of the two ends, and whether the relationship's
  // properties read none of the keyed variables.
  std::size_t source_at_ = 0;
  std::size_t target_at_ = 0;
  bool rel_reads_base_only_ = false;
  bool behind_ = false;
  std::vector<std::string> behind_params_;
};

}  // namespace qdb::exec
