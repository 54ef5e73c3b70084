#include "OrvanePrintAgent/AwaitDialog.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <memory>
#include <optional>

namespace orvane {
namespace {

// The state one awaited dialog shares with its signal connections and the cancellation slot.
template <class Handler>
struct DialogWait : std::enable_shared_from_this<DialogWait<Handler>> {
  DialogWait(QDialog& dialog, Handler h) : dialog(&dialog), handler(std::move(h)) {}

  void start() {
    auto self = this->shared_from_this();
    auto slot = asio::get_associated_cancellation_slot(*handler);
    if (slot.is_connected()) {
      slot.assign([self](asio::cancellation_type) { self->cancel(); });
    }
    finished = QObject::connect(dialog, &QDialog::finished, dialog,
                                [self](int result) { self->complete({}, result); });
    destroyed = QObject::connect(dialog, &QObject::destroyed,
                                 [self] { self->complete({}, QDialog::Rejected); });
    dialog->open();
  }

  void cancel() {
    if (!handler) return;
    cancelling = true;
    if (dialog) dialog->reject();
    // A dialog that was not visible does not finish on reject(): end the wait regardless.
    complete(asio::error::operation_aborted, QDialog::Rejected);
  }

  // Hands the answer to the awaiting task through the executor, never from inside the signal:
  // the task may delete the dialog, which is still on the stack here.
  void complete(asio::error_code error, int result) {
    if (!handler) return;
    QObject::disconnect(finished);
    QObject::disconnect(destroyed);
    if (cancelling) error = asio::error::operation_aborted;
    auto h = std::move(*handler);
    handler.reset();
    auto executor = asio::get_associated_executor(h);
    asio::post(executor, [h = std::move(h), error, result]() mutable { std::move(h)(error, result); });
  }

  QPointer<QDialog> dialog;
  std::optional<Handler> handler;
  QMetaObject::Connection finished;
  QMetaObject::Connection destroyed;
  bool cancelling = false;
};

}  // namespace

Task<int> awaitDialog(QDialog& dialog) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(asio::error_code, int)>(
      [&dialog](auto handler) {
        using Handler = decltype(handler);
        std::make_shared<DialogWait<Handler>>(dialog, std::move(handler))->start();
      },
      asio::use_awaitable);
}

Task<QAbstractButton*> awaitDialog(QMessageBox& box) {
  QPointer<QMessageBox> guard(&box);
  co_await awaitDialog(static_cast<QDialog&>(box));
  co_return guard ? guard->clickedButton() : nullptr;
}

}  // namespace orvane
