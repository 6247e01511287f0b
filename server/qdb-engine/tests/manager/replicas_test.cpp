// Read replicas in the manager over real data roots: creation and its
// refusals, following a local source, pausing, divergence and RESYNC,
// PROMOTE, DROP, a restart, and replicas of a source on "another instance"
// (a second manager, reached in process through the connector, or a
// scripted source for the answers a real one should never give). After
// each step that moves it, the replica holds exactly the source's state.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "changes/change_id.h"
#include "changes/stream_access.h"
#include "db/database.h"
#include "db/dumps.h"
#include "db_state_compare.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "storage/fault_fs.h"
#include "storage/mutation_codec.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A source on another instance: its own manager, reached in process the way
// the server's Bolt client reaches a real one.
class InProcessSource final : public ReplicaSource {
 public:
  // While `down` is set, reads fail as a broken connection does.
  InProcessSource(std::shared_ptr<DatabaseManager> m, std::string db, const std::atomic<bool>* down = nullptr)
      : m_(std::move(m)), db_(std::move(db)), down_(down) {}

  Result<ReplicaSnapshot> snapshot(const std::string& local_path, std::string_view) override {
    ReplicationSnapshot snap;
    {
      const SharedDatabase db = QDB_TRY(m_->lookup(db_));
      const DatabaseReadGuard guard(db);
      snap = QDB_TRY(guard->dumps().replication_snapshot());
    }
    std::filesystem::copy_file(snap.path, local_path, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(snap.path);
    return ReplicaSnapshot{snap.lsn, snap.stream_position ? snap.stream_position->first : 0};
  }

  Result<ReplicaReadAnswer> read(std::uint64_t from, std::uint64_t max, std::string_view follower,
                                 std::chrono::nanoseconds wait) override {
    if (down_ != nullptr && *down_) return Unexpected(EngineError::query("replica source connection: reset"));
    const ProcedureOutput out = QDB_TRY(m_->replication_read(db_, from, max, wait));
    m_->note_follower(db_, follower, from, "10.0.0.9:5000");
    const std::vector<Value>& row = out.rows.at(0);
    ReplicaReadAnswer answer;
    answer.epoch = *parse_hex_number(row[0].as_string(), 64);
    answer.source_lsn = static_cast<std::uint64_t>(row[1].as_int());
    for (std::size_t i = 0; i < row[2].as_list().size(); ++i) {
      answer.frames.emplace_back(static_cast<std::uint64_t>(row[2].as_list()[i].as_int()),
                                 QDB_TRY(decode_mutations(row[3].as_list()[i].as_bytes())));
    }
    return answer;
  }

  Result<> release(std::string_view follower) override {
    m_->release_follower(db_, follower);
    return {};
  }

 private:
  std::shared_ptr<DatabaseManager> m_;
  std::string db_;
  const std::atomic<bool>* down_;
};

// A source that answers what the test puts in: the snapshot is a fixed dump,
// each read takes the next answer (none left: no frames), and every
// connect, read and release is counted.
struct Script {
  std::mutex mu;
  std::string dump;  // a dump file
  ReplicaSnapshot snapshot;
  std::optional<EngineError> snapshot_error;
  std::deque<Result<ReplicaReadAnswer>> answers;
  int connects = 0;
  int reads = 0;
  std::vector<std::string> released;
};

class ScriptedSource final : public ReplicaSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Result<ReplicaSnapshot> snapshot(const std::string& local_path, std::string_view) override {
    std::lock_guard lock(s_->mu);
    if (s_->snapshot_error) return Unexpected(*s_->snapshot_error);
    std::filesystem::copy_file(s_->dump, local_path, std::filesystem::copy_options::overwrite_existing);
    return s_->snapshot;
  }
  Result<ReplicaReadAnswer> read(std::uint64_t, std::uint64_t, std::string_view, std::chrono::nanoseconds) override {
    std::unique_lock lock(s_->mu);
    ++s_->reads;
    if (s_->answers.empty()) {
      lock.unlock();
      std::this_thread::sleep_for(5ms);
      return ReplicaReadAnswer{{}, s_->snapshot.epoch, 0};
    }
    Result<ReplicaReadAnswer> a = std::move(s_->answers.front());
    s_->answers.pop_front();
    return a;
  }
  Result<> release(std::string_view follower) override {
    std::lock_guard lock(s_->mu);
    s_->released.emplace_back(follower);
    return {};
  }

