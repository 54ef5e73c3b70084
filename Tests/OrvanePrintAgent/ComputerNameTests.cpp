// The name the computer pairs under.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "OrvanePrintAgent/ComputerName.hpp"
#include "Support/TemporaryFolder.hpp"

namespace orvane {
namespace {

TEST(ComputerName, PrettyHostnameAsTheShellReadsIt) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"PRETTY_HOSTNAME=\"Front Desk\"\n", "Front Desk"},
      {"PRETTY_HOSTNAME='Anna\\'s Mac'\n", "Anna\\s Mac"},  // no escapes inside single quotes
      {"PRETTY_HOSTNAME=\"Anna\\\"s\"\n", "Anna\"s"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME=Till\\ 2 # the second till\n", "Till 2"},
      {"PRETTY_HOSTNAME=One\nPRETTY_HOSTNAME=Two\n", "Two"},
      {"  PRETTY_HOSTNAME=\"  Padded \"\n", "Padded"},
      {"#PRETTY_HOSTNAME=Commented\n", ""},
      {"PRETTY_HOSTNAME=\"\"\n", ""},
      {"CHASSIS=laptop\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(prettyHostname(c.text), c.expected);
  }
}

TEST(ComputerName, FallsBackToTheHostName) {
  test::TemporaryFolder folder;
  char host[256] = {};
  // The zeroed buffer is offered one byte short, so the name stays terminated even when it is cut
  // off.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(computerName(folder.path() / "missing"), host);
  // A file that exists but lacks the key must give the same result as a missing file.
  EXPECT_EQ(computerName(folder.write("machine-info", "ICON_NAME=computer\n")), host);
  EXPECT_EQ(computerName(folder.write("machine-info", "PRETTY_HOSTNAME=\"Packing Bench\"\n")), "Packing Bench");
}

}  // namespace
}  // namespace orvane
