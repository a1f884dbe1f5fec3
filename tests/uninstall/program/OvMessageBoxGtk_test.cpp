// The GTK message box on a virtual X server: the window appears with its caption and its
// buttons, a screenshot can be taken, the 200 ms timer runs and its callback's message disables a
// button, and pressing Yes (its mnemonic, Alt+Y) ends the dialog with id 6.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QBTestDirFixture.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestScopedEnvironment.h"

namespace fs = std::filesystem;

namespace {

std::string findProgram(const char* name) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(folder) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

class OvMessageBoxGtkTest : public QBTestDirFixture {
protected:
    void TearDown() override {
        for (pid_t pid : {m_probe, m_server}) {
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                qbtest::finishProgram(pid, std::chrono::seconds(10));
            }
        }
        QBTestDirFixture::TearDown();
    }

    // Starts Xvfb on a free display; its name (":N"), or "" when none can be started.
    std::string startServer(const std::string& xvfb) {
        for (int number = 91; number < 120; ++number) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
            if (fs::exists(lock) || fs::exists(socket)) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            m_server =
                qbtest::startProgram({xvfb, display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                                     qbtest::currentEnvironment(), at("xvfb.out"), at("xvfb.err"));
            if (m_server <= 0) {
                return {};
            }
            // Another test may have taken the same number between the check and the start: of two
            // servers only one keeps the display, and its lock file names it. Ours may be slow to
            // give up, so the display is ours only once the lock names our server.
            bool ended = false;
            const bool ours = qbtest::waitUntil(
                [&] {
                    ended = ::waitpid(m_server, nullptr, WNOHANG) == m_server;
                    return ended || (fs::exists(socket) && lockHolder(lock) == m_server);
                },
                std::chrono::seconds(10));
            // The socket may stand before the server answers on it (under load): a program started
            // then finds no display and runs without a window. The display is ready once an X client
            // gets an answer from it.
            if (ours && !ended &&
                qbtest::waitUntil(
                    [&] {
                        return !qbtest::commandOutput("DISPLAY=" + display + " " + findProgram("xdotool") +
                                                      " getdisplaygeometry 2>/dev/null")
                                    .empty();
                    },
                    std::chrono::seconds(10))) {
                return display;
            }
            if (!ended) {
                ::kill(m_server, SIGTERM);
                qbtest::finishProgram(m_server, std::chrono::seconds(5));
            }
            m_server = -1;
        }
        return {};
    }

    // The process named by an X server's lock file (its number in text), or -1.
    static pid_t lockHolder(const std::string& lock) {
        std::ifstream in(lock);
        long pid = -1;
        return in >> pid ? static_cast<pid_t>(pid) : -1;
    }

    pid_t m_server = -1;
    pid_t m_probe = -1;
};

TEST_F(OvMessageBoxGtkTest, TheDialogShowsAndYesAnswers6) {
#ifndef QB_TEST_MESSAGEBOX_SHOW
    GTEST_SKIP() << "built without GTK 3 (libgtk-3-dev): no window back-end to test";
#else
    const std::string xvfb = findProgram("Xvfb");
    const std::string xdotool = findProgram("xdotool");
    const std::string xwd = findProgram("xwd");
    if (xvfb.empty() || xdotool.empty() || xwd.empty()) {
        GTEST_SKIP() << "Xvfb, xdotool or xwd is not installed (scripts/install-deps installs them)";
    }
    const std::string display = startServer(xvfb);
    if (display.empty()) {
        GTEST_SKIP() << "no X server could be started: " << qbtest::readFile(at("xvfb.err"));
    }
    ScopedEnvironment displayVariable("DISPLAY", display);
    ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
    const std::string caption = "Confirm removal " + std::to_string(::getpid());
    // A sanitized build's leak check leaves out what GTK keeps for the life of the process.
    std::vector<std::string> environment = qbtest::currentEnvironment();
    const char* source = std::getenv("QB_TEST_SOURCE_DIR");
    if (source != nullptr) {
        environment.push_back(std::string("LSAN_OPTIONS=suppressions=") + source +
                              "/tests/uninstall/program/gtk-lsan.supp");
    }
    const auto startProbe = [&] {
        m_probe = qbtest::startProgram({QB_TEST_MESSAGEBOX_SHOW, caption}, environment, at("probe.out"),
                                       at("probe.err"));
    };
    startProbe();
    ASSERT_GT(m_probe, 0);

    std::string window;
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            // The server's socket may stand before the server accepts on it (under load): a probe
            // that found no display yet is started again.
            int status = 0;
            if (m_probe > 0 && ::waitpid(m_probe, &status, WNOHANG) == m_probe) {
                m_probe = -1;
                if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
                    startProbe();
                }
                return false;
            }
            window = qbtest::commandOutput(xdotool + " search --onlyvisible --name '^" + caption +
                                           "$' 2>/dev/null");
            return !window.empty();
        },
        std::chrono::seconds(20)))
        << qbtest::readFile(at("probe.err"));
    window = window.substr(0, window.find('\n'));
    EXPECT_EQ(qbtest::commandOutput(xdotool + " getwindowname " + window), caption + "\n");

    const std::string shot = at("dialog.xwd");
    qbtest::commandOutput(xwd + " -silent -id " + window + " -out '" + shot + "'");
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 10000u);  // a header, a colour map and the window's pixels

    EXPECT_NE(qbtest::readFile(at("probe.err")).find("buttons=_Yes,_No\n"), std::string::npos)
        << qbtest::readFile(at("probe.err"));
    EXPECT_TRUE(qbtest::waitUntil(
        [&] {
            return qbtest::readFile(at("probe.err")).find("timer buttons=_Yes,_No(disabled)\n") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)));

    // Alt+Y is the Yes button's mnemonic ("&Yes"): pressing it clicks the button.
    qbtest::commandOutput(xdotool + " windowfocus --sync " + window + " key --clearmodifiers alt+y");
    EXPECT_EQ(qbtest::finishProgram(m_probe, std::chrono::seconds(20)), 0)
        << qbtest::readFile(at("probe.err"));
    m_probe = -1;
    EXPECT_EQ(qbtest::readFile(at("probe.out")), "result=00000000 pressed=6\nnotifications=7,0,2,5\n")
        << qbtest::readFile(at("probe.err"));
