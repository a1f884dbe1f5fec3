/*
 * Turns a configured number into one of two fixed mode objects. The named accessors and
 * getInstance index the same list, so 0 is "Always Online" and 1 is "Shareable Files".
 */
#include "CLIOnlineMode.h"

#include "QBLog.h"

const std::vector<const CLIOnlineMode*>& CLIOnlineMode::_modes() {
    static const CLIOnlineMode alwaysOnline("Always Online");
    static const CLIOnlineMode shareableFiles("Shareable Files");
    // Add new modes at the end: inserting one earlier changes what stored numbers and the fixed
    // indexes below refer to.
    static const std::vector<const CLIOnlineMode*> modes = {&alwaysOnline, &shareableFiles};
    return modes;
}

const CLIOnlineMode& CLIOnlineMode::ALWAYS_ONLINE() {
    return *_modes()[0];
}

const CLIOnlineMode& CLIOnlineMode::SHAREABLE_FILES() {
    return *_modes()[1];
}

const CLIOnlineMode& CLIOnlineMode::getInstance(int64_t number) {
    const std::vector<const CLIOnlineMode*>& modes = _modes();
    if (number >= 0 && static_cast<uint64_t>(number) < modes.size()) {
        return *modes[static_cast<size_t>(number)];
    }
    const CLIOnlineMode& fallback = ALWAYS_ONLINE();
    QBLOG(CLI_ONLINE_MODE, WARN, "Unknown online mode ", number, ", defaulting to ", fallback.toString());
    return fallback;
}
