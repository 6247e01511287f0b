// Restore, engine conversion and store replacement: a dump restored into
// every engine reads back as its source (nodes, relationships, labels,
// properties, schema and index contents); a crash at any step of a restore
// or a conversion reopens to the old contents or the new, whole; a damaged
// dump, a path outside the dump root or an oversized in-memory restore is
// refused and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/directory_files.h"
#include "db_test_util.h"
#include "storage/fault_fs.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "storage/storage_meta.h"
#include "storage/record_loc.h"
#include "temp_dir.h"
#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/element_index.h"
#include "index/fulltext_index.h"
#include "index/hash_index.h"
#include "index/point_index.h"
#include "index/range_index.h"
#include "index/rel_index.h"
#include "storage/commit_log.h"
#include "store/bits.h"
#include "store/graph.h"
#include "store/property_store.h"
#include "db/dumps.h"
#include "db/indexed_graph.h"
#include "db/restore.h"
#include "db/schema.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::engine_env_name;
using testing::iv;
using testing::node_image;
using testing::sv;
using testing::TempDir;

#define ASSERT_OK(e)                                    \
  do {                                                  \
    const auto ok_ = (e);                               \
    ASSERT_TRUE(ok_) << #e << ": " << ok_.error().to_string(); \
  } while (0)

const char* const kWords[] = {"alpha", "beta", "gamma"};

Value point(double a, double b) { return Value::point(GeoPoint{7203, {a, b}}); }

// Every index kind, two constraint kinds and a spread of value kinds, with
// deleted nodes leaving holes in the ids; the seed varies the contents.
void populate(Database& db, std::uint64_t seed, int nodes) {
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return static_cast<std::int64_t>(rng() % n); };
  ASSERT_TRUE(db.schema().create_index("P", "x"));
  ASSERT_TRUE(db.schema().create_range_index("P", "x"));
  ASSERT_TRUE(db.schema().create_element_index("Q", "tags"));
  ASSERT_TRUE(db.schema().create_composite_index("P", {"x", "y"}));
  ASSERT_TRUE(db.schema().create_composite_range_index("Q", {"y", "x"}));
  ASSERT_TRUE(db.schema().create_fulltext_index("P", "text", std::nullopt));
  ASSERT_TRUE(db.schema().create_point_index("pts", "Q", "loc"));
  ASSERT_TRUE(db.schema().create_rel_index("R", "w"));
  const LabelId q = *db.label_or_define("Q");
  const PropKeyId uid = *db.prop_key_or_define("uid");
  ASSERT_TRUE(db.record_mutation(Mutation(Mutation::CreateUniqueConstraint{q, uid})));
  ASSERT_TRUE(db.record_mutation(Mutation(Mutation::CreateExistenceConstraint{q, uid})));
  std::vector<NodeId> made;
  for (int i = 0; i < nodes; ++i) {
    if (i % 8 == 0) {
      ASSERT_TRUE(db.begin_unit());
    }
    std::vector<std::string> labels;
    if (i % 2 == 0) labels.push_back("P");
    if (i % 3 == 0) labels.push_back("Q");
    if (i % 5 == 0) labels.push_back("Extra");
    PropertyList props = {{"x", iv(pick(4))}, {"y", iv(pick(4))}};
    props.emplace_back("text", sv(std::string(kWords[pick(3)]) + " " + kWords[pick(3)]));
    props.emplace_back("tags", Value::list({sv(kWords[pick(3)]), iv(pick(9))}));
    props.emplace_back("loc", point(static_cast<double>(pick(50)), static_cast<double>(pick(50))));
    if (i % 3 == 0) props.emplace_back("uid", iv(static_cast<std::int64_t>(seed * 100000 + i)));
    if (i % 4 == 1) props.emplace_back("f", Value::float64(0.25 * static_cast<double>(pick(100))));
    if (i % 4 == 2) props.emplace_back("b", Value::boolean(pick(2) == 1));
    if (i % 7 == 3) props.emplace_back("blob", Value::bytes(std::vector<std::uint8_t>{1, 2, 3, static_cast<std::uint8_t>(i)}));
    auto n = db.create_node(labels, props);
    ASSERT_TRUE(n) << n.error().to_string();
    made.push_back(*n);
    if (i % 8 == 7 || i + 1 == nodes) {
      ASSERT_TRUE(db.commit_unit());
    }
  }
  ASSERT_TRUE(db.begin_unit());
  for (int j = 0; j < nodes; ++j) {
    const NodeId a = made[static_cast<std::size_t>(pick(made.size()))];
    const NodeId b = made[static_cast<std::size_t>(pick(made.size()))];
    PropertyList props;
    if (j % 2 == 0) props.emplace_back("w", iv(pick(4)));
    ASSERT_TRUE(db.create_rel(j % 3 == 0 ? "S" : "R", a, b, props));
  }
  ASSERT_TRUE(db.commit_unit());
  ASSERT_TRUE(db.delete_node(made[1], true));
  ASSERT_TRUE(db.delete_node(made[made.size() / 2], true));
}

template <class T>
std::string ids_text(const Result<std::optional<std::vector<T>>>& r) {
  if (!r) return "error " + r.error().to_string();
  if (!*r) return "none";
  std::vector<T> v = **r;
  std::sort(v.begin(), v.end());
  std::string out;
  for (const T& id : v) out += std::to_string(id.value) + ",";
  return out;
}

// Every live relationship with its type, ends and properties, as text.
std::string rels_text(Database& db) {
  std::string out;
  std::vector<RelId> rels;
  db.graph().collect_live_rel_ids(rels);
  for (RelId r : rels) {
    auto rec = db.rel_record(r);
    auto props = db.rel_properties(r);
    if (!rec || !props) return out + "rel " + std::to_string(r.value) + " unreadable\n";
    out += "rel " + std::to_string(r.value) + " " + testing::rel_type_name(db, rec->type) + " " +
           std::to_string(rec->source.value) + "->" + std::to_string(rec->target.value);
    for (const auto& [k, v] : *props) out += " " + std::to_string(k.value) + "=" + v.debug_string();
    out += "\n";
  }
  return out;
}

// Everything a restore must bring back, as text: tokens, every element with
// its labels and properties by name, the schema, and what every index holds.
std::string image(Database& db) {
  std::string out = "labels";
  for (const std::string& n : db.label_names()) out += " " + n;
  out += "\ntypes";
  for (const std::string& n : db.rel_type_names()) out += " " + n;
  out += "\nkeys";
  for (const std::string& n : db.prop_key_names()) out += " " + n;
  out += "\n";
  std::vector<NodeId> nodes;
  db.graph().collect_live_node_ids(nodes);
  for (NodeId n : nodes) {
    auto img = node_image(db, n);
    if (!img) return out + "node " + std::to_string(n.value) + ": " + img.error().to_string();
    out += "node " + std::to_string(n.value);
    for (const std::string& l : img->labels) out += " :" + l;
    for (const auto& [k, v] : img->props) out += " " + k + "=" + v.debug_string();
    out += "\n";
  }
  out += rels_text(db);
  (void)db.dumps().dump_schema([&](Mutation m) -> Result<> {
    out += "schema " + debug_string(m) + "\n";
    return {};
  });
  const auto p = db.label_id("P"), q = db.label_id("Q");
  const auto x = db.prop_key_id("x"), y = db.prop_key_id("y"), tags = db.prop_key_id("tags");
  const auto text = db.prop_key_id("text"), w = db.prop_key_id("w");
  const auto r = db.rel_type_id("R");
  if (!p || !q || !x || !y || !tags || !text || !w || !r) return out + "indexes absent\n";
  if (auto entries = db.hash_indexes().hash_entries(*p, *x); entries && *entries) {
    std::map<std::string, std::string> sorted;
    for (const HashEntry& e : **entries) {
      std::vector<NodeId> ids(e.ids.begin(), e.ids.end());
      sorted[e.value.debug_string()] = ids_text(Result<std::optional<std::vector<NodeId>>>(ids));
    }
    for (const auto& [k, v] : sorted) out += "hash " + k + ": " + v + "\n";
  } else {
    out += "hash missing\n";
  }
  out += "range " + ids_text(db.range_indexes().range_seek(*p, *x, std::nullopt, std::nullopt)) + "\n";
  out += "element " + ids_text(db.element_indexes().element_seek_range(*q, *tags, std::nullopt, std::nullopt)) + "\n";
  for (std::int64_t a = 0; a < 4; ++a) {
    for (std::int64_t b = 0; b < 4; ++b) {
      const std::vector<Value> ab = {iv(a), iv(b)};
      const std::vector<PropKeyId> ck = {*x, *y}, rk = {*y, *x};
      out += "composite " + ids_text(db.composite_indexes().composite_seek(*p, ck, ab)) + "\n";
      out += "composite-range " +
             ids_text(db.composite_range_indexes().composite_range_seek(*q, rk, ab, std::nullopt, std::nullopt)) +
             "\n";
    }
  }
  for (const char* word : kWords) {
    const auto hits = db.fulltext_indexes().fulltext_query(*p, *text, std::vector<std::string>{word});
    std::vector<NodeId> ids;
    if (hits && *hits) {
      for (const FulltextHit& h : **hits) ids.push_back(h.node);
    }
    out += std::string("fulltext ") + word + " " + ids_text(Result<std::optional<std::vector<NodeId>>>(ids)) + "\n";
  }
  out += "point " +
         ids_text(db.point_indexes().point_index_within_box("pts", GeoPoint{7203, {-1, -1}}, GeoPoint{7203, {99, 99}})) +
         "\n";
  out += "rel-index " + ids_text(db.rel_indexes().rel_seek(*r, *w, std::nullopt, std::nullopt)) + "\n";
  return out;
}

// A dump as qdb.dump writes one: the snapshot writer fed by the stream.
Result<> write_dump(Database& db, FileSystem& fs, const std::string& path) {
  std::uint64_t count = 0;
  QDB_TRY(db.dumps().stream_all_mutations([&](Mutation) -> Result<> {
    ++count;
    return {};
  }));
  QDB_TRY(write_snapshot(fs, path, 0, count, all_mutations_producer(db)));
  return {};
}

Result<std::unique_ptr<Database>> open_in(const std::string& dir, StorageEngine engine,
                                          std::optional<std::string> dump_root) {
  const MapEnv env(std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", engine_env_name(engine)}});
  DatabaseOptions o = DatabaseOptions::durable(dir, env);
  o.dump_root = std::move(dump_root);
  return Database::open_with_options("test", std::move(o), posix_file_system(), env);
}

std::unique_ptr<Database> volatile_db(StorageEngine engine) {
  DatabaseOptions o = DatabaseOptions::is_volatile(MapEnv());
  o.engine = engine;
  auto db = Database::open_with_options("v", std::move(o), posix_file_system(), MapEnv());
  EXPECT_TRUE(db) << db.error().to_string();
  return db ? std::move(*db) : nullptr;
}

// Opens /db of the fault layer as the database open would: the engine named
// by storage.meta when there is one.
Result<std::unique_ptr<Database>> open_fault(const std::shared_ptr<FaultFileSystem>& fs, StorageEngine engine) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = engine;
  const auto meta = QDB_TRY(StorageMeta::read(*fs, "/db"));
  if (meta) o.engine = meta->engine;
  return Database::open("f", std::move(o), std::string("/db"), fs, env);
}

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.insert(e.path().string().substr(dir.size()));
  }
  return out;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

constexpr StorageEngine kEngines[] = {StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged};

class RestoreTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  void SetUp() override {
    root_ = tmp_ / "dumps";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    // The dump comes from another engine than the target.
    const StorageEngine source = kEngines[(static_cast<int>(GetParam()) + 1) % 3];
    auto src = open_in(tmp_ / "src", source, std::nullopt);
    ASSERT_TRUE(src) << src.error().to_string();
    populate(**src, 1, 60);
    want_ = image(**src);
    ASSERT_TRUE(write_dump(**src, *posix_file_system(), root_ + "/a.qdb"));
  }
  std::unique_ptr<Database> target() {
    auto db = open_in(tmp_ / "db", GetParam(), root_);
    EXPECT_TRUE(db) << db.error().to_string();
    return db ? std::move(*db) : nullptr;
  }
  // The dump `name` of the root applied mutation by mutation, as a resident
  // open of it as snapshot.qdb applies it.
  std::unique_ptr<Database> applied_one_by_one(const std::string& name) {
    const std::string dir = tmp_ / ("ref-" + name);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(root_ + "/" + name, dir + "/snapshot.qdb");
    auto ref = open_in(dir, StorageEngine::Resident, std::nullopt);
    EXPECT_TRUE(ref) << ref.error().to_string();
    return ref ? std::move(*ref) : nullptr;
  }
  TempDir tmp_;
  std::string root_;
  std::string want_;
};

