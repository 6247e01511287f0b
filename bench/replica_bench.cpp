// A read replica's follower against applying the same frames directly:
// - apply rate: a replica that was paused while its source committed N
//   transactions is resumed and timed until it has caught up (reading the
//   source's change stream, leases, batches of 512, one log sync per batch),
//   against apply_replicated_tx of the same frames on a fresh replica in the
//   same batches with the same syncs (goal: at least 0.8 of its rate);
// - catch-up: the same for QDB_BENCH_REPLICA_CATCHUP_TX transactions
//   (default 1000000);
// - commit-to-visible: one commit on the source until the replica holds it,
//   against the same commit until the source's own change stream holds it
//   (the earliest a follower can see it).
//
// Source and replica are databases of one manager over a scratch data root;
// bulk commits run under buffered durability and are synced once before the
// timing starts. QDB_BENCH_REPLICA_TX sets N (default 20000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bench_util.h"
#include "changes/stream_access.h"
#include "db/database.h"
#include "db/replication.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "util/env.h"

namespace {

using namespace qdb;
using namespace std::chrono_literals;

QDB_BENCH_GOAL("replica_follow_apply", 1.25, "apply_replicated_tx of the same frames in the same batches");
QDB_BENCH_GOAL("replica_catch_up", 1.25, "apply_replicated_tx of the same frames in the same batches");

constexpr std::uint64_t kBatch = 512;

std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  if (const char* v = std::getenv(name); v != nullptr && *v != 0) return std::strtoull(v, nullptr, 10);
  return fallback;
}

const MapEnv& bench_env() {
  static const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}});
  return env;
}

std::shared_ptr<DatabaseManager> open_instance(const std::string& name, Durability durability) {
  const std::string root = bench_scratch_dir() + "/" + name;
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ManagerSettings s;
  s.data_root = root;
  s.initial_password = "bench-password";
  s.change_streams_enabled = true;
  s.durability = durability;
  s.stream_sync_interval = 1ms;
  ManagerServices sv;
  sv.env = &bench_env();
  auto m = must(DatabaseManager::open(s, sv), "open instance");
  check(m->create_database("source"), "create source");
  check(m->set_change_stream("source", ChangeStreamOptions{}), "stream on");
  return m;
}

std::uint64_t last_lsn(DatabaseManager& m, std::string_view name) {
  const SharedDatabase db = must(m.lookup(name), "lookup");
  DatabaseReadGuard guard(db);
  return last_commit_lsn(*guard);
}

// The source's change stream, once it holds everything the source committed
// (a stream that failed ends the run rather than leaving it waiting).
void wait_streamed(DatabaseManager& m) {
  check(m.sync_commit_logs().empty(), "sync");
  const SharedDatabase db = must(m.lookup("source"), "lookup");
  std::shared_ptr<ChangeStream> stream;
  {
    DatabaseReadGuard guard(db);
    stream = change_stream_of(*guard);
  }
  const std::uint64_t last = last_lsn(m, "source");
  while (stream->durable_position() < last) {
    if (stream->status().state == "failed") {
      std::fprintf(stderr, "the source's change stream failed: %s\n", stream->status().error.value_or("").c_str());
      std::abort();
    }
    stream->wait_past(stream->durable_position(), 100ms);
  }
}

// Commits in slices, each synced and streamed before the next: a stream
// whose writer falls more than its backlog limit behind the commits fails,
// and a million buffered commits in one go would pass it.
void commit_many(DatabaseManager& m, std::uint64_t n) {
  constexpr std::uint64_t kSlice = 20000;
  for (std::uint64_t done = 0; done < n;) {
    const std::uint64_t upto = std::min(n, done + kSlice);
    {
      const SharedDatabase db = must(m.lookup("source"), "lookup");
      DatabaseWriteGuard guard(db);
      for (std::uint64_t i = done; i < upto; ++i) {
        check(guard->begin_unit(), "begin");
        const NodeId node = check(guard->create_node({"N"}, {{"i", Value::integer(static_cast<std::int64_t>(i))},
                                                             {"s", Value::string("payload")}}),
                                  "create node");
        if (i % 2 == 1) check(guard->create_rel("NEXT", NodeId(node.value - 1), node, {}), "create rel");
        check(guard->commit_unit(), "commit");
      }
    }
    wait_streamed(m);
    done = upto;
  }
}

bool applied_through(DatabaseManager& m, std::string_view name, std::uint64_t lsn) {
  for (const ReplicaStatusRow& r : m.show_replicas()) {
    if (r.name == name) return r.applied >= lsn;
  }
  return false;
}

