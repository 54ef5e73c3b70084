/*
 * Turns KEY=value text into a map. environmentValues cuts the text into lines and splits each at
 * its first '=', unquoted then resolves quotes, escapes and a trailing comment in the value, and
 * readEnvironmentFile sends a whole file down the same path.
 */
#include "Files/EnvironmentFile.hpp"

#include <fstream>
#include <sstream>

namespace orvane::files {
namespace {

// `quote` holds the open quote character, or 0 outside quotes, so quoted and bare pieces join: `"a
// b"c # d` gives `a bc ` with its last blank kept.
std::string unquoted(std::string_view raw) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else out += c;
    } else if (c == '\\' && i + 1 < raw.size()) {
      // A backslash that ends the value has nothing to escape and is kept as a plain character.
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

std::map<std::string, std::string> environmentValues(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = unquoted(line.substr(eq + 1));
  }
  return values;
}

std::optional<std::map<std::string, std::string>> readEnvironmentFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return environmentValues(text.str());
}

}  // namespace orvane::files