// The restored database is the dump's source in everything it holds, also
// after a reopen; the next commit lies above every LSN of the old log.
TEST_P(RestoreTest, ADumpRestoresIntoTheEngineWhole) {
  std::string after;
  {
    auto db = target();
    ASSERT_TRUE(db);
    populate(*db, 2, 30);
    const std::uint64_t old_last = db->commit_log()->next_lsn() - 1;
    auto r = db->restores().restore("a.qdb");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(image(*db), want_);
    EXPECT_EQ(db->engine(), GetParam());
    EXPECT_EQ(db->restore_generation(), 1u);
    EXPECT_FALSE(db->change_stream_error());
    EXPECT_GT(db->commit_log()->next_lsn(), old_last);
    const NodeId n = *db->create_node({"P", "Later"}, {{"x", iv(3)}});
    EXPECT_FALSE(db->node_labels(n)->empty());
    after = image(*db);
  }
  if (GetParam() == StorageEngine::Paged) {
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "db/snapshot.qdb"));
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "db/nimbrel.build"));
  auto db = target();
  ASSERT_TRUE(db);
  EXPECT_EQ(image(*db), after);
}

// A replica bootstrap starts the log over: the next frame takes LSN 1.
TEST_P(RestoreTest, ABootstrapRestartsTheLog) {
  auto db = target();
  ASSERT_TRUE(db);
  populate(*db, 2, 20);
  ASSERT_GT(db->commit_log()->next_lsn(), 1u);
  auto r = db->restores().restore_from(root_ + "/a.qdb", true);
  ASSERT_TRUE(r) << r.error().to_string();
  // A hybrid store's values are seeded into the fresh log as one frame.
  const std::uint64_t seeded = GetParam() == StorageEngine::Hybrid ? 1 : 0;
  EXPECT_EQ(db->commit_log()->next_lsn(), 1 + seeded);
  EXPECT_EQ(image(*db), want_);
  ASSERT_TRUE(db->create_node({"Later"}, {}));
  EXPECT_EQ(db->commit_log()->next_lsn(), 2 + seeded);
  const std::string after = image(*db);
  db.reset();
  db = target();
  ASSERT_TRUE(db);
  EXPECT_EQ(image(*db), after);
}

// Truncated or damaged dumps are refused before anything changes: the
// contents, the directory and the database's usability stay as they were.
TEST_P(RestoreTest, ADamagedDumpChangesNothing) {
  auto db = target();
  ASSERT_TRUE(db);
  populate(*db, 2, 20);
  const std::string before = image(*db);
  const std::set<std::string> files = listing(tmp_ / "db");
  const std::vector<std::uint8_t> good = *posix_file_system()->read_file(root_ + "/a.qdb");
  ASSERT_GT(good.size(), 64u);
  struct Case {
    const char* what;
    std::size_t cut;                 // bytes kept
    std::optional<std::size_t> flip;  // byte inverted
  };
  const Case cases[] = {
      {"empty", 0, std::nullopt},
      {"cut in the header", 20, std::nullopt},
      {"header only", 32, std::nullopt},
      {"cut in the middle", good.size() / 2, std::nullopt},
      {"last byte missing", good.size() - 1, std::nullopt},
      {"magic damaged", good.size(), 0},
      {"payload byte damaged", good.size(), good.size() / 2},
      {"last byte damaged", good.size(), good.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bad(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(c.cut));
    if (c.flip) bad[*c.flip] ^= 0xFF;
    write_bytes(root_ + "/bad.qdb", bad);
    const auto r = db->restores().restore("bad.qdb");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().kind(), EngineError::Kind::Io) << r.error().to_string();
    EXPECT_FALSE(db->storage_guard().failed());
    EXPECT_EQ(image(*db), before);
    EXPECT_EQ(listing(tmp_ / "db"), files);
    const auto from_bytes = db->restores().restore_from_bytes(bad);
    ASSERT_FALSE(from_bytes);
    EXPECT_EQ(image(*db), before);
  }
  EXPECT_TRUE(db->create_node({"Still"}, {}));
  EXPECT_EQ(db->restore_generation(), 0u);
}

// Paths stay inside the dump root: "..", absolute paths elsewhere and
// symbolic links (out of the root or not) are refused; names inside it,
// relative or absolute, are read.
TEST_P(RestoreTest, PathsStayInsideTheDumpRoot) {
  const std::string outside = tmp_ / "outside.qdb";
  std::filesystem::copy_file(root_ + "/a.qdb", outside);
  ASSERT_EQ(::mkdir((root_ + "/sub").c_str(), 0700), 0);
  std::filesystem::copy_file(root_ + "/a.qdb", root_ + "/sub/ok.qdb");
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/link.qdb").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (root_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/a.qdb").c_str(), (root_ + "/inner.qdb").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fifo.qdb").c_str(), 0600), 0);
  auto db = target();
  ASSERT_TRUE(db);
  populate(*db, 2, 10);
  const std::string before = image(*db);
  const std::string refused[] = {"../outside.qdb", "sub/../../outside.qdb", "sub/../a.qdb", outside, "/etc/passwd",
                                 "link.qdb", "linkdir/outside.qdb", "inner.qdb", "", ".", "sub", "fifo.qdb",
                                 root_ + "/../outside.qdb", "missing.qdb"};
  for (const std::string& p : refused) {
    const auto r = db->restores().restore(p);
    ASSERT_FALSE(r) << p;
    // The caller's fault, told with its path and none of the server's.
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query) << p << ": " << r.error().to_string();
    EXPECT_TRUE(r.error().text().starts_with("Quarvel.ClientError.Statement.ArgumentError: ")) << r.error().text();
    if (!p.starts_with('/')) {
      EXPECT_EQ(r.error().text().find(tmp_.path()), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(image(*db), before) << p;
  }
  const std::string accepted[] = {"a.qdb", "sub/ok.qdb", root_ + "/a.qdb", "./sub/./ok.qdb"};
  for (const std::string& p : accepted) {
    auto r = db->restores().restore(p);
    ASSERT_TRUE(r) << p << ": " << r.error().to_string();
    EXPECT_EQ(image(*db), want_) << p;
  }
}

