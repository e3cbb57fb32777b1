#pragma once
// Linear-interpolation resampler to 16000 Hz for imported audio. No low-pass filter: the
// transcriber copes with the aliasing, and the output stays predictable sample for sample.
#include <span>
#include <vector>

namespace qv {

class LinearResampler {
 public:
  // source_rate is taken as at least 1.
  explicit LinearResampler(int source_rate);

  // Appends the 16000 Hz samples for `in` to `out`. Feeding a signal in pieces gives exactly the
  // samples of feeding it whole.
  void process(std::span<const float> in, std::vector<float>& out);

 private:
  double step_;       // input samples per output sample
  double pos_ = 0.0;  // next output position, in input intervals after `last_`
  float last_ = 0.0f;
  bool primed_ = false;
};

}  // namespace qv