 private:
  std::shared_ptr<Script> s_;
};

// One frame of the scripted source: a new node and, when given, the
// transaction annotation with its commit time.
std::pair<std::uint64_t, std::vector<Mutation>> node_frame(std::uint64_t lsn, std::uint64_t node,
                                                           std::optional<std::uint64_t> commit_ms) {
  std::vector<Mutation> m{Mutation(Mutation::CreateNode{NodeId(node)})};
  if (commit_ms) m.push_back(Mutation(Mutation::Annotation{Annotation(Annotation::Tx{*commit_ms, {}, {}})}));
  return {lsn, std::move(m)};
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class ReplicaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "a");
    std::filesystem::create_directories(tmp_ / "b");
  }

  ManagerSettings settings(const std::string& root, bool streams = true, bool replication = false) const {
    ManagerSettings s;
    s.data_root = root;
    s.initial_password = "initial-pass";
    s.change_streams_enabled = streams;
    s.replication_enabled = replication;
    s.durability = Durability::Sync;
    s.stream_sync_interval = 5ms;
    return s;
  }
  std::shared_ptr<DatabaseManager> open(const std::string& root, bool streams = true, bool replication = false,
                                        std::shared_ptr<FileSystem> fs = nullptr) {
    ManagerServices sv;
    sv.env = &env_;
    if (fs) sv.fs = std::move(fs);
    sv.log.sink = [this](ManagerLog::Level, std::string_view message, std::span<const ManagerLog::Field> fields) {
      std::lock_guard lock(log_mu_);
      std::string line(message);
      for (const auto& f : fields) line += " " + f.key + "=" + f.value;
      log_.push_back(std::move(line));
    };
    auto m = DatabaseManager::open(settings(root, streams, replication), sv);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : nullptr;
  }

  static void streamed(DatabaseManager& m, std::string_view name) {
    ASSERT_TRUE(m.create_database(name));
    ASSERT_TRUE(m.set_change_stream(name, ChangeStreamOptions{}));
  }
  static void write_people(DatabaseManager& m, std::string_view db_name, int first, int count) {
    auto shared = m.lookup(db_name);
    ASSERT_TRUE(shared);
    DatabaseWriteGuard db(*shared);
    for (int i = first; i < first + count; ++i) {
      ASSERT_TRUE(db->create_node({"Person"}, {{"i", Value::integer(i)}}));
    }
  }
  static void workload(DatabaseManager& m, std::string_view db_name) {
    auto shared = m.lookup(db_name);
    ASSERT_TRUE(shared);
    DatabaseWriteGuard db(*shared);
    testing::write_workload(*db, 11, 120);
  }
  static std::uint64_t last_lsn(DatabaseManager& m, std::string_view db_name) {
    auto shared = m.lookup(db_name);
    EXPECT_TRUE(shared);
    DatabaseReadGuard db(*shared);
    return last_commit_lsn(*db);
  }
  static std::optional<ReplicaStatusRow> row(DatabaseManager& m, std::string_view name) {
    for (ReplicaStatusRow& r : m.show_replicas()) {
      if (r.name == name) return r;
    }
    return std::nullopt;
  }
  // Polls SHOW REPLICAS until the predicate holds (60 s at most: sanitizer
  // builds on a loaded machine are slow).
  template <class Pred>
  static bool eventually(DatabaseManager& m, std::string_view name, Pred pred) {
    for (int i = 0; i < 12000; ++i) {
      if (auto r = row(m, name); r && pred(*r)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The follower shows a divergence as soon as it sees it and saves it
  // just after, so a reader of the file waits for it as for the state.
  static bool file_eventually_holds(const std::filesystem::path& file, std::string_view text) {
    for (int i = 0; i < 12000; ++i) {
      if (read_text(file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static bool caught_up(DatabaseManager& replica_m, std::string_view name, std::uint64_t lsn) {
    return eventually(replica_m, name, [&](const ReplicaStatusRow& r) { return r.applied >= lsn && !r.error; });
  }
  static void expect_same(DatabaseManager& source_m, std::string_view source, DatabaseManager& replica_m,
                          std::string_view replica) {
    auto a = source_m.lookup(source);
    auto b = replica_m.lookup(replica);
    ASSERT_TRUE(a && b);
    DatabaseReadGuard src(*a);
    DatabaseReadGuard rep(*b);
    testing::expect_same_state(*src, *rep);
  }
  static bool writable(DatabaseManager& m, std::string_view db_name) {
    auto shared = m.lookup(db_name);
    DatabaseWriteGuard db(*shared);
    return db->create_node({"Local"}, {}).has_value();
  }
  std::string log_text() {
    std::lock_guard lock(log_mu_);
    std::string out;
    for (const std::string& l : log_) out += l + "\n";
    return out;
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(log_mu_);
    return std::ranges::any_of(log_, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  MapEnv env_{std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}}};
  testing::TempDir tmp_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(ReplicaTest, CreationRefusesWhatCannotBeAReplica) {
  auto m = open(tmp_ / "a");
  streamed(*m, "films");
  ASSERT_TRUE(m->create_database("plain"));
  ASSERT_TRUE(m->create_replica("copy", "films", {}));
  struct Case {
    std::string_view name, source, error;
  };
  const Case cases[] = {
      {"bad/name", "bolt://h:1/films", "forbidden: replicas of databases on other instances need QDB_REPLICATION=on"},
      {"system", "films", "forbidden: internal databases cannot be replicated or be replicas"},
      {"system_streams", "films", "forbidden: internal databases cannot be replicated or be replicas"},
      {"r", "system", "forbidden: internal databases cannot be replicated or be replicas"},
      {"r", "copy", "query error: 'copy' is itself a replica; cascading replicas are not supported yet"},
      {"r", "missing", "database 'missing' not found"},
      {"r", "plain",
       "change stream: database 'plain' has no change stream; run ALTER DATABASE plain SET CHANGE STREAM ON"},
      {"system_x", "films", "forbidden: database names starting 'system_' are reserved; 'system_x' is not available"},
      {"films", "copy", "query error: 'copy' is itself a replica; cascading replicas are not supported yet"},
      {"plain", "films", "database 'plain' already exists"},
  };
  for (const Case& c : cases) {
    const Result<> r = m->create_replica(c.name, c.source, {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  EXPECT_EQ(m->list_databases(),
            (std::vector<std::string>{"copy", "films", "neo4j", "plain", "system", "system_streams"}));
  EXPECT_EQ(m->show_replicas().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a/r.replica-bootstrap.qdb"));

  auto off = open(tmp_ / "b", false);
  EXPECT_EQ(off->create_replica("r", "films", {}).error().to_string(),
            "change stream: replicas follow change streams, which are off for this instance; set "
            "QDB_CHANGE_STREAMS=on");
  std::filesystem::create_directories(tmp_ / "b2");
  auto remote = open(tmp_ / "b2", true, true);
  EXPECT_EQ(remote->create_replica("r", "bolt://h:1/films", {}).error().to_string(),
            "query error: this build cannot connect to other instances");
  EXPECT_EQ(remote->list_databases(), (std::vector<std::string>{"neo4j", "system", "system_streams"}));
}

TEST_F(ReplicaTest, ALocalReplicaFollowsPausesAndResumes) {
  auto m = open(tmp_ / "a");
  streamed(*m, "films");
  workload(*m, "films");
  ASSERT_TRUE(m->create_replica("copy", "films", {}));
  expect_same(*m, "films", *m, "copy");
  const std::string meta = read_text(tmp_ / "a/copy/replica.meta");
  EXPECT_NE(meta.find("source=films\nfollower=\n"), std::string::npos) << meta;
  EXPECT_FALSE(writable(*m, "copy"));

  write_people(*m, "films", 0, 30);
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  expect_same(*m, "films", *m, "copy");
  auto r = row(*m, "copy");
  EXPECT_EQ(r->state, "following");
  EXPECT_EQ(r->source, "films");
  // The source may still be writing the log's end when the replica has
  // what was read of it; the position it reports follows.
  EXPECT_TRUE(eventually(*m, "copy", [&](const ReplicaStatusRow& x) {
    return x.source_position == last_lsn(*m, "films");
  })) << row(*m, "copy")->source_position << " vs " << last_lsn(*m, "films");
  EXPECT_GT(r->last_applied_commit_ms, 0u);

  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Pause));
  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Pause));
  EXPECT_NE(read_text(tmp_ / "a/copy/replica.meta").find("paused=true\n"), std::string::npos);
  const std::uint64_t held = row(*m, "copy")->applied;
  write_people(*m, "films", 30, 5);
  std::this_thread::sleep_for(300ms);
  r = row(*m, "copy");
  EXPECT_EQ(r->state, "paused");
  EXPECT_EQ(r->applied, held);

  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Resume));
  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Resume));
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  expect_same(*m, "films", *m, "copy");
  EXPECT_EQ(m->alter_replica("films", ReplicaAction::Pause).error().to_string(),
            "query error: database 'films' is not a replica");
}

// The replica's position holds the source stream's history: the floor sits
// at what it applied, and goes with the replica.
TEST_F(ReplicaTest, AReplicaHoldsItsSourcesHistoryUntilDropped) {
  auto m = open(tmp_ / "a");
  streamed(*m, "films");
  write_people(*m, "films", 0, 10);
  ASSERT_TRUE(m->create_replica("copy", "films", {}));
  write_people(*m, "films", 10, 10);
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  const auto floor = [&] {
    auto shared = m->lookup("films");
    DatabaseReadGuard db(*shared);
    return change_stream_of(*db)->floor();
  };
  EXPECT_EQ(m->replica_floor("films"), row(*m, "copy")->applied);
  EXPECT_LE(floor(), last_lsn(*m, "films"));
  ASSERT_TRUE(m->drop_database("copy"));
  EXPECT_EQ(m->replica_floor("films"), std::nullopt);
  EXPECT_EQ(floor(), kNoFloor);
  EXPECT_TRUE(m->show_replicas().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a/copy"));
}

// A new epoch at the source stops the replica until RESYNC brings it back
// to the source's state; PROMOTE then makes it an ordinary database.
TEST_F(ReplicaTest, DivergenceResyncAndPromote) {
  auto m = open(tmp_ / "a");
  streamed(*m, "films");
  workload(*m, "films");
  ASSERT_TRUE(m->create_replica("copy", "films", {}));
  ASSERT_TRUE(m->set_change_stream("films", std::nullopt));
  ASSERT_TRUE(m->set_change_stream("films", ChangeStreamOptions{}));
  write_people(*m, "films", 10, 3);
  ASSERT_TRUE(eventually(*m, "copy", [](const ReplicaStatusRow& r) { return r.state == "diverged"; }));
  EXPECT_TRUE(file_eventually_holds(tmp_ / "a/copy/replica.meta", "diverged=true\n"));
  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Pause));
  EXPECT_EQ(row(*m, "copy")->state, "diverged");

  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Resync));
  auto r = row(*m, "copy");
  EXPECT_EQ(r->state, "following");
  expect_same(*m, "films", *m, "copy");
  EXPECT_NE(read_text(tmp_ / "a/copy/replica.meta").find("paused=false\ndiverged=false\n"), std::string::npos);
  write_people(*m, "films", 13, 4);
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  expect_same(*m, "films", *m, "copy");

  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Promote));
  EXPECT_TRUE(writable(*m, "copy"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a/copy/replica.meta"));
  EXPECT_TRUE(m->show_replicas().empty());
  EXPECT_EQ(m->alter_replica("copy", ReplicaAction::Resync).error().to_string(),
            "query error: database 'copy' is not a replica");
}

// PROMOTE takes writes only once replica.meta is gone for good: when its
// removal or the directory's sync fails, the replica stays read-only and
// registered, and a later PROMOTE finishes the job.
TEST_F(ReplicaTest, APromoteThatCannotDropReplicaMetaStaysReadOnly) {
  auto faults = std::make_shared<FaultFileSystem>();
  auto m = open(tmp_ / "a", true, false, faults);
  streamed(*m, "films");
  workload(*m, "films");
  ASSERT_TRUE(m->create_replica("copy", "films", {}));
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  for (const Fault& fault : {Fault::on(FsOp::Remove).on_path("/copy/replica.meta"),
                             Fault::on(FsOp::SyncDir).on_path("/copy")}) {
    faults->add_fault(fault);
    const Result<> promoted = m->alter_replica("copy", ReplicaAction::Promote);
    ASSERT_FALSE(promoted) << fs_op_name(fault.op);
    EXPECT_EQ(promoted.error().kind(), EngineError::Kind::Io) << promoted.error().to_string();
    EXPECT_FALSE(writable(*m, "copy")) << fs_op_name(fault.op);
    EXPECT_TRUE(row(*m, "copy")) << fs_op_name(fault.op);
  }
  ASSERT_TRUE(m->alter_replica("copy", ReplicaAction::Promote));
  EXPECT_TRUE(writable(*m, "copy"));
  EXPECT_FALSE(row(*m, "copy"));
}

// After a restart the replica is registered from replica.meta, refuses
// writes at once, and follows once the followers start; a replica.meta
// that cannot be read leaves an ordinary database and a warning.
TEST_F(ReplicaTest, AReplicaComesBackAfterARestart) {
  auto m = open(tmp_ / "a");
  streamed(*m, "films");
  workload(*m, "films");
  ASSERT_TRUE(m->create_replica("copy", "films", ReplicaOptions{0ns, ReplicaMode::Backup}));
  ASSERT_TRUE(m->create_replica("broken", "films", {}));
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  m->stop_replica_followers();
  m.reset();
  std::ofstream(tmp_ / "a/broken/replica.meta") << "source=films\nepoch=1\n";

  m = open(tmp_ / "a");
  EXPECT_TRUE(logged("replica has unreadable metadata database=broken error.message=corrupt data: replica.meta is "
                     "invalid"));
  ASSERT_EQ(m->show_replicas().size(), 1u) << log_text();
  EXPECT_EQ(row(*m, "copy")->state, "stopped");
  EXPECT_EQ(row(*m, "copy")->mode, ReplicaMode::Backup);
  EXPECT_FALSE(writable(*m, "copy"));
  EXPECT_TRUE(writable(*m, "broken"));
  write_people(*m, "films", 10, 5);
  m->start_replica_followers();
  ASSERT_TRUE(caught_up(*m, "copy", last_lsn(*m, "films")));
  expect_same(*m, "films", *m, "copy");
}

// A replica of a source with no commit yet holds an image at LSN 0, which
// nothing in its log can tell is needed. Without the base state its
// bootstrap installed (the paged store's CURRENT, or snapshot.qdb) its
// open is refused, naming both files, as a primary's open is, instead of
// making it a new, empty replica; with the file back it opens.
TEST_F(ReplicaTest, AReplicaWithoutTheBaseItsBootstrapInstalledIsRefused) {
  for (const std::string engine : {"paged", "hybrid", "resident"}) {
    SCOPED_TRACE(engine);
    env_.set("QDB_STORAGE_ENGINE", engine);
    const std::string root = tmp_ / engine;
    std::filesystem::create_directories(root);
    auto m = open(root);
    streamed(*m, "films");
    ASSERT_TRUE(m->create_replica("copy", "films", {}));
    ASSERT_EQ(last_lsn(*m, "copy"), 0u);
    m->stop_replica_followers();
    m.reset();
    const std::string base = root + (engine == "paged" ? "/copy/nimbrel/CURRENT" : "/copy/snapshot.qdb");
    ASSERT_TRUE(std::filesystem::exists(base));
    std::filesystem::rename(base, base + ".aside");

    m = open(root);
    EXPECT_FALSE(m->lookup("copy")) << "opened without its image";
    EXPECT_TRUE(logged("skipping un-openable database directory database=copy error.message=corrupt data: " + root +
                       "/copy/replica.meta records a base state installed in this directory, and " + base +
                       ", which holds it, is missing: nothing was changed; restore it or the database from a backup"))
        << log_text();
    m.reset();
    std::filesystem::rename(base + ".aside", base);
    m = open(root);
    ASSERT_TRUE(m->lookup("copy")) << log_text();
    EXPECT_FALSE(writable(*m, "copy"));
  }
}

// DROP DATABASE of a replica whose follower is busy applying: the follower
// is stopped first, so neither waits on the other.
TEST_F(ReplicaTest, DroppingAFollowingReplicaDoesNotWaitOnItsFollower) {
  auto m = open(tmp_ / "a");
  streamed(*m, "films");
  ASSERT_TRUE(m->create_replica("copy", "films", {}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i += 20) write_people(*m, "films", i, 20);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(*m->drop_database("copy"));
  stop = true;
  writer.join();
  EXPECT_TRUE(m->show_replicas().empty());
  EXPECT_FALSE(m->lookup("copy"));
}

class RemoteReplicaTest : public ReplicaTest {
 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    source_ = open(tmp_ / "a", true, true);
    streamed(*source_, "films");
    workload(*source_, "films");
    replica_ = open(tmp_ / "b", true, true);
    replica_->set_replica_source_connector([this](std::string_view url) -> Result<std::unique_ptr<ReplicaSource>> {
      ++connects_;
      if (url != kUrl) return Unexpected(EngineError::query("unknown source"));
      if (down_) return Unexpected(EngineError::query("connection refused"));
      return std::unique_ptr<ReplicaSource>(std::make_unique<InProcessSource>(source_, "films", &down_));
    });
  }
  void TearDown() override {
    replica_.reset();
    source_.reset();
  }
  static constexpr std::string_view kUrl = "bolt://source.test:7687/films";
  std::atomic<int> connects_{0};
  std::atomic<bool> down_{false};
  std::shared_ptr<DatabaseManager> source_, replica_;
};

TEST_F(RemoteReplicaTest, FollowsASourceOnAnotherInstance) {
  ASSERT_TRUE(replica_->create_replica("copy", kUrl, {}));
  expect_same(*source_, "films", *replica_, "copy");
  const std::string meta = read_text(tmp_ / "b/copy/replica.meta");
  const std::string follower(replica_meta_value(meta, "follower"));
  EXPECT_EQ(follower.size(), 16u);

  write_people(*source_, "films", 0, 40);
  ASSERT_TRUE(caught_up(*replica_, "copy", last_lsn(*source_, "films")));
  expect_same(*source_, "films", *replica_, "copy");
  EXPECT_TRUE(eventually(*replica_, "copy", [&](const ReplicaStatusRow& x) {
    return x.source_position == last_lsn(*source_, "films");
  })) << row(*replica_, "copy")->source_position << " vs " << last_lsn(*source_, "films");
  // The source knows the follower by its id and holds its history.
  const auto followers = source_->replication_followers("films");
  ASSERT_EQ(followers.size(), 1u);
  EXPECT_EQ(followers[0].follower, follower);
  EXPECT_EQ(followers[0].address, "10.0.0.9:5000");
  EXPECT_LE(*source_->replica_floor("films"), last_lsn(*source_, "films"));

  // A source that is unreachable is recorded and reconnected to: the
  // connection is made again after a failed read, and the error goes once
  // the source answers again, even with nothing new to send.
  down_ = true;
  const int before = connects_;
  ASSERT_TRUE(eventually(*replica_, "copy", [](const ReplicaStatusRow& r) {
    return r.error == "query error: connection refused";
  }));
  EXPECT_GT(connects_, before);
  down_ = false;
  ASSERT_TRUE(eventually(*replica_, "copy", [](const ReplicaStatusRow& r) { return !r.error; }));
  write_people(*source_, "films", 40, 3);
  ASSERT_TRUE(caught_up(*replica_, "copy", last_lsn(*source_, "films")));
  expect_same(*source_, "films", *replica_, "copy");

  ASSERT_TRUE(replica_->alter_replica("copy", ReplicaAction::Resync));
  EXPECT_EQ(replica_meta_value(read_text(tmp_ / "b/copy/replica.meta"), "follower"), follower);
  ASSERT_TRUE(caught_up(*replica_, "copy", last_lsn(*source_, "films")));
  expect_same(*source_, "films", *replica_, "copy");

  ASSERT_TRUE(replica_->alter_replica("copy", ReplicaAction::Promote));
  EXPECT_TRUE(writable(*replica_, "copy"));
  // The release runs on a thread of its own.
  for (int i = 0; i < 2000 && !source_->replication_followers("films").empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(source_->replication_followers("films").empty());
}

// A failed RESYNC leaves the replica without a follower and still refusing
// writes: nothing may land in it that the next bootstrap overwrites.
TEST_F(RemoteReplicaTest, AFailedResyncKeepsTheReplicaReadOnly) {
  ASSERT_TRUE(replica_->create_replica("copy", kUrl, {}));
  down_ = true;
  // The follower's own failure must not outlive the resync that replaced it.
  ASSERT_TRUE(eventually(*replica_, "copy", [](const ReplicaStatusRow& x) { return x.state == "failed"; }));
  const Result<> r = replica_->alter_replica("copy", ReplicaAction::Resync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "query error: connection refused");
  EXPECT_EQ(row(*replica_, "copy")->state, "stopped");
  EXPECT_FALSE(writable(*replica_, "copy"));
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "b/copy/replica.meta"));
}

