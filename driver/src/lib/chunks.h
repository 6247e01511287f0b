// chunks.h: reassembly of one chunked Bolt message from any exact reader, so
// the socket path and an in-memory source share the one loop.
#pragma once

#include <cstddef>
#include <string>

#include "value/client_value.h"

namespace qdb::driver {

// read(char* out, size_t n) -> DriverResult<void> fills exactly n bytes.
// Leading zero-length chunks are no-op messages and are skipped.
template <class Read>
DriverResult<void> reassemble_chunks(Read&& read, std::string& body) {
  body.clear();
  for (;;) {
    unsigned char header[2];
    if (auto ok = read(reinterpret_cast<char*>(header), 2); !ok) return ok;
    const std::size_t len = (std::size_t{header[0]} << 8) | header[1];
    if (len == 0) {
      if (body.empty()) continue;
      return {};
    }
    if (body.size() + len > kMaxMessageBytes) return protocol_error("message exceeds 64 MiB");
    const std::size_t at = body.size();
    body.resize(at + len);
    if (auto ok = read(body.data() + at, len); !ok) return ok;
  }
}

}  // namespace qdb::driver
