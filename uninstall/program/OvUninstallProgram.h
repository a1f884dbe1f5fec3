// The program "uninstall": removes the service from this machine. With the one argument
// "silentRun" it asks nothing and keeps installer.txt and guid.ini; with anything else it asks
// the user to confirm, shows a progress window while the engine runs, reports the end and
// removes what is left of the installation folder. Either way it then deletes its own file.
// "--help" prints its usage. The exit code is 1 when the removal failed (with the cause on
// standard error and in the final message: a service-control program that cannot be run is
// named), else 0.
//
// One instance at a time (a flock on "uninstall.lock" in the service run folder); a second one
// ends at once without a word. It needs the administrator (effective uid 0; QB_UNINSTALL_EUID
// stands in for it in tests). Runs on the main thread; the progress window has a thread of its own.
#pragma once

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
};

// The console form: a thread that prints the text and waits for the end.
std::unique_ptr<IOvUninstallProgress> OvMakeConsoleProgress();

class OvUninstallProgram {
public:
    // progress: the window to show while the engine runs (null: the console form).
    explicit OvUninstallProgram(std::unique_ptr<IOvUninstallProgress> progress);
    int run(int argc, char** argv);

private:
    bool _takeInstanceLock();
    bool _isAdministrator() const;
    bool _confirm() const;
    void _showFinal() const;
    // The localized text, and below it the detail when one is given.
    void _plainMessage(int textNumber, int captionNumber, const std::string& detail = std::string()) const;
    void _removeUninstallValues() const;
    void _deleteSelf(bool silent) const;

    std::unique_ptr<IOvUninstallProgress> m_progress;
    int m_lockFd = -1;
    std::string m_selfPath;
};
