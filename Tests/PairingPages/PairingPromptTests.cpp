// The pairing dialogs on the real X server, answered with the keyboard and the mouse as a user
// would, while a ticking task shows that the executor keeps running.
#include "OrvanePrintAgent/PairingPrompt.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <optional>

#include "OrvanePrintAgent/AwaitDialog.hpp"
#include "PairingPages/ConnectHold.hpp"
#include "PairingPages/PairingPages.hpp"
#include "Support/Desktop/Desktop.hpp"

using namespace std::chrono_literals;

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using desktop::runOnMainLoop;

// The one visible alert of type T, once it is shown.
template <class T>
Task<T*> shownAlert() {
  // Set by the predicate below and read only after the wait has succeeded.
  T* found = nullptr;
  const bool shown = co_await desktop::waitUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      // The cast picks the alert by its class, so other top-level windows and hidden alerts are
      // passed over.
      if (auto* alert = qobject_cast<T*>(w); alert && alert->isVisible()) {
        found = alert;
        return true;
      }
    }
    return false;
  });
  // Throwing here lets the callers use the pointer without a null check.
  if (!shown) throw std::runtime_error("the alert was not shown");
  // Key presses go to the active window, so the alert is made active before a test types.
  co_await desktop::activate(*found);
  co_return found;
}

// Runs one screens operation in a task of its own and keeps its answer.
template <class T>
struct Answer {
  // The spawned task writes its result through a reference to this object, so the object must stay
  // where it is until the task is done.
  template <class Make>
  Answer(asio::io_context& io, Make make) {
    // The lambda captures nothing and gets everything as parameters. Parameters live in the
    // coroutine's own frame, while captures would be gone with the temporary lambda at the end of
    // this statement.
    handle = spawnTask(io.get_executor(), [](Answer& self, Task<T> operation) -> Task<void> {
      self.value = co_await std::move(operation);
    }(*this, make()));
  }
  // False if the wait runs out with no answer.
  Task<bool> arrives() {
    co_return co_await desktop::waitUntil([this] { return value.has_value(); });
  }
  TaskHandle handle;
  // Empty until the operation ends. For askForCode, T is an optional too: the outer one tells that
  // an answer came, the inner one whether it holds a code.
  std::optional<T> value;
};

PrintAgentAPI::PairingCodeStore store(std::string name, std::optional<std::string> domain = std::nullopt) {
  return {std::move(name), std::move(domain)};
}

TEST(PairingPrompt, CodeEntryStartsWithThePrefillAndAnswersItUntrimmed) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    PairingPrompt::Screens screens;
    desktop::Ticker ticker(io);
    Answer<std::optional<std::string>> answer(io, [&] { return screens.askForCode("  AB12 "); });
    auto* alert = co_await shownAlert<PairingPages::CodeEntry>();
    EXPECT_EQ(alert->field().text(), QStringLiteral("  AB12 "));
    EXPECT_TRUE(alert->field().hasFocus()) << "the code field takes the keyboard first";
    // Counted from here, so ticks from before the alert was open do not help. At least 3 more must
    // come within the 150 ms.
    const int ticks = ticker.ticks();
    co_await desktop::sleep(150ms);
    EXPECT_GE(ticker.ticks() - ticks, 3) << "the executor stalled while the code alert was open";
    co_await desktop::pressKey("Return");
    EXPECT_TRUE(co_await answer.arrives());
    EXPECT_EQ(answer.value, std::optional<std::string>("  AB12 "));
  });
}

TEST(PairingPrompt, ABlankCodeKeepsTheAlertUntilACodeIsTyped) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    PairingPrompt::Screens screens;
    Answer<std::optional<std::string>> answer(io, [&] { return screens.askForCode(""); });
    auto* alert = co_await shownAlert<PairingPages::CodeEntry>();
    // The first Return meets an empty field and the second a field with two spaces; neither may
    // close the alert.
    co_await desktop::pressKey("Return");
    co_await desktop::type("  ");
    co_await desktop::pressKey("Return");
    // Time for a wrong answer to arrive before the test looks for one.
    co_await desktop::sleep(100ms);
    EXPECT_FALSE(answer.value.has_value());
    EXPECT_TRUE(alert->isVisible());
    // This is typed after the two spaces already in the field, so the answer is "  ab-12 " with
    // all its blanks.
    co_await desktop::type("ab-12 ");
    co_await desktop::pressKey("Return");
    EXPECT_TRUE(co_await answer.arrives());
    EXPECT_EQ(answer.value, std::optional<std::string>("  ab-12 "));
  });
}

