/*
 * Exercises a store of proxy credentials keyed by URL, together with the Basic encoding and the
 * loading of a user's answer from JSON. The main path is requestNew: a refused pair that differs
 * from the stored one is answered at once, while a refused pair that equals the stored one is
 * forgotten and the callback, if there is one, is asked. The callback hands over its answer by
 * calling set on the same manager, not through its return value, which says only whether it
 * supplied one. A recording manager and a recording callback make these inner calls visible to the
 * tests.
 */
#include "QBUrlCredentialsManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBProxyCredentialsUserResult.h"

namespace {

using CredentialsResult = QBUrlCredentialsManager::RequestResult;

// A derived store that records the calls of its virtual slots, as the client's proxy manager
// keeps its own copy of what it is told.
class RecordingManager : public QBUrlCredentialsManager {
public:
    // Logs the URL as the caller spelled it, then delegates, so the derived store still behaves
    // like the plain one.
    void set(const std::string& url, const std::string& username, const std::string& password) override {
        calls.push_back("set " + url);
        QBUrlCredentialsManager::set(url, username, password);
    }
    void remove(const std::string& url) override {
        calls.push_back("remove " + url);
        QBUrlCredentialsManager::remove(url);
    }
    using QBUrlCredentialsManager::store;
    std::vector<std::string> calls;
};

// Answers with fixed credentials (stored through set) or refuses; notes what it was given.
class Callback : public QBUrlCredentialsManager::RequestCallback {
public:
    Callback(bool answer, bool* deleted) : m_answer(answer), m_deleted(deleted) {}
    ~Callback() override {
        // A null flag means the test does not watch for the deletion.
        if (m_deleted != nullptr) {
            *m_deleted = true;
        }
    }
    bool execute(QBUrlCredentialsManager& manager, const std::string& url, const std::string& username,
                 const std::string& password) override {
        // The colon is added even for two empty strings, so a non-empty value proves that the
        // callback was asked.
        refused = username + ":" + password;
        if (m_answer) {
            manager.set(url, "new", "secret");
            std::string u;
            std::string p;
            sawOwnSet = manager.get(url, u, p);  // the lock is recursive
        }
        return m_answer;
    }
    std::string refused;
    bool sawOwnSet = false;

private:
    bool m_answer;
    bool* m_deleted;
};

// The entry is written, read, replaced and removed under four spellings of one host, so each
// operation has to fold the key the same way.
TEST(QBUrlCredentialsManager, KeysIgnoreLetterCase) {
    QBUrlCredentialsManager manager;
    manager.set("PROXY.Example:3128", "u", "p");
    std::string user;
    std::string password;
    ASSERT_TRUE(manager.get("proxy.example:3128", user, password));
    EXPECT_EQ(user + ":" + password, "u:p");
    manager.set("proxy.example:3128", "u2", "p2");  // replaces
    ASSERT_TRUE(manager.get("Proxy.Example:3128", user, password));
    EXPECT_EQ(user + ":" + password, "u2:p2");
    manager.remove("PROXY.EXAMPLE:3128");
    EXPECT_FALSE(manager.get("proxy.example:3128", user, password));
}

TEST(QBUrlCredentialsManager, RequestNewTable) {
    struct Case {
        const char* name;
        bool stored;          // the store holds u:p before
        const char* refused;  // the pair the proxy refused
        int callback;         // -1 none, 0 refuses, 1 supplies new:secret
        // A reference, because the results are told apart by address and a copy would never match.
        const CredentialsResult& result;
        const char* afterwards;  // what get finds then, "" for nothing
        bool callbackAsked;
    };
    const Case cases[] = {
        {"stored pair differs", true, "old:pw", 1, CredentialsResult::CREDENTIALS_MISMATCH, "u:p", false},
        {"stored pair refused, callback refuses", true, "u:p", 0, CredentialsResult::FAIL, "", true},
        {"stored pair refused, callback supplies", true, "u:p", 1, CredentialsResult::SUCCESS, "new:secret",
         true},
        {"nothing stored, no callback", false, ":", -1, CredentialsResult::FAIL, "", false},
        {"stored pair refused, no callback", true, "u:p", -1, CredentialsResult::FAIL, "", false},
        {"nothing stored, callback supplies", false, ":", 1, CredentialsResult::SUCCESS, "new:secret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingManager manager;
        if (c.stored) {
            manager.set("Proxy:8080", "u", "p");
        }
        // The manager takes ownership. The raw pointer stays readable below because the manager
        // lives until the end of the iteration.
        Callback* callback = c.callback < 0 ? nullptr : new Callback(c.callback == 1, nullptr);
        manager.setRequestCallback(callback);
        const std::string refused = c.refused;
        // Splits at the first colon: "u:p" gives "u" and "p", and ":" gives two empty strings.
        const size_t colon = refused.find(':');
        EXPECT_EQ(&manager.requestNew("proxy:8080", refused.substr(0, colon), refused.substr(colon + 1)),
                  &c.result);
        std::string user;
        std::string password;
        // A found pair contains a colon even when both parts are empty, so "" can only mean that
        // get found nothing.
        const std::string found = manager.get("proxy:8080", user, password) ? user + ":" + password : "";
        EXPECT_EQ(found, c.afterwards);
        if (callback != nullptr) {
            EXPECT_EQ(!callback->refused.empty(), c.callbackAsked);
            if (c.callbackAsked) {
                EXPECT_EQ(callback->refused, refused);
            }
            EXPECT_EQ(callback->sawOwnSet, c.callbackAsked && c.callback == 1);
        }
        // A refused stored pair is forgotten through the virtual slot, so the derived store hears of it.
        const bool removed = c.stored && std::string(c.refused) == "u:p";
        // For "old:pw" against the stored u:p the count is 0, as a mismatch must leave the newer
        // pair alone.
        EXPECT_EQ(std::count(manager.calls.begin(), manager.calls.end(), "remove proxy:8080"),
                  removed ? 1 : 0);
    }
}

TEST(QBUrlCredentialsManager, RequestNewMessages) {
    QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_URL_CREDENTIALS_MANAGER,*");
    QBLogCapture capture;
    QBUrlCredentialsManager manager;
    manager.set("p:1", "a", "b");
    // x:y is not the stored a:b, so the pair survives this call and the next one can have it
    // refused.
    manager.requestNew("p:1", "x", "y");
    EXPECT_TRUE(capture.contains("Credentials mismatch"));
    manager.requestNew("p:1", "a", "b");
    EXPECT_TRUE(capture.contains("No callback provided, so failing request to get new credentials"));
    // The filter was set through a static accessor and would outlast this test. The checks above
    // are EXPECTs, which do not return early, so this line runs even when one fails.
    QBLog::channelConfig().setFilterFromString("");
}

TEST(QBUrlCredentialsManager, IncompleteEntriesAreReported) {
    QBLogCapture capture;
    RecordingManager manager;
    auto* missing = new QBJsonObject();
    missing->set("username", new QBJsonString("u"));
    // Written straight into the store, since set takes both strings and could not leave one out.
    // The key is lower case because lookups fold theirs, while the message keeps the caller's
    // 'A:1'.
    manager.store().replace("a:1", missing);
    auto* notText = new QBJsonObject();
    notText->set("username", new QBJsonString("u"));
    notText->set("password", new QBJsonNull());
    manager.store().replace("b:1", notText);

    // Sentinels: a failed get must leave both outputs as they were.
    std::string user = "keep";
    std::string password = "keep";
    EXPECT_FALSE(manager.get("A:1", user, password));
    EXPECT_TRUE(capture.contains("Found entry for URL 'A:1', but missing username and/or password"));
    EXPECT_FALSE(manager.get("b:1", user, password));
    EXPECT_TRUE(capture.contains("Found entry for URL 'b:1', but username and/or password is NULL"));
    EXPECT_EQ(user + password, "keepkeep");
}

TEST(QBUrlCredentialsManager, OwnsItsCallback) {
    bool firstDeleted = false;
    bool secondDeleted = false;
    {
        // The inner scope ends the manager's life before the last check. Replacing a callback
        // deletes the old one at once; the current one goes with the manager.
        QBUrlCredentialsManager manager;
        manager.setRequestCallback(new Callback(true, &firstDeleted));
        manager.setRequestCallback(new Callback(true, &secondDeleted));
        EXPECT_TRUE(firstDeleted);
        EXPECT_FALSE(secondDeleted);
    }
    EXPECT_TRUE(secondDeleted);
}

TEST(QBUrlCredentialsManager, BasicCredentials) {
    EXPECT_EQ(QBEncodeBasicCredentials("", ""), "Og==");
    EXPECT_EQ(QBEncodeBasicCredentials("Aladdin", "open sesame"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
    // A colon in the user name is not escaped, and the password's UTF-8 bytes are encoded as they
    // are: 75 3a 78 3a c3 a9 is six bytes, hence eight characters without padding.
    EXPECT_EQ(QBEncodeBasicCredentials("u:x", "\xc3\xa9"), "dTp4OsOp");
}

TEST(QBProxyCredentialsUserResult, KeysArePersistedNotExported) {
    auto* answer = new QBJsonObject();
    answer->set("StatusCode", new QBJsonString("Ok"));
    answer->set("Username", new QBJsonString("u"));
    answer->set("Password", new QBJsonString("p"));
    QBProxyCredentialsUserResult result;
    result.loadJson(answer);
    EXPECT_EQ(result.getString(QBProxyCredentialsUserResult::STATUS_CODE), "Ok");
    EXPECT_EQ(result.getString(QBProxyCredentialsUserResult::USERNAME), "u");
    EXPECT_EQ(result.getString(QBProxyCredentialsUserResult::PASSWORD), "p");
    EXPECT_EQ(result.getClassName(), "QBProxyCredentialsUserResult");

    QBJsonObject exported;
    // The export leaves the object empty although three values are loaded; only the persisted form
    // carries them.
    result.exportToJson({}, exported, true);
    EXPECT_TRUE(exported.empty());
    // The caller owns the returned object and has to delete it.
    QBJsonObject* persisted = result.getPersistedJsonRepresentation();
    EXPECT_EQ(persisted->size(), 3u);
    delete persisted;
}

}  // namespace
