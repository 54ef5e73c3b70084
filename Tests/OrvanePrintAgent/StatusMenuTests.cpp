// The status menu as the user sees it for each state, and the one-line form of print-log rows.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include <cstdlib>
#include <ctime>

#include "OrvanePrintAgent/StatusMenu.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"
#include "Support/Environment.hpp"

namespace orvane {
namespace {

using Connection = AgentStatus::Connection;

// A label as the drawing side shows it, and its access keys: Qt reads "&&" as one "&" and "&x"
// as x with an access key; dbusmenu does the same with "_".
struct Shown {
  std::string text;
  // The access keys in order of appearance, run together; empty when the label has none.
  std::string keys;
};
// A mark is dropped and the character after it kept, which is also an access key unless it is the
// mark itself. With '&', "A && &B" gives the text "A & B" and the keys "B". A mark in last place
// has nothing to act on and stays as text.
Shown shows(const QString& label, QChar mark) {
  Shown out;
  QString text;
  for (qsizetype i = 0; i < label.size(); ++i) {
    if (label[i] == mark && i + 1 < label.size()) {
      ++i;
      if (label[i] != mark) out.keys += QString(label[i]).toStdString();
    }
    text += label[i];
  }
  out.text = text.toStdString();
  return out;
}
Shown qtShows(const QString& label) { return shows(label, QLatin1Char('&')); }
// What Qt 6.4 sends over dbusmenu for an action's text: its first "&", unless last, becomes "_".
Shown hostShows(QString text) {
  // Later "&" stay as they are, since the host's mark is "_". An underscore already in the text is
  // read as a mark too: "&Quit A_B" becomes "_Quit A_B" and shows as "Quit AB" with the keys "QB".
  const qsizetype at = text.indexOf(QLatin1Char('&'));
  if (at >= 0 && at < text.size() - 1) text[at] = QLatin1Char('_');
  return shows(text, QLatin1Char('_'));
}

// One line per item: "-" for a separator, "(off)" for a disabled item, "[x]" / "[ ]" for a check
// mark, "> N" for a submenu of N items.
std::vector<std::string> describe(const QMenu& menu) {
  std::vector<std::string> out;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      out.push_back("-");
      continue;
    }
    // The label is read as Qt draws it, so a doubled "&" counts once and access key marks do not
    // appear. The suffixes follow in a fixed order: submenu, check mark, "(off)".
    std::string line = qtShows(action->text()).text;
    if (action->menu()) line += " > " + std::to_string(action->menu()->actions().size());
    if (action->isCheckable()) line += action->isChecked() ? " [x]" : " [ ]";
    if (!action->isEnabled()) line += " (off)";
    out.push_back(line);
  }
  return out;
}

PrintLogEntry entry(std::string at, std::string printer, PrintLogEntry::Outcome outcome,
                    std::optional<std::string> message = std::nullopt) {
  PrintLogEntry e;
  e.at = std::move(at);
  e.printerName = std::move(printer);
  e.outcome = outcome;
  e.message = std::move(message);
  // Every entry carries the same job id; tests tell rows apart by `at`.
  e.jobId = "paj_00000000-0000-0000-0000-000000000000";
  return e;
}

// "row 0" comes first. These are no dates, so menuLine() shows them as stored and the rows do not
// depend on the machine's locale or time zone.
std::vector<PrintLogEntry> entries(int count) {
  std::vector<PrintLogEntry> log;
  for (int i = 0; i < count; ++i) log.push_back(entry("row " + std::to_string(i), "Desk", PrintLogEntry::Outcome::done));
  return log;
}

// Each action adds its own name to `chosen`, or does nothing when that is null. The lambdas keep
// the pointer, so the vector must outlive the menu that holds them.
StatusMenuActions allActions(std::vector<std::string>* chosen = nullptr) {
  auto note = [chosen](const char* what) {
    return [chosen, what] {
      if (chosen) chosen->push_back(what);
    };
  };
  // Filled by position: the order here has to follow that of StatusMenuActions.
  return {note("pair"), note("sendLog"), note("toggleLoginItem"), note("checkForUpdates"), note("quit")};
}

