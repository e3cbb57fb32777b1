/*
 * Fetches a program from a published release in steps that must run in order. It reads the
 * listing, picks the first matching asset, downloads it (checked when a digest is listed), unpacks
 * it into an emptied folder and then looks for the program there. Each failure returns either the
 * caller's own text from ReleasedProgramTexts or the text of the step that failed.
 */
#include "runtime/released_program.h"

#include "common/files.h"
#include "core/log.h"
#include "runtime/archive.h"
#include "runtime/download.h"
#include "runtime/releases.h"

namespace qv {

namespace fs = std::filesystem;

std::expected<void, std::string> unpack_fresh(const fs::path& archive, const fs::path& folder) {
  std::error_code ignored;
  // Emptying the folder first keeps files from an earlier unpacking from being found as if they
  // came from this archive; a failed removal is ignored.
  fs::remove_all(folder, ignored);
  if (auto made = create_folder(folder); !made) return made;
  return extract_archive(archive, folder);
}

std::expected<fs::path, std::string> fetch_released_program(const AppHandle& app, const fs::path& data,
                                                            const ReleasedProgram& release,
                                                            const ReleasedProgramTexts& texts) {
  auto listing = fetch_release_listing(release.listing_url);
  if (!listing) {
    const ListingFailure& f = listing.error();
    switch (f.kind) {
      // NoAnswer and Status get the caller's words around the reason, e.g. refused_open + "404 Not
      // Found" + refused_close; every other kind passes its text unchanged.
      case ListingFailure::NoAnswer: return std::unexpected(texts.no_answer + f.text);
      case ListingFailure::Status: return std::unexpected(texts.refused_open + f.text + texts.refused_close);
      default: return std::unexpected(f.text);
    }
  }
  auto asset = find_release_asset(*listing, release.matches);
  if (!asset) return std::unexpected(texts.not_published);

  // When the asset has a digest, it goes to download_file; without one the download still goes
  // ahead and is only logged below.
  if (auto got = download_file(app, release.phase, asset->url, release.archive, release.label, asset->sha256); !got)
    return std::unexpected(got.error());
  if (!asset->sha256) append_log(data, "Downloaded " + release.label + " without a published checksum.");

  if (auto unpacked = unpack_fresh(release.archive, release.folder); !unpacked)
    return std::unexpected(unpacked.error());
  // The program is searched for inside the freshly unpacked folder rather than at a fixed path.
  auto program = find_extracted_file(release.folder, release.program);
  if (!program) return std::unexpected(texts.not_in_archive);
  return *program;
}

}  // namespace qv
