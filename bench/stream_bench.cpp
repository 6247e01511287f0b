// Change streams and subscriptions against the work they cannot avoid:
// - appends with the writer's periodic fdatasync against a raw write loop
//   of the same record bytes with one fdatasync per sync interval (the
//   goal: at least 0.8 x its rate);
// - read_events deep in a segment through the seek index against the same
//   read from the segment's first record (a stream recovery reopened);
// - build_commit_events of one 100k-event commit and of 100k one-event
//   commits against 100 commits of 1k events (the same events; linear work
//   gives a ratio near 1);
// - poll + ack of one delivery against a std::map insert + erase of the
//   same item, 100 in flight (the goal: at most 3 x).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "changes/change_stream.h"
#include "changes/events/commit_events.h"
#include "changes/subscriptions/registry.h"

namespace {

using namespace qdb;
using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

QDB_BENCH_GOAL("stream_append", 1.0 / 0.8, "raw write loop with one fdatasync per sync interval");
QDB_BENCH_GOAL("stream_read_deep", 1.0, "the same read without seek entries");
QDB_BENCH_GOAL("commit_events_100k", 2.0, "100 commits of 1k events");
QDB_BENCH_GOAL("commit_events_1", 2.0, "100 commits of 1k events");
QDB_BENCH_GOAL("subscription_poll_ack", 3.0, "std::map insert + erase of the in-flight items");

constexpr std::uint64_t kAppends = 20000;
constexpr auto kSyncInterval = 20ms;

std::string fresh_dir(const char* what) {
  static std::atomic<int> n{0};
  const std::string d = bench_scratch_dir() + "/" + what + std::to_string(n++);
  std::filesystem::remove_all(d);
  return d;
}

std::vector<Mutation> unit(std::uint64_t i) {
  return {Mutation(Mutation::CreateNode{NodeId(i)}),
          Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(1), Value::string(std::string(64, 'v'))}),
          Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(2), Value::integer(static_cast<std::int64_t>(i))}),
          Mutation(Mutation::SetNodeProp{NodeId(i), PropKeyId(3), Value::float64(1.5)})};
}

StreamSettings settings() {
  StreamSettings s;
  s.sync_interval = kSyncInterval;
  s.segment_bytes = std::uint64_t{1} << 30;
  return s;
}

// Appends kAppends commits and waits until they are durable in the stream.
double stream_appends() {
  auto watermark = std::make_shared<DurabilityWatermark>(nullptr, 0);
  watermark->advance(kAppends);
  auto s = must(ChangeStream::create(posix_file_system(), fresh_dir("append"), {}, settings(), watermark, 0, "bench"),
                "create");
  std::vector<std::vector<Mutation>> commits;
  commits.reserve(kAppends);
  for (std::uint64_t i = 1; i <= kAppends; ++i) commits.push_back(unit(i));
  const auto t0 = Mono::now();
  for (std::uint64_t i = 1; i <= kAppends; ++i) s->enqueue(i, std::move(commits[i - 1]), std::nullopt);
  // flush asks the writer for its sync once it has appended everything.
  if (!s->flush(kAppends)) std::abort();
  const double secs = std::chrono::duration<double>(Mono::now() - t0).count();
  s->shutdown();
  return secs;
}

// The same record bytes, one write each, fdatasync once per interval.
double raw_appends() {
  const std::string dir = fresh_dir("raw");
  std::filesystem::create_directories(dir);
  const int fd = ::open((dir + "/raw.seg").c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::vector<ByteBuf> records(kAppends);
  for (std::uint64_t i = 1; i <= kAppends; ++i) encode_stream_record(records[i - 1], i, unit(i));
  const auto t0 = Mono::now();
  auto last_sync = t0;
  for (const ByteBuf& r : records) {
    if (::write(fd, r.data(), r.size()) != static_cast<ssize_t>(r.size())) std::abort();
    if (Mono::now() - last_sync >= kSyncInterval) {
      ::fdatasync(fd);
      last_sync = Mono::now();
    }
  }
  ::fdatasync(fd);
  const double secs = std::chrono::duration<double>(Mono::now() - t0).count();
  ::close(fd);
  return secs;
}

void stream_append_ours(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(stream_appends());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAppends));
}
BENCHMARK(stream_append_ours)->Name("stream_append/ours")->UseManualTime()->Unit(benchmark::kMillisecond);
void stream_append_ref(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(raw_appends());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAppends));
}
BENCHMARK(stream_append_ref)->Name("stream_append/ref")->UseManualTime()->Unit(benchmark::kMillisecond);

