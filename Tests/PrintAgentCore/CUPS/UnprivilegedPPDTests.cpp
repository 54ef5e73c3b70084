// A desktop user cannot read /etc/cups/ppd (root:lp 0640): the paper names and the AirPrint flag
// must still come through. The test runs this program again as "nobody" on queues it made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/CUPS/PPD.hpp"
#include "Support/CUPSRig.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLabelsQueue = "ORVANE_UNPRIVILEGED_LABELS_QUEUE";
constexpr const char* kAirPrintQueue = "ORVANE_UNPRIVILEGED_AIRPRINT_QUEUE";

// The half that runs as the unprivileged user.
void checkAsUser(const std::string& labels, const std::string& airPrint) {
  ASSERT_NE(geteuid(), 0u);
  ASSERT_NE(access(("/etc/cups/ppd/" + labels + ".ppd").c_str(), R_OK), 0) << "the PPD file should be unreadable here";

  // libcups writes the fetched PPD to a temporary file; none may be left behind.
  std::string temp = (fs::temp_directory_path() / "orvane-ppd-user.XXXXXX").string();
  ASSERT_NE(mkdtemp(temp.data()), nullptr);
  setenv("TMPDIR", temp.c_str(), 1);

  auto ppd = PPD::read(labels);
  ASSERT_TRUE(ppd.has_value());
  ASSERT_EQ(ppd->papers.size(), 3u);
  EXPECT_EQ(ppd->papers[0].name, "4 x 6 in label");
  EXPECT_FALSE(ppd->isAirPrint);
  auto air = PPD::read(airPrint);
  ASSERT_TRUE(air.has_value());
  EXPECT_TRUE(air->isAirPrint);

  auto queues = CUPSPrinters::installedQueues();
  ASSERT_TRUE(queues.has_value());
  bool seen = false;
  for (const CUPSQueue& q : *queues) {
    if (q.name == labels) {
      seen = true;
      ASSERT_FALSE(q.media.empty());
      EXPECT_EQ(q.media[0].displayName, "4 x 6 in label");
    }
    if (q.name == airPrint) EXPECT_TRUE(q.isAirPrint);
  }
  EXPECT_TRUE(seen);

  EXPECT_TRUE(fs::is_empty(temp)) << "a temporary PPD was left in " << temp;
  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

TEST(UnprivilegedPPD, PaperNamesAndAirPrintReachAUserWhoCannotReadThePPDFile) {
  const char* labelsName = std::getenv(kLabelsQueue);
  const char* airName = std::getenv(kAirPrintQueue);
  if (labelsName && airName) return checkAsUser(labelsName, airName);

  ASSERT_EQ(test::cupsRigProblem(), "");
  ASSERT_EQ(geteuid(), 0u) << "this test switches to the user nobody: run it as root (rig/test)";
  test::BackendQueue labels("ppd-user", test::cupsFixture("labels.ppd"));
  test::BackendQueue airPrint("ppd-user-air", test::cupsFixture("fixed.ppd"));

  // A copy of this program where the user can reach it, wherever the build tree lives.
  std::string folder = (fs::temp_directory_path() / "orvane-ppd-program.XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  fs::path program = fs::path(folder) / "CUPSTests";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  std::string output;
  int status = test::shell(std::string("runuser -u nobody -- env ") + kLabelsQueue + "=" + labels.name() + " " +
                               kAirPrintQueue + "=" + airPrint.name() + " " + program.string() +
                               " --gtest_filter=UnprivilegedPPD.*",
                           &output);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace orvane
