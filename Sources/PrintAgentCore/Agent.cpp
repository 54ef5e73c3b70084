#include "PrintAgentCore/Agent.hpp"

#include <asio/redirect_error.hpp>

#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// The connection a server error puts the agent in, if the gate maps it at all.
std::optional<AgentStatus::Connection> mappedConnection(const ServerError& error) {
  using C = AgentStatus::Connection;
  if (error.is<ServerError::OsprelInactive>()) return C::osprelInactive;
  if (error.is<ServerError::UpdateRequired>()) return C::updateRequired;
  if (error.is<ServerError::UnexpectedResponse>() || error.is<ServerError::Unreachable>()) return C::unreachable;
  if (auto* other = error.as<ServerError::Other>(); other && other->status >= 500 && !other->code) return C::unreachable;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Agent> Agent::create(asio::any_io_executor executor, PrintAgentAPI api, std::shared_ptr<PairingStore> store,
                                     MonotonicClock::Duration heartbeatInterval, QueueReader queues, MonotonicClock& clock,
                                     LoadRetry loadRetry) {
  if (!queues) queues = [] { return CUPSPrinters::installedQueues(); };
  return std::shared_ptr<Agent>(new Agent(std::move(executor), std::move(api), std::move(store), heartbeatInterval,
                                          std::move(queues), clock, loadRetry));
}

Agent::Agent(asio::any_io_executor executor, PrintAgentAPI api, std::shared_ptr<PairingStore> store,
             MonotonicClock::Duration heartbeatInterval, QueueReader queues, MonotonicClock& clock, LoadRetry loadRetry)
    : executor_(std::move(executor)),
      status_(AgentStatus::unpaired()),
      api_(std::move(api)),
      store_(std::move(store)),
      readQueues_(std::move(queues)),
      heartbeatInterval_(heartbeatInterval),
      clock_(clock),
      loadRetry_(loadRetry),
      loadEnd_(std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max())),
      storeStrand_(asio::make_strand(blockingPool().get_executor())) {}

// The heartbeat holds the agent weakly and ends at its next check; cancelling it from here could
// run while the loop's own frame is being torn down.
Agent::~Agent() = default;

void Agent::observeStatus(Observer observer) { observers_.push_back(std::move(observer)); }

void Agent::setStatus(AgentStatus status) {
  bool same = status == status_;
  status_ = std::move(status);
  if (same) return;
  // Observers added meanwhile first hear the next change. Each hears the status of its moment as
  // a copy of its own: a change made inside an observer must not rewrite (or free) what an
  // observer still running was handed.
  const std::size_t count = observers_.size();
  for (std::size_t i = 0; i < count; ++i) {
    Observer observer = observers_[i];
    const AgentStatus now = status_;
    observer(now);
  }
}

void Agent::setConnection(const std::string& storeName, AgentStatus::Connection connection) {
  setStatus(AgentStatus::paired(storeName, connection));
}

void Agent::start() {
  loading_.cancel();
  loading_ = spawnTask(executor_, loadRecord(weak_from_this(), loadRetry_, clock_),
                       [weak = weak_from_this()](std::exception_ptr failure) {
                         if (failure && !isCancellation(failure))
                           logAgentLine("the pairing record could not be loaded (" +
                                        describeError(failure) + ")");
                         if (auto agent = weak.lock()) agent->loadEnded();
                       });
}

void Agent::loadEnded() {
  auto ended = std::exchange(loadEnd_, std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max()));
  ended->cancel();
}

Task<void> Agent::untilLoaded() {
  // Woken by the end of any load; a restarted one is waited for too.
  while (loading_.isRunning()) {
    auto ended = loadEnd_;
    asio::error_code ignored;  // the cancel that wakes us
    co_await ended->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (ORVANE_TASK_CANCELLED()) throw Cancelled();
  }
}

Task<void> Agent::loadRecord(std::weak_ptr<Agent> weak, LoadRetry retry, MonotonicClock& clock) {
  auto delay = retry.first;
  std::string lastFailure;
  for (;;) {
    {
      auto agent = weak.lock();
      if (!agent) co_return;
      const auto pairings = agent->pairingsMade_;
      auto [failure, record] = co_await asTuple(agent->storeCall([store = agent->store_] { return store->load(); }));
      if (ORVANE_TASK_CANCELLED()) co_return;
      if (agent->pairingsMade_ != pairings) co_return;  // a pairing made meanwhile wins over the record
      if (!failure) {
        agent->settle(*record);
        co_return;
      }
      // The store did not answer, which says nothing about a pairing: ask again, and settle nothing.
      const std::string text = describeError(failure);
      if (text != lastFailure)
        logAgentLine("the pairing could not be read from the keyring yet (" + text +
                     "); trying again");
      lastFailure = text;
    }
    co_await clock.sleepFor(delay);  // cancellation ends the load here
    delay = std::min(delay * 2, std::max(retry.cap, retry.first));
  }
}

