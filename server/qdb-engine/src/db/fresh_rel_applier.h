// fresh_rel_applier.h: FreshRelApplier, a thread that makes a batch's new
// relationships in the paged graph, in the order the writer recorded them,
// while the writer goes on recording the next ones (their undo entries, log
// mutations and checks). Half the writer's work per relationship of a load
// is the graph's own (records, lists, degrees, properties); split so, the two
// halves overlap.
//
// One writer hands relationships over and waits for them (finish); the
// applier thread is the only one that changes the graph between the two. A
// creation that fails stops the applier: the ones after it are not made, and
// finish reports the failure with the marks the writer took when it handed
// the failed one over, so that it can forget what it recorded from there on.
//
// A unit may also commit without waiting (hand_over_committed): what it
// handed over is then in the log whether made yet or not, and a failure
// among it, reported by a later finish, is a committed unit's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

class FreshRelApplier {
 public:
  struct Rel {
    std::uint64_t id;
    std::uint32_t type;
    std::uint64_t start;
    std::uint64_t end;
  };
  // The writer's state when it handed a relationship over: the lengths of
  // its undo log and its log mutations.
  struct Marks {
    std::size_t undo = 0;
    std::size_t pending = 0;
  };
  struct Failure {
    EngineError error;
    Marks marks;
    // The failed relationship was a committed unit's; `marks` are then those
    // of the first one the open unit handed over (none: past any length).
    bool committed = false;
  };
  // Makes one relationship with its properties.
  using Make = std::function<Result<>(const Rel&, std::span<const std::pair<std::uint32_t, Value>>)>;
  // Asks for the memory a relationship a few creations on will touch: step
  // 0 what needs no load to be found, step 1 (later) what that leads to.
  using Prefetch = std::function<void(const Rel&, int step)>;
  // Measures the graph's pending changes, on the applier's thread after each
  // hand-over it made, the only time it may read them beside the writer.
  using Measure = std::function<std::uint64_t()>;

  FreshRelApplier(Make make, Prefetch prefetch, Measure measure = {});
  // Waits for what was handed over, then stops the thread.
  ~FreshRelApplier();
  FreshRelApplier(const FreshRelApplier&) = delete;
  FreshRelApplier& operator=(const FreshRelApplier&) = delete;

  // Hands a relationship over; its property values are moved from.
  void add(const Rel& rel, std::span<std::pair<std::uint32_t, Value>> properties, Marks marks);
  // Waits until every relationship handed over is made or the applier has
  // stopped at a failure, which it returns (once) and then forgets.
  std::optional<Failure> finish();
  // Relationships handed over since the last finish.
  bool idle() const { return handed_ == synced_ && (open_ == nullptr || open_->rels.empty()); }
  // Hands over what the open unit holds and counts everything handed so far
  // as committed, without waiting. False, counting nothing committed, when
  // the applier has already stopped at a failure: that unit must not commit
  // (finish reports the failure).
  bool hand_over_committed();
  // Whether the applier stopped at a failure that finish has not reported.
  bool stopped() const;
  // The pending changes as last measured, and how many relationships handed
  // over were not yet made then.
  struct Measured {
    std::uint64_t pending_bytes = 0;
    std::uint64_t unmade = 0;
  };
  Measured measured() const;

 private:
  struct Chunk {
    std::vector<Rel> rels;
    std::vector<Marks> marks;
    // Each relationship's properties: its range in `values`.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::vector<std::pair<std::uint32_t, Value>> values;
    void clear();
  };
  // Relationships per hand-over: enough that the lock is rare, few enough
  // that the applier starts soon after a batch does.
  static constexpr std::size_t kChunkRels = 256;
  // Hand-overs waiting at most: a writer that runs ahead across commits
  // waits for the applier there, so what is queued stays about a batch.
  static constexpr std::size_t kMaxQueued = 64;

  void hand_over();
  void run();
  // False when a creation failed.
  bool apply(Chunk& chunk, std::uint64_t number);
  bool failed() const { return failure_.has_value() || out_of_memory_at_.has_value(); }  // under mu_

  Make make_;
  Prefetch prefetch_;
  Measure measure_;
  std::unique_ptr<Chunk> open_;   // being filled by the writer
  // The writer's own: chunks and relationships handed over in all, `synced_`
  // of them by the last finish; the open unit's first marks.
  std::uint64_t handed_ = 0;
  std::uint64_t synced_ = 0;
  std::uint64_t handed_rels_ = 0;
  std::optional<Marks> unit_first_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the applier: work or stop
  std::condition_variable done_;  // the writer: a chunk is done
  std::deque<std::unique_ptr<Chunk>> queue_;
  std::vector<std::unique_ptr<Chunk>> spare_;
  std::uint64_t finished_ = 0;   // chunks done in all
  std::uint64_t committed_ = 0;  // chunks of committed units, in all
  std::optional<Failure> failure_;
  // The marks of a creation that ran out of memory, whose error the writer
  // makes: making it on the applier's thread could throw past it.
  std::optional<Marks> out_of_memory_at_;
  std::uint64_t failed_chunk_ = 0;  // the failed chunk's number, from 1
  std::atomic<std::uint64_t> measured_bytes_{0};
  std::atomic<std::uint64_t> measured_made_{0};
  bool stopping_ = false;
  std::uint64_t made_rels_ = 0;  // the applier's own
  std::thread thread_;  // last: started once the rest is set up
};

class PagedGraph;
// Asks for the memory a new relationship of the graph will touch, in the
// two steps Prefetch names.
FreshRelApplier::Prefetch fresh_rel_prefetch(const PagedGraph& paged);

}  // namespace qdb
