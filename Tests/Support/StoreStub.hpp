#pragma once
// A store server for the print-agent API: offers jobs by long poll, serves their PDF, records
// claims, results, printer conditions and support logs, and pairs one code. Plain HTTP on
// 127.0.0.1 for the core's tests and the bench; HTTPS on an address and port of the caller's
// for the installed program, which only knows its development host.
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "PrintAgentCore/Foundation/JSON.hpp"
#include "Support/TestServer.hpp"

namespace orvane::test {

class StoreStub {
 public:
  struct Claim {
    std::string job, nonce;
  };
  // Where the HTTPS store listens, and the certificate it shows there.
  struct Listener {
    std::string address;
    int port;
    std::filesystem::path certificate, key;
  };
  // How long a poll is held open when there is nothing to offer.
  std::chrono::milliseconds hold{300};

  StoreStub() { start(std::nullopt); }
  explicit StoreStub(const Listener& listener) : http_(listener.certificate, listener.key) { start(listener); }
  ~StoreStub() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    http_.stop();
  }

  std::string baseURL() const { return http_.baseURL(); }

  // The device key that keyed calls must carry; until one is set, any key (or none) will do.
  void acceptKey(std::string key) {
    std::lock_guard lock(mutex_);
    acceptedKey_ = std::move(key);
  }
  // The pairing code that the look-up knows (any other is invalid) and the key its redeem gives.
  void acceptPairing(std::string code, std::string key) {
    std::lock_guard lock(mutex_);
    pairingCode_ = std::move(code);
    pairingKey_ = std::move(key);
  }
  void holdPollsFor(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    hold = duration;
  }
  // What the update feed (/updates/feed) and its archive (/updates/archive) answer; 404 before.
  void publishUpdate(std::string feed, std::string archive) {
    std::lock_guard lock(mutex_);
    updateFeed_ = std::move(feed);
    updateArchive_ = std::move(archive);
  }
  // The store's name, as the look-up and the redeem give it.
  void nameStore(std::string name) {
    std::lock_guard lock(mutex_);
    storeName_ = std::move(name);
  }
  void setPDF(std::string bytes) {
    std::lock_guard lock(mutex_);
    pdf_ = std::move(bytes);
  }
  // Offers these jobs in the answer of the next poll, all at once.
  void offer(const std::vector<std::string>& ids, const std::string& queue,
             const std::string& printerName = "Test Label Printer") {
    std::lock_guard lock(mutex_);
    for (auto& id : ids)
      offers_.push_back(JSON{{"id", id}, {"printer", {{"queue", queue}, {"name", printerName}}}, {"paper", nullptr}});
    changed_.notify_all();
  }

