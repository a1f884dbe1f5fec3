// The program "uninstall": removes the service from this machine. With the one argument
// "silentRun" it asks nothing and keeps installer.txt and guid.ini; with anything else it asks
// the user to confirm, shows a progress window while the engine runs, reports the end and
// removes what is left of the installation folder. Either way it then deletes its own file.
// "--help" prints its usage. The exit code is 0 when the service was removed, when the user
// declined, and for a second instance; 1 when the user lacks the rights, the lock cannot be taken
// or the removal failed (with the cause on standard error and in the final message: a
// service-control program that cannot be run is named, a folder that is no installation too).
//
// It needs the administrator (effective uid 0; QB_UNINSTALL_EUID stands in for it in tests),
// which it checks first, and then runs one instance at a time (a flock on "uninstall.lock" in
// the service run folder); a second one ends at once without a word. Runs on the main thread; see
// IOvUninstallProgress for where the engine runs while the progress window shows.
#pragma once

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
    int run(int argc, char** argv);

    static constexpr int kExitSuccess = 0;
    static constexpr int kExitFailed = 1;

private:
    enum LockResult { LockTaken, LockBusy, LockFailed };
    LockResult _takeInstanceLock();
    // After a failed engine: says on standard error why the installation folder was refused.
    void _reportRefusedFolder() const;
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
    std::string m_selfPath;
};
