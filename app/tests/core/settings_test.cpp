/*
 * Tests loading and saving the settings file. load_settings returns the whole default Settings
 * whenever anything about the file is wrong, and never a partly read record. Saves through
 * SettingsFile, set_settings and update normalise values and write an exact pretty text. After a
 * save the folder holds settings.json and nothing else, and a failed save leaves the stored file
 * unchanged. Errors come back as system text with the error number. The checks use temporary
 * folders, child processes with a deadline, a file size limit and a concurrent writer.
 */
#include "core/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "tests/support/disk_faults.h"
#include "tests/support/test_support.h"
#include "tests/support/waits.h"

namespace qv {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A default-constructed Settings, which is what loading answers for a missing or flawed file.
const Settings kDefaults{};

// A record differing from the defaults in every string, with the two booleans chosen by the
// caller.
Settings stored(bool summaries, bool diarize) {
  Settings s;
  s.locale = "es";
  s.transcript_language = "en";
  s.whisper_model = "base";
  s.llm_model = "m";
  s.summaries = summaries;
  s.diarize = diarize;
  return s;
}

// Absent or null summaries reads as unset and absent diarize reads as true. Any other flaw gives
// the defaults: a wrong type, a duplicate key, a missing llmModel, a null diarize, a byte-order
// mark or trailing text other than whitespace.
TEST(Settings, LoadTable) {
  const std::string full =
      R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m","summaries":true,"diarize":false})";
  // These records have no diarize key, so diarize keeps true here and only summaries is cleared.
  Settings no_summaries = stored(true, true);
  no_summaries.summaries.reset();
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: no file
    Settings expected;
  } cases[] = {
      {"missing file", std::nullopt, kDefaults},
      {"full record", full, stored(true, false)},
      {"no diarize", R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m","summaries":true})",
       stored(true, true)},
      {"summaries null", R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m","summaries":null})",
       no_summaries},
      {"summaries absent", R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m"})", no_summaries},
      {"keys in any order, extra key",
       R"( { "extra": [1], "llmModel":"m","whisperModel":"base","transcriptLanguage":"en","locale":"es","diarize":false,"summaries":true } )",
       stored(true, false)},
      {"no llmModel", R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","summaries":true})", kDefaults},
      {"locale 5", R"({"locale":5,"transcriptLanguage":"en","whisperModel":"base","llmModel":"m","summaries":true})", kDefaults},
      {"duplicate key", R"({"locale":"es","locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m"})", kDefaults},
      {"byte-order mark", "\xEF\xBB\xBF" + full, kDefaults},
      {"trailing x", full + "x", kDefaults},
      {"trailing blank lines", full + "\n\n  ", stored(true, false)},
      {"diarize null", R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m","diarize":null})", kDefaults},
      {"summaries yes", R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m","summaries":"yes"})", kDefaults},
      {"not an object", R"(["en"])", kDefaults},
      {"empty file", "", kDefaults},
  };
  // A fresh folder for each case, so no file carries over from the case before.
  for (const auto& c : cases) {
    TempDir dir;
    // With no text given, nothing is written and the missing-file path is tested.
    if (c.text) write_file(dir / "settings.json", *c.text);
    EXPECT_EQ(load_settings(dir.path()), c.expected) << c.name;
  }
}