#endif
}

// The program "uninstall" run interactively on a desktop: the progress window shows (made on the
// thread that owns GTK) while the engine works on another thread, and the run ends as before.
TEST_F(OvMessageBoxGtkTest, TheProgressWindowShowsWhileTheEngineWorks) {
#ifndef QB_TEST_MESSAGEBOX_SHOW
    GTEST_SKIP() << "built without GTK 3 (libgtk-3-dev): no window back-end to test";
#else
    const std::string xvfb = findProgram("Xvfb");
    const std::string xdotool = findProgram("xdotool");
    if (xvfb.empty() || xdotool.empty()) {
        GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps installs them)";
    }
    const std::string display = startServer(xvfb);
    if (display.empty()) {
        GTEST_SKIP() << "no X server could be started: " << qbtest::readFile(at("xvfb.err"));
    }
    ScopedEnvironment displayVariable("DISPLAY", display);  // for xdotool
    const std::string install = at("install");
    fs::create_directories(install);
    for (const char* name : {"installer.txt", "guid.ini", "client.ini"}) {
        qbtest::writeFile(install + "/" + name, name);
    }
    const std::string program = install + "/uninstall";
    fs::copy_file(QB_TEST_UNINSTALL_PROGRAM, program);
    // The service-control stand-in holds the engine until the test lets it go.
    qbtest::writeFile(at("sc"), "#!/bin/sh\necho \"$@\" >> '" + at("sc.log") + "'\nwhile [ ! -e '" +
                                    at("release") + "' ]; do sleep 0.1; done\n");
    ::chmod(at("sc").c_str(), 0755);
    fs::create_directories(at("run"));
    std::vector<std::string> environment =
        qbtest::currentEnvironmentWithout({"DISPLAY=", "WAYLAND_DISPLAY=", "LANG=", "LC_"});
    for (const std::string& entry :
         {"DISPLAY=" + display, "QB_INSTALL_DIR=" + install, "QB_REGISTRY_ROOT=" + at("registry"),
          "QB_SC_PROGRAM=" + at("sc"), "QB_SERVICE_RUN_DIR=" + at("run"), std::string("QZE_OVERRIDE_PROXY_PORT=1"),
          std::string("LANG=C"), std::string("QB_UNINSTALL_EUID=0"), std::string("QB_MESSAGEBOX_SCRIPT=200,202")}) {
        environment.push_back(entry);
    }
    const char* source = std::getenv("QB_TEST_SOURCE_DIR");
    if (source != nullptr) {
        environment.push_back(std::string("LSAN_OPTIONS=suppressions=") + source +
                              "/tests/uninstall/program/gtk-lsan.supp");
    }
    m_probe = qbtest::startProgram({program}, environment, at("out.txt"), at("err.txt"));
    ASSERT_GT(m_probe, 0);
    std::string window;
    const bool shown = qbtest::waitUntil(
        [&] {
            window = qbtest::commandOutput(xdotool +
                                           " search --onlyvisible --name '^Ovrane Marrowgate Interface$' 2>/dev/null");
            return !window.empty();
        },
        std::chrono::seconds(30));
    qbtest::writeFile(at("release"), "");
    EXPECT_TRUE(shown) << qbtest::readFile(at("err.txt"));
    EXPECT_EQ(qbtest::finishProgram(m_probe, std::chrono::seconds(60)), 0) << qbtest::readFile(at("err.txt"));
    m_probe = -1;
    EXPECT_FALSE(fs::exists(install));
    EXPECT_EQ(qbtest::readFile(at("err.txt")).find("off the thread that owns GTK"), std::string::npos)
        << qbtest::readFile(at("err.txt"));
#endif
}

}  // namespace
