// What a client hears when the server refuses its input, against
// qdb-test-server from outside over raw Bolt on 127.0.0.1: bytes that are no
// readable message are answered with a FAILURE saying why before the
// connection closes; a path the server will not use is the client's error,
// told with the path as the client wrote it and none of the server's
// directories; a SQL change needs the write privilege whatever its form.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "server_process.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using bolt::testing::unhex;
using qdb::testing::failure_text;
using qdb::testing::msg;
using qdb::testing::signature_of;

constexpr std::string_view kUser = "admin";
constexpr std::string_view kPassword = "refusals-test-pass";

// One server for the whole suite: its data folder beside its log.
class RefusalsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new qdb::testing::TempDir();
    std::filesystem::create_directories(*tmp_ / "data");
    std::filesystem::create_directories(*tmp_ / "import/sub");
    std::ofstream(*tmp_ / "import/ok.csv") << "1\n";
    std::ofstream(*tmp_ / "import/s.cypher") << "RETURN 1;\n";
    std::ofstream(*tmp_ / "outside.csv") << "secret\n";
    std::filesystem::create_symlink(*tmp_ / "outside.csv", *tmp_ / "import/link.csv");
    server_ = new qdb::testing::ServerProcess(
        QDB_TEST_SERVER,
        {"--data", *tmp_ / "data", "--port", "0", "--user", std::string(kUser), "--password", std::string(kPassword),
         "--set", "QDB_IMPORT_ROOT=" + (*tmp_ / "import")},
        *tmp_ / "server.log");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete tmp_;
  }
  void SetUp() override { ASSERT_NE(server_->port(), 0) << "the server did not start; see " << (*tmp_ / "server.log"); }

  static std::unique_ptr<qdb::testing::LoopbackClient> signed_in() {
    auto c = std::make_unique<qdb::testing::LoopbackClient>(server_->port());
    EXPECT_TRUE(c->sign_in(std::string(kUser), std::string(kPassword)));
    return c;
  }

  static qdb::testing::TempDir* tmp_;
  static qdb::testing::ServerProcess* server_;
};

qdb::testing::TempDir* RefusalsTest::tmp_ = nullptr;
qdb::testing::ServerProcess* RefusalsTest::server_ = nullptr;

// One message's bytes in a single chunk and its end marker.
std::string chunked(std::string_view message_hex) {
  const std::string body = unhex(message_hex);
  std::string out;
  out += static_cast<char>(body.size() >> 8);
  out += static_cast<char>(body.size() & 0xFF);
  return out + body + std::string("\0\0", 2);
}

struct MalformedCase {
  std::string_view name;
  std::string bytes;          // what the client sends, framing included
  std::string_view failure;   // the whole FAILURE, code and message
  bool closes;                // the connection ends after the answer
};

