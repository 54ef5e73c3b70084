/*
 * Opens the real message box for a check the user starts, and compares its icon, title and text
 * for three outcomes: nothing newer, an update downloaded, and a feed signed with the wrong key.
 * Each case publishes its feed first, then builds an agent, a journal and a runner with no working
 * store or printer behind them, and puts Updates on top. All of this runs as a coroutine on the
 * main loop, so waiting for a box does not block the loop that shows it. The automatic check must
 * be over before the user's check begins, and the box must be gone before the case ends.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>

#include "OrvanePrintAgent/Updates.hpp"
#include "PrintAgentCore/Agent.hpp"
#include "PrintAgentCore/CUPS/PrintSystem.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "SoftwareUpdate/UpdateFixture.hpp"
#include "Support/Desktop/Desktop.hpp"
#include "Support/ScriptedServer.hpp"

using namespace std::chrono_literals;

namespace orvane {
namespace {

// Never asked: no job reaches it in these tests.
class NoPrinting : public PrintSystem {
 public:
  std::int32_t submit(const std::string&, const std::string&, const std::string&, const JobOptions&) override {
    throw CUPSUnavailable();
  }
  std::optional<QueuedJob> job(std::int32_t) override { throw CUPSUnavailable(); }
  bool cancel(std::int32_t, const std::string&) override { throw CUPSUnavailable(); }
  std::optional<std::int32_t> findJob(const std::string&, const std::string&) override { throw CUPSUnavailable(); }
  std::optional<CUPSQueue> queue(const std::string&) override { throw CUPSUnavailable(); }
  std::optional<PrinterProblem> printerProblem(const std::string&) override { return std::nullopt; }
};

// Looks at visible boxes only, since a closed one can stay among the top-level widgets until it is
// deleted. It returns the first match, so the test relies on one box being open at a time.
QMessageBox* shownBox() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
  return nullptr;
}

TEST(UpdatesDialog, AUserStartedCheckTellsItsOutcomeInAPlainDialog) {
  struct Case {
    const char* name;
    std::function<void(test::FeedServer&, const test::SigningKey&)> publish;
    QMessageBox::Icon icon;
    QString title;
    QString textStart;
  } cases[] = {
      {"up to date",
       [](test::FeedServer& f, const test::SigningKey& k) {
         // The feed offers 1.0.0, the same as the current version, so no archive has to be set for
         // download.
         f.setFeed(test::feedDocument(k, "1.0.0", f.archiveURL(), 1, k.sign("x")));
       },
       QMessageBox::Information, "Orvane Print Agent is up to date", "Version 1.0.0 is the newest version."},
      {"ready",
       [](test::FeedServer& f, const test::SigningKey& k) {
         // This outcome needs a download that passes its checks, so the length and signature are
         // taken from the very archive being served.
         auto archive = test::programArchive("orvane-print-agent", "exit 0");
         f.setArchive(archive);
         f.setFeed(test::feedDocument(k, "1.1.0", f.archiveURL(), archive.size(), k.sign(archive)));
       },
       QMessageBox::Information, "An update is ready",
       "Orvane Print Agent 1.1.0 has been downloaded. It is installed once the print jobs in progress are done"},
      {"failed",
       [](test::FeedServer& f, const test::SigningKey&) {
         // The feed is signed with a second key while Updates gets the public half of the first,
         // so the newer version 1.1.0 is not offered and the check ends in an error.
         test::SigningKey other;
         f.setFeed(test::feedDocument(other, "1.1.0", f.archiveURL(), 1, other.sign("x")));
       },
       QMessageBox::Warning, "Could not check for updates", "The update feed is not signed with this app’s key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Key, feed and folder are new for each case, so a download or journal from one cannot change
    // the outcome of the next.
    test::SigningKey key;
    test::FeedServer feed;
    test::TemporaryFolder home;
    c.publish(feed, key);
    desktop::runOnMainLoop([&](asio::io_context& io) -> Task<void> {
      auto agent = Agent::create(io.get_executor(),
                                 PrintAgentAPI("https://store.test", "1.0.0",
                                               [](HTTPRequest) -> Task<HTTPAnswer> {
                                                 throw TransportError(TransportError::Kind::failed, "offline");
                                               }),
                                 std::make_shared<test::MemoryPairingStore>(), std::chrono::hours(1));
      auto journal = std::make_shared<JobJournal>(home.path() / "jobs.json", systemNow);
      // A job in progress holds any install back, so nothing is installed or relaunched here.
      co_await journal->save(JobRecord(JobOffer{"paj_00000000-0000-4000-8000-000000000001", {"Q", "Q"}, PaperChoice::printerDefault()},
                                       systemNow()));
      // The runner is made after the unfinished job is in the journal. Its run() is not started
      // here, so that job is never worked on.
      auto runner = JobRunner::create(agent, agent->api(), std::make_shared<NoPrinting>(), journal,
                                      home.path() / "spool", JobRunner::Timing{});
      UpdaterOptions options;
      options.executor = io.get_executor();
      options.feedURL = feed.feedURL();
      options.publicKey = key.publicKey();
      options.currentVersion = "1.0.0";
      options.layout = InstallLayout{home.path() / "lib", home.path() / "bin" / "orvane-print-agent", "orvane-print-agent"};
      options.caFile = test::Certificates::shared().caFile.string();
      // No dialog handler is passed, so the built-in message box is used.
      Updates updates(runner, options, "Orvane Print Agent");
      // The automatic check at start shows nothing; the user's check, once it may run, does.
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return updates.controller().updater().canCheckForUpdates(); }));
      // The updater may be free because its automatic check has not begun yet. The pause gives
      // that check time to start and to show a box if it wrongly would; the second wait then
      // covers a check still under way.
      co_await desktop::sleep(300ms);
      EXPECT_EQ(shownBox(), nullptr);
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return updates.controller().updater().canCheckForUpdates(); }));
      updates.checkForUpdates();
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return shownBox() != nullptr; }));
      // QPointer turns null when Qt deletes the box, so the last wait can test it without touching
      // a dead object.
      QPointer<QMessageBox> box = shownBox();
      // The ASSERT macros use a plain return, which a coroutine does not allow, so a missing box
      // ends the case with co_return.
      if (!box) co_return;
      EXPECT_EQ(box->icon(), c.icon);
      EXPECT_EQ(box->text(), c.title);
      EXPECT_TRUE(box->informativeText().startsWith(c.textStart)) << box->informativeText().toStdString();
      // The box needs the keyboard focus first, or Return could go elsewhere and leave it open.
      co_await desktop::activate(*box);
      co_await desktop::pressKey("Return");
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return !box || !box->isVisible(); }));
    });
  }
}

}  // namespace
}  // namespace orvane