// RESIDENT and HYBRID restores read the dump whole into memory and refuse
// one above the limit; a PAGED restore streams it.
TEST_P(RestoreTest, AnInMemoryRestoreHasASizeLimit) {
  auto db = target();
  ASSERT_TRUE(db);
  populate(*db, 2, 10);
  const std::string before = image(*db);
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.in_memory_restore_max_bytes = 100; });
  const auto r = db->restores().restore("a.qdb");
  if (GetParam() == StorageEngine::Paged) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(image(*db), want_);
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("restore it into a PAGED database"), std::string::npos) << r.error().text();
  EXPECT_EQ(image(*db), before);
  EXPECT_EQ(db->settings().in_memory_restore_max_bytes, 100u);
  testing::change_settings(*db, [&](DatabaseSettings& s) { s.in_memory_restore_max_bytes = kDefaultInMemoryRestoreMaxBytes; });
  ASSERT_OK(db->restores().restore("a.qdb"));
  EXPECT_EQ(image(*db), want_);
}

// Every restored value is held once, where its engine keeps it: in memory
// for RESIDENT, as a record in the log for HYBRID, none left unlogged; a
// second restore over the first does the same.
TEST_P(RestoreTest, EveryRestoredValueIsHeldWhereItsEngineKeepsIt) {
  if (GetParam() == StorageEngine::Paged) GTEST_SKIP() << "a paged store keeps its values in its pages";
  std::uint64_t sets = 0;
  ASSERT_OK(read_snapshot(*posix_file_system(), root_ + "/a.qdb", [&](Mutation m) -> Result<> {
    if (m.is<Mutation::SetNodeProp>() || m.is<Mutation::SetRelProp>()) ++sets;
    return {};
  }));
  ASSERT_GT(sets, 0u);
  auto db = target();
  ASSERT_TRUE(db);
  populate(*db, 2, 30);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("restore " + std::to_string(round + 1));
    ASSERT_OK(db->restores().restore("a.qdb"));
    const PropertyStore& props = db->property_store();
    std::uint64_t resident = 0;
    std::uint64_t logged = 0;
    props.resident().for_each([&](const PropertyKey&, const Value&) { ++resident; });
    props.keydir().for_each([&](const PropertyKey&, const RecordLoc&) { ++logged; });
    EXPECT_TRUE(props.fallback().empty());
    EXPECT_EQ(props.staged_count(), 0u);
    EXPECT_EQ(resident, GetParam() == StorageEngine::Resident ? sets : 0);
    EXPECT_EQ(logged, GetParam() == StorageEngine::Hybrid ? sets : 0);
    EXPECT_EQ(image(*db), want_);
  }
}

// A random graph of the shapes the bulk paths meet: repeated and unique
// texts, numbers of one kind and of several for the range indexes (-0.0 and
// 0.0, Int 5 and Float 5.0), self-loops, several types, and the holes and
// free ids of deletions. Without the relationship index, the schema holds
// hash and range indexes only.
void populate_random(Database& db, std::uint64_t seed, bool rel_index = true) {
  std::mt19937_64 rng(seed);
  ASSERT_TRUE(db.schema().create_index("A", "n"));
  ASSERT_TRUE(db.schema().create_index("A", "name"));
  ASSERT_TRUE(db.schema().create_range_index("A", "score"));
  ASSERT_TRUE(db.schema().create_range_index("B", "mix"));
  ASSERT_TRUE(db.schema().create_range_index("B", "n"));
  if (rel_index) {
    ASSERT_TRUE(db.schema().create_rel_index("T0", "w"));
  }
  const char* const words[] = {"red", "green", "blue"};
  std::vector<NodeId> made;
  ASSERT_TRUE(db.begin_unit());
  for (int i = 0; i < 400; ++i) {
    std::vector<std::string> labels;
    if (rng() % 3 != 0) labels.push_back("A");
    if (rng() % 2 == 0) labels.push_back("B");
    PropertyList props;
    if (rng() % 5 != 0) props.emplace_back("n", iv(static_cast<std::int64_t>(rng() % 7)));
    props.emplace_back("name", rng() % 2 == 0 ? sv(words[rng() % 3]) : sv("node-" + std::to_string(i)));
    const double scores[] = {-0.0, 0.0, 1.5, -2.25, 1e9};
    props.emplace_back("score", Value::float64(rng() % 2 == 0 ? scores[rng() % 5] : static_cast<double>(rng() % 50) / 4));
    if (rng() % 2 == 0) {
      props.emplace_back("mix", rng() % 2 == 0 ? iv(static_cast<std::int64_t>(rng() % 9)) : Value::float64(static_cast<double>(rng() % 9)));
    }
    auto n = db.create_node(labels, props);
    ASSERT_TRUE(n) << n.error().to_string();
    made.push_back(*n);
  }
  for (int j = 0; j < 1200; ++j) {
    const NodeId a = made[rng() % made.size()];
    const NodeId b = rng() % 10 == 0 ? a : made[rng() % made.size()];
    PropertyList props;
    if (rng() % 2 == 0) props.emplace_back("w", iv(static_cast<std::int64_t>(rng() % 5)));
    ASSERT_TRUE(db.create_rel("T" + std::to_string(rng() % 3), a, b, props));
  }
  ASSERT_TRUE(db.commit_unit());
  ASSERT_TRUE(db.begin_unit());
  for (int k = 0; k < 30; ++k) (void)db.delete_rel(RelId(rng() % 1200));
  for (int k = 0; k < 12; ++k) (void)db.delete_node(made[rng() % made.size()], true);
  ASSERT_TRUE(db.commit_unit());
}

