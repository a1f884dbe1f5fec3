// Installing and registering the control-panel program.
//
// The program Brantle.exe and its folder "Languages" stand in the installation folder D.
// When a new installer Brantle_Installer.exe has been downloaded into D, the online
// manager calls runControlPanelInstaller, which moves the running copy of the program into
// D/Brantle.old (copying it back so that the installer finds a file it may replace), runs
// the installer in D and waits for it, and then registers the program as a Control Panel
// applet: the applet's CLSID under the Control Panel's NameSpace key, the CLSID's entries
// under HKEY_CLASSES_ROOT and the task file D/CplTasks.xml.
//
// On this system paths keep their "/" separators; the installer is an executable file
// named Brantle_Installer.exe, started with execve (never through a shell) with no
// arguments, in its own session, with the service's environment. Every message is logged
// on QB_INSTALLER.
#pragma once

#include <functional>
#include <string>

class QBInstallHelper {
public:
    static constexpr const char* kInstallerName = "Brantle_Installer.exe";
    static constexpr const char* kProgramName = "Brantle.exe";
    static constexpr const char* kDataFolderName = "Languages";
    static constexpr const char* kBackupFolderName = "Brantle.old";
    static constexpr const char* kTasksFileName = "CplTasks.xml";
    static constexpr const char* kAppletClsid = "{8C41D7A2-3E65-4b90-9F1D-60A2C5E83B17}";
    static constexpr const char* kTaskId = "{D2976B04-7C1E-4A3F-8E52-19BF4C6D0A93}";
    static constexpr const char* kAppletName = "Ovrane Marrowgate Interface";
    static constexpr const char* kInfoTip = "Configure your Ovrane Marrowgate Interface settings.";
    static constexpr const char* kApplicationName = "Ovrane.Marrowgate";
    static constexpr const char* kCategory = "3";
    static constexpr const char* kTaskKeyword = "ovrane";
    // Under HKEY_LOCAL_MACHINE; the second one only on 64-bit systems other than Windows 7.
    static constexpr const char* kNameSpaceKey =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanel\\NameSpace";
    static constexpr const char* kNameSpaceKey64 =
        "Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ControlPanelWOW64\\NameSpace";

    // Runs the command hidden in the folder and waits for it; true when it ran and exited
    // with code 0. A command without "/" names a program in the folder; an empty folder
    // means the system's program folder.
    static bool run(const std::string& command, const std::string& folder);

    // Removes D/Brantle.old with everything in it when it exists; true unless the path is
    // refused or the removal failed.
    static bool controlPanelTempDirCleanup(const std::string& installFolder);

    // The whole update and registration; true when the applet is installed. A non-empty
    // osNameOverride replaces the name of the operating system (only "Win7" matters).
    static bool runControlPanelInstaller(const std::string& installFolder, const std::string& osNameOverride);

    // The text of CplTasks.xml for the program path and the task's name, both XML-escaped.
    static std::string controlPanelTasksXml(const std::string& programPath, const std::string& taskName);

    // The file-system steps of the update. Each throws std::filesystem::filesystem_error
    // on failure; production uses std::filesystem, tests replace single steps.
    class FileOperations {
    public:
        virtual ~FileOperations() = default;
        virtual bool exists(const std::string& path);
        virtual bool isDirectory(const std::string& path);
        virtual void createDirectory(const std::string& path);
        virtual void rename(const std::string& from, const std::string& to);
        virtual void copyFile(const std::string& from, const std::string& to);
        virtual void removeFile(const std::string& path);
        virtual void removeAll(const std::string& path);
    };

    // Tests only: the file operations and the system facts (OS name, WOW64 flag) to use;
    // null / an empty function puts the real ones back.
    static void setFileOperationsForTesting(FileOperations* operations);
    using OSInfoSource = std::function<void(std::string& osName, bool& wow64)>;
    static void setOSInfoSourceForTesting(OSInfoSource source);

private:
    static bool _moveProgramAside(const std::string& installFolder, const std::string& backupFolder);
    static bool _restoreMissingItems(const std::string& installFolder, const std::string& backupFolder);
    static bool _registerApplet(const std::string& installFolder, const std::string& osNameOverride);
};
