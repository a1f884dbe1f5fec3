// The real service end to end (through the service host, nginx on loopback as origin) with
// entries a user may put at the names it reads in the user's folder: a FIFO or a link where the
// token of a download to a path is expected. The local API thread that checks the token answers
// every caller, so the check must end at once with its refusal and leave the service answering.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;

class CLIEndToEndFifosTest : public testing::Test {
protected:
    CLIEndToEndFifosTest() {
        m_content = qbtest::randomContent(256 * 1024);
        std::ofstream(m_origin.path() + "/file.bin", std::ios::binary) << m_content;
        ::chmod(m_origin.path().c_str(), 0755);
    }

    std::string diagnostics() const { return service.diagnostics(); }
    // Whether the service answers a ping within a second.
    bool answersPing() { return service.api("function=ping&cid=0", 1000).find("pong") != std::string::npos; }

    QBTestTempDir m_origin;
    std::string m_content;
    qbtest::Service service;
};

TEST_F(CLIEndToEndFifosTest, WhatStandsAtTheTokensNameEndsTheCheckAtOnce) {
    QBTestNginx nginx(m_origin.path());
    ASSERT_TRUE(nginx.started()) << nginx.error();
    ASSERT_TRUE(service.start()) << diagnostics();
    const std::string folder = service.machine().dir().path() + "/Downloads";
    std::filesystem::create_directories(folder);

    struct Case {
        const char* name;
        // Puts the entry at the token's path, the token being known.
        std::function<void(const std::string& path, const std::string& token)> plant;
    };
    const std::vector<Case> cases = {
        {"FIFO", [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
        {"link to a file holding the token",
         [](const std::string& path, const std::string& token) {
             std::ofstream(path + ".elsewhere", std::ios::binary) << token;
             ASSERT_EQ(::symlink((path + ".elsewhere").c_str(), path.c_str()), 0);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = nginx.url("/file.bin?case=" + std::to_string(++n));
        const std::string path = folder + "/case" + std::to_string(n) + ".bin";
        const std::string challenge = service.downloadFile(url, path);
        ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge << diagnostics();
        c.plant(path, challenge.substr(10));
        EXPECT_EQ(service.downloadFile(url, path), "Permission denied. Can't validate token (no file)")
            << diagnostics();
        EXPECT_TRUE(answersPing()) << diagnostics();
        EXPECT_FALSE(std::filesystem::exists(path + ".part"));
    }

    // The token in a regular file at the name is taken, and the download completes.
    const std::string url = nginx.url("/file.bin");
    const std::string path = folder + "/taken.bin";
    const std::string challenge = service.downloadFile(url, path);
    ASSERT_EQ(challenge.rfind("Challenge:", 0), 0u) << challenge << diagnostics();
    std::ofstream(path, std::ios::binary) << challenge.substr(10);
    ASSERT_EQ(service.downloadFile(url, path), "null") << diagnostics();
    std::map<std::string, std::string> attributes = service.waitForStatus(url, "COMPLETE", 120s);
    ASSERT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_TRUE(qbtest::readFile(path) == m_content);
    EXPECT_TRUE(answersPing()) << diagnostics();
    EXPECT_EQ(service.stop(), 0) << diagnostics();
}

}  // namespace
