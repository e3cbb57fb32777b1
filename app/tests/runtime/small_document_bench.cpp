// Memory of reading a release listing, which is bounded: a real listing's size, one just under the
// bound (read and parsed whole), and 300 MB past it, announced by its Content-Length or not
// (chunked), which must be refused without the process growing. The peak resident size is reset
// before each run and reported as peak_rss_MB.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "runtime/releases.h"
#include "runtime/remote_sources.h"
#include "tests/support/fake_release_server.h"
#include "tests/support/peak_memory.h"

namespace qv {
namespace {

using Framing = test::HttpReply::Framing;

// Argument 0: the listing's size in KiB; argument 1: 1 when it goes chunked, without a length.
void BM_FetchReleaseListing(benchmark::State& state) {
  const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 10;
  test::FakeReleaseServer server;
  server.large_listing("ggml-org/whisper.cpp", bytes, state.range(1) ? Framing::Chunked : Framing::Length);
  RemoteSources sources;
  sources.releases_api = server.base();
  const std::string url = whisper_releases_url(sources);
  double peak = 0;
  bool refused = false;
  for (auto _ : state) {
    test::reset_peak_rss();
    auto listing = fetch_release_listing(url);
    refused = !listing && listing.error().kind == ListingFailure::TooLarge;
    if (!listing && !refused) state.SkipWithError(listing.error().text.c_str());
    peak = std::max(peak, test::peak_rss_mb());
  }
  state.counters["listing_MB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_FetchReleaseListing)
    ->Args({512, 0})
    ->Args({7 << 10, 0})
    ->Args({300 << 10, 0})
    ->Args({300 << 10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv
