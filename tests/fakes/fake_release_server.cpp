// The release-listing service and its asset downloads as a program, for harnesses that start the
// desktop program against it (see tests/support/fake_release_server.h for the routes).
//   fake_release_server --root DIR
// DIR/{owner}/{repo}/releases/{tag}/{name} becomes an asset of release {tag} (tags listed newest
// first in descending name order); every other file DIR/{path} is served at /{path}. Prints its
// base address ("http://127.0.0.1:PORT") as one line on standard output once it serves, and serves
// until SIGTERM or SIGINT.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fake_release_server.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "--root") {
    std::fprintf(stderr, "usage: fake_release_server --root DIR\n");
    return 2;
  }
  const fs::path root = argv[2];

  // Before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  qv::test::FakeReleaseServer server;
  std::map<std::string, std::map<std::string, std::vector<qv::test::FakeAsset>, std::greater<>>> releases;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const fs::path rel = it->path().lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.size() == 5 && parts[2] == "releases")
      releases[parts[0] + "/" + parts[1]][parts[3]].push_back({parts[4], std::move(body)});
    else
      server.add_file("/" + rel.generic_string(), std::move(body));
  }
  if (ec) {
    std::fprintf(stderr, "fake_release_server: cannot read %s: %s\n", root.c_str(), ec.message().c_str());
    return 1;
  }
  for (auto& [repo, tags] : releases)
    for (auto& [tag, assets] : tags) {
      std::sort(assets.begin(), assets.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      server.add_release(repo, {tag, std::move(assets)});
    }

  std::printf("%s\n", server.base().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
