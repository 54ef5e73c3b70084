/*
 * Shows that awaitDialog turns an open Qt dialog into the result of a coroutine while other tasks
 * on the executor keep running. Each test body is itself a coroutine on the main loop. It spawns a
 * second task that awaits the dialog, operates the dialog by key, click, cancellation or
 * destruction, and then waits for that task to finish and checks its answer.
 */
#include "OrvanePrintAgent/AwaitDialog.hpp"

#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <optional>

#include "Support/Desktop/Desktop.hpp"

using namespace std::chrono_literals;

namespace orvane {
namespace {

using desktop::runOnMainLoop;

// A message box in which Return means Yes and Escape means No, so each key leads to a different
// button.
struct TwoButtonBox {
  TwoButtonBox(const QString& title = "Await test") {
    box.setWindowTitle(title);
    box.setText(title);
    yes = box.addButton("Yes", QMessageBox::AcceptRole);
    no = box.addButton("No", QMessageBox::RejectRole);
    box.setEscapeButton(no);
    // The cast is valid because addButton with a text and a role creates a QPushButton.
    box.setDefaultButton(static_cast<QPushButton*>(yes));
  }
  QMessageBox box;
  QAbstractButton* yes;
  QAbstractButton* no;
};

// Awaits `box` in a task of its own and keeps its answer.
struct Awaiting {
  Awaiting(asio::io_context& io, QMessageBox& box) {
    // The box and this object are passed as parameters because a coroutine keeps those in its own
    // frame, whereas captures would vanish with the temporary lambda. Both are references, so this
    // object must stay in place and outlive the task.
    handle = spawnTask(
        io.get_executor(), [](QMessageBox& b, Awaiting& self) -> Task<void> { self.answer = co_await awaitDialog(b); }(box, *this),
        [this](std::exception_ptr e) {
          ended = true;
          error = e;
        });
  }
  TaskHandle handle;
  // Unset means that the task never got an answer, while a null pointer inside is an answer: the
  // dialog closed without a button.
  std::optional<QAbstractButton*> answer;
  // Set by the completion handler however the task finishes; error then tells success from
  // failure.
  bool ended = false;
  std::exception_ptr error;
};

TEST(AwaitDialog, KeysAnswerAMessageBoxWhileOtherTasksRun) {
  struct Case {
    const char* key;
    bool yes;
  };
  for (const Case& c : {Case{"Escape", false}, Case{"Return", true}}) {
    SCOPED_TRACE(c.key);
    runOnMainLoop([&](asio::io_context& io) -> Task<void> {
      TwoButtonBox dialog;
      desktop::Ticker ticker(io);
      Awaiting awaiting(io, dialog.box);
      co_await desktop::activate(dialog.box);
      const int ticksWhileOpen = ticker.ticks();
      co_await desktop::sleep(200ms);
      // Only the ticks counted during the 200 ms matter, so the count taken once the dialog was
      // active is subtracted.
      EXPECT_GE(ticker.ticks() - ticksWhileOpen, 3) << "the executor stalled while the dialog was open";
      EXPECT_FALSE(awaiting.ended);
      co_await desktop::pressKey(c.key);
      EXPECT_TRUE(co_await desktop::waitUntil([&] { return awaiting.ended; }));
      EXPECT_FALSE(awaiting.error);
      EXPECT_EQ(awaiting.answer, c.yes ? dialog.yes : dialog.no);
      EXPECT_FALSE(dialog.box.isVisible());
    });
  }
}

TEST(AwaitDialog, AClickedButtonIsTheAnswer) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    TwoButtonBox dialog;
    Awaiting awaiting(io, dialog.box);
    co_await desktop::activate(dialog.box);
    co_await desktop::click(*dialog.no);
    EXPECT_TRUE(co_await desktop::waitUntil([&] { return awaiting.ended; }));
    EXPECT_EQ(awaiting.answer, dialog.no);
  });
}

// A plain dialog answers with its result code.
TEST(AwaitDialog, ADialogAnswersWithItsResultCode) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    QDialog dialog;
    dialog.setWindowTitle("Await result");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    (new QVBoxLayout(&dialog))->addWidget(buttons);
    // A button box only emits accepted and rejected, so without these connections a click would
    // leave the dialog open.
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    std::optional<int> result;
    // As in Awaiting, the lambda captures nothing and gets its references as parameters, which the
    // coroutine frame keeps across the suspension.
    auto task = spawnTask(io.get_executor(), [](QDialog& d, std::optional<int>& r) -> Task<void> {
      r = co_await awaitDialog(d);
    }(dialog, result));
    co_await desktop::activate(dialog);
    co_await desktop::click(*buttons->button(QDialogButtonBox::Ok));
    EXPECT_TRUE(co_await desktop::waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, QDialog::Accepted);
  });
}

// Cancelling the awaiting task closes the dialog as Cancel; the task ends as cancelled.
TEST(AwaitDialog, CancellingTheTaskClosesTheDialogAsCancel) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    TwoButtonBox dialog;
    std::optional<int> finishedWith;
    QObject::connect(&dialog.box, &QDialog::finished, [&](int r) { finishedWith = r; });
    Awaiting awaiting(io, dialog.box);
    co_await desktop::activate(dialog.box);
    awaiting.handle.cancel();
    // No co_await stands between cancel and these two checks, so the dialog has to be closed
    // before cancel returns. The task itself may end later and is waited for.
    EXPECT_FALSE(dialog.box.isVisible());
    EXPECT_EQ(finishedWith, QDialog::Rejected);
    EXPECT_TRUE(co_await desktop::waitUntil([&] { return awaiting.ended; }));
    EXPECT_TRUE(isCancellation(awaiting.error));
    EXPECT_FALSE(awaiting.answer.has_value());
  });
}

// A dialog destroyed under its awaiting task does not leave the task waiting forever.
TEST(AwaitDialog, ADestroyedDialogAnswersNothing) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    // Held by pointer so that the box can be destroyed while the task is still waiting on it.
    auto dialog = std::make_unique<TwoButtonBox>();
    Awaiting awaiting(io, dialog->box);
    co_await desktop::activate(dialog->box);
    dialog.reset();
    EXPECT_TRUE(co_await desktop::waitUntil([&] { return awaiting.ended; }));
    EXPECT_FALSE(awaiting.error);
    // The task ends without an error and with a null button, not with an unset answer.
    EXPECT_EQ(awaiting.answer, nullptr);
  });
}

// Two tasks each await their own dialog at the same time (a pairing and a support-log send).
TEST(AwaitDialog, TwoDialogsOpenAtOnceAnswerTheirOwnTasks) {
  runOnMainLoop([&](asio::io_context& io) -> Task<void> {
    TwoButtonBox first("First dialog"), second("Second dialog");
    Awaiting firstAwait(io, first.box);
    Awaiting secondAwait(io, second.box);
    // The box opened last is answered first, so answers handed out in order of opening would reach
    // the wrong task.
    co_await desktop::activate(second.box);
    co_await desktop::pressKey("Return");
    EXPECT_TRUE(co_await desktop::waitUntil([&] { return secondAwait.ended; }));
    // The first task must still be waiting, although the other dialog has been answered.
    EXPECT_FALSE(firstAwait.ended);
    co_await desktop::activate(first.box);
    co_await desktop::pressKey("Escape");
    EXPECT_TRUE(co_await desktop::waitUntil([&] { return firstAwait.ended; }));
    EXPECT_EQ(secondAwait.answer, second.yes);
    EXPECT_EQ(firstAwait.answer, first.no);
  });
}

}  // namespace
}  // namespace orvane
