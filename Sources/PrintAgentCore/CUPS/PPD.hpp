#pragma once
// The three things the agent takes from a queue's PPD file: the AirPrint flag, the named paper
// sizes and the declared text encoding. The parser never fails; it only finds less.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PrintAgentCore/CUPS/CUPSQueue.hpp"

namespace orvane {

struct PPD {
  struct Paper {
    std::string name;
    double widthMm = 0;
    double heightMm = 0;
    friend bool operator==(const Paper& a, const Paper& b);
  };

  bool isAirPrint = false;
  std::vector<Paper> papers;
  std::optional<std::string> languageEncoding;

  // Parses the file's text (UTF-8).
  explicit PPD(std::string_view text);
  // Decodes the file's bytes: UTF-8, else ISO Latin 1 (papers dropped unless the file declares
  // no encoding, "ISOLatin1" or "WindowsANSI").
  static PPD fromData(std::string_view bytes);

  // The queue's PPD, or nothing when it cannot be had. Reads /etc/cups/ppd/<queue>.ppd when
  // libcups talks to this computer's own scheduler; when that file cannot be read (it is root:lp
  // 0640 on Debian), or the server is another one, asks the CUPS server for the queue's PPD. Each PPD is read and parsed once and kept (per server and queue, for the whole process)
  // until the file or CUPS says it changed; when CUPS does not answer, the kept copy stands.
  // Blocking: never call on the main thread. Safe on several threads at once.
  static std::optional<PPD> read(const std::string& queue);

  // The names of the papers of this size, de-duplicated and joined with " / "; nothing when none.
  std::optional<std::string> paperName(CUPSQueue::Size size) const;

  friend bool operator==(const PPD& a, const PPD& b);
};

}  // namespace orvane
