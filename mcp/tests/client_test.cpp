// The endpoint through the real MCP client SDK (@modelcontextprotocol/sdk
// 1.32.2 under Node, installed by scripts/install-deps.sh beside the
// JavaScript Bolt driver) on 127.0.0.1 port 0, backed by the project's own
// server. The script is client/client_test.mjs; it prints "ok".
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "driver_test_util.h"
#include "http.h"
#include "test_users.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

std::filesystem::path npm_modules() {
  if (const char* d = std::getenv("QDB_NPM_CACHE")) return std::filesystem::path(d) / "node_modules";
  if (const char* x = std::getenv("XDG_CACHE_HOME")) return std::filesystem::path(x) / "qdbcorvane/npm/node_modules";
  return std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".cache/qdbcorvane/npm/node_modules";
}

McpServer must_start(const std::string& bolt_uri, bool read_only, bool admin_tools,
                     std::vector<std::string> origins = {}) {
  auto config = std::make_shared<McpConfig>();
  config->bolt_uri = bolt_uri;
  config->connect_timeout = 10s;
  config->read_only = read_only;
  config->admin_tools = admin_tools;
  auto http = std::make_shared<McpHttpSettings>();
  http->bind = "127.0.0.1:0";
  http->allowed_origins = std::move(origins);
  auto s = McpServer::start(config, http);
  if (!s) ADD_FAILURE() << s.error();
  return std::move(*s);
}

std::string url(const McpServer& s) { return fmt::format("http://127.0.0.1:{}/mcp", s.port()); }

// Runs one script of client/ from a folder that links the installed modules
// (ES modules resolve packages beside the script, not through NODE_PATH).
std::pair<std::string, int> run_script(const char* script, const std::string& arg) {
  driver::testing::TempDir dir;
  std::filesystem::create_directory_symlink(npm_modules(), dir.path / "node_modules");
  for (const char* f : {script, "package.json"}) {
    std::filesystem::copy_file(std::filesystem::path(QDB_MCP_TEST_DIR) / "client" / f, dir.path / f);
  }
  const std::string cmd = fmt::format("node '{}/{}' '{}' 2>&1", dir.path.string(), script, arg);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"cannot start node", -1};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, ::pclose(p)};
}

TEST(McpClientSdk, EndToEnd) {
  const auto modules = npm_modules();
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !std::filesystem::exists(modules / "@modelcontextprotocol/sdk/package.json")) {
    GTEST_SKIP() << "node or @modelcontextprotocol/sdk is missing; run scripts/install-deps.sh";
  }
  driver::testing::TestServer bolt;
  ASSERT_NE(bolt.port(), 0);
  testing::create_test_users(bolt.uri());
  if (HasFatalFailure()) return;
  McpServer with_admin = must_start(bolt.uri(), false, true);
  McpServer plain = must_start(bolt.uri(), false, false);
  McpServer read_only = must_start(bolt.uri(), true, true);
  McpServer dead = must_start("bolt://127.0.0.1:1", false, false);

  const std::string cfg = fmt::format(R"j({{"admin_url":"{}","plain_url":"{}","read_only_url":"{}","dead_url":"{}"}})j",
                                      url(with_admin), url(plain), url(read_only), url(dead));
  const auto [out, status] = run_script("client_test.mjs", cfg);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
  std::move(with_admin).stop();
  std::move(plain).stop();
  std::move(read_only).stop();
  std::move(dead).stop();
}

// Debian's Chromium driven by playwright-core, holding the user's Basic
// credentials, on a page of another loopback port: nothing it sends runs.
// A browser that does not start fails the test.
TEST(McpBrowser, CrossSiteWritesRunNothing) {
  if (std::system("node --version > /dev/null 2>&1") != 0 ||
      !std::filesystem::exists(npm_modules() / "playwright-core/package.json")) {
    GTEST_SKIP() << "node or playwright-core is missing; run scripts/install-deps.sh";
  }
  driver::testing::TestServer bolt;
  ASSERT_NE(bolt.port(), 0);
  McpServer open = must_start(bolt.uri(), false, false, {"*"});
  McpServer closed = must_start(bolt.uri(), false, false);
  const auto [out, status] = run_script(
      "browser_test.mjs", fmt::format(R"j({{"open_url":"{}","closed_url":"{}"}})j", url(open), url(closed)));
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.ends_with("ok\n")) << out;
  auto conn = driver::DriverConnection::connect(bolt.uri(), "neo4j", "secretpass", "", 30s, 30s);
  ASSERT_TRUE(conn.has_value());
  auto r = conn->run("MATCH (c:Canary) RETURN count(c) AS n", {}, 1);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->records.empty());
  const std::int64_t* n = r->records[0].at("n").get_if<std::int64_t>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(*n, 0) << out;
  std::move(open).stop();
  std::move(closed).stop();
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
