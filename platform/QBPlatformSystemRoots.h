// Where the Linux layer reads the machine's facts: the /proc file system, the login
// manager's session files and the account configured as the desktop user. Production
// reads the real ones; tests point them at folders of fake texts.
#pragma once

#include <string>

namespace qbplatform {

// "/proc" unless a test has set another folder.
std::string procRoot();
void setProcRoot(const std::string& folder);

// The login manager's session files, "/run/systemd/sessions" unless set.
std::string loginSessionsFolder();
void setLoginSessionsFolder(const std::string& folder);

// The account that counts as the logged-on desktop user whatever the sessions say:
// the one set here, else the environment variable QB_DESKTOP_USER, else "".
std::string configuredDesktopAccount();
void setConfiguredDesktopAccount(const std::string& account);

// Puts every root back to its production value.
void resetSystemRoots();

}  // namespace qbplatform