  // Every call, as "poll", "claim", "pdf", "result", "condition", "heartbeat", "printers",
  // "lookup", "redeem", "support-log", "update-feed" or "update-archive", in the order they came.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& call) const {
    auto all = seen();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), call));
  }

  // The claims made so far lapse, as the server lets the claims of a process that went away
  // lapse: the next claim of each job is granted again.
  void lapseClaims() {
    std::lock_guard lock(mutex_);
    lapsed_ += claims_.size();
  }

  std::vector<Claim> claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
  }
  std::vector<JSON> results(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = results_.find(id);
    return it == results_.end() ? std::vector<JSON>{} : it->second;
  }
  // Every job's results, in the order they came.
  std::vector<JSON> results() const {
    std::lock_guard lock(mutex_);
    return allResults_;
  }
  // How many times the job's PDF was asked for.
  int downloads(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(id);
    return it == downloads_.end() ? 0 : it->second;
  }
  std::size_t resultCount() const {
    std::lock_guard lock(mutex_);
    return allResults_.size();
  }
  std::vector<JSON> conditions(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = conditions_.find(id);
    return it == conditions_.end() ? std::vector<JSON>{} : it->second;
  }
  std::vector<JSON> supportLogs() const {
    std::lock_guard lock(mutex_);
    return supportLogs_;
  }
  // The computer name of the last redeem.
  std::string redeemedBy() const {
    std::lock_guard lock(mutex_);
    return computerName_;
  }
  // When the last poll was answered (the offers' hand-out time for the benchmark).
  std::chrono::steady_clock::time_point offeredAt() const {
    std::lock_guard lock(mutex_);
    return offeredAt_;
  }

 private:
  static void json(httplib::Response& res, const JSON& body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  // Notes the call; false (after answering 401) when it lacks the accepted key.
  bool keyed(const std::string& call, const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(call);
      if (acceptedKey_.empty() || req.get_header_value("authorization") == "Bearer " + acceptedKey_) return true;
    }
    json(res, {{"ok", false}, {"error", "device_not_found"}}, 401);
    return false;
  }
  void note(const std::string& call) {
    std::lock_guard lock(mutex_);
    seen_.push_back(call);
  }

  void start(const std::optional<Listener>& listener) {
    auto& s = http_.server();
    s.Get("/api/print-agent/jobs", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyed("poll", req, res)) return;
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, hold, [this] { return stopping_ || !offers_.empty(); });
      JSON jobs = JSON::array();
      for (auto& o : offers_) jobs.push_back(o);
      if (!offers_.empty()) offeredAt_ = std::chrono::steady_clock::now();
      offers_.clear();
      lock.unlock();
      json(res, {{"jobs", jobs}});
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/claim)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyed("claim", req, res)) return;
      std::lock_guard lock(mutex_);
      const std::string id = req.matches[1];
      bool already = false;
      for (std::size_t i = lapsed_; i < claims_.size(); ++i) already = already || claims_[i].job == id;
      claims_.push_back({id, JSON::parse(req.body).value("claimNonce", "")});
      json(res, {{"alreadyClaimed", already}});
    });
    s.Get(R"(/api/print-agent/jobs/([^/]+)/pdf)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyed("pdf", req, res)) return;
      std::lock_guard lock(mutex_);
      ++downloads_[req.matches[1]];
      res.set_content(pdf_, "application/pdf");
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/result)", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyed("result", req, res)) return;
      std::lock_guard lock(mutex_);
      results_[req.matches[1]].push_back(JSON::parse(req.body));
      allResults_.push_back(JSON::parse(req.body));
      changed_.notify_all();
      json(res, {{"ok", true}});
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/printer-condition)",
           [this](const httplib::Request& req, httplib::Response& res) {
             if (!keyed("condition", req, res)) return;
             std::lock_guard lock(mutex_);
             conditions_[req.matches[1]].push_back(JSON::parse(req.body)["condition"]);
             json(res, {{"ok", true}});
           });
    s.Post("/api/print-agent/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      if (keyed("heartbeat", req, res)) json(res, {{"updateRequired", false}});
    });
    s.Put("/api/print-agent/printers", [this](const httplib::Request& req, httplib::Response& res) {
      if (keyed("printers", req, res)) json(res, {{"ok", true}});
    });
    s.Post("/api/print-agent/support-logs", [this](const httplib::Request& req, httplib::Response& res) {
      if (!keyed("support-log", req, res)) return;
      {
        std::lock_guard lock(mutex_);
        supportLogs_.push_back(JSON::parse(req.body));
      }
      json(res, {{"reference", "SL-4711"}}, 201);
    });
    for (auto [path, call, content] : {std::tuple{"/updates/feed", "update-feed", &updateFeed_},
                                       std::tuple{"/updates/archive", "update-archive", &updateArchive_}}) {
      s.Get(path, [this, call, content](const httplib::Request&, httplib::Response& res) {
        note(call);
        std::lock_guard lock(mutex_);
        if (content->empty()) {
          res.status = 404;
          return;
        }
        res.set_content(*content, "application/octet-stream");
      });
    }
    s.Post("/api/print-agent/pairing/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      note("lookup");
      std::string code = JSON::parse(req.body).value("code", "");
      std::lock_guard lock(mutex_);
      if (pairingCode_.empty() || code != pairingCode_)
        return json(res, {{"ok", false}, {"error", "pairing_code_invalid"}}, 404);
      json(res, {{"storeName", storeName_}, {"storeDomain", "corner.example"}});
    });
    s.Post("/api/print-agent/pairing/redeem", [this](const httplib::Request& req, httplib::Response& res) {
      note("redeem");
      std::lock_guard lock(mutex_);
      computerName_ = JSON::parse(req.body).value("computerName", "");
      json(res, {{"key", pairingKey_}, {"storeName", storeName_}, {"storeDomain", "corner.example"}});
    });
    // A burst of claims and downloads connects all at once. cpp-httplib listens with a backlog
    // of 5, and connections beyond it wait for SYN retransmits; it also closes a kept-alive
    // connection after 5 requests.
    s.set_keep_alive_max_count(100000);
    // Idle connections stay open past the 30-second heartbeat, as a production front end keeps
    // them; cpp-httplib would close one after 5 s, and every beat would then pay for a new TLS
    // connection that the agent does not make with its store.
    s.set_keep_alive_timeout(120);
    s.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listener_ = sock;
    });
    if (listener)
      http_.start(listener->address, listener->port);
    else
      http_.start();
    if (::listen(listener_, SOMAXCONN) != 0) throw std::runtime_error("the store stub could not widen its backlog");
  }

  TestServer http_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<JSON> offers_;
  std::string pdf_;
  std::string acceptedKey_;
  std::string pairingCode_, pairingKey_;
  std::string storeName_ = "Corner Shop";
  std::string updateFeed_, updateArchive_;
  std::string computerName_;
  std::vector<std::string> seen_;
  std::vector<Claim> claims_;
  std::size_t lapsed_ = 0;  // claims before this index have lapsed
  std::map<std::string, std::vector<JSON>> results_;
  std::vector<JSON> allResults_;
  std::map<std::string, std::vector<JSON>> conditions_;
  std::vector<JSON> supportLogs_;
  std::map<std::string, int> downloads_;
  std::chrono::steady_clock::time_point offeredAt_{};
};

}  // namespace orvane::test
