// wkb_writer.h: WKB written byte by byte, in either byte order, for tests of
// the display reader (and for comparing it with GEOS).
#pragma once

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qdb::app::test {

struct Wkb {
  std::vector<std::uint8_t> b;
  bool big = false;
  Wkb& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Wkb& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
    return *this;
  }
  Wkb& f64(double d) {
    const auto u = std::bit_cast<std::uint64_t>(d);
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (big ? 56 - 8 * i : 8 * i)));
    return *this;
  }
  Wkb& head(std::uint32_t type) { return u8(big ? 0 : 1).u32(type); }
  // A count, then the positions.
  Wkb& coords(std::initializer_list<std::pair<double, double>> ps) {
    u32(static_cast<std::uint32_t>(ps.size()));
    for (auto [x, y] : ps) f64(x).f64(y);
    return *this;
  }
  Wkb& point(double x, double y) { return head(1).f64(x).f64(y); }
  Wkb& line(std::initializer_list<std::pair<double, double>> ps) { return head(2).coords(ps); }
  Wkb& append(const Wkb& w) {
    b.insert(b.end(), w.b.begin(), w.b.end());
    return *this;
  }
  std::string hex() const {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
  }
};

}  // namespace qdb::app::test
