/*
 * Gives each test a fresh folder under the system's temporary directory and deletes it, contents
 * included, when the owning object goes.
 */
#include "PDFFixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvane-printing-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so the real path is known only after this
  // call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name, const std::string& bytes) const {
  std::string file = (path_ / name).string();
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

}  // namespace orvane::test
