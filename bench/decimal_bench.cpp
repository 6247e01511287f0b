// Decimal arithmetic and text against GCC's decimal128 (libgcc's BID
// routines behind std::decimal::decimal128).
//
// Operands: 1024 pairs with 1 to 12 digits and scales 0 to 6, as prices and
// measurements are, the same values on both sides; the "_wide" groups use 30
// to 34 digits (decimal128 holds 34) and scales 0 to 30, for the 256-bit
// paths, without a goal. The references:
// - add, mul, div: decimal128's operators (34-digit results);
// - parse: the digits read into a 64-bit coefficient and an exponent, then
//   std::decimal::make_decimal128, the constructor libstdc++ offers (it has
//   no text reader);
// - to_text: the BID encoding taken apart (coefficient and exponent bits) and
//   the coefficient written with the point inserted, as ours does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <decimal/decimal>

#include "bench_ratio.h"
#include "value/decimal/decimal.h"

namespace {

using qdb::DecimalVal;
using std::decimal::decimal128;

QDB_BENCH_GOAL("decimal_add", 2.0, "GCC decimal128");
QDB_BENCH_GOAL("decimal_mul", 2.0, "GCC decimal128");
QDB_BENCH_GOAL("decimal_div", 3.0, "GCC decimal128");

constexpr std::size_t kCount = 1024;  // a power of two, so the index wraps by masking

struct Data {
  std::vector<DecimalVal> a, b;
  std::vector<decimal128> ra, rb;
  std::vector<std::string> texts;
};

template <bool kWide>
const Data& data() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    auto digits_of = [&](int n) {
      long long v = 0;
      for (int i = 0; i < n; ++i) v = v * 10 + static_cast<long long>(rng() % 10);
      return v;
    };
    auto one = [&](DecimalVal& ours, decimal128& ref) {
      // A wide coefficient is two halves: high * 10^17 + low, both exact in decimal128.
      const int digits = kWide ? static_cast<int>(rng() % 5) + 30 : static_cast<int>(rng() % 12) + 1;
      const long long high = digits > 17 ? digits_of(digits - 17) : 0;
      long long low = digits_of(std::min(digits, 17));
      if (high == 0 && low == 0) low = 7;
      const bool negative = rng() % 4 == 0;
      const int scale = static_cast<int>(rng() % (kWide ? 31 : 7));
      __int128 coef = static_cast<__int128>(high) * 100000000000000000LL + low;
      ours = DecimalVal{negative ? -coef : coef, static_cast<std::uint8_t>(scale)};
      ref = std::decimal::make_decimal128(high, 17 - scale) + std::decimal::make_decimal128(low, -scale);
      if (negative) ref = -ref;
    };
    d.a.resize(kCount);
    d.b.resize(kCount);
    d.ra.resize(kCount);
    d.rb.resize(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      one(d.a[i], d.ra[i]);
      one(d.b[i], d.rb[i]);
      d.texts.push_back(d.a[i].to_text());
    }
    return d;
  }();
  return d;
}

template <bool kWide = false, class F>
void run_ours(benchmark::State& state, F op) {
  const Data& d = data<kWide>();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = op(d.a[i], d.b[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kCount - 1);
  }
}

