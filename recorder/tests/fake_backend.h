#pragma once
// An audio backend for tests: microphones whose chunks the test sends by hand, and a loopback
// thread body the test chooses.
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "capture.h"

namespace qv::test {

using recorder::Chunk;
using recorder::SourceFlags;

// The test's end of one opened fake microphone.
struct FakeMic {
  Sender<Chunk> tx;
  std::shared_ptr<SourceFlags> flags;
};

class FakeBackend : public recorder::AudioBackend {
 public:
  // One entry per open_microphone call: the rate of a source that opens, or its failure text.
  std::deque<std::expected<uint32_t, std::string>> mic_results;
  std::function<void(Sender<Chunk>, std::shared_ptr<SourceFlags>)> loopback = [](Sender<Chunk>,
                                                                                 std::shared_ptr<SourceFlags> f) {
    f->fail("No playback device was found for system audio.");
  };

  std::expected<recorder::CaptureSource, std::string> open_microphone() override {
    std::lock_guard<std::mutex> g(mutex_);
    auto result = mic_results.empty() ? std::expected<uint32_t, std::string>(16000) : mic_results.front();
    if (!mic_results.empty()) mic_results.pop_front();
    if (!result) return std::unexpected(result.error());
    recorder::CaptureSource s;
    s.kind = rec::Source::mic;
    s.input_rate = *result;
    auto [tx, rx] = make_channel<Chunk>(recorder::kCaptureChannelChunks);
    s.receiver = std::move(rx);
    mics_.push_back(FakeMic{std::move(tx), s.flags});
    return s;
  }

  void capture_loopback(Sender<Chunk> tx, std::shared_ptr<SourceFlags> flags) override {
    loopback(std::move(tx), std::move(flags));
  }

  FakeMic& mic(size_t i) {
    std::lock_guard<std::mutex> g(mutex_);
    return mics_.at(i);
  }

 private:
  std::mutex mutex_;
  std::deque<FakeMic> mics_;
};

}  // namespace qv::test
