#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "PrintAgentCore/Foundation/Log.hpp"

namespace orvane::test {

// Captures every logged line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Lines that contain `needle`.
  std::size_t count(const std::string& needle) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  LogSink previous_;
};

}  // namespace orvane::test
