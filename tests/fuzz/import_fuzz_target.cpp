// libFuzzer entry of the import fuzzer, built with clang. The conversion itself is built with
// the project's compiler (g++, for C++23) and its -fsanitize-coverage=trace-pc calls land here,
// feeding libFuzzer's extra counters so it is guided by our code's edges too. (libFuzzer's own
// __sanitizer_cov_trace_pc only stops the run, so the build renames g++'s calls to ours.)
#include <cstddef>
#include <cstdint>

extern "C" int qv_fuzz_convert(const uint8_t* data, size_t size);

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t qv_edge_counters[1 << 16];
static thread_local uintptr_t qv_previous_pc;

__attribute__((no_sanitize("coverage"))) void qv_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uintptr_t edge = (pc ^ qv_previous_pc) & ((1 << 16) - 1);
  qv_edge_counters[edge]++;
  qv_previous_pc = pc >> 1;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no use for.
__attribute__((no_sanitize("coverage"))) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize("coverage"))) void __sanitizer_cov_trace_cmpd(double, double) {}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return qv_fuzz_convert(data, size); }

}  // extern "C"