struct MenuCase {
  std::string name;
  StatusMenuState state;
  std::vector<std::string> expected;
};

std::string title(const AgentStatus& s) { return s.title(); }
// The wording comes from AgentStatus itself, so the cases below check where these lines stand and
// that they are disabled, not what they say. A status without a detail gives one line.
std::vector<std::string> statusLines(const AgentStatus& s) {
  std::vector<std::string> lines{title(s) + " (off)"};
  if (auto d = s.detail()) lines.push_back(*d + " (off)");
  return lines;
}
// Joins lists of lines in the cases below. A braced list cannot be an operand of "+", which is why
// those cases spell out std::vector<std::string>.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The plainest state. The cases rely on the fields left alone here: they give no heading, no
// recent jobs, no update item and an unchecked login item.
StatusMenuState state(AgentStatus status) {
  StatusMenuState s;
  s.status = std::move(status);
  s.appName = "Orvane Print Agent";
  s.supportTitle = "Send Log to Support\u2026";
  return s;
}

std::vector<MenuCase> menuCases() {
  std::vector<MenuCase> cases;
  // Holds its own separator, so it fits only where Quit stands alone in the last group. Cases with
  // an update item in that group write the ending out.
  const std::vector<std::string> quit{"-", "Quit Orvane Print Agent"};

  auto unpaired = AgentStatus::unpaired();
  cases.push_back({"unpaired", state(unpaired), statusLines(unpaired) + std::vector<std::string>{"-", "Pair with Labelcrest\u2026"} + quit});

  auto removed = AgentStatus::removed("The store removed this computer.");
  cases.push_back({"removed", state(removed), statusLines(removed) + std::vector<std::string>{"-", "Pair Again\u2026"} + quit});

  for (Connection c : {Connection::connecting, Connection::connected, Connection::unreachable, Connection::osprelInactive,
                       Connection::updateRequired}) {
    // The connection changes the status lines only; the items below them are the same for all
    // five.
    auto paired = AgentStatus::paired("Corner Shop", c);
    cases.push_back({"paired/" + paired.symbolName(), state(paired),
                     statusLines(paired) + std::vector<std::string>{"-", "Pair with Another Store\u2026",
                                                                    "Send Log to Support\u2026", "Open at Login [ ]"} +
                         quit});
  }

  auto connected = AgentStatus::paired("Corner Shop", Connection::connected);
  {
    auto s = state(unpaired);
    s.heading = "DEV build 7 \u00B7 abc1234 \u00B7 dev.orvane.test";
    cases.push_back({"development heading comes first", s,
                     std::vector<std::string>{"DEV build 7 \u00B7 abc1234 \u00B7 dev.orvane.test (off)", "-"} +
                         statusLines(unpaired) + std::vector<std::string>{"-", "Pair with Labelcrest\u2026"} + quit});
  }
  {
    auto s = state(connected);
    s.printLog = entries(25);
    // Turns "[ ]" into "[x]"; the item stays enabled either way.
    s.openAtLogin = true;
    cases.push_back({"25 rows give ten, and the check mark follows the login item", s,
                     statusLines(connected) + std::vector<std::string>{"-", "Pair with Another Store\u2026",
                                                                       "Recent Print Jobs > 10",
                                                                       "Send Log to Support\u2026", "Open at Login [x]"} +
                         quit});
  }
  {
    auto s = state(unpaired);
    // Recent jobs are listed without a pairing too, while the support and login items stay away.
    s.printLog = entries(3);
    cases.push_back({"a short log, unpaired", s,
                     statusLines(unpaired) +
                         std::vector<std::string>{"-", "Pair with Labelcrest\u2026", "Recent Print Jobs > 3"} + quit});
  }
  {
    auto s = state(connected);
    s.supportTitle = "Sending Log to Support\u2026";
    // The title alone would leave the item enabled; this flag is what switches it off.
    s.supportSending = true;
    cases.push_back({"sending", s,
                     statusLines(connected) + std::vector<std::string>{"-", "Pair with Another Store\u2026",
                                                                       "Sending Log to Support\u2026 (off)",
                                                                       "Open at Login [ ]", "-"} +
                         std::vector<std::string>{"Quit Orvane Print Agent"}});
  }
  for (bool canCheck : {true, false}) {
    auto s = state(unpaired);
    // Three outcomes hang on this field: left unset, as in the cases above, there is no update
    // item; true gives an enabled one; false keeps it visible but disabled.
    s.canCheckForUpdates = canCheck;
    cases.push_back({canCheck ? "update delegate, can check" : "update delegate, cannot check now", s,
                     statusLines(unpaired) +
                         std::vector<std::string>{"-", "Pair with Labelcrest\u2026", "-",
                                                  canCheck ? "Check for Updates\u2026" : "Check for Updates\u2026 (off)",
                                                  "Quit Orvane Print Agent"}});
  }
  {
    auto s = state(unpaired);
    // describe() reads labels as Qt does, so this passes only if the "&" was doubled. A single one
    // would take the space after it as its access key and vanish: "Quit Label Desk  Co".
    s.appName = "Label Desk & Co";
    cases.push_back({"the app's own name in Quit, ampersand kept literal", s,
                     statusLines(unpaired) + std::vector<std::string>{"-", "Pair with Labelcrest\u2026", "-",
                                                                      "Quit Label Desk & Co"}});
  }
  return cases;
}