std::vector<MalformedCase> malformed_cases() {
  return {
      {"unknown marker", chunked("B1 10 C4"),
       "Neo.ClientError.Request.Invalid: unknown packstream marker 0xC4 (a message of 3 bytes opening a structure of "
       "signature 0x10; reading stopped after 3 of them)",
       true},
      {"structure marker DC", chunked("DC 01 10"),
       "Neo.ClientError.Request.Invalid: unknown packstream marker 0xDC (a message of 3 bytes; reading stopped after 1 "
       "of them)",
       true},
      {"truncated string", chunked("B1 10 85 61 62"),
       "Neo.ClientError.Request.Invalid: unexpected end of packstream (a message of 5 bytes opening a structure of "
       "signature 0x10; reading stopped after 3 of them)",
       true},
      {"truncated structure", chunked("B3 10 80"),
       "Neo.ClientError.Request.Invalid: unexpected end of packstream (a message of 3 bytes opening a structure of "
       "signature 0x10; reading stopped after 3 of them)",
       true},
      {"string size past the message", chunked("B1 10 D2 7F FF FF FF 61"),
       "Neo.ClientError.Request.Invalid: unexpected end of packstream (a message of 8 bytes opening a structure of "
       "signature 0x10; reading stopped after 7 of them)",
       true},
      {"list count past the message", chunked("B1 10 D6 00 01 00 00 01"),
       "Neo.ClientError.Request.Invalid: list count exceeds remaining packstream bytes (a message of 8 bytes opening a "
       "structure of signature 0x10; reading stopped after 7 of them)",
       true},
      {"map count past the message", chunked("B1 10 DA 00 00 00 04 81 61 01"),
       "Neo.ClientError.Request.Invalid: map count exceeds remaining packstream bytes (a message of 10 bytes opening "
       "a structure of signature 0x10; reading stopped after 7 of them)",
       true},
      {"nesting too deep", chunked("B1 10 " + [] {
         std::string lists;
         for (int i = 0; i < 64; ++i) lists += "91 ";
         return lists + "C0";
       }()),
       "Neo.ClientError.Request.Invalid: packstream nesting exceeds 64 levels (a message of 67 bytes opening a "
       "structure of signature 0x10; reading stopped after 65 of them)",
       true},
      {"map key not a string", chunked("B1 10 A1 01 01"),
       "Neo.ClientError.Request.Invalid: map key must be a string, got Int(1) (a message of 5 bytes opening a "
       "structure of signature 0x10; reading stopped after 4 of them)",
       true},
      {"text not utf-8", chunked("B1 10 81 FF"),
       "Neo.ClientError.Request.Invalid: invalid utf-8 string (a message of 4 bytes opening a structure of signature "
       "0x10; reading stopped after 3 of them)",
       true},
      {"empty message", std::string("\0\0", 2),
       "Neo.ClientError.Request.Invalid: unexpected end of packstream (the message is empty: its end marker came "
       "before any chunk)",
       true},
      // Readable values that are no message the connection can serve fail
      // the message only.
      {"not a structure", chunked("01"), "Neo.ClientError.Request.Invalid: expected a message struct", false},
      {"unknown signature", chunked("B0 07"),
       "Neo.ClientError.Request.Invalid: unsupported message signature 0x07", false},
      {"RUN without fields", chunked("B0 10"), "Neo.ClientError.Statement.SyntaxError: missing query", false},
  };
}

TEST_F(RefusalsTest, MalformedInputAfterSignInIsAnsweredBeforeTheClose) {
  for (const auto& c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    auto client = signed_in();
    ASSERT_TRUE(client->raw.send_raw(c.bytes));
    EXPECT_EQ(failure_text(client->raw.receive()), c.failure);
    if (c.closes) {
      EXPECT_TRUE(client->raw.closed());
      continue;
    }
    client->raw.send(msg(bolt::kReset));
    EXPECT_EQ(signature_of(client->raw.receive()), bolt::kSuccess);
    client->raw.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
    EXPECT_EQ(signature_of(client->raw.receive()), bolt::kSuccess);
  }
}

// Before sign-in every failure ends the connection; undecodable input is
// answered the same way first.
TEST_F(RefusalsTest, MalformedInputBeforeSignInIsAnsweredBeforeTheClose) {
  for (const auto& c : malformed_cases()) {
    if (!c.closes) continue;
    SCOPED_TRACE(c.name);
    qdb::testing::LoopbackClient client(server_->port());
    ASSERT_EQ(client.raw.handshake("00 00 04 04"), "00 00 04 04");
    ASSERT_TRUE(client.raw.send_raw(c.bytes));
    EXPECT_EQ(failure_text(client.raw.receive()), c.failure);
    EXPECT_TRUE(client.raw.closed());
  }
}

// RUN and PULL of one statement: "ok", or the FAILURE's code and message;
// after a failure the connection is reset for the next statement.
// `rows`, when given, counts the records; `extra` is RUN's third field.
std::string outcome(qdb::testing::LoopbackClient& c, const std::string& query, BoltValue::Map params = {},
                    std::size_t* rows = nullptr, BoltValue::Map extra = {}) {
  c.raw.send(
      msg(bolt::kRun, {BoltValue::string(query), BoltValue::map(std::move(params)), BoltValue::map(std::move(extra))}));
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  auto answer = c.raw.receive();
  if (signature_of(answer) == bolt::kSuccess) {
    for (answer = c.raw.receive(); signature_of(answer) == bolt::kRecord; answer = c.raw.receive()) {
      if (rows != nullptr) ++*rows;
    }
    if (signature_of(answer) == bolt::kSuccess) return "ok";
  } else {
    (void)c.raw.receive();  // the PULL's IGNORED
  }
  if (!answer) return "connection closed";
  c.raw.send(msg(bolt::kReset));
  (void)c.raw.receive();
  return failure_text(answer);
}

