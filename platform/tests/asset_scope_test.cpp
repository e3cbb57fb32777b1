#include "platform/asset_scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path_inside.h"
#include "platform/tests/asset_folders.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

struct Scope : test::AssetFolders {
  std::expected<fs::path, AssetRefusal> ask(const std::string& raw) { return resolve_asset(encode(raw), {data, data}); }
};

TEST_F(Scope, ServesRegularFilesInsideTheDataFolder) {
  auto r = ask((data / "recordings" / "a b.wav").string());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, fs::canonical(data / "recordings" / "a b.wav"));
  // A link that stays inside is fine: what counts is where it leads.
  EXPECT_TRUE(ask((data / "recordings" / "inner.wav").string()).has_value());
  // ".." that comes back inside is fine too.
  EXPECT_TRUE(ask((data / "recordings" / ".." / "recordings" / "a b.wav").string()).has_value());
}

TEST_F(Scope, RefusesEverythingElse) {
  struct Case {
    std::string path;
    AssetRefusal why;
  } cases[] = {
      // Outside the scope looks like a missing file, so no answer tells what exists there.
      {(tmp / "outside.wav").string(), AssetRefusal::NotFound},
      {(tmp / "outside-missing.wav").string(), AssetRefusal::NotFound},
      {(data / ".." / "outside.wav").string(), AssetRefusal::NotFound},
      {(data / "recordings" / "link.wav").string(), AssetRefusal::NotFound},
      {(tmp / "com.quenlivar.app-x" / "s.wav").string(), AssetRefusal::NotFound},
      {(data / "recordings").string(), AssetRefusal::Forbidden},
      {(data / "recordings" / "fifo.wav").string(), AssetRefusal::Forbidden},
      {(data / "recordings" / "missing.wav").string(), AssetRefusal::NotFound},
      {"recordings/a b.wav", AssetRefusal::NotFound},
  };
  for (const auto& c : cases) {
    auto r = ask(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.why) << c.path;
  }
}

TEST_F(Scope, DecodesPercentEscapesBeforeResolving) {
  std::string path = (data / "recordings" / "a b.wav").string();
  EXPECT_TRUE(resolve_asset(encode(path) + "?t=1", {data}).has_value());
  // An encoded "../" is decoded first, then resolved: it cannot slip past the comparison.
  std::string sneaky = encode((data / "recordings").string()) + "%2F..%2F..%2Foutside.wav";
  ASSERT_FALSE(resolve_asset(sneaky, {data}).has_value());
  EXPECT_FALSE(resolve_asset("%2Ftmp%2", {data}).has_value());
  EXPECT_FALSE(resolve_asset("%2Ftmp%00x", {data}).has_value());
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

TEST_F(Scope, RootsReachedThroughALinkOrDotsStillServeTheirFiles) {
  // A data folder on a linked disk, or named with "." and "..", is the same folder once resolved.
  fs::create_symlink(data, tmp / "linked");
  const fs::path file = data / "recordings" / "a b.wav";
  const fs::path roots[] = {tmp / "linked", tmp / "." / "com.quenlivar.app" / ".." / "com.quenlivar.app"};
  for (const auto& root : roots) {
    auto direct = resolve_asset(encode(file.string()), {root});
    ASSERT_TRUE(direct.has_value()) << root;
    EXPECT_EQ(*direct, fs::canonical(file));
    EXPECT_TRUE(resolve_asset(encode((root / "recordings" / "a b.wav").string()), {root}).has_value()) << root;
    EXPECT_FALSE(resolve_asset(encode((tmp / "outside.wav").string()), {root}).has_value()) << root;
  }
}

// A data folder whose name is in Latin-1 reaches the page with U+FFFD for its odd byte; the page
// asks for its recordings by that spelling. Beside it: a folder really named with U+FFFD and one
// with another odd byte of the same spelling, each holding files the scope must never serve.
struct OddlyNamedScope : ::testing::Test {
  test::TempDir tmp;
  fs::path home = tmp / "Jos\xe9", data = home / "com.quenlivar.app";
  fs::path spelled_home = tmp / "Jos\uFFFD", spelled = spelled_home / "com.quenlivar.app";
  fs::path twin = tmp / "Jos\xe8" / "com.quenlivar.app";

  void SetUp() override {
    for (const auto& dir : {data, spelled, twin, spelled_home / "com.quenlivar.app-x"})
      fs::create_directories(dir / "recordings");
    test::write_file(data / "recordings" / "a.wav", "RIFF-ours");
    test::write_file(spelled / "recordings" / "a.wav", "RIFF-spelled");
    test::write_file(spelled / "recordings" / "only-spelled.wav", "RIFF");
    test::write_file(spelled_home / "com.quenlivar.app-x" / "recordings" / "s.wav", "RIFF");
    test::write_file(twin / "recordings" / "only-twin.wav", "RIFF");
    test::write_file(tmp / "outside.wav", "secret");
    fs::create_symlink(tmp / "outside.wav", data / "recordings" / "link.wav");
    fs::create_symlink(data / "recordings" / "a.wav", data / "recordings" / "inner.wav");
  }
  std::expected<fs::path, AssetRefusal> ask(const std::string& raw, const std::vector<fs::path>& roots) {
    return resolve_asset(test::percent_encode(raw), roots);
  }
};

TEST_F(OddlyNamedScope, TheRootIsAskedForByItsBytesOrByThePagesSpellingOfThem) {
  const fs::path ours = fs::canonical(data / "recordings" / "a.wav");
  for (const fs::path& asked : {data / "recordings" / "a.wav", spelled / "recordings" / "a.wav",
                                spelled / "recordings" / "inner.wav",
                                spelled / "recordings" / ".." / "recordings" / "a.wav"}) {
    auto r = ask(asked.string(), {data, data});
    ASSERT_TRUE(r.has_value()) << asked;
    EXPECT_EQ(*r, ours) << asked;
  }
  EXPECT_TRUE(resolve_asset(test::percent_encode((spelled / "recordings" / "a.wav").string()) + "?t=2", {data}));
  auto folder = ask((spelled / "recordings").string(), {data});
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), AssetRefusal::Forbidden);
  // Two roots of one spelling: each file is found in the root that holds it.
  auto second = ask((spelled / "recordings" / "only-twin.wav").string(), {data, twin});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, fs::canonical(twin / "recordings" / "only-twin.wav"));
}

