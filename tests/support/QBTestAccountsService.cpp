/*
 * A test fixture that puts a service under test, run as root, between local nginx origins and
 * several system accounts. SetUp makes the folders and the main origin; a test then calls
 * startService, asks for URLs with originUrl or originFile, and drives downloads through the
 * helpers at the end. The origin's bytes are remembered in m_content and m_files, so that a
 * finished file can be compared with what was served. Helpers that use ASSERT return void, as
 * GoogleTest requires, and a failure there ends only the helper, not the calling test.
 */
#include "QBTestAccountsService.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "QBTestAsUser.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"

namespace qbtest {

size_t AccountsServiceTest::countOf(const std::string& text, const std::string& fragment) {
    if (fragment.empty()) {
        // An empty fragment is found at every position and would never move the search on, so the
        // loop below would not end. Matches do not overlap: "aa" is counted twice in "aaaa".
        return 0;
    }
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size())) {
        ++count;
    }
    return count;
}

AccountsServiceTest::AccountsServiceTest() : AccountsServiceTest(Setup()) {}

AccountsServiceTest::AccountsServiceTest(Setup setup) : m_setup(std::move(setup)) {}

void AccountsServiceTest::SetUp() {
    // "needs root and the accounts nobody and daemon"
    const std::vector<std::string>& accounts = m_setup.accounts;
    std::string needs = "needs root";
    // The loop goes on after a missing account, so the skip message names the full set of needs.
    bool missing = ::geteuid() != 0;
    for (size_t i = 0; i < accounts.size(); ++i) {
        needs += i > 0 ? " and " : accounts.size() > 1 ? " and the accounts " : " and the account ";
        needs += accounts[i];
        missing = missing || ::getpwnam(accounts[i].c_str()) == nullptr;
    }
    if (missing) {
        // Returns from SetUp at once, and GoogleTest then does not run the test body, so nothing
        // below has to exist.
        GTEST_SKIP() << needs;
    }
    // The origin's folder (mkdtemp made it 0700) open to every account, with its one file.
    ::chmod(m_origin.path().c_str(), 0755);
    m_content = randomContent(m_setup.originSize);
    writeFile(m_origin.path() + "/origin.bin", m_content);
    // The folders callers name lie below /tmp (TMPDIR may be a folder only root may enter).
    ASSERT_TRUE(m_home.ready());
    // Mode 01777 is that of /tmp: every account may create files here, but may not remove or
    // rename those of another.
    ASSERT_TRUE(makeFolderFor("root", sticky(), 01777)) << sticky();

    QBTestNginx::Options options;
    options.serverLines = _serverLines();
    m_nginx = std::make_unique<QBTestNginx>(m_origin.path(), options);
    ASSERT_TRUE(m_nginx->started()) << m_nginx->error();
}

std::string AccountsServiceTest::_serverLines() const {
    std::string lines = QBTestNginx::slowLocation(m_origin.path(), m_setup.slowRate);
    for (const auto& [name, further] : m_setup.locations) {
        // Each extra location is an alias of the same folder, so a file is reachable both as
        // "/a.bin" and as "/x/a.bin", the second with the further directives applied.
        lines += "location /" + name + "/ {\n    alias \"" + m_origin.path() + "/\";\n    " + further + "\n}\n";
    }
    return lines;
}

void AccountsServiceTest::startService() {
    startService(ServiceStart());
}

void AccountsServiceTest::startService(const ServiceStart& start) {
    Service::Options options;
    options.extraIni = start.extraIni;
    options.controlPlane = start.controlPlane;
    options.reachableByEveryAccount = start.reachableByEveryAccount;
    options.dataDat = start.dataDat;
    service = std::make_unique<Service>(options);
    // The environment, the calling account and the beforeStart hook all come before start(). The
    // hook runs last and can still change what was set here.
    service->machine().setEnvironment("QB_DESKTOP_USER", start.desktopUser);
    service->setCallingAccount(start.callingAccount);
    if (start.beforeStart) {
        start.beforeStart(*service);
    }
    ASSERT_TRUE(service->start()) << diagnostics();
}

std::string AccountsServiceTest::ownFolder(const std::string& account, mode_t mode) {
    const std::string folder = m_home.path() + "/own-" + account;
    // The mode counts only on the call that makes the folder; later calls return it as it stands.
    if (!exists(folder)) {
        EXPECT_TRUE(makeFolderFor(account, folder, mode)) << folder;
    }
    return folder;
}

std::string AccountsServiceTest::originUrl(const std::string& name, const std::string& location) {
    const std::string path = m_origin.path() + "/" + name;
    // A hard link gives the shared content a new name without copying it, so tests can have many
    // distinct URLs cheaply. A name can be used once, since link fails when it exists.
    EXPECT_EQ(::link((m_origin.path() + "/origin.bin").c_str(), path.c_str()), 0) << path;
    return _url(name, location);
}

std::string AccountsServiceTest::_url(const std::string& name, const std::string& location) const {
    return m_nginx->url("/" + (location.empty() ? "" : location + "/") + name);
}

