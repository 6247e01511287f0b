// The real server under memory hostile loads, from outside: large parameter
// messages sent at once, and sessions holding large results, with the server
// under an address-space limit so that a fault ends it, never the machine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "server_process.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

// qdb-test-server under prlimit --as with the settings given.
std::unique_ptr<ServerProcess> limited_server(const TempDir& root, const std::string& address_space,
                                              const std::vector<std::string>& settings) {
  std::vector<std::string> args = {"--as=" + address_space, QDB_TEST_SERVER, "--data", root / "data", "--port", "0",
                                   "--user", "admin", "--password", "admin-password-1"};
  for (const auto& s : settings) {
    args.emplace_back("--set");
    args.push_back(s);
  }
  return std::make_unique<ServerProcess>(kPrlimit, args, root / "server.log");
}

std::string be32(std::uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// RUN "RETURN size($xs)" with $xs a list of n one-byte integers, chunked:
// built as bytes, since the value itself would take gigabytes.
std::string run_with_ints(std::uint32_t n) {
  std::string body = "\xB3\x10";
  bolt::encode_string("RETURN size($xs)", body);
  body += "\xA1\x82xs\xD6" + be32(n);
  body.append(n, '\x01');
  body += '\xA0';
  std::string out;
  bolt::append_chunks(body, out);
  return out;
}

// The one value of the first record of RUN and PULL, as text; the FAILURE's
// text when there is one.
std::string answer_of(LoopbackClient& c, const std::string& query) {
  c.raw.send(msg(bolt::kRun, {BoltValue::string(query), BoltValue::map({})}));
  auto run = c.raw.receive();
  if (signature_of(run) != bolt::kSuccess) return failure_text(run);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  auto record = c.raw.receive();
  if (signature_of(record) != bolt::kRecord) return failure_text(record);
  (void)c.raw.receive();
  return plain_text(record->as_struct().fields.at(0).as_list().at(0));
}

// Why these tests cannot run here, if they cannot: sanitizer runtimes
// reserve terabytes of shadow memory, which no address-space limit admits.
std::optional<std::string> cannot_limit() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitizer build cannot run under an address-space limit";
#else
  struct stat st {};
  if (::stat(kPrlimit, &st) != 0) return std::string("no ") + kPrlimit;
  return std::nullopt;
#endif
}