// Whatever stands at settings.json, a reader answers at once without holding more than the bound,
// and a save puts the settings in its place. Each call runs in a child, so one that waits for ever
// or eats memory fails the test instead of hanging it.
TEST(Settings, OnlyABoundedRegularFileIsRead) {
  namespace fs = std::filesystem;
  // The same record as stored(false, false), used as the content and as the filler base for the
  // size cases.
  const std::string full =
      R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m","summaries":false,"diarize":false})";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // given the path of settings.json
    Settings read;
    std::string save_error;  // empty: a save that reads first writes the settings in its place
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, kDefaults, ""},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, kDefaults, ""},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, kDefaults, "Is a directory (os error 21)"},
      {"a record past the bound",
       [&](const fs::path& p) { write_file(p, full + std::string(kSettingsFileLimit, ' ')); }, kDefaults, ""},
      {"a record at the bound",
       [&](const fs::path& p) { write_file(p, full + std::string(kSettingsFileLimit - full.size(), ' ')); },
       stored(false, false), ""},
      {"a link to a regular file",
       [&](const fs::path& p) {
         // The link's target lies beside settings.json, and the test expects loading to follow the
         // link to it.
         write_file(p.parent_path() / "dotfile.json", full);
         fs::create_symlink(p.parent_path() / "dotfile.json", p);
       },
       stored(false, false), ""},
  };
  // A call that blocks or grows without limit fails at the 20 s deadline instead of stalling the
  // test; the answer comes back as a string.
  auto in_child = [](const std::function<std::string()>& call) {
    return test::answer_in_child(call, test::deadline_in(std::chrono::seconds(20)));
  };
  // Settings are compared as compact JSON text, because that is what crosses back from the child.
  auto text = [](const Settings& s) { return dump_json(settings_to_json(s)); };
  for (const auto& c : cases) {
    TempDir dir;
    c.plant(dir / "settings.json");
    // An ASSERT inside plant returns only from the lambda, so this check is what ends the test on
    // a failed plant.
    if (::testing::Test::HasFatalFailure()) return;
    // The size cases check the bound: full plus (kSettingsFileLimit - full.size()) spaces is
    // exactly kSettingsFileLimit bytes and is read, while full plus kSettingsFileLimit spaces is
    // past the bound and gives the defaults.
    EXPECT_EQ(in_child([&] { return text(load_settings(dir.path())); }), text(c.read)) << c.name;
    // The expected result of the save: whatever was read, with summaries switched on.
    Settings changed = c.read;
    changed.summaries = true;
    // The save's answer, then what a reader finds after it.
    auto saved = in_child([&] {
      SettingsFile file(dir.path());
      // update reads, applies the change, writes, and answers either the saved settings or the
      // error text.
      auto s = file.update([](Settings& s) { s.summaries = true; });
      return (s ? text(*s) : s.error()) + "\n" + text(load_settings(dir.path()));
    });
    // Only the folder case fails to save; there the error text is followed by the unchanged read.
    // In every other case the save replaces whatever stood there, and the next reader sees the
    // change.
    const std::string want =
        c.save_error.empty() ? text(changed) + "\n" + text(changed) : c.save_error + "\n" + text(c.read);
    EXPECT_EQ(saved, want) << c.name;
  }
}

