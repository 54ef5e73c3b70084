#pragma once
// The agent: the device key, the pairing state and its status, the heartbeat, and the gate that
// every keyed server call goes through. A main-thread object: touch it only on its executor.
#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrintAgentCore/AgentStatus.hpp"
#include "PrintAgentCore/API/PrintAgentAPI.hpp"
#include "PrintAgentCore/CUPS/CUPSQueue.hpp"
#include "PrintAgentCore/PairingStore.hpp"
#include "PrintAgentCore/Printers/ReportedPrinter.hpp"
#include "PrintAgentCore/Tasks.hpp"

namespace orvane {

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

  using Observer = std::function<void(const AgentStatus&)>;
  // Blocking; run off the main thread. Nothing when CUPS is out of reach.
  using QueueReader = std::function<std::optional<std::vector<CUPSQueue>>()>;

  struct LastReport {
    DeviceKey key;
    std::vector<ReportedPrinter> printers;
  };

  // `queues` defaults to CUPSPrinters::installedQueues. Neither reads the store nor tells anyone.
  static std::shared_ptr<Agent> create(asio::any_io_executor executor, PrintAgentAPI api,
                                       std::shared_ptr<PairingStore> store,
                                       MonotonicClock::Duration heartbeatInterval, QueueReader queues = {},
                                       MonotonicClock& clock = MonotonicClock::system());
  ~Agent();

  const AgentStatus& status() const { return status_; }
  void observeStatus(Observer observer);
  // Loads the pairing record and, when paired, starts the heartbeat.
  void start();

  // Runs `call` with the current key and maps its outcome onto the connection state. Throws
  // KeyError, the call's ServerError, or any other error of the call unchanged.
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
        MonotonicClock::Duration heartbeatInterval, QueueReader queues, MonotonicClock& clock);

  struct Snapshot {
    DeviceKey key;
    std::string storeName;
    std::optional<std::string> storeDomain;
  };
  Snapshot takeSnapshot() const;                                  // throws notPaired
  void callSucceeded(const Snapshot& snapshot);                   // throws pairingChanged
  [[noreturn]] void callFailed(const Snapshot& snapshot, const ServerError& error);

  void setStatus(AgentStatus status);
  void setConnection(const std::string& storeName, AgentStatus::Connection connection);
  void forget(const std::string& because);
  void fallBack(const Pairing& to);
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
};

template <class R>
Task<R> Agent::authorized(std::function<Task<R>(DeviceKey)> call) {
  auto self = shared_from_this();  // the agent outlives the call
  const Snapshot snapshot = takeSnapshot();
  if constexpr (std::is_void_v<R>) {
    try {
      co_await call(snapshot.key);
    } catch (const ServerError& error) {
      callFailed(snapshot, error);
    }
    callSucceeded(snapshot);
  } else {
    std::optional<R> result;
    try {
      result.emplace(co_await call(snapshot.key));
    } catch (const ServerError& error) {
      callFailed(snapshot, error);
    }
    callSucceeded(snapshot);
    co_return std::move(*result);
  }
}

}  // namespace orvane
