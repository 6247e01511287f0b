// log_fixtures.h: the generator of the damaged commit logs and the snapshot
// versions pinned under tests/golden/wal/ and tests/golden/snapshot/. Each is
// written by our own writers and then patched byte by byte, the way a crash or
// a bad disk would leave it. log_fixture_test.cpp regenerates them and
// compares with the committed files (QDB_UPDATE_GOLDEN=1 rewrites those), and
// opens the committed bytes, so a change of writer cannot hide a change of
// what the readers accept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codec_samples.h"
#include "log_test_util.h"
#include "storage/log_files.h"
#include "storage/snapshot_writer.h"

namespace qdb::testing {

// A small frame for fixtures: a node and a text property.
inline std::vector<Mutation> small_frame(std::uint64_t lsn) {
  return {create_node(lsn), set_node(lsn, 1, Value::string(fmt::format("value {}", lsn)))};
}

// The frames of a log file, as (offset, total size), read by their headers.
inline std::vector<std::pair<std::uint64_t, std::uint64_t>> frame_extents(const std::vector<std::uint8_t>& file) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t at = kSegmentHeaderSize;
  while (at + kFrameHeaderSize <= file.size()) {
    const auto h = FrameHeader::parse(std::span<const std::uint8_t, kFrameHeaderSize>(file.data() + at, kFrameHeaderSize));
    out.emplace_back(at, kFrameHeaderSize + h.payload_length);
    at += kFrameHeaderSize + h.payload_length;
  }
  return out;
}

// Byte patches on one file of a fixture directory.
class Patch {
 public:
  Patch(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)), bytes_(file_bytes(fs, path_)) {}
  ~Patch() { put_file(fs_, path_, bytes_); }

  std::uint64_t frame(std::size_t k) const { return frame_extents(bytes_).at(k).first; }
  std::uint64_t frame_size(std::size_t k) const { return frame_extents(bytes_).at(k).second; }
  Patch& flip(std::uint64_t at, std::uint8_t mask = 0x10) {
    bytes_.at(at) ^= mask;
    return *this;
  }
  Patch& cut(std::uint64_t at) {
    bytes_.resize(at);
    return *this;
  }
  Patch& zero_from(std::uint64_t at) {
    std::fill(bytes_.begin() + static_cast<std::ptrdiff_t>(at), bytes_.end(), 0);
    return *this;
  }
  Patch& append_zeros(std::size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // Gives frame k another LSN and makes its checksum right again.
  Patch& set_lsn(std::size_t k, std::uint64_t lsn) {
    const std::uint64_t f = frame(k);
    const std::uint64_t n = frame_size(k) - kFrameHeaderSize;
    for (int i = 0; i < 8; ++i) bytes_[f + kFrameHeaderSize + i] = static_cast<std::uint8_t>(lsn >> (8 * i));
    const std::uint64_t sum = fnv1a64(std::span(bytes_.data() + f + kFrameHeaderSize, n));
    for (int i = 0; i < 8; ++i) bytes_[f + 12 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
    return *this;
  }

 private:
  FileSystem& fs_;
  std::string path_;
  std::vector<std::uint8_t> bytes_;
};

// Writes small frames `first`..`last` into the log of `dir`, sealing after
// each LSN listed in `seal_after`.
inline void write_small_log(const std::shared_ptr<FileSystem>& fs, const std::string& dir, std::uint64_t last,
                            std::vector<std::uint64_t> seal_after = {}) {
  auto log = open_log(fs, dir, Durability::Sync);
  ASSERT_TRUE(log);
  while (log->next_lsn() <= last) {
    const std::uint64_t lsn = log->next_lsn();
    ASSERT_TRUE(log->append(small_frame(lsn)));
    if (std::find(seal_after.begin(), seal_after.end(), lsn) != seal_after.end()) {
      ASSERT_TRUE(log->seal_active());
    }
  }
}

struct LogFixture {
  std::string name;
  std::function<void(const std::shared_ptr<FileSystem>&, const std::string&)> build;
};

inline std::vector<LogFixture> log_fixtures() {
  const auto active = [](const std::string& dir) { return dir + "/wal.log"; };
  return {
      {"clean", [](auto fs, const std::string& d) { write_small_log(fs, d, 4, {2}); }},
      {"torn-header",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 4);
         Patch p(*fs, active(d));
         p.cut(p.frame(3) + 11);
       }},
      {"torn-payload",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 4);
         Patch p(*fs, active(d));
         p.cut(p.frame(3) + p.frame_size(3) - 5);
       }},
      {"bad-length-last",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 3);
         Patch p(*fs, active(d));
         p.flip(p.frame(2) + 1);
       }},
      {"bad-length-zero-tail",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 4);
         Patch p(*fs, active(d));
         p.zero_from(p.frame(2));  // a lost write leaves zeros
       }},
      {"bad-length-then-valid",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 4);
         Patch p(*fs, active(d));
         p.flip(p.frame(2));
       }},
      {"bad-checksum-last",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 3);
         Patch p(*fs, active(d));
         p.flip(p.frame(2) + p.frame_size(2) - 2);
       }},
      {"bad-checksum-zero-tail",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 3);
         Patch p(*fs, active(d));
         p.flip(p.frame(2) + p.frame_size(2) - 2).append_zeros(4096);
       }},
      {"bad-checksum-then-valid",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 4);
         Patch p(*fs, active(d));
         p.flip(p.frame(2) + p.frame_size(2) - 2);
       }},
      {"non-monotonic-lsn",
       [=](auto fs, const std::string& d) {
         write_small_log(fs, d, 4);
         Patch p(*fs, active(d));
         p.set_lsn(2, 2);
       }},
      {"sealed-damage",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 4, {3});
         Patch p(*fs, d + "/" + sealed_segment_name(0));
         p.cut(p.frame(2) + p.frame_size(2) - 1);
       }},
      {"sealed-id-gap",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 4, {1, 2, 3});
         ASSERT_TRUE(fs->remove(d + "/" + sealed_segment_name(1)));
       }},
      {"floor-above-first",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 5, {1, 2, 3, 4});
         put_file(*fs, d + "/wal.floor", encode_floor(2));
       }},
      {"reset-intent",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 3, {2});
         put_file(*fs, d + "/wal.reset.tmp", kResetMarker);
       }},
      {"reset-published",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 3, {2});
         put_file(*fs, d + "/wal.reset", kResetMarker);
       }},
      {"reset-both-markers",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 3, {2});
         put_file(*fs, d + "/wal.reset", kResetMarker);
         put_file(*fs, d + "/wal.reset.tmp", kResetMarker);
       }},
      {"reset-bad-marker",
       [](auto fs, const std::string& d) {
         write_small_log(fs, d, 3, {2});
         auto marker = kResetMarker;
         std::swap(marker[20], marker[21]);
         put_file(*fs, d + "/wal.reset", marker);
       }},
  };
}

