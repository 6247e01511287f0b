/*
 * Checks how the memory limit, cache size and pin budget are worked out from environment variables
 * and from the system's memory files. The loader puts the given contents into a FaultFileSystem
 * and passes their paths, with a map of variables, to PageSettings::load. The tests compare the
 * resulting numbers, and the shard size a PageCache derives from them, or the error text.
 */
#include <gtest/gtest.h>

#include "paged/cache.h"
#include "paged/page_settings.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

struct Files {
  std::optional<std::string> v2, v1, meminfo;
};

Result<PageSettings> load(std::map<std::string, std::string> vars, const Files& files = {}) {
  FaultFileSystem fs;
  EXPECT_TRUE(fs.create_dirs("/sys"));
  auto put = [&](const char* path, const std::optional<std::string>& content) {
    // Without content the file is not created at all, so the loader meets a missing file and not
    // an empty one.
    if (!content) return;
    auto f = *fs.open(path, OpenMode::CreateExclusive);
    EXPECT_TRUE(f->append(std::span(reinterpret_cast<const std::uint8_t*>(content->data()), content->size())));
  };
  put("/sys/v2", files.v2);
  put("/sys/v1", files.v1);
  put("/sys/meminfo", files.meminfo);
  return PageSettings::load(MapEnv(std::move(vars)), fs, {"/sys/v2", "/sys/v1", "/sys/meminfo"});
}

TEST(PageSettings, CacheCapacityAndShards) {
  struct Case {
    std::map<std::string, std::string> env;
    Files files;
    std::optional<std::uint64_t> limit;
    std::uint64_t cache;
    std::uint64_t shard;
  };
  const std::string meminfo = "MemFree: 1 kB\nMemTotal:     16384000 kB\n";
  // A size read from a file is halved to give the limit, and the cache takes half of the limit but
  // at least 67108864. For example 16384000 kB is 16777216000 bytes, so the limit is 8388608000
  // and the cache 4194304000. A limit from the variable is used whole, and an explicit cache size
  // stands even when it exceeds the limit, as 5000 does against 7.
  const Case cases[] = {
      {{{"QDB_PAGE_CACHE_BYTES", "0"}}, {}, {}, 0, 1},
      {{{"QDB_PAGE_CACHE_BYTES", "+1048576"}}, {}, {}, 1048576, 4},  // 126 frames
      {{{"QDB_MEMORY_LIMIT", "100000000"}}, {}, 100000000, 67108864, 254},
      {{{"QDB_MEMORY_LIMIT", " +1000000000\n"}}, {}, 1000000000, 500000000, 1886},
      {{}, {"max\n", "4096", meminfo}, 8388608000, 4194304000, 15815},  // v1 not consulted
      {{}, {"8000000000\n", {}, meminfo}, 4000000000, 2000000000, 7541},
      {{}, {std::string("1152921504606846976"), {}, meminfo}, 8388608000, 4194304000, 15815},  // 2^60
      {{}, {{}, "3000000000", meminfo}, 1500000000, 750000000, 2828},
      {{}, {{}, {}, "MemTotal: 1000"}, 512000, 67108864, 254},
      {{}, {}, {}, 536870912, 2025},
      {{{"QDB_PAGE_CACHE_BYTES", "5000"}, {"QDB_MEMORY_LIMIT", "7"}}, {}, 7, 5000, 1},
  };
  for (const auto& c : cases) {
    auto s = load(c.env, c.files);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->memory_limit_bytes, c.limit) << c.cache;
    EXPECT_EQ(s->page_cache_bytes, c.cache);
    EXPECT_EQ(PageCache(s->page_cache_bytes).shard_capacity(), c.shard) << c.cache;
    EXPECT_EQ(s->pin_bytes, kDefaultPinBytes);
  }
}

TEST(PageSettings, PinBytes) {
  EXPECT_EQ(load({{"QDB_PIN_BYTES", "4096"}})->pin_bytes, 4096u);
  EXPECT_EQ(load({{"QDB_PIN_BYTES", ""}})->pin_bytes, kDefaultPinBytes);  // empty: not set
}

TEST(PageSettings, BadValuesStopStartUp) {
  struct Case {
    const char* name;
    const char* value;
  };
  // 18446744073709551616 is 2^64, one more than a uint64 holds. The leading space in " 42" is
  // refused here, though the memory limit accepts blanks around its number.
  const Case cases[] = {
      {"QDB_PAGE_CACHE_BYTES", "1e6"},  {"QDB_PAGE_CACHE_BYTES", "-5"},
      {"QDB_PAGE_CACHE_BYTES", "+"},    {"QDB_PAGE_CACHE_BYTES", " 42"},
      {"QDB_PAGE_CACHE_BYTES", "18446744073709551616"},
      {"QDB_MEMORY_LIMIT", "lots"},     {"QDB_MEMORY_LIMIT", "12 MB"},
      {"QDB_PIN_BYTES", "0x10"},        {"QDB_PIN_BYTES", "256MiB"},
  };
  for (const auto& c : cases) {
    auto s = load({{c.name, c.value}});
    ASSERT_FALSE(s) << c.name << "=" << c.value;
    EXPECT_EQ(s.error().text(), std::string(c.name) + ": expected an unsigned decimal number of bytes");
    // The message names the variable but must not repeat the value it was given.
    EXPECT_EQ(s.error().text().find(c.value), std::string::npos);
  }
}

TEST(PageSettings, PlainNumbers) {
  EXPECT_EQ(parse_plain_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_plain_u64("+0"), 0u);
  EXPECT_EQ(parse_plain_u64("++1"), std::nullopt);
  EXPECT_EQ(parse_plain_u64(""), std::nullopt);
}

}  // namespace
}  // namespace qdb
