/*
 * Probes CPUID on the first call of each query and keeps the answer in a function-local static,
 * whose initialisation is thread-safe; off x86-64 both queries are simply false.
 */
#include "util/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace qdb {

#if defined(__x86_64__)
namespace {

unsigned amd_family() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  const unsigned base = (eax >> 8) & 0xF;
  // The extended family is added only when the base field is full: 0xF + 0xA gives 0x19, the
  // lowest AMD family detect_fast_pdep accepts.
  return base == 0xF ? base + ((eax >> 20) & 0xFF) : base;
}

bool detect_fast_pdep() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi") || !__builtin_cpu_supports("bmi2") || !__builtin_cpu_supports("abm")) {
    return false;
  }
  if (__builtin_cpu_is("intel")) return true;
  return __builtin_cpu_is("amd") && amd_family() >= 0x19;
}

}  // namespace

bool cpu_has_fast_pdep() {
  static const bool yes = detect_fast_pdep();
  return yes;
}

bool cpu_has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#else
bool cpu_has_fast_pdep() { return false; }
bool cpu_has_avx2() { return false; }
#endif

}  // namespace qdb
