/*
 * Checks how remote hosts are read from an injected environment and which URLs check_remote_url
 * lets through. The environment reader is a lambda over a map, so each test decides exactly which
 * variables exist. The first test shows that a set value replaces a default host with its trailing
 * slashes cut off, that an empty value falls back to the default, and that the URL builders append
 * fixed paths to those hosts. The second test shows that https is accepted for any host and plain
 * http only for this computer.
 */
#include "runtime/remote_sources.h"

#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

TEST(RemoteSources, HostsComeFromTheEnvironmentWithoutTrailingSlashes) {
  std::map<std::string, std::string> env = {
      {"QUENLIVAR_RELEASES_API_URL", "http://127.0.0.1:9001/api//"},
      {"QUENLIVAR_RELEASES_DOWNLOAD_URL", ""},  // empty counts as unset
  };
  // A name missing from the map reads as unset (nullopt), the same as a name the process
  // environment lacks.
  auto s = remote_sources([&](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  });
  // Both trailing slashes of "api//" are cut, so appending "/repos/..." in the URL builders below
  // gives a single slash.
  EXPECT_EQ(s.releases_api, "http://127.0.0.1:9001/api");
  EXPECT_EQ(s.releases_download, "https://github.com");
  EXPECT_EQ(s.whisper_model_repo, "https://huggingface.co/ggerganov/whisper.cpp");

  EXPECT_EQ(whisper_releases_url(s), "http://127.0.0.1:9001/api/repos/ggml-org/whisper.cpp/releases?per_page=8");
  EXPECT_EQ(speaker_releases_url(s), "http://127.0.0.1:9001/api/repos/k2-fsa/sherpa-onnx/releases?per_page=4");
  EXPECT_EQ(engine_archive_url(s), "https://github.com/ollama/ollama/releases/latest/download/ollama-linux-amd64.tar.zst");
  EXPECT_EQ(engine_checksums_url(s), "https://github.com/ollama/ollama/releases/latest/download/sha256sum.txt");
  EXPECT_EQ(whisper_model_url(s, "ggml-base.bin"),
            "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin");
}

TEST(RemoteSources, PlainHttpOnlyForThisComputer) {
  // Accepted: https in any letter case, any 127.x.y.z address, localhost in any case, the IPv6
  // loopback in brackets, and a user name before a loopback host.
  for (const char* ok : {"https://github.com/x", "HTTPS://api.github.com", "http://127.0.0.1:8080/x",
                         "http://127.9.8.7/", "http://localhost:1/a", "http://LocalHost/", "http://[::1]:80/x",
                         "http://user@127.0.0.1/x"})
    EXPECT_TRUE(check_remote_url(ok)) << ok;
  for (const char* refused : {"http://example.com/x", "http://127.0.0.1.example.com/", "http://localhost.example.com/",
                              "http://128.0.0.1/", "http://127.0.0/", "http://[::2]/", "http://127.0.0.1@example.com/",
                              "http://example.com?@127.0.0.1/", "ftp://127.0.0.1/x", "file:///etc/passwd",
                              "127.0.0.1/x", ""}) {
    auto r = check_remote_url(refused);
    ASSERT_FALSE(r) << refused;
    // The error must quote the URL it refused.
    EXPECT_NE(r.error().find(refused), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace qv
