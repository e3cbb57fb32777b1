// What the look before unpacking costs: an archive of 256 MiB in 64 files (.tar.zst, as the
// engine's), listed alone, then listed and unpacked by extract_archive. The listing reads every
// byte once more, so it costs about one more decompression; the anchor is that it stays well
// below the unpacking itself.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "platform/process.h"
#include "runtime/archive.h"
#include "tests/support/test_support.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const fs::path& archive_path() {
  static test::TempDir dir;
  static const fs::path archive = [] {
    const fs::path tree = dir / "tree";
    for (int i = 0; i < 64; ++i) {
      std::string bytes(4u << 20, '\0');
      for (size_t at = 0; at < bytes.size(); at += 64) bytes[at] = static_cast<char>((at * 131 + i) >> 7);
      fs::create_directories(tree / "lib");
      test::write_file(tree / "lib" / ("part" + std::to_string(i) + ".so"), bytes);
    }
    const fs::path out = dir / "engine.tar.zst";
    SpawnOptions tar;
    tar.program = find_in_path("tar").value_or("tar");
    tar.args = {"--zstd", "-cf", out.string(), "lib"};
    tar.cwd = tree;
    (void)run_and_capture(tar);
    return out;
  }();
  return archive;
}

void BM_ListArchive(benchmark::State& state) {
  const fs::path& archive = archive_path();
  for (auto _ : state) {
    auto listed = check_archive_listing(archive, ArchiveFormat::Tar, ArchiveLimits{});
    if (!listed) state.SkipWithError(listed.error().text.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_ListArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAndUnpackArchive(benchmark::State& state) {
  const fs::path& archive = archive_path();
  test::TempDir out;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out / "x");
    fs::create_directories(out / "x");
    state.ResumeTiming();
    auto done = extract_archive(archive, out / "x");
    if (!done) state.SkipWithError(done.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256 << 20));
}
BENCHMARK(BM_ListAndUnpackArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv
