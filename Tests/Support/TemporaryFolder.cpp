/*
 * Creates a uniquely named folder for a test, writes byte strings into it, reads files back whole
 * and deletes the folder together with the owning object.
 */
#include "Support/TemporaryFolder.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace orvane::test {

TemporaryFolder::TemporaryFolder() {
  const char* base = std::getenv("ORVANE_TEST_TMP");
  std::string pattern = ((base && *base) ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
                        "orvane-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so `pattern` names the real folder only after
  // this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::write(const std::string& name, const std::string& bytes) const {
  std::string file = (path_ / name).string();
  std::ofstream(file, std::ios::binary) << bytes;
  return file;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace orvane::test
