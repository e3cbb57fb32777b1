// The import command with fake ffmpeg programs and the real one: the recording appears in
// `recordings` under its name only once the conversion is complete.
#include <gtest/gtest.h>

#include <memory>

#include "app_state.h"
#include "audio_fixtures.h"
#include "core/library.h"
#include "import/import_audio.h"
#include "tests/support/fake_shell.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

struct App {
  TempDir data, files;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data.path());
  std::unique_ptr<AppState> state;
  App() {
    auto db = open_library(data.path());
    if (!db) throw std::runtime_error(db.error());
    state = std::make_unique<AppState>(std::move(*db), shell, data.path());
  }
  std::vector<fs::path> recordings() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(data / "recordings")) out.push_back(e.path());
    return out;
  }
};

// The fake linked under the name that picks its behaviour; it logs its arguments beside itself.
fs::path fake_ffmpeg(const TempDir& dir, const std::string& mode) {
  auto link = dir / ("ffmpeg-" + mode);
  fs::create_symlink(test::fakes_dir() / "fake_ffmpeg", link);
  return link;
}

std::string last_argument(const fs::path& ffmpeg) {
  std::string args = read_file(ffmpeg.string() + ".args");
  args.erase(args.rfind("stdin="));
  args.pop_back();
  return args.substr(args.rfind('\n') + 1);
}

TEST(ImportAudioFfmpeg, FfmpegWritesATemporaryNameThatBecomesTheRecording) {
  App app;
  test::WavLayout cd;
  cd.rate = 44100;
  test::write_file(app.files / "talk.wav", test::make_wav(cd, test::pcm16(std::vector<int16_t>(22050, 3000))));
  const auto ffmpeg = fake_ffmpeg(app.files, "ok");
  auto m = import_audio(*app.state, (app.files / "talk.wav").string(), {[&] { return std::optional(ffmpeg); }});
  ASSERT_TRUE(m) << m.error();
  const fs::path wav = m->wav_path;
  EXPECT_EQ(last_argument(ffmpeg), (wav.parent_path() / ("quenlivar-import-" + wav.filename().string())).string());
  EXPECT_EQ(m->duration_ms, 1500u);
  EXPECT_EQ(app.recordings(), std::vector<fs::path>{wav});
}

TEST(ImportAudioFfmpeg, TheRealFfmpegWritesTheTemporaryName) {
  App app;
  test::WavLayout cd;
  cd.rate = 44100;
  test::write_file(app.files / "talk.wav", test::make_wav(cd, test::pcm16(std::vector<int16_t>(22050, 3000))));
  test::ffmpeg({"-i", (app.files / "talk.wav").string(), (app.files / "talk.mp3").string()});
  auto m = import_audio(*app.state, (app.files / "talk.mp3").string());
  ASSERT_TRUE(m) << m.error();
  EXPECT_NEAR(static_cast<double>(m->duration_ms), 500.0, 60.0);
  EXPECT_EQ(app.recordings(), std::vector<fs::path>{m->wav_path});
}

TEST(ImportAudioFfmpeg, AFailedConversionLeavesNothingInRecordings) {
  App app;
  // FFmpeg writes a few bytes and fails; the built-in road finds nothing to decode.
  test::WavLayout cd;
  cd.rate = 44100;
  test::write_file(app.files / "empty.wav", test::make_wav(cd, ""));
  const auto ffmpeg = fake_ffmpeg(app.files, "fail");
  auto m = import_audio(*app.state, (app.files / "empty.wav").string(), {[&] { return std::optional(ffmpeg); }});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "That audio file didn't contain any samples. FFmpeg is on this PC but couldn't convert that file.");
  EXPECT_TRUE(fs::exists(ffmpeg.string() + ".args"));  // it did run, and wrote its output
  EXPECT_TRUE(app.recordings().empty());
}

}  // namespace
}  // namespace qv
