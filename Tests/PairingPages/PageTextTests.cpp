// What each pairing alert says and offers, read from the built alerts without showing them.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>

#include "PairingPages/ConnectHold.hpp"
#include "PairingPages/PairingPages.hpp"

namespace orvane::PairingPages {
namespace {

// Labels in the order of buttons(), the same order the tests rely on when they click by index.
QStringList titles(const Alert& alert) {
  QStringList result;
  for (const QPushButton* b : alert.buttons()) result << b->text();
  return result;
}

// The closing paragraph of every expected confirmation text, and the whole of it when there is
// neither a domain nor a store to leave.
const QString notice = QStringLiteral(
    "Print jobs from this store’s Labelcrest will print on this computer. Only continue if this is your store.");

TEST(PairingPageTexts, ConfirmationNamesTheStoreOnOneLine) {
  // The line break becomes one space. The tab becomes another, and the soft hyphen after it
  // vanishes, so no second space or hidden character is left before "North".
  auto alert = confirmation(QStringLiteral("Corner\nShop\t\u00ADNorth"), std::nullopt, std::nullopt);
  EXPECT_EQ(alert->messageText(), QStringLiteral("Connect this computer to “Corner Shop North”?"));
}

TEST(PairingPageTexts, ConfirmationParagraphsForDomainAndStoreLeft) {
  struct Case {
    const char* name;
    std::optional<QString> domain;
    // The store the computer is connected to now. When set, its paragraph comes after the domain
    // and before the notice.
    std::optional<QString> leaving;
    QString expected;
  };
  const Case cases[] = {
      {"neither", std::nullopt, std::nullopt, notice},
      {"domain", QStringLiteral("corner.example"), std::nullopt, QStringLiteral("corner.example\n\n") + notice},
      {"leaving", std::nullopt, QStringLiteral("Old\nStore"),
       QStringLiteral("This computer is connected to Old Store. Connecting moves it to New Shop, and Old Store can no "
                      "longer print here.\n\n") +
           notice},
      {"both", QStringLiteral("new\tshop.example"), QStringLiteral("Old Store"),
       QStringLiteral("new shop.example\n\nThis computer is connected to Old Store. Connecting moves it to New Shop, "
                      "and Old Store can no longer print here.\n\n") +
           notice},
  };
  for (const Case& c : cases) {
    // The break in "New\nShop" checks that the new store's name is flattened inside the paragraph
    // too, not just in the title.
    auto alert = confirmation(QStringLiteral("New\nShop"), c.domain, c.leaving);
    EXPECT_EQ(alert->informativeText(), c.expected) << c.name;
  }
}

TEST(PairingPageTexts, ConfirmationButtonsAndHold) {
  auto alert = confirmation(QStringLiteral("Shop"), std::nullopt, std::nullopt, 0.5);
  EXPECT_EQ(titles(*alert), (QStringList{"Connect", "Cancel"}));
  EXPECT_FALSE(alert->connectButton().isEnabled()) << "Connect is held from the start";
  EXPECT_FALSE(alert->connectButton().isDefault()) << "Return must not press Connect";
  // With neither button as the default, Return has no default button to press. The code entry and
  // failure alerts do make their first button the default.
  EXPECT_FALSE(alert->cancelButton().isDefault());
  // As a child widget the hold lies within the button's area and is deleted along with it.
  EXPECT_EQ(alert->hold().parentWidget(), &alert->connectButton());
  EXPECT_EQ(alert->hold().delay(), 0.5);
  // Without a delay argument the hold lasts one second.
  EXPECT_EQ(confirmation(QStringLiteral("Shop"), std::nullopt, std::nullopt)->hold().delay(), 1.0);
  EXPECT_TRUE(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  // reject() (Escape, the window's close button, a cancelled task) answers Cancel.
  alert->reject();
  // Compared through resultFor, so the test does not depend on which number stands for Cancel.
  EXPECT_EQ(alert->result(), alert->resultFor(&alert->cancelButton()));
  EXPECT_FALSE(alert->answer());
}

TEST(PairingPageTexts, CodeEntry) {
  // The two spaces before and the one after must still be in the field, as the prefill is not
  // trimmed.
  auto alert = codeEntry(QStringLiteral("  ABCDE-FGHJK "));
  EXPECT_EQ(alert->messageText(), QStringLiteral("Pair with Labelcrest"));
  EXPECT_EQ(alert->informativeText(), QStringLiteral("Paste the pairing code from Labelcrest’s Osprel setup."));
  EXPECT_EQ(titles(*alert), (QStringList{"Continue", "Cancel"}));
  EXPECT_TRUE(alert->buttons()[0]->isDefault());
  EXPECT_EQ(alert->field().text(), QStringLiteral("  ABCDE-FGHJK "));
  EXPECT_EQ(alert->field().placeholderText(), QStringLiteral("ABCDE-FGHJK"));
  EXPECT_EQ(alert->field().size(), QSize(240, 24));
  // The code entry is an ordinary window, while the confirmation and the failure alert stay on
  // top.
  EXPECT_FALSE(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST(PairingPageTexts, CodeEntryAnswers) {
  struct Case {
    const char* name;
    QString text;
    int button;  // 0 Continue, 1 Cancel
    // When false, the click must leave the alert open, and there is no answer to compare.
    bool closes;
    std::optional<QString> answer;
  };
  const Case cases[] = {
      {"code kept untrimmed", QStringLiteral("  ab12 "), 0, true, QStringLiteral("  ab12 ")},
      {"empty stays open", QString(), 0, false, std::nullopt},
      {"blank stays open", QStringLiteral(" \t "), 0, false, std::nullopt},
      {"cancel with a code", QStringLiteral("ab12"), 1, true, std::nullopt},
      {"cancel when blank", QStringLiteral("  "), 1, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto alert = codeEntry(QString());
    alert->field().setText(c.text);
    std::optional<int> finished;
    // Connected before the click, because click() runs its handlers before it returns. By the next
    // line the result is either there or the alert has stayed open.
    QObject::connect(alert.get(), &QDialog::finished, [&](int r) { finished = r; });
    alert->buttons()[c.button]->click();
    EXPECT_EQ(finished.has_value(), c.closes) << c.name;
    if (c.closes) EXPECT_EQ(alert->answer(), c.answer) << c.name;
  }
}

TEST(PairingPageTexts, Failure) {
  // The line break must survive: the failure text is shown as given, not flattened as store names
  // are.
  const QString text = QStringLiteral("That code has expired.\nAsk for a new one.");
  auto alert = failure(text);
  EXPECT_EQ(alert->messageText(), QStringLiteral("This computer wasn’t paired"));
  EXPECT_EQ(alert->informativeText(), text);
  EXPECT_EQ(titles(*alert), (QStringList{"Try Again", "Cancel"}));
  EXPECT_TRUE(alert->buttons()[0]->isDefault());
  EXPECT_TRUE(alert->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

}  // namespace
}  // namespace orvane::PairingPages
