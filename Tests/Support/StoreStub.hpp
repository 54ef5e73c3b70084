#pragma once
// A store server on 127.0.0.1 for the print-agent API: offers jobs by long poll, serves their
// PDF and records claims, results and printer conditions.
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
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
  // How long a poll is held open when there is nothing to offer.
  std::chrono::milliseconds hold{300};

  StoreStub() {
    auto& s = http_.server();
    s.Get("/api/print-agent/jobs", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, hold, [this] { return stopping_ || !offers_.empty(); });
      JSON jobs = JSON::array();
      for (auto& o : offers_) jobs.push_back(o);
      if (!offers_.empty()) offeredAt_ = std::chrono::steady_clock::now();
      offers_.clear();
      res.set_content(JSON{{"jobs", jobs}}.dump(), "application/json");
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/claim)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const std::string id = req.matches[1];
      bool already = false;
      for (std::size_t i = lapsed_; i < claims_.size(); ++i) already = already || claims_[i].job == id;
      claims_.push_back({id, JSON::parse(req.body).value("claimNonce", "")});
      res.set_content(JSON{{"alreadyClaimed", already}}.dump(), "application/json");
    });
    s.Get(R"(/api/print-agent/jobs/([^/]+)/pdf)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++downloads_[req.matches[1]];
      res.set_content(pdf_, "application/pdf");
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/result)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      results_[req.matches[1]].push_back(JSON::parse(req.body));
      changed_.notify_all();
      res.set_content(R"({"ok":true})", "application/json");
    });
    s.Post(R"(/api/print-agent/jobs/([^/]+)/printer-condition)",
           [this](const httplib::Request& req, httplib::Response& res) {
             std::lock_guard lock(mutex_);
             conditions_[req.matches[1]].push_back(JSON::parse(req.body)["condition"]);
             res.set_content(R"({"ok":true})", "application/json");
           });
    s.Post("/api/print-agent/heartbeat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"updateRequired":false})", "application/json");
    });
    s.Put("/api/print-agent/printers", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    // A burst of claims and downloads connects all at once. cpp-httplib listens with a backlog
    // of 5, and connections beyond it wait for SYN retransmits; it also closes a kept-alive
    // connection after 5 requests.
    s.set_keep_alive_max_count(100000);
    s.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listener_ = sock;
    });
    http_.start();
    if (::listen(listener_, SOMAXCONN) != 0) throw std::runtime_error("the store stub could not widen its backlog");
  }
  ~StoreStub() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    http_.stop();
  }

  std::string baseURL() const { return http_.baseURL(); }

  void setPDF(std::string bytes) {
    std::lock_guard lock(mutex_);
    pdf_ = std::move(bytes);
  }
  // Offers these jobs in the answer of the next poll, all at once.
  void offer(const std::vector<std::string>& ids, const std::string& queue) {
    std::lock_guard lock(mutex_);
    for (auto& id : ids)
      offers_.push_back(
          JSON{{"id", id}, {"printer", {{"queue", queue}, {"name", "Test Label Printer"}}}, {"paper", nullptr}});
    changed_.notify_all();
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
  // How many times the job's PDF was asked for.
  int downloads(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(id);
    return it == downloads_.end() ? 0 : it->second;
  }
  std::size_t resultCount() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& [id, list] : results_) n += list.size();
    return n;
  }
  std::vector<JSON> conditions(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = conditions_.find(id);
    return it == conditions_.end() ? std::vector<JSON>{} : it->second;
  }
  // When the last poll was answered (the offers' hand-out time for the benchmark).
  std::chrono::steady_clock::time_point offeredAt() const {
    std::lock_guard lock(mutex_);
    return offeredAt_;
  }

 private:
  TestServer http_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<JSON> offers_;
  std::string pdf_;
  std::vector<Claim> claims_;
  std::size_t lapsed_ = 0;  // claims before this index have lapsed
  std::map<std::string, std::vector<JSON>> results_;
  std::map<std::string, std::vector<JSON>> conditions_;
  std::map<std::string, int> downloads_;
  std::chrono::steady_clock::time_point offeredAt_{};
};

}  // namespace orvane::test
