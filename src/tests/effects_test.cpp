/*
 * Runs the effects that the app state queues and checks what they leave behind: files, secret
 * store entries, log lines, toasts and started jobs. A test sets up a form or tab, pushes effects
 * or sends messages that queue them, then calls run_effects. In most fixture tests no thread
 * starts: the jobs are recorded, and the test plays the worker's answer itself through
 * connection_tested. The last two install a channel and real query threads instead, and have to
 * drain the channel until the answers are in. Address normalisation and the form presets are
 * checked first, without any state.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "app_fixtures.h"
#include "client/bolt_url.h"
#include "server/bolt_server.h"
#include "shell/state.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using test::read_bytes;
using test::TempDir;

TEST(BoltUrl, NormalisesWhatUsersType) {
  const std::pair<std::string, std::string> cases[] = {
      {"  bolt://db.example:7687/ ", "bolt://db.example:7687"},
      {"NEO4J+S://h", "bolt+s://h:7687"},
      {"neo4j+ssc://h:1", "bolt+ssc://h:1"},
      {"localhost", "bolt://localhost:7687"},
      {"[::1]", "bolt://[::1]:7687"},
      {"[::1]:7000", "bolt://[::1]:7000"},
      {"http://h:7474", "error: use a bolt://, bolt+s:// or bolt+ssc:// address"},
      {"bolt://", "error: enter a Bolt instance address"},
      {"bolt://u:p@h:7687", "error: use a plain bolt://host:port address without credentials or a path"},
      {"bolt://h:7687/db", "error: use a plain bolt://host:port address without credentials or a path"},
      {"[::1", "error: invalid bracketed IPv6 address"},
      {"[::1]x", "error: invalid IPv6 Bolt address"},
      {"h:0", "error: invalid Bolt host or port"},
      {"h:65536", "error: invalid Bolt host or port"},
      {":7687", "error: invalid Bolt host or port"},
      {"::1", "error: wrap IPv6 addresses in [brackets]"},
      {"bolt://h:7687///", "bolt://h:7687"},
      {"[::1]:99999", "error: invalid Bolt host or port"},
      {"[::1]:", "error: invalid Bolt host or port"},
      {"[::1]:0", "error: invalid Bolt host or port"},
      {"[::1]:7x", "error: invalid Bolt host or port"},
      {"[]", "error: invalid Bolt host or port"},
      {"[]:7687", "error: invalid Bolt host or port"},
      {"bolt+ssc://[fe80::1]:65535", "bolt+ssc://[fe80::1]:65535"},
      {"h:", "error: invalid Bolt host or port"},
  };
  for (const auto& [in, out] : cases) {
    // Both outcomes are folded into one string, so a row that is wrongly accepted or refused
    // prints the address or the message it got.
    auto r = check_bolt_url(in);
    EXPECT_EQ(r ? *r : "error: " + r.error(), out) << in;
  }
}

TEST(ConnectionPresets, FillAFreshFormForEachKind) {
  struct Case {
    int kind;
    std::string name, endpoint;
  };
  const Case cases[] = {
      {0, "Docker", "bolt://localhost:7687"},
      {1, "Cloud", "bolt+s://<instance-id>.quarvel.cloud:7687"},
      {2, "", "bolt+s://"},
      {-1, "", "bolt+s://"},
  };
  // Kind 2 and the unknown kind -1 give the same nearly blank form, with just the encrypted scheme
  // filled in, so a caller passing an unknown kind still gets a usable form.
  for (const auto& c : cases) {
    const ConnectionForm f = connection_presets(c.kind);
    EXPECT_EQ(f.name, c.name) << c.kind;
    EXPECT_EQ(f.endpoint, c.endpoint) << c.kind;
    EXPECT_EQ(f.user, "qdb");
    EXPECT_TRUE(f.password.empty() && f.database.empty() && f.ca_file.empty());
    // With editing unset, saving the form creates a new connection; with an id in it, saving
    // replaces that one.
    EXPECT_FALSE(f.editing);
  }
  // The Docker preset is a usable address as it stands.
  EXPECT_EQ(check_bolt_url(connection_presets(0).endpoint), "bolt://localhost:7687");
}

// Gives each test an app state on a temporary folder, a fixed clock and a fake secret store, with
// a thread starter that only records.
class Effects : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.fs = posix_file_system();
    state_.data_folder = dir_.path();
    state_.clock = &clock_;
    state_.secret_store = store_;
    // The cache and the fixture share one store, so a test can make the store fail and can read
    // what reached it. The callback is empty; settle polls for the answers instead.
    state_.secret_cache = std::make_unique<SecretCache>(store_, [] {});
    // Takes the place of starting a thread: connection checks keep just their target in tests_,
    // other jobs go to jobs_ with theirs. Nothing answers them, so a job that got this far stays
    // pending until the test supplies a result.
    state_.spawn_query_thread = [this](QueryJob job, ServerTarget target) {
      if (std::holds_alternative<worker_request::CheckConnection>(job.request)) {
        tests_.push_back(target);
      } else {
        jobs_.emplace_back(job, target);
      }
    };
  }
  // Secret store work finishes in the background, so tests call this before they look at the store
  // or at what its answers cause. It waits for up to 2000 rounds of 1 ms, then hands the answers
  // to the state on the test's own thread. Running out of time raises nothing here; the
  // expectations after the call fail instead.
  void settle() {
    for (int i = 0; i < 2000 && !state_.secret_cache->idle(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state_.poll_secrets();
  }
  ConnectionForm form(std::string name, bool remember = true) {
    ConnectionForm f;
    f.name = std::move(name);
    f.endpoint = "bolt://db.example";
    f.user = " ann ";
    f.password = "s3cret";
    f.remember_password = remember;
    return f;
  }
  // Returns the texts in log order, so a test can compare the whole log and notice a line too many
  // as well as one missing.
  std::vector<std::string> log_texts() const {
    std::vector<std::string> out;
    for (const auto& l : state_.log.lines) out.push_back(l.text);
    return out;
  }

  // Members are destroyed in reverse order, so state_ goes before the clock it points to and
  // before the folder it writes in. A member that state_ refers to belongs above it.
  TempDir dir_;
  // New connection ids are "c" plus this time in milliseconds, hence the c1700000000000 in the
  // tests below.
  test::FixedClock clock_{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store_ = std::make_shared<test::FakeSecretStore>();
  AppState state_;
  std::vector<std::pair<QueryJob, ServerTarget>> jobs_;
  std::vector<ServerTarget> tests_;
};

// With no local server and no chosen connection there is no target. The listing and the script
// each get the reason in their own error field; for ExpandNode only the absence of a job is
// checked.
TEST_F(Effects, AJobWithoutAServerFailsToItsRequesterAndStartsNothing) {
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}});
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::RunScript{"", "RETURN 1", {}, 1, 0})}});
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ExpandNode{"", 1, 5})}});
  state_.run_effects();
  const std::string text = "Start the local server, or choose a connection in the sidebar.";
  EXPECT_EQ(state_.explore.list_error, text);
  EXPECT_EQ(state_.explore.run_error, text);
  EXPECT_TRUE(jobs_.empty());
  // Refused jobs leave the queue too. If they stayed, each later pass would report them again.
  EXPECT_TRUE(state_.effects.empty());
}

TEST_F(Effects, TwoSavesOfOneFileInOnePassWriteItTwice) {
  // An entry with known text lets the test recognise the written file by its content.
  state_.explore.history.record("RETURN 1", "", 1);
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  // The first write leaves a folder where its temporary file goes; the
  // second then fails visibly, showing it ran.
  state_.run_effects();
  const std::string once = read_bytes(dir_ / "history.json");
  EXPECT_NE(once.find("RETURN 1"), std::string::npos);
  // A folder under the temporary file's name cannot be opened for writing, so each save fails and
  // logs one line. Two effects therefore give two lines; if equal effects were merged there would
  // be one.
  std::filesystem::create_directory(dir_ / "history.json.tmp");
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  state_.effects.push_back(Effect{Effect::SaveFile{StoredFile::HistoryFile}});
  state_.run_effects();
  EXPECT_EQ(state_.log.lines.size(), 2u);
}

// The save takes two passes: the first starts the connection test, and its successful answer
// queues the save that the second pass carries out.
TEST_F(Effects, TestAndSaveStoresThePasswordWritesTheFileAndConnects) {
  state_.explore.connection_form = form("films");
  state_.explore.connection_form->testing = true;  // as "Test and save" leaves it
  state_.effects.push_back(Effect{Effect::TestConnection{}});
  state_.run_effects();
  ASSERT_EQ(tests_.size(), 1u);
  // The test uses the normalised address and the trimmed user, together with the password straight
  // from the form, since nothing is stored yet.
  EXPECT_EQ(tests_[0], (ServerTarget{"bolt://db.example:7687", "ann", "s3cret", std::nullopt}));
  EXPECT_TRUE(state_.effects.empty());  // nothing saved by the test itself
  EXPECT_FALSE(std::filesystem::exists(dir_ / "connections.json"));

  // The answer is accepted because a form is open with testing set. It only queues the save, so
  // the files and the list change in the next run_effects.
  state_.connection_tested(std::string("Quarvel/2.1.5"));
  state_.run_effects();
  ASSERT_EQ(state_.explore.connections.size(), 1u);
  const SavedConnection& c = state_.explore.connections[0];
  EXPECT_EQ(c.id, "c1700000000000");
  EXPECT_EQ(state_.explore.selected_server, c.id);
  EXPECT_FALSE(state_.explore.connection_form.has_value());
  // The id ties the saved connection to its secret store entry. The password itself must not
  // appear in the file, which the next line checks.
  EXPECT_NE(read_bytes(dir_ / "connections.json").find("\"id\": \"c1700000000000\""), std::string::npos);
  EXPECT_EQ(read_bytes(dir_ / "connections.json").find("s3cret"), std::string::npos);
  ASSERT_EQ(state_.toasts.size(), 1u);
  EXPECT_EQ(state_.toasts[0].text, "Saved the connection films");
  // The listing of the new connection started in the same pass, with the
  // password just typed.
  ASSERT_EQ(jobs_.size(), 1u);
  // The save queued this listing while the pass was already running, so run_effects also carries
  // out effects that are added during the pass.
  EXPECT_TRUE(std::holds_alternative<worker_request::ListDatabases>(jobs_[0].first.request));
  EXPECT_EQ(jobs_[0].second.password, "s3cret");
  EXPECT_TRUE(state_.explore.listing);
  // The password reaches the store in the background, under "connection:" plus the connection's
  // id.
  settle();
  EXPECT_EQ(store_->items(), (std::map<std::string, std::string>{{"connection:c1700000000000", "s3cret"}}));
}

TEST_F(Effects, AFailedTestKeepsTheFormOpenAndSavesNothing) {
  state_.explore.connection_form = form("films");
  state_.explore.connection_form->testing = true;
  // The worker's text is shown in the form unchanged, and testing is cleared, since edits are
  // dropped for as long as it is set.
  state_.connection_tested(std::unexpected(std::string("could not connect to db.example:7687: refused")));
  ASSERT_TRUE(state_.explore.connection_form.has_value());
  EXPECT_FALSE(state_.explore.connection_form->testing);
  EXPECT_EQ(state_.explore.connection_form->error, "could not connect to db.example:7687: refused");
  EXPECT_TRUE(state_.effects.empty());
  // An invalid form is answered as a failed test; no thread starts.
  state_.explore.connection_form->endpoint = "http://x";
  state_.effects.push_back(Effect{Effect::TestConnection{}});
  state_.run_effects();
  EXPECT_TRUE(tests_.empty());
  EXPECT_EQ(state_.explore.connection_form->error, "use a bolt://, bolt+s:// or bolt+ssc:// address");
}

TEST_F(Effects, ATestAnsweredAfterTheFormClosedSavesNothing) {
  // Closed while testing, then opened again: the late success is not the
  // new form's.
  state_.explore.connection_form = form("films");
  // Sent as a message, this sets testing and queues the test. The queue is then cleared and the
  // answer given by hand, which puts the close between the two.
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  ASSERT_TRUE(state_.explore.connection_form->testing);
  state_.effects.clear();
  state_.explore.update(explore_msg::CloseConnectionForm{}, state_.effects, 0);
  state_.connection_tested(std::string("Quarvel/2.1.5"));
  EXPECT_TRUE(state_.effects.empty());
  state_.explore.connection_form = form("other");
  // The answer carries only the server's text and no sign of the form it was for. What keeps it
  // from saving "other" is that this form has testing unset.
  state_.connection_tested(std::string("Quarvel/2.1.5"));
  state_.run_effects();
  EXPECT_TRUE(state_.explore.connections.empty());
  EXPECT_TRUE(state_.explore.connection_form.has_value());
}

// The clock does not move between the two saves, so the second finds c1700000000000 taken and gets
// the next number, c1700000000001. Ids must differ, as the stored passwords are filed under them.
TEST_F(Effects, NewIdsInOneMillisecondDifferAndEditsKeepIdAndPlace) {
  for (const char* name : {"a", "b"}) {
    state_.explore.connection_form = form(name);
    state_.effects.push_back(Effect{Effect::SaveConnection{}});
    state_.run_effects();
  }
  ASSERT_EQ(state_.explore.connections.size(), 2u);
  EXPECT_EQ(state_.explore.connections[0].id, "c1700000000000");
  EXPECT_EQ(state_.explore.connections[1].id, "c1700000000001");
  ConnectionForm edit = form("a2", /*remember=*/false);
  // Naming an existing id turns the save into a replacement: the entry keeps its id and its
  // position, while the name and the password handling change.
  edit.editing = "c1700000000000";
  edit.password = "typed-now";
  state_.explore.connection_form = edit;
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  settle();
  EXPECT_EQ(state_.explore.connections[0].name, "a2");
  EXPECT_EQ(state_.explore.connections[0].id, "c1700000000000");
  // Unticked: the stored entry goes, the password still works this run.
  EXPECT_EQ(store_->items(), (std::map<std::string, std::string>{{"connection:c1700000000001", "s3cret"}}));
  // Saving also selects the connection, so the target is now a2, although b was saved after it was
  // first created. The password comes from memory, as its stored entry is gone.
  auto target = state_.current_target();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->password, "typed-now");
}

