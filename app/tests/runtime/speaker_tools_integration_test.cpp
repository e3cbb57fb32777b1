/*
 * Integration tests for the speaker-tool install: a fake release server publishes a segmentation
 * archive, an embedding model and a release listing whose older release carries the program
 * archive, and the fixture points the install at it through environment variables. Each test calls
 * `ensure_speaker_tools` with the fixture's shell and options, then checks the files placed under
 * the data folder, the server's request counts and the progress events the fake shell recorded.
 * `SetUp` must have filled `options.locks` and `options.env` before any run, and `publish` must
 * come before any run that downloads something. The cases cover skipping what is present, size
 * limits, listing failures, concurrent installs, digest mismatch, an interrupted copy and archives
 * whose members must be refused.
 */
#include "runtime/speaker_tools.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/tests/runtime/runtime_fixture.h"
#include "tests/support/fake_release_server.h"
#include "transcribe/diarization.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::FakeAsset;
using test::put_file;
using test::read_file;
using test::write_archive;

// Served paths the tests count requests on; the install asks for exactly these once each when
// nothing is present.
const std::string kSegmentationPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
const std::string kEmbeddingPath =
    "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx";
const std::string kListingPath = "/repos/k2-fsa/sherpa-onnx/releases";
const std::string kAsset = "sherpa-onnx-v1.12.0-linux-x64-shared.tar.bz2";

// Each test gets a fresh temporary folder and server. `shell` is a shared pointer so a test can
// swap in a new one to start from an empty event record, as the size-limit cases do.
struct SpeakerTools : ::testing::Test {
  test::TempDir dir;
  fs::path data = dir / "data";
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>(data);
  test::FakeReleaseServer server;
  RuntimeLocks locks;  // the program's live in its state, one per data folder
  SpeakerToolsOptions options;
  // The sizes sit just above the keep limits tested below (400000 for segmentation, 8000000 for
  // embedding). The distinct fill bytes let a read tell which model was placed.
  std::string int8 = test::filler(420000, 'i'), fp32 = test::filler(450000, 'f'), embedding = test::filler(8000001, 'e');

  void SetUp() override {
    // Without a lock the step refuses as "not set up" (see WithoutState), so every run here needs
    // this pointer.
    options.locks = &locks;
    // Both listing and downloads go to the fake server, so no test reaches the network.
    options.env = test::env_of({{"QUENLIVAR_RELEASES_API_URL", server.base()},
                                {"QUENLIVAR_RELEASES_DOWNLOAD_URL", server.base()}});
    fs::create_directories(data);
  }

  // The published models and program as upstream lays them out; the newest release has no
  // build for this platform.
  void publish(bool with_int8 = true, FakeAsset::Digest digest = FakeAsset::Digest::Right) {
    // The archive's members sit under one top folder, so the install must search inside it for a
    // model rather than expect one at the root.
    const fs::path seg = dir / "seg" / "sherpa-onnx-pyannote-segmentation-3-0";
    put_file(seg / "model.onnx", fp32);
    if (with_int8) put_file(seg / "model.int8.onnx", int8);
    put_file(seg / "README.md", "pyannote");
    server.add_file(kSegmentationPath, test::make_tar(dir / "seg", "-j", {"."}));
    server.add_file(kEmbeddingPath, embedding);

    // The program tree includes a nested folder and a `cmake` folder. The full install expects
    // only four names placed, so only files lying directly under `bin` and `lib` are taken.
    const fs::path top = dir / "prog" / "sherpa-onnx-v1.12.0-linux-x64-shared";
    test::copy_fake("fake_diarization", top / "bin" / kDiarizeProgramName);
    put_file(top / "bin" / "sherpa-onnx-offline", "another program");
    put_file(top / "bin" / "sub" / "nested.txt", "not copied");
    put_file(top / "lib" / "libonnxruntime.so.1.17.1", "runtime library");
    // A relative link inside `lib`; the full install expects it placed as a plain file.
    fs::create_symlink("libonnxruntime.so.1.17.1", top / "lib" / "libonnxruntime.so");
    put_file(top / "lib" / "cmake" / "config.cmake", "not copied");
    // The newest release offers only another platform's build, so the install must go on to
    // v1.12.0 to find the linux-x64 asset.
    server.add_release("k2-fsa/sherpa-onnx", {"v1.12.1", {{"sherpa-onnx-v1.12.1-osx-universal2-shared.tar.bz2", "mac"}}});
    server.add_release("k2-fsa/sherpa-onnx",
                       {"v1.12.0",
                        {{"sherpa-onnx-v1.12.0-win-x64-shared-MD-Release-no-tts.tar.bz2", "windows"},
                         {kAsset, test::make_tar(dir / "prog", "-j", {"sherpa-onnx-v1.12.0-linux-x64-shared"}), digest}}});
  }

