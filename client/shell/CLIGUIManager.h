// The bridge to the user-interface program, and the service thread's main loop.
//
// The service has no desktop. Whenever the user has to be asked something (proxy credentials,
// where to save a set of downloads, whether to open a file, the licence agreement, whether to
// allow uploads) or something has to appear on the desktop (a resume link), the bridge starts
// the program "qbwinui" of the installation folder as the logged-on user, hands it one request
// and takes its one reply. Each exchange has a socket and a program instance of its own: a Unix
// socket of type SOCK_SEQPACKET (message boundaries kept) in a private folder, both owned by the
// user and closed to everybody else, whose path the program finds in its environment
// (QB_UI_SOCKET). As the folder lies among others' entries and ends up the user's, it is acted on
// through the descriptor held from its creation, never again by its path: the socket is bound
// while the folder is still the service's, made the user's first, and the folder last. The
// program's arguments are the verb and its argument as two elements, never one command line.
// Waiting for the program to connect, to take the request and to answer ends at the program's
// exit or after the exchange limit (120 s), whichever comes first; every failure gives an empty
// reply, which each handler takes as no answer.
//
// Requests arrive as commands on "CLIGUIManager_commandQueue" (from the local API and the
// download records) and as the proxy manager's open credentials request. A file the user is
// asked to open is only ever shown by the program, never run: a name that is not a regular
// file, or one with an execute bit, is declined before the program starts.
//
// run() is the main loop: one pass every 250 ms until the global data's "exit" is set or the
// process was told to terminate (SIGTERM). Every handler and exchange runs on the service
// thread. The prompt and save-as states (PromptStatus, SaveAsStatus) are read and written by
// the local API's thread at any time; each has its own recursive lock, held for one operation.
// The collaborators are borrowed from the client and outlive the bridge. Log lines go to the
// channel CLI_GUI_MANAGER.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ICLIGUIStatus.h"
#include "QBSynchronizedObject.h"

class CLIBrain;
class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLIProxyManager;
class CLISharedData;
class QBData;

class CLIGUIManager : public QBObject, public ICLIGUIStatus {
public:
    static constexpr int64_t PASS_USEC = 250000;
    // The longest wait for the program to connect, to take the request, to answer and to exit.
    static constexpr int64_t EXCHANGE_LIMIT_USEC = 120000000;
    // The longest reply; longer ones are cut.
    static constexpr size_t REPLY_MAX_BYTES = 4096;
    static constexpr const char* PROGRAM_NAME = "qbwinui";
    // The environment variable through which the program finds the socket.
    static constexpr const char* SOCKET_VARIABLE = "QB_UI_SOCKET";

    // The URL-set IDs whose save-as choice is still open.
    class SaveAsStatus : public QBSynchronizedObject {
    public:
        // Ignores 0. With the owner (whose the call that closed the set is), the set counts for it.
        void pushToPendingSet(int64_t urlSetId, std::optional<CLIAccountKey> owner = std::nullopt);
        bool isPending(int64_t urlSetId);
        void removeFromPendingSet(int64_t urlSetId);
        // How many pending sets are the key's, and any key's but root's.
        size_t pendingOf(const CLIAccountKey& owner);
        size_t pendingOfAccounts();

    private:
        std::map<int64_t, std::optional<CLIAccountKey>> m_pending;
    };

    // Whether a prompt (licence agreement or enable uploads) is open, and the run of the periodic
    // tasks that an accepted prompt waits for.
    class PromptStatus : public QBSynchronizedObject {
    public:
        // Whether a prompt is pending; its kind into kind.
        bool get(int& kind);
        void start(int kind);
        void done();
        // The time (service clock) from which a run of the periodic tasks counts.
        void runPeriodicTasksRequested();
        // A run of the periodic tasks that began at startTime has finished: the prompt closes
        // when that run began at or after the request.
        void runPeriodicTasksDone(bool success, int64_t startTime);

