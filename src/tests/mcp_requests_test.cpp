// The MCP endpoint started, checked and stopped from the window's state
// against the project's own Bolt server and MCP endpoint on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/mcp_tasks.h"
#include "app_fixtures.h"
#include "server/bolt_server.h"
#include "shell/state.h"
#include "state_fixture.h"
#include "test_server.h"
#include "ui/window.h"
#include "loopback.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(McpTasks, CredentialsAndToolRows) {
  EXPECT_EQ(basic_credentials("mcp", "pw"), "bWNwOnB3");
  EXPECT_EQ(basic_credentials("", ""), "Og==");
  EXPECT_EQ(kToolsListBody.size(), 46u);
  const auto rows = tool_rows(nlohmann::json::parse(R"([{"name":"read","description":"Reads"},{"name":3},"x",{}])"));
  EXPECT_EQ(rows, (std::vector<McpTool>{{"read", "Reads"}, {"", ""}, {"", ""}, {"", ""}}));
  EXPECT_TRUE(tool_rows(nlohmann::json::object()).empty());
}

TEST(McpTasks, AHeldPortIsReportedAfterAFewTries) {
  const auto [fd, port] = test::listen_on_loopback(1);
  ASSERT_GE(fd, 0);
  McpStartRequest r;
  r.bind = fmt::format("127.0.0.1:{}", port);
  r.bolt_uri = "bolt://127.0.0.1:1";
  auto started = start_mcp_endpoint(r);
  ::close(fd);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "The MCP port is already in use by another program.");
  // Nothing answers: the probe names the system's reason.
  auto probed = probe_mcp(r.bind, kToolsListBody, "mcp", "pw");
  ASSERT_FALSE(probed.has_value());
  EXPECT_FALSE(probed.error().empty());
}

// A port let go during the retries is taken on the next attempt.
TEST(McpTasks, APortFreedWhileRetryingIsTaken) {
  const auto [fd, port] = test::listen_on_loopback(1);
  ASSERT_GE(fd, 0);
  McpStartRequest r;
  r.bind = fmt::format("127.0.0.1:{}", port);
  r.bolt_uri = "bolt://127.0.0.1:1";
  std::thread release([fd] {
    std::this_thread::sleep_for(120ms);
    ::close(fd);
  });
  const auto began = std::chrono::steady_clock::now();
  auto started = start_mcp_endpoint(r);
  release.join();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->address, r.bind);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  started->endpoint->stop();
}

