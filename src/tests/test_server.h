// test_server.h: the project's own Bolt server for the application's tests,
// on 127.0.0.1 port 0 with user neo4j and password "secretpass" unless the
// test changes its settings.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "server/bolt_server.h"

namespace qdb::app::test {

inline std::unique_ptr<server::BoltServer> start_test_server(
    const std::function<void(server::ServerSettings&)>& customize = {}) {
  server::ServerSettings s = server::ServerSettings::defaults();
  s.bind = "127.0.0.1:0";
  s.initial_user = "neo4j";
  s.initial_password = "secretpass";
  if (customize) customize(s);
  auto started = server::BoltServer::start(s, true);
  EXPECT_TRUE(started) << started.error().to_string();
  return started ? std::move(*started) : nullptr;
}

inline std::string bolt_url(const server::BoltServer& s) { return "bolt://" + s.local_addrs().at(0); }

}  // namespace qdb::app::test
