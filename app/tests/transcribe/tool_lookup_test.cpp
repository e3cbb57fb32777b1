// The lookups of whisper-cli, its model and the speaker-separation program, on temporary trees.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/test_support.h"
#include "transcribe/diarization.h"
#include "transcribe/whisper_tool.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Started again with QV_LOOKUP_PROBE_DATA in its environment, this program prints what the
// lookups find with the real environment reader, and ends before any test runs.
const bool lookup_probe = [] {
  // Runs during static initialisation, before main and before any test; without the variable the
  // program carries on normally.
  auto data = env_text("QV_LOOKUP_PROBE_DATA");
  if (!data) return false;
  auto cli = find_whisper_cli(*data, env_text, {});
  auto diarize = find_diarize_program(*data);
  // The error text is printed in place of a path, so the parent can check both outcomes from the
  // output.
  std::printf("%s\n%s\n", cli ? cli->c_str() : cli.error().c_str(), diarize ? diarize->c_str() : diarize.error().c_str());
  std::fflush(stdout);
  // _exit skips stdio flushing, hence the fflush above; it also keeps the test runner from
  // starting in the probe.
  _exit(0);
}();

// A fake environment reader over a fixed map: names that are absent read as unset.
EnvReader reader(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Creates an empty file together with any folders above it.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  test::write_file(p, "");
}

// Files under `root`; a trailing '/' makes a folder.
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    if (e.ends_with('/')) fs::create_directories(root / e);
    else touch(root / e);
  }
}

// `expected` is a path under `root`, or the error text `none`.
void expect_found(const std::expected<fs::path, std::string>& found, const fs::path& root, const std::string& expected,
                  const std::string& none, const char* row) {
  // When expected equals the error text, the lookup must fail with that exact text.
  if (expected == none) {
    ASSERT_FALSE(found) << row;
    EXPECT_EQ(found.error(), none);
  } else {
    ASSERT_TRUE(found) << row << ": " << found.error();
    EXPECT_EQ(*found, root / expected) << row;
  }
}

// The preferred model wins across folders, and only then does folder order decide: the variable's
// folder comes before data/models. The preference must match exactly, case and spaces included,
// and otherwise the other model is taken. A folder with a model's name does not count, and
// ggml-tiny.bin is never chosen.
TEST(WhisperModelLookup, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> files;    // under the root; a trailing '/' makes a folder
    std::optional<std::string> extra;  // QUENLIVAR_MODELS_DIR, under the root
    std::string pref;
    std::string expected;  // under the root, or the error text
  };
  const std::string none = "Download a Whisper model in Settings before transcribing.";
  const std::vector<Row> rows = {
      {"preferred small in the data folder beats base in the variable's", {"extra/ggml-base.bin", "data/models/ggml-small.bin"}, "extra", "small", "data/models/ggml-small.bin"},
      {"preferred base in the variable's folder", {"extra/ggml-base.bin", "data/models/ggml-small.bin"}, "extra", "base", "extra/ggml-base.bin"},
      {"the variable's folder comes first", {"extra/ggml-small.bin", "data/models/ggml-small.bin"}, "extra", "small", "extra/ggml-small.bin"},
      {"base preferred, only small there", {"data/models/ggml-small.bin"}, std::nullopt, "base", "data/models/ggml-small.bin"},
      {"BASE is not base", {"data/models/ggml-small.bin", "data/models/ggml-base.bin"}, std::nullopt, "BASE", "data/models/ggml-small.bin"},
      {"' base' is not base", {"data/models/ggml-small.bin", "data/models/ggml-base.bin"}, std::nullopt, " base", "data/models/ggml-small.bin"},
      {"base preferred", {"data/models/ggml-small.bin", "data/models/ggml-base.bin"}, std::nullopt, "base", "data/models/ggml-base.bin"},
      {"a missing variable folder", {"data/models/ggml-base.bin"}, "missing", "small", "data/models/ggml-base.bin"},
      {"a folder named like a model", {"data/models/ggml-small.bin/", "data/models/ggml-base.bin"}, std::nullopt, "small", "data/models/ggml-base.bin"},
      {"nothing there", {"data/models/ggml-tiny.bin"}, "extra", "small", none},
  };
  for (const Row& row : rows) {
    test::TempDir root;
    make_tree(root.path(), row.files);
    std::map<std::string, std::string> vars;
    if (row.extra) vars["QUENLIVAR_MODELS_DIR"] = (root / *row.extra).string();
    auto dirs = whisper_model_dirs(root / "data", reader(vars));
    // The variable's folder is listed first whenever the variable is set, even if that folder does
    // not exist; data/models is always last.
    ASSERT_EQ(dirs.size(), row.extra ? 2u : 1u) << row.name;
    EXPECT_EQ(dirs.back(), root / "data" / "models") << row.name;
    expect_found(find_whisper_model(dirs, row.pref), root.path(), row.expected, none, row.name);
  }
  // With no folders to search the lookup fails.
  EXPECT_FALSE(find_whisper_model({}, "small"));
}

TEST(WhisperModelLookup, EmptyVariableMeansTheCurrentFolder) {
  // An empty value gives an empty path, and joining a name to it yields a bare relative name,
  // which resolves in the current folder.
  auto dirs = whisper_model_dirs("/data", reader({{"QUENLIVAR_MODELS_DIR", ""}}));
  ASSERT_EQ(dirs.size(), 2u);
  EXPECT_EQ(dirs[0], fs::path());
  EXPECT_EQ(dirs[0] / "ggml-small.bin", fs::path("ggml-small.bin"));
}

