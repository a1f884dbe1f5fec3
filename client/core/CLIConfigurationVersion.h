// The configuration version: the text by which servers know which configuration a client
// runs, built from three client.ini values. Shared by the typed configuration and by the
// start-up, which reads the same values from the raw file text.
#pragma once

#include <string>

// The platform word that servers parse out of versions and user agents.
inline constexpr const char* CLI_PLATFORM_WORD = "win";
// The component version built into this library.
inline constexpr const char* CLI_COMPONENT_VERSION = "1.7.1.1";

// "win_" + clientBinId + "_" + component version + "-" + deployId when clientBinId and
// deployId are both non-empty; otherwise clientIniKey (which may be empty).
std::string CLIMakeConfigurationVersion(const std::string& clientBinId, const std::string& deployId,
                                        const std::string& clientIniKey);
