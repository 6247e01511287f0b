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

FreshRelApplier::FreshRelApplier(Make make, Prefetch prefetch)
    : make_(std::move(make)), prefetch_(std::move(prefetch)), thread_([this] { run(); }) {}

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
  c.rels.push_back(rel);
  c.marks.push_back(marks);
  c.ranges.emplace_back(static_cast<std::uint32_t>(c.values.size()), static_cast<std::uint32_t>(properties.size()));
  for (auto& p : properties) c.values.emplace_back(p.first, std::move(p.second));
  if (c.rels.size() == kChunkRels) hand_over();
}

void FreshRelApplier::hand_over() {
  {
    const std::lock_guard lock(mu_);
    queue_.push_back(std::move(open_));
  }
  ++handed_;
  wake_.notify_one();
}

std::optional<FreshRelApplier::Failure> FreshRelApplier::finish() {
  if (open_ != nullptr && !open_->rels.empty()) hand_over();
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return finished_ == handed_; });
  finished_ = 0;
  handed_ = 0;
  return std::exchange(failure_, std::nullopt);
}

void FreshRelApplier::run() {
  name_this_thread("qdb-rels");
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::unique_ptr<Chunk> chunk = std::move(queue_.front());
    queue_.pop_front();
    const bool failed = failure_.has_value();
    lock.unlock();
    // After a failure the rest is only given back.
    if (!failed) apply(*chunk);
    chunk->clear();
    lock.lock();
    spare_.push_back(std::move(chunk));
    ++finished_;
    done_.notify_one();
  }
}

void FreshRelApplier::apply(Chunk& chunk) {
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
    try {
      made = make_(chunk.rels[i], std::span<const std::pair<std::uint32_t, Value>>(chunk.values).subspan(from, count));
    } catch (const std::bad_alloc&) {
      // Nothing on this thread may throw past it. What was half made stays:
      // an I/O failure marks the storage failed, so it is never written.
      made = Unexpected(EngineError::io("out of memory making a new relationship"));
    }
    if (!made) {
      const std::lock_guard lock(mu_);
      failure_ = Failure{std::move(made.error()), chunk.marks[i]};
      return;
    }
  }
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