// The source side: a read without frames answers at once with waitMs 0 and
// as soon as a commit lands with a wait; records are kept per follower, the
// last address wins, and a hold that ran out frees the floor.
TEST_F(RemoteReplicaTest, TheSourceAnswersWaitingReadsAndTracksFollowers) {
  const std::uint64_t head = last_lsn(*source_, "films");
  const auto t0 = std::chrono::steady_clock::now();
  auto quick = source_->replication_read("films", head, 512, 0ms);
  ASSERT_TRUE(quick) << quick.error().to_string();
  EXPECT_TRUE(quick->rows.at(0)[2].as_list().empty());
  EXPECT_EQ(quick->columns, (std::vector<std::string>{"epoch", "sourceLsn", "lsns", "frames"}));
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    write_people(*source_, "films", 0, 1);
  });
  auto waited = source_->replication_read("films", head, 512, 10s);
  writer.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->rows.at(0)[2].as_list().size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(source_->replication_followers("films").empty());

  source_->note_follower("films", "f2", head, "10.0.0.2:1");
  source_->note_follower("films", "f1", head + 1, "10.0.0.1:1");
  source_->note_follower("films", "f1", head + 1, "10.0.0.1:2");
  source_->note_follower("films", "", head, "10.0.0.3:1");
  auto rows = source_->replication_followers("films");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].follower, "f1");
  EXPECT_EQ(rows[0].address, "10.0.0.1:2");
  EXPECT_EQ(rows[1].follower, "f2");
  EXPECT_EQ(source_->replica_floor("films"), head);

  // The records outlive a restart of the source instance.
  source_.reset();
  source_ = open(tmp_ / "a", true, true);
  EXPECT_EQ(source_->replication_followers("films").size(), 2u);
  EXPECT_EQ(source_->replica_floor("films"), head);
  EXPECT_TRUE(source_->release_follower("films", "f2"));
  EXPECT_FALSE(source_->release_follower("films", "f2"));
  EXPECT_TRUE(source_->release_follower("films", "f1"));
  EXPECT_EQ(source_->replica_floor("films"), std::nullopt);
  source_.reset();
  source_ = open(tmp_ / "a", true, true);
  EXPECT_TRUE(source_->replication_followers("films").empty());

  auto refused = source_->replication_read("neo4j", 0, 1, 0ms);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "change stream: database 'neo4j' has no change stream; run ALTER DATABASE neo4j SET CHANGE STREAM ON");
}