TEST_F(Effects, AKeyringThatRefusesIsLoggedAndTheConnectionStillSaved) {
  // The failure is reported only once the store has tried the write, so the log line is there
  // after settle and not right after run_effects.
  store_->fail(test::FakeSecretStore::Op::Set, "the keyring is locked");
  state_.explore.connection_form = form("films");
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  settle();
  EXPECT_EQ(state_.explore.connections.size(), 1u);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"Could not save the password in the keyring: the keyring is locked"});
  // Saving with no form open does nothing; an invalid form is logged.
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  // There is no form to take, so neither the log nor the list grows; the count at the end is still
  // 1.
  state_.run_effects();
  ConnectionForm bad = form("x");
  // The user name is trimmed before it is checked, so two spaces count as empty.
  bad.user = "  ";
  state_.explore.connection_form = bad;
  state_.effects.push_back(Effect{Effect::SaveConnection{}});
  state_.run_effects();
  EXPECT_EQ(log_texts().back(), "Enter a user name.");
  EXPECT_EQ(state_.explore.connections.size(), 1u);
}

// A saved connection without a remembered or typed password: its form opens
// for the password, and the listing says why it did not run.
TEST_F(Effects, AMissingPasswordOpensTheConnectionsForm) {
  // The connection is put straight into the list, with nothing in the secret store and no typed
  // password for it, so looking up its password has to come back empty.
  state_.explore.connections.push_back(SavedConnection{"c1", "films", "bolt://db.example:7687", "ann", "", std::nullopt});
  state_.explore.select_server("c1");
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}});
  // The job is queued once, outside the loop: it stays in the queue while the password lookup is
  // open, and a later pass finds the lookup answered and gives up with the error.
  for (int i = 0; i < 200 && !state_.explore.list_error; ++i) {
    state_.run_effects();  // the first pass waits for the keyring's answer
    settle();
  }
  EXPECT_EQ(state_.explore.list_error, "Enter the password for films.");
  ASSERT_TRUE(state_.explore.connection_form.has_value());
  EXPECT_EQ(state_.explore.connection_form->editing, "c1");
  EXPECT_EQ(state_.explore.connection_form->endpoint, "bolt://db.example:7687");
  EXPECT_TRUE(jobs_.empty());

  // The form is edited, tested and saved through its messages; "Test and
  // save" checks the form first.
  ConnectionForm typed = *state_.explore.connection_form;
  // The message replaces the whole form, so the test changes a copy and sends that. The copy keeps
  // editing set to "c1".
  typed.password = "pw";
  typed.user = " ";
  state_.explore.update(explore_msg::EditConnectionForm{typed}, state_.effects, 0);
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  // The blank user stops the request before testing is set or an effect is queued, so the
  // corrected form in the next message is still accepted.
  EXPECT_EQ(state_.explore.connection_form->error, "Enter a user name.");
  EXPECT_TRUE(state_.effects.empty());
  typed.user = "ann";
  state_.explore.update(explore_msg::EditConnectionForm{typed}, state_.effects, 0);
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  EXPECT_TRUE(state_.explore.connection_form->testing);
  // Edits wait while the test runs.
  typed.name = "changed";
  state_.explore.update(explore_msg::EditConnectionForm{typed}, state_.effects, 0);
  EXPECT_EQ(state_.explore.connection_form->name, "films");
  state_.run_effects();
  ASSERT_EQ(tests_.size(), 1u);
  EXPECT_EQ(tests_[0].password, "pw");
}

