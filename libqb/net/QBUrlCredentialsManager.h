// Usernames and passwords per URL (in practice per proxy "host:port"), with a callback that
// obtains new ones when a proxy refuses the stored pair. Keys compare without regard to
// letter case. All operations are serialized by one recursive lock, which requestNew holds
// while its callback runs (the callback may call get, set and remove). Log lines go to the
// channel QB_URL_CREDENTIALS_MANAGER.
#pragma once

#include <string>

#include "QBEnumeration.h"
#include "QBJsonLockingData.h"

class QBUrlCredentialsManager {
public:
    class RequestResult;

    // Asks for new credentials for a URL; true when it obtained them (and stored them with
    // set before returning).
    class RequestCallback {
    public:
        virtual ~RequestCallback() = default;
        virtual bool execute(QBUrlCredentialsManager& manager, const std::string& url,
                             const std::string& username, const std::string& password) = 0;
    };

    QBUrlCredentialsManager();
    // Deletes the callback, then the store.
    virtual ~QBUrlCredentialsManager();
    QBUrlCredentialsManager(const QBUrlCredentialsManager&) = delete;
    QBUrlCredentialsManager& operator=(const QBUrlCredentialsManager&) = delete;

    // Stores the pair for the URL, replacing an older entry.
    virtual void set(const std::string& url, const std::string& username, const std::string& password);
    virtual void remove(const std::string& url);
    // False when there is no complete entry (an incomplete one is logged).
    bool get(const std::string& url, std::string& username, std::string& password);

    // username and password are the pair that was refused. "Credentials mismatch" when the
    // store already holds another pair (retry with it); otherwise a stored equal pair is
    // removed and the callback asked: "Success" or "Fail".
    const RequestResult& requestNew(const std::string& url, const std::string& username,
                                    const std::string& password);

    // Takes ownership; a callback set before is deleted.
    void setRequestCallback(RequestCallback* callback);

protected:
    // The store itself, for derived classes that load saved credentials into it. Hold its lock
    // while using pointers into it.
    QBJsonLockingData& store() { return m_store; }

private:
    QBJsonLockingData m_store;
    RequestCallback* m_callback = nullptr;
};

class QBUrlCredentialsManager::RequestResult : public QBEnumeration {
public:
    explicit RequestResult(std::string name) : QBEnumeration(std::move(name)) {}

    static const RequestResult FAIL;
    static const RequestResult SUCCESS;
    static const RequestResult CREDENTIALS_MISMATCH;
};

// The value of HTTP Basic authorization without its scheme: base64 of username ":" password.
std::string QBEncodeBasicCredentials(const std::string& username, const std::string& password);
