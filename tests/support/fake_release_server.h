#pragma once
// A stand-in for the release-listing service and its asset downloads, on the loopback server:
//   GET /repos/{owner}/{repo}/releases?per_page=N   the listing, newest first, sliced by per_page;
//                                                   403 without a User-Agent, as the real service
//   GET /{owner}/{repo}/releases/download/{tag}/{name}
//   GET /{owner}/{repo}/releases/latest/download/{name}
//                                                   302 to /objects/{id}, which answers the bytes
//   .../sha256sum.txt                               "<hex>  ./<name>" for every asset of that release,
//                                                   unless the release carries its own
//   GET {any path added with add_file}              302 to /objects/{id} as well
//   GET /__fake/requests                            the request log as JSON (for harnesses)
// Listed assets carry realistic fields, a "digest" among them. A listing or a file can be made
// large instead: up to hundreds of MB generated while they are sent, never held.
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/loopback_server.h"

namespace qv::test {

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return hex;
}

struct FakeAsset {
  enum class Digest { Right, Wrong, None };
  std::string name;
  std::string body;
  Digest digest = Digest::Right;
  bool with_url = true;  // false: the asset has no browser_download_url
};

struct FakeRelease {
  std::string tag;
  std::vector<FakeAsset> assets;
  bool assets_field = true;  // false: no "assets" member at all
};

class FakeReleaseServer {
 public:
  FakeReleaseServer() {
    // Later routes win: the catch-all first.
    server_.route("GET", "/*", [this](const HttpRequest& r) { return download(r); });
    server_.route("GET", "/repos/*", [this](const HttpRequest& r) { return listing(r); });
    server_.route("GET", "/objects/*", [this](const HttpRequest& r) { return object(r); });
    server_.route("GET", "/__fake/requests", [this](const HttpRequest&) { return request_log(); });
  }

  std::string base() const { return server_.base(); }
  LoopbackServer& http() { return server_; }
  size_t count(std::string_view path) const { return server_.count("GET", path); }

