/*
 * Checks how NAME=value text becomes a map, and that a missing file gives an empty optional and
 * not an empty map.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Files/EnvironmentFile.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane::files {
namespace {

TEST(EnvironmentFile, ReadsEveryAssignmentAsAShellWould) {
  auto values = environmentValues(
      "# a comment=not a value\n"
      "NAME=\"Debian GNU/Linux\"\n"
      "  ID=debian\n"
      "PRETTY_NAME='Say \"hi\" \\$HOME'\n"
      "VERSION=\"12 \\\"bookworm\\\"\"\n"
      "BARE=Till\\ 2 # the second till\n"
      "TWICE=one\n"
      "TWICE=two\n"
      "no assignment here\n"
      "=no key\n"
      "EMPTY=\n");
  // The lines without a name and an equals sign are absent, EMPTY is present with an empty value,
  // and the later TWICE replaces the earlier. Single quotes keep a backslash as it is, while in
  // double quotes it escapes the quote after it.
  std::map<std::string, std::string> expected{
      {"NAME", "Debian GNU/Linux"},
      {"ID", "debian"},
      {"PRETTY_NAME", "Say \"hi\" \\$HOME"},
      {"VERSION", "12 \"bookworm\""},
      {"BARE", "Till 2 "},
      {"TWICE", "two"},
      {"EMPTY", ""},
  };
  EXPECT_EQ(values, expected);
}

TEST(EnvironmentFile, AFileThatCannotBeReadGivesNothing) {
  test::TemporaryFolder folder;
  EXPECT_FALSE(readEnvironmentFile(folder.path() / "missing"));
  auto values = readEnvironmentFile(folder.write("os-release", "ID=arch\n"));
  ASSERT_TRUE(values);
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"ID", "arch"}}));
}

}  // namespace
}  // namespace orvane::files
