// The Python oracles beside these tests, run by Debian's own interpreter
// (which has the packaged NetworkX and igraph) over an input file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qdb::testing {

// Runs `script [what] '<input>' [extra]` over the input `write` puts in a
// file of its own, and answers what it printed; a failed run fails the test.
inline std::string python_oracle_text(std::string_view script, std::string_view what,
                                      const std::function<void(std::ostream&)>& write, std::string_view extra = "") {
  const std::string path = (std::filesystem::temp_directory_path() /
                            fmt::format("qdb_oracle_{}_{}_{}.txt", script, what, ::getpid()))
                               .string();
  {
    std::ofstream f(path);
    write(f);
  }
  const std::string cmd = fmt::format("/usr/bin/python3 '{}/server/qdb-engine/tests/support/{}' {} '{}' {}",
                                      QDB_SOURCE_DIR, script, what, path, extra);
  std::FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  for (std::size_t got; p != nullptr && (got = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, got);
  const int status = p == nullptr ? -1 : ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(status, 0) << "oracle failed: " << cmd;
  return status == 0 ? text : std::string();
}

// The same, as its lines.
inline std::vector<std::string> python_oracle(std::string_view script, std::string_view what,
                                              const std::function<void(std::ostream&)>& write,
                                              std::string_view extra = "") {
  std::vector<std::string> lines;
  std::istringstream in(python_oracle_text(script, what, write, extra));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace qdb::testing
