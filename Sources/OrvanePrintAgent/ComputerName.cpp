/*
 * Picks the first name that is not empty, from the machine-info text and then the host name,
 * passes it through repairedUTF8, and falls back to a fixed word.
 */
#include "OrvanePrintAgent/ComputerName.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "Files/EnvironmentFile.hpp"
#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
std::string prettyHostname(const std::string& machineInfoText) {
  auto values = files::environmentValues(machineInfoText);
  auto found = values.find("PRETTY_HOSTNAME");
  return found == values.end() ? std::string() : trimmed(found->second);
}

std::string computerName(const std::filesystem::path& machineInfo) {
  std::ifstream file(machineInfo);
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    std::string pretty = prettyHostname(text.str());
    if (!pretty.empty()) return repairedUTF8(pretty);
  }
  // One byte more than gethostname may fill, so the name ends in a zero even at full length.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return repairedUTF8(host);
  return "Computer";
}

}  // namespace orvane
