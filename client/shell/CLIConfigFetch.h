// The configuration fetch at start-up: before the client is built, the current client.ini
// is fetched from the configuration server, so that a broken client can be replaced by what
// the server says; every failure falls back to the client.ini on disk. The server's address
// and the requests are those of CLIConfigServer.h, which this header brings along.
//
// Runs on the service thread with the installation folder as the current directory.
#pragma once

#include <cstdint>
#include <string>

#include "CLIConfigServer.h"

namespace CLIEscapeHatch {

// Fetches client.ini (unless client.ini on disk sets DisableClientIniDownload; at most
// kConfigMaxBytes of text within kConfigFetchMaxUsec), keeps it as client.ini and installs the
// service library it names (checkVersion, CLIEscapeHatchUpdate.h); without an upgrade delay it
// then brings the user-interface program up to date. upgradeDelay is client.ini's
// DelayUpgradeAtStartupSec on disk (0 when unset). True when a new service library was
// installed (newLibraryName names it) and the service must restart instead of running the
// client.
bool checkConfig(std::string& newLibraryName, int64_t& upgradeDelay);

}  // namespace CLIEscapeHatch
