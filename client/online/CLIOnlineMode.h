// How the online manager decides whether to stay connected to the control plane: "Always Online"
// keeps the client online whatever the user does, "Shareable Files" lets it go offline by its
// utility checks. The configuration key OnlineMode holds the mode's number, its index in the
// class-wide list of modes. The instances are built on first use, live until the process ends
// and compare by address. Read-only once built: any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "QBEnumeration.h"

class CLIOnlineMode : public QBEnumeration {
public:
    static const CLIOnlineMode& ALWAYS_ONLINE();
    static const CLIOnlineMode& SHAREABLE_FILES();

    // The mode with that number; any other number warns on CLI_ONLINE_MODE and gives
    // "Always Online".
    static const CLIOnlineMode& getInstance(int64_t number);

private:
    explicit CLIOnlineMode(std::string name) : QBEnumeration(std::move(name)) {}
    // All modes in creation order, built on first use.
    static const std::vector<const CLIOnlineMode*>& _modes();
};
