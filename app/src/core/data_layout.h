#pragma once
// Where things lie in the data folder, named once for every reader and writer: a file written under
// one name and deleted under another would stay behind for good.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

std::filesystem::path settings_path(const std::filesystem::path& data_dir);   // settings.json
std::filesystem::path recordings_dir(const std::filesystem::path& data_dir);   // the meetings' WAV files
std::filesystem::path transcripts_dir(const std::filesystem::path& data_dir);  // a Markdown copy per meeting
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);
std::filesystem::path models_dir(const std::filesystem::path& data_dir);    // Whisper and speaker models
std::filesystem::path bin_dir(const std::filesystem::path& data_dir);       // installed programs
std::filesystem::path download_dir(const std::filesystem::path& data_dir);  // archives and their unpacking

// "{id}.md" in the transcripts folder; built from the stored id, never from a caller's text. Ids
// are read back from meetings.db, which a user may copy from elsewhere or edit by hand: one that
// is no plain file name (is_plain_file_name: "../../victim", "/home/me/notes", "a/b", "..") would
// lead the copy out of its folder, so such a meeting keeps no copy (nullopt); nor does one whose
// copy's name, or the partial name it is written under (partial_path), would be longer than a
// file name can be.
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& data_dir,
                                                     const std::string& meeting_id);

// Creates `folder` of the data folder (create_folder). A link in its place that leads nowhere (the
// disk that holds it is not connected, or links that loop) is never followed to make anything: the
// error is unreachable_folder_text. Any other error is the system's text.
std::expected<void, std::string> create_data_subfolder(const std::filesystem::path& folder);

// When `folder` is a link that leads nowhere: "The folder {folder} is a link to {where it leads},
// which can't be reached. Connect the disk that holds it, or remove the link to let Quenlivar make
// an empty folder there."; nullopt for anything else.
std::optional<std::string> unreachable_folder_text(const std::filesystem::path& folder);

}  // namespace qv
