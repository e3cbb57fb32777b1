#pragma once
// Where things lie in the data folder, named once for every reader and writer: a file written under
// one name and deleted under another would stay behind for good.
#include <filesystem>
#include <string>

namespace qv {

std::filesystem::path settings_path(const std::filesystem::path& data_dir);   // settings.json
std::filesystem::path recordings_dir(const std::filesystem::path& data_dir);   // the meetings' WAV files
std::filesystem::path transcripts_dir(const std::filesystem::path& data_dir);  // a Markdown copy per meeting
std::filesystem::path logs_dir(const std::filesystem::path& data_dir);
std::filesystem::path models_dir(const std::filesystem::path& data_dir);    // Whisper and speaker models
std::filesystem::path bin_dir(const std::filesystem::path& data_dir);       // installed programs
std::filesystem::path download_dir(const std::filesystem::path& data_dir);  // archives and their unpacking

// "{id}.md" in the transcripts folder; built from the stored id, never from a caller's text.
std::filesystem::path transcript_path(const std::filesystem::path& data_dir, const std::string& meeting_id);

}  // namespace qv
