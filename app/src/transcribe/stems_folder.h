#pragma once
// The private temporary folder that holds the two channel files ("mic.wav", "system.wav") of one
// two-channel transcription. Its name carries only the process id, so two transcriptions running at
// once (two meetings, or a job beside a `transcribe_file` command) would write the same files and
// one meeting's transcript would be built from the other's audio. A transcription that runs alone
// takes "quenlivar-stems-{pid}"; one that starts while that name is held takes
// "quenlivar-stems-{pid}-{k}" with the smallest free k, claimed in the names the program's
// transcriptions share.
#include <expected>
#include <filesystem>
#include <string>

#include "common/claimed_names.h"

namespace qv {

class StemsFolder {
 public:
  // Takes a name under `temp_root` (empty: the system temporary folder) that nobody holds in
  // `names`, and makes the folder private (see private_folder). Error: the operating system's
  // text; the name is free again.
  static std::expected<StemsFolder, std::string> take(ClaimedNames& names,
                                                      const std::filesystem::path& temp_root = {});

  StemsFolder(StemsFolder&& other) noexcept;
  StemsFolder& operator=(StemsFolder&&) = delete;
  StemsFolder(const StemsFolder&) = delete;
  // Removes both channel files, then gives the name back; the folder itself stays.
  ~StemsFolder();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path mic() const { return path_ / "mic.wav"; }
  std::filesystem::path system() const { return path_ / "system.wav"; }
  // Removes both channel files now; failures are ignored.
  void remove_files() const;

 private:
  explicit StemsFolder(ClaimedNames::Claim claim) : claim_(std::move(claim)), path_(claim_.name()) {}
  ClaimedNames::Claim claim_;   // given back after the files are gone
  std::filesystem::path path_;  // empty once moved from
};

}  // namespace qv
