#include "CLICaller.h"

#include "CLIAccountKey.h"
#include "PlatformAccountCache.h"

namespace {

thread_local const CLICaller* t_current = nullptr;

}  // namespace

CLICaller CLICaller::ofUser(uid_t uid) {
    CLICaller caller;
    caller.m_uid = uid;
    return caller;
}

std::string CLICaller::accountName() const {
    if (!known()) {
        return std::string();
    }
    PlatformAccountCache::Account account;
    return PlatformAccountCache::process().lookup(*m_uid, account) == 0 ? account.name : std::string();
}

uid_t CLICaller::boundedAs() const {
    // A caller whose account is not known owns nothing, and takes its turns with the callers
    // without an entry.
    return CLIAccountKey::ofCaller(*this).uidKey().value_or(WITHOUT_ENTRY);
}

std::string CLICaller::describe() const {
    if (!known()) {
        return "an unknown account";
    }
    const std::string name = accountName();
    return "uid " + std::to_string(*m_uid) + (name.empty() ? std::string() : " (" + name + ")");
}

const CLICaller* CLICaller::current() {
    return t_current;
}

CLICaller::Scope::Scope(const CLICaller& caller) : m_previous(t_current) {
    t_current = &caller;
}

CLICaller::Scope::~Scope() {
    t_current = m_previous;
}