// Any value that is not accepted as given falls back to its default. Wrong-case "ES", the language
// "fr" and whisper models "medium" and "Base" are replaced, and so is an llm model made only of
// blanks, including non-ASCII spaces. Any other llm model is kept exactly as given, surrounding
// spaces included.
TEST(Settings, NormaliseTable) {
  struct Case {
    std::string locale, language, whisper, llm;
    std::string want_locale, want_language, want_whisper, want_llm;
  } cases[] = {
      {"ES", "fr", "medium", "   ", "en", "en", "small", "qwen2.5:7b-instruct-q4_K_M"},
      {"es", "auto", "base", " m ", "es", "auto", "base", " m "},
      {"en", "es", "Base", "\u3000\u00A0", "en", "es", "small", "qwen2.5:7b-instruct-q4_K_M"},
      {"", "", "", "x", "en", "en", "small", "x"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SettingsFile file(dir.path());
    // The aggregate order is locale, transcript language, whisper model, llm model, summaries,
    // diarize.
    Settings in{c.locale, c.language, c.whisper, c.llm, std::nullopt, false};
    auto out = set_settings(file, in);
    ASSERT_TRUE(out) << out.error();
    Settings want{c.want_locale, c.want_language, c.want_whisper, c.want_llm, std::nullopt, false};
    EXPECT_EQ(*out, want) << c.locale;
    // The answer of a save must equal what the next load returns.
    EXPECT_EQ(load_settings(dir.path()), want) << "the answer is what the next read returns";
  }
}

// The saved text uses two-space indentation, a fixed key order and no final newline. It writes
// unset summaries as null and leaves "/" and non-ASCII letters unescaped. Saving the same settings
// again gives the same bytes.
TEST(Settings, FileTextIsExactAndRepeatable) {
  TempDir dir;
  SettingsFile file(dir.path());
  Settings s = kDefaults;
  s.llm_model = "a\"b/\u00e9";
  ASSERT_TRUE(set_settings(file, s));
  const std::string first = read_file(dir / "settings.json");
  EXPECT_EQ(first,
            "{\n  \"locale\": \"en\",\n  \"transcriptLanguage\": \"auto\",\n  \"whisperModel\": \"small\",\n"
            "  \"llmModel\": \"a\\\"b/\u00e9\",\n  \"summaries\": null,\n  \"diarize\": true\n}");
  ASSERT_TRUE(set_settings(file, s));
  EXPECT_EQ(read_file(dir / "settings.json"), first);
  s.summaries = false;
  ASSERT_TRUE(set_settings(file, s));
  EXPECT_NE(read_file(dir / "settings.json").find("\"summaries\": false,"), std::string::npos);
  // Only settings.json is left in the folder: no temporary files stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Answers use the compact form, without spaces or line breaks.
TEST(Settings, CompactAnswerForm) {
  Settings s = kDefaults;
  s.summaries = true;
  EXPECT_EQ(dump_json(settings_to_json(s)),
            R"({"locale":"en","transcriptLanguage":"auto","whisperModel":"small","llmModel":"qwen2.5:7b-instruct-q4_K_M","summaries":true,"diarize":true})");
}

// The argument reader defaults a missing diarize to true and a missing summaries to unset. A null
// diarize, a missing llmModel or a non-object is refused with the messages shown.
TEST(Settings, ArgumentReader) {
  const Json base = Json::parse(R"({"locale":"es","transcriptLanguage":"en","whisperModel":"base","llmModel":"m"})");
  auto ok = settings_from_json(base);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->diarize);
  EXPECT_FALSE(ok->summaries.has_value());

  Json diarize_null = base;
  diarize_null["diarize"] = nullptr;
  EXPECT_EQ(settings_from_json(diarize_null).error(), "invalid type: null, expected a boolean for `diarize`");
  Json no_llm = base;
  no_llm.erase("llmModel");
  EXPECT_EQ(settings_from_json(no_llm).error(), "missing field `llmModel`");
  EXPECT_EQ(settings_from_json(Json("x")).error(), "invalid type: string \"x\", expected struct Settings");
}

TEST(Settings, FailedWriteKeepsTheStoredFile) {
  TempDir dir;
  SettingsFile file(dir.path());
  Settings s = stored(true, false);
  ASSERT_TRUE(set_settings(file, s));
  const std::string before = read_file(dir / "settings.json");

  // A full disk, as far as this process can tell: writes past 16 bytes fail with EFBIG.
  signal(SIGXFSZ, SIG_IGN);
  // The old limit is kept so it can be restored. SIGXFSZ was just ignored, so going past the limit
  // makes the write fail with EFBIG instead of killing the process.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // The settings text is longer than 16 bytes, so this save cannot complete.
  tiny.rlim_cur = 16;
  setrlimit(RLIMIT_FSIZE, &tiny);
  auto r = set_settings(file, kDefaults);
  // The limit is restored right after the one save, so the reads and checks that follow are not
  // limited.
  setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  // The failure left the old bytes in place and left no other file in the folder.
  EXPECT_EQ(read_file(dir / "settings.json"), before);
  EXPECT_EQ(load_settings(dir.path()), s);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// On a file system that cannot flush folders the renamed file is the save: it answers success, the
// file holds the new text, and the log names the folder that could not be flushed.
TEST(Settings, ASaveStandsWhenItsFolderCannotBeFlushed) {
  TempDir dir;
  SettingsFile file(dir.path());
  const Settings s = stored(true, false);
  test::FoldersCannotBeFlushed folders;
  // With folder flushes failing, the save must still answer the settings it wrote.
  ASSERT_EQ(set_settings(file, s), (std::expected<Settings, std::string>(s)));
  EXPECT_EQ(load_settings(dir.path()), s);
  EXPECT_EQ(folders.answered(), 1);
  // The log file lives under logs in the settings folder and names that folder with the system
  // error.
  EXPECT_NE(read_file(dir / "logs" / "quenlivar.log")
                .find("Couldn't flush the folder " + dir.path().string() +
                      " to the disk: Invalid argument (os error 22)\n"),
            std::string::npos);
}

// A save does not create a missing folder; it fails with the system's text.
TEST(Settings, MissingFolderGivesTheSystemText) {
  TempDir dir;
  SettingsFile gone(dir / "gone");
  auto r = set_settings(gone, kDefaults);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

// A reader that met a half-written file would load the defaults, which equal neither a nor b.
TEST(Settings, ReadersNeverSeeAHalfWrittenFile) {
  TempDir dir;
  SettingsFile file(dir.path());
  const Settings a = stored(true, false), b = stored(false, true);
  // The file holds a before the writer starts, so the reader never meets a missing file.
  ASSERT_TRUE(set_settings(file, a));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer alternates the two records over 200 saves while the main thread keeps loading.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(set_settings(file, i % 2 ? a : b));
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    Settings got = load_settings(dir.path());
    ASSERT_TRUE(got == a || got == b) << "a reader met defaults during a rewrite";
    ++reads;
  }
  writer.join();
  // At least one load must have overlapped the writes for the test to mean anything.
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace qv