TEST(PairingPrompt, EscapeCancelsTheCodeEntry) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    PairingPrompt::Screens screens;
    Answer<std::optional<std::string>> answer(io, [&] { return screens.askForCode("AB12"); });
    co_await shownAlert<PairingPages::CodeEntry>();
    co_await desktop::pressKey("Escape");
    EXPECT_TRUE(co_await answer.arrives());
    // An answer did come, and it holds no code.
    EXPECT_TRUE(answer.value.has_value() && !answer.value->has_value());
  });
}

// Every press and release over the held Connect button starts the hold again and never reaches
// the button; Return never presses it, even once it is enabled.
TEST(PairingPrompt, ClicksDuringTheHoldRestartIt) {
  // X numbers the left, middle and right buttons 1, 2 and 3.
  for (int mouseButton : {1, 2, 3}) {
    SCOPED_TRACE(mouseButton);
    runOnMainLoop([&](asio::io_context& io) -> Task<void> {
      constexpr auto hold = 500ms;
      // Read before the alert is built, so the time measured from here cannot come out shorter
      // than the hold really was.
      const auto made = Clock::now();
      auto alert = PairingPages::confirmation(QStringLiteral("Shop"), std::nullopt, std::nullopt, 0.5);
      std::optional<int> result;
      auto task = spawnTask(io.get_executor(), [](QDialog& d, std::optional<int>& r) -> Task<void> {
        r = co_await awaitDialog(d);
      }(*alert, result));
      desktop::Ticker ticker(io);
      co_await desktop::activate(*alert);
      EXPECT_FALSE(alert->connectButton().isEnabled());
      // Uses up part of the first hold. If the click did not restart it, Connect would be enabled
      // about 350 ms after the click, well short of the 495 ms asked for below.
      co_await desktop::sleep(150ms);

      const auto clicked = Clock::now();
      co_await desktop::click(alert->connectButton(), mouseButton);
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return alert->connectButton().isEnabled(); }));
      const auto enabled = Clock::now();
      EXPECT_GE(enabled - clicked, hold - 5ms) << "the click did not restart the hold";
      // 150 ms of waiting and a full hold of 500 ms, less 5 ms of tolerance, make at least 645 ms
      // since the alert was made.
      EXPECT_GE(enabled - made, hold + 150ms - 5ms);
      EXPECT_FALSE(result.has_value()) << "a click during the hold reached Connect";
      EXPECT_GE(ticker.ticks(), 10);

      // Not even with the keyboard focus on it.
      alert->connectButton().setFocus();
      co_await desktop::pressKey("Return");
      co_await desktop::sleep(100ms);
      EXPECT_FALSE(result.has_value()) << "Return pressed Connect";
      // The same kind of click now gets through, so it was the hold that kept the earlier one from
      // the button.
      co_await desktop::click(alert->connectButton());
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return result.has_value(); }));
      EXPECT_TRUE(alert->answer());
    });
  }
}

TEST(PairingPrompt, ConfirmationAnswers) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    PairingPrompt::Screens screens;
    {
      // Escape presses Cancel, also while Connect is held.
      Answer<bool> answer(io, [&] { return screens.confirm(store("Shop", "shop.example"), "Old"); });
      auto* alert = co_await shownAlert<PairingPages::Confirmation>();
      // The domain, the store being left and the notice are three paragraphs, so there are two
      // breaks between them.
      EXPECT_EQ(alert->informativeText().count(QStringLiteral("\n\n")), 2);
      co_await desktop::pressKey("Escape");
      EXPECT_TRUE(co_await answer.arrives());
      // An empty optional does not equal false, so this also fails if no answer came.
      EXPECT_EQ(answer.value, false);
    }
    {
      // Connect, once the product's one-second hold has passed.
      Answer<bool> answer(io, [&] { return screens.confirm(store("Shop"), std::nullopt); });
      auto* alert = co_await shownAlert<PairingPages::Confirmation>();
      // Clicking sooner would only start the hold again, so the test waits until Connect is
      // enabled.
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return alert->connectButton().isEnabled(); }));
      co_await desktop::click(alert->connectButton());
      EXPECT_TRUE(co_await answer.arrives());
      EXPECT_EQ(answer.value, true);
    }
  });
}

