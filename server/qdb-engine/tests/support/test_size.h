#pragma once

// The step count of a randomized model test. Under AddressSanitizer every step
// costs ten times as much, and what that build looks for (memory errors on the
// same paths) shows in a quarter of the steps; the plain build runs them all.
namespace qdb::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kModelStepDivisor = 4;
#else
inline constexpr int kModelStepDivisor = 1;
#endif

constexpr int model_steps(int full) { return full / kModelStepDivisor; }

}  // namespace qdb::testing
