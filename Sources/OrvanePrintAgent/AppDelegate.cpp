/*
 * Ties the agent, the menus, the job runner and the pairing and support-log tasks into one
 * application object. The API client, agent, journal and support sender are made on first use and
 * then shared, so the menu and the tasks see the same state. Launching builds the rest in a fixed
 * order and registers its observers before the agent starts. Pairing requests from the menu or a
 * link first pass pairingRequests_, and the pairing task reports back to it when done. Callbacks
 * that may outlive the object hold a QPointer and test it.
 */
#include "OrvanePrintAgent/AppDelegate.hpp"

#include <QMenu>

#include "OrvanePrintAgent/StatusItem.hpp"
#include "OrvanePrintAgent/StatusMenu.hpp"
#include "PrintAgentCore/CUPS/PrintSystem.hpp"
#include "PrintAgentCore/CrashReports/CrashReportTunnel.hpp"
#include "PrintAgentCore/Foundation/Log.hpp"
#include "PrintAgentCore/Jobs/JobJournal.hpp"
#include "PrintAgentCore/Jobs/JobRunner.hpp"
#include "PrintAgentCore/PairingFlow.hpp"
#include "PrintAgentCore/Support/PrintLog.hpp"
#include "PrintAgentCore/Support/SupportLog.hpp"

namespace orvane {
namespace {

constexpr auto kHeartbeatInterval = std::chrono::seconds(30);
constexpr auto kQuietPeriod = std::chrono::seconds(5);

// Lets the caller store a task's handle before the task runs.
Task<void> yieldFirst() {
  // post queues the rest of the coroutine even when already on this executor, so it does not
  // continue inline.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

JobRunner::Timing runnerTiming() {
  JobRunner::Timing timing;
  timing.checkInterval = std::chrono::seconds(2);
  timing.startDeadline = 600;
  timing.retryDelay = std::chrono::seconds(5);
  timing.repeatOfferDelay = std::chrono::seconds(2);
  timing.pollReplacedDelay = std::chrono::seconds(5);
  timing.refusedDelay = std::chrono::seconds(60);
  timing.serverWindow = 2100;
  timing.conditionSettle = 5;
  timing.offlineConditionSettle = 15;
  return timing;
}

}  // namespace

// env_ must be declared before flavor_ and pairingRequests_ in the class, since both read
// env_.bundle and members are initialised in declaration order, whatever the order here.
AppDelegate::AppDelegate(asio::any_io_executor executor, AppEnvironment environment)
    : executor_(std::move(executor)),
      env_(std::move(environment)),
      flavor_(flavorFromBundle(*env_.bundle)),
      pairingRequests_(env_.bundle->pairingLinkScheme(), kQuietPeriod) {}

AppDelegate::~AppDelegate() = default;

const PrintAgentAPI& AppDelegate::api() {
  if (!api_) {
    api_.emplace(std::string(apiBaseURL(flavor_)), env_.identity.version, env_.transport);
  }
  return *api_;
}

const std::shared_ptr<Agent>& AppDelegate::agent() {
  if (!agent_) {
    agent_ = Agent::create(executor_, api(), env_.pairingStore(env_.identity.bundleIdentifier), kHeartbeatInterval,
                           env_.queues, *env_.clock);
  }
  return agent_;
}

const std::shared_ptr<JobJournal>& AppDelegate::journal() {
  if (!journal_) journal_ = std::make_shared<JobJournal>(env_.identity.supportFolder / "jobs.json", env_.now);
  return journal_;
}

// Kept between sends: supportTask asks it for a pending submission, and the menu for its title and
// sending state.
const std::shared_ptr<SupportLogSender>& AppDelegate::supportSender() {
  if (!supportSender_) supportSender_ = SupportLogSender::create(agent(), api());
  return supportSender_;
}

void AppDelegate::applicationDidFinishLaunching() {
  // A second pass would add another set of observers and another job runner.
  if (launched_) return;
  launched_ = true;

  // Each step below needs the ones before it. First the agent, the crash relay's session over
  // it, the crash client on that session, and the client's flush once the agent connects.
  auto theAgent = agent();
  const Transport& session = CrashReports::session(theAgent, api(), env_.now);
  if (env_.startCrashReporting) env_.startCrashReporting(flavor_, session);
  if (env_.flushWhenConnected) theAgent->observeStatus(env_.flushWhenConnected);

  // The menu, rebuilt each time it opens, and the status item with its " DEV" badge.
  menu_ = std::make_unique<QMenu>();
  popupMenu_ = std::make_unique<QMenu>();
  // `menu` is captured by value, so each connection fills its own menu; `this` as the context
  // object ends the connection with the delegate.
  for (QMenu* menu : {menu_.get(), popupMenu_.get()})
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { menuNeedsUpdate(*menu); });
  statusItem_ = std::make_unique<StatusItem>(menu_.get(), popupMenu_.get(), QString::fromStdString(env_.identity.appName),
                                             badge(flavor_).has_value());

  // The icon shows the status now and follows it.
  QPointer<AppDelegate> self(this);
  theAgent->observeStatus([self](const AgentStatus& status) {
    if (self) self->showIcon(status);
  });
  showIcon(theAgent->status());

  // The pairing record is loaded, and the heartbeat starts when paired.
  theAgent->start();

  // The job runner, in its spool folder, and the task that runs it.
  std::error_code ignored;
  // With the error_code overload a folder that cannot be made does not throw, and launching goes
  // on.
  std::filesystem::create_directories(env_.identity.supportFolder, ignored);
  auto runner = JobRunner::create(theAgent, api(), env_.printSystem(), journal(), env_.identity.supportFolder / "spool",
                                  runnerTiming(), env_.now, *env_.clock);
  // The runner is a parameter, not a capture: the closure is a temporary that dies after this
  // statement, while parameters live in the coroutine's frame and keep the runner alive as long as
  // the task.
  jobs_ = spawnTask(executor_, [](std::shared_ptr<JobRunner> runner) -> Task<void> {
    co_await yieldFirst();
    co_await runner->run();
  }(runner));

