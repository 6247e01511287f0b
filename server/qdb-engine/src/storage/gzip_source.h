// gzip_source.h: GzipSource, the decompressed bytes of a gzip file as an
// ArchiveByteSource, for the tar reader of archives that come from outside.
// Concatenated members read as one stream; each member's CRC-32 and length
// are checked by zlib, and anything after the last member that is not a
// further member fails. A budget on the output stops a small file that
// claims gigabytes as soon as it passes it.
#pragma once

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string>

#include "storage/tar_reader.h"

namespace qdb {

class GzipSource final : public ArchiveByteSource {
 public:
  // Past `budget` bytes of output a read fails with an Io error of
  // `budget_message`.
  explicit GzipSource(ArchiveByteSource& in, std::uint64_t budget = UINT64_MAX, std::string budget_message = {})
      : in_(in), budget_(budget), budget_message_(std::move(budget_message)) {}
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;
  ~GzipSource() override;

  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  ArchiveByteSource& in_;
  std::uint64_t budget_;
  std::string budget_message_;
  std::uint64_t produced_ = 0;
  z_stream z_{};
  bool started_ = false;
  bool member_done_ = false;
  bool input_done_ = false;
  std::array<std::uint8_t, 32768> buffer_{};
};

}  // namespace qdb