// Three parameter messages of 57 MiB at once, each 3.4 GB once decoded:
// the budget of messages refuses them while the server answers.
TEST(HostileMemory, ThreeHugeParameterMessagesAtOnceLeaveTheServerUp) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  // No budget set: half of the 3 GiB address space is the memory limit, a
  // quarter of that the budget of messages.
  auto server = limited_server(root, "3221225472", {});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  const std::string huge = run_with_ints(60'000'000);
  ASSERT_GT(huge.size(), 57u << 20);

  std::vector<std::string> answers(3);
  {
    std::vector<std::jthread> senders;
    for (auto& answer : answers) {
      senders.emplace_back([&] {
        LoopbackClient c(server->port());
        if (!c.sign_in()) {
          answer = "sign-in failed";
          return;
        }
        c.raw.send_raw(huge);
        answer = failure_text(c.raw.receive());
        // The connection is still in step: RESET, then a statement.
        c.raw.send(msg(bolt::kReset));
        if (signature_of(c.raw.receive()) != bolt::kSuccess) answer += " / RESET failed";
        if (answer_of(c, "RETURN 1") != "1") answer += " / no answer after RESET";
      });
    }
  }
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("Neo.ClientError.Request.Invalid: message refused: the decoded messages in flight would "
                              "pass QDB_MESSAGES_MAX_MEMORY ("))
        << a;
    EXPECT_EQ(a.find(" / "), std::string::npos) << a;
  }
  // A message the budget holds is served as before: a million integers.
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  c.raw.send_raw(run_with_ints(1'000'000));
  ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  auto record = c.raw.receive();
  ASSERT_EQ(signature_of(record), bolt::kRecord);
  EXPECT_EQ(record->as_struct().fields.at(0).as_list().at(0), BoltValue::integer(1'000'000));
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// Sessions that hold large results unpulled: past the budget of held
// results a new one is refused with an error naming it, the server answers
// a new session, and the bytes come back when the holders close.
TEST(HostileMemory, HeldResultsPastTheBudgetAreRefused) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  // Snapshot reads hold a result whole; without them a large read is held as
  // its pending rows: the budget counts both.
  for (const char* snapshot_reads : {"on", "off"}) {
    TempDir root;
    auto server = limited_server(root, "3221225472",
                                 {"QDB_RESULTS_MAX_MEMORY=100MiB", fmt::format("QDB_SNAPSHOT_READS={}", snapshot_reads)});
    ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
    const std::string big = "UNWIND range(1, 1000000) AS x RETURN x";
    std::vector<std::unique_ptr<LoopbackClient>> holders;
    std::vector<std::string> refusals;
    for (int i = 0; i < 6; ++i) {
      auto c = std::make_unique<LoopbackClient>(server->port());
      ASSERT_TRUE(c->sign_in());
      c->raw.send(msg(bolt::kRun, {BoltValue::string(big), BoltValue::map({})}));
      auto answer = c->raw.receive();
      if (signature_of(answer) == bolt::kSuccess) {
        holders.push_back(std::move(c));
      } else {
        refusals.push_back(failure_text(answer));
      }
    }
    // Each result holds tens of megabytes: some, not all, fit 100 MiB.
    EXPECT_GE(holders.size(), 1u) << snapshot_reads;
    ASSERT_FALSE(refusals.empty()) << snapshot_reads;
    for (const auto& r : refusals) {
      EXPECT_TRUE(r.starts_with("Neo.DatabaseError.Statement.ExecutionFailed: ")) << r;
      EXPECT_NE(r.find("the results held open on this server would pass QDB_RESULTS_MAX_MEMORY (104857600 bytes)"),
                std::string::npos)
          << r;
    }
    {
      LoopbackClient fresh(server->port());
      ASSERT_TRUE(fresh.sign_in());
      EXPECT_EQ(answer_of(fresh, "RETURN 1"), "1") << snapshot_reads;
    }
    // Closing the holders gives their bytes back: the big result fits again.
    const std::size_t held = holders.size();
    holders.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < held; ++i) {
      auto c = std::make_unique<LoopbackClient>(server->port());
      ASSERT_TRUE(c->sign_in());
      c->raw.send(msg(bolt::kRun, {BoltValue::string(big), BoltValue::map({})}));
      EXPECT_EQ(signature_of(c->raw.receive()), bolt::kSuccess) << snapshot_reads << " holder " << i;
      holders.push_back(std::move(c));
    }
    holders.clear();
    EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
  }
}

// Without snapshot reads a pending result holds node ids, and the first
// writer makes it evaluate its rows: when they do not fit the budget of held
// results, that result fails at its next PULL, and the writer goes on.
TEST(HostileMemory, APendingResultTheBudgetCannotFinishFailsAlone) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "3221225472", {"QDB_RESULTS_MAX_MEMORY=40MiB", "QDB_SNAPSHOT_READS=off"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient writer(server->port());
  ASSERT_TRUE(writer.sign_in());
  const std::string text(100, 't');
  ASSERT_EQ(answer_of(writer, fmt::format("UNWIND range(1, 150000) AS i CREATE (:P {{i: i, text: '{}'}}) "
                                          "RETURN count(*)",
                                          text)),
            "150000");
  LoopbackClient reader(server->port());
  ASSERT_TRUE(reader.sign_in());
  reader.raw.send(msg(bolt::kRun, {BoltValue::string("MATCH (n:P) RETURN n"), BoltValue::map({})}));
  ASSERT_EQ(signature_of(reader.raw.receive()), bolt::kSuccess);
  reader.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(10)}})}));
  int records = 0;
  std::optional<BoltValue> last;
  while (signature_of(last = reader.raw.receive()) == bolt::kRecord) ++records;
  EXPECT_EQ(records, 10);
  EXPECT_EQ(signature_of(last), bolt::kSuccess);

  EXPECT_EQ(answer_of(writer, "CREATE (q:Q) RETURN count(q)"), "1");
  reader.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  const std::string failure = failure_text(reader.raw.receive());
  EXPECT_NE(failure.find("the rest of the result holds "), std::string::npos) << failure;
  EXPECT_NE(failure.find("would pass QDB_RESULTS_MAX_MEMORY (41943040 bytes)"), std::string::npos) << failure;
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}


