// The program "uninstall": removes the service from this machine. With the one argument
// "silentRun" it asks nothing and keeps installer.txt and guid.ini; with anything else it asks
// the user to confirm, shows a progress window while the engine runs, reports the end and
// removes what is left of the installation folder. Either way it then deletes its own file when
// that lies inside the installation folder; a copy started from elsewhere (a build folder) stays.
// "--help" prints its usage. The exit code is 0 when the service was removed, when the user
// declined, and for a second instance; 1 when the user lacks the rights, the lock cannot be taken
// or the removal failed (with the cause on standard error and in the final message: a
// service-control program that cannot be run is named; so is a folder that is no installation,
// does not exist, is given as a relative path or is longer than the path limit, with the
// folder that was looked at).
//
// It needs the administrator (effective uid 0; QB_UNINSTALL_EUID stands in for it in tests),
// which it checks first, and then runs one instance at a time (a flock on "uninstall.lock" in
// the service run folder); a second one ends at once without a word. Runs on the main thread; see
// IOvUninstallProgress for where the engine runs while the progress window shows.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

// The progress window: shown from start until finish; closing it ends the process.
class IOvUninstallProgress {
public:
    virtual ~IOvUninstallProgress() = default;
    // Starts the window's thread; false when it cannot.
    virtual bool start(const std::string& caption, const std::string& text) = 0;
    // Tells the thread that the engine is done and joins it within limitMs.
    virtual void finish(int limitMs) = 0;
    // Runs the engine between start and finish and gives its result. The form decides where:
    // the console form runs it on the calling thread; the GTK form runs it on a worker thread,
    // so that the calling thread, which owns GTK, keeps the window alive.
    virtual bool runWhileShown(const std::function<bool()>& engine) { return engine(); }
};

// The console form: a thread that prints the text and waits for the end.
std::unique_ptr<IOvUninstallProgress> OvMakeConsoleProgress();

class OvUninstallProgram {
public:
    // progress: the window to show while the engine runs (null: the console form).
    explicit OvUninstallProgram(std::unique_ptr<IOvUninstallProgress> progress);
    ~OvUninstallProgram();
    OvUninstallProgram(const OvUninstallProgram&) = delete;
    OvUninstallProgram& operator=(const OvUninstallProgram&) = delete;
    int run(int argc, char** argv);

    static constexpr int kExitSuccess = 0;
    static constexpr int kExitFailed = 1;

private:
    enum LockResult { LockTaken, LockBusy, LockFailed };
    LockResult _takeInstanceLock();
    // After a failed engine: which installation folder was looked at and why it was refused, in
    // one sentence for the user; "" when the folder was not the cause.
    std::string _refusedFolder() const;
    // Before the engine: remembers the program's own file when it lies inside the installation
    // folder (see the .cpp for how links are kept out of it).
    void _findSelfInside(const std::string& folder);
    bool _isAdministrator() const;
    bool _confirm() const;
    void _showFinal() const;
    // The localized text, and below it the detail when one is given.
    void _plainMessage(int textNumber, int captionNumber, const std::string& detail = std::string()) const;
    void _removeUninstallValues() const;
    void _deleteSelf(bool silent) const;

    std::unique_ptr<IOvUninstallProgress> m_progress;
    int m_lockFd = -1;
    int m_lockErrno = 0;
    // The program's own file when it lies inside the installation folder: the open folder that
    // holds it, its name there and its identity; -1 when it lies elsewhere (it is then kept).
    int m_selfFolderFd = -1;
    std::string m_selfName;
    dev_t m_selfDevice = 0;
    ino_t m_selfInode = 0;
};