  // The self-updater, only in builds that update themselves.
  if (env_.bundle->updatesItself() && env_.makeUpdates) updates_ = env_.makeUpdates(runner);

  // Launching is over: a pairing link that arrived meanwhile is let through.
  if (auto link = pairingRequests_.finishLaunching()) startPairing(link->code());
}

void AppDelegate::pair() {
  if (!pairingRequests_.menu()) return;
  startPairing(std::nullopt);
}

void AppDelegate::open(const std::vector<std::string>& urls) {
  // Only the count is logged, since a link can carry a pairing code.
  logAgentLine("the desktop handed over " + std::to_string(urls.size()) + " link(s)");
  for (const auto& url : urls) {
    if (auto link = pairingRequests_.receive(url, env_.clock->now())) startPairing(link->code());
  }
}

void AppDelegate::startPairing(std::optional<std::string> linkCode) {
  spawnTask(executor_, pairingTask(std::move(linkCode)));
}

// The delegate may be destroyed during either co_await, so self is tested after each before a
// member is touched. Exceptions from flow.run are swallowed so that a failed pairing still reaches
// finished().
Task<void> AppDelegate::pairingTask(std::optional<std::string> linkCode) {
  QPointer<AppDelegate> self(this);
  co_await yieldFirst();
  if (!self) co_return;
  bool paired = false;
  try {
    auto theAgent = agent();
    std::string name = env_.computerName ? env_.computerName() : std::string("Computer");
    PairingFlow flow{theAgent, env_.pairingScreens, std::move(name)};
    paired = co_await flow.run(linkCode);
  } catch (...) {
    // The flow shows its own failures; what reaches here is cancellation or a fault.
    if (!isCancellation(std::current_exception())) logAgentLine("the pairing task failed");
  }
  if (!self) co_return;
  if (paired && env_.applyLoginItemDefault) env_.applyLoginItemDefault();
  // Every pairing the gate let through reopens it exactly once.
  pairingRequests_.finished(env_.clock->now());
}

// supportSend_ doubles as the busy flag: a second request while a task runs is dropped, and
// completion clears it. supportTask yields first because a completion that ran before this
// assignment would leave a finished handle behind and block later sends.
void AppDelegate::sendLog() {
  if (supportSend_) return;
  QPointer<AppDelegate> self(this);
  supportSend_ = spawnTask(executor_, supportTask(), [self](std::exception_ptr error) {
    if (error && !isCancellation(error)) logAgentLine("the support-log task failed");
    if (self) self->supportSend_ = TaskHandle{};
  });
}

Task<void> AppDelegate::supportTask() {
  QPointer<AppDelegate> self(this);
  co_await yieldFirst();
  if (!self) co_return;
  auto sender = supportSender();
  const std::string appVersion = api().appVersion();
  auto theJournal = journal();
  auto prompt = env_.supportPrompt;

  // A submission left pending in the sender goes out again without a new question for a note.
  std::optional<SupportLogSubmission> submission = sender->pending();
  if (!submission) {
    std::optional<std::string> note = co_await prompt->askForNote();
    // No value ends the task with nothing sent; an empty note still counts as a note.
    if (!note) co_return;
    submission.emplace(co_await sender->snapshot(std::move(note), appVersion, theJournal->printLog(env_.now()),
                                                 env_.queues));
  }
  // The same submission is sent again each time the prompt answers true, and false ends the task.
  for (;;) {
    SupportLogOutcome outcome = co_await sender->send(*submission);
    if (!co_await prompt->show(std::move(outcome))) break;
  }
}

void AppDelegate::toggleLoginItem() {
  if (!env_.setLoginItem) return;
  // A missing loginItemEnabled counts as off, so the toggle then switches the item on.
  const bool enabled = env_.loginItemEnabled && env_.loginItemEnabled();
  env_.setLoginItem(!enabled);
}

void AppDelegate::showIcon(const AgentStatus& status) {
  if (statusItem_) statusItem_->show(status);
}

void AppDelegate::menuNeedsUpdate() {
  if (menu_) menuNeedsUpdate(*menu_);
}

void AppDelegate::menuNeedsUpdate(QMenu& menu) {
  auto theAgent = agent();
  StatusMenuState state;
  state.status = theAgent->status();
  state.heading = env_.bundle->menuHeading();
  state.printLog = journal()->printLog(env_.now());
  state.appName = env_.identity.appName;
  // When unpaired, these fields keep their defaults and no support sender is created here.
  if (state.status.isPaired()) {
    auto sender = supportSender();
    state.supportTitle = sender->menuTitle();
    state.supportSending = sender->isSending();
    state.openAtLogin = env_.loginItemEnabled && env_.loginItemEnabled();
  }
  if (updates_) state.canCheckForUpdates = updates_->canCheckForUpdates();

  QPointer<AppDelegate> self(this);
  StatusMenuActions actions;
  actions.pair = [self] {
    if (self) self->pair();
  };
  actions.sendLog = [self] {
    if (self) self->sendLog();
  };
  actions.toggleLoginItem = [self] {
    if (self) self->toggleLoginItem();
  };
  // Without an updater this action is left unset. updates_ is tested again inside it, because the
  // click comes later than this fill.
  if (updates_) {
    actions.checkForUpdates = [self] {
      if (self && self->updates_) self->updates_->checkForUpdates();
    };
  }
  actions.quit = env_.quit;
  fillStatusMenu(menu, state, actions);
}

}  // namespace orvane