void Agent::settle(const std::optional<PairingRecord>& record) {
  if (!record) {
    setStatus(AgentStatus::unpaired());
    return;
  }
  if (auto* removed = record->as<PairingRecord::Removed>()) {
    setStatus(AgentStatus::removed(removed->message));
    return;
  }
  auto* paired = record->as<PairingRecord::Paired>();
  key_ = paired->key;
  storeDomain_ = paired->storeDomain;
  previous_ = paired->previous;
  setConnection(paired->storeName, AgentStatus::Connection::connecting);
  startHeartbeat();
}

Agent::Snapshot Agent::takeSnapshot() const {
  const auto* paired = status_.pairedValue();
  if (!key_ || !paired) throw KeyError::notPaired();
  return Snapshot{*key_, paired->storeName, storeDomain_};
}

Task<void> Agent::callSucceeded(Snapshot snapshot) {
  if (!key_ || !(*key_ == snapshot.key)) throw KeyError::pairingChanged();
  std::optional<PairingRecord> withoutPrevious;
  if (previous_) {
    previous_.reset();
    withoutPrevious = PairingRecord::paired(snapshot.key, snapshot.storeName, snapshot.storeDomain, std::nullopt);
  }
  if (const auto* paired = status_.pairedValue()) {
    if (paired->connection == AgentStatus::Connection::connecting || paired->connection == AgentStatus::Connection::unreachable)
      setConnection(snapshot.storeName, AgentStatus::Connection::connected);
  }
  // The state is changed before the save is awaited, so that nothing done meanwhile is undone by
  // it; a failed save only means the old pairing is remembered a while longer.
  if (withoutPrevious) co_await persist(std::move(*withoutPrevious));
}

Task<void> Agent::callFailed(Snapshot snapshot, ServerError error) {
  if (!key_ || !(*key_ == snapshot.key)) throw KeyError::pairingChanged();
  if (auto* removed = error.as<ServerError::DeviceRemoved>()) {
    if (previous_) {
      Pairing to = *previous_;
      co_await fallBack(std::move(to));
      throw KeyError::pairingChanged();
    }
    co_await forget(removed->message);
    throw error;
  }
  if (auto connection = mappedConnection(error)) setConnection(snapshot.storeName, *connection);
  throw error;
}

Task<void> Agent::persist(PairingRecord record) {
  ++savesIssued_;
  try {
    co_await storeCall([store = store_, record = std::move(record)] { store->save(record); });
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logAgentLine("the pairing could not be saved in the keyring (" +
                 describeError(std::current_exception()) + ")");
  }
}

// The in-memory state changes at once and before anything suspends; the record follows.
Task<void> Agent::forget(std::string because) {
  stopHeartbeat();
  key_.reset();
  storeDomain_.reset();
  previous_.reset();
  setStatus(AgentStatus::removed(because));
  co_await persist(PairingRecord::removed(because));
}

Task<void> Agent::fallBack(Pairing to) {
  previous_.reset();
  key_ = to.key;
  storeDomain_ = to.storeDomain;
  setConnection(to.storeName, AgentStatus::Connection::connecting);
  co_await persist(PairingRecord::paired(to.key, to.storeName, to.storeDomain, std::nullopt));
}

void Agent::dispatchAnswered() {
  if (const auto* paired = status_.pairedValue(); paired && paired->connection == AgentStatus::Connection::osprelInactive)
    setConnection(paired->storeName, AgentStatus::Connection::connected);
}

// --- Heartbeat ---

void Agent::stopHeartbeat() {
  heartbeat_.cancel();
  heartbeat_ = TaskHandle();
}

void Agent::startHeartbeat() {
  stopHeartbeat();
  std::weak_ptr<Agent> weak = weak_from_this();
  auto interval = heartbeatInterval_;
  MonotonicClock& clock = clock_;
  heartbeat_ = spawnTask(executor_, [](std::weak_ptr<Agent> weak, MonotonicClock::Duration interval, MonotonicClock& clock) -> Task<void> {
    auto start = clock.now();
    for (;;) {
      if (ORVANE_TASK_CANCELLED()) co_return;
      {
        auto agent = weak.lock();
        if (!agent) co_return;
        co_await agent->refresh();
      }
      auto deadline = std::max(clock.now(), start + interval);
      co_await clock.sleepUntil(deadline);  // cancellation ends the loop here
      start = deadline;
    }
  }(weak, interval, clock), [](std::exception_ptr) {});
}

Task<void> Agent::refresh() { return refresh(shared_from_this()); }

Task<void> Agent::refresh(std::shared_ptr<Agent> self) {
  std::optional<PrintAgentAPI::Heartbeat> answer;
  try {
    answer = co_await authorized<PrintAgentAPI::Heartbeat>([this](DeviceKey key) { return api_.heartbeat(std::move(key)); });
  } catch (const ServerError& error) {
    if (!mappedConnection(error)) {
      if (const auto* paired = status_.pairedValue()) setConnection(paired->storeName, AgentStatus::Connection::unreachable);
    }
    co_return;
  } catch (const KeyError&) {
    co_return;  // not paired, or the pairing changed: nothing changes
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    // Nothing changes, but a failure nobody expected is not kept quiet.
    logAgentLine("the heartbeat failed unexpectedly (" + describeError(std::current_exception()) +
                 ")");
    co_return;
  }
  const auto* paired = status_.pairedValue();
  if (!paired) co_return;
  if (answer->updateRequired) {
    setConnection(paired->storeName, AgentStatus::Connection::updateRequired);
  } else if (paired->connection == AgentStatus::Connection::updateRequired) {
    setConnection(paired->storeName, AgentStatus::Connection::connected);
  }
  co_await reportPrinters();
}