// Jobs and connection tests run on real query threads and answer their
// requesters; here the server refuses every connection.
TEST_F(Effects, QueryThreadsAnswerTheirRequesters) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket never listens and is closed at once, so connecting to that port is refused.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  ::close(fd);  // nothing listens there now
  // The query threads send their answers into this channel and drain_task_messages applies them on
  // the test's thread, so it has to be in place before a job starts.
  auto [tx, rx] = Channel<Message>::make();
  state_.task_sender = std::move(tx);
  state_.task_messages = std::move(rx);
  state_.start_query_threads();
  state_.explore.connections.push_back(SavedConnection{"c1", "films", "bolt://" + address, "ann", "", std::nullopt});
  state_.explore.select_server("c1");
  // A password known for this run spares the job the secret store lookup. Without one, the run
  // would end in a request for the password instead of reaching the network.
  state_.transient_passwords["c1"] = "pw";
  state_.explore.update(explore_msg::Run{}, state_.effects, 0);
  EXPECT_TRUE(state_.explore.tab().outcome.running());
  state_.effects.push_back(Effect{Effect::RunJob{QueryJob::of(worker_request::ListDatabases{})}});
  state_.run_effects();
  state_.explore.connection_form = form("films");
  state_.explore.connection_form->endpoint = "bolt://" + address;
  state_.explore.update(explore_msg::TestAndSave{}, state_.effects, 0);
  state_.run_effects();
  // Three answers are awaited, each with its own place: the tab's outcome, the listing's error and
  // the form's test. They may come in any order, so the loop goes on until all three are in, for
  // at most 1000 rounds of 10 ms.
  for (int i = 0; i < 1000 && (state_.explore.tab().outcome.running() || !state_.explore.list_error ||
                               state_.explore.connection_form->testing);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state_.drain_task_messages();
  }
  // The reason is built from the error number rather than written out, so the test does not depend
  // on the system's wording.
  const std::string refused = fmt::format("could not connect to {}: {}", address, bolt::IoError::from_errno(ECONNREFUSED).message);
  EXPECT_EQ(state_.explore.tab().outcome.state, TabOutcome::State::Failed);
  EXPECT_EQ(state_.explore.tab().outcome.failure, refused);
  EXPECT_EQ(state_.explore.list_error, refused);
  EXPECT_FALSE(state_.explore.listing);
  ASSERT_TRUE(state_.explore.connection_form);
  EXPECT_EQ(state_.explore.connection_form->error, refused);
  EXPECT_EQ(state_.explore.connections.size(), 1u);  // nothing saved
  // The threads are stopped while the state and its channel still exist.
  state_.stop_workers(std::chrono::milliseconds(2000));
}

