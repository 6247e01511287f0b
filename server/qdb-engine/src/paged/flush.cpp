#include "paged/flush.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "paged/bitmap_store.h"
#include "paged/page_settings.h"
#include "paged/paged_graph.h"
#include "paged/property_records.h"
#include "paged/scoped_chunks.h"
#include "paged/segments.h"
#include "storage/mutation_codec.h"
#include "util/heap.h"
#include "util/late_release.h"

namespace qdb {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Times the phases when tracing; reads no clock otherwise.
class PhaseClock {
 public:
  explicit PhaseClock(bool on) : on_(on) {
    if (on_) last_ = std::chrono::steady_clock::now();
  }
  void mark(std::string_view phase) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    phases_.emplace_back(phase, now > last_ ? now - last_ : std::chrono::nanoseconds(0));
    last_ = now;
  }
  void print() const {
    if (on_) std::fprintf(stderr, "%s\n", format_flush_trace(phases_).c_str());
  }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
  std::vector<std::pair<std::string_view, std::chrono::nanoseconds>> phases_;
};

// A store of the flush's own: the cached id when the generation being built
// still has it, else a new store (whose segment count starts at 0).
Result<std::uint32_t> resolve_store(GenerationBuilder& b, StoreKind kind, std::optional<std::uint32_t>& id,
                                    std::uint64_t& segments) {
  if (!id || !b.manifest().stores.contains(*id)) {
    id = QDB_TRY(b.add_named(kind, ""));
    segments = 0;
  }
  return *id;
}

Result<std::uint64_t> add_pages(std::uint64_t& total, std::uint64_t pages) {
  if (__builtin_add_overflow(total, pages, &total)) return Unexpected(corrupt("flush page count overflows"));
  return total;
}

}  // namespace

FlushPolicy compute_flush_policy(std::optional<std::uint64_t> memory_limit, std::uint64_t pack_bytes) {
  const std::uint64_t cap = memory_limit ? std::min(std::max(*memory_limit / 8, 16 * kMiB), kGiB) : kGiB;
  const std::uint64_t base = std::max(pack_bytes / 4, 64 * kMiB);
  return FlushPolicy{std::min(base, cap), std::chrono::seconds(60)};
}

