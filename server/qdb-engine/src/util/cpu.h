// cpu.h: what the processor offers beyond the x86-64 baseline the engine is
// built for, asked once. Hot loops with a faster form for such a processor
// compile it under a target attribute and choose it through these.
// Thread-safe.
#pragma once

namespace qdb {

// BMI1, BMI2 and LZCNT, with a PDEP and PEXT of a few cycles: every Intel part
// with BMI2, and AMD's from Zen 3 (family 19h) on. Earlier AMD parts run them
// in microcode, a bit at a time, far slower than the shifts they replace.
bool cpu_has_fast_pdep();

// AVX2.
bool cpu_has_avx2();

}  // namespace qdb
