// golden_file.h: byte formats pinned by files under tests/golden/. A test
// compares an encoding with its file byte for byte; QDB_UPDATE_GOLDEN=1
// rewrites the files instead (review the diff before committing it).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qdb::testing {

// A test tree of its own may point QDB_GOLDEN_DIR at its golden folder.
#ifndef QDB_GOLDEN_DIR
#define QDB_GOLDEN_DIR QDB_SOURCE_DIR "/server/qdb-engine/tests/golden/"
#endif

inline std::string golden_path(const std::string& name) { return std::string(QDB_GOLDEN_DIR) + name; }

inline std::vector<std::uint8_t> read_golden(const std::string& name) {
  std::ifstream f(golden_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Expects the bytes to equal the golden file's.
inline void expect_golden(const std::string& name, std::span<const std::uint8_t> bytes) {
  const char* update = std::getenv("QDB_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream f(golden_path(name), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return;
  }
  EXPECT_EQ(read_golden(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end())) << "golden file " << name;
}

}  // namespace qdb::testing
