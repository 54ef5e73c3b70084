/*
 * Works out a display name by trying sources in turn and moving on whenever one yields nothing.
 * The machine-info text is searched line by line, a matching value goes through a small quote
 * scanner, and the result is trimmed before it is tested for emptiness. Names from the file and
 * from the system both pass through repairedUTF8 on the way out.
 */
#include "OrvanePrintAgent/ComputerName.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

// One value of an environment-style file: single quotes keep everything, double quotes and bare
// words take backslash escapes; an unquoted '#' starts a comment.
std::string unquoted(std::string_view raw) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out += raw[++i];
    } else if (quote == '"') {
      if (c == '"') quote = 0;
      else out += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      break;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string prettyHostname(const std::string& machineInfoText) {
  std::istringstream lines(machineInfoText);
  std::string line;
  std::string found;
  while (std::getline(lines, line)) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (view.substr(0, key.size()) != key) continue;
    found = unquoted(view.substr(key.size()));  // the last assignment wins, as in a shell
  }
  return trimmed(found);
}

std::string computerName(const std::filesystem::path& machineInfo) {
  std::ifstream file(machineInfo);
  if (file) {
    std::ostringstream text;
    text << file.rdbuf();
    std::string pretty = prettyHostname(text.str());
    if (!pretty.empty()) return repairedUTF8(pretty);
  }
  // The zeroed buffer and the size reduced by one keep the name terminated even if it is cut
  // short.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return repairedUTF8(host);
  return "Computer";
}

}  // namespace orvane
