#pragma once
// What test programs share: where the built programs lie, and private temporary folders.
#include <filesystem>
#include <string>

namespace qv::test {

inline std::filesystem::path bin_dir() { return QV_BIN_DIR; }
inline std::filesystem::path fakes_dir() { return QV_FAKES_DIR; }
inline std::filesystem::path source_dir() { return QV_SOURCE_DIR; }
inline std::filesystem::path build_dir() { return QV_BUILD_DIR; }

// A fresh folder that is removed again when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace qv::test
