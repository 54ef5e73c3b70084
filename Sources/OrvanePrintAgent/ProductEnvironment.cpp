// The product's collaborators of the application object.
#include "OrvanePrintAgent/AppDelegate.hpp"
#include "OrvanePrintAgent/ComputerName.hpp"
#include "OrvanePrintAgent/CrashReporting.hpp"
#include "OrvanePrintAgent/LoginItem.hpp"
#include "OrvanePrintAgent/PairingPrompt.hpp"
#include "OrvanePrintAgent/SupportPrompt.hpp"
#include "OrvanePrintAgent/Updates.hpp"
#include "PrintAgentCore/API/CurlTransport.hpp"
#include "PrintAgentCore/CUPS/CUPSPrintSystem.hpp"
#include "PrintAgentCore/CUPS/CUPSPrinters.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/KeychainPairingStore.hpp"

namespace orvane {
namespace {

// Lets the application object see the updater as an UpdateCheck. It owns the Updates object, so
// the updater lives exactly as long as this adapter, and canCheckForUpdates asks the updater on
// each call instead of keeping a copy of the answer.
class UpdatesMenu final : public UpdateCheck {
 public:
  explicit UpdatesMenu(std::unique_ptr<Updates> updates) : updates_(std::move(updates)) {}
  bool canCheckForUpdates() const override { return updates_->controller().updater().canCheckForUpdates(); }
  void checkForUpdates() override { updates_->checkForUpdates(); }

 private:
  std::unique_ptr<Updates> updates_;
};

}  // namespace

// Fills the environment mostly with callbacks, so stores, print systems and login items are made
// when they are asked for, not here. The callbacks outlive this call and therefore capture
// identity, executor and quit by value; a reference to a parameter would dangle.
AppEnvironment AppEnvironment::product(asio::any_io_executor executor, std::function<void()> quit, AppIdentity identity) {
  AppEnvironment env;
  env.bundle = &Bundle::main();
  env.identity = identity;
  env.transport = curlTransport();
  env.pairingStore = [](const std::string& service) { return std::make_shared<KeychainPairingStore>(service); };
  env.pairingScreens = std::make_shared<PairingPrompt::Screens>();
  env.supportPrompt = std::make_shared<SupportDialogs>();
  env.printSystem = [] { return std::make_shared<CUPSPrintSystem>(); };
  env.queues = [] { return CUPSPrinters::installedQueues(); };
  env.computerName = [] { return orvane::computerName(); };
  env.startCrashReporting = [identity](Flavor flavor, const Transport& session) {
    // Crash reports are a help, never a reason not to print.
    try {
      // Only exceptions derived from std::exception are absorbed here; another type would reach
      // the caller.
      CrashReporting::start(flavor, session, identity);
    } catch (const std::exception& error) {
      logAgentLine(std::string("crash reporting did not start: ") + error.what());
    }
  };
  env.flushWhenConnected = [](const AgentStatus& status) { CrashReporting::flushWhenConnected(status); };
  // Builds the login item again for each question, so a change made outside the program shows in
  // the next answer.
  env.loginItemEnabled = [identity] { return LoginItem::mainApp(identity).status() == LoginItemService::Status::enabled; };
  env.setLoginItem = [identity](bool on) { return LoginItem::set(identity, on); };
  env.applyLoginItemDefault = [identity] { LoginItem::applyDefaultAfterPairing(identity); };
  // Gives null in two cases: forBundle had no updater to offer, which is not logged here, or it
  // threw, which is. Callers have to check the pointer before using it.
  env.makeUpdates = [executor, quit, identity](std::shared_ptr<JobRunner> runner) -> std::unique_ptr<UpdateCheck> {
    try {
      auto updates = Updates::forBundle(Bundle::main(), identity, std::move(runner), executor, quit);
      if (!updates) return nullptr;
      return std::make_unique<UpdatesMenu>(std::move(updates));
    } catch (const std::exception& error) {
      logAgentLine(std::string("the updater did not start: ") + error.what());
      return nullptr;
    }
  };
  // Has to stay below makeUpdates, whose lambda copies quit: moved from earlier, that copy could
  // be empty and the updater could no longer end the program.
  env.quit = std::move(quit);
  return env;
}

}  // namespace orvane
