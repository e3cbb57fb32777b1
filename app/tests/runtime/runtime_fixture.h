#pragma once
// What the tests of the engine start, the preparation and the speaker installer share: a steered
// environment, archives made by the real tools, the fake engine program under its real name, held
// ports (tests/support/held_port.h), and the events a run sent.
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/env.h"
#include "common/files.h"
#include "platform/process.h"
#include "runtime/program_files.h"
#include "tests/support/fake_shell.h"
#include "tests/support/held_port.h"
#include "tests/support/test_support.h"

namespace qv::test {

namespace fs = std::filesystem;

// An environment of exactly these variables.
inline EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

inline void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  write_file(p, bytes);
}

inline std::string filler(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// Runs tar in `cwd` (bzip2 and zstd through tar, as scripts/setup installs them); returns the
// archive's bytes.
inline std::string make_tar(const fs::path& cwd, const std::string& compress, const std::vector<std::string>& members) {
  auto tar = find_in_path("tar");
  EXPECT_TRUE(tar) << "tar is installed by scripts/setup";
  if (!tar) return {};
  const fs::path archive = cwd.parent_path() / (cwd.filename().string() + ".archive");
  SpawnOptions o;
  o.program = *tar;
  o.args = {compress, "-cf", archive.string()};
  o.args.insert(o.args.end(), members.begin(), members.end());
  o.cwd = cwd;
  auto r = run_and_capture(o);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : r.error());
  std::string bytes = read_file(archive);
  fs::remove(archive);
  return bytes;
}

// One member of an archive written with libarchive, which writes what it is told: names with
// "..", absolute names, devices and pipes included.
struct Member {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;  // a regular file's bytes
  std::string link;  // a symbolic link's target
  std::string hardlink;
  mode_t perm = 0644;
};

// A .tar.bz2 (pax), or a .zip.
inline void write_archive(const fs::path& path, const std::vector<Member>& members) {
  const bool zip = path.extension() == ".zip";
  std::unique_ptr<archive, decltype(&archive_write_free)> owned(archive_write_new(), archive_write_free);
  archive* a = owned.get();
  ASSERT_EQ(zip ? archive_write_set_format_zip(a) : archive_write_set_format_pax_restricted(a), ARCHIVE_OK);
  if (!zip) {
    ASSERT_EQ(archive_write_add_filter_bzip2(a), ARCHIVE_OK);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.perm);
    if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    if (m.type == AE_IFCHR || m.type == AE_IFBLK) archive_entry_set_rdev(e, makedev(8, 0));
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name << ": " << archive_error_string(a);
    if (!m.data.empty()) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
}

// A copy of a built fake program at `dest`, executable.
inline void copy_fake(const std::string& fake, const fs::path& dest) {
  fs::create_directories(dest.parent_path());
  fs::copy_file(fakes_dir() / fake, dest, fs::copy_options::overwrite_existing);
}

// The fake engine program as `dir`/ollama; `scenario` goes beside it, where the fake reads it.
inline fs::path place_fake_engine(const fs::path& dir, const Json& scenario = Json::object()) {
  copy_fake("fake_ollama", dir / "ollama");
  write_file(dir / "ollama.json", scenario.dump());
  return dir / "ollama";
}

using Step = std::tuple<std::string, int, std::string>;  // phase, percent, detail

// The `bootstrap` events in order, each run of progress events of a download named in `downloads`
// (detail the label, or the label in the middle-dot form) folded into one
// (phase, -2, "progress:" label).
inline std::vector<Step> bootstrap_steps(const FakeShell& shell, const std::vector<std::string>& downloads = {}) {
  std::vector<Step> out;
  for (const auto& [name, p] : shell.events()) {
    if (name != "bootstrap") continue;
    Step step{p["phase"].get<std::string>(), p["percent"].get<int>(), p["detail"].get<std::string>()};
    for (const auto& label : downloads) {
      const std::string& detail = std::get<2>(step);
      if (detail == label || detail.starts_with(label + " \xC2\xB7")) {
        step = {std::get<0>(step), -2, "progress:" + label};
        break;
      }
    }
    if (std::get<1>(step) == -2 && !out.empty() && out.back() == step) continue;
    out.push_back(step);
  }
  return out;
}

// The `model-download` events as (pct, done), in order.
inline std::vector<std::pair<int, bool>> model_downloads(const FakeShell& shell, const std::string& name) {
  std::vector<std::pair<int, bool>> out;
  for (const auto& [event, p] : shell.events())
    if (event == "model-download" && p["name"] == name) out.emplace_back(p["pct"].get<int>(), p["done"].get<bool>());
  return out;
}

// Places files as the program does, except that copy number `nth` fails as a full disk would.
inline FileCopier copy_failing_at(int nth) {
  auto copies = std::make_shared<int>(0);
  return [copies, nth](const fs::path& from, const fs::path& to) -> std::expected<void, std::string> {
    if (++*copies == nth) return std::unexpected(std::string("No space left on device (os error 28)"));
    return place_file(from, to);
  };
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Gone, or ended and waiting for whoever reaps orphans (which may take a while in a container).
inline bool process_ended(pid_t pid) {
  if (process_gone(pid)) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace qv::test
