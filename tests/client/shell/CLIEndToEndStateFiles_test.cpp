// The real service end to end (through the service host, nginx on loopback as the origin): the
// state the service keeps holds callers' cookies and credentials, no other account may read it,
// and no other file holds them (the logs mask them). A start makes the files that an earlier
// version left open (the state file, a copy kept aside, the set-aside file, the logs) 0600, and
// removes the temporary files of full saves that a killed service left, but never a file of a
// process that runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QBTestAccountsService.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

namespace {
namespace statefiles {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CLIEndToEndStateFilesTest : public qbtest::AccountsServiceTest {
protected:
    static mode_t modeOf(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Writes the file with the mode, as an earlier version left it.
    static void leave(const std::string& path, const std::string& text, mode_t mode) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
};

TEST_F(CLIEndToEndStateFilesTest, NoFileOfTheServiceShowsACallersSecretsToOtherAccounts) {
    const pid_t ended = qbtest::endedProcessId();
    const qbtest::RunningProcess runs;
    ASSERT_GT(ended, 0);
    ASSERT_GT(runs.pid(), 0);
    std::string state;
    std::string killed;
    std::string running;
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "LogFilterString=*,INFO+\r\n", .beforeStart = [&](qbtest::Service& starting) {
             state = starting.machine().stateFile();
             killed = state + ".tmp." + std::to_string(ended) + ".3";
             running = state + ".tmp." + std::to_string(runs.pid()) + ".0";
             leave(state, "{}\n", 0644);
             leave(state + ".bad-231201_120000", "{}\n", 0644);
             leave(state + ".set-aside", "\n{\"updates\": {}}\n", 0644);
             leave(killed, "{\"updates\":", 0644);
             leave(running, "{\"updates\":", 0644);
             leave(starting.machine().debugLog(), "", 0644);
             leave(starting.machine().debugLog() + ".231201_120000.upload", "an old log", 0644);
         }}));
    EXPECT_TRUE(service->waitForLog(
        "The state's file '" + state + "' was open to other accounts (mode 0644); it is 0600 now.", 10s))
        << diagnostics();
    EXPECT_TRUE(service->waitForLog("Removed '" + killed + "'", 10s)) << diagnostics();
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running)) << "a file of a process that runs";

    // A caller's download with its cookie and credentials, acknowledged (saved) and finished.
    const std::vector<std::string> secrets = {
        "session=c00kie-of-the-caller",
        "dXNlcjpwYXNzLW9mLXRoZS1jYWxsZXI=", "token=query-secret-of-the-caller"};
    const std::string url = originUrl("secret.bin");
    ASSERT_EQ(service->downloadFile(url, "",
                                    {.query = "&cookiestring=" + qbtest::Service::encode(secrets[0]) +
                                              "&basicauth=" + qbtest::Service::encode(secrets[1]) +
                                              "&queryauth=" + qbtest::Service::encode(secrets[2]),
                                     .headers = {}}),
              "null")
        << diagnostics();
    ASSERT_EQ(service->waitForEnd(url, 60s).at("status"), "COMPLETE") << diagnostics();
    for (const std::string& file :
         {state, state + ".bad-231201_120000", state + ".set-aside", running, service->machine().debugLog(),
          service->machine().debugLog() + ".231201_120000.upload"}) {
        EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    ASSERT_EQ(service->stop(), 0) << diagnostics();

    // Every file under the machine's folders (the installation with its state, logs and cache, the
    // registry store, the run folder) that holds one of the secrets is the service's alone, and only
    // the state file holds them.
    std::vector<std::string> holders;
    for (const auto& entry : fs::recursive_directory_iterator(service->machine().dir().path())) {
        std::error_code unknown;
        if (!entry.is_regular_file(unknown)) {
            continue;
        }
        const std::string text = qbtest::readFile(entry.path().string());
        for (const std::string& secret : secrets) {
            if (text.find(secret) != std::string::npos) {
                holders.push_back(entry.path().string());
                EXPECT_EQ(modeOf(entry.path().string()) & 077, 0u) << entry.path() << " holds " << secret;
                break;
            }
        }
    }
    // Only the state file holds them: the logs (every channel at INFO) mask them.
    EXPECT_EQ(holders, std::vector<std::string>{state});
    EXPECT_EQ(modeOf(state), 0600u);
}

}  // namespace statefiles
}  // namespace