// What the random graph's restore must reproduce, as text: every node slot
// with its labels, properties and both lists in order, every relationship
// and the free lists.
std::string graph_text(Database& db, bool paged) {
  std::string out;
  for (std::uint64_t n = 0; n < db.node_id_bound(); ++n) {
    auto img = node_image(db, NodeId(n));
    if (!img) continue;
    out += "node " + std::to_string(n);
    for (const std::string& l : img->labels) out += " :" + l;
    for (const auto& [k, v] : img->props) out += " " + k + "=" + v.debug_string();
    for (AdjDirection d : {AdjDirection::Outgoing, AdjDirection::Incoming}) {
      std::vector<RelId> rels = db.graph().node_rels(NodeId(n), d);
      // The paged store keeps each node's lists in its own order.
      if (paged) std::sort(rels.begin(), rels.end());
      out += d == AdjDirection::Outgoing ? " out" : " in";
      for (RelId r : rels) out += " " + std::to_string(r.value);
    }
    out += "\n";
  }
  out += rels_text(db);
  // A bulk-built paged store, as the streaming restore has always made it,
  // records none of its holes as free slots.
  if (!paged) {
    out += "free nodes";
    for (NodeId n : db.graph().free_nodes()) out += " " + std::to_string(n.value);
    out += "\nfree rels";
    for (RelId r : db.graph().free_rels()) out += " " + std::to_string(r.value);
    out += "\n";
  }
  return out;
}

// The nodes of each label of the random graph, as its label scans give them.
std::string label_scan_text(const Database& db) {
  std::string out;
  const DatabaseIndexedGraph graph(db);
  for (const char* name : {"A", "B"}) {
    const auto label = db.label_id(name);
    if (!label) return out + "label " + name + " absent\n";
    auto nodes = graph.nodes_with_label(*label);
    if (!nodes) return out + nodes.error().to_string() + "\n";
    out += std::string(name) + ":";
    for (NodeId n : *nodes) out += " " + std::to_string(n.value);
    out += "\n";
  }
  return out;
}

// The seeks of every index of the random graph over each value it holds.
std::string index_text(Database& db) {
  std::string out;
  const auto a = db.label_id("A"), b = db.label_id("B");
  const auto n = db.prop_key_id("n"), name = db.prop_key_id("name"), score = db.prop_key_id("score");
  const auto mix = db.prop_key_id("mix"), w = db.prop_key_id("w");
  const auto t0 = db.rel_type_id("T0");
  if (!a || !b || !n || !name || !score || !mix || !w || !t0) return out + "tokens absent\n";
  std::vector<Value> probes = {sv("red"), sv("green"), sv("blue"), sv("node-7"), sv("absent")};
  for (std::int64_t i = -1; i < 10; ++i) probes.push_back(iv(i));
  for (double f : {-0.0, 0.0, 1.5, -2.25, 1e9, 3.0, 5.0, 12.25}) probes.push_back(Value::float64(f));
  for (const Value& v : probes) {
    out += "seek " + v.debug_string() + ": n " + ids_text(db.hash_indexes().hash_seek(*a, *n, v)) + " name " +
           ids_text(db.hash_indexes().hash_seek(*a, *name, v));
    const std::optional<Bound> at(Bound{v, true}), above(Bound{v, false});
    out += " score>= " + ids_text(db.range_indexes().range_seek(*a, *score, at, std::nullopt)) + " score< " +
           ids_text(db.range_indexes().range_seek(*a, *score, std::nullopt, above)) + " mix= " +
           ids_text(db.range_indexes().range_seek(*b, *mix, at, at)) + " n>= " +
           ids_text(db.range_indexes().range_seek(*b, *n, at, std::nullopt)) + " w>= " +
           ids_text(db.rel_indexes().rel_seek(*t0, *w, at, std::nullopt)) + "\n";
  }
  return out;
}

// Restoring takes bulk paths (lists attached at the end, values interned in
// a flat table, indexes filled in value order, a hybrid's values seeded
// straight from the table, a paged build from sorted runs); the database
// they leave is the one the same dump leaves applied mutation by mutation,
// as a resident open of it as snapshot.qdb applies it, and its indexes
// answer as the source's did. The last seed's schema is one a paged
// restore fills from its runs while it builds the store.
TEST_P(RestoreTest, ARandomGraphRestoresAsItsDumpAppliedOneByOne) {
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto src = volatile_db(StorageEngine::Resident);
    ASSERT_TRUE(src);
    populate_random(*src, seed, seed != 4);
    const std::string dump = "random-" + std::to_string(seed) + ".qdb";
    ASSERT_OK(write_dump(*src, *posix_file_system(), root_ + "/" + dump));
    auto ref = applied_one_by_one(dump);
    ASSERT_TRUE(ref);
    auto db = target();
    ASSERT_TRUE(db);
    ASSERT_OK(db->restores().restore(dump));
    const bool paged = GetParam() == StorageEngine::Paged;
    EXPECT_EQ(graph_text(*db, paged), graph_text(*ref, paged));
    EXPECT_EQ(label_scan_text(*db), label_scan_text(*ref));
    // Texts interned at the end are held once each, as interned one by one.
    EXPECT_EQ(db->interned_string_count(), GetParam() == StorageEngine::Resident ? ref->interned_string_count() : 0);
    // The source kept its indexes write by write, not by a fill.
    EXPECT_EQ(index_text(*db), index_text(*src));
  }
}

// The dump is decoded in batches of a few thousand mutations, and an
// element's properties are applied as one run: wide nodes and relationships
// put the seams between batches inside runs, whose every value must arrive
// once.
TEST_P(RestoreTest, RunsAcrossTheSeamsOfDecodedBatchesRestoreWhole) {
  auto src = volatile_db(StorageEngine::Resident);
  ASSERT_TRUE(src);
  ASSERT_TRUE(src->begin_unit());
  std::vector<NodeId> made;
  for (int i = 0; i < 1500; ++i) {
    PropertyList props;
    for (int k = 0; k < 13; ++k) props.emplace_back("p" + std::to_string(k), iv(i * 100 + k));
    auto n = src->create_node({"W"}, props);
    ASSERT_TRUE(n);
    made.push_back(*n);
  }
  for (int j = 0; j < 3000; ++j) {
    ASSERT_TRUE(src->create_rel("R", made[j % 1500], made[(j * 7) % 1500], {{"a", iv(j)}, {"b", iv(-j)}}));
  }
  ASSERT_TRUE(src->commit_unit());
  ASSERT_OK(write_dump(*src, *posix_file_system(), root_ + "/wide.qdb"));
  auto ref = applied_one_by_one("wide.qdb");
  ASSERT_TRUE(ref);
  auto db = target();
  ASSERT_TRUE(db);
  ASSERT_OK(db->restores().restore("wide.qdb"));
  const bool paged = GetParam() == StorageEngine::Paged;
  EXPECT_EQ(graph_text(*db, paged), graph_text(*ref, paged));
}