// A tab's run reaches the project's server and keeps its columns and rows;
// a syntax error shows the server's own text.
TEST_F(Effects, ATabRunKeepsTheServersAnswer) {
  server::ServerSettings settings = server::ServerSettings::defaults();
  // Port 0 lets the system choose a free port; the connection below takes the real address from
  // local_addrs.
  settings.bind = "127.0.0.1:0";
  settings.initial_user = "ann";
  settings.initial_password = "secretpass";
  auto server = server::BoltServer::start(settings, true);
  ASSERT_TRUE(server) << server.error().to_string();
  auto [tx, rx] = Channel<Message>::make();
  state_.task_sender = std::move(tx);
  state_.task_messages = std::move(rx);
  state_.start_query_threads();
  state_.explore.connections.push_back(
      SavedConnection{"c1", "local", "bolt://" + (*server)->local_addrs().at(0), "ann", "", std::nullopt});
  state_.explore.select_server("c1");
  state_.transient_passwords["c1"] = "secretpass";
  // Runs one query in the current tab and returns a copy of its outcome, so a later run does not
  // change an earlier result. The tab's parameters stay as they were last set. A text that starts
  // no job, such as a :param script or one with bad parameters, skips the wait and returns at
  // once.
  const auto run = [&](std::string query) {
    state_.explore.update(explore_msg::SetQuery{std::move(query)}, state_.effects, 0);
    state_.explore.update(explore_msg::Run{}, state_.effects, 0);
    state_.run_effects();
    for (int i = 0; i < 1000 && state_.explore.tab().outcome.running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state_.drain_task_messages();
    }
    return state_.explore.tab().outcome;
  };
  const TabOutcome done = run("UNWIND range(1, 3) AS x RETURN x, toString(x) AS s");
  ASSERT_EQ(done.state, TabOutcome::State::Done) << done.failure;
  EXPECT_EQ(done.done->result.columns, (std::vector<std::string>{"x", "s"}));
  ASSERT_EQ(done.done->result.rows.size(), 3u);
  // range includes both ends, so there are three rows; the third row's second column is
  // toString(3).
  EXPECT_EQ(done.done->result.rows[2][1].debug_string(), "String(\"3\")");
  // The tab's parameters go with the run; a text that is no map fails the
  // run before anything is sent.
  state_.explore.update(explore_msg::SetParams{"{n: 41, name: 'Ada'}"}, state_.effects, 0);
  const TabOutcome with_params = run("RETURN $n + 1 AS n, $name AS name");
  ASSERT_EQ(with_params.state, TabOutcome::State::Done) << with_params.failure;
  ASSERT_EQ(with_params.done->result.rows.size(), 1u);
  EXPECT_EQ(with_params.done->result.rows[0][0].debug_string(), "Int(42)");
  EXPECT_EQ(with_params.done->result.rows[0][1].debug_string(), "String(\"Ada\")");
  // "[1]" is readable as a value but is a list, and parameters have to be named.
  state_.explore.update(explore_msg::SetParams{"[1]"}, state_.effects, 0);
  const TabOutcome refused = run("RETURN $n AS n");
  EXPECT_EQ(refused.state, TabOutcome::State::Failed);
  EXPECT_EQ(refused.failure, "Parameters are a map: {\"name\": value, …}");
  // A :param script changes the parameters and sends nothing; a parameter
  // the query uses and the map lacks refuses the run.
  state_.explore.update(explore_msg::SetParams{""}, state_.effects, 0);
  const TabOutcome set = run(":param x => 1\n// note\n:param `y` => 'why'");
  EXPECT_EQ(set.state, TabOutcome::State::Idle);
  // The script's comment line is skipped, the backticks around y are not part of the name, and the
  // values are written back as JSON, so 'why' gets double quotes.
  EXPECT_EQ(state_.explore.tab().params, "{\n  \"x\": 1,\n  \"y\": \"why\"\n}");
  EXPECT_TRUE(state_.explore.tab().params_open);
  const TabOutcome uses_x = run("RETURN $x AS x, $y AS y");
  ASSERT_EQ(uses_x.state, TabOutcome::State::Done) << uses_x.failure;
  EXPECT_EQ(uses_x.done->result.rows.at(0).at(0).debug_string(), "Int(1)");
  EXPECT_EQ(uses_x.done->result.rows.at(0).at(1).debug_string(), "String(\"why\")");
  // $a occurs twice but is reported once, and names are given in the order of first use. $x is
  // left out because the :param script set it.
  const TabOutcome lacking = run("RETURN $x, $a, $b, $a");
  EXPECT_EQ(lacking.failure,
            "The query uses $a, $b, which PARAMS does not set. Add them to PARAMS, or run :param a => value.");
  EXPECT_EQ(run(":param x").failure, "Write :param name => value");
  state_.explore.update(explore_msg::SetParams{""}, state_.effects, 0);
  const TabOutcome failed = run("RETURN nope(");
  ASSERT_EQ(failed.state, TabOutcome::State::Failed);
  EXPECT_NE(failed.failure.find("(Neo.ClientError.Statement.SyntaxError)"), std::string::npos) << failed.failure;

  // Cancel stops a long statement on the server once the run has its
  // connection; the run then ends with the server's failure.
  state_.explore.update(explore_msg::SetQuery{"UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b "
                                              "WITH a WHERE a < 0 CREATE (:Never) RETURN count(a)"},
                        state_.effects, 0);
  // The query goes through 100000 times 100000 pairs, ten billion, so it is still running when the
  // cancel arrives. No a is below 0, so it creates nothing.
  state_.explore.update(explore_msg::Run{}, state_.effects, 0);
  state_.run_effects();
  // Unlike the loop in run, this one also carries out effects in each round, because the cancel is
  // itself a job that has to be started. It waits for up to 2000 rounds of 10 ms.
  const auto wait_for = [&](auto done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      state_.drain_task_messages();
      state_.run_effects();
    }
  };
  // A cancel sent before the connection id is known only leaves a notice and starts no job.
  wait_for([&] { return state_.explore.tab().connection_id.has_value(); });
  ASSERT_TRUE(state_.explore.tab().connection_id);
  // The statement is listed once the server has begun it; a cancel that
  // found nothing yet leaves the tab cancelling, so ask again.
  wait_for([&] {
    // Asking only while no cancel is pending keeps this to one request at a time, even though the
    // check runs every 10 ms.
    if (!state_.explore.tab().cancelling) state_.explore.update(explore_msg::Cancel{}, state_.effects, 0);
    return !state_.explore.tab().outcome.running();
  });
  EXPECT_EQ(state_.explore.tab().outcome.state, TabOutcome::State::Failed);
  EXPECT_FALSE(state_.explore.error_notice) << *state_.explore.error_notice;
  state_.stop_workers(std::chrono::milliseconds(2000));
}

}  // namespace
}  // namespace qdb::app
