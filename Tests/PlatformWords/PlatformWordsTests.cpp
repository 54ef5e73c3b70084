// Every text the agent shows, sends or logs names Linux's own components: no string literal in
// the sources may still speak of the other desktop system. Wire keys ("macosVersion") are
// names the store reads, not texts, and stay.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path sourcesFolder() { return fs::path(__FILE__).parent_path().parent_path().parent_path() / "Sources"; }

// The string literals of one C++ file, comments skipped; raw strings are read as plain ones,
// which is enough for the texts of this project.
std::vector<std::string> stringLiterals(const std::string& code) {
  std::vector<std::string> literals;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (code.compare(i, 2, "//") == 0) {
      i = code.find('\n', i);
      if (i == std::string::npos) break;
    } else if (code.compare(i, 2, "/*") == 0) {
      i = code.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (code[i] == '\'') {
      // A character literal, possibly '"' or '\''.
      std::size_t end = i + 1;
      while (end < code.size() && code[end] != '\'') end += code[end] == '\\' ? 2 : 1;
      i = end;
    } else if (code[i] == '"') {
      std::string literal;
      std::size_t end = i + 1;
      while (end < code.size() && code[end] != '"') {
        if (code[end] == '\\' && end + 1 < code.size()) literal += code[end++];
        literal += code[end++];
      }
      literals.push_back(literal);
      i = end;
    }
  }
  return literals;
}

TEST(PlatformWords, NoSourceTextNamesTheOtherDesktopSystem) {
  const fs::path sources = sourcesFolder();
  ASSERT_TRUE(fs::is_directory(sources)) << sources;
  const std::regex foreign(R"(\b(Mac|macOS|Keychain|menu bar)\b)");
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sources)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp" && extension != ".in")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream code;
    code << in.rdbuf();
    for (const auto& literal : stringLiterals(code.str())) {
      if (literal == "macosVersion") continue;
      if (std::regex_search(literal, foreign)) found.push_back(entry.path().lexically_relative(sources).string() + ": \"" + literal + "\"");
    }
  }
  EXPECT_GT(files, 20u) << "the sources were not found where this test looks for them";
  for (const auto& text : found) ADD_FAILURE() << text;
}

TEST(PlatformWords, LiteralReaderSeesTextsAndSkipsComments) {
  const auto literals = stringLiterals(
      "// \"this Mac\" in a comment\n/* \"macOS\" */ auto a = \"This computer\"; char q = '\"'; auto b = \"x \\\" this Mac\";");
  ASSERT_EQ(literals.size(), 2u);
  EXPECT_EQ(literals[0], "This computer");
  EXPECT_EQ(literals[1], "x \\\" this Mac");
}

}  // namespace