// An in-memory restore holds index and constraint definitions back until
// the next mutation of another kind or the end of the dump, and fills
// distinct kinds side by side: data after a definition is indexed as written, and a refused
// definition answers before a damaged byte after it, as one by one.
TEST_P(RestoreTest, DefinitionsApplyInTheDumpsOrder) {
  // A paged restore streams the dump into a build of its own.
  if (GetParam() == StorageEngine::Paged) GTEST_SKIP();
  const LabelId p(0);
  const PropKeyId x(0);
  const auto node = [&](std::uint64_t id, std::int64_t v) {
    return std::vector<Mutation>{Mutation(Mutation::CreateNode{NodeId(id)}), Mutation(Mutation::AddLabel{NodeId(id), p}),
                                 Mutation(Mutation::SetNodeProp{NodeId(id), x, iv(v)})};
  };
  const Mutation hash(Mutation::CreateIndex{p, x});
  const Mutation range(Mutation::CreateRangeIndex{p, x});
  const PropKeyId y(1);
  const Mutation spatial(Mutation::CreateSpatialIndex{"geo", p, x});
  const Mutation clash(Mutation::CreateSpatialIndex{"geo", p, y});
  struct Case {
    const char* what;
    std::vector<std::vector<Mutation>> parts;
    bool damaged;        // the checksum flipped: the read fails after the last mutation
    const char* error;   // a part of the error's text; none: restored
  };
  const Case cases[] = {
      {"definitions at the end", {node(0, 1), node(1, 2), {hash, range}}, false, nullptr},
      {"definitions amid the data", {node(0, 1), {hash, range}, node(1, 2), {range}}, false, nullptr},
      {"one definition then data", {node(0, 1), {range}, node(1, 2)}, false, nullptr},
      {"a refused definition before damage", {node(0, 1), {hash, spatial, clash, range}}, true, "covers another property"},
      {"a refused definition before data", {node(0, 1), {spatial, clash}, node(1, 2)}, false, "covers another property"},
      {"damage after good definitions", {node(0, 1), {hash, range}}, true, "checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Mutation> all = {Mutation(Mutation::DefineLabel{"P"}), Mutation(Mutation::DefinePropKey{"x"}),
                                 Mutation(Mutation::DefinePropKey{"y"})};
    for (const auto& part : c.parts) all.insert(all.end(), part.begin(), part.end());
    std::vector<std::uint8_t> bytes = encode_mutations(all, 0);
    if (c.damaged) bytes[24] ^= 0xFF;
    write_bytes(root_ + "/defs.qdb", bytes);
    auto db = target();
    ASSERT_TRUE(db);
    const auto r = db->restores().restore("defs.qdb");
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_OK(r);
    auto ref = applied_one_by_one("defs.qdb");
    ASSERT_TRUE(ref);
    EXPECT_EQ(image(*db), image(*ref));
    for (std::int64_t v : {1, 2}) {
      EXPECT_EQ(ids_text(db->hash_indexes().hash_seek(p, x, iv(v))), ids_text(ref->hash_indexes().hash_seek(p, x, iv(v))));
    }
    EXPECT_EQ(ids_text(db->range_indexes().range_seek(p, x, std::nullopt, std::nullopt)),
              ids_text(ref->range_indexes().range_seek(p, x, std::nullopt, std::nullopt)));
    std::filesystem::remove_all(tmp_ / "ref-defs.qdb");
  }
}

// A definition that clashes with one before it refuses the whole restore,
// in every engine, before anything is replaced: the database keeps what it
// held.
TEST_P(RestoreTest, AClashingDefinitionRefusesTheRestore) {
  auto db = target();
  ASSERT_TRUE(db);
  populate(*db, 2, 20);
  const std::string before = image(*db);
  const std::vector<Mutation> all = {Mutation(Mutation::DefineLabel{"P"}), Mutation(Mutation::DefinePropKey{"x"}),
                                     Mutation(Mutation::CreateNode{NodeId(0)}),
                                     Mutation(Mutation::DefinePropKey{"y"}),
                                     Mutation(Mutation::CreateSpatialIndex{"geo", LabelId(0), PropKeyId(0)}),
                                     Mutation(Mutation::CreateSpatialIndex{"geo", LabelId(0), PropKeyId(1)})};
  write_bytes(root_ + "/spatial.qdb", encode_mutations(all, 0));
  const auto r = db->restores().restore("spatial.qdb");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("covers another property"), std::string::npos) << r.error().to_string();
  EXPECT_FALSE(db->storage_guard().failed());
  EXPECT_EQ(image(*db), before);
  EXPECT_EQ(db->restore_generation(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, RestoreTest, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(engine_env_name(info.param)); });

// A volatile database is restored in memory, RESIDENT or PAGED; without a
// dump root it has no place to read dumps from.
TEST(RestoreVolatileTest, AVolatileDatabaseIsRestoredInMemory) {
  TempDir tmp;
  auto src = volatile_db(StorageEngine::Resident);
  populate(*src, 5, 40);
  ASSERT_TRUE(write_dump(*src, *posix_file_system(), tmp / "a.qdb"));
  for (StorageEngine e : {StorageEngine::Resident, StorageEngine::Paged}) {
    auto db = volatile_db(e);
    ASSERT_TRUE(db);
    populate(*db, 6, 10);
    const auto refused = db->restores().restore("a.qdb");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("needs a dump root"), std::string::npos);
    ASSERT_OK(db->restores().restore_from(tmp / "a.qdb", false));
    EXPECT_EQ(image(*db), image(*src));
    EXPECT_EQ(db->engine(), e);
  }
}

