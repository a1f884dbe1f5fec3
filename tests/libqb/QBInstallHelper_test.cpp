/*
 * Runs the control panel installation end to end against real files: shell scripts play the
 * installer, and a registry store under a temporary root takes the keys. An old program is first
 * moved aside and copied back, then the installer runs, and only its success leads to the registry
 * keys and the task file. A failed installer leaves the old program in place, and a failed
 * registration takes back the keys. The fixture redirects process-wide settings, namely an
 * environment variable, the system information, the file operations, the texts and the log filter,
 * and its destructor puts them back for the next test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "QBInstallHelper.h"
#include "QBLocalizedMessages.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBPlatformRegistryStore.h"
#include "QBTestTempDir.h"

namespace {

namespace fs = std::filesystem;
using qbplatform::RegistryHive;
using qbplatform::RegistryStore;
using qbplatform::RegistryValue;

// The applet's own key, looked up under ClassesRoot. The two entries below are under LocalMachine,
// and which of them an installation writes depends on the system.
const std::string kClsidKey = std::string("CLSID\\") + QBInstallHelper::kAppletClsid;
const std::string kAppletEntry32 =
    std::string(QBInstallHelper::kNameSpaceKey) + "\\" + QBInstallHelper::kAppletClsid;
const std::string kAppletEntry64 =
    std::string(QBInstallHelper::kNameSpaceKey64) + "\\" + QBInstallHelper::kAppletClsid;

// The installer stand-ins: shell scripts started directly through their "#!" line. Each
// notes where it ran, how many arguments it got and what it found of the old program.
const char* const kSucceedingInstaller =
    "#!/bin/sh\n"
    "pwd > ran-in\n"
    "echo $# > argument-count\n"
    "cat Brantle.exe > found-program 2>/dev/null\n"
    "printf new > Brantle.exe\n"
    "mkdir -p Languages && printf new > Languages/en.txt\n"
    "exit 0\n";
// Touches neither the program nor its data folder, so any change found there afterwards was made
// by the helper.
const char* const kFailingInstaller =
    "#!/bin/sh\n"
    "pwd > ran-in\n"
    "exit 1\n";

// A registry under a temporary root, an installation folder, Info lines of the installer
// channel captured, English texts and a 32-bit system unless a test says otherwise.
class QBInstallHelperTest : public testing::Test {
protected:
    QBInstallHelperTest() : m_install(m_dir.path() + "/install") {
        // The value is copied before the variable is set, because the pointer from getenv may not
        // survive that. The flag tells an unset variable from an empty one, so that the destructor
        // can restore either.
        const char* saved = std::getenv("QB_REGISTRY_ROOT");
        m_hadRoot = saved != nullptr;
        m_savedRoot = m_hadRoot ? saved : "";
        ::setenv("QB_REGISTRY_ROOT", m_registry.path().c_str(), 1);
        fs::create_directories(m_install);
        // Only LANG gets an answer and other names read as unset, so the language of the texts
        // does not depend on the machine running the test.
        QBInstallerHelper_::QBLocalizedResetForTesting([](const char* name) -> std::optional<std::string> {
            return std::string(name) == "LANG" ? std::optional<std::string>("en_US.UTF-8") : std::nullopt;
        });
        setSystem("Linux", false);
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; KEY_EVENTS,* ; QB_INSTALLER,*");
    }
    // Runs after the test body, when a file operations object local to the test is already gone.
    // The helper would otherwise keep a pointer to it into the next test.
    ~QBInstallHelperTest() override {
        QBLog::channelConfig().setFilterFromString("");
        QBInstallHelper::setOSInfoSourceForTesting({});
        QBInstallHelper::setFileOperationsForTesting(nullptr);
        QBInstallerHelper_::QBLocalizedResetForTesting({});
        if (m_hadRoot) {
            ::setenv("QB_REGISTRY_ROOT", m_savedRoot.c_str(), 1);
        } else {
            ::unsetenv("QB_REGISTRY_ROOT");
        }
    }

    // The lambda holds copies of both values because it is called long after this function has
    // returned.
    static void setSystem(const std::string& name, bool wow64) {
        QBInstallHelper::setOSInfoSourceForTesting([name, wow64](std::string& osName, bool& isWow64) {
            osName = name;
            isWow64 = wow64;
        });
    }

    // The script is started directly and not through a shell command, so it needs the execute
    // permission.
    void writeInstaller(const char* script) const {
        const std::string path = m_install + "/" + QBInstallHelper::kInstallerName;
        write(path, script);
        ::chmod(path.c_str(), 0755);
    }

    // The text "old" here against the installer's "new" tells later which copy of a file survived.
    void installOldProgram() const {
        write(m_install + "/Brantle.exe", "old");
        fs::create_directories(m_install + "/Languages");
        write(m_install + "/Languages/en.txt", "old");
    }

    // The stream is a temporary, so the file is written out and closed at the end of the
    // statement, before a test reads it or starts it as a program. The folder has to exist
    // already.
    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const std::string& path) { return QBTestTempDir::read(path); }

    // The marker keeps a value that is absent apart from one that exists with no text.
    std::string value(RegistryHive hive, const std::string& key, const std::string& name) const {
        RegistryValue result;
        if (RegistryStore(m_registry.path()).getValue(hive, key, name, result) != 0) {
            return "<missing>";
        }
        return result.text;
    }
    bool keyExists(RegistryHive hive, const std::string& key) const {
        return RegistryStore(m_registry.path()).keyExists(hive, key);
    }
    // Looks at both places for the entry, so a test that expects no registration need not know
    // which kind of system it runs as.
    bool appletRegistered() const {
        return keyExists(RegistryHive::ClassesRoot, kClsidKey) ||
               keyExists(RegistryHive::LocalMachine, kAppletEntry32) ||
               keyExists(RegistryHive::LocalMachine, kAppletEntry64);
    }

    // Puts a file where the store keeps the folder of a key (names folded to lower case),
    // so that creating that key fails.
    void blockKey(const std::string& folderBelowRoot) const {
        const fs::path path = fs::path(m_registry.path()) / folderBelowRoot;
        // Creates only the folders above the blocked key; the file then takes the place of the
        // key's own folder.
        fs::create_directories(path.parent_path());
        write(path.string(), "not a key");
    }

    // Has to stay ahead of m_install, whose initializer asks it for its path: members are built in
    // the order of declaration.
    QBTestTempDir m_dir;
    QBTestTempDir m_registry;
    std::string m_install;
    bool m_hadRoot = false;
    std::string m_savedRoot;
};

// The complete expected task file. The command goes in unchanged, so callers pass it already
// escaped. The task id appears twice, since the category refers to the task by it.
std::string tasksXml(const std::string& command) {
    return "<?xml version=\"1.0\" ?>\n"
           "  <applications xmlns=\"http://schemas.microsoft.com/windows/cpltasks/v1\" "
           "xmlns:sh=\"http://schemas.microsoft.com/windows/tasks/v1\">\n"
           "  <application id=\"{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}\">\n"
           "    <sh:task id=\"{D2976B04-7C1E-4A3F-8E52-19BF4C6D0A93}\">\n"
           "      <sh:name>Manage Ovrane Marrowgate Interface</sh:name>\n"
           "      <sh:keywords>ovrane</sh:keywords>\n"
           "      <sh:command>" +
           command +
           "</sh:command>\n"
           "    </sh:task>\n"
           "    <category id=\"3\">\n"
           "      <sh:task idref=\"{D2976B04-7C1E-4A3F-8E52-19BF4C6D0A93}\"/>\n"
           "    </category>\n"
           "  </application>\n"
           "</applications>\n";
}

TEST(QBInstallHelperXmlTest, TaskFileIsExactAndEscapesItsTexts) {
    EXPECT_EQ(QBInstallHelper::controlPanelTasksXml("/opt/marrowgate/Brantle.exe",
                                                    "Manage Ovrane Marrowgate Interface"),
              tasksXml("/opt/marrowgate/Brantle.exe"));
    // Ampersand, quotes and angle brackets must come out as entities, or the path would break the
    // markup around it.
    EXPECT_EQ(QBInstallHelper::controlPanelTasksXml("/opt/Tom & \"Jerry\" <x>/Brantle.exe",
                                                    "Manage Ovrane Marrowgate Interface"),
              tasksXml("/opt/Tom &amp; &quot;Jerry&quot; &lt;x&gt;/Brantle.exe"));
    // The task name is escaped in the same way as the path.
    const std::string xml = QBInstallHelper::controlPanelTasksXml("/p", "A & B");
    EXPECT_NE(xml.find("<sh:name>A &amp; B</sh:name>\n"), std::string::npos);
}

TEST_F(QBInstallHelperTest, FirstInstallRunsTheInstallerAndRegistersTheApplet) {
    writeInstaller(kSucceedingInstaller);
    QBLogCapture capture;
    ASSERT_TRUE(QBInstallHelper::runControlPanelInstaller(m_install, ""));

    const std::string program = m_install + "/Brantle.exe";
    const std::string tasks = m_install + "/CplTasks.xml";
    EXPECT_TRUE(capture.contains("Don't see " + program + ", assuming new install"));
    EXPECT_TRUE(capture.contains("run(command='Brantle_Installer.exe', path='" + m_install + "')"));
    EXPECT_TRUE(capture.contains("Process exit code for: 'Brantle_Installer.exe' was: 0"));
    EXPECT_TRUE(capture.contains("OS Type: Linux"));
    EXPECT_TRUE(capture.contains("This is either a 32 bit system or 64 bit Win7."));
    // Run in the installation folder without arguments.
    EXPECT_EQ(read(m_install + "/ran-in"), fs::canonical(m_install).string() + "\n");
    EXPECT_EQ(read(m_install + "/argument-count"), "0\n");

    EXPECT_EQ(value(RegistryHive::LocalMachine, kAppletEntry32, ""), "Ovrane Marrowgate Interface");
    // On a 32-bit system the 64-bit branch must not even be created, not just lack the applet's
    // entry.
    EXPECT_FALSE(keyExists(RegistryHive::LocalMachine, QBInstallHelper::kNameSpaceKey64));
    const std::map<std::string, std::string> clsidValues = {
        {"", "Ovrane Marrowgate Interface"},
        {"InfoTip", "Configure your Ovrane Marrowgate Interface settings."},
        {"LocalizedString", "Ovrane Marrowgate Interface Control Panel"},
        {"System.ApplicationName", "Ovrane.Marrowgate"},
        {"System.ControlPanel.Category", "3"},
        {"System.Software.TasksFileUrl", tasks},
    };
    for (const auto& [name, data] : clsidValues) {
        EXPECT_EQ(value(RegistryHive::ClassesRoot, kClsidKey, name), data) << name;
    }
    EXPECT_EQ(value(RegistryHive::ClassesRoot, kClsidKey + "\\DefaultIcon", ""), program);
    EXPECT_EQ(value(RegistryHive::ClassesRoot, kClsidKey + "\\Shell\\Open\\Command", ""), program);
    // The command in the task file is the same program path that the icon and the open command
    // hold.
    EXPECT_EQ(read(tasks), tasksXml(program));
}

TEST_F(QBInstallHelperTest, TaskFileEscapesAFolderWithMarkupCharacters) {
    // Moves the fixture to a folder whose name has each of the escaped characters. The helpers
    // read m_install when called, so they follow.
    m_install = m_dir.path() + "/Tom & Jerry <\"apps\">";
    fs::create_directories(m_install);
    writeInstaller(kSucceedingInstaller);
    ASSERT_TRUE(QBInstallHelper::runControlPanelInstaller(m_install, ""));
    const std::string escaped = m_dir.path() + "/Tom &amp; Jerry &lt;&quot;apps&quot;&gt;/Brantle.exe";
    EXPECT_EQ(read(m_install + "/CplTasks.xml"), tasksXml(escaped));
    // The registry holds the path itself.
    EXPECT_EQ(value(RegistryHive::ClassesRoot, kClsidKey + "\\DefaultIcon", ""), m_install + "/Brantle.exe");
}

TEST_F(QBInstallHelperTest, UpdateMovesTheProgramAsideAndRemovesTheOldCopiesOnSuccess) {
    installOldProgram();
    writeInstaller(kSucceedingInstaller);
    QBLogCapture capture;
    // Each old item is moved into Brantle.old and copied back, and the moved program is then
    // deleted. The copy back is what lets the installer find an old program to replace.
    ASSERT_TRUE(QBInstallHelper::runControlPanelInstaller(m_install, ""));

    const std::string backup = m_install + "/Brantle.old";
    EXPECT_TRUE(capture.contains("moving '" + m_install + "/Brantle.exe' to '" + backup + "/Brantle.exe'"));
    EXPECT_TRUE(capture.contains("copying '" + backup + "/Brantle.exe' to '" + m_install + "/Brantle.exe'"));
    EXPECT_TRUE(capture.contains("deleting '" + backup + "/Brantle.exe'"));
    // The data folder cannot be copied back as a file.
    EXPECT_TRUE(
        capture.contains("Error copying '" + backup + "/Languages' to '" + m_install + "/Languages' was: "));
    // The installer found a copy of the old program to replace.
    EXPECT_EQ(read(m_install + "/found-program"), "old");
    EXPECT_EQ(read(m_install + "/Brantle.exe"), "new");
    // The folder could not be copied back, so this file comes from the installer, which creates
    // Languages itself.
    EXPECT_EQ(read(m_install + "/Languages/en.txt"), "new");
    // After a successful run the backup goes as a whole, including the Languages folder that
    // stayed in it.
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(appletRegistered());
}

// Both cases must end alike: result false, the old files where they were, and neither registry
// keys nor a task file.
TEST_F(QBInstallHelperTest, FailedOrMissingInstallerKeepsTheProgramAndRegistersNothing) {
    struct Case {
        const char* name;
        const char* installer;  // null: no installer file
        const char* expectedLine;
    };
    const Case cases[] = {
        {"fails", kFailingInstaller, "Process exit code for: 'Brantle_Installer.exe' was: 1"},
        {"missing", nullptr, "Couldn't launch 'Brantle_Installer.exe' control panel not installed."},
    };
    for (const Case& c : cases) {
        // The helper moves and copies files in this folder, so each case starts from a new one.
        fs::remove_all(m_install);
        fs::create_directories(m_install);
        installOldProgram();
        if (c.installer != nullptr) {
            writeInstaller(c.installer);
        }
        QBLogCapture capture;
        EXPECT_FALSE(QBInstallHelper::runControlPanelInstaller(m_install, "")) << c.name;
        EXPECT_TRUE(capture.contains(c.expectedLine)) << c.name;
        // This line closes both cases, so it is also logged for an installer that did start and
        // exited with 1.
        EXPECT_TRUE(capture.contains("Couldn't launch 'Brantle_Installer.exe' control panel not installed."))
            << c.name;
        // The program and its data folder are back in place; nothing is left aside.
        EXPECT_EQ(read(m_install + "/Brantle.exe"), "old") << c.name;
        EXPECT_EQ(read(m_install + "/Languages/en.txt"), "old") << c.name;
        EXPECT_FALSE(fs::exists(m_install + "/Brantle.old")) << c.name;
        EXPECT_FALSE(appletRegistered()) << c.name;
        EXPECT_FALSE(fs::exists(m_install + "/CplTasks.xml")) << c.name;
    }
}

TEST_F(QBInstallHelperTest, NameSpaceKeyFollowsTheSystem) {
    struct Case {
        const char* osName;
        bool wow64;
        // An ordinary member name: the word is special only in the declaration of a member
        // function.
        const char* override;
        bool sixtyFourBit;
    };
    // The flag selects the 64-bit key unless the system is Win7, which uses the plain one. The
    // override replaces only the name and leaves the flag: Linux with the flag set turns to the
    // plain key when called Win7, and Win7 turns to the 64-bit key when called Vista.
    const Case cases[] = {
        {"Linux", false, "", false}, {"Linux", true, "", true},     {"Linux", true, "Win7", false},
        {"Win7", true, "", false},   {"Win7", true, "Vista", true},
    };
    writeInstaller(kSucceedingInstaller);
    // The installation folder stays between the cases, so the first is a new install and the later
    // ones are updates.
    for (const Case& c : cases) {
        // An entry left by the previous case would upset the checks for the key that must not
        // exist.
        fs::remove_all(m_registry.path() + "/HKLM");
        setSystem(c.osName, c.wow64);
        QBLogCapture capture;
        ASSERT_TRUE(QBInstallHelper::runControlPanelInstaller(m_install, c.override));
        const std::string shownName = *c.override != '\0' ? c.override : c.osName;
        EXPECT_TRUE(capture.contains("OS Type: " + shownName));
        EXPECT_EQ(capture.contains("This is a 64 bit system."), c.sixtyFourBit) << shownName;
        EXPECT_EQ(keyExists(RegistryHive::LocalMachine, kAppletEntry64), c.sixtyFourBit) << shownName;
        EXPECT_EQ(keyExists(RegistryHive::LocalMachine, kAppletEntry32), !c.sixtyFourBit) << shownName;
        // On the 64-bit route the name space key itself gets a value as well, beside the applet's
        // entry below it. On the plain route that value must be missing.
        EXPECT_EQ(value(RegistryHive::LocalMachine, QBInstallHelper::kNameSpaceKey64, ""),
                  c.sixtyFourBit ? "" : "<missing>");
    }
}

TEST_F(QBInstallHelperTest, FailedRegistrationUndoesTheKeysWritten) {
    struct Case {
        const char* name;
        std::string blocked;  // a file put where the store keeps this, below its root
        bool blockTaskFile;
        const char* expectedLine;
    };
    // The installer succeeds in each case, so the overall failure comes from the registration
    // alone. The paths are in lower case and lie below HKLM/software/classes, because that is
    // where the store keeps the ClassesRoot keys.
    const Case cases[] = {
        {"clsid", "HKLM/software/classes/clsid", false, "Failed at setting control panel CLSID."},
        {"task file", "", true, "Unable to write to CplTasks.xml file ["},
        {"icon", "HKLM/software/classes/clsid/{8c41d7a2-3e65-4b90-9f1d-60a2c5e83b17}/defaulticon", false,
         "Failed at setting control panel DefaultIcon."},
    };
    writeInstaller(kSucceedingInstaller);
    for (const Case& c : cases) {
        // This clears the ClassesRoot keys too, along with the blocking file of the previous case.
        fs::remove_all(m_registry.path() + "/HKLM");
        // Removes either form the previous case may have left, a written file or the folder used
        // to block it.
        fs::remove_all(m_install + "/CplTasks.xml");
        if (!c.blocked.empty()) {
            blockKey(c.blocked);
        }
        if (c.blockTaskFile) {
            // A folder with the file's name makes it impossible to open the file for writing.
            fs::create_directories(m_install + "/CplTasks.xml");
        }
        QBLogCapture capture;
        EXPECT_FALSE(QBInstallHelper::runControlPanelInstaller(m_install, "")) << c.name;
        EXPECT_TRUE(capture.contains(c.expectedLine)) << c.name;
        // The applet must not stay registered in part: both the name space entry and the class key
        // have to be gone, wherever the registration stopped.
        EXPECT_FALSE(keyExists(RegistryHive::LocalMachine, kAppletEntry32)) << c.name;
        EXPECT_FALSE(keyExists(RegistryHive::ClassesRoot, kClsidKey)) << c.name;
    }
}

// Fails the removal of one path, as when the moved program is still locked.
class FailingRemoval : public QBInstallHelper::FileOperations {
public:
    explicit FailingRemoval(std::string path) : m_path(std::move(path)) {}
    // Throws the same exception type as the filesystem library, so the helper's own handling is
    // put to the test. Other paths are really removed through the base class. Paths are compared
    // as text, so a test has to spell them as the helper does.
    void removeFile(const std::string& path) override {
        if (path == m_path) {
            throw fs::filesystem_error("cannot remove", path,
                                       std::make_error_code(std::errc::permission_denied));
        }
        FileOperations::removeFile(path);
    }
    // The same for whole folders, which the cleanup of the backup folder depends on.
    void removeAll(const std::string& path) override {
        if (path == m_path) {
            throw fs::filesystem_error("cannot remove", path,
                                       std::make_error_code(std::errc::permission_denied));
        }
        FileOperations::removeAll(path);
    }

private:
    std::string m_path;
};

TEST_F(QBInstallHelperTest, UndeletableMovedCopyIsLoggedAndTheInstallerStillRuns) {
    installOldProgram();
    writeInstaller(kSucceedingInstaller);
    const std::string moved = m_install + "/Brantle.old/Brantle.exe";
    // Must live until the helper has run, since the helper is given only its address.
    FailingRemoval files(moved);
    QBInstallHelper::setFileOperationsForTesting(&files);
    QBLogCapture capture;
    // The failed deletion is logged and does not count against the result. Only this one path is
    // refused; a removal of the backup folder as a whole would still go through.
    EXPECT_TRUE(QBInstallHelper::runControlPanelInstaller(m_install, ""));
    EXPECT_TRUE(capture.contains("Error deleting '" + moved + "' was: filesystem error: cannot remove"));
    EXPECT_EQ(read(m_install + "/Brantle.exe"), "new");
}

TEST_F(QBInstallHelperTest, CleanupRemovesTheBackupFolderAndReportsFailure) {
    const std::string backup = m_install + "/Brantle.old";
    // A backup folder that does not exist counts as success, so the cleanup can be called without
    // checking first.
    EXPECT_TRUE(QBInstallHelper::controlPanelTempDirCleanup(m_install));  // nothing to remove
    fs::create_directories(backup + "/Languages");
    write(backup + "/Languages/en.txt", "x");
    EXPECT_TRUE(QBInstallHelper::controlPanelTempDirCleanup(m_install));
    EXPECT_FALSE(fs::exists(backup));

    fs::create_directories(backup);
    // Now the folder itself cannot be removed. The exception must not leave the cleanup, which
    // returns false and logs it.
    FailingRemoval files(backup);
    QBInstallHelper::setFileOperationsForTesting(&files);
    QBLogCapture capture;
    EXPECT_FALSE(QBInstallHelper::controlPanelTempDirCleanup(m_install));
    // The two blanks after "removing" belong to the logged text.
    EXPECT_TRUE(capture.contains("Error removing  '" + backup + "' was: filesystem error: cannot remove"));
}

TEST_F(QBInstallHelperTest, RunReportsTheExitCode) {
    struct Case {
        const char* script;
        bool result;
        const char* line;
    };
    // Only exit code 0 counts as success. The last script kills its own shell with signal 9, which
    // is reported the way shells do it: 128 + 9 = 137.
    const Case cases[] = {
        {"#!/bin/sh\nexit 0\n", true, "Process exit code for: 'tool' was: 0"},
        {"#!/bin/sh\nexit 3\n", false, "Process exit code for: 'tool' was: 3"},
        {"#!/bin/sh\nkill -9 $$\n", false, "Process exit code for: 'tool' was: 137"},
    };
    for (const Case& c : cases) {
        // The same file is written again for each case, so the log lines differ only in the exit
        // code.
        write(m_install + "/tool", c.script);
        ::chmod((m_install + "/tool").c_str(), 0755);
        QBLogCapture capture;
        EXPECT_EQ(QBInstallHelper::run("tool", m_install), c.result) << c.line;
        EXPECT_TRUE(capture.contains(c.line));
    }
    // An empty folder means the system's program folder.
    EXPECT_TRUE(QBInstallHelper::run("true", ""));
    // A program that is not there: false, and nothing claims it ran.
    QBLogCapture capture;
    EXPECT_FALSE(QBInstallHelper::run("absent", m_install));
    EXPECT_FALSE(capture.contains("Process exit code"));
}

TEST_F(QBInstallHelperTest, RunRefusesTextsThatCannotBePaths) {
    QBLogCapture capture;
    // A path with a name of 300 characters is refused with the message for text that cannot be
    // converted.
    EXPECT_FALSE(QBInstallHelper::run("tool", m_install + "/" + std::string(300, 'x')));
    EXPECT_TRUE(capture.contains("Character conversion error for path '"));
    // The byte 0xFF never occurs in valid UTF-8, so this command cannot be converted. The message
    // names the command here and the path above, which tells the two refusals apart.
    EXPECT_FALSE(QBInstallHelper::run("bad\xff", m_install));
    EXPECT_TRUE(capture.contains("Character conversion error for command 'bad"));
}

}  // namespace