// A paused replica behind a source that committed n transactions since.
struct Behind {
  std::shared_ptr<DatabaseManager> m;
  std::uint64_t target = 0;
};

Behind replica_behind(std::uint64_t n) {
  Behind b{open_instance("follow", Durability::Buffered), 0};
  check(b.m->create_replica("copy", "source", {}), "create replica");
  check(b.m->alter_replica("copy", ReplicaAction::Pause), "pause");
  commit_many(*b.m, n);
  b.target = last_lsn(*b.m, "source");
  return b;
}

void follow(benchmark::State& state, std::uint64_t n) {
  for (auto _ : state) {
    state.PauseTiming();
    Behind b = replica_behind(n);
    state.ResumeTiming();
    check(b.m->alter_replica("copy", ReplicaAction::Resume), "resume");
    while (!applied_through(*b.m, "copy", b.target)) std::this_thread::sleep_for(200us);
    state.PauseTiming();
    b.m->stop_replica_followers();
    b.m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void apply_directly(benchmark::State& state, std::uint64_t n) {
  for (auto _ : state) {
    state.PauseTiming();
    Behind b = replica_behind(n);
    b.m->stop_replica_followers();
    check(b.m->drop_database("copy"), "drop the follower's replica");
    check(b.m->create_database("direct"), "create");
    const SharedDatabase source = must(b.m->lookup("source"), "lookup");
    const SharedDatabase direct = must(b.m->lookup("direct"), "lookup");
    std::uint64_t from = 0;
    {
      DatabaseWriteGuard d(direct);
      check(d->replication().follow_source_from(last_lsn(*b.m, "source") - n), "follow");
      from = last_commit_lsn(*d);
    }
    std::vector<std::vector<StreamRecord>> batches;
    {
      DatabaseReadGuard s(source);
      while (from < b.target) {
        auto [epoch, records] = must(read_stream_records(*s, from, kBatch), "read the stream");
        (void)epoch;
        from = records.back().position;
        batches.push_back(std::move(records));
      }
    }
    state.ResumeTiming();
    {
      DatabaseWriteGuard d(direct);
      for (const auto& batch : batches) {
        for (const StreamRecord& r : batch) check(apply_replicated_frame(*d, r.position, r.mutations), "apply");
        check(sync_database_commit_log(*d), "sync");
      }
    }
    state.PauseTiming();
    b.m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void follow_ours(benchmark::State& s) { follow(s, env_count("QDB_BENCH_REPLICA_TX", 20000)); }
void follow_ref(benchmark::State& s) { apply_directly(s, env_count("QDB_BENCH_REPLICA_TX", 20000)); }
void catch_up_ours(benchmark::State& s) { follow(s, env_count("QDB_BENCH_REPLICA_CATCHUP_TX", 1000000)); }
void catch_up_ref(benchmark::State& s) { apply_directly(s, env_count("QDB_BENCH_REPLICA_CATCHUP_TX", 1000000)); }

BENCHMARK(follow_ours)->Name("replica_follow_apply/ours")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(follow_ref)->Name("replica_follow_apply/ref")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(catch_up_ours)->Name("replica_catch_up/ours")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(catch_up_ref)->Name("replica_catch_up/ref")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// One commit (durable at once) until the replica has applied it, against the
// same until the source's change stream holds it.
void visible(benchmark::State& state, bool on_replica) {
  auto m = open_instance(on_replica ? "visible" : "streamed", Durability::Sync);
  check(m->create_replica("copy", "source", {}), "create replica");
  const SharedDatabase source = must(m->lookup("source"), "lookup");
  std::shared_ptr<ChangeStream> stream;
  {
    DatabaseReadGuard guard(source);
    stream = change_stream_of(*guard);
  }
  for (auto _ : state) {
    std::uint64_t lsn = 0;
    {
      DatabaseWriteGuard guard(source);
      check(guard->create_node({"V"}, {}), "commit");
      lsn = last_commit_lsn(*guard);
    }
    if (on_replica) {
      while (!applied_through(*m, "copy", lsn)) std::this_thread::sleep_for(20us);
    } else {
      while (stream->durable_position() < lsn) stream->wait_past(stream->durable_position(), 100ms);
    }
  }
  m->stop_replica_followers();
}

void visible_ours(benchmark::State& s) { visible(s, true); }
void visible_ref(benchmark::State& s) { visible(s, false); }
BENCHMARK(visible_ours)->Name("replica_commit_to_visible/ours")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(visible_ref)->Name("replica_commit_to_visible/ref")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
