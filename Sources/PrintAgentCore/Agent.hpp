#pragma once
// The agent: the device key, the pairing state and its status, the heartbeat, and the gate that
// every keyed server call goes through. A main-thread object: touch it only on its executor.
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/AgentStatus.hpp"
#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/Foundation/Tasks.hpp"
#include "PrintAgentCore/PairingStore.hpp"
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"

namespace orvane {

// Spacing of the loads tried again while the pairing store does not answer (a keyring not up or
// not unlocked yet at a desktop login): `first`, doubling up to `cap`.
struct PairingLoadRetry {
  MonotonicClock::Duration first = std::chrono::seconds(2);
  MonotonicClock::Duration cap = std::chrono::seconds(15);
};

class Agent final : public std::enable_shared_from_this<Agent> {
 public:
  // Thrown by authorized(): no pairing, or the pairing changed while the call was under way.
  struct KeyError : std::exception {
    enum class Kind { notPaired, pairingChanged };
    explicit KeyError(Kind kind) : kind(kind) {}
    static KeyError notPaired() { return KeyError(Kind::notPaired); }
    static KeyError pairingChanged() { return KeyError(Kind::pairingChanged); }
    const char* what() const noexcept override {
      return kind == Kind::notPaired ? "notPaired" : "pairingChanged";
    }
    friend bool operator==(const KeyError& a, const KeyError& b) { return a.kind == b.kind; }
    Kind kind;
  };

  // Called with a value of its own: the status at the moment this observer is called.
  using Observer = std::function<void(const AgentStatus&)>;
  // Blocking; run off the main thread. Nothing when CUPS is out of reach.
  using QueueReader = std::function<std::optional<std::vector<CUPSQueue>>()>;

  struct LastReport {
    DeviceKey key;
    std::vector<ReportedPrinter> printers;
  };

  using LoadRetry = PairingLoadRetry;

  // `queues` defaults to CUPSPrinters::installedQueues. Neither reads the store nor tells anyone.
  static std::shared_ptr<Agent> create(asio::any_io_executor executor, PrintAgentAPI api,
                                       std::shared_ptr<PairingStore> store,
                                       MonotonicClock::Duration heartbeatInterval, QueueReader queues = {},
                                       MonotonicClock& clock = MonotonicClock::system(), LoadRetry loadRetry = {});
  ~Agent();

  const AgentStatus& status() const { return status_; }
  void observeStatus(Observer observer);
  // Starts loading the pairing record off the executor; once the store has answered, the status
  // is set from it and, when paired, the heartbeat starts. A store that does not answer is asked
  // again on the LoadRetry spacing until it does; a pairing made meanwhile wins over the record.
  void start();
  // The load of start() has not settled yet. Keyed calls made meanwhile wait for it: a pairing
  // that could not be read yet is not "not paired".
  bool isLoading() const { return loading_.isRunning(); }
  // Returns once no load of start() is under way (at once when none is). A pairing waits for it
  // so that it knows the pairing it replaces.
  Task<void> untilLoaded();

  // Runs `call` with the current key and maps its outcome onto the connection state. Throws
  // KeyError, the call's ServerError, or any other error of the call unchanged. While the
  // pairing record is loading, waits for it first.
  template <class R>
  Task<R> authorized(std::function<Task<R>(DeviceKey)> call);

  // A job poll was answered: ends the Osprel-inactive state.
  void dispatchAnswered();

  // One heartbeat and, after a successful one, the printer report. Never throws but Cancelled.
  Task<void> refresh();

  // Pairing.
  Task<PrintAgentAPI::PairingCodeStore> store(std::string forPairingCode);
  std::optional<std::string> storeLeft(const PrintAgentAPI::PairingCodeStore& byPairingWith) const;
  Task<void> pair(std::string code, std::string computerName, std::optional<std::string> storeDomain);

  // Read access for the application and tests.
  const PrintAgentAPI& api() const { return api_; }
  const std::optional<DeviceKey>& key() const { return key_; }
  const std::optional<std::string>& storeDomain() const { return storeDomain_; }
  const std::optional<Pairing>& previous() const { return previous_; }
  const std::optional<LastReport>& lastReport() const { return lastReport_; }
  bool heartbeatRunning() const { return heartbeat_.isRunning(); }
  const asio::any_io_executor& executor() const { return executor_; }