TEST(RestoreRefusalTest, ReplicasAndOpenUnitsAreRefused) {
  TempDir tmp;
  auto src = volatile_db(StorageEngine::Resident);
  ASSERT_TRUE(src->create_node({"A"}, {}));
  ASSERT_TRUE(write_dump(*src, *posix_file_system(), tmp / "a.qdb"));
  const std::vector<std::uint8_t> bytes = *posix_file_system()->read_file(tmp / "a.qdb");
  auto db = open_in(tmp / "db", StorageEngine::Resident, tmp.path());
  ASSERT_TRUE(db);
  testing::change_settings(**db, [&](DatabaseSettings& s) { s.read_only_replica = true; });
  for (const auto& r : {(*db)->restores().restore("a.qdb"), (*db)->restores().restore_from_bytes(bytes)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineError::Kind::ReadOnly);
    EXPECT_EQ(r.error().text(), "a replica is restored with ALTER DATABASE … RESYNC");
  }
  testing::change_settings(**db, [&](DatabaseSettings& s) { s.read_only_replica = false; });
  ASSERT_TRUE((*db)->begin_unit());
  for (const auto& r : {(*db)->restores().restore("a.qdb"), (*db)->restores().restore_from(tmp / "a.qdb", true),
                        (*db)->restores().restore_from_bytes(bytes)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cannot restore while a transaction or statement is open");
  }
  const auto conv = (*db)->restores().convert_engine(StorageEngine::Paged);
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error().text(), "cannot change storage engine while a transaction or statement is open");
  ASSERT_TRUE((*db)->rollback_unit());
  ASSERT_OK((*db)->restores().restore_from_bytes(bytes));
  EXPECT_EQ((*db)->graph().node_count(), 1u);
}

// Each swap raises the generation; a dump view from before a restore, ended
// after it, leaves the new contents' registry alone.
TEST(RestoreSwapTest, ViewsFromBeforeARestoreReleaseNothingAfterIt) {
  TempDir tmp;
  auto src = volatile_db(StorageEngine::Resident);
  populate(*src, 7, 12);
  ASSERT_TRUE(write_dump(*src, *posix_file_system(), tmp / "a.qdb"));
  auto db = open_in(tmp / "db", StorageEngine::Resident, tmp.path());
  ASSERT_TRUE(db);
  auto old_view = (*db)->dumps().begin_dump_view(false);
  ASSERT_TRUE(old_view && *old_view);
  ASSERT_OK((*db)->restores().restore("a.qdb"));
  ASSERT_OK((*db)->restores().restore("a.qdb"));
  EXPECT_EQ((*db)->restore_generation(), 2u);
  auto new_view = (*db)->dumps().begin_dump_view(false);
  ASSERT_TRUE(new_view && *new_view);
  ASSERT_EQ((*old_view)->version, (*new_view)->version);
  (*db)->dumps().end_dump_view(**old_view);
  EXPECT_EQ((*db)->snapshots().oldest_version(), (*new_view)->version);
  (*db)->dumps().end_dump_view(**new_view);
  EXPECT_FALSE((*db)->snapshots().oldest_version());
}

// Moving through every engine and back keeps every element, index and
// constraint; storage.meta follows; only the paged engine keeps "nimbrel".
TEST(ConvertEngineTest, EveryConversionKeepsTheContents) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  auto db = open_in(dir, StorageEngine::Resident, std::nullopt);
  ASSERT_TRUE(db);
  populate(**db, 8, 40);
  const std::string want = image(**db);
  const StorageEngine path[] = {StorageEngine::Hybrid,   StorageEngine::Paged,    StorageEngine::Resident,
                                StorageEngine::Paged,    StorageEngine::Hybrid,   StorageEngine::Resident};
  for (StorageEngine e : path) {
    SCOPED_TRACE(engine_env_name(e));
    auto r = (*db)->restores().convert_engine(e);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(*r);
    EXPECT_EQ((*db)->engine(), e);
    EXPECT_EQ(image(**db), want);
    EXPECT_EQ(*StorageMeta::load_checked(*posix_file_system(), (*db)->options().path.value()), e);
    EXPECT_EQ(std::filesystem::exists(dir + "/nimbrel"), e == StorageEngine::Paged);
    EXPECT_FALSE(std::filesystem::exists(dir + "/nimbrel.build"));
    EXPECT_FALSE(*(*db)->restores().convert_engine(e));
    // The converted database takes writes, and a reopen finds the engine.
    const auto n = (*db)->create_node({"P"}, {{"x", iv(2)}, {"text", sv("alpha")}});
    ASSERT_TRUE(n) << n.error().to_string();
    ASSERT_TRUE((*db)->delete_node(*n, true));
    db->reset();
    db = open_in(dir, StorageEngine::Resident, std::nullopt);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ((*db)->engine(), e);
    EXPECT_EQ(image(**db), want);
  }
}

