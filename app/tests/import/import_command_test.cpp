/*
 * Tests the import command end to end. It takes a path as typed, converts the file into the data
 * folder's recordings directory and adds a "recorded" meeting to the library. Every case uses
 * kNoFfmpeg, so only the built-in converter runs. The cases cover input trimming, files that are
 * missing or not regular, header-only WAVs, conversion, library and folder failures, and the log
 * lines each import leaves.
 */
#include "import/import_audio.h"

#include <gtest/gtest.h>

#include <memory>

#include "audio_fixtures.h"
#include "core/data_layout.h"
#include "core/settings.h"
#include "import_app.h"

namespace qv {
namespace {

using test::make_wav;
using test::pcm16;
using test::read_file;
using test::TempDir;
using test::WavLayout;
using test::write_file;
namespace fs = std::filesystem;

// Reports no FFmpeg, so results do not depend on what is installed.
const ConvertOptions kNoFfmpeg{[] { return std::optional<fs::path>(); }};
// The one text given for a path that is missing, a folder, blank or holds a NUL byte.
const std::string kGone = "That audio file is no longer on this PC.";

using App = test::ImportApp;

// A 16 kHz mono PCM WAV, so the copy path takes it: 16000 samples last 1000 ms.
std::string recording(size_t samples) { return make_wav({}, pcm16(std::vector<int16_t>(samples, 1234))); }

// Leading and trailing whitespace, including a newline and the ideographic space U+3000, is
// trimmed before the file is looked up. Each import copies to a new absolute path inside
// recordings.
TEST(ImportAudio, TrimsThePathAndImportsACopyIntoRecordings) {
  App app;
  const auto src = app.files / "Talk.WAV";
  write_file(src, recording(16000));
  Settings settings;
  settings.transcript_language = "es";
  ASSERT_TRUE(app.state->settings.write(settings));
  for (const std::string& given : {src.string() + "\n", " " + src.string() + " ", src.string() + "\u3000"}) {
    auto m = import_audio(*app.state, given, kNoFfmpeg);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->duration_ms, 1000u);
    EXPECT_EQ(m->status, "recorded");
    // The meeting's language comes from the saved settings, which is why they are written first.
    EXPECT_EQ(m->language, "es") << "the stored transcript language";
    const fs::path wav = m->wav_path;
    EXPECT_TRUE(wav.is_absolute());
    EXPECT_EQ(wav.parent_path(), app.data / "recordings");
    EXPECT_NE(wav, src);
    EXPECT_EQ(read_file(wav), read_file(src));
  }
  // Importing the same file three times gives three meetings, not one.
  EXPECT_EQ(app.meetings().size(), 3u);
  EXPECT_NE(app.log().find("Importing audio " + src.string() + "\n"), std::string::npos) << app.log();
  // No shell events: the meeting is returned rather than announced.
  EXPECT_TRUE(app.shell->events().empty());  // the page takes the meeting from the answer
}

// All four inputs fail before any logging, so no log file may exist afterwards.
TEST(ImportAudio, AMissingFileOrAFolderIsNoLongerOnThisPc) {
  App app;
  fs::create_directory(app.files / "folder.wav");
  for (const std::string& given : {(app.files / "folder.wav").string(), (app.files / "gone.wav").string(),
                                   std::string("  "), (app.files / "gone.wav").string() + std::string(1, '\0')}) {
    auto m = import_audio(*app.state, given, kNoFfmpeg);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), kGone);
  }
  EXPECT_FALSE(fs::exists(app.data / "logs" / "quenlivar.log"));
  EXPECT_TRUE(app.meetings().empty());
}