std::string AccountsServiceTest::originFile(const std::string& name, size_t size, const std::string& location) {
    // Remembered under the bare name, which is how expectCompleteAt looks the bytes up.
    m_files[name] = randomContent(size);
    writeFile(m_origin.path() + "/" + name, m_files[name]);
    return _url(name, location);
}

const std::string& AccountsServiceTest::originBytes(const std::string& name) const {
    const auto file = m_files.find(name);
    // Names made by originUrl are not in m_files and fall back to the shared content.
    return file == m_files.end() ? m_content : file->second;
}

void AccountsServiceTest::_makeOriginFolder(const std::string& folder) {
    const std::string path = originFolder(folder);
    if (!exists(path)) {
        // The mode given to mkdir is cut by the umask, for example to 0700 under 077; the chmod
        // that follows is not.
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        ::chmod(path.c_str(), 0755);
    }
}

const std::string& AccountsServiceTest::folderFile(const std::string& folder, const std::string& name,
                                                   size_t size) {
    _makeOriginFolder(folder);
    const std::string path = originFolder(folder);
    // The key includes the folder, so the same name in two folders keeps separate bytes.
    std::string& bytes = m_files[folder + "/" + name] = randomContent(size);
    writeFile(path + "/" + name, bytes);
    return bytes;
}

std::string AccountsServiceTest::zerosFile(const std::string& folder, const std::string& name, int64_t size) {
    _makeOriginFolder(folder);
    const std::string path = originFolder(folder) + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
        // Growing an empty file with ftruncate makes it read as zeros without writing them, so a
        // very large size costs little time or disk space.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << path;
        ::close(fd);
    }
    return path;
}

void AccountsServiceTest::startOrigin(const std::string& folder, int64_t hashBlockSize,
                                      const std::string& serverLines, QBTestNginx*& origin,
                                      const std::string& httpLines) {
    // Stays null unless the server started, so a caller can tell after a failed assertion here.
    // The fixture keeps ownership of the server.
    origin = nullptr;
    QBTestNginx::Options options;
    options.serverLines = serverLines;
    options.httpLines = httpLines;
    options.integrityHashBlockSize = hashBlockSize;
    m_furtherOrigins.push_back(std::make_unique<QBTestNginx>(originFolder(folder), options));
    ASSERT_TRUE(m_furtherOrigins.back()->started()) << m_furtherOrigins.back()->error();
    origin = m_furtherOrigins.back().get();
}

void AccountsServiceTest::downloadFinished(const std::string& url, const std::string& path) {
    using namespace std::chrono_literals;
    ASSERT_EQ(service->downloadFileProved(url, path, service->callingAccount()), "null") << diagnostics();
    const std::map<std::string, std::string> attributes = service->waitForEnd(url, 120s);
    // The error text is looked up only when the comparison fails.
    ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
    ASSERT_EQ(attributes.at("path"), path);
}

void AccountsServiceTest::downloadRunning(const std::string& url, const std::string& path) {
    using namespace std::chrono_literals;
    ASSERT_EQ(service->downloadFileProved(url, path, service->callingAccount()), "null") << diagnostics();
    // The origin must be slow enough for the file, since a download that has already completed
    // fails this check.
    ASSERT_EQ(service->waitForProgress(url, 60s)["status"], "DOWNLOADING") << diagnostics();
}

void AccountsServiceTest::pause(const std::string& url) {
    using namespace std::chrono_literals;
    service->pauseFile(url);
    // Waits for the state to be reported, so that the test goes on only once the pause has taken
    // hold.
    ASSERT_EQ(service->waitForStatus(url, "PAUSED", 30s)["status"], "PAUSED") << diagnostics();
}

void AccountsServiceTest::expectCompleteAt(const std::string& url, const std::string& path,
                                           const std::string& account) {
    using namespace std::chrono_literals;
    // Starts nothing itself: the test must have asked for the download already.
    const std::map<std::string, std::string> attributes = service->waitForEnd(url, 120s);
    ASSERT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
    EXPECT_EQ(attributes.at("path"), path);
    const FileSnapshot file = FileSnapshot::of(path);
    // The text after the last slash is the key, so "/x/a.bin" looks up "a.bin"; the URL has to
    // come from originUrl or originFile. Comparing inside EXPECT_TRUE keeps binary content out of
    // the failure message.
    EXPECT_TRUE(file.bytes == originBytes(url.substr(url.rfind('/') + 1))) << "other bytes";
    EXPECT_EQ(file.owner, uidOf(account));
}

std::string AccountsServiceTest::play(const std::string& url, const std::string& account) {
    // The folder is named after the account, so repeated plays by one account share it.
    const std::string folder = playerFolder(account, account);
    const std::string answer = Service::playerAnswer(service->startPlayerAs(url, folder, account), folder);
    EXPECT_FALSE(answer.empty()) << QBTestTempDir::read(folder + "/curl.err");
    return answer;
}

std::string AccountsServiceTest::playerFolder(const std::string& name, const std::string& account) {
    // The name is separate from the account, so one account can have several player folders.
    const std::string folder = m_home.path() + "/player-" + name;
    if (!exists(folder)) {
        EXPECT_TRUE(makeFolderFor(account, folder, 0755)) << folder;
    }
    return folder;
}

}  // namespace qbtest