Task<void> Agent::reportPrinters() {
  if (!key_) co_return;
  const DeviceKey key = *key_;
  QueueReader reader = readQueues_;
  // A reader that fails is a list not obtained: the beat goes on without a report.
  std::optional<std::vector<CUPSQueue>> queues = co_await offload([reader]() -> std::optional<std::vector<CUPSQueue>> {
    try {
      return reader();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  if (!queues) co_return;
  std::vector<ReportedPrinter> printers = ReportedPrinter::report(*queues);
  if (lastReport_ && lastReport_->key == key && lastReport_->printers == printers) co_return;
  try {
    co_await authorized<void>([this, printers](DeviceKey k) { return api_.reportPrinters(printers, std::move(k)); });
    lastReport_ = LastReport{key, printers};
  } catch (const ServerError& error) {
    const auto* other = error.as<ServerError::Other>();
    if (other && (other->status == 400 || other->status == 413)) {
      logAgentLine("the server refused the printer list (" + std::to_string(other->status) + " " +
                   other->code.value_or("") + " " + other->message.value_or("") + ")");
      lastReport_ = LastReport{key, printers};
    }
  } catch (const KeyError&) {
    // Not paired any more, or the pairing changed: the next beat reports with the new state.
  } catch (...) {
    if (isCancellation(std::current_exception())) throw;
    logAgentLine("the printer list could not be sent (" +
                 describeError(std::current_exception()) + ")");
  }
}

// --- Pairing ---

Task<PrintAgentAPI::PairingCodeStore> Agent::store(std::string forPairingCode) {
  return store(shared_from_this(), std::move(forPairingCode));
}

Task<PrintAgentAPI::PairingCodeStore> Agent::store(std::shared_ptr<Agent> self, std::string forPairingCode) {
  co_return co_await api_.lookUpPairingCode(trimmed(forPairingCode));
}

std::optional<std::string> Agent::storeLeft(const PrintAgentAPI::PairingCodeStore& byPairingWith) const {
  const auto* paired = status_.pairedValue();
  if (!key_ || !paired) return std::nullopt;
  const std::string& name = paired->storeName;
  if (storeDomain_) {
    if (byPairingWith.storeDomain && textEqual(*byPairingWith.storeDomain, *storeDomain_)) return std::nullopt;
    return name;
  }
  if (byPairingWith.storeDomain) return name;
  if (textEqual(byPairingWith.storeName, name)) return std::nullopt;
  return name;
}

Task<void> Agent::pair(std::string code, std::string computerName, std::optional<std::string> storeDomain) {
  return pair(shared_from_this(), std::move(code), std::move(computerName), std::move(storeDomain));
}

Task<void> Agent::pair(std::shared_ptr<Agent> self, std::string code, std::string computerName,
                       std::optional<std::string> storeDomain) {
  // The stored pairing is the one this replaces: it must be known before the redeem.
  co_await untilLoaded();
  const std::string trimmedCode = trimmed(code);
  std::vector<Pairing> candidates;
  if (const auto* paired = status_.pairedValue(); key_ && paired)
    candidates.push_back(Pairing{*key_, paired->storeName, storeDomain_});
  if (previous_) candidates.push_back(*previous_);
  for (const Pairing& candidate : candidates) {
    try {
      co_await pairReplacing(trimmedCode, computerName, storeDomain, candidate);
      co_return;
    } catch (const ServerError& error) {
      // The server no longer knows this candidate's device: try the next one.
      if (!error.is<ServerError::DeviceRemoved>()) throw;
    }
  }
  co_await pairReplacing(trimmedCode, computerName, storeDomain, std::nullopt);
}

Task<void> Agent::pairReplacing(const std::string& code, const std::string& computerName,
                                const std::optional<std::string>& storeDomain, const std::optional<Pairing>& replacing) {
  std::optional<DeviceKey> replacingKey;
  if (replacing) replacingKey = replacing->key;
  Pairing answer = co_await api_.redeemPairingCode(code, computerName, replacingKey);
  // Saved before it is adopted: a failed save leaves the agent as it was.
  const PairingRecord record = PairingRecord::paired(answer.key, answer.storeName, storeDomain, replacing);
  const auto mine = ++savesIssued_;
  co_await storeCall([store = store_, record] { store->save(record); });
  key_ = answer.key;
  storeDomain_ = storeDomain;
  previous_ = replacing;
  ++pairingsMade_;
  loading_.cancel();  // the new pairing wins over a record still being loaded
  setConnection(answer.storeName, AgentStatus::Connection::connected);
  startHeartbeat();
  // A save issued while this one was under way (by the pairing it replaces) was written after it:
  // write the pairing that now holds once more.
  if (savesIssued_ != mine) co_await persist(record);
}

}  // namespace orvane
