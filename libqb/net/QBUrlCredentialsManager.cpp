/*
 * Keeps username and password pairs in a JSON store under the lower-cased URL and decides what
 * happens when a pair is refused. requestNew compares the refused pair with the stored one, drops
 * it if they are equal and then asks the callback, all under the store's lock.
 */
#include "QBUrlCredentialsManager.h"

#include "QBBase64.h"
#include "QBGuards.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

constexpr const char* kUsername = "username";
constexpr const char* kPassword = "password";

}  // namespace

const QBUrlCredentialsManager::RequestResult QBUrlCredentialsManager::RequestResult::FAIL("Fail");
const QBUrlCredentialsManager::RequestResult QBUrlCredentialsManager::RequestResult::SUCCESS("Success");
const QBUrlCredentialsManager::RequestResult QBUrlCredentialsManager::RequestResult::CREDENTIALS_MISMATCH(
    "Credentials mismatch");

QBUrlCredentialsManager::QBUrlCredentialsManager() = default;

QBUrlCredentialsManager::~QBUrlCredentialsManager() {
    delete m_callback;
}

void QBUrlCredentialsManager::set(const std::string& url, const std::string& username,
                                  const std::string& password) {
    auto* entry = new QBJsonObject();
    entry->set(kUsername, new QBJsonString(username));
    entry->set(kPassword, new QBJsonString(password));
    QBScopedLock guard(m_store);
    m_store.replace(QBToLower(url), entry);
}

void QBUrlCredentialsManager::remove(const std::string& url) {
    QBScopedLock guard(m_store);
    m_store.erase(QBToLower(url));
}

bool QBUrlCredentialsManager::get(const std::string& url, std::string& username, std::string& password) {
    // Held until the values are copied out, since entry, user and pass point into the store.
    QBScopedLock guard(m_store);
    const QBJsonObject* entry = m_store.getObject(QBToLower(url));
    if (entry == nullptr) {
        return false;
    }
    const QBJsonData* user = entry->get(kUsername);
    const QBJsonData* pass = entry->get(kPassword);
    if (user == nullptr || pass == nullptr) {
        QBLOG(QB_URL_CREDENTIALS_MANAGER, WARN, "Found entry for URL '", url,
              "', but missing username and/or password");
        return false;
    }
    // An entry loaded from elsewhere may hold a JSON null or another type here; asString is called
    // only on real strings.
    if (!user->isString() || !pass->isString()) {
        QBLOG(QB_URL_CREDENTIALS_MANAGER, WARN, "Found entry for URL '", url,
              "', but username and/or password is NULL");
        return false;
    }
    // The outputs are written only now, so a false result leaves the caller's strings as they
    // were.
    username = user->asString()->getValue();
    password = pass->asString()->getValue();
    return true;
}

const QBUrlCredentialsManager::RequestResult& QBUrlCredentialsManager::requestNew(
    const std::string& url, const std::string& username, const std::string& password) {
    // get and remove below take this lock again, which works because it is recursive. Holding it
    // throughout keeps another thread from changing the entry between the comparison and the
    // removal.
    QBScopedLock guard(m_store);
    std::string storedUsername;
    std::string storedPassword;
    if (get(url, storedUsername, storedPassword)) {
        // Say two connections are refused with the same old pair: the first stores a new one
        // through the callback, and the second then finds a difference here and can retry without
        // asking again.
        if (storedUsername != username || storedPassword != password) {
            QBLOG(QB_URL_CREDENTIALS_MANAGER, INFO, "Credentials mismatch");
            return RequestResult::CREDENTIALS_MISMATCH;
        }
        // Removed before the callback is asked, so that a failed request does not leave the
        // refused pair to be handed out again.
        remove(url);
    }
    if (m_callback == nullptr) {
        QBLOG(QB_URL_CREDENTIALS_MANAGER, INFO,
              "No callback provided, so failing request to get new credentials");
        return RequestResult::FAIL;
    }
    return m_callback->execute(*this, url, username, password) ? RequestResult::SUCCESS : RequestResult::FAIL;
}

void QBUrlCredentialsManager::setRequestCallback(RequestCallback* callback) {
    QBScopedLock guard(m_store);
    // Setting the same callback again must do nothing; deleting it first would leave m_callback
    // dangling. Null removes the callback.
    if (callback != m_callback) {
        delete m_callback;
        m_callback = callback;
    }
}

std::string QBEncodeBasicCredentials(const std::string& username, const std::string& password) {
    // For example, "user" and "pass" give the base64 of "user:pass", which is "dXNlcjpwYXNz".
    return QBToBase64(username + ":" + password);
}