// An empty 16 kHz mono WAV is still copied and saved as a meeting of 0 ms. Only a log line notes
// that it holds no samples.
TEST(ImportAudio, AHeaderOnlyWavGivesAnEmptyMeetingAndALogLine) {
  App app;
  write_file(app.files / "empty.wav", recording(0));
  auto m = import_audio(*app.state, (app.files / "empty.wav").string(), kNoFfmpeg);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->duration_ms, 0u);
  EXPECT_EQ(m->status, "recorded");
  EXPECT_EQ(fs::file_size(m->wav_path), 44u);
  EXPECT_NE(app.log().find("Imported audio produced no samples. The WAV file is only a header.\n"),
            std::string::npos);
}

// The converter's refusal is returned word for word. The log holds exactly one line, the
// "Importing audio" line.
TEST(ImportAudio, AConversionErrorIsAnsweredUnchangedWithoutAMeeting) {
  App app;
  write_file(app.files / "notes.txt", recording(100));
  auto m = import_audio(*app.state, (app.files / "notes.txt").string(), kNoFfmpeg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(),
            "That file isn't an audio format Quenlivar can read. Use WAV, MP3, M4A, AAC, OGG, FLAC, or MP4.");
  EXPECT_TRUE(app.meetings().empty());
  const std::string log = app.log();
  EXPECT_NE(log.find("Importing audio "), std::string::npos);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// Two imports in a row must not collide on a file name. At 44.1 kHz, 4410 samples are 100 ms and
// become 1600 samples at 16 kHz.
TEST(ImportAudio, ImportsInTheSameSecondGetTheirOwnFiles) {
  App app;
  WavLayout cd;
  cd.rate = 44100;
  write_file(app.files / "a.wav", make_wav(cd, pcm16(std::vector<int16_t>(4410, 100))));
  write_file(app.files / "b.wav", make_wav(cd, pcm16(std::vector<int16_t>(8820, 200))));
  auto a = import_audio(*app.state, (app.files / "a.wav").string(), kNoFfmpeg);
  auto b = import_audio(*app.state, (app.files / "b.wav").string(), kNoFfmpeg);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(a->wav_path, b->wav_path);
  EXPECT_EQ(a->duration_ms, 100u);
  EXPECT_EQ(b->duration_ms, 200u);
  EXPECT_EQ(test::read_output(a->wav_path).size(), 1600u);
  EXPECT_EQ(test::read_output(b->wav_path).size(), 3200u);
}

// The conversion finishes before the library insert. When the insert fails, its error is returned
// and the converted copy stays in recordings.
TEST(ImportAudio, AFailedInsertAnswersItsTextAndLeavesTheConvertedFile) {
  App app;
  write_file(app.files / "a.wav", recording(160));
  app.state->library.mark_broken();
  auto m = import_audio(*app.state, (app.files / "a.wav").string(), kNoFfmpeg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "Library lock failed.");
  const auto left = app.recordings();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_file(left[0]), read_file(app.files / "a.wav"));
}

// A plain file where the recordings folder belongs makes folder creation fail with EEXIST,
// reported as the system text.
TEST(ImportAudio, ARecordingsFolderThatCannotBeMadeGivesTheSystemText) {
  App app;
  write_file(app.data / "recordings", "a file where the folder belongs");
  write_file(app.files / "a.wav", recording(16));
  auto m = import_audio(*app.state, (app.files / "a.wav").string(), kNoFfmpeg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "File exists (os error 17)");
}

// The recordings folder is a link to a disk that is not connected: the import is refused with a
// text that names the folder and where its link leads, and nothing is made there.
TEST(ImportAudio, ARecordingsFolderOnADiskThatIsNotConnectedIsNamed) {
  App app;
  // The link points into files/Disk, which does not exist, so the link dangles.
  fs::create_directory_symlink(app.files / "Disk" / "recordings", app.data / "recordings");
  write_file(app.files / "a.wav", recording(16));
  auto m = import_audio(*app.state, (app.files / "a.wav").string(), kNoFfmpeg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), unreachable_folder_text(app.data / "recordings").value());
  // The import must not create the link's target while refusing.
  EXPECT_FALSE(fs::exists(app.files / "Disk"));
  EXPECT_TRUE(app.meetings().empty());
}

}  // namespace
}  // namespace qv