// Every procedure and clause that takes a path: a path it refuses (out of
// its root, missing, through a link, a directory) is the client's error,
// named as the client wrote it, and no FAILURE shows a directory of the
// server's, the data folder and the import root among them.
TEST_F(RefusalsTest, RefusedPathsAreTheClientsErrorInItsOwnWords) {
  const std::string data = std::filesystem::canonical(*tmp_ / "data").string();
  const std::string import = std::filesystem::canonical(*tmp_ / "import").string();
  auto admin = signed_in();
  constexpr std::string_view kArgument = "Quarvel.ClientError.Statement.ArgumentError: query error: "
                                         "Quarvel.ClientError.Statement.ArgumentError: ";
  struct Case {
    std::string statement;
    std::string path;
    std::string failure;  // the whole FAILURE; empty: any client error naming the path
  };
  const std::string load = "LOAD CSV FROM $p AS r RETURN r";
  const auto csv = [&](const std::string& path, std::string_view reason) {
    return Case{load, path, fmt::format("{}LOAD CSV cannot read '{}': {}", kArgument, path, reason)};
  };
  const std::vector<Case> cases = {
      csv("file:///../../etc/passwd", "the path leads out of the import root"),
      csv("../outside.csv", "the path leads out of the import root"),
      csv("sub/../../outside.csv", "the path leads out of the import root"),
      csv(import + "/../outside.csv", "the path leads out of the import root"),
      csv("link.csv", "the path passes through a symbolic link, which is not followed"),
      csv("missing.csv", "there is no such file in the import root"),
      csv("/etc/passwd", "there is no such file in the import root"),
      csv("sub", "it is a directory"),
      {"CALL qdb.cypher.import($p)", "../s.cypher",
       fmt::format("{}qdb.cypher.import: cannot open '../s.cypher': the path leads out of the import root", kArgument)},
      {"CALL qdb.cypher.import($p)", "missing.cypher",
       fmt::format("{}qdb.cypher.import: cannot open 'missing.cypher': there is no such file in the import root",
                   kArgument)},
      {"CALL qdb.dump($p)", "../x.qdb", ""},
      {"CALL qdb.dump($p)", data + "/quarvel/backup/../../../x.qdb", ""},
      {"CALL qdb.dump($p)", "x.qdb", ""},
      {"CALL qdb.restore($p)", "../x.qdb", ""},
      {"CALL qdb.restore($p)", "missing.qdb", ""},
      {"CALL qdb.dumpChunk($p, 0, 10)", "../../etc/passwd", ""},
      {"CALL qdb.dumpChunk($p, 0, 10)", data + "/quarvel/backup/x.qdb", ""},
      {"CALL qdb.dumpDelete($p)", "/etc/passwd", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement + " with " + c.path);
    const std::string failure = outcome(*admin, c.statement, {{"p", BoltValue::string(c.path)}});
    if (!c.failure.empty()) {
      EXPECT_EQ(failure, c.failure);
    } else {
      EXPECT_TRUE(failure.starts_with("Neo.ClientError.") || failure.starts_with("Quarvel.ClientError.")) << failure;
      EXPECT_NE(failure.find(c.path), std::string::npos) << failure;
    }
    if (c.path.starts_with('/')) continue;  // the client spelled a directory out itself
    for (const std::string& dir : {data, import, tmp_->path()}) EXPECT_EQ(failure.find(dir), std::string::npos) << failure;
  }
  // With a backup directory made by a first dump, restores and hand-over
  // reads meet the files themselves.
  ASSERT_EQ(outcome(*admin, "CALL qdb.dumpToBackup()"), "ok");
  const std::vector<Case> after_dump = {
      {"CALL qdb.restore($p)", "../x.qdb",
       fmt::format("{}restore path '../x.qdb' leaves the dump root through '..'", kArgument)},
      {"CALL qdb.restore($p)", "missing.qdb",
       fmt::format("{}restore path 'missing.qdb': there is no such file in the dump root", kArgument)},
      {"CALL qdb.dumpChunk($p, 0, 10)", "missing.qdb", fmt::format("{}no dump at `missing.qdb`", kArgument)},
      {"CALL qdb.dumpDelete($p)", "../../outside.csv", fmt::format("{}no dump at `../../outside.csv`", kArgument)},
  };
  for (const Case& c : after_dump) {
    SCOPED_TRACE(c.statement + " with " + c.path);
    EXPECT_EQ(outcome(*admin, c.statement, {{"p", BoltValue::string(c.path)}}), c.failure);
  }
  // A fault of the server's storage on the way (a database whose backup
  // directory is a file) is a storage failure, its directory shown by the
  // setting's name.
  ASSERT_EQ(outcome(*admin, "CREATE DATABASE faulty"), "ok");
  ASSERT_TRUE(std::filesystem::is_directory(data + "/faulty"));
  std::ofstream(data + "/faulty/backup") << "not a directory\n";
  EXPECT_EQ(outcome(*admin, "CALL qdb.restore('x.qdb')", {}, nullptr, {{"db", BoltValue::string("faulty")}}),
            "Quarvel.DatabaseError.Storage.Failure: io error: <QDB_DATA>/faulty/backup: Not a directory (os error 20)");
  // The file inside the root is read, by relative and by absolute path.
  EXPECT_EQ(outcome(*admin, load, {{"p", BoltValue::string("ok.csv")}}), "ok");
  EXPECT_EQ(outcome(*admin, load, {{"p", BoltValue::string(import + "/ok.csv")}}), "ok");
}