// One 48 MiB segment written by a stream (seek entries every MiB), and the
// same stream reopened by recovery (none).
struct DeepStream {
  std::shared_ptr<ChangeStream> seeking;
  std::shared_ptr<ChangeStream> plain;
  std::uint64_t last = 0;
};
DeepStream& deep() {
  static DeepStream d = [] {
    DeepStream out;
    const std::string dir = fresh_dir("deep");
    const std::uint64_t n = 300000;
    auto watermark = std::make_shared<DurabilityWatermark>(nullptr, 0);
    watermark->advance(n);
    out.seeking = must(ChangeStream::create(posix_file_system(), dir, {}, settings(), watermark, 0, "bench"), "deep");
    for (std::uint64_t i = 1; i <= n; ++i) out.seeking->enqueue(i, unit(i), std::nullopt);
    if (!out.seeking->flush(n)) std::abort();
    out.last = n;
    const StreamMeta meta{{}, out.seeking->epoch(), StreamState::On};
    // A copy of the directory, reopened as recovery reopens it.
    const std::string copy = fresh_dir("deepcopy");
    std::filesystem::copy(dir, copy);
    out.plain = must(ChangeStream::recover(posix_file_system(), copy, meta, settings(), watermark, n, {}, "bench"),
                     "recover");
    if (out.plain->epoch() != meta.epoch) std::abort();
    return out;
  }();
  return d;
}

void read_deep(benchmark::State& state, bool seeking) {
  DeepStream& d = deep();
  const ChangeStream& s = seeking ? *d.seeking : *d.plain;
  const ChangeId cursor{s.epoch(), d.last - 10, kWholeCommit};
  for (auto _ : state) {
    std::vector<ChangeEvent> out;
    must(s.read_events(cursor, 4, out, empty_event_context()), "read");
    benchmark::DoNotOptimize(out);
  }
}
void stream_read_deep_ours(benchmark::State& state) { read_deep(state, true); }
BENCHMARK(stream_read_deep_ours)->Name("stream_read_deep/ours")->Unit(benchmark::kMicrosecond);
void stream_read_deep_ref(benchmark::State& state) { read_deep(state, false); }
BENCHMARK(stream_read_deep_ref)->Name("stream_read_deep/ref")->Unit(benchmark::kMicrosecond);

// Commits of `size` created nodes with a property each, 100k events in all.
std::vector<std::vector<Mutation>> event_commits(std::size_t size) {
  std::vector<std::vector<Mutation>> commits(100000 / size);
  std::uint64_t id = 0;
  for (auto& c : commits) {
    for (std::size_t i = 0; i < size; ++i, ++id) {
      c.push_back(Mutation(Mutation::CreateNode{NodeId(id)}));
      c.push_back(Mutation(Mutation::SetNodeProp{NodeId(id), PropKeyId(1), Value::integer(7)}));
      // A DETACH-style deletion record of an old relationship of the node.
      c.push_back(Mutation(Mutation::DeleteRel{RelId(id)}));
    }
  }
  return commits;
}
void commit_events(benchmark::State& state, std::size_t size) {
  const auto commits = event_commits(size);
  // Measured on a warm heap: a cold one charges the largest commit the
  // kernel's first touch of its pages, which says nothing of the work.
  for (const auto& c : commits) benchmark::DoNotOptimize(build_commit_events(empty_event_context(), 1, 1, c));
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& c : commits) n += build_commit_events(empty_event_context(), 1, 1, c).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 200000);
}
void commit_events_100k_ours(benchmark::State& state) { commit_events(state, 100000); }
BENCHMARK(commit_events_100k_ours)->Name("commit_events_100k/ours")->Unit(benchmark::kMillisecond);
void commit_events_100k_ref(benchmark::State& state) { commit_events(state, 1000); }
BENCHMARK(commit_events_100k_ref)->Name("commit_events_100k/ref")->Unit(benchmark::kMillisecond);
void commit_events_1_ours(benchmark::State& state) { commit_events(state, 1); }
BENCHMARK(commit_events_1_ours)->Name("commit_events_1/ours")->Unit(benchmark::kMillisecond);
void commit_events_1_ref(benchmark::State& state) { commit_events(state, 1000); }
BENCHMARK(commit_events_1_ref)->Name("commit_events_1/ref")->Unit(benchmark::kMillisecond);

