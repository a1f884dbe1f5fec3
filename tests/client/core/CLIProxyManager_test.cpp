/*
 * Checks how a CLIProxyManager loads, serves, changes and persists proxy credentials, and how it
 * limits the requests for new ones. The fixture holds one config and one global data object, and
 * managers built on them share the stored database, so a second manager can show what a first one
 * saved. Loading and the import of an old header run in the manager's constructor, so stored data
 * and the log capture that watches the load come before it. A request goes from a refusal
 * (requestNew) to an answer (updateCredentials or failCredentialsUpdate), and it is the answers
 * that are counted against the limit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <string>

#include "CLIConfig.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "../shell/CLIRegistryTestSupport.h"
#include "QBBase64.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBLogCapture.h"
#include "QBTestJson.h"
#include "QBTestProxy.h"

namespace {

using qbplatform::RegistryValue;

class CLIProxyManagerTest : public CLIRegistryTestFixture {
protected:
    // The defaults are set in the constructor's body, so global is built over a config that does
    // not hold them yet.
    CLIProxyManagerTest() : global(config) { CLIConfig::setDefaults(config); }

    // Replaces the whole stored database. A manager reads it when constructed, so a test calls
    // this first.
    void setDatabase(const std::string& json) {
        global.getData().replace(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString(),
                                 qbtest::parseObject(json));
    }
    // The stored database as compact JSON; "" when there is none.
    std::string database() {
        // The pointer fetched below leads into the shared data, so the lock is held until the text
        // has been made from it.
        QBScopedLock guard(global);
        const QBJsonData* value =
            global.getData().getConstJsonObject()->get(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString());
        // No database and an empty one stay distinct: the first gives "", the second would give
        // "{}".
        if (value == nullptr) {
            return "";
        }
        std::string text;
        value->serializeTo(text, -1);
        return text;
    }
    static std::string credentials(CLIProxyManager& manager, const std::string& url) {
        std::string username;
        std::string password;
        return manager.get(url, username, password) ? username + "|" + password : "<none>";
    }

    // Must stay declared before global, which is constructed from it: members are built in the
    // order of declaration.
    QBJsonLockingData config;
    CLIGlobalData global;
};

TEST_F(CLIProxyManagerTest, StoredDatabaseLoadsGoodEntriesAndSkipsTheRest) {
    // The "u:" in front takes two bytes, so this password makes 2048 decoded bytes, the longest
    // that loads; the next one makes 2049 and is refused.
    const std::string longest(2048 - 2, 'p');
    const std::string tooLong(2049 - 2, 'p');
    struct Case {
        std::string url;
        std::string jsonValue;
        std::string loaded;   // "<none>" when skipped
        std::string warning;  // "" when none
    };
    // Credentials must split at the colon into exactly two tokens: "a:b:c" gives three, and "bob:"
    // gives one because its empty password is no token. The space in "se cret" is kept.
    const Case cases[] = {
        {"proxy-a:8080", "\"" + QBToBase64("alice:se cret") + "\"", "alice|se cret", ""},
        {"proxy-b:8080", "\"" + QBToBase64("a:b:c") + "\"", "<none>",
         "Decoded credentials have too many tokens 3"},
        {"proxy-c:8080", "\"\"", "<none>", "Encoded credentials are empty"},
        {"proxy-d:8080", "\"" + QBToBase64("u:" + longest) + "\"", "u|" + longest, ""},
        {"proxy-e:8080", "\"" + QBToBase64("u:" + tooLong) + "\"", "<none>",
         "Decoded size of credentials too large (>= 2049)"},
        {"proxy-f:8080", "\"" + QBToBase64("bob:") + "\"", "<none>",
         "Decoded credentials have too many tokens 1"},
        {"proxy-g:8080", "5", "<none>",
         "Bad entry in credentials database with proxy server 'proxy-g:8080', skipping"},
        {"", "\"" + QBToBase64("x:y") + "\"", "<none>",
         "Bad entry in credentials database with proxy server '', skipping"},
    };
    std::string json = "{";
    for (const Case& c : cases) {
        // The text starts as "{", of size 1, so the first entry gets no comma and each later one
        // does.
        json += (json.size() > 1 ? "," : "") + std::string("\"") + c.url + "\":" + c.jsonValue;
    }
    setDatabase(json + "}");
    const std::string before = database();

    QBLogCapture capture;
    // The capture above has to exist already, since the constructor logs the load and its
    // warnings.
    CLIProxyManager manager(config, global);
    EXPECT_TRUE(capture.contains("Populating proxy manager credentials with database stored on disk"));
    for (const Case& c : cases) {
        // A refused entry does not end the load: proxy-d is still found after proxy-b and proxy-c
        // were skipped.
        EXPECT_EQ(credentials(manager, c.url), c.loaded) << c.url;
        if (!c.warning.empty()) {
            EXPECT_TRUE(capture.contains(c.warning)) << c.url;
        }
        // An entry refused as "Bad entry" never gets as far as decoding, so the second message is
        // expected just for those whose text failed to decode: for proxy-b, but not for proxy-g,
        // whose value is a number.
        const bool decodedBadly = c.loaded == "<none>" && c.warning.find("Bad entry") == std::string::npos;
        EXPECT_EQ(capture.contains("Could not decode credentials for proxy server '" + c.url + "' skipping"),
                  decodedBadly)
            << c.url;
    }
    // Loading writes nothing back.
    EXPECT_EQ(database(), before);
}

// The old header names no proxy, so its credentials are filed under the proxy that is set when the
// manager is constructed.
TEST_F(CLIProxyManagerTest, LegacyHeaderIsImportedForTheCurrentProxyAndSavedAsADatabase) {
    QBTestProxy proxy;
    setManualProxy(proxy.endpoint());
    const std::string encoded = QBToBase64("carol:pw");
    struct Case {
        std::string header;
        std::string warning;  // "" when imported
    };
    // The header's name and the word "basic" match in either case, and the space after the colon
    // may be missing. The third header has no colon at all, so it fails at the split, before its
    // name is looked at.
    const Case cases[] = {
        {"proxy-authorization: basic " + encoded, ""},
        {"Proxy-Authorization:Basic " + encoded, ""},
        {"Basic " + encoded, "could not be split into name and value, so ignoring"},
        {"Authorization: Basic " + encoded, "does not have header name 'Proxy-Authorization', so ignoring"},
        {"Proxy-Authorization: Digest " + encoded, "does not start with 'Basic ', so ignoring"},
        {"Proxy-Authorization: Basic " + QBToBase64("carol"), "Could not decode credentials in header"},
    };
    for (const Case& c : cases) {
        // The first two cases save a database; left in place, it would be seen by the cases that
        // expect none.
        global.getData().erase(CLIGlobalData::PROXY_CREDENTIALS_DATABASE.toString());
        global.setString(CLIGlobalData::PROXY_AUTHORIZATION_HEADER, c.header);
        QBLogCapture capture;
        CLIProxyManager manager(config, global);
        EXPECT_TRUE(capture.contains(
            "Populating proxy manager credentials with old proxy credentials stored on disk"));
        if (c.warning.empty()) {
            EXPECT_EQ(credentials(manager, proxy.endpoint()), "carol|pw") << c.header;
            // The encoded text goes into the database as it stood in the header, now with the
            // proxy's endpoint as its key.
            EXPECT_EQ(database(), "{\"" + proxy.endpoint() + "\":\"" + encoded + "\"}") << c.header;
        } else {
            EXPECT_TRUE(capture.contains(c.warning)) << c.header;
            EXPECT_EQ(credentials(manager, proxy.endpoint()), "<none>") << c.header;
            EXPECT_EQ(database(), "") << c.header;
        }
    }

    // Without a proxy the header has nothing to belong to.
    setSetting("ProxyEnable", RegistryValue::dword(0));
    // A header that was imported in the loop, so that the missing proxy alone explains why nothing
    // is saved. The last case was refused and left no database behind.
    global.setString(CLIGlobalData::PROXY_AUTHORIZATION_HEADER, cases[0].header);
    CLIProxyManager direct(config, global);
    EXPECT_EQ(database(), "");
}

TEST_F(CLIProxyManagerTest, SetAndRemovePersistAndLoadAgain) {
    {
        // The inner block destroys this manager before the next one is built, so what the second
        // knows can come from the stored data alone.
        CLIProxyManager manager(config, global);
        manager.set("Proxy-X:3128", "dave", "pw1");
        manager.set("proxy-y:3128", "erin", "pw2");
        manager.remove("PROXY-Y:3128");
        // Read while the manager still lives: set and remove save at once, not at destruction.
        // Keys are stored in lower case, which is why "PROXY-Y" removes "proxy-y".
        EXPECT_EQ(database(), "{\"proxy-x:3128\":\"" + QBEncodeBasicCredentials("dave", "pw1") + "\"}");
    }
    CLIProxyManager reloaded(config, global);
    EXPECT_EQ(credentials(reloaded, "proxy-x:3128"), "dave|pw1");
    EXPECT_EQ(credentials(reloaded, "proxy-y:3128"), "<none>");
}

TEST_F(CLIProxyManagerTest, RefusedProxyOpensOneRequestAtATimeUpToTheAttemptLimit) {
    CLIProxyManager manager(config, global);
    QBLogCapture capture;

    // A refusal records the URL; the HTTP client is told nothing was supplied.
    EXPECT_EQ(&manager.requestNew("Proxy-A:8080", "", ""), &QBUrlCredentialsManager::RequestResult::FAIL);
    EXPECT_EQ(manager.getCredentialsRequestUrl(), "proxy-a:8080");
    EXPECT_TRUE(capture.contains("Requesting proxy credentials attempt 1/3"));
    // A refusal while a request is open neither opens another nor uses up an attempt; the attempt
    // numbers below depend on that.
    manager.requestNew("proxy-a:8080", "", "");
    EXPECT_TRUE(capture.contains("Already requesting proxy credentials"));

    // An answer for another URL counts and keeps the request open.
    manager.failCredentialsUpdate("proxy-b:8080");
    EXPECT_TRUE(capture.contains(
        "URL 'proxy-b:8080' does not match expected requested credentials URL 'proxy-a:8080'"));
    EXPECT_EQ(manager.getCredentialsRequestUrl(), "proxy-a:8080");

    // A cancel counts and clears it; the next refusal opens a new one.
    manager.failCredentialsUpdate("PROXY-A:8080");
    // An empty URL means that no request is open.
    EXPECT_EQ(manager.getCredentialsRequestUrl(), "");
    EXPECT_EQ(credentials(manager, "proxy-a:8080"), "<none>");
    // The attempt's number is the answers so far plus one: the mismatched answer and the cancel
    // make two, so this is 3/3.
    manager.requestNew("proxy-a:8080", "", "");
    EXPECT_TRUE(capture.contains("Requesting proxy credentials attempt 3/3"));

    // The third answer: credentials stored and persisted, request closed.
    manager.updateCredentials("proxy-a:8080", "frank", "pw");
    EXPECT_EQ(manager.getCredentialsRequestUrl(), "");
    EXPECT_EQ(credentials(manager, "proxy-a:8080"), "frank|pw");
    EXPECT_NE(database().find(QBEncodeBasicCredentials("frank", "pw")), std::string::npos);

    // Three answers in: the next refusal of that pair opens no request.
    capture.clear();
    // The refused pair is the one now stored, yet no new request opens, because the limit counts
    // answers, including the one that supplied credentials.
    EXPECT_EQ(&manager.requestNew("proxy-a:8080", "frank", "pw"),
              &QBUrlCredentialsManager::RequestResult::FAIL);
    EXPECT_TRUE(capture.contains("Proxy credentials requested too many times (3) already"));
    EXPECT_EQ(manager.getCredentialsRequestUrl(), "");
    // Set and remove keep working.
    manager.set("proxy-a:8080", "grace", "pw");
    EXPECT_EQ(credentials(manager, "proxy-a:8080"), "grace|pw");
}

TEST_F(CLIProxyManagerTest, AnswerWithoutARequestOnlyCounts) {
    // With a limit of one, a single answer uses it up, so the refusal below shows whether the
    // unrequested answer was counted.
    config.setDouble(CLIConfig::MaxProxyCredentialsRetries.toString(), 1);
    CLIProxyManager manager(config, global);
    QBLogCapture capture;
    // No request is open, so the credentials are dropped rather than stored, but the answer still
    // counts.
    manager.updateCredentials("proxy-a:8080", "u", "p");
    EXPECT_TRUE(capture.contains("Attempted to update proxy credentials with empty URL; aborting"));
    EXPECT_EQ(credentials(manager, "proxy-a:8080"), "<none>");
    manager.requestNew("proxy-a:8080", "", "");
    EXPECT_TRUE(capture.contains("Proxy credentials requested too many times (1) already"));
}

// The HTTP client runs the callback holding the store's lock while the user-interface thread
// stores an answer: neither may wait for the other forever.
TEST_F(CLIProxyManagerTest, RefusalsAndAnswersOnTwoThreadsDoNotDeadlock) {
    CLIProxyManager manager(config, global);
    QBLog::channelConfig().setFilterFromString("");
    // A deadlock ends the program instead of hanging the suite.
    std::mutex doneLock;
    // The flag, its lock and the signal are captured by reference, so they have to outlive the
    // watchdog, which is joined before the test ends.
    std::condition_variable doneSignal;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(doneLock);
        // The predicate covers a signal sent before the wait began as well as spurious wakeups;
        // the wait returns false just when 30 seconds pass with done still unset.
        if (!doneSignal.wait_for(guard, std::chrono::seconds(30), [&] { return done; })) {
            std::fprintf(stderr, "deadlock between the store's lock and the manager's lock\n");
            // Ends the process without running destructors or exit handlers, which could
            // themselves wait on the blocked threads.
            std::_Exit(1);
        }
    });
    // Plays the HTTP client's side; the many rounds give the two threads' locking many chances to
    // overlap.
    std::thread http([&manager] {
        for (int i = 0; i < 20000; ++i) {
            manager.requestNew("proxy-a:8080", "", "");
        }
    });
    // Plays the user interface's side: each round saves credentials for one proxy and answers for
    // the other.
    for (int i = 0; i < 20000; ++i) {
        manager.set("proxy-b:8080", "u", "p" + std::to_string(i));
        manager.failCredentialsUpdate("proxy-a:8080");
    }
    // Joined before done is set, so the watchdog also covers a refusal loop that hangs.
    http.join();
    {
        // Setting the flag under the lock keeps the signal from falling between the watchdog's
        // check of it and the start of its wait.
        std::lock_guard<std::mutex> guard(doneLock);
        done = true;
    }
    doneSignal.notify_one();
    watchdog.join();
    // The last round has i = 19999, and cancels for proxy-a leave proxy-b's entry alone.
    EXPECT_EQ(credentials(manager, "proxy-b:8080"), "u|p19999");
}

TEST_F(CLIProxyManagerTest, CallbackAnswersOnlyForItsOwnManager) {
    CLIProxyManager manager(config, global);
    CLIProxyManager::Callback callback(manager);
    // A credentials manager that is not the one inside the manager the callback was built for.
    QBUrlCredentialsManager other;
    QBLogCapture capture;
    EXPECT_FALSE(callback.execute(other, "proxy-a:8080", "", ""));
    EXPECT_TRUE(
        capture.contains("Expected credentialsManager of the callback to be the CLIProxyManager member"));
    // The refused call must leave no trace: no request was opened.
    EXPECT_EQ(manager.getCredentialsRequestUrl(), "");
}

TEST_F(CLIProxyManagerTest, RefreshReportsAChangeOnce) {
    CLIProxyManager manager(config, global);
    EXPECT_EQ(manager.getProxyServer(), "");
    QBTestProxy first;
    QBTestProxy second;

    setManualProxy(first.endpoint());
    QBLogCapture capture;
    EXPECT_TRUE(manager.refreshProxyServer());
    // Nothing changed since the call above, so the second one reports false.
    EXPECT_FALSE(manager.refreshProxyServer());
    EXPECT_EQ(manager.getProxyServer(), first.endpoint());
    const std::string line = "Setting proxy server to '" + first.endpoint() + "' from ''";
    // One line after two refreshes: the one that found no change logged nothing.
    EXPECT_EQ(capture.count(line), 1u);
    for (const QBLogCapture::Line& logged : capture.lines()) {
        if (logged.text.find(line) != std::string::npos) {
            EXPECT_EQ(logged.channel, QBLogChannelId::KEY_EVENTS);
        }
    }

    // The setting may name a proxy per protocol; the manager reports the endpoint without the
    // "https=" prefix.
    setManualProxy("https=" + second.endpoint());
    EXPECT_TRUE(manager.refreshProxyServer());
    EXPECT_TRUE(capture.contains("Setting proxy server to '" + second.endpoint() + "' from '" +
                                 first.endpoint() + "'"));
    setSetting("ProxyEnable", RegistryValue::dword(0));
    // Switching the proxy off counts as a change too, and leaves the server's name empty.
    EXPECT_TRUE(manager.refreshProxyServer());
    EXPECT_EQ(manager.getProxyServer(), "");
}

}  // namespace
