// The connection dialog's Test and save as the worker carries it out: the
// checked form's target reaches the project's server over plain Bolt and
// over TLS, with certificates made by the openssl command.
#include <gtest/gtest.h>

#include "explore/explore.h"
#include "shell/workers.h"
#include "test_server.h"
#include "tls_fixture.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using testing::PemSet;

Fallible<std::string> test_form(const std::string& url, const std::string& password, const std::string& ca_file) {
  ConnectionForm form = connection_presets(2);
  form.endpoint = url;
  form.user = " neo4j ";
  form.password = password;
  form.ca_file = ca_file;
  auto saved = check_connection_form(form, "c1");
  if (!saved) return std::unexpected(saved.error());
  auto event = run_request(target_of(*saved, form.password), worker_request::CheckConnection{});
  return std::get<worker_event::ConnectionChecked>(event).result;
}

TEST(ConnectionCheck, PlainAndTlsServersAnswerTheDialogsTest) {
  const PemSet& pem = PemSet::get();
  auto plain = test::start_test_server();
  auto tls = test::start_test_server([&](server::ServerSettings& s) {
    s.tls_cert = pem.path("host.crt");
    s.tls_key = pem.path("host.key");
  });
  ASSERT_TRUE(plain && tls);
  const std::string plain_addr = plain->local_addrs().at(0), tls_addr = tls->local_addrs().at(0);
  struct Case {
    std::string url;
    std::string password;
    std::string ca_file;
    std::string error;  // empty: the test passes; else how its text starts
  };
  const Case cases[] = {
      {"bolt://" + plain_addr, "secretpass", "", ""},
      {"bolt+s://" + tls_addr, "secretpass", pem.path("ca.crt"), ""},
      {"bolt+ssc://" + tls_addr, "secretpass", "", ""},
      {"bolt+s://" + tls_addr, "secretpass", "", "TLS handshake with " + tls_addr + " failed: "},
      {"bolt://" + plain_addr, "wrong", "", "invalid credentials (Neo.ClientError.Security.Unauthorized)"},
      {"bolt+s://" + plain_addr, "secretpass", pem.path("ca.crt"), "TLS handshake with " + plain_addr + " failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = test_form(c.url, c.password, c.ca_file);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