// A stream already read into memory: poll + ack measure the registry alone.
class MemoryReader final : public StreamReader {
 public:
  std::vector<ChangeEvent> events;
  Result<StreamBounds> bounds() override {
    return StreamBounds{{1, events.empty() ? 0 : events.back().position, kWholeCommit}, {1, 0, kWholeCommit}};
  }
  Result<std::vector<ChangeEvent>> read_events(const ChangeId& after, std::uint64_t limit) override {
    std::vector<ChangeEvent> out;
    out.reserve(std::min<std::uint64_t>(limit, events.size()));
    auto it = std::upper_bound(events.begin(), events.end(), after.position,
                               [](std::uint64_t p, const ChangeEvent& e) { return p < e.position; });
    for (; it != events.end() && out.size() < limit; ++it) out.push_back(*it);
    return out;
  }
  Result<SnapshotBatch> snapshot_batch(bool, std::uint64_t, std::uint64_t) override { return SnapshotBatch{}; }
  std::optional<Value> snapshot_element(bool, std::uint64_t) override { return std::nullopt; }
  std::uint64_t lag_bytes(std::uint64_t) override { return 0; }
};

constexpr std::uint64_t kDeliveries = 100000;

void subscription_poll_ack_ours(benchmark::State& state) {
  MemoryReader reader;
  for (std::uint64_t p = 1; p <= kDeliveries; ++p) {
    const std::vector<Mutation> m = {Mutation(Mutation::CreateNode{NodeId(p)})};
    for (ChangeEvent& e : build_commit_events(empty_event_context(), 1, p, m)) reader.events.push_back(std::move(e));
  }
  for (auto _ : state) {
    SubscriptionRegistry reg;
    SubscriptionDefinition d;
    d.name = "s";
    d.database = "db";
    d.options.start.at = SubscriptionStart::Earliest{};
    must(reg.create(d), "create");
    std::uint64_t settled = 0;
    while (settled < kDeliveries) {
      std::vector<Delivery> batch = must(reg.poll("s", "c", 100, reader), "poll");
      std::vector<std::string> ids;
      ids.reserve(batch.size());
      for (Delivery& x : batch) ids.push_back(std::move(x.delivery_id));
      settled += must(reg.settle("s", ids, std::nullopt), "ack");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDeliveries));
}
BENCHMARK(subscription_poll_ack_ours)->Name("subscription_poll_ack/ours")->Unit(benchmark::kMillisecond);

// The in-flight map of a queue at its least: each delivery's item (its id
// text and four values) inserted when handed out and erased when
// acknowledged, 100 at a time.
void subscription_poll_ack_ref(benchmark::State& state) {
  struct Item {
    std::string id;
    Value metadata, event, changes, row;
  };
  const Value commit = map_from_entries({{"user", Value::null()}});
  const Value event = map_from_entries({{"type", Value::string("node.created")}});
  for (auto _ : state) {
    std::map<std::pair<std::uint64_t, std::uint32_t>, Item> in_flight;
    for (std::uint64_t p = 1; p <= kDeliveries; p += 100) {
      for (std::uint64_t q = p; q < p + 100; ++q) {
        in_flight.emplace(std::pair(q, 0u), Item{fmt::format("0.c{:x}.0.1.c", q), commit, event, Value(), Value()});
      }
      for (std::uint64_t q = p; q < p + 100; ++q) in_flight.erase(std::pair(q, 0u));
    }
    benchmark::DoNotOptimize(in_flight);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kDeliveries));
}
BENCHMARK(subscription_poll_ack_ref)->Name("subscription_poll_ack/ref")->Unit(benchmark::kMillisecond);

}  // namespace
