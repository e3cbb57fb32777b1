/*
 * Creates and removes private temporary folders, and reads or writes whole files as bytes. TempDir
 * makes a unique folder under QV_TEST_TMP, or under the system temporary folder when that is
 * unset. Its destructor first gives the owner full permissions on everything inside, so remove_all
 * can delete read-only folders, and it ignores every error.
 */
#include "tests/support/test_support.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qv::test {

TempDir::TempDir() {
  const char* base = std::getenv("QV_TEST_TMP");
  std::filesystem::path root = base ? base : std::filesystem::temp_directory_path().string();
  std::filesystem::create_directories(root);
  std::string tmpl = (root / "qvtest-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has filled in the six X characters in place; canonical then resolves any symlinks in
  // the root and gives an absolute path.
  path_ = std::filesystem::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// A missing or unreadable file yields an empty string, because the stream has nothing to copy.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace qv::test
