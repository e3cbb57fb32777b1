/*
 * Turns the sources' queues into WAV frames. next_frame takes at most one sample from each active
 * queue and averages the samples it took into the mono value. write_frame converts the frame to
 * 16-bit samples for the writer, mic then system in stereo. The session calls next_frame until it
 * returns nothing, so the threshold decides how long a lagging source is waited for.
 */
#include "mix.h"

#include <algorithm>

namespace qv::recorder {

std::optional<Frame> next_frame(std::span<std::deque<float>> queues, std::span<const rec::Source> kinds,
                                std::span<const size_t> active, size_t threshold) {
  if (active.empty()) return std::nullopt;
  size_t min_len = queues[active[0]].size();
  size_t max_len = min_len;
  for (size_t i : active) {
    min_len = std::min(min_len, queues[i].size());
    max_len = std::max(max_len, queues[i].size());
  }
  // An empty queue holds back the frame unless another queue is longer than threshold: with
  // threshold 800, lengths 0 and 801 give a frame, while 0 and 800 give none.
  if (min_len == 0 && max_len <= threshold) return std::nullopt;

  Frame f;
  float sum = 0.0f;
  float count = 0.0f;
  for (size_t i : active) {
    auto& q = queues[i];
    if (q.empty()) continue;
    float x = q.front();
    q.pop_front();
    sum += x;
    count += 1.0f;
    if (kinds[i] == rec::Source::system) {
      f.system = x;
    } else {
      f.mic = x;
    }
  }
  // count is at least 1 here: a queue that is empty at this point implies another queue longer
  // than threshold, so that one is not empty.
  f.mono = sum / count;
  // std::clamp keeps NaN as NaN; fminf/fmaxf would turn it into a bound.
  f.mic = std::clamp(f.mic, -1.0f, 1.0f);
  f.system = std::clamp(f.system, -1.0f, 1.0f);
  f.mono = std::clamp(f.mono, -1.0f, 1.0f);
  return f;
}

std::expected<void, std::string> write_frame(WavWriter& wav, const Frame& frame, bool stereo) {
  auto put = [&](float x) -> std::expected<void, std::string> {
    auto r = wav.write_sample(sample_to_i16(x));
    if (!r) return std::unexpected("Couldn't write the recording: " + r.error());
    return {};
  };
  if (!stereo) return put(frame.mono);
  if (auto r = put(frame.mic); !r) return r;
  return put(frame.system);
}

}  // namespace qv::recorder
