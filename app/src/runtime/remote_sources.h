#pragma once
// Where tools and models come from. The hosts are configuration: one record with the real services
// as defaults, which tests replace with their own servers; the paths below each host stay fixed.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.h"

namespace qv {

struct RemoteSources {
  std::string releases_api = "https://api.github.com";   // release listings
  std::string releases_download = "https://github.com";  // release assets by fixed path
  std::string whisper_model_repo = "https://huggingface.co/ggerganov/whisper.cpp";
  // Linux builds where the Windows program names a Windows archive.
  std::string engine_archive = "ollama-linux-amd64.tar.zst";    // releases before 0.14.0 used .tgz
  std::string whisper_asset = "whisper-bin-linux-x64.tar.bz2";  // an exact asset name
  std::string speaker_asset_ending = "linux-x64-shared.tar.bz2";
};

// The defaults, with each host replaced by QUENLIVAR_RELEASES_API_URL,
// QUENLIVAR_RELEASES_DOWNLOAD_URL or QUENLIVAR_WHISPER_MODEL_REPO_URL when set (trailing "/"
// removed). Read anew at every call, so call it at every use.
RemoteSources remote_sources();
// The same from any environment reader.
RemoteSources remote_sources(const EnvReader& env);

// An address may be fetched when it is https, or plain http to this computer's own loopback host
// (127.0.0.0/8, localhost, [::1]), so a typo in a configured host can never downgrade a real
// download. The error names the refused address. Every download client checks the first address
// and each redirect target with it (HttpClient::set_address_check), so an answer cannot lead out.
std::expected<void, std::string> check_remote_url(std::string_view url);

// The fixed addresses below the hosts.
std::string release_listing_url(const RemoteSources& s, std::string_view owner_repo, int per_page);
std::string whisper_releases_url(const RemoteSources& s);  // ggml-org/whisper.cpp, 8 per page
std::string speaker_releases_url(const RemoteSources& s);  // k2-fsa/sherpa-onnx, 4 per page
std::string engine_archive_url(const RemoteSources& s);    // the latest engine release's archive
std::string engine_checksums_url(const RemoteSources& s);  // its sha256sum.txt
std::string segmentation_model_url(const RemoteSources& s);
std::string embedding_model_url(const RemoteSources& s);
std::string whisper_model_url(const RemoteSources& s, std::string_view file_name);  // e.g. "ggml-small.bin"

}  // namespace qv
