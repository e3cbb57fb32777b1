// The import command with fake ffmpeg programs and the real one: the recording appears in
// `recordings` under its name only once the conversion is complete.
#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "common/file_lock.h"
#include "import/import_audio.h"
#include "import_app.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

using App = test::ImportApp;

// 44.1 kHz mono: not the recording format, so the copy road passes it on.
std::string cd_wav(size_t samples) {
  test::WavLayout cd;
  cd.rate = 44100;
  return test::make_wav(cd, test::pcm16(std::vector<int16_t>(samples, 3000)));
}

std::string last_argument(const fs::path& ffmpeg) {
  std::string args = read_file(ffmpeg.string() + ".args");
  args.erase(args.rfind("stdin="));
  args.pop_back();
  return args.substr(args.rfind('\n') + 1);
}

TEST(ImportAudioFfmpeg, FfmpegWritesATemporaryNameThatBecomesTheRecording) {
  // noout: FFmpeg leaves the file made for it empty, and the built-in road writes it.
  for (auto [mode, duration_ms] : {std::pair{"ok", 1500u}, std::pair{"noout", 500u}}) {
    SCOPED_TRACE(mode);
    App app;
    test::write_file(app.files / "talk.wav", cd_wav(22050));
    const auto ffmpeg = test::fake_ffmpeg(app.files.path(), mode);
    auto m = import_audio(*app.state, (app.files / "talk.wav").string(), {[&] { return std::optional(ffmpeg); }});
    ASSERT_TRUE(m) << m.error();
    const fs::path wav = m->wav_path;
    EXPECT_EQ(last_argument(ffmpeg), (wav.parent_path() / ("quenlivar-import-" + wav.filename().string())).string());
    EXPECT_EQ(m->duration_ms, duration_ms);
    EXPECT_EQ(app.recordings(), std::vector<fs::path>{wav});
    // Held while FFmpeg wrote it, so start-up in another Quenlivar on this folder left it alone;
    // let go once its meeting is saved.
    EXPECT_EQ(read_file(ffmpeg.string() + ".output"), "held");
    auto claim = claim_unwritten(wav);
    EXPECT_TRUE(claim && *claim) << "still held after the import";
  }
}

TEST(ImportAudioFfmpeg, TheRealFfmpegWritesTheTemporaryName) {
  App app;
  test::write_file(app.files / "talk.wav", cd_wav(22050));
  // Opus has no built-in decoder: only FFmpeg converts it.
  test::ffmpeg({"-i", (app.files / "talk.wav").string(), "-c:a", "libopus", (app.files / "talk.opus").string()});
  auto m = import_audio(*app.state, (app.files / "talk.opus").string());
  ASSERT_TRUE(m) << m.error();
  EXPECT_NEAR(static_cast<double>(m->duration_ms), 500.0, 60.0);
  EXPECT_EQ(app.recordings(), std::vector<fs::path>{m->wav_path});
}

TEST(ImportAudioFfmpeg, AFailedConversionLeavesNothingInRecordings) {
  App app;
  // FFmpeg writes a few bytes and fails; the built-in road finds nothing to decode.
  test::write_file(app.files / "empty.wav", cd_wav(0));
  const auto ffmpeg = test::fake_ffmpeg(app.files.path(), "fail");
  auto m = import_audio(*app.state, (app.files / "empty.wav").string(), {[&] { return std::optional(ffmpeg); }});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "That audio file didn't contain any samples. FFmpeg is on this PC but couldn't convert that file.");
  EXPECT_TRUE(fs::exists(ffmpeg.string() + ".args"));  // it did run, and wrote its output
  EXPECT_TRUE(app.recordings().empty());
}

}  // namespace
}  // namespace qv
