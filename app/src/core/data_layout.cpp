#include "core/data_layout.h"

namespace qv {

std::filesystem::path settings_path(const std::filesystem::path& data_dir) { return data_dir / "settings.json"; }
std::filesystem::path recordings_dir(const std::filesystem::path& data_dir) { return data_dir / "recordings"; }
std::filesystem::path transcripts_dir(const std::filesystem::path& data_dir) { return data_dir / "transcripts"; }
std::filesystem::path logs_dir(const std::filesystem::path& data_dir) { return data_dir / "logs"; }
std::filesystem::path models_dir(const std::filesystem::path& data_dir) { return data_dir / "models"; }
std::filesystem::path bin_dir(const std::filesystem::path& data_dir) { return data_dir / "bin"; }
std::filesystem::path download_dir(const std::filesystem::path& data_dir) { return data_dir / "download"; }

std::filesystem::path transcript_path(const std::filesystem::path& data_dir, const std::string& meeting_id) {
  return transcripts_dir(data_dir) / (meeting_id + ".md");
}

}  // namespace qv