  // Uses whatever `shell` holds at call time, so a swapped shell receives the events.
  std::expected<void, std::string> run() { return ensure_speaker_tools(shell, data, options); }

  // The `model-download` events: stage events as their pct, each run of a download's progress
  // (the downloader's `bootstrap` event, then its `model-download`) as -1, the done event as 100+.
  std::vector<int> stages() const {
    // Example: stage 5, a segmentation download, stage 35, an embedding download, stage 60, a
    // program download and done give {5, -1, 35, -1, 60, -1, 1100}.
    std::vector<int> out;
    bool after_bootstrap = false;
    for (const auto& [event, p] : shell->events()) {
      if (event == "bootstrap") {
        // Every downloader event during this install must be tagged with the speakers phase.
        EXPECT_EQ(p["phase"], "speakers");
        after_bootstrap = true;
        continue;
      }
      // Only the event right after a `bootstrap` becomes -1. The done event adds 1000, so done at
      // 100 reads 1100 and cannot be mistaken for a stage.
      int mark = after_bootstrap ? -1 : p["pct"].get<int>() + (p["done"].get<bool>() ? 1000 : 0);
      after_bootstrap = false;
      // Consecutive progress pairs of one download collapse to a single -1, so the count of reads
      // does not change the expected list.
      if (mark == -1 && !out.empty() && out.back() == -1) continue;
      out.push_back(mark);
    }
    return out;
  }
  // Writes the program and both models so the ready check passes; the sizes let a test set each
  // model just at or above its keep limit.
  void place_all(size_t segmentation = 0, size_t embed = 0) {
    put_file(diarize_dir(data) / kDiarizeProgramName, "program");
    put_file(segmentation_model_path(data), std::string(segmentation, 's'));
    put_file(embedding_model_path(data), std::string(embed, 'e'));
  }
  std::vector<std::string> placed() const {
    std::vector<std::string> names;
    // Sorting makes the comparison independent of the directory's listing order.
    for (const auto& e : fs::directory_iterator(diarize_dir(data))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// With everything already placed, the install emits only a done event at 100, creates no download
// folder and sends no request.
TEST_F(SpeakerTools, AllPresentSendsOneDoneEventAndTouchesNothing) {
  place_all();  // sizes do not matter here: zero-byte models count
  ASSERT_TRUE(run());
  EXPECT_EQ(test::model_downloads(*shell, "speakers"), (std::vector<std::pair<int, bool>>{{100, true}}));
  EXPECT_EQ(shell->events().size(), 1u);
  EXPECT_FALSE(fs::exists(data / "download"));
  EXPECT_TRUE(server.http().requests().empty());
}

TEST_F(SpeakerTools, AFullInstallPlacesModelsProgramAndLibraries) {
  publish();
  ASSERT_TRUE(run());
  // Segmentation at 5, embedding at 35, program at 60, then done at 100.
  EXPECT_EQ(stages(), (std::vector<int>{5, -1, 35, -1, 60, -1, 1100}));
  EXPECT_EQ(read_file(segmentation_model_path(data)), int8) << "the int8 model is preferred";
  EXPECT_EQ(read_file(embedding_model_path(data)), embedding);
  EXPECT_EQ(placed(), (std::vector<std::string>{"libonnxruntime.so", "libonnxruntime.so.1.17.1", "sherpa-onnx-offline",
                                                kDiarizeProgramName}));
  // The library link is copied as a regular file holding its target's bytes.
  EXPECT_FALSE(fs::is_symlink(diarize_dir(data) / "libonnxruntime.so"));
  EXPECT_EQ(read_file(diarize_dir(data) / kDiarizeProgramName), read_file(test::fakes_dir() / "fake_diarization"));
  // The placed program must keep an owner-execute bit to be runnable.
  EXPECT_NE(fs::status(diarize_dir(data) / kDiarizeProgramName).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(speakers_ready(data, options.env));

  // A second install with a fresh shell must send no new request and report only done.
  const size_t requests = server.http().requests().size();
  auto again = std::make_shared<test::FakeShell>(data);
  ASSERT_TRUE(ensure_speaker_tools(again, data, options));
  EXPECT_EQ(test::model_downloads(*again, "speakers"), (std::vector<std::pair<int, bool>>{{100, true}}));
  EXPECT_EQ(server.http().requests().size(), requests);
}

// A present model is kept only when larger than its limit: segmentation must exceed 400000 bytes
// and embedding 8000000, otherwise it is fetched again.
TEST_F(SpeakerTools, ModelsAreKeptOnlyAboveTheirLimits) {
  // `Digest::None` publishes the program with no checksum; each case then expects the log line
  // saying so.
  publish(true, FakeAsset::Digest::None);
  struct Case {
    size_t segmentation, embedding;
    size_t seg_fetches, emb_fetches;
    std::vector<int> stages;
  };
  // Case one: segmentation at 400000 is not above its limit, so it is fetched (5, -1). Embedding
  // at 8000001 is kept, so the run jumps to 60 for the program, then done.
  const Case cases[] = {
      {400000, 8000001, 1, 0, {5, -1, 60, -1, 1100}},
      {400001, 8000000, 0, 1, {35, -1, 60, -1, 1100}},
      {400001, 8000001, 0, 0, {60, -1, 1100}},
  };
  for (const auto& c : cases) {
    // Wiping the data folder also drops the log, so each case's log check sees only its own run.
    fs::remove_all(data);
    place_all(c.segmentation, c.embedding);
    // The program is always removed, so every case downloads it and writes the checksum log line.
    fs::remove(diarize_dir(data) / kDiarizeProgramName);
    shell = std::make_shared<test::FakeShell>(data);
    // Server counts carry over from earlier cases, so each case checks only the difference.
    const size_t seg_before = server.count(kSegmentationPath), emb_before = server.count(kEmbeddingPath);
    ASSERT_TRUE(run());
    EXPECT_EQ(server.count(kSegmentationPath) - seg_before, c.seg_fetches) << c.segmentation;
    EXPECT_EQ(server.count(kEmbeddingPath) - emb_before, c.emb_fetches) << c.embedding;
    EXPECT_EQ(stages(), c.stages) << c.segmentation << " " << c.embedding;
    EXPECT_NE(read_file(data / "logs" / "quenlivar.log").find("Downloaded linux-x64-shared.tar.bz2 without a published checksum."),
              std::string::npos);
  }
}

// With no int8 model in the archive, the fp32 model is taken instead.
TEST_F(SpeakerTools, SegmentationArchiveChoices) {
  publish(false);
  ASSERT_TRUE(run());
  EXPECT_EQ(read_file(segmentation_model_path(data)), fp32);

  // The data folder is cleared so the segmentation model is fetched again, this time from an
  // archive holding the program tree and no ONNX model.
  fs::remove_all(data);
  server.add_file(kSegmentationPath, test::make_tar(dir / "prog", "-j", {"."}));
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The speaker segmentation archive did not contain an ONNX model.");
}

TEST_F(SpeakerTools, ListingFailures) {
  // The models are kept because they are above their limits and only the program is missing. So
  // the listing is the first thing fetched, and the only event is stage 60, with no done event.
  place_all(400001, 8000001);
  fs::remove(diarize_dir(data) / kDiarizeProgramName);
  // No build for this platform in the listed releases.
  server.add_release("k2-fsa/sherpa-onnx", {"v1.12.0", {{"sherpa-onnx-v1.12.0-win-x64-shared-MD-Release-no-tts.tar.bz2", "w"}}});
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "No speaker-tool build is published for this PC.");
  EXPECT_EQ(stages(), (std::vector<int>{60}));

  // A refused listing is reported with its HTTP status and reason, not the server's body.
  server.fail_listing("k2-fsa/sherpa-onnx", 403, R"({"message":"API rate limit exceeded"})");
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Speaker-tool releases were refused (403 Forbidden).");

  // A 200 reply that is not JSON: the parser's own message is returned without the speaker-tool
  // prefix.
  server.fail_listing("k2-fsa/sherpa-onnx", 200, "<html>");
  got = run();
  ASSERT_FALSE(got);
  // The reader's own text, bare.
  EXPECT_NE(got.error().find("line 1"), std::string::npos) << got.error();
  EXPECT_EQ(got.error().find("Speaker-tool"), std::string::npos) << got.error();

  // A port that refuses connections gives a transport error under the lookup prefix.
  test::RefusingPort refusing;
  options.env = test::env_of({{"QUENLIVAR_RELEASES_API_URL", refusing.url()}});
  got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("Couldn't look up the speaker tools: ", 0), 0u) << got.error();
}

// A program named by `QUENLIVAR_DIARIZE_BIN` counts as present, so the install downloads only the
// models, skips stage 60 and places no copy of its own.
TEST_F(SpeakerTools, AProgramNamedByTheVariableNeedsNoListing) {
  publish();
  put_file(dir / "elsewhere" / kDiarizeProgramName, "program");
  options.env = test::env_of({{"QUENLIVAR_RELEASES_DOWNLOAD_URL", server.base()},
                              {"QUENLIVAR_DIARIZE_BIN", (dir / "elsewhere" / kDiarizeProgramName).string()}});
  ASSERT_TRUE(run());
  EXPECT_EQ(stages(), (std::vector<int>{5, -1, 35, -1, 1100}));
  EXPECT_EQ(server.count(kListingPath), 0u);
  EXPECT_FALSE(fs::exists(diarize_dir(data) / kDiarizeProgramName));
}

TEST_F(SpeakerTools, TheCommandLogsFirstAlsoWhenAllIsPresent) {
  place_all();
  ASSERT_TRUE(ensure_speakers(shell, data, options));
  // The first 20 characters of the log line come before the message and are skipped. The command
  // logs its request even when nothing needs installing.
  EXPECT_EQ(read_file(data / "logs" / "quenlivar.log").substr(20), "Speaker tools requested from Settings.\n");
  EXPECT_EQ(test::model_downloads(*shell, "speakers"), (std::vector<std::pair<int, bool>>{{100, true}}));
}

// Both threads share the fixture's locks. One download of each file shows the second caller
// waited, then found everything in place.
TEST_F(SpeakerTools, TwoInstallsAtOnceDownloadEachFileOnce) {
  publish();
  std::expected<void, std::string> first, second;
  std::thread a([&] { first = run(); });
  // As the Settings view and a transcription do: two callers of one program, one data folder.
  std::thread b([&] { second = run(); });
  a.join();
  b.join();
  EXPECT_TRUE(first) << first.error();
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(server.count(kSegmentationPath), 1u);
  EXPECT_EQ(server.count(kEmbeddingPath), 1u);
  EXPECT_EQ(server.count(kListingPath), 1u);
}

TEST_F(SpeakerTools, AProgramThatDoesNotMatchItsDigestIsNeverPlaced) {
  publish();
  // The served archive no longer matches its published digest.
  server.corrupt(kAsset);
  auto got = run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "The download of linux-x64-shared.tar.bz2 did not match its published checksum.");
  // The program folder exists but is empty, and no staging folder for the program is left behind.
  EXPECT_TRUE(fs::is_empty(diarize_dir(data)));
  EXPECT_FALSE(fs::exists(data / "download" / "sherpa-diarize"));
}

TEST_F(SpeakerTools, ACopyBrokenOffLeavesNoProgramAndTheNextRunRepairsIt) {
  publish();
  // The segmentation model is the first copy; the third is one of the program's files.
  options.copy = test::copy_failing_at(3);
  auto got = run();
  ASSERT_FALSE(got);
  // The copy's OS error text is returned as is.
  EXPECT_EQ(got.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(diarize_dir(data) / kDiarizeProgramName));
  EXPECT_FALSE(speakers_ready(data, options.env));

  // The normal copy is restored; the next run must finish the install and place all four files.
  options.copy = place_file;
  ASSERT_TRUE(run());
  EXPECT_EQ(placed().size(), 4u);
}

TEST_F(SpeakerTools, AProgramLinkedOutOfTheArchiveIsNotTaken) {
  place_all(400001, 8000001);
  fs::remove(diarize_dir(data) / kDiarizeProgramName);
  const fs::path top = dir / "evil" / "sherpa-onnx-v1.12.0-linux-x64-shared";
  fs::create_directories(top / "bin");
  // The program is a link to an absolute path outside the archive's folder, which the extraction
  // must refuse.
  fs::create_symlink("/bin/true", top / "bin" / kDiarizeProgramName);
  server.add_release("k2-fsa/sherpa-onnx", {"v1.12.0", {{kAsset, test::make_tar(dir / "evil", "-j", {"."})}}});
  auto got = run();
  ASSERT_FALSE(got);
  // Member names are reported as stored, with the `./` prefix `make_tar` gives them.
  EXPECT_EQ(got.error(), "Couldn't extract the archive: \"./sherpa-onnx-v1.12.0-linux-x64-shared/bin/" +
                             std::string(kDiarizeProgramName) +
                             "\" is not a regular file, folder or link inside its folder.");
  EXPECT_FALSE(fs::exists(diarize_dir(data) / kDiarizeProgramName));
  // The refused extraction leaves its staging folder empty.
  EXPECT_TRUE(fs::is_empty(data / "download" / "sherpa-diarize"));
}

TEST_F(SpeakerTools, HostileSegmentationArchivesAreRefusedAndPlaceNothing) {
  // A 10 GB model made of holes: a few KB of archive.
  const fs::path sparse = dir / "sparse" / "sherpa-onnx-pyannote-segmentation-3-0";
  put_file(sparse / "model.int8.onnx", "");
  fs::resize_file(sparse / "model.int8.onnx", 10'000'000'000);
  // `-S` stores the file's holes, so the archive stays small while its contents declare
  // 10,000,000,000 bytes, above the 8 GiB unpack limit.
  const std::string sparse_archive = test::make_tar(dir / "sparse", "-S", {"."});
  // Most cases also carry a valid model, so the refusal comes from the bad member and not from a
  // missing model.
  const test::Member model{"seg/model.onnx", AE_IFREG, fp32};
  struct Case {
    const char* what;
    std::vector<test::Member> members;  // written by libarchive when there is no archive
    std::string archive;
    std::string error;
  };
  const Case cases[] = {
      {"a sparse 10 GB model", {}, sparse_archive, "Couldn't extract the archive: it would unpack to more than 8 GiB."},
      {"a character device", {model, {"seg/disk", AE_IFCHR}}, "",
       "Couldn't extract the archive: \"seg/disk\" is not a regular file, folder or link inside its folder."},
      {"a pipe", {model, {"seg/pipe", AE_IFIFO}}, "",
       "Couldn't extract the archive: \"seg/pipe\" is not a regular file, folder or link inside its folder."},
      {"a member outside the folder", {model, {"../../models/diarization/segmentation.onnx", AE_IFREG, fp32}}, "",
       "Couldn't extract the archive: \"../../models/diarization/segmentation.onnx\" is not a regular file, folder "
       "or link inside its folder."},
      {"a link leading out", {{"seg/model.onnx", AE_IFLNK, "", "../../../../../etc/hostname"}}, "",
       "Couldn't extract the archive: \"seg/model.onnx\" is not a regular file, folder or link inside its folder."},
  };
  for (const auto& c : cases) {
    // Clearing the data folder each case makes the install fetch segmentation again from the newly
    // served archive.
    fs::remove_all(data);
    std::string bytes = c.archive;
    if (bytes.empty()) {
      write_archive(dir / "hostile.tar.bz2", c.members);
      bytes = read_file(dir / "hostile.tar.bz2");
    }
    // Replaces what the segmentation path serves for this case.
    server.add_file(kSegmentationPath, bytes);
    auto got = run();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(segmentation_model_path(data))) << c.what;
    EXPECT_TRUE(fs::is_empty(data / "download" / "pyannote-segmentation")) << c.what;
    // Segmentation comes before the embedding model, so a refused archive means the embedding is
    // never fetched.
    EXPECT_FALSE(fs::exists(data / "models" / "diarization" / "embedding.onnx")) << c.what << ": the run ended there";
  }
}

}  // namespace
}  // namespace qv
