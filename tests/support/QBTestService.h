// Test helper: the real service running end to end. A ServiceMachine (temporary installation
// folder, registry store, free API ports) holds a client.ini that reaches no outside host (a
// control-plane node and NAT-discovery servers only when the test names them on loopback) and
// never shuts the service down for load (DisableAutoShutdown), the stand-in user-interface
// program as qbwinui, and the test's own account as the desktop user (QB_DESKTOP_USER). The
// content server's domain check is answered by a QBTestPolicyServer with its test CA, which
// says yes for 127.0.0.1 (origins of tests are nginx on loopback). start() runs the service
// host in the background and returns once the local API accepts connections; stop() ends it
// with SIGTERM. API calls go to the machine's API port over one connection each.
//
// Owned by one test, on its thread. Several may run side by side (each its own machine, API
// ports and policy server, which its host gets through its own environment); the process-wide
// variables a policy server sets name the newest one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QBJson.h"
#include "QBTestPolicyServer.h"
#include "QBTestServiceMachine.h"

namespace qbtest {

class HttpConnection;

class Service {
public:
    struct Options {
        // Further client.ini lines ("Key=value\r\n" each).
        std::string extraIni;
        // Written as DisableAutoShutdown: tests keep the service from ending itself over a load
        // figure; a benchmark runs it with the default (false).
        bool disableAutoShutdown = true;
        // The control-plane node the service logs in to ("127.0.0.1:port" of a QBTestFakeCn,
        // plain TCP), written as CNHostList; empty: none, the service stays offline.
        std::string controlPlane;
        // NAT-discovery servers ("host:port" entries separated by commas), written as
        // STUNHostList; empty: none.
        std::string stunHosts;
        // The content of data.dat, the name/value file of earlier client versions that the
        // service imports on its first start ("global_guid=...\n", "global_qb_attributes_
        // acceptedeula=true\n", each transaction ended by an empty line); empty: none.
        std::string dataDat;
        // The folder of another build whose service library and host run (ServiceMachine);
        // empty: this build's.
        std::string build;
        // The installation made below /tmp, which every account may search, instead of TMPDIR
        // (which may be a folder only root may enter): for a test whose other accounts must
        // reach the service's folders as they would an installation below /opt.
        bool reachableByEveryAccount = false;
        // The installation folder left empty (no library, client.ini or user-interface program):
        // the test has the installer (ov_install) make it, which starts the service through the
        // sc stand-in, not start(); the machine's environment tells what the installer's
        // environment must hold.
        bool emptyInstallation = false;
    };
    Service();
    explicit Service(const Options& options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ServiceMachine& machine() { return m_machine; }
    QBTestPolicyServer& policy() { return m_policy; }

    // Starts the host; true once the API answers (bounded), false when the host ended first.
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // SIGTERM and a bounded wait: the host's exit status (-1 when it did not end).
    int stop();
    // SIGKILL (no chance to save anything) and a bounded wait: the host's exit status (128 + 9),
    // -1 when it was not running.
    int kill();
    bool running() const { return m_host > 0; }
    pid_t hostPid() const { return m_host; }
    // The host's standard error so far.
    std::string hostErrors() const;
    // The service's debug log so far.
    std::string log() const;
    // Polls the debug log until it holds text (bounded); false when it did not come.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit) const;
    // What a failure message shows of the service: the host's standard error and the last bytes of
    // the debug log ("\nhost: ...\nlog tail: ...").
    std::string diagnostics(size_t logTailBytes = 6000) const;

    // How long a call waits for its answer. On a loaded 2-core machine right after a build, a
    // first downloadFile (which saves the downloads before it answers) has taken over 10
    // seconds; a service that does not answer at all still fails the test.
    static constexpr int kApiTimeoutMs = 30000;

    // The account whose calls api() and the functions below make (by name): their sockets are made
    // with its rights, so the service acts for it. By default the test's own account, the desktop
    // user (ownAccount).
    void setCallingAccount(const std::string& account) {
        m_callingAccount = account;
        m_callingIds.reset();
    }
    const std::string& callingAccount() const { return m_callingAccount; }
    // Calls made from now on come from a socket of this user id and group, which need no entry in
    // the account database (a caller whose account the service cannot name), until
    // setCallingAccount names an account again.
    void setCallingUserId(uid_t user, gid_t group) { m_callingIds.emplace(user, group); }

    // GET /api?<query> (apiversion added); the body of the answer ("" when none came).
    std::string api(const std::string& query, int timeoutMs = kApiTimeoutMs) const;
    // The same with further head lines ("User-Agent: ...", each without its line end).
    std::string api(const std::string& query, const std::vector<std::string>& headers,
                    int timeoutMs = kApiTimeoutMs) const;
    // A connection of the calling account kept open for several calls (keep-alive), as a page or a
    // program that sends its calls one after another on one connection; null when none was made.
    std::unique_ptr<HttpConnection> keptConnection() const;
    // GET /api?<query> (apiversion added) on that connection, asking to keep it: the body of the
    // answer ("" when none came).
    std::string apiOn(HttpConnection& connection, const std::string& query,
                      int timeoutMs = kApiTimeoutMs) const;
    // downloadFile (cid 0) on that connection, with a target path when one is given: the answer's
    // member for the URL, as downloadFile gives it.
    std::string downloadFileOn(HttpConnection& connection, const std::string& url,
                               const std::string& path = "") const;
    // The same call made as the account (by name) whatever the calling account: it changes
    // nothing of the Service's, so calls of several accounts may run at once on other threads.
    std::string apiAs(const std::string& account, const std::string& query, int timeoutMs = kApiTimeoutMs) const;
    // The whole URL of that request ("http://127.0.0.1:port/api?<query>&apiversion=..."), for
    // other clients (curl as a player).
    std::string apiUrl(const std::string& query) const;
    // The same, parsed as a JSON object (null when the answer is no object).
    std::unique_ptr<QBJsonObject> apiObject(const std::string& query, int timeoutMs = kApiTimeoutMs) const;

    // Who asks for a download, beyond the URL and the path: the customer, further query text
    // ("&originurl=..."), further head lines ("User-Agent: ..."), the API version the call names
    // instead of the client-API library's (any text, URL-encoded by the call; "": the library's).
    // (Every member has its initializer: a designated initializer names only what it changes.)
    struct Caller {
        int cid = 0;
        std::string query = "";
        std::vector<std::string> headers = {};
        std::string apiVersion = "";
    };
    // downloadFile for the URL (cid 0, or as the caller), with a target path when one is given:
    // the answer's member for the URL ("null" when accepted, else its text, "" when there is
    // none; the whole answer when it has an "error" member instead).
    std::string downloadFile(const std::string& url, const std::string& path = "") const;
    std::string downloadFile(const std::string& url, const std::string& path, const Caller& caller) const;
    // downloadFile with a target path whose challenge the desktop user answers as the README
    // shows: the token written as the whole content of the file at the path with the account's
    // rights (writeFileAsUser), then the same call again. The last answer: the first one when it
    // was no challenge, "" when the token could not be written.
    std::string downloadFileProved(const std::string& url, const std::string& path,
                                   const std::string& account) const;
    std::string downloadFileProved(const std::string& url, const std::string& path,
                                   const std::string& account, const Caller& caller) const;
    // deleteFile for the URL (cid 0): the answer's member for it ("null" when deleted, else its
    // text, such as "Challenge:<token>"; "" when there is none).
    std::string deleteFile(const std::string& url) const;
    // The same with further query text ("&keepphysicalfileondelete=true").
    std::string deleteFile(const std::string& url, const std::string& further) const;
    // deleteFile asked again while the answer is "File is in use." (bounded): the engine may hold
    // a finished download's file a moment after it reports it COMPLETE, and lets go when asked.
    // The last answer.
    std::string deleteFileOnceFree(const std::string& url, std::chrono::milliseconds limit) const;
    // deleteFile for the URL whose challenge the account answers the same way, in the download's
    // own file (its "path"), asked while the engine still holds the file (deleteFileOnceFree). The
    // last answer.
    std::string deleteFileProved(const std::string& url, const std::string& account,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // deleteFile answered through the challenge as a page answers it: asked once free; for a
    // challenge, its token is written as the whole content of the file that getFileAttributes'
    // "path" names at that moment (nothing is written when it names none), and the call is asked
    // again once free. The last answer.
    std::string deleteFileThroughChallenge(const std::string& url, std::chrono::milliseconds limit) const;
    // pauseFile for the URL (cid 0): the answer's member for it ("null" when paused, else its text;
    // "" when there is none).
    std::string pauseFile(const std::string& url) const;
    // A player of the URL's serveFile (cid 0): curl, started in the background, keeps the
    // answer's head and body in the folder (played.head, played.bin) and lets go after maxTime
    // (then it ends with status 28). The pid, or -1.
    pid_t startPlayer(const std::string& url, const std::string& folder,
                      std::chrono::seconds maxTime = std::chrono::seconds(120)) const;
    // How a player plays: it lets go after maxTime and reads at most bytesPerSecond (curl's
    // --limit-rate; 0: as fast as the answer comes).
    struct Player {
        std::chrono::seconds maxTime{120};
        int64_t bytesPerSecond = 0;
    };
    pid_t startPlayer(const std::string& url, const std::string& folder, const Player& how) const;
    // The same player run as the account (by name, with its user and primary group): its socket is
    // the account's, so the service serves for that account. The folder must be one the account
    // can reach; the player's files there are made for it before it starts. The pid, or -1.
    pid_t startPlayerAs(const std::string& url, const std::string& folder, const std::string& account,
                        std::chrono::seconds maxTime = std::chrono::seconds(120)) const;
    pid_t startPlayerAs(const std::string& url, const std::string& folder, const std::string& account,
                        const Player& how) const;
    // Waits (bounded) for that player to end: the whole answer it got (status line, head and
    // body); "" when curl did not end well.
    static std::string playerAnswer(pid_t player, const std::string& folder,
                                    std::chrono::milliseconds limit = std::chrono::seconds(150));
    // getFileAttributes with "complete" for the URL (of the customer): the record's exported keys
    // as JSON texts ("COMPLETE" without its quotes for strings), empty when the file is unknown.
    std::map<std::string, std::string> fileAttributes(const std::string& url, int cid = 0) const;
    // Polls fileAttributes until the condition holds for them (bounded): true when it did. The last
    // attributes go to last when it is given.
    bool waitForAttributes(const std::string& url,
                           const std::function<bool(std::map<std::string, std::string>&)>& condition,
                           std::chrono::milliseconds limit,
                           std::map<std::string, std::string>* last = nullptr, int cid = 0) const;
    // Whether the attributes show the download DOWNLOADING with bytes received.
    static bool receiving(std::map<std::string, std::string>& attributes);
    // Polls fileAttributes until "status" is the given one (bounded); the last attributes.
    std::map<std::string, std::string> waitForStatus(const std::string& url, const std::string& status,
                                                     std::chrono::milliseconds limit, int cid = 0) const;
    // Polls fileAttributes until the download is DOWNLOADING with bytes received (bounded); the
    // last attributes.
    std::map<std::string, std::string> waitForProgress(const std::string& url,
                                                       std::chrono::milliseconds limit, int cid = 0) const;
    // Polls until getFileAttributes no longer knows the URL ("File not found.", as after a
    // deletion's housekeeping pass; bounded): true when it came.
    bool waitUntilForgotten(const std::string& url, std::chrono::milliseconds limit, int cid = 0) const;
    // Polls fileAttributes until the download has ended (bounded): COMPLETE, or stopped with an
    // error text. (A download that found an error shows its text a moment before it stops: an
    // error text while DOWNLOADING or WAITING is not an end; nor is one while DISCONNECTED, which
    // a resumed download shows until its next pass moves it on.) The last attributes.
    std::map<std::string, std::string> waitForEnd(const std::string& url, std::chrono::milliseconds limit,
                                                  int cid = 0) const;

    // The URL's record (of the customer) as the state file holds it now, its change records merged
    // in; null when it holds none. The service may be stopped.
    std::unique_ptr<QBJsonObject> storedRecord(const std::string& url, int cid = 0) const;
    // A member of that record as JSON text ("\"nobody\"", "0"); "" when there is no such record or
    // member.
    std::string storedMember(const std::string& url, const std::string& name, int cid = 0) const;

    // The host's CPU time (user + system, seconds), peak resident size (VmHWM, bytes) and resident
    // size now (VmRSS, bytes) while it runs; 0 when unknown.
    double hostCpuSeconds() const;
    int64_t hostPeakResidentBytes() const;
    int64_t hostResidentBytes() const;

    // The test's own account (by name), which the service takes as the desktop user.
    static std::string ownAccount();

    // The URL form of a text (every byte outside A-Z a-z 0-9 - _ . ~ as %XX).
    static std::string encode(const std::string& text);

private:
    // GET /api?<query>&apiversion=<the API version, URL-encoded> with the further head lines, from
    // a socket of the calling account: the body of the answer ("" when none came).
    std::string _api(const std::string& query, const std::vector<std::string>& headers,
                     const std::string& apiVersion, int timeoutMs) const;
    // curl's arguments for a player of the URL's serveFile that keeps what it got in the folder.
    std::vector<std::string> _playerArguments(const std::string& url, const std::string& folder,
                                              const Player& how) const;

    QBTestPolicyServer m_policy;
    ServiceMachine m_machine;
    pid_t m_host = 0;
    int m_runs = 0;
    std::string m_callingAccount;
    std::optional<std::pair<uid_t, gid_t>> m_callingIds;  // user and group without an account
};

}  // namespace qbtest