  // Releases are listed in the order they are added: add the newest first.
  void add_release(const std::string& owner_repo, FakeRelease release) {
    std::lock_guard<std::mutex> g(mu_);
    repos_[owner_repo].push_back(std::move(release));
  }
  // The listing answers `status` with `body` instead (a JSON message, or something that is not JSON).
  void fail_listing(const std::string& owner_repo, int status, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    failures_[owner_repo] = {status, std::move(body)};
  }
  // The listing answers a JSON array of about `bytes` bytes, copies of one release with its assets.
  void large_listing(const std::string& owner_repo, uint64_t bytes, HttpReply::Framing framing) {
    std::lock_guard<std::mutex> g(mu_);
    const std::string release = R"({"tag_name":"v1.0.0","assets":[{"name":"tool.zip","browser_download_url":")" +
                                base() + R"(/tool.zip","size":1024,"download_count":42}]},)";
    large_["/repos/" + owner_repo + "/releases"] = {repeated("[", release, "{}]", bytes), framing};
  }
  // `path` answers about `bytes` bytes of checksum lines, without a redirect.
  void large_file(const std::string& path, uint64_t bytes, HttpReply::Framing framing) {
    std::lock_guard<std::mutex> g(mu_);
    large_[path] = {repeated("", std::string(64, 'a') + "  ./other-tool.zip\n", "", bytes), framing};
  }
  // How far into large bodies the server has got, all of them together.
  uint64_t large_bytes_sent() const { return large_sent_->load(); }

  // A file at a fixed path, such as "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin".
  void add_file(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> g(mu_);
    files_[path] = std::move(body);
  }
  // Changes one byte of what is served for an asset or file, leaving its listed digest as it was.
  void corrupt(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    corrupt_.push_back(name);
  }

 private:
  static std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    size_t at = 1;
    while (at <= path.size()) {
      size_t slash = path.find('/', at);
      if (slash == std::string_view::npos) slash = path.size();
      parts.emplace_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    return parts;
  }

  // `head`, copies of `unit` and `tail`, about `bytes` long, made as they are sent.
  GeneratedBody repeated(std::string head, std::string unit, std::string tail, uint64_t bytes) {
    const uint64_t copies = (bytes - head.size() - tail.size()) / unit.size();
    const uint64_t middle = head.size() + copies * unit.size();
    auto sent = large_sent_;
    auto piece = [=](uint64_t at, size_t max) {
      std::string out;
      while (out.size() < max && at < middle + tail.size()) {
        std::string_view from = at < head.size() ? std::string_view(head).substr(at)
                                : at < middle   ? std::string_view(unit).substr((at - head.size()) % unit.size())
                                                : std::string_view(tail).substr(at - middle);
        from = from.substr(0, max - out.size());
        out += from;
        at += from.size();
      }
      *sent += out.size();
      return out;
    };
    return {middle + tail.size(), piece};
  }

  std::optional<HttpReply> large_reply(const std::string& path) {
    auto it = large_.find(path);
    if (it == large_.end()) return std::nullopt;
    HttpReply r;
    r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    r.generated = it->second.first;
    r.framing = it->second.second;
    return r;
  }

  HttpReply json_reply(int status, const nlohmann::ordered_json& j) {
    return HttpReply::text(status, j.dump(), "application/json; charset=utf-8");
  }

  std::string asset_url(const std::string& owner_repo, const std::string& tag, const std::string& name) const {
    return base() + "/" + owner_repo + "/releases/download/" + tag + "/" + name;
  }

  HttpReply listing(const HttpRequest& r) {
    auto parts = split(r.path);  // repos, owner, repo, releases
    if (parts.size() != 4 || parts[3] != "releases") return HttpReply::text(404, R"({"message":"Not Found"})");
    if (!r.header("User-Agent"))
      return json_reply(403, {{"message", "Request forbidden by administrative rules. "
                                          "Please make sure your request has a User-Agent header."}});
    const std::string owner_repo = parts[1] + "/" + parts[2];
    std::lock_guard<std::mutex> g(mu_);
    if (auto big = large_reply(r.path)) return *big;
    if (auto f = failures_.find(owner_repo); f != failures_.end())
      return HttpReply::text(f->second.first, f->second.second, "application/json; charset=utf-8");
    size_t per_page = 30;
    if (auto at = r.query.find("per_page="); at != std::string::npos)
      per_page = std::strtoul(r.query.c_str() + at + 9, nullptr, 10);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    int id = 1000;
    for (const auto& rel : repos_[owner_repo]) {
      if (list.size() >= per_page) break;
      nlohmann::ordered_json j = {{"url", base() + "/repos/" + owner_repo + "/releases/" + std::to_string(++id)},
                                  {"id", id},
                                  {"tag_name", rel.tag},
                                  {"name", rel.tag},
                                  {"draft", false},
                                  {"prerelease", false},
                                  {"published_at", "2025-07-01T12:00:00Z"}};
      if (rel.assets_field) {
        j["assets"] = nlohmann::ordered_json::array();
        for (const auto& a : rel.assets) {
          nlohmann::ordered_json asset = {{"id", ++id}, {"name", a.name}, {"label", nullptr}};
          if (a.with_url) asset["browser_download_url"] = asset_url(owner_repo, rel.tag, a.name);
          asset["content_type"] = "application/octet-stream";
          asset["state"] = "uploaded";
          asset["size"] = a.body.size();
          asset["download_count"] = 42;
          if (a.digest == FakeAsset::Digest::Right) asset["digest"] = "sha256:" + sha256_hex(a.body);
          if (a.digest == FakeAsset::Digest::Wrong) asset["digest"] = "sha256:" + std::string(64, '0');
          j["assets"].push_back(asset);
        }
      }
      j["body"] = "Release notes.";
      list.push_back(j);
    }
    return json_reply(200, list);
  }

  // Finds what a download path names, under the lock; nullopt when nothing.
  std::optional<std::string> lookup(const std::string& path) {
    if (auto f = files_.find(path); f != files_.end()) return f->second;
    auto parts = split(path);  // owner, repo, releases, download/latest, tag/download, name
    if (parts.size() != 6 || parts[2] != "releases") return std::nullopt;
    const bool latest = parts[3] == "latest" && parts[4] == "download";
    if (!latest && parts[3] != "download") return std::nullopt;
    const std::string& name = parts[5];
    for (const auto& rel : repos_[parts[0] + "/" + parts[1]]) {
      if (!latest && rel.tag != parts[4]) continue;
      for (const auto& a : rel.assets)
        if (a.name == name) return a.body;
      if (name == "sha256sum.txt" && !rel.assets.empty()) {
        std::string sums;
        for (const auto& a : rel.assets) sums += sha256_hex(a.body) + "  ./" + a.name + "\n";
        return sums;
      }
      if (!latest) break;
    }
    return std::nullopt;
  }

  HttpReply download(const HttpRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    if (auto big = large_reply(r.path)) return *big;
    auto body = lookup(r.path);
    if (!body) return HttpReply::text(404, "Not Found");
    for (const auto& name : corrupt_)
      if (r.path.ends_with("/" + name) && !body->empty()) (*body)[body->size() / 2] ^= 0x01;
    objects_.push_back(std::make_shared<const std::string>(std::move(*body)));
    return HttpReply::redirect(base() + "/objects/" + std::to_string(objects_.size() - 1));
  }

  HttpReply object(const HttpRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    size_t id = std::strtoul(r.path.c_str() + 9, nullptr, 10);
    if (id >= objects_.size()) return HttpReply::text(404, "Not Found");
    HttpReply reply;
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.shared_body = objects_[id];
    return reply;
  }

  HttpReply request_log() {
    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    for (const auto& r : server_.requests())
      log.push_back({{"method", r.method}, {"target", r.target}, {"userAgent", r.header("User-Agent").value_or("")}});
    return json_reply(200, log);
  }

  std::mutex mu_;
  std::map<std::string, std::vector<FakeRelease>> repos_;
  std::map<std::string, std::pair<int, std::string>> failures_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> corrupt_;
  std::vector<std::shared_ptr<const std::string>> objects_;
  std::map<std::string, std::pair<GeneratedBody, HttpReply::Framing>> large_;
  std::shared_ptr<std::atomic<uint64_t>> large_sent_ = std::make_shared<std::atomic<uint64_t>>(0);
  LoopbackServer server_;  // last: stopped first, before what its routes use goes away
};

}  // namespace qv::test
