/*
 * Keeps the overridable folders and the desktop account in one record behind a single mutex, so
 * setters and getters may run on different threads. Getters return copies made under the lock, so
 * a later setter cannot change a string that a caller already holds. The reset repeats the default
 * paths of the record, and the two places must stay in step.
 */
#include "QBPlatformSystemRoots.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace qbplatform {
namespace {

struct Roots {
    std::mutex lock;
    std::string proc = "/proc";
    std::string sessions = "/run/systemd/sessions";
    std::optional<std::string> desktopAccount;
};

Roots& roots() {
    static Roots* r = new Roots;  // read from static destructors of other objects too
    return *r;
}

}  // namespace

std::string procRoot() {
    std::lock_guard<std::mutex> guard(roots().lock);
    return roots().proc;
}

void setProcRoot(const std::string& folder) {
    std::lock_guard<std::mutex> guard(roots().lock);
    roots().proc = folder;
}

std::string loginSessionsFolder() {
    std::lock_guard<std::mutex> guard(roots().lock);
    return roots().sessions;
}

void setLoginSessionsFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(roots().lock);
    roots().sessions = folder;
}

std::string configuredDesktopAccount() {
    {
        std::lock_guard<std::mutex> guard(roots().lock);
        // A set account wins even when it is empty and then hides the environment variable; only a
        // reset brings the variable back.
        if (roots().desktopAccount) {
            return *roots().desktopAccount;
        }
    }
    const char* value = std::getenv("QB_DESKTOP_USER");
    return value != nullptr ? std::string(value) : std::string();
}

void setConfiguredDesktopAccount(const std::string& account) {
    std::lock_guard<std::mutex> guard(roots().lock);
    roots().desktopAccount = account;
}

void resetSystemRoots() {
    std::lock_guard<std::mutex> guard(roots().lock);
    roots().proc = "/proc";
    roots().sessions = "/run/systemd/sessions";
    roots().desktopAccount.reset();
}

}  // namespace qbplatform
