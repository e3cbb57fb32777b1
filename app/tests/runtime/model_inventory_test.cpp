/*
 * Checks model_inventory, which looks for the Whisper program, the small and base models and the
 * speaker tools. It searches the data folder and the folder named by QUENLIVAR_MODELS_DIR, and
 * reports which model path it resolved to. Also checks model_inventory_json, which writes that
 * result as the fixed-order object the Settings view reads. Each table row builds its own
 * temporary tree and settings file, so no row sees another's files.
 */
#include "runtime/model_inventory.h"

#include <gtest/gtest.h>

#include "app/tests/runtime/runtime_fixture.h"
#include "core/settings.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::put_file;

TEST(ModelInventory, TheCasesTheSettingsViewShows) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // below the test folder; a trailing "/" makes a folder
    std::string preferred;
    bool extra_models_dir;
    // Fields in order: whisper ready, small, base, resolved path, speakers ready, as the JSON test
    // below names them. In the first row base is preferred but absent, so resolved falls back to
    // small.
    ModelInventory want;  // `resolved` below the test folder
  };
  // In the fourth row the folder named like base does not count as the base model. Placing both
  // diarization model files beside the diarize program makes speakers ready.
  const Case cases[] = {
      {"base preferred, only small there", {"data/bin/whisper-cli", "data/models/ggml-small.bin"}, "base", false,
       {true, true, false, "data/models/ggml-small.bin", false}},
      {"the models variable's folder and the data folder",
       {"data/bin/whisper-cli", "extra/ggml-base.bin", "data/models/ggml-small.bin"}, "small", true,
       {true, true, true, "data/models/ggml-small.bin", false}},
      {"a model without the program", {"data/models/ggml-base.bin"}, "base", false,
       {false, false, true, "data/models/ggml-base.bin", false}},
      {"an empty small model and a folder named like base",
       {"data/bin/whisper-cli", "data/models/ggml-small.bin", "data/models/ggml-base.bin/",
        "data/bin/diarize/sherpa-onnx-offline-speaker-diarization", "data/models/diarization/segmentation.onnx",
        "data/models/diarization/embedding.onnx"},
       "base", false, {true, true, false, "data/models/ggml-small.bin", true}},
      {"nothing at all", {}, "small", false, {false, false, false, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    fs::create_directories(data);
    for (const auto& f : c.files) {
      if (f.ends_with("/")) fs::create_directories(dir / f);
      else put_file(dir / f, "");
    }
    Settings s;
    s.whisper_model = c.preferred;
    ASSERT_TRUE(SettingsFile(data).write(s));
    std::map<std::string, std::string> vars;
    // Only when set does the extra folder join the search; the second row finds base there and
    // small in the data folder.
    if (c.extra_models_dir) vars["QUENLIVAR_MODELS_DIR"] = (dir / "extra").string();
    ModelInventory want = c.want;
    // Rows write resolved relative to the test folder; it is made absolute here to match what
    // model_inventory returns.
    if (want.resolved) want.resolved = (dir / *want.resolved).string();
    // The program's own folder holds no Whisper program here.
    EXPECT_EQ(model_inventory(data, test::env_of(vars), dir / "program"), want) << c.what;
  }
}

TEST(ModelInventory, AnswersItsFieldsInOrder) {
  ModelInventory none;
  EXPECT_EQ(dump_json(model_inventory_json(none)),
            R"({"whisperReady":false,"small":false,"base":false,"resolved":null,"speakersReady":false})");
  // A filled inventory turns into the same keys, with resolved as a string instead of null.
  ModelInventory some{true, true, false, "/d/models/ggml-small.bin", true};
  EXPECT_EQ(dump_json(model_inventory_json(some)),
            R"({"whisperReady":true,"small":true,"base":false,"resolved":"/d/models/ggml-small.bin","speakersReady":true})");
}

TEST(ModelInventory, APathThatIsNotUtf8IsShownWithReplacementCharacters) {
  test::TempDir dir;
  // The data folder's name holds a byte that is not valid UTF-8.
  const fs::path data = dir / "d\xff";
  put_file(data / "models" / "ggml-small.bin", "");
  auto got = model_inventory(data, test::env_of({}), {});
  ASSERT_TRUE(got.resolved);
  // That byte is shown as U+FFFD (bytes EF BF BD) in the resolved text, while the file is still
  // found and small reported.
  EXPECT_EQ(*got.resolved, dir.path().string() + "/d\xEF\xBF\xBD/models/ggml-small.bin");
  EXPECT_TRUE(got.small);
}

}  // namespace
}  // namespace qv