// A statement's refusal, then RESET and a statement on the same connection:
// the refusal's text, with " / ..." added for whatever went wrong after it.
std::string refused_then_answers(LoopbackClient& c, const std::string& query) {
  std::string answer = answer_of(c, query);
  c.raw.send(msg(bolt::kReset));
  if (signature_of(c.raw.receive()) != bolt::kSuccess) answer += " / RESET failed";
  if (const std::string next = answer_of(c, "RETURN 1"); next != "1") answer += " / next statement: " + next;
  return answer;
}

// An auto-commit write whose statement then runs away: it must leave no
// node behind.
constexpr const char* kWriteThenRunaway =
    "UNWIND range(1, 1000) AS x CREATE (:Written {x: x}) WITH count(*) AS n "
    "RETURN n + size(reduce(s = 'a', y IN range(1, 34) | s + s))";

// The runaway statements: a text doubled 34 times, a list doubled 30 times,
// DISTINCT over millions of texts. The budget of the statement refuses each,
// naming itself, long before the address space would; the session goes on.
TEST(HostileMemory, RunawayStatementsFailWithTheStatementBudget) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "3221225472", {"QDB_QUERY_MAX_MEMORY=64MiB"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  for (const char* query : {"RETURN size(reduce(s = 'a', x IN range(1, 34) | s + s))",
                            "RETURN size(reduce(l = [1], x IN range(1, 30) | l + l))",
                            "UNWIND range(1, 2000000) AS x RETURN count(DISTINCT toString(x))",
                            "UNWIND range(1, 3000000) AS x RETURN size(collect(toString(x) + 'abcdefghij'))",
                            kWriteThenRunaway}) {
    const std::string answer = refused_then_answers(c, query);
    EXPECT_EQ(answer,
              "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than "
              "QDB_QUERY_MAX_MEMORY (67108864 bytes) allows")
        << query;
  }
  // The failed write left nothing behind; what fits the budget is answered.
  EXPECT_EQ(answer_of(c, "MATCH (n:Written) RETURN count(n)"), "0");
  EXPECT_EQ(answer_of(c, "RETURN size(reduce(s = 'a', x IN range(1, 20) | s + s))"), "1048576");
  EXPECT_EQ(answer_of(c, "UNWIND range(1, 100000) AS x RETURN count(DISTINCT toString(x))"), "100000");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// A budget larger than the address space: the heap refuses first, and the
// refusal fails the statement, not the process.
TEST(HostileMemory, AnAllocationTheHeapRefusesFailsTheStatementAlone) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "2147483648", {"QDB_QUERY_MAX_MEMORY=64GiB", "QDB_QUERIES_MAX_MEMORY=64GiB"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  for (const char* query : {"RETURN size(reduce(s = 'a', x IN range(1, 34) | s + s))",
                            "RETURN size(reduce(l = [1], x IN range(1, 30) | l + l))", kWriteThenRunaway}) {
    const std::string answer = refused_then_answers(c, query);
    EXPECT_EQ(answer,
              "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than the "
              "server could allocate")
        << query;
  }
  EXPECT_EQ(answer_of(c, "MATCH (n:Written) RETURN count(n)"), "0");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// The same statement in every session at once, each answer (or failure
// text) as answer_of gives it; the sessions sign in before any starts.
std::vector<std::string> side_by_side(int port, std::size_t sessions, const std::string& query) {
  std::vector<std::string> answers(sessions);
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (std::size_t i = 0; i < sessions; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(port));
    if (!clients.back()->sign_in()) answers[i] = "sign-in failed";
  }
  std::vector<std::jthread> runners;
  for (std::size_t i = 0; i < sessions; ++i) {
    if (!answers[i].empty()) continue;
    runners.emplace_back([&, i] { answers[i] = answer_of(*clients[i], query); });
  }
  runners.clear();
  return answers;
}

// Sessions that each build a large list per row, side by side: what they
// drop must not pile up faster than it is freed, and memory the heap refuses
// fails a statement, not the process. Before, four of them took the process
// past its address space within seconds and it aborted.
TEST(HostileMemory, ListsBuiltPerRowInManySessionsStayBounded) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "4294967296", {"QDB_QUERY_TIMEOUT_MS=3000"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  const auto answers = side_by_side(server->port(), 4,
                                    "UNWIND range(1, 1000000) AS x UNWIND range(1, 1000000) AS y RETURN count(*)");
  for (const auto& a : answers) {
    // Stopped by the timeout, a budget or the heap: each statement alone.
    EXPECT_TRUE(a.find("the statement exceeded its time limit of 3000 ms") != std::string::npos ||
                a.find("MAX_MEMORY") != std::string::npos ||
                a.find("than the server could allocate") != std::string::npos)
        << a;
  }
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  EXPECT_EQ(answer_of(c, "RETURN 1"), "1");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// A comprehension of large ranges in two sessions: each range is charged
// as it is built and the comprehension holds what it kept, so each session
// is refused by its own budget near it, not by the heap at twice it.
TEST(HostileMemory, RangesAreChargedAsTheyGrow) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "4294967296", {"QDB_QUERY_MAX_MEMORY=1GiB", "QDB_QUERIES_MAX_MEMORY=8GiB"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  const auto answers = side_by_side(server->port(), 2, "RETURN size([i IN range(1, 8) | range(1, 60000000)])");
  for (const auto& a : answers) {
    EXPECT_EQ(a,
              "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than "
              "QDB_QUERY_MAX_MEMORY (1073741824 bytes) allows");
  }
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

std::uint64_t resident_bytes_of(pid_t pid);

// A statement that fits its own budget but not, beside a running one that
// holds a large state, the budget over every running statement: it fails
// naming that budget, the holder finishes, and the server answers after.
// Of two statements that grow side by side the budget refuses the one that
// asks last, so the other starts once the server holds most of the
// holder's set; and a round in which the holder was still growing and was
// refused instead goes again (each answer of every round is right or that
// refusal).
TEST(HostileMemory, AStatementPastTheServerBudgetFailsAlone) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "6442450944", {"QDB_QUERY_MAX_MEMORY=1GiB", "QDB_QUERIES_MAX_MEMORY=768MiB"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  // A set of four million numbers, made in the first pass and then only
  // looked up in, so that it never asks for more while the other runs.
  const std::string holder = "UNWIND range(1, 8) AS i UNWIND range(1, 4000000) AS x RETURN count(DISTINCT x)";
  const std::string needy = "UNWIND range(1, 2000000) AS x RETURN count(DISTINCT x)";
  const std::string refused =
      "Neo.ClientError.Statement.SyntaxError: query error: the statements running on this server need more memory "
      "than QDB_QUERIES_MAX_MEMORY (805306368 bytes) allows";
  LoopbackClient a(server->port());
  ASSERT_TRUE(a.sign_in());
  LoopbackClient b(server->port());
  ASSERT_TRUE(b.sign_in());
  const auto reset = [](LoopbackClient& c) {
    c.raw.send(msg(bolt::kReset));
    ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  };
  bool refused_alone = false;
  for (int round = 0; round < 4 && !refused_alone; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const std::uint64_t before = resident_bytes_of(server->pid());
    std::atomic<bool> held_done{false};
    std::string held;
    std::jthread holding([&] {
      held = answer_of(a, holder);
      held_done = true;
    });
    while (!held_done && resident_bytes_of(server->pid()) < before + (std::uint64_t{192} << 20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string answer;
    while (!held_done && answer != refused) {
      answer = answer_of(b, needy);
      EXPECT_TRUE(answer == "2000000" || answer == refused) << answer;
    }
    holding.join();
    if (answer == refused) reset(b);
    if (held == refused) {
      reset(a);
      continue;
    }
    EXPECT_EQ(held, "4000000");
    ASSERT_EQ(answer, refused) << "the holder ended before the budget refused the other";
    refused_alone = true;
  }
  EXPECT_TRUE(refused_alone) << "in every round the holder was refused";
  // Alone, the refused statement fits.
  EXPECT_EQ(answer_of(b, needy), "2000000");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

std::uint64_t resident_bytes_of(pid_t pid) {
  std::ifstream statm(fmt::format("/proc/{}/statm", pid));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A statement that held hundreds of megabytes and answered one number: the
// server's resident memory comes back near where it was.
TEST(HostileMemory, MemoryALargeStatementTookIsGivenBack) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "6442450944", {});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  ASSERT_EQ(answer_of(c, "RETURN 1"), "1");
  const std::uint64_t before = resident_bytes_of(server->pid());
  ASSERT_GT(before, 0u);
  ASSERT_EQ(answer_of(c, "UNWIND range(1, 6000000) AS x WITH collect(toString(x) + 'abcdefghijklmnop') AS xs "
                         "RETURN size(xs)"),
            "6000000");
  const std::uint64_t after = resident_bytes_of(server->pid());
  // Held, the texts and their list took about 400 MB; what stays is the
  // heaps of the other threads and the range's pages.
  EXPECT_LT(after, before + (std::uint64_t{128} << 20)) << "before " << before << ", after " << after;
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// RUN and PULL of every row: the number of records, or the FAILURE's text.
std::string pull_all(LoopbackClient& c, const std::string& query) {
  c.raw.send(msg(bolt::kRun, {BoltValue::string(query), BoltValue::map({})}));
  auto run = c.raw.receive();
  if (signature_of(run) != bolt::kSuccess) return failure_text(run);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  std::uint64_t records = 0;
  std::optional<BoltValue> last;
  while (signature_of(last = c.raw.receive()) == bolt::kRecord) ++records;
  if (signature_of(last) != bolt::kSuccess) return failure_text(last);
  return std::to_string(records);
}

// Resident bytes once they fall below `bound`, or after five seconds:
// parked worker threads hand their heaps back when they are woken for it.
std::uint64_t resident_bytes_settled(pid_t pid, std::uint64_t bound) {
  std::uint64_t now = resident_bytes_of(pid);
  for (int i = 0; i < 50 && now >= bound; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = resident_bytes_of(pid);
  }
  return now;
}

// Results pulled to the end, in and out of a transaction: once their rows
// are gone, so is the memory they took, on the threads that made them too.
TEST(HostileMemory, MemoryOfAPulledResultIsGivenBack) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "6442450944", {});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  ASSERT_EQ(answer_of(c, "RETURN 1"), "1");
  const std::string rows = "UNWIND range(1, 1500000) AS x RETURN toString(x) + 'abcdefghijklmnopqrstuvwxyz' AS s";
  const std::uint64_t before = resident_bytes_of(server->pid());
  ASSERT_GT(before, 0u);
  // Held, the rows take well over 120 MB, and stay resident when nothing
  // hands them back; what stays otherwise is the threads' working pages.
  const std::uint64_t bound = before + (std::uint64_t{80} << 20);
  ASSERT_EQ(pull_all(c, rows), "1500000");
  const std::uint64_t after_auto = resident_bytes_settled(server->pid(), bound);
  EXPECT_LT(after_auto, bound) << "before " << before << ", after " << after_auto;

  c.raw.send(msg(bolt::kBegin, {BoltValue::map({})}));
  ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  ASSERT_EQ(pull_all(c, rows), "1500000");
  c.raw.send(msg(bolt::kCommit));
  ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  const std::uint64_t after_tx = resident_bytes_settled(server->pid(), bound);
  EXPECT_LT(after_tx, bound) << "before " << before << ", after " << after_tx;
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// A record whose encoding the heap cannot hold (one text shared by every
// element of a list, written out once per element): the PULL fails, the
// server stays up and the session answers after RESET.
TEST(HostileMemory, ARecordTheHeapCannotEncodeFailsAlone) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "2147483648", {"QDB_QUERY_MAX_MEMORY=64GiB", "QDB_QUERIES_MAX_MEMORY=64GiB"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  const std::string answer =
      refused_then_answers(c, "WITH reduce(s = 'x', i IN range(1, 20) | s + s) AS s RETURN [i IN range(1, 3000) | s]");
  EXPECT_EQ(answer,
            "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than the server "
            "could allocate");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// The server's peak resident bytes so far (VmHWM).
std::uint64_t peak_resident_bytes_of(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) << 10;
  }
  return 0;
}

// A scheduling call over 10^5 tasks and 10^3 resources, whose candidate
// lists alone take gigabytes: refused by the call's own memoryLimitBytes,
// or without one by the statement's budget, while the input is read and
// before the server's memory passes either by much.
TEST(HostileMemory, ASchedulingCallIsRefusedWithinItsBudgets) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "6442450944", {"QDB_QUERY_MAX_MEMORY=512MiB", "QDB_QUERY_TIMEOUT_MS=60000"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  auto call = [](const std::string& more) {
    return "CALL gds.schedule.solve.stats({tasks: [i IN range(1, 100000) | {id: i, duration: 1}], resources: [r IN "
           "range(1, 1000) | {id: r}], maxIterations: 0, seedRuns: 1" +
           more + "}) YIELD schedule RETURN count(*)";
  };
  EXPECT_EQ(refused_then_answers(c, call(", memoryLimitBytes: 104857600")),
            "Neo.ClientError.Statement.SyntaxError: query error: GDS buffer reservation exceeds memoryLimitBytes");
  EXPECT_EQ(refused_then_answers(c, call("")),
            "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than "
            "QDB_QUERY_MAX_MEMORY (536870912 bytes) allows");
  EXPECT_LT(peak_resident_bytes_of(server->pid()), std::uint64_t{1} << 30);
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// Node similarity asked for a billion neighbours per node over 6000 nodes
// that are all alike (36 million pairs kept): the statement's budget
// refuses it, not the address space.
TEST(HostileMemory, AHugeNodeSimilarityTopKIsRefusedByTheBudget) {
  if (auto why = cannot_limit()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = limited_server(root, "4294967296", {"QDB_QUERY_MAX_MEMORY=256MiB", "QDB_QUERY_TIMEOUT_MS=60000"});
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient c(server->port());
  ASSERT_TRUE(c.sign_in());
  ASSERT_EQ(answer_of(c, "CREATE (a:Item), (b:Item) WITH a, b UNWIND range(1, 6000) AS i "
                         "CREATE (p:Person)-[:LIKES]->(a), (p)-[:LIKES]->(b) RETURN count(*)"),
            "6000");
  ASSERT_EQ(answer_of(c, "CALL gds.graph.project('g', ['Person', 'Item'], 'LIKES') YIELD nodeCount RETURN nodeCount"),
            "6002");
  EXPECT_EQ(refused_then_answers(c, "CALL gds.nodeSimilarity.stream('g', {topK: 1000000000}) YIELD node1 "
                                    "RETURN count(*)"),
            "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than "
            "QDB_QUERY_MAX_MEMORY (268435456 bytes) allows");
  EXPECT_LT(peak_resident_bytes_of(server->pid()), std::uint64_t{768} << 20);
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// Why the server cannot be made to refuse allocations here, if it cannot:
// a sanitizer runtime keeps operator new to itself.
std::optional<std::string> cannot_fail_allocations() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "a sanitizer build keeps its own operator new";
#else
  return std::nullopt;
#endif
}

// qdb-test-server that refuses allocations on the threads `failures` names
// (NAME[:COUNT]): operator new's with --fail-allocations, calloc's with
// --fail-callocs.
std::unique_ptr<ServerProcess> failing_server(const TempDir& root, const std::string& failures,
                                              const std::string& option = "--fail-allocations",
                                              const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{"--data",   root / "data",      "--port", "0",     "--user",
                                "admin",    "--password",       "admin-password-1", option, failures};
  args.insert(args.end(), more.begin(), more.end());
  return std::make_unique<ServerProcess>(QDB_TEST_SERVER, std::move(args), root / "server.log");
}

// The heap refuses everything to the thread of the second connection: that
// connection ends, the first and every later one are served.
TEST(HostileMemory, AConnectionThreadTheHeapRefusesEndsAlone) {
  if (auto why = cannot_fail_allocations()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = failing_server(root, "qdb-2");
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  LoopbackClient first(server->port());
  ASSERT_TRUE(first.sign_in());
  {
    LoopbackClient refused(server->port());
    EXPECT_FALSE(refused.sign_in());
  }
  EXPECT_EQ(answer_of(first, "RETURN 1"), "1");
  LoopbackClient later(server->port());
  ASSERT_TRUE(later.sign_in());
  EXPECT_EQ(answer_of(later, "RETURN 2"), "2");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// The heap refuses the accept loop's thread its next allocations: the
// connections it was accepting are closed, and the loop accepts again.
TEST(HostileMemory, AnAcceptLoopTheHeapRefusesAcceptsAgain) {
  if (auto why = cannot_fail_allocations()) GTEST_SKIP() << *why;
  TempDir root;
  auto server = failing_server(root, "qdb-accept-*:4");
  ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
  int refused = 0;
  std::optional<int> served_at;
  for (int i = 0; i < 8 && !served_at; ++i) {
    LoopbackClient c(server->port());
    if (c.sign_in() && answer_of(c, "RETURN 1") == "1") {
      served_at = i;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0) << "no allocation of the accept loop was refused";
  ASSERT_TRUE(served_at) << "the server stopped accepting; see " << (root / "server.log");
  LoopbackClient after(server->port());
  ASSERT_TRUE(after.sign_in());
  EXPECT_EQ(answer_of(after, "RETURN 3"), "3");
  EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
}

// The C library refused every calloc on one kind of server thread, the
// heap granting the rest: the first use on that thread of its per-thread
// state (caches of regexes, statements, SQL plans and pages) must not need
// the C library to record a destructor, which glibc cannot do without and
// then ends the process. Each statement is answered.
TEST(HostileMemory, PerThreadStateNeedsNoRecordTheCLibraryCouldRefuse) {
  if (auto why = cannot_fail_allocations()) GTEST_SKIP() << *why;
  struct Case {
    const char* threads;
    const char* what;
  };
  const std::pair<const char*, const char*> statements[] = {
      {"RETURN 'abc' =~ 'a.c'", "true"},
      {"MATCH (n:P) WHERE n.name =~ 'n1.*' RETURN count(n)", "1112"},
      {"MATCH (n:P) RETURN sum(n.i)", "50005000"},
      {"RETURN SQL { SELECT 'abc' LIKE 'a%' }", "true"},
      {"RETURN SQL { SELECT 'abc' REGEXP 'a.c' }", "true"},
      {"UNWIND range(1, 200000) AS x WITH x WHERE x % 7 = 0 RETURN count(*)", "28571"},
  };
  for (const Case& c : {Case{"qdb-2", "the second connection's thread"},
                        Case{"qdb-worker-*", "every statement worker"}}) {
    SCOPED_TRACE(c.what);
    TempDir root;
    auto server = failing_server(root, c.threads, "--fail-callocs");
    ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
    LoopbackClient first(server->port());
    ASSERT_TRUE(first.sign_in());
    ASSERT_EQ(answer_of(first, "UNWIND range(1, 10000) AS i CREATE (:P {i: i, name: 'n' + toString(i)}) "
                               "RETURN count(*)"),
              "10000");
    LoopbackClient second(server->port());
    ASSERT_TRUE(second.sign_in());
    for (const auto& [query, expected] : statements) EXPECT_EQ(answer_of(second, query), expected) << query;
    EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
  }
}

// The heap refuses everything to one kind of thread a statement hands work
// to: the statement fails (a relationship half made stops the storage until
// it is reopened), and the server lives on. Before, the refusal met again
// while making the error escaped the thread and ended the process.
TEST(HostileMemory, AHelperThreadTheHeapRefusesFailsItsStatementAlone) {
  if (auto why = cannot_fail_allocations()) GTEST_SKIP() << *why;
  struct Case {
    const char* threads;
    const char* statement;
    const char* answer;  // and the next statement's, as refused_then_answers gives them
  };
  for (const Case& c : {
           Case{"qdb-worker-*", "MATCH (n:P) RETURN sum(n.i)",
                "Neo.ClientError.Statement.SyntaxError: query error: the statement needs more memory than the "
                "server could allocate"},
           Case{"qdb-rels",
                "UNWIND range(1, 20000) AS i CALL { WITH i MATCH (a:P {i: i}), (b:P {i: i + 1}) "
                "CREATE (a)-[:R]->(b) } IN TRANSACTIONS OF 5000 ROWS",
                "Quarvel.DatabaseError.Storage.Failure: io error: out of memory making a new relationship / next "
                "statement: Neo.ClientError.Statement.SyntaxError: query error: durable storage requires recovery "
                "after an indeterminate write or property read failure; close and reopen the database"},
       }) {
    SCOPED_TRACE(c.threads);
    TempDir root;
    // Four statement threads on any machine: the applier runs beside the
    // matchers only from three.
    auto server = failing_server(root, c.threads, "--fail-allocations", {"--set", "QDB_QUERY_THREADS=4"});
    ASSERT_NE(server->port(), 0) << "the server did not start; see " << (root / "server.log");
    LoopbackClient client(server->port());
    ASSERT_TRUE(client.sign_in());
    ASSERT_EQ(answer_of(client, "UNWIND range(1, 200000) AS i CREATE (:P {i: i}) RETURN count(*)"), "200000");
    (void)answer_of(client, "CREATE INDEX FOR (p:P) ON (p.i)");
    ASSERT_EQ(answer_of(client, "CALL db.indexes() YIELD labelsOrTypes WHERE 'P' IN labelsOrTypes RETURN count(*)"), "1");
    EXPECT_EQ(refused_then_answers(client, c.statement), c.answer);
    LoopbackClient later(server->port());
    EXPECT_TRUE(later.sign_in()) << "the server did not live on; see " << (root / "server.log");
    EXPECT_EQ(server->stop(SIGTERM), 0) << "the server did not stop cleanly; see " << (root / "server.log");
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::testing
