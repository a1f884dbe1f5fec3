/*
 * Checks how the client finds its proxy and reads or deletes registry values. Each test writes
 * settings into a registry store through the fixture's helpers, calls one of the CLIRegistry
 * functions and compares the returned value. The proxy tests cover a PAC URL, a manually entered
 * server and automatic detection. Log text counts as behaviour here, so a QBLogCapture is created
 * after the settings are written and before the call whose lines matter. Loopback listeners act as
 * live proxies because a manual server is accepted only if it takes a TCP connection.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "CLIRegistryManager.h"
#include "../shell/CLIRegistryTestSupport.h"
#include "QBLogCapture.h"
#include "QBTestLoopback.h"
#include "QBTestProxy.h"

namespace {

using qbplatform::RegistryValue;

class CLIRegistryManagerTest : public CLIRegistryTestFixture {};

TEST_F(CLIRegistryManagerTest, ManualProxyServerPicksTheWebEntry) {
    QBTestProxy listening;  // accepts the connection test
    const std::string live = listening.endpoint();
    // Nothing listens on this port, so if the wrong entry of a list were chosen, the connection
    // test would fail and the row would not yield the live address.
    const std::string dead = "127.0.0.1:" + std::to_string(qbtest::closedLoopbackPort());
    struct Case {
        std::string server;
        std::string proxy;
    };
    // The https entry is used wherever it stands in the list, and an http entry is used beside an
    // ftp one. A socks entry comes back with a leading "$", while ftp alone gives no proxy even
    // though its address is live.
    const Case cases[] = {
        {live, live},
        {"http=" + dead + ";https=" + live, live},
        {"https=" + live + ";http=" + dead, live},
        {"http=" + live + ";ftp=" + dead, live},
        {"http=" + dead + ";socks=" + live, "$" + live},
        {"ftp=" + live, ""},
        // Scheme names are matched as written.
        {"HTTPS=" + live, ""},
    };
    for (const Case& c : cases) {
        setManualProxy(c.server);
        QBLogCapture capture;
        // The old text must not survive: in the rows without a usable entry the function has to
        // clear it as well as return false.
        std::string proxy = "stale";
        EXPECT_EQ(CLIRegistryGetProxy(proxy), !c.proxy.empty()) << c.server;
        EXPECT_EQ(proxy, c.proxy) << c.server;
        // For rows that expect no proxy the searched text is just the prefix, so the check then
        // demands that no such line was logged at all.
        EXPECT_EQ(capture.contains("Using manually entered proxy setting: " + c.proxy), !c.proxy.empty())
            << c.server;
    }
}

TEST_F(CLIRegistryManagerTest, AProxyThatRefusesTcpMeansADirectConnection) {
    setManualProxy("127.0.0.1:" + std::to_string(qbtest::closedLoopbackPort()));
    QBLogCapture capture;
    std::string proxy;
    EXPECT_FALSE(CLIRegistryGetProxy(proxy));
    EXPECT_EQ(proxy, "");
    EXPECT_FALSE(capture.contains("Using manually entered proxy setting"));
}

TEST_F(CLIRegistryManagerTest, ManualPacUrlComesFirstWhenItIsHttpOrHttps) {
    QBTestProxy listening;
    // The manual server stays set for every row, so the call succeeds each time; when the PAC URL
    // is refused, the result falls back to this endpoint.
    setManualProxy(listening.endpoint());
    struct Case {
        const char* autoConfigUrl;
        bool taken;
    };
    // The scheme is compared without case, but the URL is returned exactly as written, with
    // "HTTPS" still in capitals.
    const Case cases[] = {
        {"http://pac.example/proxy.pac", true},
        {"HTTPS://pac.example/proxy.pac", true},
        {"file:///etc/proxy.pac", false},
        {"", false},
    };
    for (const Case& c : cases) {
        setSetting("AutoConfigURL", RegistryValue::string(c.autoConfigUrl));
        QBLogCapture capture;
        std::string proxy;
        EXPECT_TRUE(CLIRegistryGetProxy(proxy)) << c.autoConfigUrl;
        EXPECT_EQ(proxy, c.taken ? std::string(c.autoConfigUrl) : listening.endpoint()) << c.autoConfigUrl;
        EXPECT_EQ(capture.contains(std::string("Using manually entered PAC URL: ") + c.autoConfigUrl),
                  c.taken);
    }
}

TEST_F(CLIRegistryManagerTest, ProxyEnableZeroGivesNothingWithItsLine) {
    // Neither setting helps: the file: URL is refused as a PAC URL, and ProxyServer is ignored as
    // long as ProxyEnable is absent or 0.
    setSetting("AutoConfigURL", RegistryValue::string("file:///etc/proxy.pac"));
    setSetting("ProxyServer", RegistryValue::string("127.0.0.1:1"));
    // The pass without the value has to run first, because the 0 written by the second pass stays
    // in the store.
    for (bool written : {false, true}) {
        if (written) {
            setSetting("ProxyEnable", RegistryValue::dword(0));
        }
        QBLogCapture capture;
        std::string proxy = "stale";
        EXPECT_FALSE(CLIRegistryGetProxy(proxy));
        EXPECT_EQ(proxy, "");
        EXPECT_TRUE(
            capture.contains("ProxyEnable is not set, not attempting to check for manual proxy entries."));
        // A missing ProxyEnable is usual and not worth a warning.
        EXPECT_FALSE(capture.contains("Failed to read registry key"));
    }
}

TEST_F(CLIRegistryManagerTest, AutoDetectionFollowsTheConnectionFlagsAndTheWpadName) {
    struct Case {
        const char* name;
        int flags;  // -1: no DefaultConnectionSettings
        size_t size;
        bool resolves;
        const char* proxy;
        const char* line;
    };
    // Detection hangs on bit 0x08: 0x09 contains it, 0x07 (0x04+0x02+0x01) does not. The value
    // must also be longer than 8 bytes, so the same flag counts at size 9 and is ignored at size
    // 8.
    const Case cases[] = {
        {"detect bit, wpad found", 0x09, 12, true, "http://wpad/wpad.dat",
         "Using automatically detected PAC URL: http://wpad/wpad.dat"},
        {"detect bit, nothing found", 0x08, 12, false, "", "Auto-detection failed to find any PAC URLs."},
        {"other bits only", 0x07, 12, true, "", "Proxy auto-detection is not enabled."},
        {"only 8 bytes", 0x08, 8, true, "", "Proxy auto-detection is not enabled."},
        {"9 bytes are enough", 0x08, 9, true, "http://wpad/wpad.dat", "Proxy auto-detection is enabled."},
        {"no setting at all", -1, 0, true, "", "Proxy auto-detection is not enabled."},
    };
    for (const Case& c : cases) {
        // Removes the flags of the previous row; otherwise the last row, which writes none, would
        // still see detection enabled.
        store().deleteKey(qbplatform::RegistryHive::CurrentUser, CLI_INTERNET_CONNECTIONS_PATH);
        if (c.flags >= 0) {
            setConnectionFlags(static_cast<unsigned char>(c.flags), c.size);
        }
        // wpadResolves sets the outcome of the fixture's name lookup, and resolved records the
        // names asked for, so it is emptied for each row.
        wpadResolves = c.resolves;
        resolved.clear();
        QBLogCapture capture;
        std::string proxy;
        EXPECT_EQ(CLIRegistryGetProxy(proxy), *c.proxy != '\0') << c.name;
        EXPECT_EQ(proxy, c.proxy) << c.name;
        EXPECT_TRUE(capture.contains(c.line)) << c.name;
        // Without the bit or with too short a value no lookup may happen at all, even where the
        // name would resolve. With both present "wpad" is asked for exactly once, also when the
        // lookup fails.
        const bool asked = c.flags >= 0 && (c.flags & 0x08) && c.size > 8;
        EXPECT_EQ(resolved, asked ? std::vector<std::string>{"wpad"} : std::vector<std::string>{}) << c.name;
    }
}

TEST_F(CLIRegistryManagerTest, NumbersAndRawBytesOfEachValueType) {
    const char* path = "Software\\Test";
    setUserValue(ownAccount(), path, "Dword", RegistryValue::dword(0x01020304));
    // Binary data shorter than four bytes is still a number, low byte first: 0x05 + 0x01 * 256 =
    // 0x0105.
    setUserValue(ownAccount(), path, "Short", RegistryValue::binary(std::string("\x05\x01", 2)));
    setUserValue(ownAccount(), path, "Qword", RegistryValue::qword(7));
    setUserValue(ownAccount(), path, "Text", RegistryValue::string("text"));
    struct Case {
        const char* name;
        uint32_t number;
        std::string bytes;
        const char* warning;  // null: none
    };
    // A number is read from Dword and Short only; Qword and Text give 0 with a warning, although
    // the raw read still returns their bytes. The explicit length for Qword keeps its zero bytes,
    // at the first of which a plain literal would end.
    const Case cases[] = {
        {"Dword", 0x01020304, std::string("\x04\x03\x02\x01", 4), nullptr},
        {"Short", 0x0105, std::string("\x05\x01", 2), nullptr},
        {"Qword", 0, std::string("\x07\0\0\0\0\0\0\0", 8),
         "Failed to read registry key: Qword, error: Unknown error 234"},
        {"Text", 0, "text", "Failed to read registry key: Text, error: Unknown error 234"},
        {"Missing", 0, "", "Failed to read registry key: Missing, error: No such file or directory"},
    };
    for (const Case& c : cases) {
        QBLogCapture capture;
        EXPECT_EQ(CLIRegistryCalc(path, c.name), c.number) << c.name;
        // The log is checked before CLIRegistryGet runs, so these lines can come only from
        // CLIRegistryCalc.
        EXPECT_EQ(capture.contains("Failed to read registry key"), c.warning != nullptr) << c.name;
        if (c.warning != nullptr) {
            EXPECT_TRUE(capture.contains(c.warning)) << c.name;
        }
        EXPECT_EQ(CLIRegistryGet(path, c.name), c.bytes) << c.name;
    }
    // A missing key reads as nothing, silently.
    QBLogCapture capture;
    EXPECT_EQ(CLIRegistryCalc("Software\\Nothing", "Dword"), 0u);
    EXPECT_EQ(CLIRegistryGet("Software\\Nothing", "Dword"), "");
    EXPECT_FALSE(capture.contains("Failed to read registry key"));
}

TEST_F(CLIRegistryManagerTest, ReadsTheDesktopUsersHiveElseTheServicesOwn) {
    // The two listeners have different endpoints, so the returned address tells whose hive was
    // read.
    QBTestProxy userProxy;
    QBTestProxy ownProxy;
    setManualProxy(ownProxy.endpoint());
    setUserValue("daemon", CLI_INTERNET_SETTINGS_PATH, "ProxyEnable", RegistryValue::dword(1));
    setUserValue("daemon", CLI_INTERNET_SETTINGS_PATH, "ProxyServer",
                 RegistryValue::string(userProxy.endpoint()));

    std::string proxy;
    qbplatform::setConfiguredDesktopAccount("daemon");
    EXPECT_TRUE(CLIRegistryGetProxy(proxy));
    EXPECT_EQ(proxy, userProxy.endpoint());
    // The thread acts for the user only during the call.
    EXPECT_EQ(qbplatform::RegistryStore::currentUserName(), ownAccount());

    // Nobody configured, no login session: the service's own hive.
    ScopedEnvironment noDesktopUser("QB_DESKTOP_USER", nullptr);
    qbplatform::setConfiguredDesktopAccount("");
    QBLogCapture capture;
    EXPECT_TRUE(CLIRegistryGetProxy(proxy));
    EXPECT_EQ(proxy, ownProxy.endpoint());
    if (::geteuid() == 0) {  // a service account; an ordinary user is found as itself
        EXPECT_TRUE(capture.contains("Couldn't find current user's token."));
    }
}

TEST_F(CLIRegistryManagerTest, DeleteCreatesAMissingKeyAndReportsWhetherAValueWent) {
    const char* path = "SOFTWARE\\Old\\Panel";
    // This object and CLIRegistryDelete work on the same stored data: the key created by the call
    // is visible here, and values set here are found by the call.
    const qbplatform::RegistryStore machine = store();
    EXPECT_FALSE(CLIRegistryDelete(path, "Applet"));
    EXPECT_TRUE(machine.keyExists(qbplatform::RegistryHive::LocalMachine, path));

    ASSERT_EQ(
        machine.setValue(qbplatform::RegistryHive::LocalMachine, path, "Applet", RegistryValue::string("x")),
        0);
    ASSERT_EQ(
        machine.setValue(qbplatform::RegistryHive::LocalMachine, path, "Other", RegistryValue::dword(1)), 0);
    // The value name is matched without case, and only that value goes; "Other" in the same key
    // has to remain.
    EXPECT_TRUE(CLIRegistryDelete(path, "applet"));
    RegistryValue read;
    EXPECT_NE(machine.getValue(qbplatform::RegistryHive::LocalMachine, path, "Applet", read), 0);
    EXPECT_EQ(machine.getValue(qbplatform::RegistryHive::LocalMachine, path, "Other", read), 0);
    EXPECT_FALSE(CLIRegistryDelete(path, "Applet"));
    QBLogCapture capture;
    // An empty path fails a logged precondition and returns false instead of ending the process.
    EXPECT_FALSE(CLIRegistryDelete("", "Applet"));
    EXPECT_TRUE(capture.contains("Expected condition false. (!path.empty( ))"));
}

}  // namespace
