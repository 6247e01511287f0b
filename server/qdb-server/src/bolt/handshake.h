// handshake.h: the Bolt handshake: the client's magic and four version
// proposals, and the server's answer with the one version both will speak.
// The server speaks 4.4 and 5.0 to 5.4, offering at most its configured
// maximum. No shared state.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "bolt/io.h"
#include "server/settings.h"

namespace qdb::bolt {

using server::BoltVersion;

inline constexpr std::array<std::uint8_t, 4> kBoltMagic = {0x60, 0x60, 0xB0, 0x17};

// The first acceptable proposal in the client's order; none when no proposal
// offers a version the server speaks (4.x offers below 4.4 included: the
// server never answers with a version the client did not offer).
std::optional<BoltVersion> negotiate_bolt_version(std::span<const std::uint8_t, 16> proposals, BoltVersion max);

// Reads the magic and the proposals, answers and returns the version.
// Conn: IoResult<> read_exact(void*, n); IoResult<> send_bytes(string_view).
template <class Conn>
IoResult<BoltVersion> server_handshake(Conn& conn, BoltVersion max) {
  std::uint8_t magic[4];
  if (auto r = conn.read_exact(magic, 4); !r) return std::unexpected(std::move(r.error()));
  if (std::memcmp(magic, kBoltMagic.data(), 4) != 0) {
    return std::unexpected(IoError::invalid_data("bad Bolt magic"));
  }
  std::array<std::uint8_t, 16> proposals;
  if (auto r = conn.read_exact(proposals.data(), 16); !r) return std::unexpected(std::move(r.error()));
  const auto chosen = negotiate_bolt_version(proposals, max);
  const char answer[4] = {0, 0, static_cast<char>(chosen ? chosen->minor : 0),
                          static_cast<char>(chosen ? chosen->major : 0)};
  if (auto r = conn.send_bytes(std::string_view(answer, 4)); !r) return std::unexpected(std::move(r.error()));
  if (!chosen) return std::unexpected(IoError::unsupported("no acceptable Bolt version"));
  return *chosen;
}

}  // namespace qdb::bolt
