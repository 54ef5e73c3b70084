#pragma once
// The pairing store of the tests, the harness and the bench: the record in memory, no keyring.
// Header-only on the core alone, for the programs that link nothing of the test rig.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "PrintAgentCore/PairingStore.hpp"

namespace orvane::test {

// Holds a store call in flight on its thread until the test lets it go.
class StoreHold {
 public:
  // In the store call. Gives up after a while, so that a call made on the test's own thread
  // fails the test instead of hanging it.
  void wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; })) timedOut_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  bool timedOut() const {
    std::lock_guard lock(mutex_);
    return timedOut_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool timedOut_ = false;
};

// The pairing record in memory; saves can be made to fail, loads to go unanswered, and either
// to be held in flight. Its calls come from the agent's store thread.
class MemoryPairingStore : public PairingStore {
 public:
  std::optional<PairingRecord> record;
  std::vector<PairingRecord> saves;
  bool failSaves = false;
  // The next `unansweredLoads` loads throw KeychainError(unansweredStatus).
  int unansweredLoads = 0;
  std::int32_t unansweredStatus = KeychainError::locked;
  std::atomic<int> loads{0};
  std::shared_ptr<StoreHold> holdLoad, holdSave;

  std::optional<PairingRecord> load() override {
    loads.fetch_add(1);
    if (holdLoad) std::exchange(holdLoad, nullptr)->wait();
    if (unansweredLoads > 0) {
      --unansweredLoads;
      throw KeychainError(unansweredStatus);
    }
    return record;
  }
  void save(const PairingRecord& r) override {
    if (holdSave) std::exchange(holdSave, nullptr)->wait();
    if (failSaves) throw KeychainError(KeychainError::noProvider);
    saves.push_back(r);
    record = r;
  }
};

// A store that starts paired with this device key.
inline std::shared_ptr<MemoryPairingStore> pairedStore(const std::string& deviceKey) {
  auto store = std::make_shared<MemoryPairingStore>();
  store->record = PairingRecord::paired(DeviceKey(deviceKey), "Store", std::nullopt, std::nullopt);
  return store;
}

}  // namespace orvane::test
