/*
 * Drives a DatabaseManager through its public calls and checks both the answers and what ends up
 * on disk, comparing error texts word for word. The fixture gives each test its own temporary data
 * root, environment map and log and console buffers, which the manager reaches through the
 * services passed at open. Tests about persistence close one manager by leaving a scope, then open
 * a second on the same root and look at what came back. Others read the stored catalog bytes
 * straight from the `system` database, or hold guards, leases and shared handles to force waiting
 * and refusal. Background sweeps are observed by bounded polling, and sign-in back-off by a clock
 * the test moves by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/checkpoint.h"
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"
#include "paged/paged_graph.h"
#include "security/auth.h"
#include "storage/commit_log.h"
#include "storage/durability.h"
#include "storage/fault_fs.h"
#include "storage/log_format.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One captured log call. It owns copies of the message and fields because the sink receives only a
// view and a span, while tests read the entries long after the call has returned.
struct LogLine {
  ManagerLog::Level level;
  std::string message;
  std::map<std::string, std::string> fields;
};

// googletest builds a new fixture object for each test, so directories, log lines and console
// lines never carry over from one test to the next.
class ManagerTest : public ::testing::Test {
 protected:
  // The root has to exist before any durable open: the manager does not create it and answers a
  // missing one with an io error.
  void SetUp() override { fs::create_directories(root()); }

  std::string root() const { return tmp_ / "data"; }

  // With `durable` false, `data_root` stays unset and the manager runs in memory, with no database
  // paths. The password is 12 characters long, above the minimum of 8, and admin() depends on this
  // exact value.
  ManagerSettings settings(bool durable = true) const {
    ManagerSettings s;
    if (durable) s.data_root = root();
    s.initial_password = "initial-pass";
    return s;
  }
  // The callbacks capture `this` and the environment is passed by pointer, so a manager built from
  // these services must be gone before the fixture is. File system and clock keep their defaults;
  // tests that need a faulty disk or a stepped clock set them on the returned value before
  // opening.
  ManagerServices services() {
    ManagerServices sv;
    sv.env = &env_;
    sv.log.sink = [this](ManagerLog::Level level, std::string_view message, std::span<const ManagerLog::Field> fs) {
      LogLine line{level, std::string(message), {}};
      for (const auto& f : fs) line.fields[f.key] = f.value;
      // Sweep threads log while the test thread is polling, so every append takes the lock.
      std::lock_guard lock(log_mu_);
      log_.push_back(std::move(line));
    };
    sv.console = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      console_.emplace_back(line);
    };
    return sv;
  }
  // A failed open is recorded as a non-fatal failure and gives a null pointer, so callers assert
  // on the result before using it.
  std::shared_ptr<DatabaseManager> open(ManagerSettings s) {
    auto m = DatabaseManager::open(std::move(s), services());
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : nullptr;
  }
  std::shared_ptr<DatabaseManager> open() { return open(settings()); }
  // An open that succeeds here returns an empty string, so the caller's comparison with the
  // expected text fails as well.
  std::string open_error(ManagerSettings s) {
    auto m = DatabaseManager::open(std::move(s), services());
    EXPECT_FALSE(m);
    return m ? std::string() : m.error().to_string();
  }
  // Returns a copy taken under the lock, which lets a test poll the size while a background thread
  // is still adding lines.
  std::vector<LogLine> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // Signs in with the initial password from settings(), so it works only as long as that password
  // is unchanged. A failed sign-in yields a default Principal and a recorded failure.
  static Principal admin(DatabaseManager& m) {
    auto p = m.authenticate("neo4j", "initial-pass");
    EXPECT_TRUE(p) << p.error().to_string();
    return p ? *p : Principal{};
  }
  // Parses and runs one security command as `who`. A parse error comes back as the result, just
  // like a refusal from the manager, so tests can check either in the same way. The text must be a
  // security command, since the parsed value is dereferenced after the expectation.
  static Result<SecurityCommandOutcome> command(DatabaseManager& m, const Principal& who, std::string_view text,
                                                const Params& params = {}) {
    auto parsed = parse_security_command(text);
    if (!parsed) return Unexpected(parsed.error());
    EXPECT_TRUE(*parsed) << text;
    return m.run_security_command(who, **parsed, params);
  }
  // The stored catalog bytes of `system`.
  static std::vector<std::uint8_t> stored_catalog(DatabaseManager& m) {
    auto system = m.lookup("system");
    EXPECT_TRUE(system);
    DatabaseReadGuard db(*system);
    auto states = read_catalog_states(*db, kSecurityCatalogLabel);
    EXPECT_TRUE(states && states->size() == 1);
    // The catalog is one row holding one byte string. Anything else gives an empty vector, which
    // cannot match a real encoding in the comparisons that follow.
    if (!states || states->size() != 1 || states->front().kind() != Value::Kind::Bytes) return {};
    const auto b = states->front().as_bytes();
    return {b.begin(), b.end()};
  }
  // Writes a catalog state into a `system` directory that no manager has open.
  void store_catalog(std::span<const std::uint8_t> state) {
    // Uses the path and environment the manager will use, so the next open finds this state as its
    // own. The database closes when the function returns, before a manager opens the directory.
    // The assertions leave only this helper, not the calling test.
    DatabaseOptions o = DatabaseOptions::durable(root() + "/system", env_);
    auto db = Database::open_with_options("system", o, posix_file_system(), env_);
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(write_catalog_state(**db, kSecurityCatalogLabel, state));
  }

  // Makes new databases start on the resident engine, which the engine changes and the upgrade
  // test take as their starting point. Change streams are not set here, so they count as off.
  MapEnv env_{std::map<std::string, std::string>{{"QDB_STORAGE_ENGINE", "resident"}}};
  testing::TempDir tmp_;
  // Guards both `log_` and `console_`.
  std::mutex log_mu_;
  std::vector<LogLine> log_;
  std::vector<std::string> console_;
};

TEST_F(ManagerTest, OpenRefusesBadSettings) {
  ManagerSettings s = settings();
  // The reserved name is matched exactly: 'system' gets the reserved-name error, while 'System'
  // already fails the general name rule because of its capital letter.
  s.default_db = "system";
  EXPECT_EQ(open_error(s), "query error: the initial database name cannot be the reserved name 'system'");
  s.default_db = "System";
  EXPECT_TRUE(open_error(s).starts_with("query error: invalid database name 'System'"));
  s = settings();
  s.initial_password = "short";
  EXPECT_EQ(open_error(s), "query error: password must have at least 8 characters");
  // Starts again from good settings, so the short password cannot be the reason for the refusals
  // below.
  s = settings();
  s.data_root = tmp_ / "missing";
  EXPECT_TRUE(open_error(s).starts_with("io error:"));
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before open looks at it.
  std::ofstream(tmp_ / "file").put('x');
  s.data_root = tmp_ / "file";
  EXPECT_EQ(open_error(s), "query error: database data root is not a directory: " +
                               fs::canonical(tmp_ / "file").string());
  // A link is accepted as the data root, but the settings then hold the resolved path. Later path
  // checks compare against that resolved form.
  fs::create_directory_symlink(root(), tmp_ / "link");
  s.data_root = tmp_ / "link";
  auto m = open(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->settings().data_root, fs::canonical(root()).string());
  EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"neo4j", "system"}));
}

TEST_F(ManagerTest, ScanOpensValidDatabaseDirectoriesInNameOrder) {
  {
    // Created in reverse name order, so the sorted list after the restart cannot simply be
    // creation order. Leaving the scope closes the manager and frees the directories for the
    // second open.
    auto m = open();
    for (const char* name : {"c", "b-db", "a.x"}) ASSERT_TRUE(m->create_database(name));
  }
  // Three directories that must not be opened. `Bad` holds a log file and so looks like a database
  // with a wrong name, which earns a warning. `empty` has no database files and `link` is a
  // symbolic link to a valid database; both are passed over silently, hence exactly one log line.
  fs::create_directory(root() + "/Bad");
  std::ofstream(root() + "/Bad/wal.log").put('x');
  fs::create_directory(root() + "/empty");
  std::ofstream(root() + "/empty/README").put('x');
  fs::create_directory_symlink(root() + "/a.x", root() + "/link");
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"a.x", "b-db", "c", "neo4j", "system"}));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, ManagerLog::Level::Warn);
  EXPECT_EQ(lines[0].message, "skipping database directory with an invalid portable name");
  EXPECT_EQ(lines[0].fields.at("database"), "Bad");
  EXPECT_TRUE(lines[0].fields.at("error.message").starts_with("query error: invalid database name 'Bad'"));
}

TEST_F(ManagerTest, RegistryLookupsAndHandles) {
  auto m = open(settings(false));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->list_databases(), (std::vector<std::string>{"neo4j", "system"}));
  EXPECT_EQ(*m->storage_engine("neo4j"), StorageEngine::Resident);
  // `neo4j` was opened at start, so opening it again is a conflict and does not return the
  // existing database.
  EXPECT_EQ(m->open_database("neo4j").error().to_string(), "database 'neo4j' already exists");
  EXPECT_EQ(m->lookup("films").error().to_string(), "database 'films' not found");
  EXPECT_EQ(m->database_path("films").error().to_string(), "query error: in-memory instances have no database path");
  // An invalid name gets a new handle on every call, whereas a valid name gets one shared handle
  // even before such a database exists. Both temporaries live until the comparison ends, so
  // different addresses really mean different objects.
  EXPECT_NE(m->handle("Bad"), m->handle("Bad"));
  EXPECT_EQ(m->handle("films"), m->handle("films"));
  ASSERT_TRUE(m->create_database("films"));
  EXPECT_EQ(*m->storage_engine("films"), StorageEngine::Resident);
  const auto counts = m->try_database_counts("films");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->nodes, 0u);
  EXPECT_FALSE(m->try_database_counts("ghost"));
  // The lease must stay in a named variable to remain held. While it is, the counts call gives no
  // value instead of waiting, the same answer it gives for an unknown database.
  HandleLease busy = m->handle("films")->acquire_exclusive();
  EXPECT_FALSE(m->try_database_counts("films"));
}

TEST_F(ManagerTest, DatabasePaths) {
  auto m = open();
  ASSERT_TRUE(m);
  // Expected paths are built from the resolved root, because the temporary directory may itself be
  // reached through a link.
  const std::string canonical = m->settings().data_root.value();
  // `fresh` has no directory yet. The path is still given, since creating a database needs it
  // before the directory exists.
  EXPECT_EQ(*m->database_path("fresh"), canonical + "/fresh");
  EXPECT_EQ(*m->database_path("neo4j"), canonical + "/neo4j");
  fs::create_directory(tmp_ / "elsewhere");
  fs::create_directory_symlink(tmp_ / "elsewhere", root() + "/linked");
  std::ofstream(root() + "/plain").put('x');
  for (const char* name : {"linked", "plain"}) {
    EXPECT_EQ(m->database_path(name).error().to_string(),
              fmt::format("corrupt data: database path is not a real directory: {}/{}", canonical, name));
  }
  EXPECT_EQ(m->create_database("linked").error().to_string(),
            "corrupt data: database path is not a real directory: " + canonical + "/linked");
  // The refusal has to come before anything is written; a storage.meta behind the link would mean
  // that creation had followed it.
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere/storage.meta"));
  // The data root swapped for a link to another place after start.
  fs::create_directory(tmp_ / "elsewhere/neo4j");
  // `elsewhere/neo4j` is a real directory, so the not-a-real-directory check passes. What catches
  // the swap is that the resolved path now lies outside the root recorded at start.
  fs::rename(root(), tmp_ / "data.old");
  fs::create_directory_symlink(tmp_ / "elsewhere", root());
  EXPECT_EQ(m->database_path("neo4j").error().to_string(),
            "forbidden: database path escapes the configured data root: " + canonical + "/neo4j");
  // Removes just the link, then puts the real tree back while the manager is still open, so it
  // closes over its own files.
  fs::remove(root());
  fs::rename(tmp_ / "data.old", root());
}

TEST_F(ManagerTest, FirstStartStoresTheBootstrapCatalog) {
  auto m = open();
  ASSERT_TRUE(m);
  const auto bytes = stored_catalog(*m);
  auto decoded = SecurityCatalog::decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  // Stored and live catalogs agree, and encoding the decoded catalog gives the same bytes again.
  // Other tests rely on this when they compare stored bytes to show that nothing changed.
  EXPECT_EQ(*decoded, *m->read_security());
  EXPECT_EQ(decoded->encode(), bytes);
  EXPECT_EQ(m->home_database(admin(*m)).value(), "neo4j");
}

TEST_F(ManagerTest, CatalogSurvivesARestart) {
  {
    auto m = open();
    ASSERT_TRUE(m);
    // `films` does not exist: a home database is stored as a name and is not looked up. Without
    // CHANGE NOT REQUIRED the new user must change the password, and that flag has to survive the
    // restart too.
    ASSERT_TRUE(command(*m, admin(*m), "CREATE USER ann SET PASSWORD 'ann-password' SET HOME DATABASE films"));
  }
  auto m = open();
  ASSERT_TRUE(m);
  auto ann = m->authenticate("ann", "ann-password");
  ASSERT_TRUE(ann) << ann.error().to_string();
  EXPECT_EQ(m->home_database(*ann).value(), "films");
  EXPECT_EQ(m->session_user(*ann)->password_change_required, true);
}

TEST_F(ManagerTest, DamagedStoredCatalogsStopTheStart) {
  auto bootstrap = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(bootstrap);
  // Each damaged state starts from a valid encoding and differs in one thing only, so the refusal
  // can be put down to that thing.
  auto trailing = bootstrap->encode();
  trailing.push_back(0);
  auto magic3 = bootstrap->encode();
  // Byte 14 is the format digit, stored as a character. '1' and '2' are readable formats, '3' is
  // not.
  magic3[14] = '3';
  // This one decodes without trouble. It is refused by the rule that an active administrator must
  // remain, because the bootstrap catalog has only `neo4j`.
  SecurityCatalog suspended = *bootstrap;
  suspended.users["neo4j"].suspended = true;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> state;
    std::string error;
  };
  const Case cases[] = {
      {"trailing byte", trailing, "corrupt data: invalid security catalog"},
      {"magic 3", magic3, "corrupt data: invalid security catalog"},
      {"only admin suspended", suspended.encode(), "forbidden: cannot remove the last active security administrator"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so the state written next is the only catalog in the
    // directory.
    fs::remove_all(root() + "/system");
    store_catalog(c.state);
    EXPECT_EQ(open_error(settings()), c.error) << c.what;
  }
  // A system database with other graph data and no catalog.
  fs::remove_all(root() + "/system");
  {
    auto db = Database::open_with_options("system", DatabaseOptions::durable(root() + "/system", env_),
                                          posix_file_system(), env_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->create_node({"Legacy"}, {}));
  }
  // With no catalog but other nodes present, the start stops instead of treating this as a first
  // start and adding a bootstrap catalog beside the old data.
  EXPECT_EQ(open_error(settings()),
            "corrupt data: system contains legacy graph data; export it before initializing security");
}

TEST_F(ManagerTest, VersionOneCatalogIsUpgradedAndWrittenBack) {
  auto bootstrap = SecurityCatalog::bootstrap("neo4j", "initial-pass");
  ASSERT_TRUE(bootstrap);
  SecurityCatalog v1 = *bootstrap;
  // encode() writes the current format, so a version 1 state is imitated in two steps: take away
  // the grant that version lacked from both roles, then set the digit to '1'. Opening must put the
  // grant back.
  const Grant ttm{Privilege::TableTypeManagement, {PrivilegeScope::AllDatabases{}}, false, "*"};
  v1.roles["architect"].erase(ttm);
  v1.roles["admin"].erase(ttm);
  auto bytes = v1.encode();
  bytes[14] = '1';
  store_catalog(bytes);
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->read_security()->roles.at("architect").contains(ttm));
  // The command saves the catalog, and the digit is read after that save: '1' in the stored bytes
  // has become '2'.
  ASSERT_TRUE(command(*m, admin(*m), "CREATE ROLE r"));
  EXPECT_EQ(stored_catalog(*m)[14], '2');
}

TEST_F(ManagerTest, TheBuiltInPasswordMustBeChanged) {
  ManagerSettings s = settings();
  // The default password signs in but leaves the account pending: every other command is denied
  // until it is changed. admin() cannot be used here, as it signs in with the fixture's own
  // password.
  s.initial_password = std::string(kDefaultInitialPassword);
  {
    auto m = open(s);
    ASSERT_TRUE(m);
    auto p = m->authenticate("neo4j", "password");
    ASSERT_TRUE(p);
    EXPECT_EQ(command(*m, *p, "SHOW USERS").error().to_string(), "forbidden: permission show_user denied");
  }
  // The pending administrator does not stop the next start.
  auto m = open(s);
  ASSERT_TRUE(m);
  auto p = m->authenticate("neo4j", "password");
  ASSERT_TRUE(p);
  // Changing one's own password is allowed while pending. The outcome carries a refreshed
  // principal for the connection to go on with; the old principal `p` is expired from then on.
  auto changed = command(*m, *p, "ALTER CURRENT USER SET PASSWORD FROM 'password' TO 'a-better-one'");
  ASSERT_TRUE(changed) << changed.error().to_string();
  ASSERT_TRUE(changed->refreshed);
  EXPECT_TRUE(command(*m, *changed->refreshed, "SHOW USERS"));
  EXPECT_EQ(m->session_user(*p).error().to_string(), "unauthorized: session credentials expired; reconnect");
}

TEST_F(ManagerTest, SecurityCommandsAreAllOrNothing) {
  auto m = open();
  ASSERT_TRUE(m);
  const Principal root_user = admin(*m);
  ASSERT_TRUE(command(*m, root_user, "CREATE USER ann SET PASSWORD 'ann-password' CHANGE NOT REQUIRED"));
  // Both copies are taken by value before the refused command, so stored bytes and live catalog
  // can each be shown to be unchanged.
  const auto before = stored_catalog(*m);
  const SecurityCatalog live = *m->read_security();
  EXPECT_EQ(command(*m, root_user, "CREATE USER ann SET PASSWORD 'ann-password'").error().to_string(),
            "query error: user already exists");
  EXPECT_EQ(stored_catalog(*m), before);
  EXPECT_EQ(*m->read_security(), live);

  // The database names a command stores pass the name rule first.
  EXPECT_TRUE(command(*m, root_user, "DENY WRITE ON GRAPH Sales TO reader")
                  .error()
                  .to_string()
                  .starts_with("query error: invalid database name 'Sales'"));
  EXPECT_TRUE(command(*m, root_user, "ALTER USER ann SET HOME DATABASE `bad name`")
                  .error()
                  .to_string()
                  .starts_with("query error: invalid database name 'bad name'"));

  // The connection that changed its password stays; the user's others end.
  const Principal ann1 = *m->authenticate("ann", "ann-password");
  const Principal ann2 = *m->authenticate("ann", "ann-password");
  auto changed = command(*m, ann1, "ALTER CURRENT USER SET PASSWORD FROM 'ann-password' TO 'ann-password-2'");
  ASSERT_TRUE(changed) << changed.error().to_string();
  EXPECT_TRUE(m->session_user(*changed->refreshed));
  EXPECT_EQ(m->session_user(ann2).error().to_string(), "unauthorized: session credentials expired; reconnect");

  // Two connections create the same user: one wins.
  std::vector<std::future<Result<SecurityCommandOutcome>>> racers;
  for (int i = 0; i < 2; ++i) {
    // The async policy gives each racer its own thread; a deferred task would run inside get(),
    // one after the other. Either may win, so the loop counts winners and expects the ordinary
    // duplicate error from the loser.
    racers.push_back(std::async(std::launch::async,
                                [&] { return command(*m, root_user, "CREATE USER bob SET PASSWORD 'bob-password'"); }));
  }
  int won = 0;
  for (auto& r : racers) {
    auto outcome = r.get();
    if (outcome) {
      ++won;
    } else {
      EXPECT_EQ(outcome.error().to_string(), "query error: user already exists");
    }
  }
  EXPECT_EQ(won, 1);
}

TEST_F(ManagerTest, AFailedSaveMakesTheCatalogUnavailable) {
  auto m = open();
  ASSERT_TRUE(m);
  const Principal root_user = admin(*m);
  {
    auto system = m->lookup("system");
    DatabaseReadGuard db(*system);
    // Puts `system` into its failed state, so the next catalog save cannot succeed. The scope ends
    // first, releasing the guard before the command needs the database.
    mark_database_failed(*db);
  }
  auto r = command(*m, root_user, "CREATE ROLE r");
  ASSERT_FALSE(r);
  // The damage reaches beyond the failed command: a correct password and a permission check for an
  // existing principal are both refused from now on, until a restart.
  EXPECT_EQ(m->authenticate("neo4j", "initial-pass").error().to_string(),
            "unauthorized: security catalog unavailable; restart after repairing storage");
  EXPECT_EQ(m->check_requirements(root_user, "neo4j", Requirements{}).error().to_string(),
            "unauthorized: security catalog unavailable; restart after repairing storage");
}

// Time moves only when a test adds to `now`, so back-off periods of any length pass at once and
// exactly. The field has no lock and is meant for a single thread.
class StepClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return 0; }
  std::uint64_t mono_nanos() const override { return now; }
  std::uint64_t now = 1'000'000'000;
};

// Whoever guesses, at whatever rate, under whatever names, only the guessed
// name from the guessing place is held back; every other sign-in gets in.
TEST_F(ManagerTest, SignInBackOffHoldsOnlyTheGuessedNameWhereItIsGuessed) {
  // Declared before the manager, so it is destroyed after it; the manager keeps a pointer to this
  // clock.
  StepClock clock;
  ManagerServices sv = services();
  sv.clock = &clock;
  auto opened = DatabaseManager::open(settings(false), std::move(sv));
  ASSERT_TRUE(opened);
  DatabaseManager& m = **opened;
  const Principal root_user = admin(m);
  ASSERT_TRUE(command(m, root_user, "CREATE USER ann SET PASSWORD 'ann-password' CHANGE NOT REQUIRED"));
  const auto signs_in = [&](const char* user, const char* password, const std::string& place) {
    return m.authenticate(user, password, place).has_value();
  };
  constexpr std::uint64_t kSecond = 1'000'000'000;

  // A guesser sends two wrong passwords a second for the administrator's
  // name for a minute; meanwhile the administrator signs in from eight
  // places it never used, and another user from the guesser's own.
  int admitted = 0;
  // 120 ticks of half a second make one minute. `tick % 15 == 7` holds at 7, 22, 37, 52, 67, 82,
  // 97 and 112, which gives eight sign-ins, each from its own address because the tick is the last
  // part of it.
  for (int tick = 0; tick < 120; ++tick) {
    EXPECT_FALSE(signs_in("neo4j", "wrong", "10.6.6.6"));
    if (tick % 15 == 7) admitted += signs_in("neo4j", "initial-pass", fmt::format("10.1.0.{}", tick));
    if (tick == 60) {
      EXPECT_TRUE(signs_in("ann", "ann-password", "10.6.6.6"));
    }
    clock.now += kSecond / 2;
  }
  EXPECT_EQ(admitted, 8);
  // The guesser itself is still held back, right password or not, and its
  // back-off ends.
  EXPECT_FALSE(signs_in("neo4j", "initial-pass", "10.6.6.6"));
  clock.now += LoginThrottle::kMaxDelayNanos;
  EXPECT_TRUE(signs_in("neo4j", "initial-pass", "10.6.6.6"));

  // Wrong sign-ins under fresh names from the place every local client
  // shares, ten at a time and again every thirty seconds: the names that
  // are no user's back off there, the administrator's right password is
  // never held.
  for (int round = 0; round < 4; ++round) {
    // Forty failures build up at this one address over the four rounds, yet the two real users
    // must still get in after every batch.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(signs_in(fmt::format("fresh-{}-{}", round, i).c_str(), "x", "127.0.0.1"));
    EXPECT_TRUE(signs_in("neo4j", "initial-pass", "127.0.0.1")) << round;
    EXPECT_TRUE(signs_in("ann", "ann-password", "127.0.0.1")) << round;
    clock.now += 30 * kSecond;
  }

  // Twelve wrong passwords for one user from that place, each after the
  // last back-off ended, hold back that user there and no other; where it
  // signs in, for at most a few seconds.
  const auto guess = [&](const char* user, const char* place) {
    for (int i = 0; i < 12; ++i) {
      clock.now += LoginThrottle::kMaxDelayNanos;
      EXPECT_FALSE(signs_in(user, "wrong", place));
    }
  };
  guess("ann", "127.0.0.1");
  EXPECT_TRUE(signs_in("neo4j", "initial-pass", "127.0.0.1"));
  // Comes before the refusal below on purpose: a success at another address must not lift the
  // back-off at the guessed one.
  EXPECT_TRUE(signs_in("ann", "ann-password", "10.2.0.1"));
  EXPECT_FALSE(signs_in("ann", "ann-password", "127.0.0.1"));
  clock.now += LoginThrottle::kPlaceMaxDelayNanos;
  EXPECT_TRUE(signs_in("ann", "ann-password", "127.0.0.1"));
  // The same failures from a place ann never signed in from hold her back
  // there for the full back-off.
  guess("ann", "10.3.0.1");
  // The wait that was enough at the remembered address is not enough here, which tells the two
  // limits apart.
  clock.now += LoginThrottle::kPlaceMaxDelayNanos;
  EXPECT_FALSE(signs_in("ann", "ann-password", "10.3.0.1"));
  clock.now += LoginThrottle::kMaxDelayNanos;
  EXPECT_TRUE(signs_in("ann", "ann-password", "10.3.0.1"));
}

// An account that signs in from thousands of places pushes out only its own
// remembered places: the administrator's usual place still holds its short
// back-off. Neither many places nor many names grow the tables without
// bound, and a spray of fresh names cannot push out a back-off.
TEST(LoginThrottleTest, NoAccountPushesOutAnothersPlacesAndTablesStayBounded) {
  StepClock clock;
  LoginThrottle t(clock);
  t.record_success("10.0.0.9", "neo4j");
  // Each later than the last, so the administrator's place is the oldest.
  for (std::size_t i = 0; i < 4200; ++i) {
    clock.now += 1000;
    // `i >> 8` and `i & 255` make a different address for each `i`: the last one, 4199, becomes
    // 10.8.16.103. One account thus claims 4200 places.
    t.record_success(fmt::format("10.8.{}.{}", i >> 8, i & 255), "nobody");
  }
  // Then enough accounts to fill the whole table and more.
  constexpr std::size_t kUsers = LoginThrottle::kMaxPlaces / LoginThrottle::kMaxPlacesPerUser + 50;
  for (std::size_t i = 0; i < kUsers * LoginThrottle::kMaxPlacesPerUser; ++i) {
    clock.now += 1000;
    // `i % kUsers` picks the account and `i / kUsers` the address, so every account gets one new
    // place per pass and ends with exactly `kMaxPlacesPerUser` of them.
    t.record_success(fmt::format("10.9.{}.{}", (i / kUsers) >> 8, (i / kUsers) & 255), fmt::format("user-{}", i % kUsers));
  }
  EXPECT_LE(t.sizes().remembered, LoginThrottle::kMaxPlaces);
  for (int i = 0; i < 12; ++i) t.record_failure("10.0.0.9", "neo4j", true);
  EXPECT_FALSE(t.admit("10.0.0.9", "neo4j", true));
  // Tells whether the place was kept. If it had been pushed out, the full back-off would apply and
  // the short wait would not be enough.
  clock.now += LoginThrottle::kPlaceMaxDelayNanos;
  EXPECT_TRUE(t.admit("10.0.0.9", "neo4j", true));

  // The last argument says whether the name belongs to a user. This address never saw a success,
  // so the free failures used up here start a normal back-off, which the spray below then tries to
  // displace.
  for (std::uint32_t i = 0; i < LoginThrottle::kFreeFailures; ++i) t.record_failure("10.7.7.7", "neo4j", true);
  ASSERT_FALSE(t.admit("10.7.7.7", "neo4j", true));
  // Three times the table limit, with a new address each round and one failure each for an unknown
  // and a known name, so that both kinds of entry are pushed past their bound.
  for (std::size_t i = 0; i < 3 * LoginThrottle::kMaxEntries; ++i) {
    const std::string place = fmt::format("10.{}.{}.{}", 100 + (i >> 16), (i >> 8) & 255, i & 255);
    t.record_failure(place, fmt::format("guess-{}", i), false);
    t.record_failure(place, fmt::format("user-{}", i), true);
  }
  const LoginThrottle::Sizes sizes = t.sizes();
  EXPECT_LE(sizes.pairs, LoginThrottle::kMaxEntries);
  EXPECT_LE(sizes.places, LoginThrottle::kMaxEntries);
  // The clock has not moved since the back-off began, so it cannot have run out; a refusal means
  // that its entry is still in the table.
  EXPECT_FALSE(t.admit("10.7.7.7", "neo4j", true));
  // Names that are no user's hold back only such names at their place.
  for (std::uint32_t i = 0; i < LoginThrottle::kFreeFailures; ++i) t.record_failure("10.5.5.5", "ghost", false);
  // Unknown names share one count per address, so failures under `ghost` also hold back a name
  // never tried. A real user at that address and an unknown name at the next one are unaffected.
  EXPECT_FALSE(t.admit("10.5.5.5", "another-ghost", false));
  EXPECT_TRUE(t.admit("10.5.5.5", "neo4j", true));
  EXPECT_TRUE(t.admit("10.5.5.6", "another-ghost", false));
  // A name no user can have is not tracked at all.
  const std::string huge(LoginThrottle::kMaxNameBytes + 1, 'x');
  for (std::uint32_t i = 0; i < 10; ++i) t.record_failure("", huge, true);
  EXPECT_TRUE(t.admit("", huge, true));
}

TEST_F(ManagerTest, StatementCacheThroughTheManager) {
  auto m = open(settings(false));
  ASSERT_TRUE(m);
  auto a = m->parse_cached("MATCH (n) RETURN n");
  ASSERT_TRUE(a);
  EXPECT_EQ(*m->parse_cached("MATCH (n) RETURN n"), *a);
  EXPECT_FALSE(m->parse_cached("MATCH (n RETURN n"));
  // A statement that fails to parse is not kept, so the size stays at the one good statement.
  EXPECT_FALSE(m->statement_cache().contains("MATCH (n RETURN n"));
  EXPECT_EQ(m->statement_cache().size(), 1u);
}

TEST_F(ManagerTest, CreateAndDropDatabases) {
  auto m = open();
  ASSERT_TRUE(m);
  for (const char* name : {"system", "system_x", "system_streams"}) {
    EXPECT_EQ(m->create_database(name).error().to_string(),
              fmt::format("forbidden: database names starting 'system_' are reserved; '{}' is not available", name));
  }
  // Only `system` itself and the `system_` prefix are reserved; names that merely share the first
  // letters are ordinary.
  ASSERT_TRUE(m->create_database("systems"));
  ASSERT_TRUE(m->create_database("sys"));
  EXPECT_EQ(m->create_database("sys").error().to_string(), "database 'sys' already exists");
  EXPECT_EQ(m->drop_database("neo4j").error().to_string(), "forbidden: cannot drop the default database");
  EXPECT_EQ(m->drop_database("system_streams").error().to_string(), "forbidden: cannot drop the system_streams database");
  EXPECT_EQ(m->drop_database("system").error().to_string(), "forbidden: cannot drop the system database");
  // Dropping an unknown database is not an error: it answers false and leaves no directory behind.
  EXPECT_FALSE(*m->drop_database("never"));
  EXPECT_FALSE(fs::exists(root() + "/never"));

  const Principal root_user = admin(*m);
  // Two grants for the same role, one naming the database and one for all databases. The drop must
  // remove the first, so that a later database of that name does not inherit it, and keep the
  // second.
  ASSERT_TRUE(command(*m, root_user, "GRANT WRITE ON GRAPH sys TO reader"));
  ASSERT_TRUE(command(*m, root_user, "GRANT WRITE ON GRAPH * TO reader"));
  // Taken before the drop, to compare with the handle after the name is used again. Whoever waits
  // on the old gate and whoever comes later must meet at one object.
  const auto gate = m->handle("sys");
  EXPECT_TRUE(*m->drop_database("sys"));
  EXPECT_FALSE(fs::exists(root() + "/sys"));
  for (const Grant& g : m->read_security()->roles.at("reader")) {
    EXPECT_FALSE(std::holds_alternative<PrivilegeScope::Database>(g.scope.where));
  }
  EXPECT_TRUE(m->read_security()->roles.at("reader").contains(
      Grant{Privilege::Write, {PrivilegeScope::AllDatabases{}}, false, "*"}));
  EXPECT_EQ(SecurityCatalog::decode(stored_catalog(*m)).value(), *m->read_security());
  EXPECT_FALSE(*m->drop_database("sys"));
  // A new database of the old name starts empty, behind the same gate.
  auto again = m->create_database("sys");
  ASSERT_TRUE(again);
  EXPECT_EQ(m->handle("sys"), gate);
  EXPECT_EQ(element_counts(*DatabaseReadGuard(*again)).nodes, 0u);
}

TEST_F(ManagerTest, DropWaitsForLeasesAndRefusesWhileInUse) {
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->create_database("films"));
  QueryControl none;
  auto writer = m->handle("films")->acquire_exclusive_until(none);
  ASSERT_TRUE(writer);
  // The drop runs on its own thread because it blocks until the writer's lease is released; still
  // pending after 30 ms means it is waiting, not refusing.
  auto drop = std::async(std::launch::async, [&] { return m->drop_database("films"); });
  EXPECT_EQ(drop.wait_for(30ms), std::future_status::timeout);
  writer->release();
  EXPECT_TRUE(drop.get().value());

  ASSERT_TRUE(m->create_database("films"));
  // A shared database without a lease. The drop does not wait for such a holder indefinitely but
  // refuses, and the database stays registered.
  SharedDatabase held = *m->lookup("films");
  EXPECT_EQ(m->drop_database("films").error().to_string(),
            "query error: cannot destroy database 'films' while another handle is using it");
  EXPECT_TRUE(m->lookup("films"));
  // A clone let go of shortly after the drop began does not fail it.
  SharedDatabase brief = *m->lookup("films");
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    brief.reset();
  });
  // Leaves `brief` as the last outside reference. It goes away about 20 ms later, so the drop
  // succeeds only if it allows holders a short time to let go.
  held.reset();
  EXPECT_TRUE(m->drop_database("films").value());
  later.get();
}

TEST_F(ManagerTest, AlterDatabaseRefusals) {
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->set_change_stream("system", ChangeStreamOptions{}).error().to_string(),
            "forbidden: the system database has no change stream");
  EXPECT_EQ(m->set_change_stream("system_streams", std::nullopt).error().to_string(),
            "forbidden: the system_streams database has no change stream");
  EXPECT_EQ(m->set_engine("system_streams", StorageEngine::Hybrid).error().to_string(),
            "forbidden: system_streams must remain resident");
  // False means nothing changed, because `system` already uses this engine; a real change, as for
  // `neo4j` below, answers true. `system_streams` is refused by name, though no such database was
  // created here.
  EXPECT_FALSE(*m->set_engine("system", StorageEngine::Resident));
  EXPECT_EQ(m->set_engine("ghost", StorageEngine::Paged).error().to_string(), "database 'ghost' not found");
  EXPECT_EQ(m->set_change_stream("neo4j", ChangeStreamOptions{}).error().to_string(),
            "change stream: change streams are off for this instance; set QDB_CHANGE_STREAMS=on");
  EXPECT_TRUE(*m->set_engine("neo4j", StorageEngine::Hybrid));
  EXPECT_EQ(*m->storage_engine("neo4j"), StorageEngine::Hybrid);
}

TEST_F(ManagerTest, AutoUpgradeReportsOnStandardError) {
  { ASSERT_TRUE(open()); }
  // The first start left `neo4j` on the resident engine. This second start moves it to paged,
  // while `system` stays resident and gets no console line.
  ManagerSettings s = settings();
  s.auto_upgrade = true;
  auto m = open(s);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->storage_engine("neo4j"), StorageEngine::Paged);
  EXPECT_EQ(*m->storage_engine("system"), StorageEngine::Resident);
  ASSERT_EQ(console_.size(), 1u);
  EXPECT_TRUE(console_[0].starts_with("upgraded database 'neo4j' from resident to paged in ")) << console_[0];
  EXPECT_TRUE(console_[0].find(" s; its resident state is dumped at ") != std::string::npos) << console_[0];
  EXPECT_TRUE(console_[0].ends_with(".qdb\n")) << console_[0];
}

// Buffered commits of `db`: whether the log has made all of them durable.
bool all_durable(DatabaseManager& m, std::string_view name) {
  // Needs a database that has a commit log, so the manager must have been opened on a data root.
  DatabaseReadGuard db(*m.lookup(name));
  const auto w = db->commit_log()->watermark();
  return w->durable_lsn() >= w->written_lsn();
}

TEST_F(ManagerTest, SyncMakesBufferedCommitsDurable) {
  auto m = open();
  ASSERT_TRUE(m);
  {
    // The guard ends with the scope, before all_durable() takes its own guard on the same
    // database. With the default settings the commit is written to the log but not yet synced.
    DatabaseWriteGuard db(*m->lookup("neo4j"));
    ASSERT_TRUE(db->create_node({"A"}, {}));
  }
  EXPECT_FALSE(all_durable(*m, "neo4j"));
  EXPECT_TRUE(m->sync_commit_logs().empty());
  EXPECT_TRUE(all_durable(*m, "neo4j"));
  {
    DatabaseWriteGuard db(*m->lookup("neo4j"));
    ASSERT_TRUE(db->create_node({"A"}, {}));
  }
  PeriodicThread t = DatabaseManager::start_sync_thread(m, 5ms);
  // Ends as soon as the sweep has done its work; the 2000 rounds of at least 1 ms only limit how
  // long a broken sweep can hold up the test.
  for (int i = 0; i < 2000 && !all_durable(*m, "neo4j"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(all_durable(*m, "neo4j"));
  t.stop();
  EXPECT_FALSE(t.running());
  // Stopping a sleeping thread ends it without another sweep.
  PeriodicThread idle = DatabaseManager::start_sync_thread(m, std::chrono::hours(1));
  idle.stop();
  EXPECT_TRUE(log().empty());
}

// A database the manager closes cleanly keeps its commits in the page
// store alone: the next start finds an empty log and the same nodes.
TEST_F(ManagerTest, ACleanCloseLeavesAPagedDatabaseNoLogToReplay) {
  {
    auto m = open();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->set_engine("neo4j", StorageEngine::Paged));
    // Declared after the manager, so the guard is released first and the close that follows can
    // get at the database.
    DatabaseWriteGuard db(*m->lookup("neo4j"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->create_node({"A"}, {}));
    // Shows that the log holds records before the close. Without this, the bare segment header
    // found after the restart would prove nothing.
    ASSERT_GT(db->commit_log()->log_bytes(), kSegmentHeaderSize);
  }
  auto m = open();
  ASSERT_TRUE(m);
  DatabaseReadGuard db(*m->lookup("neo4j"));
  ASSERT_NE(db->paged_graph(), nullptr);
  EXPECT_EQ(db->commit_log()->log_bytes(), kSegmentHeaderSize) << "the close left a log to replay";
  EXPECT_EQ(db->paged_graph()->node_count(), 50u);
}

// The generation the paged graph of `name` reads, and whether a finished
// background flush waits to be collected.
std::pair<std::uint64_t, bool> paged_state(DatabaseManager& m, std::string_view name) {
  DatabaseReadGuard db(*m.lookup(name));
  // The database must be on the paged engine, since the paged graph is used without a null check.
  return {db->paged_graph()->view().generation->manifest.generation, paged_flush_waiting(*db)};
}

TEST_F(ManagerTest, AFinishedBackgroundFlushIsCollectedWithoutAnotherWrite) {
  auto m = open();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->set_engine("neo4j", StorageEngine::Paged));
  const std::uint64_t before = paged_state(*m, "neo4j").first;
  {
    DatabaseWriteGuard db(*m->lookup("neo4j"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(db->create_node({"A"}, {}));
    // The flush goes on in the background after this call. Releasing the guard lets paged_state()
    // watch for its end.
    ASSERT_TRUE(db->checkpoints().flush_paged());
  }
  for (int i = 0; i < 30000 && !paged_state(*m, "neo4j").second; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(paged_state(*m, "neo4j").second);
  // Until collected, the graph reads the generation before the flush.
  EXPECT_EQ(paged_state(*m, "neo4j").first, before);
  PeriodicThread t = DatabaseManager::start_flush_collector(m, 2ms);
  for (int i = 0; i < 30000 && paged_state(*m, "neo4j").second; ++i) std::this_thread::sleep_for(1ms);
  t.stop();
  // Read after the collector has stopped, so nothing can change the generation between the poll
  // and the checks.
  const auto [generation, waiting] = paged_state(*m, "neo4j");
  EXPECT_FALSE(waiting);
  EXPECT_GT(generation, before);
  // An open unit is left alone: its writer collects the flush itself.
  {
    DatabaseWriteGuard db(*m->lookup("neo4j"));
    ASSERT_TRUE(db->create_node({"A"}, {}));
    ASSERT_TRUE(db->checkpoints().flush_paged());
  }
  for (int i = 0; i < 30000 && !paged_state(*m, "neo4j").second; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(paged_state(*m, "neo4j").second);
  {
    DatabaseWriteGuard db(*m->lookup("neo4j"));
    ASSERT_TRUE(db->begin_unit());
    // With a unit open, collecting answers false and the flush keeps waiting. Rolling the unit
    // back removes the obstacle, and the manager's own sweep below then collects it.
    EXPECT_FALSE(*collect_paged_flush(*db));
    EXPECT_TRUE(paged_flush_waiting(*db));
    ASSERT_TRUE(db->rollback_unit());
  }
  EXPECT_TRUE(m->collect_finished_flushes().empty());
  EXPECT_FALSE(paged_state(*m, "neo4j").second);
  EXPECT_TRUE(log().empty());
}

// Under group durability a commit to a user database leaves its log sync to
// the session, which waits for it only after giving the write gate back:
// the writers after it commit meanwhile, and one sync serves them all.
TEST_F(ManagerTest, GroupCommitsSyncAfterTheWriteGate) {
  ManagerSettings s = settings();
  s.durability = Durability::Group;
  auto m = open(std::move(s));
  ASSERT_TRUE(m);
  const std::shared_ptr<DatabaseHandle> gate = m->handle("neo4j");
  const SharedDatabase shared = *m->lookup("neo4j");
  std::vector<std::uint64_t> barriers;
  std::shared_ptr<DurabilityWatermark> watermark;
  for (int writer = 0; writer < 3; ++writer) {
    QueryControl none;
    auto lease = gate->acquire_exclusive_until(none);
    ASSERT_TRUE(lease);
    // The guard is released before the lease, in reverse order of declaration, at the end of each
    // round. The next writer can therefore commit although nothing has been synced.
    DatabaseWriteGuard db = gate->write_database(shared);
    ASSERT_TRUE(db->create_node({"A"}, {}));
    // The barrier is the log position this commit must wait for. It has to be taken while the
    // guard is held; no value would mean that the commit had already synced by itself.
    const std::optional<std::uint64_t> barrier = db->take_durability_barrier();
    ASSERT_TRUE(barrier) << "writer " << writer << " synced under the gate";
    barriers.push_back(*barrier);
    watermark = commit_log_watermark(*db);
  }
  ASSERT_TRUE(watermark);
  // After three commits even the first is not durable, so none of them synced under the gate.
  // Making the last position durable then covers the two before it.
  EXPECT_LT(watermark->durable_lsn(), barriers.front());
  ASSERT_TRUE(watermark->make_durable(barriers.back()));
  EXPECT_GE(watermark->durable_lsn(), barriers.back());
}

TEST_F(ManagerTest, AFailedSyncIsLoggedAndMarksOnlyThatDatabase) {
  auto faults = std::make_shared<FaultFileSystem>();
  ManagerServices sv = services();
  sv.fs = faults;
  auto opened = DatabaseManager::open(settings(), std::move(sv));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto m = *opened;
  ASSERT_TRUE(m->create_database("films"));
  for (const char* name : {"films", "neo4j"}) {
    DatabaseWriteGuard db(*m->lookup(name));
    ASSERT_TRUE(db->create_node({"A"}, {}));
  }
  // Added only after both databases exist and have commits, so creation and writes run
  // undisturbed. It matches syncs below `/films/` and keeps failing, so more than one sweep
  // reports it.
  faults->add_fault(Fault::on(FsOp::Sync).on_path("/films/").repeating());
  PeriodicThread t = DatabaseManager::start_sync_thread(m, 2ms);
  // Waits for two lines, which shows that the thread carries on after a failed sync instead of
  // ending.
  for (int i = 0; i < 2000 && log().size() < 2; ++i) std::this_thread::sleep_for(1ms);
  t.stop();
  const auto lines = log();
  ASSERT_GE(lines.size(), 2u);
  for (const LogLine& l : lines) {
    EXPECT_EQ(l.level, ManagerLog::Level::Error);
    EXPECT_EQ(l.message, "periodic commit-log sync failed");
    EXPECT_EQ(l.fields.at("database"), "films");
    EXPECT_TRUE(l.fields.at("error.message").starts_with("io error: ")) << l.fields.at("error.message");
  }
  // The failed sync leaves `films` marked as failed, while `neo4j` is neither marked nor skipped:
  // its commit became durable in the same sweeps.
  EXPECT_TRUE(DatabaseReadGuard(*m->lookup("films"))->storage_guard().failed());
  EXPECT_FALSE(DatabaseReadGuard(*m->lookup("neo4j"))->storage_guard().failed());
  EXPECT_TRUE(all_durable(*m, "neo4j"));
}

}  // namespace
}  // namespace qdb
