/*
 * Exercises dumps, backups, upgrades and replication snapshots on the real file system, in
 * temporary directories. The usual path is to fill a database, take its mutation list as the
 * expected contents, write a dump, read it back and compare, with canonical() evening out property
 * order where reads may differ. The engine fixtures repeat this per storage engine; the path
 * fixture keeps one resident database among planted files, links and a second database directory.
 * Failure tests step in between the steps of a dump through a DatabaseAccessor, or cancel, lower a
 * limit or damage the log.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/backup_files.h"
#include "db/database.h"
#include "db/dump_paths.h"
#include "codec_samples.h"
#include "db_test_util.h"
#include "query/parallel/query_control.h"
#include "storage/codec.h"
#include "storage/mutation_codec.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "temp_dir.h"
#include "storage/commit_log.h"
#include "db/dumps.h"
#include "db/restore.h"
#include "db/schema.h"
#include "db/checkpoint.h"

namespace qdb {

// Reaches the replication snapshot writer directly. The tests call it on databases where the
// public replication_snapshot() refuses, because replication is off or the database has no change
// stream.
struct DumpsTestPeer {
  static Result<ReplicationSnapshot> replication_snapshot(Database& db) { return db.dumps().write_replication_snapshot(); }
};

namespace QDB_FILE_LOCAL {

namespace stdfs = std::filesystem;
using testing::iv;
using testing::sv;
using testing::TempDir;

// No directory gives a volatile database, and no root leaves QDB_DUMP_ROOT unset. Engine and root
// travel through the environment map, as in a server's configuration, while the durability is set
// on the options afterwards.
Result<std::unique_ptr<Database>> open_db(const std::optional<std::string>& dir, StorageEngine engine,
                                          const std::optional<std::string>& root,
                                          Durability durability = Durability::Sync) {
  MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", testing::engine_env_name(engine)}});
  if (root) env.set("QDB_DUMP_ROOT", *root);
  DatabaseOptions o = dir ? DatabaseOptions::durable(*dir, env) : DatabaseOptions::is_volatile(env);
  o.durability = durability;
  return Database::open_with_options("test", std::move(o), posix_file_system(), env);
}

// The byte form gives mutations an order to sort by and lets streams be compared as strings.
std::string encoded(const Mutation& m) {
  ByteBuf b;
  encode_mutation(b, m);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The stream with each element's properties in key order: reads through a
// pinned version list keys sorted, direct reads in store order.
std::vector<std::string> canonical(const std::vector<Mutation>& ms) {
  // Entry i of the result starts as the encoding of mutation i. Sorting moves entries only within
  // one run of property mutations, and the run test reads the untouched input, so the indexes stay
  // valid. The order of all other mutations still counts in a comparison.
  std::vector<std::string> out;
  for (const Mutation& m : ms) out.push_back(encoded(m));
  auto is_prop = [&](std::size_t i) { return ms[i].is<Mutation::SetNodeProp>() || ms[i].is<Mutation::SetRelProp>(); };
  for (std::size_t i = 0; i < ms.size();) {
    // For node, s, i, node: at 0 no run starts, so i steps to 1; there j runs to 3, entries 1 and
    // 2 are sorted, and i jumps to 3. The step of one on an empty run keeps the loop moving.
    std::size_t j = i;
    while (j < ms.size() && is_prop(j)) ++j;
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(j));
    i = j == i ? i + 1 : j;
  }
  return out;
}

// Tells a read error from a missing file in the failure message. Either one yields an empty list,
// so the caller's comparison goes on instead of reading an empty result.
std::vector<Mutation> read_dump(const std::string& path) {
  auto got = read_snapshot_file(*posix_file_system(), path);
  if (!got || !*got) {
    ADD_FAILURE() << "no dump at " << path << (got ? "" : ": " + got.error().to_string());
    return {};
  }
  // A dump starts a log of its own, so each one read here must carry watermark 0.
  EXPECT_EQ((*got)->watermark, 0u);
  return std::move((*got)->mutations);
}

// A file that cannot be opened reads as an empty string, so a comparison with known bytes also
// fails when the file is gone.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Directory iteration has no fixed order; sorting lets the tests compare whole listings, which
// also catches a leftover temporary file.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A database with more nodes than one batch, relationships, every kind of
// token and some schema; node 7 deleted.
void fill(Database& db, std::uint64_t nodes = 1100) {
  // Needs at least 8 nodes, as node 7 is deleted below. Ids match i only in an empty database: the
  // path fixture already holds one node, so there the node made for i has id i + 1.
  for (std::uint64_t i = 0; i < nodes; ++i) {
    ASSERT_TRUE(db.create_node({i % 2 ? "Odd" : "Even"}, {{"i", iv(static_cast<std::int64_t>(i))},
                                                         {"s", sv("node " + std::to_string(i))}}));
  }
  // Every third node points to its successor: 0 to 1, 3 to 4, 6 to 7. Node 7 therefore has a
  // relationship when it is deleted.
  for (std::uint64_t i = 0; i + 1 < nodes; i += 3) {
    ASSERT_TRUE(db.create_rel("NEXT", NodeId(i), NodeId(i + 1), {{"w", iv(static_cast<std::int64_t>(i))}}));
  }
  ASSERT_TRUE(db.delete_node(NodeId(7)));
  ASSERT_TRUE(db.schema().create_index("Even", "i"));
  ASSERT_TRUE(db.schema().create_rel_index("NEXT", "w"));
  ASSERT_TRUE(db.schema().create_fulltext_index("Odd", "s", std::nullopt));
}

// The tests put the database in root/db, so that its backup subdirectory lies under the dump root
// too.
class DumpEngineTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override { stdfs::create_directories(tmp_ / "root"); }
  std::string root() const { return tmp_ / "root"; }
  TempDir tmp_;
};

// The file, the bytes and the backup file hold the same image, which opens
// in every engine as the same database.
TEST_P(DumpEngineTest, EveryDumpHoldsTheWholeDatabase) {
  auto db = open_db(tmp_ / "root/db", GetParam(), root());
  ASSERT_TRUE(db) << db.error().to_string();
  fill(**db);
  // Taken before the first dump and used for all comparisons, so a dump that changed the database
  // would show as well.
  const std::vector<Mutation> expected = *(*db)->dumps().all_mutations();

  ASSERT_TRUE((*db)->dumps().dump_to_path("out/a.qdb"));
  EXPECT_EQ(canonical(read_dump(root() + "/out/a.qdb")), canonical(expected));
  auto bytes = (*db)->dumps().dump_bytes();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // Compared byte for byte, without canonical(): both dumps read the same unchanged store, so even
  // the property order has to agree.
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file_bytes(root() + "/out/a.qdb"));
  auto backup = (*db)->dumps().dump_to_backup();
  ASSERT_TRUE(backup) << backup.error().to_string();
  // The backup path comes back with links resolved, so the expected directory is resolved the same
  // way before they are compared.
  EXPECT_EQ(stdfs::path(backup->path).parent_path(), stdfs::canonical(tmp_ / "root/db/backup"));
  EXPECT_EQ(backup->bytes, bytes->size());
  EXPECT_EQ(file_bytes(backup->path), file_bytes(root() + "/out/a.qdb"));
  auto chunk = (*db)->dumps().read_dump_chunk(backup->path, 0, 1u << 20);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->total_size, backup->bytes);
  EXPECT_EQ(names_in(root() + "/out"), std::vector<std::string>{"a.qdb"});

  for (StorageEngine into : {StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged}) {
    const std::string dir = tmp_ / ("into-" + std::string(testing::engine_env_name(into)));
    stdfs::create_directories(dir);
    // A dump has the format of a snapshot, so under the name snapshot.qdb in an otherwise empty
    // directory it becomes the database that opens there. The loop tries each engine as the
    // reader, whichever one wrote the file.
    stdfs::copy_file(root() + "/out/a.qdb", dir + "/snapshot.qdb");
    auto copy = open_db(dir, into, std::nullopt);
    ASSERT_TRUE(copy) << copy.error().to_string();
    EXPECT_EQ(canonical(*(*copy)->dumps().all_mutations()), canonical(expected)) << testing::engine_env_name(into);
  }
  ASSERT_TRUE((*db)->dumps().delete_backup_dump(backup->path));
}

// The upgrade leaves a RESIDENT or HYBRID database paged with the same
// contents, after a pre-upgrade dump of it when asked; a paged database is
// left alone.
TEST_P(DumpEngineTest, AnUpgradeMovesTheDatabaseToThePagedEngine) {
  auto db = open_db(tmp_ / "root/db", GetParam(), root());
  ASSERT_TRUE(db) << db.error().to_string();
  fill(**db, 40);
  const std::vector<Mutation> expected = *(*db)->dumps().all_mutations();
  // The argument asks for the pre-upgrade dump. The result has three outcomes: an error, success
  // with the path of that dump, or success with nothing because no upgrade was needed.
  auto upgraded = (*db)->restores().upgrade_to_paged(true);
  ASSERT_TRUE(upgraded) << upgraded.error().to_string();
  EXPECT_EQ((*db)->engine(), StorageEngine::Paged);
  EXPECT_EQ(canonical(*(*db)->dumps().all_mutations()), canonical(expected));
  if (GetParam() == StorageEngine::Paged) {
    EXPECT_FALSE(upgraded->has_value());
    // The backup directory may be there, but then it has to be empty.
    EXPECT_FALSE(stdfs::exists(tmp_ / "root/db/backup") && !stdfs::is_empty(tmp_ / "root/db/backup"));
    return;
  }
  ASSERT_TRUE(upgraded->has_value());
  const std::string name = stdfs::path(**upgraded).filename();
  const std::string prefix = std::string("pre-upgrade-") + (GetParam() == StorageEngine::Resident ? "resident-" : "hybrid-");
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(canonical(read_dump(**upgraded)), canonical(expected));
  // Nothing is left to do the second time, and no dump is written.
  auto again = (*db)->restores().upgrade_to_paged(true);
  // The database is paged by now, so the call succeeds with an empty result, like the first call
  // on a database that was paged from the start.
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

// Writers go on while a dump runs: it holds the state of the moment its view
// was taken, even when tokens are defined between its passes.
TEST_P(DumpEngineTest, ADumpHoldsTheStateItsViewWasTakenAt) {
  auto opened = open_db(tmp_ / "root/db", GetParam(), root());
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  fill(db);
  const std::vector<Mutation> expected = *db.dumps().all_mutations();
  int calls = 0;
  // The dump reaches the database only through this function, once per step, so counting the calls
  // gives a place between two steps where writes can be slipped in without a second thread.
  const DatabaseAccessor reach = [&](const std::function<Result<>(Database&)>& step) -> Result<> {
    ++calls;
    // Between batches of the dump's one pass, early and late.
    if (calls == 4 || calls == 8) {
      // Both rounds touch low ids (1, 2, 5) and high ones (1030, 1050), so the changes fall on
      // parts of the walk wherever it stands. The label, the key, the deleted node and the index
      // differ per round; a second delete of node 1, for one, would find nothing there.
      QDB_TRY(db.create_node({"Late" + std::to_string(calls)}, {{"new" + std::to_string(calls), iv(1)}}));
      QDB_TRY(db.set_node_prop(NodeId(5), "i", iv(-1)));
      QDB_TRY(db.delete_node(NodeId(calls == 4 ? 1 : 2)));
      QDB_TRY(db.remove_node_prop(NodeId(1030), "s"));
      QDB_TRY(db.create_rel("LATE", NodeId(0), NodeId(1050), {}));
      QDB_TRY(calls == 4 ? db.schema().create_index("Odd", "i") : db.schema().create_range_index("Even", "i"));
    }
    // The step runs after the writes are committed, so it would see them if it read the current
    // state instead of the dump's view.
    return step(db);
  };
  ASSERT_TRUE(Dumps::write_dump_file(reach, "live.qdb"));
  // More than eight calls means that both rounds of writes happened while steps of the dump were
  // still to come.
  EXPECT_GT(calls, 8);
  EXPECT_EQ(canonical(read_dump(root() + "/live.qdb")), canonical(expected));

  ASSERT_TRUE(db.dumps().dump_to_path("after.qdb"));
  EXPECT_EQ(canonical(read_dump(root() + "/after.qdb")), canonical(*db.dumps().all_mutations()));
  // Shows that the writes did change the contents; otherwise the match of live.qdb with the old
  // state would prove nothing.
  EXPECT_NE(canonical(read_dump(root() + "/after.qdb")), canonical(expected));
}

// An open unit's changes stay out of every dump, exclusive or not, tokens
// included.
TEST_P(DumpEngineTest, DumpsNeverHoldAnOpenUnitsChanges) {
  auto opened = open_db(tmp_ / "root/db", GetParam(), root());
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  fill(db, 1030);
  // The expected contents are read before the unit opens, so nothing uncommitted can be in them.
  const std::vector<Mutation> committed = *db.dumps().all_mutations();

  // The unit stays open across all three kinds of dump below. Its changes bring new tokens, a
  // property, a deleted node and a relationship, and each dump has to leave them out.
  ASSERT_TRUE(db.begin_unit());
  ASSERT_TRUE(db.create_node({"Uncommitted"}, {{"fresh", iv(1)}}));
  ASSERT_TRUE(db.set_node_prop(NodeId(3), "i", iv(99)));
  ASSERT_TRUE(db.delete_node(NodeId(1025)));
  ASSERT_TRUE(db.add_label(NodeId(4), "Even"));
  ASSERT_TRUE(db.create_rel("NEW", NodeId(0), NodeId(2), {}));
  ASSERT_TRUE(db.dumps().dump_to_path("during.qdb"));
  EXPECT_EQ(canonical(read_dump(root() + "/during.qdb")), canonical(committed));
  auto bytes = db.dumps().dump_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), file_bytes(root() + "/during.qdb"));
  auto peer = db.dumps().dump_to_backup();
  ASSERT_TRUE(peer);
  EXPECT_EQ(file_bytes(peer->path), file_bytes(root() + "/during.qdb"));

  // The view's schema would carry an open unit's schema change.
  ASSERT_TRUE(db.schema().create_range_index("Odd", "i"));
  // Data changes alone let a dump run; the index made inside the open unit is what turns this one
  // down, and no target file may appear.
  auto refused = db.dumps().dump_to_path("schema.qdb");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "a dump cannot start while an open transaction changes the schema; commit it or roll it back");
  EXPECT_FALSE(stdfs::exists(root() + "/schema.qdb"));
  ASSERT_TRUE(db.commit_unit());

  ASSERT_TRUE(db.dumps().dump_to_path("after.qdb"));
  const std::vector<Mutation> after = read_dump(root() + "/after.qdb");
  EXPECT_EQ(canonical(after), canonical(*db.dumps().all_mutations()));
  // The label comes with the commit, so its absence from during.qdb was due to the open unit and
  // not to a dump that loses labels.
  EXPECT_TRUE(std::find(after.begin(), after.end(), Mutation(Mutation::DefineLabel{"Uncommitted"})) != after.end());
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpEngineTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

// One resident database in root/db, with traps laid around it: a second database directory, plain
// files, and links that lead out of the root and back into it.
class DumpPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(tmp_ / "root/sub");
    stdfs::create_directories(tmp_ / "outside");
    stdfs::create_directories(tmp_ / "root/other-db");
    // This file alone makes other-db count as a database directory; nothing else is in it.
    put("root/other-db/storage.meta", "x");
    put("root/notes.txt", "not a dump");
    put("root/plain", "a file");
    // Shares its stem with mine.qdb, whose temporary file would be mine.tmp. The dump must refuse
    // rather than write over it.
    put("root/mine.tmp", "my own file");
    stdfs::create_directory_symlink(tmp_ / "outside", tmp_ / "root/out");
    // Leads to a place inside the root, so the refusal of in/x.qdb shows that a link is turned
    // down for being one, wherever it goes.
    stdfs::create_directory_symlink(tmp_ / "root/sub", tmp_ / "root/in");
    auto db = open_db(tmp_ / "root/db", StorageEngine::Resident, tmp_ / "root");
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->create_node({"A"}, {{"k", iv(1)}}));
    ASSERT_TRUE(db_->dumps().dump_to_path("old.qdb"));
    // The link's target is a whole, valid dump. When link.qdb is refused, it is therefore for the
    // link and not for the contents behind it.
    put("outside/target.qdb", file_bytes(root() + "/old.qdb"));
    stdfs::create_symlink(tmp_ / "outside/target.qdb", tmp_ / "root/link.qdb");
  }
  // Creates the file or truncates it; the directory has to exist. The temporary stream closes at
  // the end of the statement, so the bytes are in the file when put() returns.
  void put(const std::string& rel, const std::string& bytes) { std::ofstream(tmp_ / rel) << bytes; }
  std::string root() const { return tmp_ / "root"; }

  TempDir tmp_;
  // Declared after tmp_ and so destroyed first: the database closes before its directory goes.
  std::unique_ptr<Database> db_;
};

// Only places inside the root, outside every database directory but its
// backup subdirectory, reached without a link, take a dump; a refused path
// creates nothing and changes nothing.
TEST_F(DumpPathTest, PathsStayInsideTheDumpRoot) {
  const std::string db_dir = stdfs::canonical(tmp_ / "root/db");
  // Changes the contents after SetUp wrote old.qdb, so that replacing the file must change its
  // bytes.
  ASSERT_TRUE(db_->create_node({"B"}, {}));
  const std::string old_bytes = file_bytes(root() + "/old.qdb");
  struct Case {
    std::string path;
    std::string error;  // a part of the message; empty: written
    std::string created;  // what a refusal must not have created
  };
  // The order matters. All refusals come first and the paths that are written last:
  // db/backup/deeper/x.qdb must not have created the backup directory, which can be checked only
  // before db/backup/x.qdb creates it.
  const Case cases[] = {
      {"../x.qdb", "may not contain '..'", tmp_ / "x.qdb"},
      {"sub/../x.qdb", "may not contain '..'", root() + "/x.qdb"},
      {tmp_ / "outside/x.qdb", "is outside the dump root", tmp_ / "outside/x.qdb"},
      {"out/x.qdb", "out, which is a symbolic link or not a directory", tmp_ / "outside/x.qdb"},
      {"in/x.qdb", "in, which is a symbolic link or not a directory", root() + "/sub/x.qdb"},
      {"plain/x.qdb", "plain, which is a symbolic link or not a directory", ""},
      {"db/x.qdb",
       "refusing to write dump `db/x.qdb` directly inside the live database directory `db`; use a sibling path or a "
       "backup subdirectory",
       db_dir + "/x.qdb"},
      {"db/sub/x.qdb", "only its backup subdirectory takes dumps", db_dir + "/sub"},
      {"db/backup/deeper/x.qdb", "only its backup subdirectory takes dumps", db_dir + "/backup"},
      {"other-db/x.qdb", "directly inside the database directory", root() + "/other-db/x.qdb"},
      {"notes.txt", "refusing to replace notes.txt: it is not a snapshot or dump file", ""},
      {"link.qdb", "it is not a snapshot or dump file", ""},
      {"mine.qdb", "mine.tmp: that name is taken by a file no dump wrote", root() + "/mine.qdb"},
      {"", "names no file", ""},
      {"sub/", "names no file", ""},
      {"sub/..", "names no file", ""},
      {"old.qdb", "", ""},
      {"db/backup/x.qdb", "", ""},
      {db_dir + "/backup/y.qdb", "", ""},
      {root() + "/abs.qdb", "", ""},
      {"./new/deeper/z.qdb", "", ""},
  };
  for (const Case& c : cases) {
    auto r = db_->dumps().dump_to_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query) << c.path;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.path << ": " << r.error().text();
    // The caller's fault, told in its words: no directory of the server's
    // that the path did not spell out itself.
    EXPECT_TRUE(r.error().text().starts_with("Quarvel.ClientError.Statement.ArgumentError: ")) << r.error().text();
    if (!c.path.starts_with('/')) {
      EXPECT_EQ(r.error().text().find(tmp_.path()), std::string::npos) << r.error().text();
    }
    if (!c.created.empty()) {
      EXPECT_FALSE(stdfs::exists(c.created)) << c.path;
    }
  }
  EXPECT_EQ(names_in(tmp_ / "outside"), std::vector<std::string>{"target.qdb"});
  EXPECT_EQ(file_bytes(root() + "/notes.txt"), "not a dump");
  EXPECT_EQ(file_bytes(root() + "/mine.tmp"), "my own file");
  EXPECT_NE(file_bytes(root() + "/old.qdb"), old_bytes);
  // Nothing is committed between the two writes, so dumps at different places hold the same
  // mutations in the same order.
  EXPECT_EQ(read_dump(root() + "/new/deeper/z.qdb"), read_dump(db_dir + "/backup/x.qdb"));
  // Still empty, so the refused in/x.qdb left nothing behind the link either.
  EXPECT_EQ(names_in(root() + "/sub"), std::vector<std::string>{});

  // The length is given because a plain literal would end at the zero byte and name the file a.
  // This path fails with an Io error, not with the Query error of the refusals above.
  auto nul = db_->dumps().dump_to_path(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), EngineError::Kind::Io);
}

TEST_F(DumpPathTest, WithoutARootOnlyTheBackupDirectoryTakesDumps) {
  const std::string db_dir = stdfs::canonical(tmp_ / "root/db");
  // Closes the fixture's database first, since the same directory is opened again on the next
  // line.
  db_.reset();
  auto db = open_db(db_dir, StorageEngine::Resident, std::nullopt);
  ASSERT_TRUE(db);
  EXPECT_FALSE((*db)->options().dump_root);
  auto r = (*db)->dumps().dump_to_path("x.qdb");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "a dump to `x.qdb` needs a dump root: set QDB_DUMP_ROOT to the directory that dumps may be written in");
  // An absolute path into the database's own backup directory needs no dump root.
  EXPECT_TRUE((*db)->dumps().dump_to_path(db_dir + "/backup/x.qdb"));
  EXPECT_TRUE((*db)->dumps().check_dump_target(db_dir + "/backup/y.qdb"));
  db->reset();

  // A root inside a database directory lends it no more than the backup
  // subdirectory.
  stdfs::create_directories(db_dir + "/sub");
  // With the root at db/sub, z.qdb is refused although it lies inside the root; with the root at
  // db/backup it is written. The rule on database directories holds on top of the root check.
  for (const std::string& inner : {db_dir + "/sub", db_dir + "/backup"}) {
    auto in = open_db(db_dir, StorageEngine::Resident, inner);
    ASSERT_TRUE(in);
    auto r = (*in)->dumps().dump_to_path("z.qdb");
    EXPECT_EQ(r.has_value(), inner.ends_with("/backup")) << inner;
    if (!r) {
      EXPECT_NE(r.error().text().find("only its backup subdirectory takes dumps"), std::string::npos);
    }
  }
  EXPECT_FALSE(stdfs::exists(db_dir + "/sub/z.qdb"));

  // A volatile database dumps under its root, but has no backup directory.
  auto mem = open_db(std::nullopt, StorageEngine::Resident, root());
  ASSERT_TRUE(mem);
  ASSERT_TRUE((*mem)->create_node({"M"}, {}));
  EXPECT_TRUE((*mem)->dumps().dump_to_path("mem/m.qdb"));
  // One labelled node without properties takes three mutations.
  EXPECT_EQ(read_dump(root() + "/mem/m.qdb").size(), 3u);
  auto backup = (*mem)->dumps().dump_to_backup();
  auto replica = DumpsTestPeer::replication_snapshot(**mem);
  ASSERT_FALSE(backup);
  ASSERT_FALSE(replica);
  // A backup and a replication snapshot both need the backup directory and fail with one message;
  // the named dump below has its own wording.
  for (const EngineError& e : {backup.error(), replica.error()}) {
    EXPECT_EQ(e.text(), "qdb.dumpToBackup needs a durable database: this one has no storage directory");
  }
  auto named = (*mem)->dumps().dump_to_backup_named("keep.qdb");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(),
            "a dump into the backup directory needs a durable database: this one has no storage directory");
}

// The directory is held by descriptor from the check to the rename: moving
// it and putting a link in its place redirects nothing, and a file that
// appears at a target found absent is not replaced.
TEST_F(DumpPathTest, ACheckedPlaceIsNotRedirectedLater) {
  // Emits no mutation, so the files written here are empty images. Their contents do not matter,
  // only where they land.
  const auto nothing = [](const MutationSink&) -> Result<> { return {}; };
  auto place = place_dump(*posix_file_system(), root(), std::nullopt, "d/x.qdb");
  ASSERT_TRUE(place) << place.error().to_string();
  // The directory moves after the check and a link to outside takes its name. The write still
  // lands in the moved directory, and outside keeps its single file.
  stdfs::rename(root() + "/d", root() + "/moved");
  stdfs::create_directory_symlink(tmp_ / "outside", root() + "/d");
  ASSERT_TRUE(write_snapshot(place->fs(), place->name(), 0, 0, nothing));
  EXPECT_EQ(file_bytes(root() + "/moved/x.qdb").size(), 33u);
  EXPECT_EQ(names_in(tmp_ / "outside"), std::vector<std::string>{"target.qdb"});

  auto second = place_dump(*posix_file_system(), root(), std::nullopt, "moved/y.qdb");
  ASSERT_TRUE(second);
  // The target was absent when the place was checked and appears before the write. The write has
  // to fail, keep these bytes and remove its own temporary file, as the listing at the end shows.
  put("root/moved/y.qdb", "someone else's");
  auto written = write_snapshot(second->fs(), second->name(), 0, 0, nothing);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().text().find("appeared while the dump was written"), std::string::npos);
  EXPECT_EQ(file_bytes(root() + "/moved/y.qdb"), "someone else's");
  EXPECT_EQ(names_in(root() + "/moved"), (std::vector<std::string>{"x.qdb", "y.qdb"}));
}

TEST_F(DumpPathTest, DumpsOfOneMomentNeverShareAFile) {
  using std::chrono::milliseconds;
  // Both names get the same time and process id, so only the sequence can set them apart.
  const std::chrono::system_clock::time_point now(milliseconds(1700000000123));
  const std::string a = next_backup_dump_name(now);
  const std::string b = next_backup_dump_name(now);
  EXPECT_NE(a, b);
  // "dump-{ms}-{pid}-{sequence}.qdb", the sequence a positive decimal.
  const std::string prefix = "dump-1700000000123-" + std::to_string(::getpid()) + "-";
  for (const std::string& name : {a, b}) {
    ASSERT_TRUE(name.starts_with(prefix) && name.ends_with(".qdb")) << name;
    // Cuts off the prefix and the four characters of .qdb. With process id 42,
    // dump-1700000000123-42-7.qdb has 27 characters and a prefix of 22, which leaves 27 - 22 - 4 =
    // 1 character: 7.
    const std::string seq = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    EXPECT_TRUE(!seq.empty() && seq[0] != '0' && std::all_of(seq.begin(), seq.end(), ::isdigit)) << name;
  }
  // A time before the epoch counts as 0, so no minus sign gets into the name.
  EXPECT_TRUE(next_backup_dump_name(std::chrono::system_clock::time_point(milliseconds(-5))).starts_with("dump-0-"));

  auto first = db_->dumps().dump_to_backup();
  auto second = db_->dumps().dump_to_backup();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(file_bytes(first->path), file_bytes(second->path));

  // One target is written by one dump of the process at a time: they would
  // share its temporary file.
  {
    // Holding the place claims the target until the end of the scope. The dump inside is refused,
    // and the same dump after the scope succeeds.
    auto held = place_dump(*posix_file_system(), root(), std::nullopt, "same.qdb");
    ASSERT_TRUE(held);
    auto again = db_->dumps().dump_to_path("same.qdb");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "a dump to `same.qdb` is already running");
  }
  EXPECT_TRUE(db_->dumps().dump_to_path("same.qdb"));
}

TEST_F(DumpPathTest, ABackupDumpRemovesOnlyHourOldDumps) {
  const std::string backup = stdfs::canonical(tmp_ / "root/db").string() + "/backup";
  // A directory with the name of a dump, to show that cleaning up takes files only.
  stdfs::create_directories(backup + "/dump-1-5.qdb");
  // A user's own dump ("dump-mine.qdb") and a hand-over file a follower
  // still fetches ("dump-1-2-7.qdb") are old by their time but stay.
  const std::vector<std::string> files = {"dump-1-1.qdb", "dump-1-2.tmp", "dump-1-3", "pre-upgrade-resident-1.qdb",
                                          "dump-1-4.qdb", "notes.txt", "dump-mine.qdb", "dump-1-2-7.qdb",
                                          "dump-1-2-8.qdb"};
  for (const std::string& f : files) std::ofstream(backup + "/" + f) << "x";
  stdfs::create_symlink(tmp_ / "outside/target.qdb", backup + "/dump-1-6.qdb");
  // Two hours back for both access and modification time, well past the limit of one hour.
  const timespec old[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  // dump-1-4.qdb is left out of this list: it keeps its fresh time and must survive for its age
  // alone.
  for (const char* f : {"dump-1-1.qdb", "dump-1-2.tmp", "dump-1-3", "pre-upgrade-resident-1.qdb", "notes.txt",
                        "dump-1-5.qdb", "dump-1-6.qdb", "dump-mine.qdb", "dump-1-2-7.qdb", "dump-1-2-8.qdb"}) {
    // Sets the time of a link itself. Followed, the call would age the link's target, and
    // dump-1-6.qdb would stay because it is new and not because it is a link.
    ASSERT_EQ(::utimensat(AT_FDCWD, (backup + "/" + f).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << f;
  }
  // Fetching one byte marks dump-1-2-7.qdb as in use. Its twin dump-1-2-8.qdb is just as old and
  // never fetched, so it is removed.
  ASSERT_TRUE(read_dump_chunk(*posix_file_system(), stdfs::canonical(tmp_ / "root/db").string(),
                              backup + "/dump-1-2-7.qdb", 0, 1));
  auto made = db_->dumps().dump_to_backup();
  ASSERT_TRUE(made) << made.error().to_string();
  // Gone are dump-1-1.qdb, dump-1-2.tmp and dump-1-2-8.qdb. The rest stays: the name without an
  // extension, the fresh file, the directory, the link, names of another pattern, the fetched file
  // and the dump just made.
  std::vector<std::string> expected = {"dump-1-3",     "dump-1-4.qdb", "dump-1-5.qdb",
                                       "dump-1-6.qdb", "notes.txt",    "pre-upgrade-resident-1.qdb",
                                       "dump-mine.qdb", "dump-1-2-7.qdb", stdfs::path(made->path).filename()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(backup), expected);
  EXPECT_TRUE(stdfs::exists(tmp_ / "outside/target.qdb"));
}

// Cancelled, or the storage failing, between batches early or late: no
// target, no temporary, the earlier file untouched.
TEST_F(DumpPathTest, AFailedDumpLeavesNoFile) {
  fill(*db_);
  const std::string old_bytes = file_bytes(root() + "/old.qdb");
  auto control = std::make_shared<QueryControl>();
  for (const bool storage : {false, true}) {
    // The failures hit at the fourth or the seventh step, each with a target that does not exist
    // yet and with one that does.
    for (const int at : {4, 7}) {
      for (const std::string target : {"c.qdb", "old.qdb"}) {
        SCOPED_TRACE(::testing::Message() << target << " failing at step " << at << (storage ? " storage" : " cancel"));
        // A failed storage stays failed for this open database, so later rounds need it closed and
        // opened again.
        if (storage && db_->storage_guard().failed()) {
          db_.reset();
          auto db = open_db(tmp_ / "root/db", StorageEngine::Resident, root());
          ASSERT_TRUE(db);
          db_ = std::move(*db);
        }
        // Each round gets its own control; one cancelled earlier would stop the next dump before
        // its chosen step.
        control = std::make_shared<QueryControl>();
        ControlInstall installed(control);
        int calls = 0;
        const DatabaseAccessor reach = [&](const std::function<Result<>(Database&)>& step) -> Result<> {
          // The failure is set just before the step runs, so the step itself or what follows has
          // to notice it.
          if (++calls == at) {
            if (storage) {
              db_->storage_guard().mark_failed();
            } else {
              control->cancel();
            }
          }
          return step(*db_);
        };
        auto r = Dumps::write_dump_file(reach, target);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), storage ? EngineError::Kind::Query : EngineError::Kind::Terminated);
        EXPECT_FALSE(stdfs::exists(root() + "/c.qdb"));
        EXPECT_FALSE(stdfs::exists(root() + "/c.tmp"));
        EXPECT_FALSE(stdfs::exists(root() + "/old.tmp"));
        EXPECT_EQ(file_bytes(root() + "/old.qdb"), old_bytes);
      }
    }
  }
  // A failed storage refuses before any directory is made.
  ASSERT_TRUE(db_->storage_guard().failed());
  EXPECT_FALSE(db_->dumps().check_dump_target("never/x.qdb"));
  EXPECT_FALSE(db_->dumps().dump_to_backup());
  EXPECT_FALSE(stdfs::exists(root() + "/never"));
}

// A write the file system refuses (here: past the file-size limit) fails the
// dump and leaves the earlier file as it was.
TEST_F(DumpPathTest, AWriteFailureLeavesTheEarlierFile) {
  fill(*db_);
  const std::string old_bytes = file_bytes(root() + "/old.qdb");
  // Runs in a child process: the lowered hard limit could not be raised again by an ordinary
  // process and would hit every later test.
  const auto child = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The image of 1100 nodes is larger than these 16384 bytes, so the write breaks off partway.
    // With SIGXFSZ ignored the write returns an error; by default the signal would kill the
    // process.
    const rlimit limit{16384, 16384};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = db_->dumps().dump_to_path("old.qdb");
    const bool clean = !r && r.error().kind() == EngineError::Kind::Io && file_bytes(root() + "/old.qdb") == old_bytes &&
                       !stdfs::exists(root() + "/old.tmp");
    // Ends the child without running destructors, which would otherwise close the database and
    // clear the directory that the parent still uses.
    std::_Exit(clean ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(DumpPathTest, BytesAboveTheLimitAreRefused) {
  fill(*db_, 200);
  auto image = db_->dumps().dump_bytes();
  ASSERT_TRUE(image);
  // The limit is inclusive: an image of exactly this size passes, and a limit one byte lower
  // refuses it.
  testing::change_settings(*db_, [&](DatabaseSettings& s) { s.max_dump_bytes = image->size(); });
  EXPECT_TRUE(db_->dumps().dump_bytes());
  testing::change_settings(*db_, [&](DatabaseSettings& s) { s.max_dump_bytes = image->size() - 1; });
  auto refused = db_->dumps().dump_bytes();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("the dump is larger than {} bytes, the most qdb.dump() returns in memory; write it to a file "
                        "with qdb.dump(path) or qdb.dumpToBackup()",
                        image->size() - 1));
  // The refused dump released its view: an exclusive one is free.
  auto view = db_->dumps().begin_dump_view(true);
  // A view that the refused dump had kept would still hold the exclusive slot here.
  ASSERT_TRUE(view && *view);
  db_->dumps().end_read_snapshot(**view);
}

TEST_F(DumpPathTest, AWaitForTheExclusiveSlotEndsWhenCancelled) {
  // Takes the exclusive slot, so the replication snapshot below has to wait for it.
  auto held = db_->dumps().begin_dump_view(true);
  ASSERT_TRUE(held && *held);
  auto control = std::make_shared<QueryControl>();
  ControlInstall installed(control);
  std::jthread canceller([&] {
    // The pause gives the main thread time to start waiting, so the cancel meets a wait already
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    control->cancel();
  });
  auto r = DumpsTestPeer::replication_snapshot(*db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Terminated);
  const std::string backup = stdfs::canonical(tmp_ / "root/db").string() + "/backup";
  // The listing throws if the directory is missing, so this asks for a backup directory that
  // exists and is empty.
  EXPECT_EQ(names_in(backup), std::vector<std::string>{});
  db_->dumps().end_read_snapshot(**held);
  canceller.join();
  // The first control stays cancelled; the new one, with the slot free again, lets the same call
  // succeed.
  ControlInstall fresh(std::make_shared<QueryControl>());
  EXPECT_TRUE(DumpsTestPeer::replication_snapshot(*db_));
}

// Stored property chunks of very different sizes, read in turn by one walk:
// one larger than the walk keeps a buffer for, one spanning a few pages, one
// on a single page, and another large one. Each dumps whole.
TEST(DumpChunkSizesTest, ChunksOfEverySizeDumpWhole) {
  TempDir tmp;
  stdfs::create_directories(tmp / "root");
  auto db = open_db(tmp / "db", StorageEngine::Paged, std::string(tmp / "root"), Durability::Buffered);
  ASSERT_TRUE(db) << db.error().to_string();
  const std::size_t widths[] = {1400, 20, 1, 1400};  // bytes per value, by chunk of 1024 nodes
  ASSERT_TRUE((*db)->begin_unit());
  // Makes 4086 nodes, so the fourth chunk is ten short of full, and i / 1024 picks the width from
  // 0 to 3.
  for (std::uint64_t i = 0; i < 4 * 1024 - 10; ++i) {
    std::string s(widths[i / 1024], static_cast<char>('a' + i % 26));
    // Starts each value with its number, cut to the width, so that neighbours differ. Node 1500
    // gets 1500 followed by 16 times the letter s; node 2100 has width 1 and gets just 2.
    s.replace(0, std::min(s.size(), std::to_string(i).size()), std::to_string(i).substr(0, s.size()));
    ASSERT_TRUE((*db)->create_node({"N"}, {{"s", sv(s)}, {"i", iv(static_cast<std::int64_t>(i))}}));
  }
  ASSERT_TRUE((*db)->commit_unit());
  const std::vector<Mutation> expected = *(*db)->dumps().all_mutations();
  // Flushed, the walk reads every chunk from its pages.
  ASSERT_TRUE((*db)->checkpoints().checkpoint());
  ASSERT_TRUE((*db)->dumps().dump_to_path("a.qdb"));
  EXPECT_EQ(canonical(read_dump(tmp / "root/a.qdb")), canonical(expected));

  // And so does a restored copy's.
  const std::string dir = tmp / "copy";
  // The dump becomes the snapshot of a new paged database, and a dump of that copy has to match
  // the first contents too.
  stdfs::create_directories(dir);
  stdfs::copy_file(tmp / "root/a.qdb", dir + "/snapshot.qdb");
  auto copy = open_db(dir, StorageEngine::Paged, std::string(tmp / "root"));
  ASSERT_TRUE(copy) << copy.error().to_string();
  EXPECT_EQ(canonical(*(*copy)->dumps().all_mutations()), canonical(expected));
  ASSERT_TRUE((*copy)->dumps().dump_to_path("b.qdb"));
  EXPECT_EQ(canonical(read_dump(tmp / "root/b.qdb")), canonical(expected));
}

// Tables need the table store.
bool holds_table(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Table: return true;
    case Value::Kind::List: return std::ranges::any_of(v.as_list(), holds_table);
    case Value::Kind::Map:
      return std::ranges::any_of(v.as_map(), [](const MapEntry& e) { return holds_table(e.value); });
    default: return false;
  }
}

// A file dump takes the paged store's plain values in their stored
// encodings, and a resident store's plain values encoded straight from its
// tables; every other value, and all a sink without that channel takes,
// goes as a built mutation. Both give the same image, from stored chunks,
// pending maps over them, blobs and spilled records alike, and so does the
// resident checkpoint.
class DumpEncodedTest : public ::testing::TestWithParam<StorageEngine> {};

TEST_P(DumpEncodedTest, StoredEncodingsGiveTheImageOfBuiltMutations) {
  // The trace names the seed and the variable that sets it, so a failing set of random values can
  // be run again.
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  testing::ValueGen gen(seed);
  TempDir tmp;
  stdfs::create_directories(tmp / "root");
  auto db = open_db(tmp / "db", GetParam(), std::string(tmp / "root"), Durability::Buffered);
  ASSERT_TRUE(db) << db.error().to_string();
  const auto some_properties = [&] {
    PropertyList props;
    for (int k = 0; k < 6; ++k) {
      // Leaves out about half of the keys, so elements carry anything from none to six properties.
      if (gen.below(2) == 0) continue;
      Value v = gen.value(2);
      // What the store refuses as a property: a null, NaN, a table.
      while (v.kind() == Value::Kind::Null || !v.is_nan_free() || holds_table(v)) v = gen.value(2);
      props.push_back({"k" + std::to_string(k), std::move(v)});
    }
    return props;
  };
  const auto add = [&](std::uint64_t nodes) {
    ASSERT_TRUE((*db)->begin_unit());
    for (std::uint64_t i = 0; i < nodes; ++i) {
      auto made = (*db)->create_node({i % 3 ? "A" : "B"}, some_properties());
      ASSERT_TRUE(made) << made.error().to_string();
      if (i > 0) {
        // Links each node to the one made just before it, which relies on ids being consecutive.
        // The first node of a call gets no link.
        auto rel = (*db)->create_rel("R", *made, NodeId(made->value - 1), some_properties());
        ASSERT_TRUE(rel) << rel.error().to_string();
      }
    }
    ASSERT_TRUE((*db)->commit_unit());
  };
  // An ASSERT inside the lambda ends only the lambda; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(add(1100));
  // A value kept in a blob, and a record spilled into one.
  ASSERT_TRUE((*db)->create_node({"A"}, {{"big", sv(std::string(5000, 'x'))}}));
  PropertyList wide;
  // Ten values of 600 bytes make a record of over 6000 bytes, though no single value comes near
  // the 5000 bytes of the one above.
  for (int k = 0; k < 10; ++k) wide.push_back({"w" + std::to_string(k), sv(std::string(600, static_cast<char>('a' + k)))});
  ASSERT_TRUE((*db)->create_node({"A"}, wide));
  // Stores everything so far, so that the changes below are pending over stored records, while the
  // next 200 nodes have no stored record at all.
  ASSERT_TRUE((*db)->checkpoints().checkpoint());
  // Pending maps over stored records, and records not yet stored.
  ASSERT_TRUE((*db)->set_node_prop(NodeId(3), "k1", sv("changed \xC3\xA9")));
  ASSERT_TRUE((*db)->delete_node(NodeId(5)));
  ASSERT_NO_FATAL_FAILURE(add(200));

  ASSERT_TRUE((*db)->dumps().dump_to_path("a.qdb"));
  const std::string file = file_bytes(tmp / "root/a.qdb");
  auto bytes = (*db)->dumps().dump_bytes();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The file, the bytes in memory and the list encoded by hand are compared byte for byte, so the
  // order must agree too and canonical() is not needed.
  EXPECT_EQ(file, std::string(bytes->begin(), bytes->end()));
  const std::vector<Mutation> all = *(*db)->dumps().all_mutations();
  const std::vector<std::uint8_t> built = encode_mutations(all, 0);
  EXPECT_EQ(file, std::string(built.begin(), built.end()));
  if (GetParam() != StorageEngine::Resident) return;
  ASSERT_TRUE((*db)->checkpoints().checkpoint());
  auto snapshot = read_snapshot_file(*posix_file_system(), tmp / "db/snapshot.qdb");
  ASSERT_TRUE(snapshot && *snapshot);
  // Encodes the snapshot's mutations anew with the same 0 as above, so only the mutations are
  // compared and not the rest of the file.
  const std::vector<std::uint8_t> again = encode_mutations((*snapshot)->mutations, 0);
  EXPECT_EQ(std::string(again.begin(), again.end()), file);
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpEncodedTest, ::testing::Values(StorageEngine::Paged, StorageEngine::Resident),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

// A property whose only copy is damaged fails the dump instead of leaving
// the property out, and no file is left behind.
TEST(DumpReadFailureTest, AnUnreadablePropertyFailsTheDump) {
  TempDir tmp;
  stdfs::create_directories(tmp / "root");
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "hybrid"}, {"QDB_DUMP_ROOT", tmp / "root"}});
  DatabaseOptions o = DatabaseOptions::durable(tmp / "db", env);
  // Without a cache each read goes to the log; a cached copy would hide the damage done below.
  o.property_cache_bytes = 0;
  auto opened = Database::open_with_options("test", std::move(o), posix_file_system(), env);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  ASSERT_EQ(db.engine(), StorageEngine::Hybrid);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(db.create_node({"N"}, {{"s", sv("value number " + std::to_string(i))}}));
  // Shows that every value can be read before the damage, so the later failure comes from the
  // changed byte.
  ASSERT_TRUE(db.dumps().dump_to_path("good.qdb"));

  // The hybrid store keeps the value only in its log record.
  const std::string log = tmp / "db/wal.log";
  std::string bytes = file_bytes(log);
  // Only node 17 matches: the numbers end at 49, so no longer one starts with 17.
  const std::size_t at = bytes.find("value number 17");
  ASSERT_NE(at, std::string::npos);
  // Overwrites one letter in place and keeps the log's length. Opening for both reading and
  // writing does not truncate the file, and the temporary stream flushes when the statement ends.
  std::fstream(log, std::ios::in | std::ios::out | std::ios::binary).seekp(static_cast<std::streamoff>(at)).put('V');
  auto r = db.dumps().dump_to_path("bad.qdb");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(tmp / "root"), std::vector<std::string>{"good.qdb"});
}

// Under buffered durability nothing is synced at commit; the snapshot a
// replica starts from is never ahead of the durable log.
TEST(DumpReplicationTest, TheLogIsDurableThroughTheSnapshotsLsn) {
  TempDir tmp;
  auto opened = open_db(tmp / "db", StorageEngine::Resident, std::nullopt, Durability::Buffered);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(db.create_node({"N"}, {{"i", iv(i)}}));

  auto off = db.dumps().replication_snapshot();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), EngineError::Kind::Forbidden);
  EXPECT_EQ(off.error().text(), "replication to other instances is off on this instance; set QDB_REPLICATION=on");
  // With the setting on, the next refusal shows: the missing change stream. The order of the two
  // calls proves that the setting is checked first.
  testing::change_settings(db, [&](DatabaseSettings& s) { s.replication_enabled = true; });
  auto no_stream = db.dumps().replication_snapshot();
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().kind(), EngineError::Kind::Stream);
  EXPECT_EQ(no_stream.error().text(),
            "database 'test' has no change stream; run ALTER DATABASE test SET CHANGE STREAM ON");

  // The next number to be given out less one is that of the last record written.
  const std::uint64_t last = db.commit_log()->next_lsn() - 1;
  // Makes sure the log really lags behind its last record; otherwise the check after the snapshot
  // would pass without the snapshot syncing anything.
  ASSERT_LT(db.commit_log()->watermark()->durable_lsn(), last);
  auto snap = DumpsTestPeer::replication_snapshot(db);
  ASSERT_TRUE(snap) << snap.error().to_string();
  EXPECT_EQ(snap->lsn, last);
  EXPECT_GE(db.commit_log()->watermark()->durable_lsn(), last);
  // The database has no change stream, so the snapshot carries no position in one.
  EXPECT_FALSE(snap->stream_position);
  EXPECT_EQ(snap->bytes, stdfs::file_size(snap->path));
  EXPECT_EQ(canonical(read_dump(snap->path)), canonical(*db.dumps().all_mutations()));
}

}  // namespace
}  // namespace qdb