TEST(PairingPrompt, FailureAnswers) {
  struct Case {
    const char* key;
    bool tryAgain;
  };
  // Return presses the default button, Try Again, and Escape answers Cancel.
  for (const Case& c : {Case{"Return", true}, Case{"Escape", false}}) {
    SCOPED_TRACE(c.key);
    runOnMainLoop([&](asio::io_context& io) -> Task<void> {
      PairingPrompt::Screens screens;
      Answer<bool> answer(io, [&] { return screens.askToTryAgain("That code has expired."); });
      auto* alert = co_await shownAlert<PairingPages::Failure>();
      EXPECT_EQ(alert->informativeText(), QStringLiteral("That code has expired."));
      co_await desktop::pressKey(c.key);
      EXPECT_TRUE(co_await answer.arrives());
      EXPECT_EQ(answer.value, c.tryAgain);
    });
  }
}

// The X tools need the id of the top-level window, which window() finds from any widget inside it.
std::string windowOf(QWidget& widget) { return std::to_string(widget.window()->winId()); }

// The confirmation and failure alerts ask the window manager to keep them above other windows
// and on every workspace, and stay above another application's window that becomes active.
TEST(PairingPrompt, ConfirmationAndFailureFloatAboveOtherApplications) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    PairingPrompt::Screens screens;
    desktop::OtherProgram other({"xmessage", "-title", "Another application", "Another application's window"});
    // Asked once, to decide below whether the sticky state can be expected from this window
    // manager.
    const std::string supported = co_await desktop::runTool({"xprop", "-root", "_NET_SUPPORTED"});
    // Waits until the window exists, so it is there before either alert opens. The anchors keep
    // longer titles from matching.
    const std::string otherWindow =
        co_await desktop::xdotool({"search", "--sync", "--name", "^Another application$"});

    for (int which = 0; which < 2; ++which) {
      SCOPED_TRACE(which == 0 ? "confirmation" : "failure");
      Answer<bool> answer(io, [&] {
        return which == 0 ? screens.confirm(store("Shop"), std::nullopt) : screens.askToTryAgain("Failed.");
      });
      // The two alerts have different types, so one branch is cast to their common base to give
      // the expression a single type.
      PairingPages::Alert* alert = which == 0 ? static_cast<PairingPages::Alert*>(co_await shownAlert<PairingPages::Confirmation>())
                                              : co_await shownAlert<PairingPages::Failure>();
      const std::string id = windowOf(*alert);
      const std::string props = co_await desktop::runTool({"xprop", "-id", id, "_NET_WM_STATE", "_NET_WM_DESKTOP"});
      EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
      // openbox keeps a window on every desktop by its desktop number alone and drops the
      // sticky state it does not support; window managers that support it keep it.
      if (supported.find("_NET_WM_STATE_STICKY") != std::string::npos) {
        EXPECT_NE(props.find("_NET_WM_STATE_STICKY"), std::string::npos) << props;
      }
      // 4294967295 is 0xFFFFFFFF, the desktop number that window managers use for "on all
      // desktops".
      EXPECT_NE(props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295"), std::string::npos) << props;
      // Desktops count from 0, so this is the second one. The view goes back to the first before
      // the result is checked, so the steps that follow run there.
      co_await desktop::xdotool({"set_desktop", "1"});
      const std::string elsewhere = co_await desktop::runTool({"xwininfo", "-id", id});
      co_await desktop::xdotool({"set_desktop", "0"});
      EXPECT_NE(elsewhere.find("IsViewable"), std::string::npos) << "not shown on another desktop: " << elsewhere;

      // The user turns to the other application: the alert stays on top of it.
      co_await desktop::xdotool({"windowactivate", "--sync", otherWindow.substr(0, otherWindow.find('\n'))});
      // This list runs from the bottom window to the top one, so its last id is the window above
      // all others.
      const std::string stacking = co_await desktop::runTool({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
      char hex[32];
      // Written the way xprop prints ids, in lower-case hex after 0x, so the two can be compared
      // as text.
      std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(alert->winId()));
      const auto last = stacking.find_last_of(' ');
      // Takes what follows the last space, without the newline. From "0x1, 0x2\n" that is "0x2", 3
      // characters long.
      EXPECT_EQ(stacking.substr(last + 1, stacking.find_last_not_of("\n") - last), std::string(hex)) << stacking;

      // The other application is active now, so without this Escape would go to its window.
      co_await desktop::activate(*alert);
      co_await desktop::pressKey("Escape");
      EXPECT_TRUE(co_await answer.arrives());
    }
  });
}

}  // namespace
}  // namespace orvane
