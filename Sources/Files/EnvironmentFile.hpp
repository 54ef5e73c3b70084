#pragma once
// Environment-style files (os-release, machine-info): KEY=value lines read as a shell reads them.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::files {

// The assignments in `text`. Leading blanks and lines starting with '#' are passed over; a key
// assigned twice keeps its last value, as in a shell. A value loses its quotes: single quotes
// keep everything inside them, double quotes and bare words take backslash escapes, and an
// unquoted '#' after a blank starts a comment. Values are not trimmed.
std::map<std::string, std::string> environmentValues(std::string_view text);

// The assignments of the file at `path`; nothing when it cannot be read.
std::optional<std::map<std::string, std::string>> readEnvironmentFile(const std::filesystem::path& path);

}  // namespace orvane::files
