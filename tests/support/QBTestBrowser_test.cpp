// The browser helper as the browser checks use it: a browser that loaded a page and was ended
// leaves nothing in the test's TMPDIR. Chromium makes folders of its own there
// (org.chromium.Chromium.*) and left one behind for every browser a test run opened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "QBTestBrowser.h"
#include "QBTestPageServer.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestTempDir.h"

namespace {

// Enough for a browser to start and a page to finish on a loaded two-core machine.
constexpr std::chrono::seconds kPageLimit(60);

// The names in a folder, one a line.
std::string listing(const std::string& folder) {
    std::string names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names += entry.path().filename().string() + "\n";
    }
    return names;
}

TEST(QBTestBrowser, LeavesNothingInTheTestsTemporaryFolder) {
    if (!QBTestBrowser::isInstalled()) {
        GTEST_SKIP() << QBTestBrowser::MISSING_MESSAGE;
    }
    const QBTestTempDir outer;
    ASSERT_FALSE(outer.path().empty());
    const ScopedEnvironment tmpdir("TMPDIR", outer.path());
    QBTestPageServer pages;
    ASSERT_NE(pages.port(), 0);
    // Ended both ways: by close() while the page is open, and by the helper's end alone.
    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "closed" : "ended with the helper");
        const std::string report = closed ? "closed" : "ended";
        pages.servePage("/" + report + ".html", std::string("<!doctype html><html><head><script>") +
                                                    QBTestPageServer::PAGE_SCRIPT + "\nreport('" + report +
                                                    "', 'loaded');\n</script></head><body></body></html>");
        {
            QBTestBrowser browser;
            ASSERT_TRUE(browser.open(pages.url("127.0.0.1", "/" + report + ".html")));
            std::string value;
            ASSERT_TRUE(pages.waitForReport(report, value, kPageLimit)) << browser.errorOutput();
            if (closed) {
                browser.close();
            }
        }
        EXPECT_EQ(listing(outer.path()), "");
    }
}

}  // namespace
