// log_test_util.h: what the commit-log and snapshot tests share: a workload
// whose frames are a pure function of their LSN (so any frame read back can be
// checked byte for byte, whichever process or cycle wrote it), file helpers,
// and a replay that collects what a log holds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "storage/codec.h"
#include "storage/commit_log.h"
#include "storage/fault_fs.h"
#include "storage/log_format.h"
#include "storage/mutation.h"
#include "storage/mutation_codec.h"

namespace qdb::testing {

inline Mutation set_node(std::uint64_t node, std::uint32_t key, Value v) {
  return Mutation(Mutation::SetNodeProp{NodeId(node), PropKeyId(key), std::move(v)});
}
inline Mutation set_rel(std::uint64_t rel, std::uint32_t key, Value v) {
  return Mutation(Mutation::SetRelProp{RelId(rel), PropKeyId(key), std::move(v)});
}
inline Mutation create_node(std::uint64_t node) { return Mutation(Mutation::CreateNode{NodeId(node)}); }

inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// The frame a workload commits as `lsn`: a node and one or two properties,
// usually small, now and then spanning many pages so that a crash can tear
// it in the middle.
inline std::vector<Mutation> frame_for(std::uint64_t lsn) {
  const std::uint64_t h = mix(lsn);
  std::size_t size = 8 + h % 200;
  if (h % 13 == 0) size = 4096 + (h >> 8) % 60000;
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(mix(lsn * 131 + i / 8) >> (8 * (i % 8)));
  std::vector<Mutation> out;
  out.push_back(create_node(lsn));
  out.push_back(set_node(lsn, 1, Value::bytes(bytes)));
  if (h % 3 == 0) out.push_back(set_node(lsn, 2, Value::integer(static_cast<std::int64_t>(lsn))));
  return out;
}

inline bool frame_is_workload(const DecodedFrame& f) {
  const auto expected = frame_for(f.lsn);
  if (f.records.size() != expected.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!(f.records[i].mutation == expected[i])) return false;
  }
  return true;
}

// The LSNs a log holds, every frame checked against the workload.
inline std::vector<std::uint64_t> workload_lsns(const CommitLog& log) {
  std::vector<std::uint64_t> lsns;
  auto r = log.replay(0, [&](const DecodedFrame& f) -> Result<> {
    EXPECT_TRUE(frame_is_workload(f)) << "frame " << f.lsn << " holds other records than were committed";
    lsns.push_back(f.lsn);
    return {};
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return lsns;
}

// 1, 2, ..., n.
inline std::vector<std::uint64_t> iota_lsns(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = first; i <= last; ++i) v.push_back(i);
  return v;
}

inline std::vector<std::uint8_t> file_bytes(FileSystem& fs, const std::string& path) {
  auto b = fs.read_file(path);
  EXPECT_TRUE(b) << path << ": " << b.error().to_string();
  return b ? *b : std::vector<std::uint8_t>{};
}

// Replaces a file's content (created when missing), synced.
inline void put_file(FileSystem& fs, const std::string& path, std::span<const std::uint8_t> bytes) {
  (void)fs.remove(path);
  auto f = fs.open(path, OpenMode::CreateExclusive);
  ASSERT_TRUE(f) << path;
  ASSERT_TRUE((*f)->write_at(0, bytes));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE(fs.sync_dir(parent_path(path)));
}

inline std::vector<std::string> sorted_names(FileSystem& fs, const std::string& dir) {
  auto names = *fs.list(dir);
  std::sort(names.begin(), names.end());
  return names;
}

inline std::unique_ptr<CommitLog> open_log(const std::shared_ptr<FileSystem>& fs, const std::string& dir,
                                           Durability d = Durability::Sync) {
  auto log = CommitLog::recover(fs, dir, d);
  EXPECT_TRUE(log) << log.error().to_string();
  return log ? std::move(*log) : nullptr;
}

// A property key directory over a map, as the hybrid property store keeps
// one: each property points at its newest Set record.
class MapKeyDirectory final : public PropertyKeyDirectory {
 public:
  const std::map<std::uint64_t, std::uint64_t>& live_set_bytes() const override { return live_; }
  std::optional<MutationLoc> find_location(std::uint32_t kind, std::uint64_t id, std::uint32_t key) const override {
    auto it = locs_.find({kind, id, key});
    if (it == locs_.end()) return std::nullopt;
    return it->second;
  }
  // Installs what a commit wrote: Set records take over their property.
  void install(std::span<const Mutation> ms, std::span<const MutationLoc> locs) {
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (const auto* s = std::get_if<Mutation::SetNodeProp>(&ms[i].op)) point(kNodeProperty, s->node.value, s->key.value, locs[i]);
      if (const auto* s = std::get_if<Mutation::SetRelProp>(&ms[i].op)) point(kRelProperty, s->rel.value, s->key.value, locs[i]);
    }
  }
  void relocate(const std::vector<PropertyRelocation>& moves) {
    for (const auto& r : moves) {
      auto& loc = locs_.at({r.element_kind, r.element_id, r.key});
      EXPECT_EQ(loc, r.old_loc);
      loc = r.new_loc;
    }
  }
  std::size_t size() const { return locs_.size(); }

 private:
  void point(std::uint32_t kind, std::uint64_t id, std::uint32_t key, const MutationLoc& loc) {
    auto [it, fresh] = locs_.try_emplace({kind, id, key}, loc);
    if (!fresh) {
      live_[it->second.segment_id] -= it->second.len + kRecordHeaderSize;
      it->second = loc;
    }
    live_[loc.segment_id] += loc.len + kRecordHeaderSize;
  }

  std::map<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t>, MutationLoc> locs_;
  std::map<std::uint64_t, std::uint64_t> live_;
};

// Appends the workload's frames for LSNs next..last.
inline void append_workload(CommitLog& log, std::uint64_t last) {
  while (log.next_lsn() <= last) {
    auto r = log.append(frame_for(log.next_lsn()));
    ASSERT_TRUE(r) << r.error().to_string();
  }
}

}  // namespace qdb::testing