// Candidates in order: the variable's path, data/bin/whisper-cli, then whisper-cli in the own
// folder; a variable naming a missing file or a folder falls through to the next candidate.
TEST(WhisperCliLookup, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> files;  // under the root; a trailing '/' makes a folder
    std::optional<std::string> bin;  // QUENLIVAR_WHISPER_BIN, under the root
    std::string expected;            // under the root, or the error text
  };
  const std::string none = "Whisper is not installed yet. Stay on the preparation screen until the download finishes.";
  const std::vector<Row> rows = {
      {"the variable first", {"tools/my-whisper", "data/bin/whisper-cli", "own/whisper-cli"}, "tools/my-whisper", "tools/my-whisper"},
      {"the variable names a missing file", {"data/bin/whisper-cli"}, "tools/absent", "data/bin/whisper-cli"},
      {"the variable names a folder", {"tools/", "own/whisper-cli"}, "tools", "own/whisper-cli"},
      {"the data folder beats the own folder", {"data/bin/whisper-cli", "own/whisper-cli"}, std::nullopt, "data/bin/whisper-cli"},
      {"a folder named like the program", {"data/bin/whisper-cli/", "own/whisper-cli"}, std::nullopt, "own/whisper-cli"},
      {"nothing there", {"data/bin/other"}, std::nullopt, none},
  };
  for (const Row& row : rows) {
    test::TempDir root;
    make_tree(root.path(), row.files);
    std::map<std::string, std::string> vars;
    if (row.bin) vars["QUENLIVAR_WHISPER_BIN"] = (root / *row.bin).string();
    expect_found(find_whisper_cli(root / "data", reader(vars), root / "own"), root.path(), row.expected, none, row.name);
  }
  // Without an own folder the third candidate is skipped.
  test::TempDir root;
  EXPECT_FALSE(find_whisper_cli(root / "data", reader({}), {}));
}

TEST(WhisperCliLookup, LinkToAFileCountsAndTheNameIsKeptAsWritten) {
  test::TempDir root;
  touch(root / "real" / "whisper-cli");
  fs::create_directories(root / "data" / "bin");
  // The found path is the link in data/bin, not its target; once the target is removed the
  // dangling link is no longer found.
  fs::create_symlink(root / "real" / "whisper-cli", root / "data" / "bin" / "whisper-cli");
  auto found = find_whisper_cli(root / "data", reader({}), {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, root / "data" / "bin" / "whisper-cli");
  fs::remove(root / "real" / "whisper-cli");  // now dangling
  EXPECT_FALSE(find_whisper_cli(root / "data", reader({}), {}));
}

// The variable's path is tried before data/bin/diarize; a copy of the program elsewhere under the
// root is not found.
TEST(DiarizeLookup, TableAndReadiness) {
  struct Row {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::string> bin;  // QUENLIVAR_DIARIZE_BIN, under the root
    std::string expected;
  };
  const std::string none = "Speaker tools are not downloaded yet.";
  const std::string standard = "data/bin/diarize/sherpa-onnx-offline-speaker-diarization";
  const std::vector<Row> rows = {
      {"the variable first", {"tools/diar", standard}, "tools/diar", "tools/diar"},
      {"the variable names a folder", {"tools/", standard}, "tools", standard},
      {"the variable names a missing file", {standard}, "tools/absent", standard},
      {"not beside the program, not on PATH", {"own/sherpa-onnx-offline-speaker-diarization"}, std::nullopt, none},
  };
  for (const Row& row : rows) {
    test::TempDir root;
    make_tree(root.path(), row.files);
    std::map<std::string, std::string> vars;
    if (row.bin) vars["QUENLIVAR_DIARIZE_BIN"] = (root / *row.bin).string();
    expect_found(find_diarize_program(root / "data", reader(vars)), root.path(), row.expected, none, row.name);
  }

  test::TempDir root;
  const fs::path data = root / "data";
  EXPECT_EQ(segmentation_model_path(data), data / "models" / "diarization" / "segmentation.onnx");
  EXPECT_EQ(embedding_model_path(data), data / "models" / "diarization" / "embedding.onnx");
  // Readiness needs both model files, empty ones included, plus the program: it is false before
  // the program exists and false again once a model is removed.
  touch(segmentation_model_path(data));  // zero bytes count
  touch(embedding_model_path(data));
  EXPECT_FALSE(speakers_ready(data, reader({})));
  touch(root / standard);
  EXPECT_TRUE(speakers_ready(data, reader({})));
  fs::remove(embedding_model_path(data));
  EXPECT_FALSE(speakers_ready(data, reader({})));
}

TEST(ToolLookup, AValueThatIsNotUtf8CountsAsUnset) {
  // The real environment reader, in a fresh copy of this program started with such values.
  test::TempDir root;
  // A path ending in byte 0xff, which is not valid UTF-8, and that file really exists, so only the
  // encoding can make the lookup skip it.
  const std::string bad = (root / "tool\xff").string();
  touch(bad);
  touch(root / "data" / "bin" / "whisper-cli");
  SpawnOptions probe;
  // Starts this same test binary again, found through /proc/self/exe, so that its probe above runs
  // with the real environment reader.
  probe.program = fs::read_symlink("/proc/self/exe");
  probe.env = std::vector<std::string>{"QV_LOOKUP_PROBE_DATA=" + (root / "data").string(),
                                       "QUENLIVAR_WHISPER_BIN=" + bad, "QUENLIVAR_DIARIZE_BIN=" + bad};
  auto out = run_and_capture(probe);
  ASSERT_TRUE(out) << out.error();
  // The invalid whisper value is ignored in favour of data/bin/whisper-cli, and the invalid
  // diarize value leaves nothing to find.
  EXPECT_EQ(out->out, (root / "data" / "bin" / "whisper-cli").string() + "\nSpeaker tools are not downloaded yet.\n");
}

}  // namespace
}  // namespace qv
