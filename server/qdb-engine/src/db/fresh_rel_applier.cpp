#include "db/fresh_rel_applier.h"

#include <algorithm>
#include <new>

#include "paged/paged_graph.h"
#include "util/thread_name.h"

namespace qdb {

void FreshRelApplier::Chunk::clear() {
  rels.clear();
  marks.clear();
  ranges.clear();
  values.clear();
}

FreshRelApplier::FreshRelApplier(Make make, Prefetch prefetch, Measure measure)
    : make_(std::move(make)), prefetch_(std::move(prefetch)), measure_(std::move(measure)), thread_([this] { run(); }) {}

FreshRelApplier::~FreshRelApplier() {
  finish();
  {
    const std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FreshRelApplier::add(const Rel& rel, std::span<std::pair<std::uint32_t, Value>> properties, Marks marks) {
  if (open_ == nullptr) {
    const std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      open_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (open_ == nullptr) {
    open_ = std::make_unique<Chunk>();
    open_->rels.reserve(kChunkRels);
    open_->marks.reserve(kChunkRels);
    open_->ranges.reserve(kChunkRels);
  }
  Chunk& c = *open_;
  if (!unit_first_) unit_first_ = marks;
  c.rels.push_back(rel);
  c.marks.push_back(marks);
  c.ranges.emplace_back(static_cast<std::uint32_t>(c.values.size()), static_cast<std::uint32_t>(properties.size()));
  for (auto& p : properties) c.values.emplace_back(p.first, std::move(p.second));
  if (c.rels.size() == kChunkRels) hand_over();
}

void FreshRelApplier::hand_over() {
  const std::size_t rels = open_->rels.size();
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(open_));
  }
  ++handed_;
  handed_rels_ += rels;
  wake_.notify_one();
}

std::optional<FreshRelApplier::Failure> FreshRelApplier::finish() {
  if (open_ != nullptr && !open_->rels.empty()) hand_over();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return finished_ == handed_; });
  synced_ = handed_;
  // Made before anything is taken: a refusal here leaves the failure kept.
  if (out_of_memory_at_) {
    failure_ = Failure{EngineError::io("out of memory making a new relationship"), *out_of_memory_at_};
    out_of_memory_at_.reset();
  }
  std::optional<Failure> failure = std::exchange(failure_, std::nullopt);
  if (failure && failed_chunk_ <= committed_) {
    failure->committed = true;
    // Nothing the open unit handed over was made either.
    failure->marks = unit_first_.value_or(Marks{SIZE_MAX, SIZE_MAX});
  }
  unit_first_.reset();
  return failure;
}

bool FreshRelApplier::stopped() const {
  const std::lock_guard lock(mu_);
  return failed();
}

bool FreshRelApplier::hand_over_committed() {
  if (open_ != nullptr && !open_->rels.empty()) hand_over();
  const std::lock_guard lock(mu_);
  if (failed()) return false;
  committed_ = handed_;
  unit_first_.reset();
  return true;
}

FreshRelApplier::Measured FreshRelApplier::measured() const {
  const std::uint64_t made = measured_made_.load(std::memory_order_acquire);
  const std::uint64_t handed = handed_rels_ + (open_ == nullptr ? 0 : open_->rels.size());
  return {measured_bytes_.load(std::memory_order_relaxed), handed > made ? handed - made : 0};
}

void FreshRelApplier::run() {
  name_this_thread("qdb-rels");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::unique_ptr<Chunk> chunk = std::move(queue_.front());
    queue_.pop_front();
    const bool given_back = failed();
    const std::uint64_t number = finished_ + 1;
    lock.unlock();
    // After a failure the rest is only given back.
    if (!given_back && apply(*chunk, number)) {
      made_rels_ += chunk->rels.size();
      if (measure_) {
        measured_bytes_.store(measure_(), std::memory_order_relaxed);
        measured_made_.store(made_rels_, std::memory_order_release);
      }
    }
    chunk->clear();
    lock.lock();
    try {
      spare_.push_back(std::move(chunk));
    } catch (const std::bad_alloc&) {
      // A spare is only saved work: without room for it the chunk goes.
    }
    ++finished_;
    done_.notify_one();
  }
}

bool FreshRelApplier::apply(Chunk& chunk, std::uint64_t number) {
  // The ends of a relationship lie far apart in memory: asked for a few
  // creations ahead, in two steps (the second reads what the first fetched).
  constexpr std::size_t kStep = 4;
  const std::size_t n = chunk.rels.size();
  // The chunk's first few, which the loop does not ask for ahead.
  for (std::size_t i = 0; i < std::min(kStep, n); ++i) prefetch_(chunk.rels[i], 0);
  for (std::size_t i = 0; i < std::min(kStep / 2, n); ++i) prefetch_(chunk.rels[i], 1);
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kStep < n) prefetch_(chunk.rels[i + kStep], 0);
    if (i + kStep / 2 < n) prefetch_(chunk.rels[i + kStep / 2], 1);
    const auto [from, count] = chunk.ranges[i];
    Result<> made;
    bool out_of_memory = false;
    try {
      made = make_(chunk.rels[i], std::span<const std::pair<std::uint32_t, Value>>(chunk.values).subspan(from, count));
    } catch (const std::bad_alloc&) {
      // Nothing on this thread may throw past it, so its error is made by
      // the writer. What was half made stays: an I/O failure marks the
      // storage failed, so it is never written.
      out_of_memory = true;
    }
    if (out_of_memory || !made) {
      const std::lock_guard lock(mu_);
      if (out_of_memory) {
        out_of_memory_at_ = chunk.marks[i];
      } else {
        failure_ = Failure{std::move(made.error()), chunk.marks[i]};
      }
      failed_chunk_ = number;
      return false;
    }
  }
  return true;
}

FreshRelApplier::Prefetch fresh_rel_prefetch(const PagedGraph& paged) {
  return [&paged](const FreshRelApplier::Rel& r, int step) {
    if (step == 0) {
      paged.prefetch_rel_slots(r.start, r.end);
    } else {
      paged.prefetch_rel_ends(r.start, r.end);
    }
  };
}

}  // namespace qdb
