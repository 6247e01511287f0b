/*
 * Inflates compressed bytes from one fixed buffer straight into the caller's span, keeping the
 * zlib state between reads so that each call resumes where the last stopped.
 */
#include "storage/gzip_source.h"

#include <fmt/format.h>

#include <algorithm>

namespace qdb {

GzipSource::~GzipSource() {
  if (started_) inflateEnd(&z_);
}

Result<std::size_t> GzipSource::read(std::span<std::uint8_t> out) {
  if (!started_) {
    // 15 is the largest window; adding 16 makes zlib accept only the gzip wrapper.
    if (inflateInit2(&z_, 16 + 15) != Z_OK) return std::unexpected(EngineError::io("gzip: cannot start the decoder"));
    started_ = true;
  }
  if (out.empty()) return 0;
  for (;;) {
    // Refilled before the member test, so no input left there means the source has ended.
    if (z_.avail_in == 0 && !input_done_) {
      const std::size_t got = QDB_TRY(in_.read(buffer_));
      z_.next_in = buffer_.data();
      z_.avail_in = static_cast<uInt>(got);
      if (got == 0) input_done_ = true;
    }
    if (member_done_) {
      if (z_.avail_in == 0) return 0;  // the end of the last member
      // The reset keeps the unread input, which must start the next member.
      if (inflateReset(&z_) != Z_OK) return std::unexpected(EngineError::io("gzip: cannot restart the decoder"));
      member_done_ = false;
    }
    // An entirely empty source ends here too.
    if (z_.avail_in == 0) return std::unexpected(EngineError::io("gzip: compressed data is truncated"));
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const int r = inflate(&z_, Z_NO_FLUSH);
    const std::size_t produced = out.size() - z_.avail_out;
    if (r == Z_STREAM_END) {
      member_done_ = true;
    } else if (r != Z_OK && r != Z_BUF_ERROR) {
      return std::unexpected(EngineError::io(fmt::format("gzip: {}", z_.msg != nullptr ? z_.msg : "corrupt data")));
    }
    produced_ += produced;
    if (produced_ > budget_) return std::unexpected(EngineError::io(budget_message_));
    // A header may yield no output; returning 0 would signal the end.
    if (produced > 0) return produced;
  }
}

}  // namespace qdb
