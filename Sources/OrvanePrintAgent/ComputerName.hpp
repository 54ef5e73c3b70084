#pragma once
// The name this computer gives itself when it pairs with a store.
#include <filesystem>
#include <string>

namespace orvane {

// PRETTY_HOSTNAME of `machineInfo` (the systemd machine-info file), else the host name, else
// "Computer".
std::string computerName(const std::filesystem::path& machineInfo = "/etc/machine-info");

// The value of PRETTY_HOSTNAME in the text of a machine-info file, unquoted as the shell would;
// empty when there is none.
std::string prettyHostname(const std::string& machineInfoText);

}  // namespace orvane
