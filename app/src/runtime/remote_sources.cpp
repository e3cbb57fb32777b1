/*
 * Holds the download hosts, the fixed paths below them and the rule for which addresses may be
 * fetched. remote_sources starts from the RemoteSources defaults and lets environment variables
 * replace each host. The URL builders join a host with a fixed path. check_remote_url accepts
 * https, or plain http only when is_loopback_host judges the authority to be this computer.
 */
#include "runtime/remote_sources.h"

#include <charconv>

#include "common/env.h"
#include "common/text.h"

namespace qv {
namespace {

std::string host_from_env(const EnvReader& env, const char* name, std::string fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  while (!v->empty() && v->back() == '/') v->pop_back();
  return *v;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  while (true) {
    size_t dot = host.find('.');
    std::string_view part = host.substr(0, dot);
    unsigned value = 0;
    // from_chars must consume the whole part, so "1a" or a sign fails. A value too big for
    // unsigned fails with an error instead of wrapping.
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_loopback_host(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed host passes only when it is exactly ::1; a missing ']' refuses it.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return close != std::string_view::npos && authority.substr(1, close - 1) == "::1";
  }
  // The port after ':' is cut off, and the name comparison ignores case, so "LocalHost:8080"
  // passes.
  std::string_view host = authority.substr(0, authority.find(':'));
  return ascii_lower(host) == "localhost" || is_loopback_ipv4(host);
}

}  // namespace

RemoteSources remote_sources() { return remote_sources(env_text); }

RemoteSources remote_sources(const EnvReader& env) {
  RemoteSources s;
  s.releases_api = host_from_env(env, "QUENLIVAR_RELEASES_API_URL", s.releases_api);
  s.releases_download = host_from_env(env, "QUENLIVAR_RELEASES_DOWNLOAD_URL", s.releases_download);
  s.whisper_model_repo = host_from_env(env, "QUENLIVAR_WHISPER_MODEL_REPO_URL", s.whisper_model_repo);
  return s;
}

std::expected<void, std::string> check_remote_url(std::string_view url) {
  const std::string scheme = ascii_lower(url.substr(0, 8));
  if (scheme.starts_with("https://")) return {};
  if (scheme.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    if (is_loopback_host(rest.substr(0, rest.find_first_of("/?#")))) return {};
  }
  // Every other address is refused, including other schemes and http to a host that is not
  // loopback.
  return std::unexpected("refused " + std::string(url) + ": an address outside this computer must use https");
}

// E.g. owner_repo "a/b" with per_page 8 gives {releases_api}/repos/a/b/releases?per_page=8.
std::string release_listing_url(const RemoteSources& s, std::string_view owner_repo, int per_page) {
  return s.releases_api + "/repos/" + std::string(owner_repo) + "/releases?per_page=" + std::to_string(per_page);
}

std::string whisper_releases_url(const RemoteSources& s) { return release_listing_url(s, "ggml-org/whisper.cpp", 8); }

std::string speaker_releases_url(const RemoteSources& s) { return release_listing_url(s, "k2-fsa/sherpa-onnx", 4); }

std::string engine_archive_url(const RemoteSources& s) {
  return s.releases_download + "/ollama/ollama/releases/latest/download/" + s.engine_archive;
}

std::string engine_checksums_url(const RemoteSources& s) {
  return s.releases_download + "/ollama/ollama/releases/latest/download/sha256sum.txt";
}

std::string segmentation_model_url(const RemoteSources& s) {
  return s.releases_download +
         "/k2-fsa/sherpa-onnx/releases/download/speaker-segmentation-models/"
         "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2";
}

std::string embedding_model_url(const RemoteSources& s) {
  // "recongition" is how the release tag itself is spelled.
  return s.releases_download +
         "/k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/"
         "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx";
}

std::string whisper_model_url(const RemoteSources& s, std::string_view file_name) {
  return s.whisper_model_repo + "/resolve/main/" + std::string(file_name);
}

}  // namespace qv