 private:
  Agent(asio::any_io_executor executor, PrintAgentAPI api, std::shared_ptr<PairingStore> store,
        MonotonicClock::Duration heartbeatInterval, QueueReader queues, MonotonicClock& clock, LoadRetry loadRetry);

  struct Snapshot {
    DeviceKey key;
    std::string storeName;
    std::optional<std::string> storeDomain;
  };
  // The coroutines behind the public ones hold the agent from the moment the task is made.
  template <class R>
  Task<R> authorized(std::shared_ptr<Agent> self, std::function<Task<R>(DeviceKey)> call);
  Task<void> refresh(std::shared_ptr<Agent> self);
  Task<PrintAgentAPI::PairingCodeStore> store(std::shared_ptr<Agent> self, std::string forPairingCode);
  Task<void> pair(std::shared_ptr<Agent> self, std::string code, std::string computerName,
                  std::optional<std::string> storeDomain);

  Snapshot takeSnapshot() const;                                  // throws notPaired
  Task<void> callSucceeded(Snapshot snapshot);                    // throws pairingChanged
  Task<void> callFailed(Snapshot snapshot, ServerError error);    // always throws

  void setStatus(AgentStatus status);
  void setConnection(const std::string& storeName, AgentStatus::Connection connection);
  Task<void> forget(std::string because);
  Task<void> fallBack(Pairing to);
  void settle(const std::optional<PairingRecord>& record);
  void loadEnded();
  static Task<void> loadRecord(std::weak_ptr<Agent> weak, LoadRetry retry, MonotonicClock& clock);
  // Runs a store operation off the executor, after every one issued before it.
  template <class F>
  auto storeCall(F fn) {
    return offload(storeStrand_, std::move(fn));
  }
  // Saves a record whose failure the agent lives with; the failure is logged.
  Task<void> persist(PairingRecord record);
  void startHeartbeat();
  void stopHeartbeat();
  Task<void> reportPrinters();
  Task<void> pairReplacing(const std::string& code, const std::string& computerName,
                           const std::optional<std::string>& storeDomain, const std::optional<Pairing>& replacing);

  asio::any_io_executor executor_;
  AgentStatus status_;
  std::vector<Observer> observers_;
  PrintAgentAPI api_;
  std::shared_ptr<PairingStore> store_;
  QueueReader readQueues_;
  std::optional<LastReport> lastReport_;
  MonotonicClock::Duration heartbeatInterval_;
  std::optional<DeviceKey> key_;
  std::optional<std::string> storeDomain_;
  std::optional<Pairing> previous_;
  TaskHandle heartbeat_;
  MonotonicClock& clock_;
  LoadRetry loadRetry_;
  TaskHandle loading_;
  // Parked at the end of time; cancelled (waking every waiter) whenever a load ends.
  std::shared_ptr<asio::steady_timer> loadEnd_;
  asio::strand<asio::thread_pool::executor_type> storeStrand_;
  // Counts the saves issued and the pairings adopted, to tell what happened while one was away.
  std::uint64_t savesIssued_ = 0;
  std::uint64_t pairingsMade_ = 0;
};

template <class R>
Task<R> Agent::authorized(std::function<Task<R>(DeviceKey)> call) {
  return authorized(shared_from_this(), std::move(call));
}

template <class R>
Task<R> Agent::authorized(std::shared_ptr<Agent> self, std::function<Task<R>(DeviceKey)> call) {
  co_await untilLoaded();
  const Snapshot snapshot = takeSnapshot();
  std::optional<ServerError> failure;  // awaited outside the handler, which cannot suspend
  if constexpr (std::is_void_v<R>) {
    try {
      co_await call(snapshot.key);
    } catch (const ServerError& error) {
      failure = error;
    }
    if (failure) co_await callFailed(snapshot, std::move(*failure));
    co_await callSucceeded(snapshot);
  } else {
    std::optional<R> result;
    try {
      result.emplace(co_await call(snapshot.key));
    } catch (const ServerError& error) {
      failure = error;
    }
    if (failure) co_await callFailed(snapshot, std::move(*failure));
    co_await callSucceeded(snapshot);
    co_return std::move(*result);
  }
}

}  // namespace orvane
