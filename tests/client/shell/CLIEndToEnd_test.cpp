// The first download end to end: the real service through the service host, asked over its
// local API to fetch from nginx on loopback, with the content server's domain check answered by
// the test's policy server. What comes out is compared byte for byte with what nginx served.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kLargeFileSize = 64u * 1024 * 1024;

using qbtest::readFile;

class CLIEndToEndTest : public testing::Test {
protected:
    CLIEndToEndTest() {
        m_content = qbtest::randomContent(kLargeFileSize);
        for (const char* name : {"big.bin", "copy.bin"}) {
            std::ofstream(m_origin.path() + "/" + name, std::ios::binary) << m_content;
        }
        ::chmod(m_origin.path().c_str(), 0755);
    }

    std::string diagnostics() const { return service.diagnostics(); }

    QBTestTempDir m_origin;
    std::string m_content;
    qbtest::Service service;
};

TEST_F(CLIEndToEndTest, DownloadsWithAndWithoutATargetPathAndDeliversEveryByte) {
    QBTestNginx nginx(m_origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_TRUE(service.start()) << diagnostics();

    // Without a path: no challenge, the file lands in the cache folder.
    const std::string plain = nginx.url("/big.bin");
    ASSERT_EQ(service.downloadFile(plain), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(plain, "COMPLETE", 180s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["size"], std::to_string(kLargeFileSize));
    EXPECT_EQ(attributes["progress"], attributes["size"]);
    ASSERT_FALSE(attributes["path"].empty());
    EXPECT_TRUE(readFile(attributes["path"]) == m_content) << attributes["path"];

    // With a path: the caller first proves it can write there.
    const std::string folder = service.machine().dir().path() + "/Downloads";
    std::filesystem::create_directories(folder);
    const std::string target = folder + "/saved copy.bin";
    const std::string withPath = nginx.url("/copy.bin");
    const std::string challenge = service.downloadFile(withPath, target);
    ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge;
    const std::string token = challenge.substr(10);
    EXPECT_EQ(token.size(), 44u);
    std::ofstream(target, std::ios::binary) << token;
    ASSERT_EQ(service.downloadFile(withPath, target), "null") << diagnostics();
    attributes = service.waitForStatus(withPath, "COMPLETE", 180s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["path"], target);
    EXPECT_EQ(attributes["progress"], std::to_string(kLargeFileSize));
    EXPECT_TRUE(readFile(target) == m_content);

    EXPECT_EQ(service.stop(), 0);
}

TEST_F(CLIEndToEndTest, SigtermDuringASlowDownloadLeavesItDisconnectedAfterARestart) {
    // The origin sends this location at 512 KiB/s per connection.
    QBTestNginx::Options options;
    options.serverLines = QBTestNginx::slowLocation(m_origin.path(), "512k");
    QBTestNginx nginx(m_origin.path(), options);
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_TRUE(service.start()) << diagnostics();

    const std::string url = nginx.url("/slow/big.bin");
    ASSERT_EQ(service.downloadFile(url), "null") << diagnostics();
    std::map<std::string, std::string> attributes;
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            attributes = service.fileAttributes(url);
            return attributes["status"] == "DOWNLOADING" && attributes["progress"] != "0" &&
                   !attributes["progress"].empty();
        },
        60s))
        << diagnostics();

    EXPECT_EQ(service.stop(), 0) << diagnostics();
    ASSERT_TRUE(service.start()) << diagnostics();
    attributes = service.fileAttributes(url);
    EXPECT_EQ(attributes["status"], "DISCONNECTED") << diagnostics();
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