class ScriptedReplicaTest : public ReplicaTest {
 protected:
  void SetUp() override {
    ReplicaTest::SetUp();
    // The snapshot: a database of one node at LSN `at`.
    {
      auto seed = testing::must_open(tmp_ / "seed", StorageEngine::Resident);
      ASSERT_TRUE(seed->create_node({"Seed"}, {}));
      auto dump = seed->dumps().dump_to_backup();
      ASSERT_TRUE(dump) << dump.error().to_string();
      script_->dump = tmp_ / "seed.qdb";
      std::filesystem::copy_file(dump->path, script_->dump);
      script_->snapshot = ReplicaSnapshot{seed->commit_log()->next_lsn() - 1, 7};
    }
    replica_ = open(tmp_ / "b", true, true);
    replica_->set_replica_source_connector([this](std::string_view) -> Result<std::unique_ptr<ReplicaSource>> {
      std::lock_guard lock(script_->mu);
      ++script_->connects;
      return std::unique_ptr<ReplicaSource>(std::make_unique<ScriptedSource>(script_));
    });
  }
  void answer(std::vector<std::pair<std::uint64_t, std::vector<Mutation>>> frames, std::uint64_t epoch = 7) {
    std::lock_guard lock(script_->mu);
    script_->answers.push_back(ReplicaReadAnswer{std::move(frames), epoch, 1000});
  }
  void fail_read(std::string message) {
    std::lock_guard lock(script_->mu);
    script_->answers.push_back(Unexpected(EngineError::query(std::move(message))));
  }
  std::uint64_t node_count() {
    auto shared = replica_->lookup("copy");
    DatabaseReadGuard db(*shared);
    return db->graph().node_count();
  }
  std::uint64_t at() const { return script_->snapshot.lsn; }
  void TearDown() override { replica_.reset(); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<DatabaseManager> replica_;
};

// A first frame that does not follow the replica's position means the
// source lost history the replica needs: recorded, nothing applied; a read
// failure is recorded and the connection made again.
TEST_F(ScriptedReplicaTest, AGapOrAFailedReadIsRecordedAndNothingApplied) {
  answer({node_frame(at() + 2, 1, now_ms())});
  ASSERT_TRUE(replica_->create_replica("copy", "bolt://scripted/films", {}));
  ASSERT_TRUE(eventually(*replica_, "copy", [](const ReplicaStatusRow& r) { return r.error.has_value(); }));
  auto r = row(*replica_, "copy");
  EXPECT_EQ(r->state, "failed");
  EXPECT_EQ(*r->error,
            fmt::format("query error: replica 'copy' is at source position {} but the source's next transaction is "
                        "{}: the transactions between are gone from its change stream; run ALTER DATABASE copy RESYNC",
                        at(), at() + 2));
  EXPECT_EQ(node_count(), 1u);

  fail_read("replica source connection: reset by peer");
  ASSERT_TRUE(eventually(*replica_, "copy", [](const ReplicaStatusRow& r) {
    return r.error == "query error: replica source connection: reset by peer";
  }));
  answer({node_frame(at() + 1, 1, now_ms())});
  ASSERT_TRUE(eventually(*replica_, "copy", [&](const ReplicaStatusRow& r) { return r.applied == at() + 1; }));
  EXPECT_EQ(row(*replica_, "copy")->error, std::nullopt);
  EXPECT_EQ(node_count(), 2u);
  std::lock_guard lock(script_->mu);
  EXPECT_GE(script_->connects, 3);  // the bootstrap, the follower, again after the failure
}

// An apply delay holds back frames committed within it and everything
// behind them; a frame without a commit time in front goes through.
TEST_F(ScriptedReplicaTest, AnApplyDelayHoldsBackRecentFrames) {
  answer({node_frame(at() + 1, 1, std::nullopt), node_frame(at() + 2, 2, now_ms() - 7'200'000),
          node_frame(at() + 3, 3, now_ms()), node_frame(at() + 4, 4, std::nullopt)});
  ASSERT_TRUE(replica_->create_replica("copy", "bolt://scripted/films", ReplicaOptions{1h, ReplicaMode::ReadOnly}));
  ASSERT_TRUE(eventually(*replica_, "copy", [&](const ReplicaStatusRow& r) { return r.applied == at() + 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(row(*replica_, "copy")->applied, at() + 2);
  EXPECT_EQ(node_count(), 3u);
  EXPECT_EQ(row(*replica_, "copy")->apply_delay, 1h);
}

// A source whose stream has a new epoch: diverged, written down, idle; a
// PROMOTE then tells the source once, by the follower id, that it left.
TEST_F(ScriptedReplicaTest, ANewSourceEpochDivergesAndPromoteReleases) {
  answer({node_frame(at() + 1, 1, now_ms())}, 8);
  ASSERT_TRUE(replica_->create_replica("copy", "bolt://scripted/films", {}));
  ASSERT_TRUE(eventually(*replica_, "copy", [](const ReplicaStatusRow& r) { return r.state == "diverged"; }));
  EXPECT_EQ(node_count(), 1u);
  // The status shows the divergence as soon as it is known; the file is
  // written just after.
  std::string meta;
  for (int i = 0; i < 2000; ++i) {
    meta = read_text(tmp_ / "b/copy/replica.meta");
    if (meta.find("diverged=true\n") != std::string::npos) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(meta.find("diverged=true\n"), std::string::npos);
  ASSERT_TRUE(replica_->alter_replica("copy", ReplicaAction::Promote));
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(script_->mu);
      if (!script_->released.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(script_->mu);
  EXPECT_EQ(script_->released, (std::vector<std::string>{std::string(replica_meta_value(meta, "follower"))}));
}

}  // namespace
}  // namespace qdb