template <bool kWide = false, class F>
void run_ref(benchmark::State& state, F op) {
  const Data& d = data<kWide>();
  std::size_t i = 0;
  for (auto _ : state) {
    decimal128 r = op(d.ra[i], d.rb[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kCount - 1);
  }
}

void decimal_add_ours(benchmark::State& s) { run_ours(s, DecimalVal::add); }
void decimal_add_ref(benchmark::State& s) { run_ref(s, [](decimal128 x, decimal128 y) { return x + y; }); }
void decimal_mul_ours(benchmark::State& s) { run_ours(s, DecimalVal::mul); }
void decimal_mul_ref(benchmark::State& s) { run_ref(s, [](decimal128 x, decimal128 y) { return x * y; }); }
void decimal_div_ours(benchmark::State& s) { run_ours(s, DecimalVal::div); }
void decimal_div_ref(benchmark::State& s) { run_ref(s, [](decimal128 x, decimal128 y) { return x / y; }); }
BENCHMARK(decimal_add_ours)->Name("decimal_add/ours");
BENCHMARK(decimal_add_ref)->Name("decimal_add/ref");
BENCHMARK(decimal_mul_ours)->Name("decimal_mul/ours");
BENCHMARK(decimal_mul_ref)->Name("decimal_mul/ref");
BENCHMARK(decimal_div_ours)->Name("decimal_div/ours");
BENCHMARK(decimal_div_ref)->Name("decimal_div/ref");

void decimal_add_wide_ours(benchmark::State& s) { run_ours<true>(s, DecimalVal::add); }
void decimal_add_wide_ref(benchmark::State& s) { run_ref<true>(s, [](decimal128 x, decimal128 y) { return x + y; }); }
void decimal_mul_wide_ours(benchmark::State& s) { run_ours<true>(s, DecimalVal::mul); }
void decimal_mul_wide_ref(benchmark::State& s) { run_ref<true>(s, [](decimal128 x, decimal128 y) { return x * y; }); }
void decimal_div_wide_ours(benchmark::State& s) { run_ours<true>(s, DecimalVal::div); }
void decimal_div_wide_ref(benchmark::State& s) { run_ref<true>(s, [](decimal128 x, decimal128 y) { return x / y; }); }
BENCHMARK(decimal_add_wide_ours)->Name("decimal_add_wide/ours");
BENCHMARK(decimal_add_wide_ref)->Name("decimal_add_wide/ref");
BENCHMARK(decimal_mul_wide_ours)->Name("decimal_mul_wide/ours");
BENCHMARK(decimal_mul_wide_ref)->Name("decimal_mul_wide/ref");
BENCHMARK(decimal_div_wide_ours)->Name("decimal_div_wide/ours");
BENCHMARK(decimal_div_wide_ref)->Name("decimal_div_wide/ref");

// The reference reader: sign, digits with one optional point, into a 64-bit
// coefficient and exponent (the benchmark texts have at most 12 digits).
decimal128 ref_parse(const std::string& s) {
  std::size_t i = 0;
  const bool negative = s[0] == '-';
  if (negative) ++i;
  long long coef = 0;
  int exponent = 0;
  bool fraction = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '.') {
      fraction = true;
      continue;
    }
    coef = coef * 10 + (s[i] - '0');
    if (fraction) --exponent;
  }
  return std::decimal::make_decimal128(negative ? -coef : coef, exponent);
}

void decimal_parse_ours(benchmark::State& state) {
  const Data& d = data<false>();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = DecimalVal::parse(d.texts[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kCount - 1);
  }
}
void decimal_parse_ref(benchmark::State& state) {
  const Data& d = data<false>();
  std::size_t i = 0;
  for (auto _ : state) {
    decimal128 r = ref_parse(d.texts[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kCount - 1);
  }
}
BENCHMARK(decimal_parse_ours)->Name("decimal_parse/ours");
BENCHMARK(decimal_parse_ref)->Name("decimal_parse/ref");

// BID128: sign in bit 127, a 14-bit biased exponent in bits 113..126 and a
// binary coefficient below 2^113 (the encodings with '11' after the sign hold
// infinities, NaNs and non-canonical values, which the data has none of).
void ref_to_text(decimal128 v, std::string& out) {
  const auto raw = v.__getval();
  std::uint64_t w[2];
  std::memcpy(w, &raw, sizeof w);
  const bool negative = (w[1] >> 63) != 0;
  const int exponent = static_cast<int>((w[1] >> 49) & 0x3FFF) - 6176;
  unsigned __int128 coef = (static_cast<unsigned __int128>(w[1] & ((std::uint64_t{1} << 49) - 1)) << 64) | w[0];
  char buf[48];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(coef % 10));
    coef /= 10;
  } while (coef != 0);
  const auto n = static_cast<std::size_t>(buf + sizeof buf - p);
  if (negative) out.push_back('-');
  if (exponent >= 0) {
    out.append(p, n);
    out.append(static_cast<std::size_t>(exponent), '0');
    return;
  }
  const auto scale = static_cast<std::size_t>(-exponent);
  if (scale < n) {
    out.append(p, n - scale);
    out.push_back('.');
    out.append(p + (n - scale), scale);
  } else {
    out.append("0.");
    out.append(scale - n, '0');
    out.append(p, n);
  }
}

void decimal_to_text_ours(benchmark::State& state) {
  const Data& d = data<false>();
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    d.a[i].to_text(out);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) & (kCount - 1);
  }
}
void decimal_to_text_ref(benchmark::State& state) {
  const Data& d = data<false>();
  std::string out;
  std::size_t i = 0;
  for (auto _ : state) {
    out.clear();
    ref_to_text(d.ra[i], out);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) & (kCount - 1);
  }
}
BENCHMARK(decimal_to_text_ours)->Name("decimal_to_text/ours");
BENCHMARK(decimal_to_text_ref)->Name("decimal_to_text/ref");

}  // namespace
