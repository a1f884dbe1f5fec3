/*
 * Checks how _ov_isServiceRunning and _ov_isClientRunning judge the service. The first needs a
 * service key in the registry store and a pid file naming a live process; the second also needs an
 * answer containing "pong" from the local API port. One table sets these conditions row by row and
 * calls both functions on the same state. The server's request count shows whether a ping was
 * sent.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "OvHealthCheck.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"
#include "QBTestHttpServer.h"
#include "QBTestLoopback.h"
#include "QBTestTempDir.h"

namespace {

// A machine of the test's own: registry store and run folder in a temporary folder, and the
// local API port on the test's server.
class OvHealthCheckTest : public testing::Test {
protected:
    // An empty folder path would turn the overrides into /registry and /run on the real machine,
    // so the setup stops there. The members already exist at this point, so the server's port is
    // known.
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ::setenv("QB_REGISTRY_ROOT", (dir.path() + "/registry").c_str(), 1);
        ::setenv("QB_SERVICE_RUN_DIR", (dir.path() + "/run").c_str(), 1);
        ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(server.port()).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QB_REGISTRY_ROOT");
        ::unsetenv("QB_SERVICE_RUN_DIR");
        ::unsetenv("QZE_OVERRIDE_PROXY_PORT");
    }

    // The key alone, without values, is enough to count as installed.
    void installService() const {
        const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
        ASSERT_EQ(
            store.createKey(qbplatform::RegistryHive::LocalMachine, qbplatform::serviceKeyPath("Ovrane")), 0);
    }

    // Gives a pid that no longer names a process: the child exits at once and waitpid reaps it,
    // since a zombie would still hold the pid. _exit keeps the child from running the test
    // program's exit handlers.
    static pid_t endedProcess() {
        const pid_t child = ::fork();
        if (child == 0) {
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return child;
    }

    QBTestTempDir dir;
    QBTestHttpServer server;
};

TEST_F(OvHealthCheckTest, RunningServiceMustAnswerPong) {
    enum class Host { None, Ended, Live };
    const struct {
        const char* name;
        bool installed;
        Host host;
        std::optional<std::string> answer;  // nothing: the port is closed
        // What _ov_isClientRunning must return; the result for _ov_isServiceRunning follows from
        // installed and host instead.
        bool running;
    } cases[] = {
        {"no service key", false, Host::Live, QBTestHttpServer::response(200, "OK", "pong"), false},
        {"no pid file", true, Host::None, QBTestHttpServer::response(200, "OK", "pong"), false},
        {"host ended", true, Host::Ended, QBTestHttpServer::response(200, "OK", "pong"), false},
        {"answers pong", true, Host::Live, QBTestHttpServer::response(200, "OK", "{\"ping\":\"pong\"}"),
         true},
        {"pong in any answer", true, Host::Live, QBTestHttpServer::response(500, "Err", "pong"), true},
        {"answers without pong", true, Host::Live, QBTestHttpServer::response(200, "OK", "pang"), false},
        {"port closed", true, Host::Live, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
        // Rows share one store and one run folder, so both are cleared first. The result is not
        // checked because the key may not exist yet, as in the first row.
        store.deleteKey(qbplatform::RegistryHive::LocalMachine, qbplatform::serviceKeyPath("Ovrane"));
        if (c.installed) {
            installService();
        }
        dir.remove("run");
        if (c.host != Host::None) {
            ASSERT_EQ(
                qbplatform::writeServicePid("Ovrane", c.host == Host::Live ? ::getpid() : endedProcess()), 0);
        }
        // The server's list grows over the rows, so a row is judged by the difference.
        const size_t asked = server.requests().size();
        if (c.answer) {
            // The answer is copied into the handler, which stays in the server after this table
            // has gone out of scope.
            server.setHandler([answer = *c.answer](const std::string&) {
                QBTestHttpServer::Reply reply;
                reply.pieces.push_back(answer);
                return reply;
            });
            ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(server.port()).c_str(), 1);
        } else {
            ::setenv("QZE_OVERRIDE_PROXY_PORT", std::to_string(qbtest::closedLoopbackPort()).c_str(), 1);
        }
        // The answer plays no part here: with "pang" or a closed port the service still counts as
        // running while the client does not.
        EXPECT_EQ(_ov_isServiceRunning(), c.installed && c.host == Host::Live) << c.name;
        EXPECT_EQ(_ov_isClientRunning(), c.running) << c.name;
        const auto requests = server.requests();
        // Just one ping for the two calls together, so the service check by itself sends nothing.
        // With the port closed, the server sees no request either.
        if (c.installed && c.host == Host::Live && c.answer) {
            ASSERT_EQ(requests.size(), asked + 1) << c.name;
            EXPECT_EQ(requests.back(),
                      "GET /api?function=ping&cid=0&installcpcode=-1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                << c.name;
        } else {
            EXPECT_EQ(requests.size(), asked) << c.name << ": no ping for a service that is not running";
        }
    }
}

}  // namespace
