/*
 * Runs the updater against a local publisher and looks at what lands on disk. A Rig ties together
 * the signing key, the feed server, a temporary home and a Recorder; a test publishes, starts the
 * controller and then calls check, which turns the io_context until the cycle has ended. The
 * Recorder keeps the install and relaunch blocks instead of running them, so the test decides when
 * each step happens. The Unpack tests call update::unpack directly with archives of their own, and
 * the last test runs the whole update in a separate process.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "SoftwareUpdate/Internal.hpp"
#include "SoftwareUpdate/SoftwareUpdate.hpp"
#include "SoftwareUpdate/UpdateFixture.hpp"
#include "Support/ChildProcess.hpp"

extern char** environ;

namespace orvane {
namespace {

using test::readFile;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using Type = ArchiveEntry::Type;
using Kind = UpdateError::Kind;

// Collects what the updater reports. Answering true to both questions leaves installing and
// relaunching to whoever runs the stored blocks.
class Recorder : public UpdaterDelegate {
 public:
  bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> installNow) override {
    offered.push_back(item);
    // A later offer replaces the block, so install() runs that of the latest offer.
    install = std::move(installNow);
    return true;
  }
  bool shouldPostponeRelaunch(const UpdateItem&, std::function<void()> block) override {
    // Being set is the sign that the updater has asked to relaunch.
    relaunch = std::move(block);
    return true;
  }
  void didAbort(const UpdateError& error) override { aborts.push_back(error); }
  // One entry for each finished cycle, empty when it ended without an error, whether it offered an
  // update or found none.
  void didFinishUpdateCycle(const std::optional<UpdateError>& error) override { cycles.push_back(error); }

  std::vector<UpdateItem> offered;
  std::function<void()> install, relaunch;
  std::vector<UpdateError> aborts;
  std::vector<std::optional<UpdateError>> cycles;
};

// One publisher, one feed server, one user's installation.
struct Rig {
  explicit Rig(test::TestServer::TLS tls = test::TestServer::TLS::trusted) : feed(tls) {}

  asio::io_context io;
  test::SigningKey key;
  test::FeedServer feed;
  test::TemporaryFolder home;
  // Library folder and launcher both lie below the temporary home, so installed() sees whatever an
  // update writes there.
  InstallLayout layout{home.path() / "lib" / "com.example.app", home.path() / "bin" / "prog", "prog"};
  Recorder delegate;
  std::vector<UserCheckResult> shown;
  // Declared last and so destroyed first, while the delegate, the server and the io_context it was
  // given still exist.
  std::unique_ptr<StandardUpdaterController> controller;

  void start() {
    UpdaterOptions options;
    options.executor = io.get_executor();
    options.feedURL = feed.feedURL();
    options.publicKey = key.publicKey();
    options.currentVersion = "1.0.0";
    options.layout = layout;
    options.caFile = test::Certificates::shared().caFile.string();
    // Captures this, so a Rig has to stay where it was made once it is started.
    options.showUserCheckResult = [this](const UserCheckResult& r) { shown.push_back(r); };
    controller = std::make_unique<StandardUpdaterController>(true, &delegate, options);
  }

  // Publishes `archive` as `version`, signed as `signedBytes` (the archive itself by default).
  void publish(const std::string& version, const std::string& archive, const test::SigningKey* archiveKey = nullptr,
               const std::string* signedBytes = nullptr) {
    // The feed is signed with the rig's own key in every case; archiveKey and signedBytes alter
    // just the archive's signature. The feed then passes and the archive check is the one that
    // fails. The length is that of the bytes really served.
    const auto& signer = archiveKey ? *archiveKey : key;
    feed.setArchive(archive);
    feed.setFeed(test::feedDocument(key, version, feed.archiveURL(), archive.size(),
                                    signer.sign(signedBytes ? *signedBytes : archive)));
  }

  // A check the user starts, run to the end of its cycle.
  void check() {
    // Counted first, so the wait ends with this check's own cycle and not with an earlier one. A
    // failed ASSERT in here leaves only this function, and the test goes on.
    const auto before = delegate.cycles.size();
    ASSERT_TRUE(controller->updater().canCheckForUpdates());
    controller->checkForUpdates();
    // Asking for a second check is refused while one is under way.
    EXPECT_FALSE(controller->updater().canCheckForUpdates());
    runUntil([&] { return delegate.cycles.size() > before; });
    ASSERT_EQ(delegate.cycles.size(), before + 1);
  }

  // Runs the loop in slices of 5 ms and asks `done` between them, for 30 seconds at most. Running
  // out of time is not reported, so callers check their condition again afterwards.
  void runUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      // A context that has run out of work counts as stopped, and run_for would return at once
      // without this.
      io.restart();
      io.run_for(5ms);
    }
  }

  // What the installation holds, hidden leftovers included, as paths below the home folder.
  std::vector<std::string> installed() const {
    std::vector<std::string> out;
    // With an error code a folder that cannot be read ends the walk instead of throwing.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      out.push_back(std::filesystem::relative(it->path(), home.path()).string());
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Updater, ASignedNewerUpdateIsDownloadedVerifiedAndInstalledOnlyWhenTheDelegateRunsTheBlock) {
  Rig rig;
  rig.publish("2.0.0", test::programArchive("prog", "echo 2.0.0"));
  rig.start();
  rig.check();

  // The text after << is evaluated only when the check fails, which is when there is an error to
  // dereference.
  EXPECT_FALSE(rig.delegate.cycles.back()) << rig.delegate.cycles.back()->what();
  ASSERT_EQ(rig.delegate.offered.size(), 1u);
  EXPECT_EQ(rig.delegate.offered[0].version, "2.0.0");
  ASSERT_EQ(rig.shown.size(), 1u);
  EXPECT_EQ(rig.shown[0].kind, UserCheckResult::Kind::updateReady);
  EXPECT_TRUE(rig.controller->updater().canCheckForUpdates());
  // Unpacked, but the installation is untouched until the delegate runs the block.
  EXPECT_TRUE(std::filesystem::is_regular_file(rig.layout.programIn(rig.layout.versionFolder("2.0.0"))));
  // symlink_status looks at the link itself, so even a link to nowhere would count as present. A
  // plain exists would follow it and miss that.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.layout.current())));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.layout.launcher)));
  EXPECT_FALSE(rig.delegate.relaunch);

  // Checked again while it waits: offered again, with a block of its own, not downloaded again.
  rig.check();
  ASSERT_EQ(rig.delegate.offered.size(), 2u);
  // Still the one request of the first check.
  EXPECT_EQ(rig.feed.archiveRanges().size(), 1u);

  // Installing is done when the block returns: the version and the launcher are checked straight
  // after it, while the relaunch question needs the loop to run.
  rig.delegate.install();
  EXPECT_EQ(rig.layout.installedVersion(), "2.0.0");
  EXPECT_EQ(readFile(rig.layout.launcher), "#!/bin/sh\necho 2.0.0\n");
  // The launcher goes through the `current` link and not to a version's folder, so it follows when
  // `current` moves on to another version.
  EXPECT_EQ(std::filesystem::read_symlink(rig.layout.launcher), rig.layout.programIn(rig.layout.current()));
  rig.runUntil([&] { return static_cast<bool>(rig.delegate.relaunch); });
  EXPECT_TRUE(rig.delegate.relaunch);  // asked, and postponed: nothing started
  EXPECT_TRUE(rig.delegate.aborts.empty());

  // A later version replaces it; the one it replaced stays for the program still running it.
  rig.publish("3.0.0", test::programArchive("prog", "echo 3.0.0"));
  rig.check();
  ASSERT_EQ(rig.delegate.offered.size(), 3u);
  rig.delegate.install();
  EXPECT_EQ(rig.layout.installedVersion(), "3.0.0");
  EXPECT_EQ(readFile(rig.layout.launcher), "#!/bin/sh\necho 3.0.0\n");
  EXPECT_TRUE(std::filesystem::exists(rig.layout.versionFolder("2.0.0")));
}

// Each case publishes something that must not be installed, runs one check, and is held to the
// same clean state afterwards. The two cases without an error are versions that are not newer:
// "0.9.9", and "1.0" against the running "1.0.0".
TEST(Updater, AnUpdateThatFailsAnyCheckInstallsNothingAndSaysWhy) {
  const std::string good = test::programArchive("prog", "echo 2.0.0");
  test::TemporaryFolder scratch;  // where escaping entries would land
  const std::string outside = (scratch.path() / "escaped").string();
  struct Case {
    const char* name;
    std::function<void(Rig&)> publish;
    std::optional<Kind> error;  // nothing: the check finds no update
    std::optional<Kind> secondError;  // a second check, when the first leaves something to resume
  };
  // Puts the extra entries behind a valid bin/prog, so that a missing program cannot be the reason
  // for the refusal.
  auto entries = [](std::vector<ArchiveEntry> extra) {
    std::vector<ArchiveEntry> all = {{"bin", Type::folder, "", 0755}, {"bin/prog", Type::file, "#!/bin/sh\n", 0755}};
    all.insert(all.end(), extra.begin(), extra.end());
    return test::makeArchive(all);
  };
  Case cases[] = {
      {"an older version", [&](Rig& r) { r.publish("0.9.9", good); }, std::nullopt, std::nullopt},
      {"the running version", [&](Rig& r) { r.publish("1.0", good); }, std::nullopt, std::nullopt},
      {"a feed signed with another key",
       [&](Rig& r) {
         test::SigningKey other;
         r.feed.setArchive(good);
         // The other key signs both the feed and the archive, so the document is consistent in
         // itself and only the key is wrong.
         r.feed.setFeed(test::feedDocument(other, "2.0.0", r.feed.archiveURL(), good.size(), other.sign(good)));
       },
       Kind::feedSignatureInvalid, std::nullopt},
      {"an archive signed with another key",
       [&](Rig& r) {
         test::SigningKey other;
         r.publish("2.0.0", good, &other);
       },
       Kind::archiveSignatureInvalid, std::nullopt},
      {"an archive changed after it was signed",
       [&](Rig& r) {
         std::string tampered = good;
         // Flips one bit and keeps the length, so the size in the feed still matches and the
         // signature has to catch the change.
         tampered[tampered.size() / 2] ^= 0x20;
         r.publish("2.0.0", tampered, nullptr, &good);
       },
       Kind::archiveSignatureInvalid, std::nullopt},
      {"a download that breaks off",
       [&](Rig& r) {
         r.publish("2.0.0", good);
         // Half of the bytes arrive, then the connection ends, although the full length was
         // announced.
         r.feed.breakAfter(good.size() / 2);
       },
       Kind::downloadFailed, std::nullopt},
      {"an entry that climbs out", [&](Rig& r) { r.publish("2.0.0", entries({{"../../../../escaped", Type::file, "x"}})); },
       Kind::archiveInvalid, std::nullopt},
      {"an absolute entry", [&](Rig& r) { r.publish("2.0.0", entries({{outside, Type::file, "x"}})); },
       Kind::archiveInvalid, std::nullopt},
      {"a link that leads out", [&](Rig& r) { r.publish("2.0.0", entries({{"bin/out", Type::symlink, "../../x"}})); },
       Kind::archiveInvalid, std::nullopt},
      {"a link to an absolute path", [&](Rig& r) { r.publish("2.0.0", entries({{"bin/out", Type::symlink, outside}})); },
       Kind::archiveInvalid, std::nullopt},
      {"a file behind a link",
       [&](Rig& r) {
         // As text, share/../escaped is just "escaped" within the root. On disk share is the root
         // itself, so the .. behind it climbs out.
         r.publish("2.0.0", entries({{"share", Type::symlink, "."}, {"share/../escaped", Type::file, "x"}}));
       },
       Kind::archiveInvalid, std::nullopt},
      {"a hard link", [&](Rig& r) { r.publish("2.0.0", entries({{"bin/again", Type::hardlink, "bin/prog"}})); },
       Kind::archiveInvalid, std::nullopt},
      {"no program",
       [&](Rig& r) { r.publish("2.0.0", test::makeArchive({{"share/readme.txt", Type::file, "x", 0644}})); },
       Kind::archiveInvalid, std::nullopt},
      {"a zip whose error has no text",
       [&](Rig& r) { r.publish("2.0.0", std::string("PK00", 4) + std::string(26, '\0')); }, Kind::archiveInvalid,
       std::nullopt},
      {"a link through a link of its own that leads out",
       [&](Rig& r) {
         // As text, a/up/.. is the folder a. Followed on disk, a/up is the root and the next .. is
         // its parent, so a check of the text alone would let `out` through.
         r.publish("2.0.0", entries({{"a", Type::folder, ""}, {"a/up", Type::symlink, ".."}, {"out", Type::symlink, "a/up/.."}}));
       },
       Kind::archiveInvalid, std::nullopt},
      {"a link through a link to a link made after it",
       [&](Rig& r) {
         // c goes through a, then b, to the root, and from there .. leads outside. When a is
         // unpacked its target b does not exist yet, so the way out shows only once the whole
         // chain is known.
         r.publish("2.0.0", entries({{"a", Type::symlink, "b"}, {"b", Type::symlink, "."}, {"c", Type::symlink, "a/../escaped"}}));
       },
       Kind::archiveInvalid, std::nullopt},
      {"a link whose way a later link turns outward",
       [&](Rig& r) { r.publish("2.0.0", entries({{"out", Type::symlink, "c/../escaped"}, {"c", Type::symlink, "."}})); },
       Kind::archiveInvalid, std::nullopt},
      {"a path 16 384 folders deep",
       [&](Rig& r) {
         std::string deep;
         // Each level adds two characters, so the path is 32 768 characters long before the file
         // name.
         for (int i = 0; i < 16384; ++i) deep += "d/";
         r.publish("2.0.0", entries({{deep + "f", Type::file, "x"}}));
       },
       Kind::archiveInvalid, std::nullopt},
      {"a path one folder deeper than the cap",
       [&](Rig& r) {
         std::string deep;
         // That many folders and the file in them make kMaxUnpackedDepth + 1 path components.
         for (std::size_t i = 0; i < kMaxUnpackedDepth; ++i) deep += "d/";
         r.publish("2.0.0", entries({{deep + "f", Type::file, "x"}}));
       },
       Kind::archiveInvalid, std::nullopt},
      {"a sparse file of 1 TiB",
       [&](Rig& r) {
         ArchiveEntry sparse{"share/hole", Type::file, "x", 0644};
         // The archive stores a single byte of it, so the size of the download says nothing about
         // the size unpacked.
         sparse.sparseSize = std::uint64_t(1) << 40;
         r.publish("2.0.0", entries({sparse}));
       },
       Kind::archiveInvalid, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home, key and server for each case, so nothing is left over from the one before.
    // Publishing comes before start, so the updater never meets an empty feed.
    Rig rig;
    c.publish(rig);
    rig.start();
    rig.check();
    ASSERT_EQ(rig.shown.size(), 1u);
    if (c.error) {
      ASSERT_TRUE(rig.delegate.cycles.back());
      EXPECT_EQ(rig.delegate.cycles.back()->kind, *c.error) << rig.delegate.cycles.back()->what();
      EXPECT_EQ(rig.shown[0].kind, UserCheckResult::Kind::failed);
      ASSERT_TRUE(rig.shown[0].error);
      // The user is shown the same words that the delegate gets.
      EXPECT_STREQ(rig.shown[0].error->what(), rig.delegate.cycles.back()->what());
      // Giving up an update in hand is an abort; a feed that says nothing usable is not.
      EXPECT_EQ(rig.delegate.aborts.size(), *c.error == Kind::feedSignatureInvalid ? 0u : 1u);
    } else {
      EXPECT_FALSE(rig.delegate.cycles.back());
      EXPECT_EQ(rig.shown[0].kind, UserCheckResult::Kind::upToDate);
      EXPECT_EQ(rig.shown[0].currentVersion, "1.0.0");
    }
    EXPECT_TRUE(rig.delegate.offered.empty());
    // An empty version means that nothing is installed.
    EXPECT_EQ(rig.layout.installedVersion(), "");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.layout.launcher)));
    EXPECT_FALSE(std::filesystem::exists(rig.layout.versionFolder("2.0.0")));
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(rig.home.path() / "escaped"));
    // Empty folders of the installation may remain; rfind(prefix, 0) == 0 asks whether the path
    // starts with the prefix.
    for (auto& path : rig.installed())
      EXPECT_TRUE(path == "lib" || path.rfind("lib/com.example.app", 0) == 0) << path;
    std::error_code none;
    // If versions/ was never made, the iterator is empty and there is nothing to report.
    for (auto& entry : std::filesystem::directory_iterator(rig.layout.versions(), none))
      ADD_FAILURE() << "left in versions/: " << entry.path();
  }
}

TEST(Updater, AnArchiveCannotPassOffThePreviousVersionsProgramAsItsOwn) {
  Rig rig;
  // A 1.0.0 is planted by hand, so the archive's bin link has a real, executable prog to point at.
  // Read as text the target is x/1.0.0/bin, inside the archive; followed on disk, x/root is the
  // archive's root and .. leaves it for the folder that holds the versions.
  const auto previous = rig.layout.programIn(rig.layout.versionFolder("1.0.0"));
  std::filesystem::create_directories(previous.parent_path());
  std::ofstream(previous) << "#!/bin/sh\necho 1.0.0\n";
  std::filesystem::permissions(previous, std::filesystem::perms::owner_all);
  // bin leads, through the archive's own link to its root, into the folder of 1.0.0.
  rig.publish("2.0.0", test::makeArchive({{"x", Type::folder, ""},
                                          {"x/root", Type::symlink, ".."},
                                          {"bin", Type::symlink, "x/root/../1.0.0/bin"}}));
  rig.start();
  rig.check();
  ASSERT_TRUE(rig.delegate.cycles.back());
  EXPECT_EQ(rig.delegate.cycles.back()->kind, Kind::archiveInvalid) << rig.delegate.cycles.back()->what();
  EXPECT_TRUE(rig.delegate.offered.empty());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(rig.layout.versionFolder("2.0.0"))));
  std::vector<std::string> left;
  // Exactly the planted version may remain: neither the refused one nor a half-unpacked folder,
  // and 1.0.0 itself must survive.
  for (auto& entry : std::filesystem::directory_iterator(rig.layout.versions())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"1.0.0"});
}

// The caps, with small figures of the test's own: an archive at them unpacks, one past them is
// refused and leaves nothing behind.
TEST(Unpack, TheCapsOnSizeAndEntries) {
  // Folders and links count as entries too: bin, bin/prog, a and l make up the four.
  const update::UnpackLimits limits{.bytes = 1000, .entries = 4};
  const std::string program = "#!/bin/sh\n";
  auto withProgram = [&](std::vector<ArchiveEntry> extra) {
    std::vector<ArchiveEntry> all = {{"bin", Type::folder, "", 0755}, {"bin/prog", Type::file, program, 0755}};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // The program takes 10 bytes, so 990 are left. A file of 990 brings the total to exactly 1000
  // and passes; 991, or 990 and another file of one byte, is refused.
  const std::size_t rest = 1000 - program.size();
  const char* tooLarge = "it unpacks to more than 1000 bytes.";
  // The hole case stores one byte but declares 1001, so it is the declared size that counts. The
  // case with five entries uses empty files, so that it cannot trip over the byte cap instead.
  struct Case {
    const char* name;
    std::string archive;
    const char* refusal;  // nothing: unpacked
  } cases[] = {
      {"at both caps", test::makeArchive(withProgram({{"a", Type::file, std::string(rest, 'a')}, {"l", Type::symlink, "a"}})),
       nullptr},
      {"a byte more", test::makeArchive(withProgram({{"a", Type::file, std::string(rest + 1, 'a')}})), tooLarge},
      {"the bytes spread over files",
       test::makeArchive(withProgram({{"a", Type::file, std::string(rest, 'a')}, {"b", Type::file, "b"}})), tooLarge},
      {"a hole past the cap", test::makeArchive(withProgram({{"a", Type::file, "a", 0644, 1001}})), tooLarge},
      {"an entry more",
       test::makeArchive(withProgram({{"a", Type::file, ""}, {"b", Type::file, ""}, {"c", Type::file, ""}})),
       "it holds more than 4 entries."},
      {"a zip a byte more", test::makeZip(withProgram({{"a", Type::file, std::string(rest + 1, 'a')}})), tooLarge},
  };
  // Paths that do not exist: unpacking is given its target separately and has to manage without an
  // installation.
  InstallLayout layout{"/nonexistent", "/nonexistent/prog", "prog"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder folder;
    const auto file = folder.write("archive", c.archive);
    const auto target = folder.path() / "unpacked";
    if (!c.refusal) {
      EXPECT_NO_THROW(update::unpack(file, target, layout, limits));
      // Read through the link l, which shows both that the link works and that all 990 bytes of a
      // arrived.
      EXPECT_EQ(readFile(target / "l"), std::string(rest, 'a'));
      continue;
    }
    try {
      update::unpack(file, target, layout, limits);
      // Records the failure without throwing, so the handler below does not swallow it.
      ADD_FAILURE() << "unpacked";
    } catch (const UpdateError& e) {
      EXPECT_EQ(e.kind, Kind::archiveInvalid);
      EXPECT_EQ(std::string(e.what()), std::string("The update archive was not installed: ") + c.refusal);
    }
    // The target must be gone as a whole, including entries unpacked before the cap was reached.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// The counterpart to the refused links: bin/tool leads to lib/libx.so, then libx.so.1, then
// libx.so.1.2, each read from the folder of the link that names it. None of the targets exists
// when its link comes up, so a missing target alone must not be a reason to refuse.
TEST(Unpack, LinksMayLeadToLinksAndFilesThatComeAfterThem) {
  test::TemporaryFolder folder;
  const auto file = folder.write("archive", test::makeArchive({{"bin", Type::folder, "", 0755},
                                                               {"bin/prog", Type::file, "#!/bin/sh\n", 0755},
                                                               {"bin/tool", Type::symlink, "../lib/libx.so"},
                                                               {"lib/libx.so", Type::symlink, "libx.so.1"},
                                                               {"lib/libx.so.1", Type::symlink, "libx.so.1.2"},
                                                               {"lib/libx.so.1.2", Type::file, "elf", 0644}}));
  const auto target = folder.path() / "unpacked";
  // Without limits of its own this call uses the default ones.
  update::unpack(file, target, InstallLayout{"/nonexistent", "/nonexistent/prog", "prog"});
  EXPECT_EQ(readFile(target / "bin/tool"), "elf");
}

TEST(Updater, ABrokenDownloadResumesAndAWrongOneStartsAgain) {
  Rig rig;
  const std::string archive = test::programArchive("prog", "echo 2.0.0");
  rig.publish("2.0.0", archive);
  // Applies to the first request only, so the second check can fetch the rest.
  rig.feed.breakAfter(archive.size() / 2);
  rig.start();
  rig.check();
  ASSERT_TRUE(rig.delegate.cycles.back());
  EXPECT_EQ(rig.delegate.cycles.back()->kind, Kind::downloadFailed);

  // The same rig and the same feed, so the half already fetched can be continued.
  rig.check();
  EXPECT_FALSE(rig.delegate.cycles.back());
  ASSERT_EQ(rig.delegate.offered.size(), 1u);
  auto ranges = rig.feed.archiveRanges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  // With an archive of 400 bytes, 200 have arrived and the second request asks for "bytes=200-".
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(archive.size() / 2) + "-");

  // A complete download that does not verify is never resumed: the next one starts from zero.
  const std::string next = test::programArchive("prog", "echo 3.0.0");
  std::string tampered = next;
  // The length stays the same, so the download completes and fails on its signature.
  tampered[10] ^= 1;
  rig.publish("3.0.0", tampered, nullptr, &next);
  rig.check();
  ASSERT_TRUE(rig.delegate.cycles.back());
  EXPECT_EQ(rig.delegate.cycles.back()->kind, Kind::archiveSignatureInvalid);
  // Same version, same URL and the proper bytes now; a leftover of the bad download would be the
  // one thing in the way.
  rig.publish("3.0.0", next);
  rig.check();
  EXPECT_FALSE(rig.delegate.cycles.back());
  ASSERT_EQ(rig.delegate.offered.size(), 2u);
  EXPECT_EQ(rig.delegate.offered[1].version, "3.0.0");
  ranges = rig.feed.archiveRanges();
  // An empty range means that the whole archive was asked for again.
  EXPECT_EQ(ranges.back(), "");
}

// The server's certificate is self-signed, and the updater trusts the CA file from start. The feed
// counts as unreachable, and the word "certificate" in the message tells this from other reasons
// for the same kind.
TEST(Updater, AFeedWhoseCertificateIsNotTrustedIsNotRead) {
  Rig rig(test::TestServer::TLS::selfSigned);
  rig.publish("2.0.0", test::programArchive("prog", "echo 2.0.0"));
  rig.start();
  rig.check();
  ASSERT_TRUE(rig.delegate.cycles.back());
  EXPECT_EQ(rig.delegate.cycles.back()->kind, Kind::feedUnreachable);
  EXPECT_NE(std::string(rig.delegate.cycles.back()->what()).find("certificate"), std::string::npos);
  EXPECT_TRUE(rig.delegate.offered.empty());
}

// Needs a real process, since the relaunch waits for the old program to exit. The helper updates
// itself into this rig's layout and holds the lock file all the while.
TEST(Updater, TheRelaunchStartsTheNewProgramOnceTheOldOneHasExited) {
  Rig rig;
  const auto out = rig.home.path() / "started";
  const auto lock = rig.home.path() / "instance.lock";
  // The new program tells its version, and whether the old program still held its lock.
  rig.publish("2.0.0", test::programArchive("prog", "if flock -n '" + lock.string() +
                                                        "' true; then state=after-exit; else state=while-running; fi\n"
                                                        "echo \"2.0.0 $state\" > '" + out.string() + "'"));
  // The helper reads its arguments by position: feed URL, CA file, public key, install root,
  // launcher, lock file.
  pid_t pid = test::spawnProcess({ORVANE_RELAUNCH_HELPER, rig.feed.feedURL(), test::Certificates::shared().caFile.string(),
                                  rig.key.publicKey(), rig.layout.root.string(), rig.layout.launcher.string(),
                                  lock.string()});
  ASSERT_GT(pid, 0);
  const int status = test::waitForExit(pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The helper exits with 1 when the update failed, 2 for a wrong number of arguments and 3 when
  // it could not take the lock.
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // The new program is not a child of this test and cannot be waited for, so its output file is
  // polled for up to 20 seconds.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (readFile(out).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFile(out), "2.0.0 after-exit\n");
  EXPECT_EQ(rig.layout.installedVersion(), "2.0.0");
}

}  // namespace
}  // namespace orvane