// One scripted answer on 127.0.0.1: the peer reads the request's head, then
// writes each step's bytes after its pause and closes.
class ScriptedPeer {
 public:
  struct Step {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  explicit ScriptedPeer(std::vector<Step> script) {
    const test::LoopbackListener l = test::listen_on_loopback(1);
    fd_ = l.fd;
    address_ = fmt::format("127.0.0.1:{}", l.port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      request_ = head;
      for (const auto& p : script) {
        std::this_thread::sleep_for(p.pause);
        if (::send(c, p.bytes.data(), p.bytes.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }
  std::string request() const { return request_; }

 private:
  int fd_ = -1;
  std::string address_;
  std::string request_;
  std::thread thread_;
};

TEST(McpTasks, TheProbeNamesEachBadAnswer) {
  using P = ScriptedPeer::Step;
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<P> script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"refused credentials", {{0ms, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"}},
       "The MCP server refused the mcp user's credentials."},
      {"server error", {{0ms, "HTTP/1.1 500 Internal Server Error\r\n\r\noops"}}, "The MCP server answered HTTP 500."},
      {"no header end", {{0ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"}}, "a malformed HTTP reply"},
      {"a huge body", {{0ms, ok_head + std::string(kMcpProbeReplyLimit, 'x')}}, "the MCP server's answer is too large"},
      // Each byte comes well within any one read's patience; the whole
      // answer does not come within the exchange's.
      {"a slow drip",
       [&] {
         std::vector<P> drip;
         for (char ch : ok_head) drip.push_back({40ms, std::string(1, ch)});
         return drip;
       }(),
       "the MCP server did not answer in time"},
      {"not UTF-8", {{0ms, ok_head + "\xff"}}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    const auto began = std::chrono::steady_clock::now();
    auto got = probe_mcp(peer.address(), kToolsListBody, "mcp", "pw", 600ms);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.expected);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_NE(peer.request().find("Authorization: Basic bWNwOnB3\r\n"), std::string::npos) << peer.request();
  }
  // The answers that do parse: a tool without description, no tools, an
  // error without a message.
  const std::vector<std::pair<std::string, Fallible<std::vector<McpTool>>>> bodies = {
      {R"({"result":{"tools":[{"name":"read"}]}})", std::vector<McpTool>{{"read", ""}}},
      {R"({"result":{}})", std::vector<McpTool>{}},
      {R"({"error":{"code":-1}})", std::unexpected(std::string("the MCP server refused"))},
      {R"({"error":{"message":"no"}})", std::unexpected(std::string("no"))},
  };
  for (const auto& [body, expected] : bodies) {
    SCOPED_TRACE(body);
    ScriptedPeer peer({{0ms, ok_head + body}});
    EXPECT_EQ(list_mcp_tools(peer.address(), "mcp", "pw"), expected);
  }
  ScriptedPeer peer({{0ms, ok_head + "{"}});
  auto bad = list_mcp_tools(peer.address(), "mcp", "pw");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("not JSON: ")) << bad.error();
}

TEST(McpAudit, RecordsBecomeEntries) {
  constexpr std::int64_t now = 1'700'000'000'123;
  using J = nlohmann::ordered_json;
  const J call = {{"ts", 1.5},      {"level", "info"},    {"msg", "tool call"},      {"user", "mcp"},
                  {"tool", "read"}, {"database", "quarvel"}, {"outcome", "ok"}, {"rows", 12},
                  {"duration_ms", 3.5}};
  McpAuditEntry e = mcp_audit_entry(call, now);
  EXPECT_EQ(e.time_ms, 1500);
  EXPECT_EQ(e.rows, 12u);
  EXPECT_EQ(e.duration_ms, 0u);  // not a whole number
  EXPECT_EQ(e.user, "mcp");
  EXPECT_EQ(e.tool, "read");
  EXPECT_EQ(e.database, "quarvel");
  EXPECT_FALSE(e.message.has_value());

  J odd = {{"msg", "tool call"}, {"rows", -3}, {"duration_ms", 1e3}, {"user", 7}};
  e = mcp_audit_entry(odd, now);
  EXPECT_EQ(e.time_ms, now);  // no ts: the time of reading
  EXPECT_EQ(e.rows, 0u);
  EXPECT_EQ(e.duration_ms, 0u);
  EXPECT_EQ(e.user, "");
  EXPECT_FALSE(e.message.has_value());

  e = mcp_audit_entry(J{{"ts", 2.0}, {"msg", "MCP HTTP endpoint listening"}}, now);
  EXPECT_EQ(e.message, "MCP HTTP endpoint listening");
  EXPECT_EQ(e.time_ms, 2000);
  // Case counts: only "tool call" is a tool call.
  EXPECT_EQ(mcp_audit_entry(J{{"msg", "Tool Call"}}, now).message, "Tool Call");
  EXPECT_EQ(mcp_audit_entry(J::array({1}), now).message, "");
  EXPECT_EQ(mcp_audit_entry(J{{"ts", 1e300}}, now).time_ms, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(mcp_audit_entry(J{{"ts", -1e300}}, now).time_ms, std::numeric_limits<std::int64_t>::min());
}

TEST(McpAudit, ADroppedSubscriberLeavesTheOthers) {
  std::atomic<int> woken{0};
  auto first = std::make_optional(subscribe_mcp_audit([&] { ++woken; }));
  auto second = subscribe_mcp_audit(nullptr);
  mcp_audit_sink(nlohmann::ordered_json{{"msg", "tool call"}, {"tool", "a"}});
  EXPECT_EQ(first->take_all().items.size(), 1u);
  first.reset();
  mcp_audit_sink(nlohmann::ordered_json{{"msg", "tool call"}, {"tool", "b"}});
  mcp_audit_sink(nlohmann::ordered_json{{"msg", "tool call"}, {"tool", "c"}});
  const auto got = second.take_all().items;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].tool, "c");
  EXPECT_EQ(woken.load(), 1);
}

class McpRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::start_test_server();
    ASSERT_TRUE(server_);
    state_ = test::make_state(dir_ / "data", store_, &clock_);
    ASSERT_NE(state_, nullptr);
    // The local server as the window would see it running; the state's
    // own supervisor is not asked.
    st().server_status = ServerStatus{ServerStatus::Running{1}};
    st().server_addresses = {server_->local_addrs().at(0)};
    st().current_instance.user = "neo4j";
    st().current_instance.mcp_port = 0;  // a free port
    store_->put(instance_entry(st().current_instance.name, "neo4j"), "secretpass");
  }
  void TearDown() override {
    if (state_) state_->stop_workers(5000ms);
  }
  AppState& st() { return *state_; }
  // Frames until done(), or half a minute passes: under a whole test run's
  // load an endpoint can take seconds to answer.
  template <class F>
  bool frames_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      st().drain_mcp();
      if (done()) return true;
      st().process_requests();
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  test::TempDir dir_;
  test::FixedClock clock_{1'700'000'000'000};
  std::shared_ptr<test::FakeSecretStore> store_ = std::make_shared<test::FakeSecretStore>();
  std::unique_ptr<server::BoltServer> server_;
  std::unique_ptr<AppState> state_;
};

TEST_F(McpRequests, StartCheckAndStopAgainstTheRealEndpoint) {
  st().handle_message(msg::StartMcp{});
  ASSERT_TRUE(frames_until([&] { return !std::holds_alternative<McpStatus::Starting>(st().mcp_status.state); }));
  const auto* running = std::get_if<McpStatus::Running>(&st().mcp_status.state);
  ASSERT_NE(running, nullptr) << (std::holds_alternative<McpStatus::Failed>(st().mcp_status.state)
                                      ? std::get<McpStatus::Failed>(st().mcp_status.state).text
                                      : "");
  EXPECT_TRUE(running->address.starts_with("127.0.0.1:")) << running->address;
  ASSERT_NE(st().mcp_endpoint, nullptr);
  // The start queued a check; its tool list comes from tools/list.
  ASSERT_TRUE(frames_until([&] { return !std::holds_alternative<McpTools::Off>(st().mcp_tools.tools); }));
  const auto* tools = std::get_if<std::vector<McpTool>>(&st().mcp_tools.tools);
  ASSERT_NE(tools, nullptr) << std::get<McpTools::Failed>(st().mcp_tools.tools).text;
  EXPECT_FALSE(tools->empty());
  // The mcp user was made with the stored password and can log in.
  const std::string password = store_->items().at(instance_mcp_entry(st().current_instance.name));
  auto as_mcp = BoltClient::connect("bolt://" + server_->local_addrs().at(0), "mcp", password, std::nullopt);
  EXPECT_TRUE(as_mcp.has_value()) << as_mcp.error().display();
  // The endpoint refuses other credentials for tool calls it passes on, but
  // the probe reaches it with the right ones.
  auto direct = list_mcp_tools(running->address, "mcp", password);
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(*direct, *tools);
  // The endpoint's log reaches the window: its start as a line, a tool call
  // as a line and an audit row.
  auto has_line = [&](std::string_view text) {
    for (const auto& l : st().log.lines) {
      if (l.source == LogSource::Mcp && l.text == text) return true;
    }
    return false;
  };
  ASSERT_TRUE(frames_until([&] { return has_line("MCP HTTP endpoint listening"); }));
  ASSERT_TRUE(probe_mcp(running->address,
                        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list-docs","arguments":{}}})",
                        "mcp", password)
                  .has_value());
  ASSERT_TRUE(frames_until([&] { return !st().mcp_audit.empty(); }));
  EXPECT_EQ(st().mcp_audit.back().tool, "list-docs");
  EXPECT_EQ(st().mcp_audit.back().user, "mcp");
  EXPECT_EQ(st().mcp_audit.back().outcome, "ok");

  // Turning writes on restarts the endpoint: it stops, then starts again
  // while the server runs.
  st().handle_message(msg::SetMcpWrites{true});
  EXPECT_TRUE(std::holds_alternative<McpStatus::Stopping>(st().mcp_status.state));
  ASSERT_TRUE(frames_until([&] { return std::holds_alternative<McpStatus::Running>(st().mcp_status.state); }));
  running = std::get_if<McpStatus::Running>(&st().mcp_status.state);
  ASSERT_NE(st().mcp_endpoint, nullptr);
  ASSERT_TRUE(list_mcp_tools(running->address, "mcp", password).has_value());

  const std::string address = running->address;
  st().handle_message(msg::StopMcp{});
  ASSERT_TRUE(frames_until([&] { return std::holds_alternative<McpStatus::Off>(st().mcp_status.state); }));
  EXPECT_EQ(st().mcp_endpoint, nullptr);
  EXPECT_FALSE(probe_mcp(address, kToolsListBody, "mcp", password).has_value());
}

class FakeEndpoint final : public McpEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  void stop() override { ++*stops_; }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
};

// Stop while starting, then start again: the first start's endpoint, when
// it comes up late, is stopped and never shown as the current one, whatever
// the second start's outcome.
TEST_F(McpRequests, AnEarlierStartsEndpointIsStoppedNotKept) {
  auto [tx, rx] = Channel<McpResult>::make();
  st().mcp_results = std::move(rx);
  auto stops = std::make_shared<std::atomic<int>>(0);
  for (const bool second_fails : {true, false}) {
    SCOPED_TRACE(second_fails ? "the second start fails" : "the second start succeeds");
    st().mcp_status.state = McpStatus::Off{};
    st().handle_message(msg::StartMcp{});
    ASSERT_TRUE(std::holds_alternative<McpStatus::Starting>(st().mcp_status.state));
    const std::uint64_t first = ++st().mcp_start_serial;
    st().handle_message(msg::StopMcp{});
    st().handle_message(msg::McpStopped{});
    ASSERT_TRUE(std::holds_alternative<McpStatus::Off>(st().mcp_status.state));
    st().handle_message(msg::StartMcp{});
    st().mcp_commands.clear();  // the starts are played by hand
    const std::uint64_t second = ++st().mcp_start_serial;
    const int before = stops->load();
    tx.send(McpResult{McpResult::Started{first, "127.0.0.1:1", std::make_unique<FakeEndpoint>(stops)}});
    st().drain_mcp();
    EXPECT_TRUE(std::holds_alternative<McpStatus::Starting>(st().mcp_status.state));
    EXPECT_EQ(st().mcp_endpoint, nullptr);
    if (second_fails) {
      tx.send(McpResult{McpResult::StartFailed{second, "The MCP port is already in use by another program."}});
      st().drain_mcp();
      EXPECT_TRUE(std::holds_alternative<McpStatus::Failed>(st().mcp_status.state));
    } else {
      tx.send(McpResult{McpResult::Started{second, "127.0.0.1:2", std::make_unique<FakeEndpoint>(stops)}});
      st().drain_mcp();
      const auto* running = std::get_if<McpStatus::Running>(&st().mcp_status.state);
      ASSERT_NE(running, nullptr);
      EXPECT_EQ(running->address, "127.0.0.1:2");
      EXPECT_NE(st().mcp_endpoint, nullptr);
    }
    // A late failure of the first start changes nothing either.
    const auto status_before = st().mcp_status.state.index();
    tx.send(McpResult{McpResult::StartFailed{first, "late"}});
    st().drain_mcp();
    EXPECT_EQ(st().mcp_status.state.index(), status_before);
    for (int i = 0; i < 400 && stops->load() == before; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(stops->load(), before + 1);
    st().mcp_endpoint.reset();
    st().mcp_commands.clear();
  }
}

// Quitting stops a running endpoint on a task thread and joins it within the
// workers' bounded wait.
TEST_F(McpRequests, QuittingStopsTheRunningEndpoint) {
  auto stops = std::make_shared<std::atomic<int>>(0);
  st().mcp_endpoint = std::make_unique<FakeEndpoint>(stops);
  st().stop_workers(5000ms);
  EXPECT_EQ(stops->load(), 1);
  EXPECT_EQ(st().mcp_endpoint, nullptr);
}

std::filesystem::path npm_modules() {
  if (const char* d = std::getenv("QDB_NPM_CACHE")) return std::filesystem::path(d) / "node_modules";
  if (const char* x = std::getenv("XDG_CACHE_HOME")) return std::filesystem::path(x) / "qdbcorvane/npm/node_modules";
  return std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".cache/qdbcorvane/npm/node_modules";
}

// The page's HTTP block, with the password in it, given to the MCP client
// SDK: it signs in with the block's header and lists the same tools as the
// probe.
TEST_F(McpRequests, TheRealClientSignsInWithTheHttpBlock) {
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !std::filesystem::exists(npm_modules() / "@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "node or @modelcontextprotocol/sdk is missing; run scripts/install-deps.sh";
  }
  st().handle_message(msg::StartMcp{});
  ASSERT_TRUE(frames_until([&] { return !std::holds_alternative<McpStatus::Starting>(st().mcp_status.state); }));
  const auto* running = std::get_if<McpStatus::Running>(&st().mcp_status.state);
  ASSERT_NE(running, nullptr);
  const std::string password = store_->items().at(instance_mcp_entry(st().current_instance.name));
  const auto tools = list_mcp_tools(running->address, "mcp", password);
  ASSERT_TRUE(tools.has_value()) << tools.error();
  std::string expected;
  for (const auto& t : *tools) expected += (expected.empty() ? "" : " ") + t.name;

  const auto config = mcp_client_config(fmt::format("http://{}/mcp", running->address), "bolt://127.0.0.1:7687", password);
  // ES modules find their packages beside the script.
  std::filesystem::create_directory_symlink(npm_modules(), dir_ / "node_modules");
  std::filesystem::copy_file(std::filesystem::path(QDB_APP_TEST_DIR) / "mcp_client_block.mjs", dir_ / "client.mjs");
  std::ofstream(dir_ / "package.json") << R"({"type": "module"})";
  std::ofstream(dir_ / "block.json") << config.http;
  const std::string cmd = fmt::format("node '{}' '{}' 2>&1", dir_ / "client.mjs", dir_ / "block.json");
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_EQ(out, expected + "\n");
  // Without the password the block's placeholder is refused.
  const auto placeholder = mcp_client_config(fmt::format("http://{}/mcp", running->address), "bolt://127.0.0.1:7687",
                                             std::nullopt);
  std::ofstream(dir_ / "block.json") << placeholder.http;
  p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  while (std::fread(buf, 1, sizeof buf, p) > 0) {
  }
  EXPECT_NE(::pclose(p), 0);

  st().handle_message(msg::StopMcp{});
  ASSERT_TRUE(frames_until([&] { return std::holds_alternative<McpStatus::Off>(st().mcp_status.state); }));
}

// An instance open to the network binds the endpoint to the network host
// (played here by another loopback address), the others to loopback.
TEST_F(McpRequests, NetworkAccessBindsTheNetworkHost) {
  st().bind_hosts.network = "127.0.0.2";
  st().current_instance.access = InstanceAccess::Network;
  st().handle_message(msg::StartMcp{});
  ASSERT_TRUE(frames_until([&] { return !std::holds_alternative<McpStatus::Starting>(st().mcp_status.state); }));
  const auto* running = std::get_if<McpStatus::Running>(&st().mcp_status.state);
  ASSERT_NE(running, nullptr);
  EXPECT_TRUE(running->address.starts_with("127.0.0.2:")) << running->address;
  st().handle_message(msg::StopMcp{});
  ASSERT_TRUE(frames_until([&] { return std::holds_alternative<McpStatus::Off>(st().mcp_status.state); }));
}

TEST_F(McpRequests, AStartWithoutTheServerPasswordFailsWithTheKeyringsText) {
  store_->fail(test::FakeSecretStore::Op::Get, "the keyring is locked");
  st().handle_message(msg::StartMcp{});
  ASSERT_TRUE(frames_until([&] { return !std::holds_alternative<McpStatus::Starting>(st().mcp_status.state); }));
  const auto* failed = std::get_if<McpStatus::Failed>(&st().mcp_status.state);
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(failed->text.find("the keyring is locked"), std::string::npos) << failed->text;
  EXPECT_EQ(st().mcp_endpoint, nullptr);
  // A check while nothing listens starts nothing.
  st().handle_message(msg::RefreshMcpTools{});
  st().process_requests();
  EXPECT_TRUE(st().mcp_commands.empty());
  EXPECT_TRUE(std::holds_alternative<McpTools::Off>(st().mcp_tools.tools));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