TEST(StatusMenu, ItemsForEachState) {
  for (const auto& c : menuCases()) {
    SCOPED_TRACE(c.name);
    QMenu menu;
    fillStatusMenu(menu, c.state, allActions());
    EXPECT_EQ(describe(menu), c.expected);
  }
}

// Store and queue names with "_" and "&" reach the user unchanged, whether Qt draws the menu or
// the tray host draws the one Qt exports; Quit's "Q" is the only access key.
TEST(StatusMenu, NamesAreShownUnchangedByQtAndByTheTrayHost) {
  // The names cover a mark in the middle, several marks, runs of both kinds, a mark in last place
  // and a name that is nothing but a mark.
  for (std::string name : {"Corner_Shop & Co", "Brother_QL_820NWB", "Labels & Tags & More", "__&&_&", "Tags &", "_"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qtShows(menuText(name, MenuLabels::qt)).text, name);
    EXPECT_EQ(qtShows(menuText(name, MenuLabels::qt)).keys, "");
    // Passed on as it is, "Labels & Tags" would reach the host as "Labels _ Tags" and show as
    // "Labels  Tags", so this form needs an escaping different from Qt's.
    EXPECT_EQ(hostShows(menuText(name, MenuLabels::dbusmenu)).text, name);
    // The last argument is the position of the character that becomes the access key, here the "Q"
    // at 0.
    EXPECT_EQ(qtShows(menuText("Quit " + name, MenuLabels::qt, 0)).text, "Quit " + name);
    EXPECT_EQ(qtShows(menuText("Quit " + name, MenuLabels::qt, 0)).keys, "Q");
    EXPECT_EQ(hostShows(menuText("Quit " + name, MenuLabels::dbusmenu, 0)).text, "Quit " + name);
    EXPECT_EQ(hostShows(menuText("Quit " + name, MenuLabels::dbusmenu, 0)).keys, "Q");
  }
  // The menu Qt draws itself: every line as meant, and one access key.
  QMenu menu;
  auto s = state(AgentStatus::paired("Corner_Shop & Co", Connection::connected));
  s.printLog = {entry("when", "Brother_QL_820NWB", PrintLogEntry::Outcome::done)};
  s.appName = "Label_Desk & Co";
  // The labels below are read by Qt's rules, which would misread text prepared for dbusmenu, so
  // the test stops if the menu asks for that form.
  ASSERT_EQ(labelsOf(menu), MenuLabels::qt);
  fillStatusMenu(menu, s, allActions());
  std::string keys;
  std::vector<std::string> texts;
  for (QAction* a : menu.actions()) {
    keys += qtShows(a->text()).keys;
    texts.push_back(qtShows(a->text()).text);
    if (a->menu())
      for (QAction* line : a->menu()->actions()) texts.push_back(qtShows(line->text()).text);
  }
  // The keys of all top-level items are joined, so a stray mark in the store's or the program's
  // name would add a second character.
  EXPECT_EQ(keys, "Q");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Connected to Corner_Shop & Co"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "when \u00B7 Brother_QL_820NWB \u00B7 Printed"), texts.end());
  EXPECT_EQ(texts.back(), "Quit Label_Desk & Co");
}

