#include "common/resampler.h"

#include <cstdlib>

namespace qv {

Resampler::Resampler(uint32_t in_rate, uint32_t out_rate) {
  // A zero rate is a programming error; stop here rather than loop for ever (builds keep NDEBUG).
  if (in_rate == 0 || out_rate == 0) std::abort();
  step_ = static_cast<double>(in_rate) / static_cast<double>(out_rate);
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  out.reserve(out.size() + static_cast<size_t>(static_cast<double>(input.size()) / step_) + 2);
  for (float x : input) {
    if (!primed_) {
      out.push_back(x);
      last_ = x;
      primed_ = true;
      pos_ = step_;
      continue;
    }
    while (pos_ <= 1.0) {
      // In float, as written: the exact values depend on it (the build has no FMA contraction).
      out.push_back(static_cast<float>(pos_) * (x - last_) + last_);
      pos_ += step_;
    }
    pos_ -= 1.0;
    last_ = x;
  }
}

}  // namespace qv