// A user holding only the reader role sends every form of a SQL change
// through CALL SQL: each needs write, so each is refused before it runs.
TEST_F(RefusalsTest, AReaderCannotRunASqlChangeInAnyDisguise) {
  auto admin = signed_in();
  ASSERT_EQ(outcome(*admin, "CREATE USER sql_reader SET PASSWORD 'sql-reader-pass-1' CHANGE NOT REQUIRED"), "ok");
  ASSERT_EQ(outcome(*admin, "GRANT ROLE reader TO sql_reader"), "ok");
  ASSERT_EQ(outcome(*admin, "CREATE (:SqlTarget {n: 1})"), "ok");
  qdb::testing::LoopbackClient reader(server_->port());
  ASSERT_TRUE(reader.sign_in("sql_reader", "sql-reader-pass-1"));
  ASSERT_EQ(outcome(reader, "MATCH (c:SqlTarget) RETURN c.n"), "ok");
  for (const std::string_view sql : {
           "INSERT INTO c.t VALUES (1)",
           "REPLACE INTO c.t VALUES (1)",
           "rEpLaCe INTO c.t VALUES (1)",
           "UPDATE c.t SET a = 1",
           "DELETE FROM c.t",
           "\t\r\nINSERT INTO c.t VALUES (1)",
           "REPLACE -- a comment\nINTO c.t VALUES (1)",
           "UPDATE /* a comment */ c.t SET a = 1",
           "WITH x AS (SELECT 1) INSERT INTO c.t SELECT * FROM x",
           "WITH x AS (SELECT 1) REPLACE INTO c.t SELECT * FROM x",
       }) {
    SCOPED_TRACE(sql);
    const std::string statement = fmt::format("MATCH (c:SqlTarget) CALL (c) SQL {{ {} }} RETURN 1", sql);
    EXPECT_EQ(outcome(reader, statement), "Neo.ClientError.Security.Forbidden: forbidden: permission write denied");
  }
  // Texts that are no single SQL statement do not parse, so they cannot run.
  for (const std::string_view sql : {
           "\fREPLACE INTO c.t VALUES (1)",
           "(\vDELETE FROM c.t)",
           "(-- a comment\nREPLACE INTO c.t VALUES (1))",
           "(/* a comment */ UPDATE c.t SET a = 1)",
           "SELECT 1; DELETE FROM c.t",
       }) {
    SCOPED_TRACE(sql);
    const std::string statement = fmt::format("MATCH (c:SqlTarget) CALL (c) SQL {{ {} }} RETURN 1", sql);
    const std::string got = outcome(reader, statement);
    EXPECT_TRUE(got.starts_with("Neo.ClientError.Statement.SyntaxError") && got.find("SQL: ") != std::string::npos)
        << got;
  }
  // Nothing was written: the one node still holds only its own property.
  std::size_t rows = 0;
  EXPECT_EQ(outcome(*admin, "MATCH (c:SqlTarget) WHERE keys(c) = ['n'] RETURN c", {}, &rows), "ok");
  EXPECT_EQ(rows, 1u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::server
