// bench_util.h: what the benchmarks share besides the ratio reporter: one
// scratch directory per run, removed at exit, and must(), which ends the run
// on an error (a benchmark has no one to report it to).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "util/error.h"

namespace qdb {

inline const std::string& bench_scratch_dir() {
  // Never destroyed: an exit handler registered while a static is being
  // initialised runs after that static's destructor, so a plain static
  // string would be gone when the handler looks for the folder, and every
  // run would leave its (gigabyte-sized) files behind.
  static const std::string* const dir = [] {
    auto* tmpl = new std::string((std::filesystem::temp_directory_path() / "qdb-bench-XXXXXX").string());
    if (::mkdtemp(tmpl->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(bench_scratch_dir(), ec);
    });
    return tmpl;
  }();
  return *dir;
}

[[noreturn]] inline void bench_fail(const EngineError& e, const char* what = nullptr) {
  if (what != nullptr) {
    std::fprintf(stderr, "bench: %s: %s\n", what, e.to_string().c_str());
  } else {
    std::fprintf(stderr, "bench: %s\n", e.to_string().c_str());
  }
  std::abort();
}

template <class T>
T must(Result<T> r) {
  if (!r) bench_fail(r.error());
  return std::move(*r);
}
inline void must(Result<> r) {
  if (!r) bench_fail(r.error());
}

// The same, naming the step that failed.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) bench_fail(r.error(), what);
  return std::move(*r);
}
inline void must(Result<> r, const char* what) {
  if (!r) bench_fail(r.error(), what);
}
template <class T>
T check(Result<T> r, const char* what) {
  if (!r) bench_fail(r.error(), what);
  return std::move(*r);
}
inline void check(Result<> r, const char* what) {
  if (!r) bench_fail(r.error(), what);
}
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what);
    std::abort();
  }
}

}  // namespace qdb