TEST_F(OddlyNamedScope, TheSpellingWidensTheScopeByNothing) {
  const std::string cases[] = {
      // Stepping out of the root after its spelling.
      (spelled / ".." / ".." / "outside.wav").string(),
      (spelled / "recordings" / ".." / ".." / ".." / "outside.wav").string(),
      // A link inside that leads out.
      (spelled / "recordings" / "link.wav").string(),
      // The folder really named with U+FFFD, and the other folder of the same spelling, are not roots.
      (spelled / "recordings" / "only-spelled.wav").string(),
      (spelled / "recordings" / "only-twin.wav").string(),
      (twin / "recordings" / "only-twin.wav").string(),
      // The spelling only up to a whole component.
      (spelled_home / "com.quenlivar.app-x" / "recordings" / "s.wav").string(),
      // A spelling of the root's parent alone.
      (spelled_home / "outside.wav").string(),
      (spelled / "recordings" / "missing.wav").string(),
  };
  for (const auto& path : cases) {
    auto r = ask(path, {data, data});
    ASSERT_FALSE(r.has_value()) << path << " gave " << *r;
    EXPECT_EQ(r.error(), AssetRefusal::NotFound) << path;
  }
  // An encoded "../" is decoded before the spelling is looked at.
  EXPECT_FALSE(resolve_asset(test::percent_encode(spelled.string()) + "%2F..%2F..%2Foutside.wav", {data}));
  // A root named in UTF-8 is asked for by its own name only.
  auto utf8 = ask((spelled / "recordings" / "a.wav").string(), {spelled});
  ASSERT_TRUE(utf8.has_value());
  EXPECT_EQ(*utf8, fs::canonical(spelled / "recordings" / "a.wav"));
}

TEST(ScopeRoots, ThePatternsOfTheConfigurationNameTheTwoDataFolders) {
  const fs::path roaming = "/home/u/.local/share/com.quenlivar.app", local = "/home/u/.local/state/com.quenlivar.app";
  auto roots = scope_roots({"$APPDATA/**", "$APPLOCALDATA/**", "$APPDATA/recordings/**"}, roaming, local);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(*roots, (std::vector<fs::path>{roaming, local, roaming / "recordings"}));
  EXPECT_EQ(scope_roots({}, roaming, local), std::vector<fs::path>{});
  // A form the window could not keep is refused rather than read loosely.
  for (std::string pattern : {"$APPDATA", "$APPDATA/*", "$APPDATA/**/x.wav", "$HOME/**", "/tmp/**", "$APPDATAX/**",
                              "$APPDATA/../**", "$APPDATA/rec*/**", "**"}) {
    auto refused = scope_roots({"$APPDATA/**", pattern}, roaming, local);
    ASSERT_FALSE(refused) << pattern;
    EXPECT_EQ(refused.error(), "unsupported asset scope pattern: " + pattern);
  }
}

TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(path_within("/a/bc/d", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
}

}  // namespace
}  // namespace qv
