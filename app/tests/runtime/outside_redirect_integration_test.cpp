// A download server on this computer that redirects to one of this computer's own addresses
// outside 127.0.0.0/8 over plain http: the downloads must refuse the hop before anything is sent
// there, as they refuse such an address given to them directly.
#include <gtest/gtest.h>

#include "app/tests/runtime/runtime_fixture.h"
#include "runtime/speaker_tools.h"
#include "runtime/whisper_model_download.h"
#include "tests/support/loopback_server.h"
#include "transcribe/diarization.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::HttpReply;
using test::HttpRequest;
using test::LoopbackServer;

// A local server redirects every GET to a second server on this computer's non-loopback IPv4
// address over plain http. Three downloads must each fail with their own text, having sent only
// the one request that got the redirect.
TEST(OutsideRedirect, WhisperModelAndSpeakerToolsRefuseItBeforeConnecting) {
  const auto outside_ip = test::non_loopback_ipv4();
  ASSERT_TRUE(outside_ip) << "this computer needs an IPv4 address outside 127.0.0.0/8 for this test";
  // Port 0 lets the system pick a free port on that address.
  LoopbackServer outside(*outside_ip, 0);
  ASSERT_TRUE(outside.listening()) << *outside_ip;
  outside.route("GET", "/*", [](const HttpRequest&) { return HttpReply::text(200, "fetched from outside"); });
  const std::string target = outside.url("/objects/1");
  LoopbackServer local;
  local.route("GET", "/*", [&](const HttpRequest&) { return HttpReply::redirect(target); });
  // Shared by the two speaker-tool cases; the Whisper model download reports only its own general
  // message.
  const std::string refusal = "refused " + target + ": an address outside this computer must use https";

  test::TempDir dir;
  const fs::path data = dir / "data";
  auto shell = std::make_shared<test::FakeShell>(data);
  RuntimeLocks locks;
  SpeakerToolsOptions speakers;
  speakers.locks = &locks;
  // Both the release lookup and the downloads point at the redirecting server.
  speakers.env = test::env_of({{"QUENLIVAR_RELEASES_API_URL", local.base()},
                               {"QUENLIVAR_RELEASES_DOWNLOAD_URL", local.base()}});
  RemoteSources models;
  models.whisper_model_repo = local.base() + "/ggerganov/whisper.cpp";

  struct Case {
    const char* what;
    std::function<std::expected<void, std::string>()> run;
    std::string error;
    fs::path not_placed;
  };
  const Case cases[] = {
      {"the Settings view's Whisper model download", [&] { return download_whisper_model(shell, data, "small", models, 5, &locks); },
       "Couldn't download the Whisper model.", data / "models" / "ggml-small.bin"},
      {"the speaker tools' segmentation archive", [&] { return ensure_speaker_tools(shell, data, speakers); },
       "Download failed: " + refusal, segmentation_model_path(data)},
      {"the speaker tools' release listing", [&] {
         // With both model files already in place, ensure_speaker_tools gets past the model
         // download to the release lookup, which is what this case reaches.
         test::put_file(segmentation_model_path(data), std::string(400001, 's'));
         test::put_file(embedding_model_path(data), std::string(8000001, 'e'));
         return ensure_speaker_tools(shell, data, speakers);
       },
       "Couldn't look up the speaker tools: " + refusal, diarize_dir(data) / kDiarizeProgramName},
  };
  for (const auto& c : cases) {
    // Requests are counted before each case, so each must add exactly one: the request that got
    // the redirect.
    const size_t asked = local.requests().size();
    auto r = c.run();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(local.requests().size(), asked + 1) << c.what << ": the redirect was asked for";
    EXPECT_FALSE(fs::exists(c.not_placed)) << c.what;
  }
  // No connection at all on the outside server shows each refusal came before connecting.
  EXPECT_EQ(outside.connections(), 0u) << "nothing reached " << *outside_ip;
  EXPECT_TRUE(outside.requests().empty());
}

}  // namespace
}  // namespace qv