std::uint64_t estimate_delta_bytes(const DeltaCounts& c) {
  // Saturating: the figure only steers when to flush.
  const unsigned __int128 sum = static_cast<unsigned __int128>(c.node_records) * 64 +
                                static_cast<unsigned __int128>(c.rel_records) * 72 +
                                static_cast<unsigned __int128>(c.adjacency_entries) * 40 +
                                static_cast<unsigned __int128>(c.property_entities) * 160 +
                                static_cast<unsigned __int128>(c.bitmap_changes) * 48 + c.blob_bytes +
                                c.record_slack_bytes;
  return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

std::string format_flush_trace(std::span<const std::pair<std::string_view, std::chrono::nanoseconds>> phases) {
  return fmt::format("nimbrel flush phases: {}", fmt::join(format_phase_times(phases), ", "));
}

Result<FlushStats> flush_graph(FlushJob& job, PageStore& store) {
  GenerationBuilder builder = QDB_TRY(store.begin_flush(job.watermark));
  PhaseClock clock(job.trace);
  std::uint64_t pages = 0;

  if (job.nodes) QDB_TRY(add_pages(pages, QDB_TRY(job.nodes->write_flush(builder, job.threads))));
  clock.mark(kFlushPhases[0]);
  if (job.rels) QDB_TRY(add_pages(pages, QDB_TRY(job.rels->write_flush(builder, job.threads))));
  clock.mark(kFlushPhases[1]);
  if (job.adjacency) {
    QDB_TRY(add_pages(pages, QDB_TRY(flush_adjacency(job.adjacency_stores, builder, *job.adjacency, job.threads))));
  }
  clock.mark(kFlushPhases[2]);

  for (FlushJob::Properties& side : job.properties) {
    if (!side.delta) continue;
    if (!job.dictionary || !job.blobs) return Unexpected(corrupt("a flush job with properties lacks its dictionary"));
    PropertyFlush f{builder,
                    side.kind == EntityKind::Node ? kNodePropertiesStore : kRelPropertiesStore,
                    side.store_id,
                    *side.delta,
                    job.dictionary->shapes(),
                    *job.blobs,
                    job.threads,
                    /*shapes_interned=*/true,
                    side.fresh.get()};
    QDB_TRY(add_pages(pages, QDB_TRY(flush_properties(f))));
  }
  clock.mark(kFlushPhases[3]);

  for (std::optional<TokenBitmaps>& set : job.bitmaps) {
    if (!set || !set->frozen()) continue;
    const auto changes = set->frozen();
    QDB_TRY(add_pages(pages, QDB_TRY(write_bitmap_stores(*set, builder, *changes))));
  }
  if (job.meta.dirty) {
    const std::uint32_t id = QDB_TRY(resolve_store(builder, StoreKind::Meta, job.meta.store_id, job.meta.segments));
    const SegmentWrite w = QDB_TRY(write_store_segments(
        builder, id, encode_graph_meta({job.meta.node_count, job.meta.rel_count}), job.meta.segments));
    job.meta.segments = w.segments;
    job.meta.written = true;
    QDB_TRY(add_pages(pages, w.pages));
  }
  if (job.blobs) QDB_TRY(add_pages(pages, QDB_TRY(job.blobs->write_flush(builder))));
  clock.mark(kFlushPhases[4]);

  for (const auto& handle : job.handles) {
    if (handle) QDB_TRY(add_pages(pages, QDB_TRY(handle->write(builder))));
  }
  clock.mark(kFlushPhases[5]);

  if (job.dictionary) QDB_TRY(add_pages(pages, QDB_TRY(write_dictionary(*job.dictionary, builder))));
  if (job.schema.mutations) {
    const std::uint32_t id =
        QDB_TRY(resolve_store(builder, StoreKind::Schema, job.schema.store_id, job.schema.segments));
    ByteBuf bytes;
    for (const Mutation& m : *job.schema.mutations) encode_mutation(bytes, m);
    const SegmentWrite w = QDB_TRY(write_store_segments(builder, id, bytes, job.schema.segments));
    job.schema.segments = w.segments;
    job.schema.written_count = job.schema.mutations->size();
    job.schema.written = true;
    QDB_TRY(add_pages(pages, w.pages));
  }
  const std::uint64_t base_generation = builder.base().manifest.generation;
  auto installed = builder.commit();
  // The commit point: from here on the generation is published. An install
  // can fail after CURRENT already names the new generation (in the cleanup
  // behind it); that counts as committed too.
  if (!installed) {
    job.committed = store.snapshot()->manifest.generation > base_generation;
    return Unexpected(std::move(installed.error()));
  }
  job.committed = true;
  FlushStats stats;
  stats.generation = (*installed)->manifest.generation;
  stats.watermark = (*installed)->manifest.watermark;
  stats.pages_written = pages;
  clock.mark(kFlushPhases[6]);

  std::optional<std::uint64_t> budget;
  if (job.budget) budget = *job.budget == 0 ? pages : *job.budget;
  const CompactionResult gc = QDB_TRY(store.compact_packs(50, 75, 512, budget));
  stats.gc_packs = gc.packs;
  stats.gc_pages = gc.pages_copied;
  clock.mark(kFlushPhases[7]);
  clock.print();
  return stats;
}

// --- the flush lifecycle of a paged graph ----------------------------------------

PagedGraph::~PagedGraph() {
  // A running flush borrows the page store; its outcome is applied to nothing.
  if (flush_thread_.joinable()) flush_thread_.join();
}

std::uint64_t PagedGraph::delta_bytes() const {
  DeltaCounts c;
  c.node_records = nodes_.live_delta().size();
  c.rel_records = rels_.live_delta().size();
  // Scattered ids leave groups mostly empty: what they take beyond the
  // records' weight counts once it passes a mebibyte.
  constexpr std::uint64_t kSlackAllowance = 1 << 20;
  const std::uint64_t held = nodes_.live_delta().memory_bytes() + rels_.live_delta().memory_bytes();
  const std::uint64_t weighed = estimate_delta_bytes({c.node_records, c.rel_records, 0, 0, 0, 0});
  if (held > weighed + kSlackAllowance) c.record_slack_bytes = held - weighed - kSlackAllowance;
  c.adjacency_entries = adjacency_.entry_count;
  c.property_entities = node_props_.live_entities() + rel_props_.live_entities();
  for (const TokenBitmaps& set : bitmaps_) c.bitmap_changes += set.pending_changes();
  c.blob_bytes = blobs_.delta_bytes() + blobs_.flushing_bytes();
  return estimate_delta_bytes(c);
}

FlushPolicy PagedGraph::flush_policy() const {
  const auto settings = PageSettings::process();
  const std::optional<std::uint64_t> limit = settings ? settings->memory_limit_bytes : std::nullopt;
  return compute_flush_policy(limit, store_->list_stores().pack_bytes);
}

bool PagedGraph::has_unflushed_changes() const {
  return delta_bytes() != 0 || dictionary_.has_unflushed() || schema_.mutations.size() > schema_.published_length ||
         meta_.node_count != meta_.published_node_count || meta_.rel_count != meta_.published_rel_count;
}

bool PagedGraph::flush_due(const FlushPolicy& policy, std::chrono::steady_clock::time_point now) const {
  if (!has_unflushed_changes()) return false;
  if (delta_bytes() >= policy.threshold) return true;
  const auto elapsed = now > last_flush_ ? now - last_flush_ : std::chrono::steady_clock::duration::zero();
  return elapsed >= policy.interval;
}

void PagedGraph::raise_watermark(std::uint64_t watermark) { watermark_ = std::max(watermark_, watermark); }

Result<> PagedGraph::start_flush(std::optional<std::uint64_t> budget, std::span<FlushableStore* const> stores,
                                 bool background) {
  if (flush_state_ != FlushState::Idle) return Unexpected(query_error("a flush of this graph is already running"));
  if (reopen_required_) {
    return Unexpected(
        EngineError::io("a flush failed after its generation was installed; the database must be reopened"));
  }
  auto run = std::make_unique<FlushRun>();
  FlushJob& job = run->job;
  for (std::size_t i = 0; i < stores.size(); ++i) {
    auto handle = stores[i]->begin_flush();
    if (!handle) {
      for (FlushableStore* s : stores) s->finish_flush(nullptr, false);
      return Unexpected(std::move(handle.error()));  // the handles taken so far die with the job
    }
    job.handles.push_back(std::move(*handle));
  }

  auto freeze = [&]() -> Result<> {
    QDB_TRY(nodes_.begin_flush());
    QDB_TRY(rels_.begin_flush());
    job.adjacency = QDB_TRY(adjacency_.begin_flush());
    // A braced list runs in order: the fresh sets are frozen by begin_flush.
    job.properties[0] = {EntityKind::Node, QDB_TRY(node_props_.begin_flush()), node_props_.frozen_fresh(),
                         node_props_.store_id()};
    job.properties[1] = {EntityKind::Rel, QDB_TRY(rel_props_.begin_flush()), rel_props_.frozen_fresh(),
                         rel_props_.store_id()};
    for (TokenBitmaps& set : bitmaps_) QDB_TRY(set.begin_flush());
    QDB_TRY(blobs_.begin_flush());
    // Every shape the flush writes must be in the live table too, or the
    // published records would name shapes the graph cannot read.
    // Neighbouring entities mostly share their keys: a list just interned
    // is not interned again.
    std::vector<std::uint32_t> keys;
    std::vector<std::uint32_t> last;
    auto intern = [&]() -> Result<> {
      if (!last.empty() && keys == last) return {};
      QDB_TRY(dictionary_.shapes().intern(keys));
      last = keys;
      return {};
    };
    for (const FlushJob::Properties& side : job.properties) {
      for (const auto& [id, map] : *side.delta) {
        if (map.empty()) continue;
        keys.clear();
        for (const auto& [key, value] : map) keys.push_back(key);
        QDB_TRY(intern());
      }
      if (!side.fresh) continue;
      for (const FreshProperties::Entry& e : side.fresh->entries) {
        if (e.end == e.begin) continue;
        const auto slots = side.fresh->slots_of(e);
        // Keys just interned are matched where they lie, not gathered first.
        if (!last.empty() && std::equal(slots.begin(), slots.end(), last.begin(), last.end(),
                                        [](const auto& slot, std::uint32_t key) { return slot.first == key; })) {
          continue;
        }
        keys.clear();
        for (const auto& [key, value] : slots) keys.push_back(key);
        QDB_TRY(intern());
      }
    }
    return {};
  };
  if (auto r = freeze(); !r) {
    finish_flush(nullptr, false, stores);
    return r;
  }

  job.budget = budget;
  job.watermark = watermark_;
  job.trace = trace_;
  job.threads = flush_threads_ ? flush_threads_ : available_threads();
  job.nodes.emplace(nodes_.flush_copy());
  job.rels.emplace(rels_.flush_copy());
  job.adjacency_stores = adjacency_stores_;
  for (std::size_t f = 0; f < kBitmapFamilies; ++f) job.bitmaps[f].emplace(bitmaps_[f].flush_copy());
  job.blobs.emplace(blobs_.flush_copy());
  job.dictionary.emplace(dictionary_.flush_copy());
  job.meta.dirty = !meta_.store_id || meta_.node_count != meta_.published_node_count ||
                   meta_.rel_count != meta_.published_rel_count;
  job.meta.node_count = meta_.node_count;
  job.meta.rel_count = meta_.rel_count;
  job.meta.store_id = meta_.store_id;
  job.meta.segments = meta_.segments;
  if (schema_.mutations.size() > schema_.published_length) job.schema.mutations = schema_.mutations;
  job.schema.store_id = schema_.store_id;
  job.schema.segments = schema_.segments;

  if (!background) {
    try {
      run->outcome.emplace(flush_graph(job, *store_));
    } catch (...) {
      // No outcome, as for a lost thread: the collector puts everything back.
    }
    flush_run_ = std::move(run);
    flush_state_ = FlushState::Finished;
    return {};
  }
  FlushRun* body = run.get();
  try {
    flush_thread_ = std::thread([body, store = store_] {
      // Behind the writers: waking, it waits for their turn to end.
      WorkerPool::become_background_thread();
      try {
        body->outcome.emplace(flush_graph(body->job, *store));
      } catch (...) {
        // No outcome: the collector reports the thread as lost.
      }
      // The thread ends here: the pages its heap freed (the chunks it
      // encoded, the pages it read) go back now rather than staying
      // committed, abandoned, through the allocator's decommit delay.
      return_thread_free_memory();
      body->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    finish_flush(&job, false, stores);
    return Unexpected(EngineError::io("failed to spawn thread"));
  }
  flush_run_ = std::move(run);
  flush_state_ = FlushState::Running;
  return {};
}

Result<std::optional<FlushStats>> PagedGraph::poll_flush(std::span<FlushableStore* const> stores) {
  const FlushState state = std::exchange(flush_state_, FlushState::Idle);
  if (state == FlushState::Idle) return std::optional<FlushStats>{};
  if (state == FlushState::Running) flush_thread_.join();
  std::unique_ptr<FlushRun> run = std::move(flush_run_);
  if (!run || !run->outcome) {
    // The job is not trusted, but whether it got past its install is.
    if (run && run->job.committed) reopen_required_ = true;
    finish_flush(nullptr, false, stores);
    return Unexpected(corrupt("the background flush thread was lost"));
  }
  Result<FlushStats> outcome = std::move(*run->outcome);
  finish_flush(&run->job, outcome.has_value(), stores);
  // The flushed lists and properties are plain data: let go of on the
  // release thread, not on the writer that polls between its batches. One
  // flush at a time hands them over, so the backlog's bound ignores them.
  const auto hand_over = [](auto& frozen) {
    using T = std::remove_const_t<typename std::remove_reference_t<decltype(frozen)>::element_type>;
    if (frozen) release_later(std::const_pointer_cast<T>(std::exchange(frozen, nullptr)), 0);
  };
  hand_over(run->job.adjacency);
  for (FlushJob::Properties& p : run->job.properties) {
    hand_over(p.delta);
    hand_over(p.fresh);
  }
  if (!outcome) return Unexpected(std::move(outcome.error()));
  view_ = store_->reader();
  QDB_TRY(store_->collect_garbage());
  return std::optional<FlushStats>(*outcome);
}

Result<FlushStats> PagedGraph::flush(std::optional<std::uint64_t> budget, std::span<FlushableStore* const> stores) {
  QDB_TRY(poll_flush(stores));
  QDB_TRY(start_flush(budget, stores, false));
  const auto stats = QDB_TRY(poll_flush(stores));
  if (!stats) return Unexpected(corrupt("the flush just started is missing"));
  return *stats;
}

void PagedGraph::finish_flush(FlushJob* job, bool success, std::span<FlushableStore* const> stores) {
  nodes_.end_flush(job && job->nodes ? &*job->nodes : nullptr, success);
  rels_.end_flush(job && job->rels ? &*job->rels : nullptr, success);
  adjacency_.finish_flush(success);
  if (job && success) adjacency_stores_ = job->adjacency_stores;
  node_props_.finish_flush(success);
  rel_props_.finish_flush(success);
  if (job) {
    // Cached store ids are hints the next flush checks against its
    // generation, so they are taken back whatever the outcome.
    node_props_.store_id_for_flush() = job->properties[0].store_id;
    rel_props_.store_id_for_flush() = job->properties[1].store_id;
  }
  for (std::size_t f = 0; f < kBitmapFamilies; ++f) {
    bitmaps_[f].finish_flush(job && job->bitmaps[f] ? &*job->bitmaps[f] : nullptr, success);
  }
  blobs_.end_flush(job && job->blobs ? &*job->blobs : nullptr, success);
  dictionary_.end_flush(job && job->dictionary ? *job->dictionary : dictionary_, success);
  if (job) {
    meta_.store_id = job->meta.store_id;
    schema_.store_id = job->schema.store_id;
    if (success) {
      if (job->meta.written) {
        meta_.published_node_count = job->meta.node_count;
        meta_.published_rel_count = job->meta.rel_count;
        meta_.segments = job->meta.segments;
      }
      if (job->schema.written) {
        schema_.published_length = job->schema.written_count;
        schema_.segments = job->schema.segments;
      }
      last_flush_ = std::chrono::steady_clock::now();
    } else if (job->committed) {
      // The generation is installed but every delta went back and the
      // stream states above are the old ones: writing them again over the
      // new generation would be wrong, so the graph refuses to flush until
      // it is reopened (the database core demands that after any collected
      // flush failure).
      reopen_required_ = true;
    }
  }
  for (std::size_t i = 0; i < stores.size(); ++i) {
    std::unique_ptr<StoreFlushHandle> handle;
    if (job && i < job->handles.size()) handle = std::move(job->handles[i]);
    stores[i]->finish_flush(std::move(handle), success);
  }
}

Result<> PagedGraph::publish_full() {
  if (flush_state_ != FlushState::Idle) return Unexpected(query_error("a flush of this graph is already running"));
  QDB_TRY(store_->compact_packs(100, 100, 0, std::nullopt));
  view_ = store_->reader();
  return {};
}

Result<> PagedGraph::collect_after_publish() {
  QDB_TRY(store_->collect_garbage());
  return store_->prune_manifests();
}

}  // namespace qdb