TEST(ConvertEngineTest, AVolatileDatabaseHasNoHybridEngine) {
  auto db = volatile_db(StorageEngine::Resident);
  const auto r = db->restores().convert_engine(StorageEngine::Hybrid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the Hybrid storage engine requires a durable database directory");
  EXPECT_FALSE(*db->restores().convert_engine(StorageEngine::Paged));
  EXPECT_FALSE(*db->restores().convert_engine(StorageEngine::Resident));
  EXPECT_EQ(db->engine(), StorageEngine::Resident);
}

// A leftover build or old store from an interrupted swap goes before the
// next one, without following a link out of the directory; the restored
// paged directory keeps no snapshot.qdb.
TEST(StoreSwapTest, LeftoversAreRemovedWithoutFollowingLinks) {
  TempDir tmp;
  auto src = volatile_db(StorageEngine::Resident);
  populate(*src, 9, 20);
  ASSERT_TRUE(write_dump(*src, *posix_file_system(), tmp / "a.qdb"));
  const std::string dir = tmp / "db";
  auto db = open_in(dir, StorageEngine::Paged, tmp.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->create_node({"Old"}, {}));
  const std::string keep = tmp / "keep";
  ASSERT_EQ(::mkdir(keep.c_str(), 0700), 0);
  write_bytes(keep + "/precious", {1, 2, 3});
  for (const char* d : {"/nimbrel.build", "/nimbrel.old"}) {
    ASSERT_EQ(::mkdir((dir + d).c_str(), 0700), 0);
    write_bytes(dir + d + "/junk", {9});
    ASSERT_EQ(::symlink(keep.c_str(), (dir + d + "/link").c_str()), 0);
  }
  ASSERT_OK((*db)->restores().restore("a.qdb"));
  EXPECT_EQ(image(**db), image(*src));
  EXPECT_FALSE(std::filesystem::exists(dir + "/nimbrel.build"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/nimbrel.old"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/snapshot.qdb"));
  EXPECT_TRUE(std::filesystem::exists(keep + "/precious"));

  // remove_dir_if_present itself: a link to a directory is removed as a link.
  ASSERT_EQ(::symlink(keep.c_str(), (tmp / "alias").c_str()), 0);
  ASSERT_TRUE(remove_dir_if_present(*posix_file_system(), tmp / "alias"));
  EXPECT_FALSE(std::filesystem::is_symlink(tmp / "alias"));
  EXPECT_TRUE(std::filesystem::exists(keep + "/precious"));
  ASSERT_TRUE(remove_dir_if_present(*posix_file_system(), tmp / "never-there"));
}

TEST(CompactTest, CompactionReportsTheDirectoryAndKeepsTheData) {
  auto mem = volatile_db(StorageEngine::Resident);
  EXPECT_EQ(*mem->restores().compact(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  TempDir tmp;
  for (StorageEngine e : kEngines) {
    SCOPED_TRACE(engine_env_name(e));
    auto db = open_in(tmp / engine_env_name(e), e, std::nullopt);
    ASSERT_TRUE(db);
    populate(**db, 10, 30);
    const std::string want = image(**db);
    const auto sizes = (*db)->restores().compact();
    ASSERT_TRUE(sizes) << sizes.error().to_string();
    EXPECT_GT(sizes->first, 0u);
    EXPECT_LE(sizes->second, static_cast<std::uint64_t>(INT64_MAX));
    EXPECT_EQ(image(**db), want);
    ASSERT_TRUE((*db)->begin_unit());
    EXPECT_EQ((*db)->restores().compact().error().text(), "cannot compact while a transaction or statement unit is open");
    ASSERT_TRUE((*db)->rollback_unit());
  }
}

// --- crashes ---------------------------------------------------------------------------

// Runs `step` on a database with the old contents, letting the process die
// after 1, 2, 3, ... file operations until the step completes; after each
// crash the directory must reopen to the old image or the new one, whole.
// `prepare` runs before the dying starts.
void crash_at_every_step(StorageEngine engine, const std::function<void(FaultFileSystem&)>& prepare,
                         const std::function<Result<>(Database&)>& step, const std::optional<std::string>& new_image) {
  std::string old_image;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE("crash after " + std::to_string(n) + " operations");
    auto fs = std::make_shared<FaultFileSystem>();
    bool done = false;
    {
      auto db = open_fault(fs, engine);
      ASSERT_TRUE(db) << db.error().to_string();
      populate(**db, 4, 10);
      if (old_image.empty()) old_image = image(**db);
      prepare(*fs);
      fs->die_after(n);
      const auto r = step(**db);
      if (!r && !fs->dead()) {
        ADD_FAILURE() << "the step failed without a crash: " << r.error().to_string();
        return;
      }
      done = r.has_value() && !fs->dead();
      // Reading the image back may itself meet the dying file system.
      const std::string now = done ? image(**db) : std::string();
      if (done && !fs->dead()) {
        EXPECT_EQ(now, new_image.value_or(old_image));
      }
    }
    fs->crash();
    auto db = open_fault(fs, engine);
    ASSERT_TRUE(db) << db.error().to_string();
    const std::string got = image(**db);
    if (done) {
      EXPECT_EQ(got, new_image.value_or(old_image));
    } else {
      EXPECT_TRUE(got == old_image || got == new_image.value_or(old_image)) << got;
    }
    if (::testing::Test::HasFailure() || done) return;
    ASSERT_LT(n, 50000u) << "the step never completed";
  }
}

struct CrashCase {
  StorageEngine engine;
  bool bootstrap;
};

class RestoreCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(RestoreCrashTest, ACrashAtAnyStepLeavesTheOldOrTheRestoredDatabase) {
  auto src = volatile_db(StorageEngine::Resident);
  populate(*src, 3, 12);
  crash_at_every_step(
      GetParam().engine,
      [&](FaultFileSystem& fs) {
        ASSERT_TRUE(fs.create_dirs("/dumps"));
        ASSERT_TRUE(write_dump(*src, fs, "/dumps/b.qdb"));
      },
      [&](Database& db) { return db.restores().restore_from("/dumps/b.qdb", GetParam().bootstrap); }, image(*src));
}

INSTANTIATE_TEST_SUITE_P(Cases, RestoreCrashTest,
                         ::testing::Values(CrashCase{StorageEngine::Resident, false},
                                           CrashCase{StorageEngine::Hybrid, false},
                                           CrashCase{StorageEngine::Paged, false},
                                           CrashCase{StorageEngine::Resident, true},
                                           CrashCase{StorageEngine::Hybrid, true},
                                           CrashCase{StorageEngine::Paged, true}),
                         [](const auto& info) {
                           return std::string(engine_env_name(info.param.engine)) +
                                  (info.param.bootstrap ? "_bootstrap" : "");
                         });

}  // namespace
}  // namespace qdb

namespace qdb {
namespace QDB_FILE_LOCAL {

struct ConversionCase {
  StorageEngine from, to;
};

class ConvertCrashTest : public ::testing::TestWithParam<ConversionCase> {};

// Whatever step of a conversion a crash interrupts, the directory reopens
// (in the engine storage.meta names) with every element, index and
// constraint.
TEST_P(ConvertCrashTest, ACrashAtAnyStepKeepsTheContents) {
  crash_at_every_step(
      GetParam().from, [](FaultFileSystem&) {},
      [&](Database& db) -> Result<> {
        QDB_TRY(db.restores().convert_engine(GetParam().to));
        if (db.engine() != GetParam().to) return Unexpected(EngineError::query("engine not changed"));
        return {};
      },
      std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Pairs, ConvertCrashTest,
                         ::testing::Values(ConversionCase{StorageEngine::Resident, StorageEngine::Hybrid},
                                           ConversionCase{StorageEngine::Hybrid, StorageEngine::Resident},
                                           ConversionCase{StorageEngine::Resident, StorageEngine::Paged},
                                           ConversionCase{StorageEngine::Paged, StorageEngine::Resident},
                                           ConversionCase{StorageEngine::Hybrid, StorageEngine::Paged},
                                           ConversionCase{StorageEngine::Paged, StorageEngine::Hybrid}),
                         [](const auto& info) {
                           return std::string(engine_env_name(info.param.from)) + "_to_" +
                                  engine_env_name(info.param.to);
                         });

}  // namespace
}  // namespace qdb
