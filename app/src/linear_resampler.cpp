/*
 * Converts audio to 16000 Hz by linear interpolation, carrying the last input and fractional
 * position between calls.
 */
#include "linear_resampler.h"

#include <algorithm>

namespace qv {

LinearResampler::LinearResampler(int source_rate)
    : step_(static_cast<double>(std::max(source_rate, 1)) / 16000.0) {}

void LinearResampler::process(std::span<const float> in, std::vector<float>& out) {
  for (float x : in) {
    if (!primed_) {
      out.push_back(x);
      last_ = x;
      // Example: at 48000 Hz step_ is 3, so every third input is emitted.
      pos_ = step_;
      primed_ = true;
      continue;
    }
    while (pos_ <= 1.0) {
      out.push_back(static_cast<float>(pos_) * (x - last_) + last_);
      pos_ += step_;
    }
    pos_ -= 1.0;
    last_ = x;
  }
}

}  // namespace qv