TEST(StatusMenu, RecentJobsAreTheTenNewestInLogOrder) {
  QMenu menu;
  auto s = state(AgentStatus::paired("Corner Shop", Connection::connected));
  s.printLog = entries(25);
  fillStatusMenu(menu, s, allActions());
  QMenu* recent = nullptr;
  for (QAction* a : menu.actions())
    if (a->menu()) recent = a->menu();
  ASSERT_NE(recent, nullptr);
  std::vector<std::string> lines;
  for (QAction* a : recent->actions()) {
    // The rows only inform; none can be chosen.
    EXPECT_FALSE(a->isEnabled());
    lines.push_back(qtShows(a->text()).text);
  }
  std::vector<std::string> expected;
  // The log is kept newest first, so its first ten entries are expected, "row 0" to "row 9",
  // without any sorting.
  for (int i = 0; i < 10; ++i) expected.push_back(s.printLog[i].menuLine());
  EXPECT_EQ(lines, expected);
}

TEST(StatusMenu, RebuildingStartsFromNothing) {
  QMenu menu;
  auto s = state(AgentStatus::paired("Corner Shop", Connection::connected));
  s.printLog = entries(2);
  fillStatusMenu(menu, s, allActions());
  // The second fill has fewer items than the first: the submenu, the support item and the login
  // item must all be gone, not just pushed down.
  fillStatusMenu(menu, state(AgentStatus::unpaired()), allActions());
  auto unpaired = AgentStatus::unpaired();
  const auto expected =
      statusLines(unpaired) + std::vector<std::string>{"-", "Pair with Labelcrest\u2026", "-", "Quit Orvane Print Agent"};
  EXPECT_EQ(describe(menu), expected);
}

TEST(StatusMenu, ItemsCallTheirActions) {
  std::vector<std::string> chosen;
  QMenu menu;
  auto s = state(AgentStatus::paired("Corner Shop", Connection::connected));
  s.canCheckForUpdates = true;
  fillStatusMenu(menu, s, allActions(&chosen));
  // Status lines are disabled and so skipped. The remaining items are triggered from top to
  // bottom, which makes the expected list a check of the menu's order as well.
  for (QAction* a : menu.actions())
    if (!a->isSeparator() && a->isEnabled()) a->trigger();
  EXPECT_EQ(chosen, (std::vector<std::string>{"pair", "sendLog", "toggleLoginItem", "checkForUpdates", "quit"}));
}

// --- menuLine ---

class MenuLine : public ::testing::Test {
 protected:
  void TearDown() override {
    // The variables go back first, because tzset() takes the zone from TZ as it stands at the
    // call.
    environment.restore();
    ::tzset();
  }
  // LC_ALL and LC_TIME both take precedence over LANG, so they are cleared to let `locale` decide
  // whatever the machine has set.
  void use(const char* locale, const char* zone) {
    environment.unset("LC_ALL");
    environment.unset("LC_TIME");
    environment.set("LANG", locale);
    environment.set("TZ", zone);
    ::tzset();
  }
  test::ScopedEnvironment environment;
};

TEST_F(MenuLine, DateAndTimeInTheUsersLocaleAndZone) {
  // One row is formatted under three settings in the same process, so a locale or zone remembered
  // from the first call would fail the later checks.
  const auto row = entry("2025-03-07T14:05:09Z", "Desk", PrintLogEntry::Outcome::done);
  use("en_US.UTF-8", "UTC");
  // The seconds are dropped. The character before "PM" is a narrow no-break space, which looks
  // like a plain one but does not compare equal to it.
  EXPECT_EQ(row.menuLine(), "Mar 7, 2025, 2:05\u202FPM \u00B7 Desk \u00B7 Printed");
  use("de_DE.UTF-8", "Europe/Berlin");
  // Berlin is one hour ahead of UTC in early March, so 14:05 becomes 15:05.
  EXPECT_EQ(row.menuLine(), "07.03.2025, 15:05 \u00B7 Desk \u00B7 Printed");
  environment.set("LC_TIME", "en_GB.UTF-8");  // the date locale wins over LANG
  // Only the date's form changes; the zone is still Berlin.
  EXPECT_EQ(row.menuLine(), "7 Mar 2025, 15:05 \u00B7 Desk \u00B7 Printed");
}

