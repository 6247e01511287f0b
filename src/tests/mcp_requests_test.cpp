// The MCP endpoint started, checked and stopped from the window's state
// against the project's own Bolt server and MCP endpoint on loopback.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "admin/mcp_tasks.h"
#include "app_fixtures.h"
#include "server/bolt_server.h"
#include "shell/state.h"
#include "state_fixture.h"
#include "test_server.h"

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
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  McpStartRequest r;
  r.bind = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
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
  template <class F>
  bool frames_until(F done) {
    for (int i = 0; i < 1000; ++i) {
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
