#pragma once
// The pairing dialogs as a test plays them.
#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrintAgentCore/PairingFlow.hpp"

namespace orvane::test {

// A dialog that stays open until the test answers it.
template <class Answer>
class OpenDialog {
 public:
  explicit OpenDialog(asio::any_io_executor executor) : wake_(executor, asio::steady_timer::time_point::max()) {}
  Task<Answer> wait() {
    std::error_code ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return answer_;
  }
  void answer(Answer a) {
    answer_ = std::move(a);
    wake_.cancel();
  }

 private:
  asio::steady_timer wake_;
  Answer answer_{};
};

// Each dialog writes down what it showed in `shown` ("code:<prefill>",
// "confirm:<store>|<domain or ->|<leaving or ->", "retry:<text>") and takes the next answer of
// its script. With none scripted it answers no (Cancel), or, with `holdOpen`, stays open until
// the test answers it (code, confirmStore, tryAgain).
class ScriptedScreens : public PairingScreens {
 public:
  std::deque<std::optional<std::string>> codes;  // answers to askForCode, in turn
  std::deque<bool> confirmations;
  std::deque<bool> retries;
  std::vector<std::string> shown;
  bool holdOpen = false;

  Task<std::optional<std::string>> askForCode(std::string prefill) override {
    shown.push_back("code:" + prefill);
    co_return co_await next(codes, openCodes_);
  }
  Task<bool> confirm(PrintAgentAPI::PairingCodeStore store, std::optional<std::string> leaving) override {
    shown.push_back("confirm:" + store.storeName + "|" + store.storeDomain.value_or("-") + "|" + leaving.value_or("-"));
    co_return co_await next(confirmations, openConfirmations_);
  }
  Task<bool> askToTryAgain(std::string failure) override {
    shown.push_back("retry:" + failure);
    co_return co_await next(retries, openRetries_);
  }

  // Answers the dialog of that kind that is open now.
  void code(std::optional<std::string> c) { answer(openCodes_, std::move(c)); }
  void confirmStore(bool yes) { answer(openConfirmations_, yes); }
  void tryAgain(bool yes) { answer(openRetries_, yes); }
  std::size_t openCount() const { return openCodes_.size() + openConfirmations_.size() + openRetries_.size(); }

 private:
  template <class A>
  Task<A> next(std::deque<A>& script, std::deque<std::shared_ptr<OpenDialog<A>>>& open) {
    if (!script.empty()) {
      A value = script.front();
      script.pop_front();
      co_return value;
    }
    if (!holdOpen) co_return A{};
    auto dialog = std::make_shared<OpenDialog<A>>(co_await asio::this_coro::executor);
    open.push_back(dialog);
    co_return co_await dialog->wait();
  }
  template <class A, class V>
  static void answer(std::deque<std::shared_ptr<OpenDialog<A>>>& open, V value) {
    ASSERT_FALSE(open.empty()) << "no such dialog is open";
    auto dialog = open.front();
    open.pop_front();
    dialog->answer(std::move(value));
  }

  std::deque<std::shared_ptr<OpenDialog<std::optional<std::string>>>> openCodes_;
  std::deque<std::shared_ptr<OpenDialog<bool>>> openConfirmations_, openRetries_;
};

}  // namespace orvane::test
