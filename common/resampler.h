#pragma once
// Linear-interpolation resampler, used for recordings and imports alike. No low-pass
// filter is applied before decimation. State carries across batches, so any split of the input
// gives the same output.
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

class Resampler {
 public:
  // Both rates must be non-zero; a zero rate stops the program.
  Resampler(uint32_t in_rate, uint32_t out_rate);

  // Appends the output for `input` to `out`.
  void process(std::span<const float> input, std::vector<float>& out);

 private:
  double step_;
  double pos_ = 0.0;
  float last_ = 0.0f;
  bool primed_ = false;
};

}  // namespace qv
