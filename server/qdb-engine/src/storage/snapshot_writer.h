// snapshot_writer.h: the two writers of snapshot and dump files (layout in
// snapshot.h). Both publish a file only complete and synced: the image is
// written under a temporary sibling name, synced, renamed over the target and
// the directory synced, so the target never holds a partial file and a
// failure leaves the previous one byte for byte as it was.
//
// - write_snapshot streams: a MutationProducer feeds it one Mutation at a time
//   and it writes them through a 1 MiB buffer, so a dump of any size never
//   holds a second copy of the database. The count must be known up front;
//   the header is filled in last. write_snapshot_streamed counts as it
//   writes, so the producer runs once; write_snapshot_measured takes an
//   image measured ahead (measuring_sink), so its checksum follows the
//   writes.
// - write_snapshot_tmp writes a list already in memory, built whole by
//   encode_mutations.
// - SnapshotCopy copies another snapshot's bytes as a reader passes them by,
//   under a watermark of its own; restamp_snapshot does the same from a file.
//
// The header's version follows what the mutations contain (SnapshotFeatures).
// Two writers must not target the same path at once: they would share the
// temporary file. No locks of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "storage/fs.h"
#include "storage/mutation.h"
#include "storage/snapshot.h"
#include "util/error.h"

namespace qdb {

// A callable taking one mutation, owned from then on. A sink may also take
// mutations already encoded (mutation_codec.h), as a producer reading stored
// encodings has them, so that none is built only to be encoded again.
class MutationSink {
 public:
  using One = std::function<Result<>(Mutation)>;
  // `count` whole encoded mutations back to back, each of a few kilobytes at
  // most and none raising a snapshot's version (SnapshotFeatures); the bytes
  // are borrowed for the call.
  using Encoded = std::function<Result<>(std::span<const std::uint8_t>, std::uint64_t)>;

  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, MutationSink> && std::is_invocable_r_v<Result<>, F&, Mutation>)
  MutationSink(F one) : one_(std::move(one)) {}
  MutationSink(One one, Encoded encoded) : one_(std::move(one)), encoded_(std::move(encoded)) {}

  Result<> operator()(Mutation m) const { return one_(std::move(m)); }
  // Whether encoded() may be called; a producer gives every mutation to
  // operator() otherwise.
  bool takes_encoded() const { return static_cast<bool>(encoded_); }
  Result<> encoded(std::span<const std::uint8_t> bytes, std::uint64_t count) const { return encoded_(bytes, count); }

 private:
  One one_;
  Encoded encoded_;
};
// Feeds a sink every mutation of an image in order; stops at the first error
// of the sink and returns it, or its own.
using MutationProducer = std::function<Result<>(const MutationSink&)>;

// What raises a snapshot's version, raised (never lowered) as mutations pass.
struct SnapshotFeatures {
  bool spatial = false;       // spatial indexes, spatial property values
  bool rel_schema = false;    // relationship indexes, property-type constraints
  bool format_needs = false;  // decimal values and what carries them
  bool tables = false;        // table mutations, table values on nodes

  void note(const Mutation& m);
  void add(const SnapshotFeatures& o);
  // 8 for tables (either form), 7 for a payload of 0xFFFFFFFF bytes or more,
  // then 6, 5, 4, and 3 when nothing is raised.
  std::uint32_t version(std::uint64_t payload_length) const;
};

// The temporary sibling of a target: its extension replaced by "tmp" (or
// ".tmp" appended when it has none, or when that would be the target itself).
std::string snapshot_temp_path(const std::string& target);

// Streams `count` mutations from the producer into a new file at the target;
// gives the file's length.
Result<std::uint64_t> write_snapshot(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                     std::uint64_t count, const MutationProducer& producer);
// The same for a producer whose count is not known: the count is written in
// front once the producer is done. The room left for it is as wide as the
// estimate's; a count of another width moves the mutations once, while they
// are read back for the checksum. The file is byte for byte the one
// write_snapshot writes with the right count.
Result<std::uint64_t> write_snapshot_streamed(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                              std::uint64_t count_estimate, const MutationProducer& producer);
// What an image holds, measured before it is written: its mutations, the
// bytes they encode to and what raises its version.
struct SnapshotMeasure {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  SnapshotFeatures features;

  void add(const SnapshotMeasure& o);
};
// A sink that only measures what it is given, into `into`.
MutationSink measuring_sink(SnapshotMeasure& into);
// The same for a producer whose image was measured ahead: the header is
// known from the start, so the checksum follows the writes instead of
// reading the whole file back after them. A producer that gives anything
// but the measured image fails the write.
Result<std::uint64_t> write_snapshot_measured(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                              const SnapshotMeasure& measure, const MutationProducer& producer);
// The complete file image of the mutations.
std::vector<std::uint8_t> encode_mutations(std::span<const Mutation> mutations, std::uint64_t watermark);
// Writes encode_mutations' image to the target.
Result<> write_snapshot_tmp(FileSystem& fs, const std::string& target, std::span<const Mutation> mutations,
                            std::uint64_t watermark);
// A snapshot written from another one's bytes as a reader takes them in (a
// SnapshotTee): the same version, length field and payload under another
// watermark, the checksum computed anew. Nothing is decoded: the reader
// that feeds the copy checks the bytes. publish() makes the copy the target
// once that read has succeeded; a copy never published leaves no file.
class SnapshotCopy final : public SnapshotTee {
 public:
  SnapshotCopy(FileSystem& fs, std::string target, std::uint64_t watermark);
  ~SnapshotCopy() override;
  SnapshotCopy(const SnapshotCopy&) = delete;
  SnapshotCopy& operator=(const SnapshotCopy&) = delete;

  Result<> header(const SnapshotHeaderInfo& info, std::span<const std::uint8_t> bytes) override;
  Result<> payload(std::span<const std::uint8_t> bytes) override;
  // Writes the header, syncs the file and renames it over the target; gives
  // the file's length. Fails when no whole snapshot came through.
  Result<std::uint64_t> publish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Rewrites the snapshot file at `path` under another watermark, checking its
// checksum on the way; nothing is decoded.
Result<> restamp_snapshot(FileSystem& fs, const std::string& path, std::uint64_t watermark);

// Syncs the directory holding the path ("." when it has none).
Result<> sync_parent_dir(FileSystem& fs, const std::string& path);

}  // namespace qdb