// The mutations of the snapshot fixtures.
inline std::vector<Mutation> snapshot_mutations(std::uint32_t version) {
  std::vector<Mutation> ms = {Mutation(Mutation::DefineLabel{"Person"}), Mutation(Mutation::DefinePropKey{"name"}),
                              create_node(0), Mutation(Mutation::AddLabel{NodeId(0), LabelId(0)}),
                              set_node(0, 0, Value::string("Ada"))};
  if (version == 4) ms.push_back(Mutation(Mutation::CreateSpatialIndex{"where", LabelId(0), PropKeyId(0)}));
  if (version == 5) ms.push_back(Mutation(Mutation::CreateRelIndex{RelTypeId(0), PropKeyId(0)}));
  if (version == 6) ms.push_back(set_node(0, 0, Value::decimal(DecimalVal{314, 2})));
  if (version == 8) ms.push_back(Mutation(Mutation::PutRow{7, {1, 2}, {3, 4, 5}}));
  return ms;
}

// Rewrites a snapshot image's version and length field and makes its
// checksum right for them (the forms our writer never produces for a small
// payload: version 2, and the large forms).
inline std::vector<std::uint8_t> reformed_snapshot(std::vector<std::uint8_t> image, std::uint32_t version,
                                                   bool large_form) {
  for (int i = 0; i < 4; ++i) image[8 + i] = static_cast<std::uint8_t>(version >> (8 * i));
  if (large_form) std::fill(image.begin() + 20, image.begin() + 24, 0xFF);
  std::span<const std::uint8_t> payload(image.data() + 32, image.size() - 32);
  const std::uint64_t h = version == 2 ? fnv1a64(payload) : fnv1a64_update(fnv1a64(std::span(image.data(), 24)), payload);
  for (int i = 0; i < 8; ++i) image[24 + i] = static_cast<std::uint8_t>(h >> (8 * i));
  return image;
}

struct SnapshotFixture {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

inline std::vector<SnapshotFixture> snapshot_fixtures() {
  const std::uint64_t wm = 42;
  auto image = [&](std::uint32_t v) { return encode_mutations(snapshot_mutations(v), wm); };
  std::vector<SnapshotFixture> out = {
      {"empty.qdb", encode_mutations({}, 7)},
      {"v2.qdb", reformed_snapshot(image(3), 2, false)},
      {"v3.qdb", image(3)},
      {"v4.qdb", image(4)},
      {"v5.qdb", image(5)},
      {"v6.qdb", image(6)},
      {"v7-large-form.qdb", reformed_snapshot(image(3), 7, true)},
      {"v8.qdb", image(8)},
      {"v8-large-form.qdb", reformed_snapshot(image(8), 8, true)},
  };
  auto truncated = image(3);
  truncated.pop_back();
  out.push_back({"truncated.qdb", truncated});
  auto trailing = image(3);
  trailing.push_back(0);
  out.push_back({"trailing.qdb", trailing});
  auto watermark = image(3);
  watermark[12] ^= 1;  // covered by the checksum from version 3 on
  out.push_back({"v3-watermark-changed.qdb", watermark});
  auto v2_watermark = reformed_snapshot(image(3), 2, false);
  v2_watermark[12] ^= 1;  // not covered in version 2
  out.push_back({"v2-watermark-changed.qdb", v2_watermark});
  return out;
}

}  // namespace qdb::testing