    private:
        bool m_pending = false;
        int m_kind = PROMPT_EULA;
        int64_t m_requestedUsec = 0;
    };

    // Marks a record for deferred deletion (the housekeeping thread's operation).
    using DeletionMarker = std::function<void(const std::shared_ptr<CLIFileAttributes>& record)>;

    // All borrowed. The brain and the proxy manager may be null (tests): no deletion marks,
    // no credentials requests then.
    CLIGUIManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain, CLIFileCollection& files,
                  CLIProxyManager* proxyManager);
    ~CLIGUIManager() override;

    // The main loop; returns once "exit" is set or the process was told to terminate.
    void run();

    // ICLIGUIStatus, for the local API's thread.
    bool getPromptStatus(int& kind) override;
    bool isSaveAsPending(int64_t urlSetId) override;
    void pushToSaveAsPendingSet(int64_t urlSetId) override;
    void pushToSaveAsPendingSet(int64_t urlSetId, const CLIAccountKey& owner) override;
    size_t saveAsPendingOf(const CLIAccountKey& owner) override;
    size_t saveAsPendingOfAccounts() override;

    SaveAsStatus& saveAsStatus() { return m_saveAsStatus; }
    PromptStatus& promptStatus() { return m_promptStatus; }

    // The program; by default "qbwinui" in the global data's installPath (the current folder
    // when that is empty).
    void setProgramPath(const std::string& path) { m_programPath = path; }
    std::string programPath() const;
    // The bound of each wait of an exchange (microseconds).
    void setExchangeLimit(int64_t usec) { m_exchangeLimitUsec = usec; }
    // The folder in which each exchange makes its private socket folder ($TMPDIR, else /tmp, by
    // default).
    void setSocketParent(const std::string& folder) { m_socketParent = folder; }
    // Replaces the way records the user did not save are marked for deletion.
    void setDeletionMarker(DeletionMarker marker) { m_markForDeletion = std::move(marker); }
    // Runs in each exchange once the socket is bound and before it and its folder are handed to
    // the user, with the socket's path: lets a test change the file system at that moment.
    using SocketBoundHook = std::function<void(const std::string& socketPath)>;
    void setSocketBoundHook(SocketBoundHook hook) { m_socketBoundHook = std::move(hook); }

    // The work of one pass, after its wait: the proxy manager's open credentials request, then
    // every queued command in order.
    void runPass();

private:
    // One exchange with the program: the reply, "" on every failure.
    std::string _getUIResponse(const std::string& verb, const std::string& argument, const std::string& request);
    void _dispatch(const std::string& entry);
    void _proxyAuth(const std::string& url);
    void _openFile(const std::string& fileName);
    // Whether the file may be shown to the user: a regular file without an execute bit.
    static bool _isOpenableFile(const std::string& fileName);
    // A cancelled save-as dialogue deletes the set's downloads that still have no place: none
    // placed or proved since (an account's own), none with a path check of an account waiting,
    // none that a call without a path waits for.
    void _saveAs(const QBData& command);
    static bool _stillWithoutPlace(CLIFileAttributes& record);
    void _promptEULA();
    void _promptEnableUploads();
    // The two prompts: kind, verb and argument, and the log texts.
    void _prompt(int kind, const char* verb, const char* argument, const char* skipText, const char* openText,
                 const char* resultText);
    void _runPeriodicTasksDone(const QBData& command);
    void _createResumeLink(const QBData& command);
    void _deleteResumeLinks(const QBData& command);

    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    CLIBrain* m_brain;
    CLIFileCollection& m_files;
    CLIProxyManager* m_proxyManager;
    SaveAsStatus m_saveAsStatus;
    PromptStatus m_promptStatus;
    std::string m_programPath;
    std::string m_socketParent;
    int64_t m_exchangeLimitUsec = EXCHANGE_LIMIT_USEC;
    DeletionMarker m_markForDeletion;
    SocketBoundHook m_socketBoundHook;
};