TEST_F(MenuLine, OutcomeWords) {
  using O = PrintLogEntry::Outcome;
  // A message is shown for a failure only; cancelled and unknown jobs drop theirs. A failure
  // without a message keeps the bare "Failed: ", trailing space included.
  struct Case {
    O outcome;
    std::optional<std::string> message;
    std::string words;
  } cases[] = {
      {O::done, std::nullopt, "Printed"},
      {O::failed, "Out of paper.", "Failed: Out of paper."},
      {O::failed, std::nullopt, "Failed: "},
      {O::cancelled, "Not printed: the job expired.", "Not printed"},
      {O::expired, std::nullopt, "Not printed"},
      {O::unknown, "Still in progress.", "In progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(entry("when", "Desk", c.outcome, c.message).menuLine(), "when \u00B7 Desk \u00B7 " + c.words);
  }
}

TEST_F(MenuLine, AnAtThatIsNoDateIsShownAsStored) {
  use("en_US.UTF-8", "UTC");
  // Only the UTC form with "T" and "Z" is turned into a local date. A space for the "T" or a
  // numeric offset is enough to have the text shown untouched, and an empty one leaves the line
  // starting with the separator.
  for (std::string at : {"yesterday", "2025-03-07 14:05:09", "2025-03-07T14:05:09+01:00", ""}) {
    SCOPED_TRACE(at);
    EXPECT_EQ(entry(at, "Desk", PrintLogEntry::Outcome::done).menuLine(), at + " \u00B7 Desk \u00B7 Printed");
  }
}

TEST_F(MenuLine, CappedAtNinetyUserPerceivedCharacters) {
  // "x · " + name + " · Printed": 14 characters besides the name.
  const std::string accented = "e\xCC\x81";  // e + combining acute: one character, two code points
  // Repeats the two-code-point character `length` times. A limit counted in code points would
  // already cut the line with 76 of them, which has 152 in the name alone.
  auto name = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += accented;
    return text;
  };
  auto line = [&](std::size_t length) { return entry("x", name(length), PrintLogEntry::Outcome::done).menuLine(); };
  EXPECT_EQ(line(76), "x \u00B7 " + name(76) + " \u00B7 Printed");  // exactly 90: whole
  EXPECT_EQ(line(77), "x \u00B7 " + name(77) + " \u00B7 Print\u2026");  // 91: 89 and the ellipsis
  EXPECT_EQ(graphemeCount(line(77)), 90u);
  // Here the cut falls inside the name: 4 characters, 85 of the name and the ellipsis.
  EXPECT_EQ(graphemeCount(line(300)), 90u);
}

TEST_F(MenuLine, NeverSplitsACharacterAtTheCut) {
  // Three emoji held together by two zero-width joiners: 18 bytes and 5 code points, but one
  // character to the user.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 👨‍👩‍👧
  // With "x · " before them the letters end at character 78. Counted in code points, a cut at 89
  // would fall inside the third family; counted in characters, the five families end at 83 and six
  // more fit.
  std::string name(74, 'a');
  for (int i = 0; i < 5; ++i) name += family;
  std::string text = entry("x", name, PrintLogEntry::Outcome::done).menuLine();
  EXPECT_EQ(graphemeCount(text), 90u);
  // 4 + 74 letters + 5 families + 10 = 93: 89 characters keep the five families whole.
  EXPECT_EQ(text, "x \u00B7 " + name + " \u00B7 Pri\u2026");
}

}  // namespace
}  // namespace orvane
