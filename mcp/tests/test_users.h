// test_users.h: the accounts the endpoint tests sign in as, made on a fresh
// test server: reader1 (reader), editor1 (editor), both "password1", and
// fresh1, whose password must still be changed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "driver_test_util.h"

namespace qdb::mcp::testing {

inline void create_test_users(const std::string& uri) {
  using namespace std::chrono_literals;
  auto admin = driver::DriverConnection::connect(uri, "neo4j", "secretpass", "", 30s, 60s);
  ASSERT_TRUE(admin.has_value()) << admin.error().describe();
  for (const char* statement :
       {"CREATE USER reader1 SET PASSWORD 'password1' CHANGE NOT REQUIRED", "GRANT ROLE reader TO reader1",
        "CREATE USER editor1 SET PASSWORD 'password1' CHANGE NOT REQUIRED", "GRANT ROLE editor TO editor1",
        "CREATE USER fresh1 SET PASSWORD 'password1' CHANGE REQUIRED"}) {
    auto r = admin->run(statement, {}, 10);
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().describe();
  }
}

}  // namespace qdb::mcp::testing
