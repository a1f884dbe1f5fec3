// Test helper: headless Chromium (the Debian package "chromium") as the caller of a test, with
// every host name kept on the loopback: the host resolver maps evil.test to 127.0.0.1, lets
// localhost and 127.0.0.1 through and answers every other name as not found, and background
// networking, component updates, sync and extensions are off, so no packet leaves the machine.
// Each browser gets a temporary profile folder (also its HOME, and its TMPDIR below it), removed
// with it: a test leaves nothing of the browser's in its own TMPDIR.
//
// The browser runs in a process group of its own; close() (and the destructor) ends the whole
// group, politely first and by force after a short wait, so that no renderer outlives the test.
// A test bounds its run time itself by waiting for the page's reports with a limit. Owned by one
// test, on its thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "QBTestTempDir.h"

class QBTestBrowser {
public:
    // What a browser test says when it skips.
    static constexpr const char* MISSING_MESSAGE = "chromium is not installed; browser checks skipped";
    // The resolver rules that keep every name on the loopback.
    static constexpr const char* HOST_RESOLVER_RULES =
        "MAP evil.test 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1";

    QBTestBrowser() = default;
    ~QBTestBrowser();
    QBTestBrowser(const QBTestBrowser&) = delete;
    QBTestBrowser& operator=(const QBTestBrowser&) = delete;

    // The chromium program: QB_TEST_CHROMIUM when set, else "chromium" or "chromium-browser" on
    // the PATH; "" when there is none.
    static std::string programPath();
    static bool isInstalled() { return !programPath().empty(); }

    // Starts the browser on the URL. False when it could not be started.
    bool open(const std::string& url);
    // Ends the browser and its children; nothing when none runs.
    void close();
    // The browser's standard error so far (for failure messages).
    std::string errorOutput() const;

private:
    QBTestTempDir m_profile;
    pid_t m_pid = -1;
};
