#include "QBPac.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "PlatformSpareIdentity.h"
#include "PlatformTrustedProgram.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetRefusedPorts.h"
#include "QBNetSocketCommon.h"
#include "QBNetSsl.h"
#include "QBNetTcpSocket.h"
#include "QBNetUrl.h"
#include "QBPacEvaluator.h"
#include "QBPacKeepTime.h"
#include "QBPacQuery.h"
#include "QBPacWire.h"
#include "QBString.h"
#include "QBThread.h"
#include "QBTimeClock.h"

namespace {

constexpr const char* kUserAgent = "Ovrane Marrowgate Interface";
constexpr size_t kUrlBufferChars = 1024;
constexpr size_t kProxyBufferBytes = 2048;
constexpr int64_t kMaxScriptBytes = static_cast<int64_t>(QBPacWire::MAX_SCRIPT_BYTES);
constexpr int kMaxRedirects = 5;
constexpr int kPollSliceMs = 250;

// Reasons, by the codes that name them.
constexpr unsigned kErrorInternal = 12004;
constexpr unsigned kErrorInvalidUrl = 12005;
constexpr unsigned kErrorBadScript = 12166;
constexpr unsigned kErrorUnableToDownload = 12167;
constexpr unsigned kErrorInsufficientBuffer = 122;

std::atomic<int64_t> g_downloadTimeoutUsec{30LL * 1000 * 1000};
std::atomic<int64_t> g_waitLimitUsec{QBNet::PAC_DEFAULT_WAIT_LIMIT_USEC};

// Ports of this machine that no script fetch reaches (set by the service: its own API).
std::mutex g_refusedPortsLock;
QBNetRefusedPorts g_refusedPorts;

QBNetRefusedPorts refusedPorts() {
    std::lock_guard<std::mutex> guard(g_refusedPortsLock);
    return g_refusedPorts;
}

// The evaluator program (QBPacEvaluator) and the identity its processes take. The program is
// opened and checked once for the path (QBNetPacOpenEvaluator at the service's start, else the
// first question), again only when QBNetPacSetEvaluatorProgram names a program. The identity is
// chosen on the thread "QBPac", by the first question that needs a process, never at the start:
// it asks the account database, whose directory may be out of reach, and nothing but that
// question waits on it. A choice that was refused (a look-up that failed, no id spare) is made
// again by a question kIdentityRetryUsec after the refusal was known at the earliest; the questions
// meanwhile fail at once. Made on first use: a program may name it while its globals are being made.
struct EvaluatorSetting {
    std::mutex lock;
    std::string path;  // "" for the one beside this process's program
    bool opened = false;
    std::optional<QBPacEvaluator::Program> program;  // none when it may not be run
    PlatformSpareIdentity spare;                     // where an identity is looked for
    bool identityChosen = false;                     // the program's ids are set
    std::optional<int64_t> identityRefusedUsec;      // QBGetTimeUsec when the last choice was refused
    // Counts the changes of the setting: a choice made while it changed is not used.
    uint64_t generation = 0;
};

// The least time from one refused choice of an identity to the next try.
constexpr int64_t kIdentityRetryUsec = 60LL * 1000 * 1000;

EvaluatorSetting& evaluatorSetting() {
    static EvaluatorSetting setting;
    return setting;
}

// PROGRAM_NAME beside the program this process runs: in the service, the service host, beside
// which the platform's programs lie.
std::string besideThisProgram() {
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        return std::string("./") + QBPacEvaluator::PROGRAM_NAME;
    }
    const std::string path(self, static_cast<size_t>(length));
    return path.substr(0, path.rfind('/') + 1) + QBPacEvaluator::PROGRAM_NAME;
}

// With the setting's lock held: the program opened and checked, once for its path, or none, said
// in one ERROR line.
void openEvaluatorLocked(EvaluatorSetting& setting) {
    if (setting.opened) {
        return;
    }
    setting.opened = true;
    const std::string path = setting.path.empty() ? besideThisProgram() : setting.path;
    QBPacEvaluator::Program program;
    std::string error;
    if (!QBPacEvaluator::openProgramFile(path, program, error)) {
        QBLOG(QB_NET, ERROR, "The proxy script evaluator '", path, "' is not run: ", error,
              ". Proxy scripts are not evaluated; connections go on without them.");
        setting.program.reset();
        return;
    }
    QBLOG(QB_NET, INFO, "Proxy scripts are evaluated by '", program.file->checkedPath(),
          "'; its user and group are chosen when a script is first asked");
    setting.program = std::move(program);
}

// With the setting's lock held: a refused choice of the identity is too recent to try again.
bool identityRefusedLocked(const EvaluatorSetting& setting, int64_t nowUsec) {
    // A clock set back counts as the time having passed.
    return !setting.identityChosen && setting.identityRefusedUsec.has_value() &&
           nowUsec >= *setting.identityRefusedUsec &&
           nowUsec - *setting.identityRefusedUsec < kIdentityRetryUsec;
}

// On the thread "QBPac": the program with the identity its processes take, chosen now when none
// is (said in one line either way); none when the program may not be run, or no identity could be
// chosen (now, or less than kIdentityRetryUsec ago).
std::optional<QBPacEvaluator::Program> evaluatorProgram() {
    EvaluatorSetting& setting = evaluatorSetting();
    std::unique_lock<std::mutex> guard(setting.lock);
    openEvaluatorLocked(setting);
    if (!setting.program || setting.identityChosen) {
        return setting.program;
    }
    const int64_t nowUsec = QBGetTimeUsec();
    if (identityRefusedLocked(setting, nowUsec)) {
        return std::nullopt;
    }
    // Chosen without the lock: the askers look at the setting meanwhile, and a directory that does
    // not answer may take its time-out.
    QBPacEvaluator::Program program = *setting.program;
    const PlatformSpareIdentity spare = setting.spare;
    const uint64_t generation = setting.generation;
    guard.unlock();
    std::string error;
    const bool chosen = QBPacEvaluator::chooseIdentity(program, spare, error);
    guard.lock();
    if (generation != setting.generation || !setting.program) {
        return std::nullopt;  // the setting changed meanwhile: the next question looks again
    }
    const std::string& checkedPath = program.file->checkedPath();
    if (!chosen) {
        // The minute runs from the refusal, not from the look-up's start: a directory that answers
        // only after its time-out would otherwise be asked again by the very next question.
        setting.identityRefusedUsec = QBGetTimeUsec();
        QBLOG(QB_NET, ERROR, "The proxy script evaluator '", checkedPath, "' is not run: ", error,
              ". Proxy scripts are not evaluated until one is found (looked for again at most once a "
              "minute); connections go on without them.");
        return std::nullopt;
    }
    QBLOG(QB_NET, INFO, "Proxy scripts are evaluated by '", checkedPath, "' as user and group ",
          program.userId);
    setting.program = program;
    setting.identityChosen = true;
    setting.identityRefusedUsec.reset();
    return setting.program;
}

// The evaluator was looked at and may not be run, or its identity was refused less than
// kIdentityRetryUsec ago (its ERROR line said why).
bool evaluatorRefused() {
    EvaluatorSetting& setting = evaluatorSetting();
    std::lock_guard<std::mutex> guard(setting.lock);
    return setting.opened && (!setting.program || identityRefusedLocked(setting, QBGetTimeUsec()));
}

// The program that was opened speaks another wire version than this library (a library updated
// without its evaluator, or the other way round): no process of it can answer, so none is started
// again until the program is opened anew (the next start, or QBNetPacSetEvaluatorProgram). Said in
// one ERROR line, as a program refused at the start is; the questions after it fail at once.
void refuseEvaluatorOfOtherVersion(const std::string& checkedPath, const std::string& detail) {
    EvaluatorSetting& setting = evaluatorSetting();
    std::lock_guard<std::mutex> guard(setting.lock);
    if (!setting.program || setting.program->file->checkedPath() != checkedPath) {
        return;
    }
    setting.program.reset();
    QBLOG(QB_NET, ERROR, "The proxy script evaluator '", checkedPath, "' is not run: ", detail,
          ". Proxy scripts are not evaluated; connections go on without them.");
}

std::string reasonText(unsigned code) {
    switch (code) {
        case 12005:
            return "ERROR_WINHTTP_INVALID_URL";
        case 12006:
            return "ERROR_WINHTTP_UNRECOGNIZED_SCHEME";
        case 12015:
            return "ERROR_WINHTTP_LOGIN_FAILURE";
        case 12018:
            return "ERROR_WINHTTP_INCORRECT_HANDLE_TYPE";
        case 12166:
            return "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT";
        case 12167:
            return "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT";
        case 12180:
            return "ERROR_WINHTTP_AUTODETECTION_FAILED";
        default:
            return "Error #" + QBToString(code);
    }
}

// ---- The session ----

// What the queries of the process share. A query holds the session by a shared pointer, so a
// close while it runs only ends the session once that query is done with it.
class PacSession {
public:
    PacSession() = default;
    PacSession(const PacSession&) = delete;
    PacSession& operator=(const PacSession&) = delete;
    ~PacSession() { QBNetSslDestroyContext(m_sslContext); }

    // The context for https script URLs, made on first use; null when it cannot be made.
    QBNetSslContext* sslContext() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_sslContext == nullptr) {
            m_sslContext =
                QBNetSslCreateContext(std::string(), std::string(), QBNetSslFlagFullCheck, std::string());
        }
        return m_sslContext;
    }

private:
    std::mutex m_lock;
    QBNetSslContext* m_sslContext = nullptr;
};

std::mutex g_sessionLock;
std::shared_ptr<PacSession> g_session;

// The session, opened when none is open.
std::shared_ptr<PacSession> openSession() {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    if (!g_session) {
        g_session = std::make_shared<PacSession>();
    }
    return g_session;
}

// ---- Fetching the script ----

// The end of a script download: its time is up, or the PAC thread is being stopped.
class Deadline {
public:
    Deadline(int64_t durationUsec, const std::atomic<bool>& stopping)
        : m_end(QBGetTimeUsec() + durationUsec), m_stopping(stopping) {}
    int64_t leftMs() const {
        const int64_t left = (m_end - QBGetTimeUsec()) / 1000;
        return left > 0 && !m_stopping.load() ? left : 0;
    }
    bool passed() const { return m_stopping.load() || QBGetTimeUsec() >= m_end; }

private:
    int64_t m_end;
    const std::atomic<bool>& m_stopping;
};

// Waits (at most one slice, never past the deadline) until the socket shows the events.
void waitOn(QBNetTcpSocket* socket, short events, const Deadline& deadline) {
    pollfd entry{};
    entry.fd = socket->sock;
    entry.events = events;
    const int64_t left = deadline.leftMs();
    ::poll(&entry, 1, static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs));
}

bool connectSocket(QBNetTcpSocket* socket, const Deadline& deadline) {
    int wanted = QBNetWantWrite;
    while (!deadline.passed()) {
        if (!QBNetTcpSocketOpenContinue(socket, &wanted)) {
            return false;
        }
        if (wanted == QBNetWantNothing) {
            return true;
        }
        waitOn(socket, wanted == QBNetWantRead ? POLLIN : POLLOUT, deadline);
    }
    return false;
}

bool sendAll(QBNetTcpSocket* socket, std::string& bytes, const Deadline& deadline) {
    while (!bytes.empty() && QBNetTcpSocketIsAlive(socket) && !deadline.passed()) {
        QBNetTcpSocketSendString(socket, bytes);
        if (!bytes.empty()) {
            waitOn(socket, POLLOUT, deadline);
        }
    }
    return bytes.empty();
}

bool receiveResponse(QBNetTcpSocket* socket, QBHttpResponse& response, const Deadline& deadline) {
    std::string received;
    while (!deadline.passed()) {
        const int count = QBNetTcpSocketRecvAppend(socket, received, QBNet::S_RECEIVE_UNLIMITED);
        if (!received.empty() && !response.consume(received)) {
            return false;
        }
        if (response.isComplete()) {
            return true;
        }
        if (!QBNetTcpSocketIsAlive(socket)) {
            // Only a body that runs until the connection closes may end this way.
            return response.headersReceived() && !response.isBodyLengthKnown() &&
                   response.forceCompletionDueToClosedConnection();
        }
        if (count == 0) {
            waitOn(socket, POLLIN, deadline);
        }
    }
    return false;
}

// One request for the URL and its response over a new connection to the endpoint, which is never
// a refused port of this machine.
bool exchange(const std::string& url, const std::string& endpoint, QBNetSslContext* sslContext,
              std::string request, QBHttpResponse& response, const Deadline& deadline) {
    const QBNetRefusedPorts refused = refusedPorts();
    bool wasRefused = false;
    QBNetTcpSocket* socket = QBNetTcpSocketOpen(sslContext, endpoint, refused, wasRefused);
    if (socket == nullptr) {
        if (wasRefused) {
            QBLOG(QB_NET, WARN, "Not fetching PAC script URL '", url, "': ports ", refused.toString(),
                  " of this machine are refused to the script's download.");
        }
        return false;
    }
    const bool ok = connectSocket(socket, deadline) && sendAll(socket, request, deadline) &&
                    receiveResponse(socket, response, deadline);
    if (!ok && deadline.passed()) {
        QBLOG(QB_NET, INFO, "Timed out talking to '", endpoint, "' for a PAC script");
    }
    QBNetTcpSocketClose(socket);
    return ok;
}

// The script at the URL, following up to 5 redirects, and how long it may be kept (QBPacKeepTime,
// from the headers of the response that brought it).
bool downloadScript(PacSession& session, const std::string& pacUrl, std::string& script, int64_t& keepSeconds,
                    const std::atomic<bool>& stopping) {
    const Deadline deadline(g_downloadTimeoutUsec.load(), stopping);
    std::string url = pacUrl;
    for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
        std::string protocol;
        std::string hostPart;
        std::string path;
        if (!QBIsValidHttpUrl(url) || !QBNet::httpUrlSplit(url, protocol, hostPart, path)) {
            return false;
        }
        const bool secure = protocol == QBNet::HTTPS_PREFIX;
        std::string endpoint =
            hostPart.substr(hostPart.rfind('@') == std::string::npos ? 0 : hostPart.rfind('@') + 1);
        if (QBGetPortFromHostPort(endpoint) == 0) {
            endpoint = QBMakeHostPort(QBGetHostFromHostPort(endpoint), secure ? 443 : 80);
        }
        QBNetSslContext* sslContext = secure ? session.sslContext() : nullptr;
        if (secure && sslContext == nullptr) {
            return false;
        }
        QBHttpRequest request;
        if (!QBHttpRequest::setCommonAttributes(request, url, QBHttpRequest::HttpMethod::GET,
                                                QBHttpRequest::HttpVersion::V1_0, kUserAgent)) {
            return false;
        }
        QBHttpResponse response;
        response.setMaxBodySize(kMaxScriptBytes);
        if (!exchange(url, endpoint, sslContext, request.serialize(), response, deadline)) {
            return false;
        }
        const int status = response.getStatusCode();
        if (status == 200) {
            script = response.getBody();
            keepSeconds = QBPacKeepTime::seconds(response.getHeaders(), QBGetTimeUsec() / 1000000);
            return true;
        }
        const std::string& location = response.getValue(QBHttpResponse::Header::LOCATION.toString());
        if (status < 300 || status > 399 || status == 304 || location.empty()) {
            QBLOG(QB_NET, INFO, "PAC script URL '", url, "' answered with status ", status);
            return false;
        }
        url = location[0] == '/' ? QBNet::httpUrlOrigin(url) + location : location;
    }
    QBLOG(QB_NET, INFO, "Too many redirects for PAC script URL '", pacUrl, "'");
    return false;
}

// ---- Evaluating it ----

// FindProxyForURL(url, host) of the script (digest: its QBPacEvaluator::digestOf), in the
// evaluator's process (QBPacEvaluator: the one that serves the script, or a fresh one), which gets
// at most waitUsec; false when the script does not run, answers nothing, or not in time. Its
// process serves no further question unless the script answered: a script that failed (threw, ran
// out of memory) may have left its engine in any state.
bool evaluateScript(QBPacEvaluator& evaluator, const std::string& script, const std::string& digest,
                    const std::string& url, const std::string& host, int64_t waitUsec,
                    const std::atomic<bool>& stopping, std::string& answer, unsigned& failure) {
    const QBPacEvaluator::Result result =
        evaluator.evaluate({script, url, host, 1, digest}, waitUsec, stopping);
    if (result.status != QBPacEvaluator::Status::ANSWERED) {
        evaluator.end();
    }
    if (!result.messages.empty()) {
        QBLOG(QB_NET, TRACE, "PAC engine reported: ", result.messages);
    }
    failure = kErrorBadScript;
    switch (result.status) {
        case QBPacEvaluator::Status::ANSWERED:
            answer = result.text;
            return true;
        case QBPacEvaluator::Status::BAD_SCRIPT:
            return false;
        case QBPacEvaluator::Status::NO_ANSWER:
            QBLOG(QB_NET, INFO, "PAC script evaluation for destination URL '", url, "' ended without an answer (",
                  result.detail, ")");
            return false;
        case QBPacEvaluator::Status::TIMED_OUT:
            QBLOG(QB_NET, INFO, "PAC script evaluation for destination URL '", url,
                  "' ended at the wait limit; its process was killed");
            return false;
        case QBPacEvaluator::Status::STOPPED:
            return false;
        case QBPacEvaluator::Status::NOT_STARTED:
            break;
    }
    failure = kErrorInternal;
    if (result.otherVersion) {
        refuseEvaluatorOfOtherVersion(evaluator.program(), result.detail);
        return false;
    }
    QBLOG(QB_NET, WARN, "PAC script evaluator '", evaluator.program(), "' failed: ", result.detail);
    return false;
}

void logFailure(const std::string& pacUrl, const std::string& destinationUrl, unsigned code) {
    if (code == kErrorBadScript || code == kErrorUnableToDownload) {
        QBLOG(QB_NET, INFO, "WinHttpGetProxyForUrl failed for pacUrl '", pacUrl, "', destinationUrl '",
              destinationUrl, "', reason '", reasonText(code), "'");
    } else {
        QBLOG(QB_NET, WARN, "WinHttpGetProxyForUrl failed for pacUrl '", pacUrl, "', destinationUrl '",
              destinationUrl, "', reason '", reasonText(code), "'");
    }
}

// The host FindProxyForURL gets for the destination URL; false when it names none.
bool destinationHost(const std::string& destinationUrl, std::string& host) {
    std::string hostPart;
    std::string path;
    int port = 0;
    return QBNet::httpUrlSplit(destinationUrl, hostPart, path) && QBSplitHost(hostPart, host, port) &&
           !host.empty();
}

// The script's entry for the question's destination: "DIRECT" or the first proxy it names. The
// evaluation gets what is left of the question's wait; scriptFailed: the script did not answer
// (it threw, did not return in time, ate memory, its process went away), not set when the
// evaluator program failed its own part (it could not be started, spoke another wire version).
bool evaluateFor(const QBPacQuery& query, QBPacEvaluator& evaluator, const std::string& script,
                 const std::string& digest, const std::atomic<bool>& stopping,
                 std::vector<std::string>& entries, bool& scriptFailed) {
    std::string host;
    destinationHost(query.destinationUrl(), host);
    std::string answer;
    unsigned failure = 0;
    const bool evaluated = evaluateScript(evaluator, script, digest, query.destinationUrl(), host,
                                          query.usecLeft(), stopping, answer, failure);
    scriptFailed = !evaluated && failure != kErrorInternal;
    if (!evaluated) {
        if (!stopping.load()) {
            logFailure(query.pacUrl(), query.destinationUrl(), failure);
        }
        return false;
    }
    bool direct = false;
    std::string proxyText;
    if (!QBNetPacAnswerToProxyText(answer, proxyText, direct)) {
        QBLOG(QB_NET, INFO, "PAC script answered nothing usable: '", answer, "'");
        logFailure(query.pacUrl(), query.destinationUrl(), kErrorBadScript);
        return false;
    }
    if (direct || proxyText.empty()) {
        entries.push_back(QBNet::DIRECT);
        return true;
    }
    if (proxyText.size() >= kProxyBufferBytes) {
        QBLOG(QB_NET, WARN, "Failed to decode Unicode proxy (", kErrorInsufficientBuffer, ")");
        return false;
    }
    entries.push_back(QBNetPacShapeProxy(proxyText));
    return true;
}

// ---- The PAC thread ----

// The thread "QBPac", which fetches the scripts and evaluates them, so that no thread that needs
// a proxy waits on a script host. It takes the questions in the order they came: for the first
// one's URL it uses the script it keeps, or fetches it when it keeps none that may still be used,
// then answers every question for that URL that came before (before the fetch ended), one after
// another. A script is kept for its URL as long as its headers allow, at most 15 minutes
// (QBPacKeepTime), and until the settings change (QBNetPacForgetScripts); the questions that
// meet while it is fetched share that one download. At most kMaxKeptScripts URLs are kept (the
// one asked last longest ago goes first).
//
// Each kept script has its evaluator (QBPacEvaluator), a process that serves the script's questions
// for as long as it answers them: the script is compiled once and each question costs one
// FindProxyForURL (the process is given the script's text once; later questions name it by the
// digest made when it was fetched). A question that does not end in the script's answer (a script
// that never returns, eats memory, throws, or a process that went away) costs its own wait and the
// process, which is killed at the end of that wait at the latest: a script that never returns
// holds this thread for that one question's wait, no longer. Its script is then no longer used
// without a fetch: the next question fetches it again and gets a fresh process. A process that
// failed its own part (could not be started, spoke another wire version) is ended as well, but the
// script stays kept: the next question gets a fresh process without a fetch. Every process is
// started from the evaluator program checked once (QBNetPacOpenEvaluator), as the identity chosen
// by the first question that needs one (evaluatorProgram); while none may be run, the questions
// are answered as failed at once and no script is fetched. A script fetched again with the same
// bytes keeps its process; one that changed gets a fresh one. An evaluator that answered no
// question for kIdleEvaluatorLimit ends. A question whose asker let go of it, or that ended at
// its wait limit, is not evaluated.
//
// One instance for the process, made on first use and never destroyed (a thread still in it at
// the exit finds it there); the thread starts with the first question and ends at stop, which
// the library stop calls through QBNetPacSessionClose: the kept scripts and their processes end
// with it. Any thread; its own lock; the kept scripts are the thread's own.
class PacThread {
public:
    static PacThread& instance() {
        static PacThread* const thread = new PacThread();
        return *thread;
    }

    // Hands the question to the thread, starting the thread when none runs; false (the question
    // untouched) while a stop is under way or when the thread cannot be started. soon: the thread
    // was idle and keeps the question's script with its evaluator running, so the answer is a
    // matter of one evaluation.
    bool put(const std::shared_ptr<QBPacQuery>& query, bool& soon) {
        std::lock_guard<std::mutex> guard(m_lock);
        soon = false;
        if (m_stopping.load()) {
            return false;
        }
        if (m_thread == 0) {
            m_thread = QBThreadOpen(&PacThread::_threadProc, this, "QBPac");
            if (m_thread == 0) {
                return false;
            }
        }
        const auto ready = m_ready.find(query->pacUrl());
        soon = !m_busy && m_waiting.empty() && ready != m_ready.end() && QBGetTimeUsec() < ready->second;
        m_waiting.push_back(query);
        m_work.notify_one();
        return true;
    }

    // The kept scripts are no longer used, and their processes end: no question put from now on is
    // answered with a script fetched before (a fetch under way answers the questions that met it,
    // and is not kept).
    void forget() {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_generation;
        m_work.notify_one();
    }

    // Ends the thread, if one runs: a download or an evaluation under way ends within one poll
    // slice (the evaluation's process killed), the kept scripts' processes are killed and reaped,
    // and the questions still open are answered as failed. The next question starts a new thread.
    void stop() {
        QBThreadId thread = 0;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            thread = m_thread;
            if (thread == 0) {
                return;
            }
            m_stopping.store(true);
        }
        m_work.notify_all();
        if (!QBThreadName(thread).empty()) {
            QBThreadClose(thread);
        } else {
            // Started while the library's table was not open (a program that never started the
            // library): the table does not know it.
            QBPlatformThreadWait(QBPlatformThreadOpen(thread));
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_thread = 0;
        m_stopping.store(false);
    }

private:
    using SteadyClock = std::chrono::steady_clock;

    // At most this many URLs' scripts are kept, and as many evaluators run.
    static constexpr size_t kMaxKeptScripts = 4;
    // An evaluator that answered no question for this long ends (its script may stay kept).
    static constexpr std::chrono::minutes kIdleEvaluatorLimit{5};

    // A script kept for its URL, and the evaluator that serves its questions.
    struct KeptScript {
        std::string pacUrl;
        std::string script;
        std::string digest;       // the script's (QBPacEvaluator::digestOf), made once per fetch
        int64_t fetchedUsec = 0;  // QBGetTimeUsec when it came
        int64_t keepUsec = 0;     // how long from then it may be used without a fetch
        SteadyClock::time_point lastAsked;
        std::unique_ptr<QBPacEvaluator> evaluator;

        bool fresh(int64_t nowUsec) const {
            return nowUsec >= fetchedUsec && nowUsec - fetchedUsec < keepUsec;
        }
    };

    PacThread() = default;

    static void _threadProc(void* self) { static_cast<PacThread*>(self)->_run(); }

    void _run() {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_busy = false;
            _publishReadyLocked();
            const auto ready = [this] {
                return m_stopping.load() || !m_waiting.empty() || m_keptGeneration != m_generation;
            };
            const std::optional<SteadyClock::time_point> idleEnd = _nextIdleEnd();
            if (idleEnd.has_value()) {
                m_work.wait_until(guard, *idleEnd, ready);
            } else {
                m_work.wait(guard, ready);
            }
            if (m_stopping.load()) {
                break;
            }
            if (m_keptGeneration != m_generation) {
                m_keptGeneration = m_generation;
                std::vector<KeptScript> forgotten;
                forgotten.swap(m_kept);
                guard.unlock();
                forgotten.clear();  // their processes killed and reaped
                guard.lock();
                continue;
            }
            if (m_waiting.empty()) {
                guard.unlock();
                _endIdleEvaluators();
                guard.lock();
                continue;
            }
            m_busy = true;
            const std::string pacUrl = m_waiting.front()->pacUrl();
            // Opened and checked once (at the service's start, or here for the first question), its
            // identity chosen here by the first question, or the first a minute after a refusal.
            guard.unlock();
            const std::optional<QBPacEvaluator::Program> program = evaluatorProgram();
            guard.lock();
            if (!program) {
                // Its one ERROR line said why: no script is fetched that nothing could evaluate,
                // and no question gets a line of its own.
                const std::vector<std::shared_ptr<QBPacQuery>> taken = _takeLocked(pacUrl);
                guard.unlock();
                for (const std::shared_ptr<QBPacQuery>& query : taken) {
                    query->answer(false, {});
                }
                guard.lock();
                continue;
            }
            KeptScript* kept = _kept(pacUrl);
            KeptScript unkept;  // a script fetched while the kept ones were forgotten: used, not kept
            Fetched fetched = Fetched::OK;
            if (kept == nullptr || !kept->fresh(QBGetTimeUsec())) {
                const uint64_t generation = m_generation;
                guard.unlock();
                std::string script;
                int64_t keepSeconds = 0;
                const int64_t fetchedUsec = QBGetTimeUsec();
                fetched = _fetch(pacUrl, script, keepSeconds);
                guard.lock();
                if (fetched == Fetched::FAILED) {
                    _drop(pacUrl);
                    kept = nullptr;
                } else if (generation != m_generation) {
                    kept = &unkept;
                    kept->pacUrl = pacUrl;
                    kept->digest = QBPacEvaluator::digestOf(script);
                    kept->script = std::move(script);
                } else {
                    kept = &_keep(pacUrl, std::move(script), fetchedUsec, keepSeconds);
                }
            }
            const std::vector<std::shared_ptr<QBPacQuery>> taken = _takeLocked(pacUrl);
            guard.unlock();
            for (const std::shared_ptr<QBPacQuery>& query : taken) {
                _answer(query, kept, *program);
            }
            unkept.evaluator.reset();
            guard.lock();
        }
        std::deque<std::shared_ptr<QBPacQuery>> left;
        left.swap(m_waiting);
        std::vector<KeptScript> kept;
        kept.swap(m_kept);
        m_ready.clear();
        m_busy = false;
        guard.unlock();
        kept.clear();  // their processes killed and reaped before the stop returns
        for (const std::shared_ptr<QBPacQuery>& query : left) {
            query->answer(false, {});
        }
    }

    enum class Fetched { FAILED, OK };

    Fetched _fetch(const std::string& pacUrl, std::string& script, int64_t& keepSeconds) {
        const std::shared_ptr<PacSession> session = openSession();
        return downloadScript(*session, pacUrl, script, keepSeconds, m_stopping) ? Fetched::OK
                                                                                 : Fetched::FAILED;
    }

    // The kept script of the URL; null when none is kept.
    KeptScript* _kept(const std::string& pacUrl) {
        for (KeptScript& kept : m_kept) {
            if (kept.pacUrl == pacUrl) {
                return &kept;
            }
        }
        return nullptr;
    }

    // Keeps the script that came for the URL: its evaluator stays when it serves the same bytes.
    KeptScript& _keep(const std::string& pacUrl, std::string script, int64_t fetchedUsec,
                      int64_t keepSeconds) {
        KeptScript* kept = _kept(pacUrl);
        if (kept == nullptr) {
            if (m_kept.size() >= kMaxKeptScripts) {
                const auto oldest =
                    std::min_element(m_kept.begin(), m_kept.end(),
                                     [](const auto& a, const auto& b) { return a.lastAsked < b.lastAsked; });
                m_kept.erase(oldest);
            }
            kept = &m_kept.emplace_back();
            kept->pacUrl = pacUrl;
        }
        if (kept->evaluator == nullptr || kept->script != script) {
            QBLOG(QB_NET, INFO, "Fetched PAC script URL '", pacUrl, "' (", script.size(),
                  " bytes); it may be used for ", keepSeconds, " seconds");
            kept->evaluator.reset();
            kept->digest = QBPacEvaluator::digestOf(script);
            kept->script = std::move(script);
        } else {
            QBLOG(QB_NET, TRACE, "Fetched PAC script URL '", pacUrl,
                  "' again, unchanged; it may be used for ", keepSeconds, " seconds");
        }
        kept->fetchedUsec = fetchedUsec;
        kept->keepUsec = keepSeconds * 1000000;
        return *kept;
    }

    void _drop(const std::string& pacUrl) {
        m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(),
                                    [&pacUrl](const KeptScript& kept) { return kept.pacUrl == pacUrl; }),
                     m_kept.end());
    }

    // When the evaluator that answered longest ago reaches its idle limit; none without one.
    std::optional<SteadyClock::time_point> _nextIdleEnd() const {
        std::optional<SteadyClock::time_point> end;
        for (const KeptScript& kept : m_kept) {
            if (kept.evaluator && kept.evaluator->pid() > 0 &&
                (!end || kept.lastAsked + kIdleEvaluatorLimit < *end)) {
                end = kept.lastAsked + kIdleEvaluatorLimit;
            }
        }
        return end;
    }

    // Ends the evaluators idle for their limit, and drops their scripts once these may no longer be used.
    void _endIdleEvaluators() {
        const SteadyClock::time_point now = SteadyClock::now();
        const int64_t nowUsec = QBGetTimeUsec();
        for (KeptScript& kept : m_kept) {
            if (kept.evaluator && now >= kept.lastAsked + kIdleEvaluatorLimit) {
                kept.evaluator.reset();
            }
        }
        m_kept.erase(std::remove_if(m_kept.begin(), m_kept.end(),
                                    [nowUsec](const KeptScript& kept) {
                                        return !kept.evaluator && !kept.fresh(nowUsec);
                                    }),
                     m_kept.end());
    }

    // With the lock held: which URLs' scripts are kept, until when, with their evaluators running.
    void _publishReadyLocked() {
        m_ready.clear();
        for (const KeptScript& kept : m_kept) {
            if (kept.evaluator && kept.evaluator->pid() > 0) {
                m_ready[kept.pacUrl] = kept.fetchedUsec + kept.keepUsec;
            }
        }
    }

    // With the lock held: the waiting questions for the URL, taken off the queue in order.
    std::vector<std::shared_ptr<QBPacQuery>> _takeLocked(const std::string& pacUrl) {
        std::vector<std::shared_ptr<QBPacQuery>> taken;
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            if ((*it)->pacUrl() == pacUrl) {
                taken.push_back(std::move(*it));
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

    // Answers the question with the script (null: it could not be fetched); a process it needs is
    // started from the program (the descriptor checked once, the identity chosen for it).
    void _answer(const std::shared_ptr<QBPacQuery>& query, KeptScript* kept,
                 const QBPacEvaluator::Program& program) {
        // Held here alone: its asker let go of it. Answered already: its wait limit passed.
        if (query.use_count() == 1 || query->answered()) {
            return;
        }
        std::vector<std::string> entries;
        bool ok = false;
        if (m_stopping.load()) {
            ok = false;
        } else if (kept == nullptr) {
            logFailure(query->pacUrl(), query->destinationUrl(), kErrorUnableToDownload);
        } else {
            if (!kept->evaluator) {
                kept->evaluator = std::make_unique<QBPacEvaluator>(program);
            }
            kept->lastAsked = SteadyClock::now();
            bool scriptFailed = false;
            ok = evaluateFor(*query, *kept->evaluator, kept->script, kept->digest, m_stopping, entries,
                             scriptFailed);
            if (scriptFailed) {
                kept->keepUsec = 0;  // fetched again by the next question
            }
        }
        query->answer(ok, std::move(entries));
    }

    std::mutex m_lock;  // guards the fields below but m_stopping and m_kept
    std::condition_variable m_work;
    std::deque<std::shared_ptr<QBPacQuery>> m_waiting;
    QBThreadId m_thread = 0;
    // Counts the calls of forget; the thread drops its kept scripts when its own count is behind.
    uint64_t m_generation = 0;
    uint64_t m_keptGeneration = 0;
    // While the thread waits for work: the URLs whose scripts it keeps with their evaluators
    // running, and until when each may be used (QBGetTimeUsec); busy while it works.
    std::map<std::string, int64_t> m_ready;
    bool m_busy = false;
    // Set from the start of a stop until its thread ended; read by the download's waits.
    std::atomic<bool> m_stopping{false};
    // The thread's own: the scripts it keeps, by URL.
    std::vector<KeptScript> m_kept;
};

}  // namespace

std::shared_ptr<QBPacQuery> QBNet::askPacUrlList(const std::string& destinationUrl, const std::string& pacUrl,
                                                 int wanted) {
    auto query = std::make_shared<QBPacQuery>(destinationUrl, pacUrl, wanted, g_waitLimitUsec.load());
    if (!QBIsHttpUrl(pacUrl)) {
        QBLOG(QB_NET, WARN, "URL '", pacUrl, "' is not in a Proxy Auto-config URL format");
        query->answer(false, {});
        return query;
    }
    if (destinationUrl.empty()) {
        QBLOG(QB_NET, WARN, "Destination URL is empty");
        query->answer(false, {});
        return query;
    }
    if (wanted == 0) {
        QBLOG(QB_NET, INFO, "Desired no proxy URLs, so returning none");
        query->answer(true, {});
        return query;
    }
    wchar_t wideDestination[kUrlBufferChars];
    wchar_t widePac[kUrlBufferChars];
    if (!QBUtf8ToWide(destinationUrl.c_str(), wideDestination, kUrlBufferChars) ||
        !QBUtf8ToWide(pacUrl.c_str(), widePac, kUrlBufferChars)) {
        QBLOG(QB_NET, WARN, "Failed to prepare Unicode URLs '", destinationUrl, "', '", pacUrl, "'");
        query->answer(false, {});
        return query;
    }
    std::string host;
    if (!destinationHost(destinationUrl, host)) {
        logFailure(pacUrl, destinationUrl, kErrorInvalidUrl);
        query->answer(false, {});
        return query;
    }
    if (evaluatorRefused()) {
        // Said once, in the ERROR line of QBNetPacOpenEvaluator or of the refused identity.
        query->answer(false, {});
        return query;
    }
    bool soon = false;
    if (!PacThread::instance().put(query, soon)) {
        QBLOG(QB_NET, WARN, "No PAC thread to fetch PAC script URL '", pacUrl, "'; going on without it");
        query->answer(false, {});
    } else if (soon) {
        // A polled asker then has the answer at its first look instead of a pass later.
        query->waitFor(QBNet::PAC_SOON_ANSWER_USEC);
    }
    return query;
}

bool QBNet::retrievePacUrlList(std::vector<std::string>& list, const std::string& destinationUrl,
                               const std::string& pacUrl, int wanted) {
    const std::shared_ptr<QBPacQuery> query = askPacUrlList(destinationUrl, pacUrl, wanted);
    query->wait();
    if (!query->succeeded()) {
        return false;
    }
    const std::vector<std::string> entries = query->entries();
    list.insert(list.end(), entries.begin(), entries.end());
    return true;
}

std::string QBNetPacShapeProxy(const std::string& proxyText) {
    std::string proxy = proxyText;
    const size_t equals = proxy.find('=');
    if (equals != std::string::npos) {
        proxy.erase(0, equals + 1);
    }
    const size_t end = proxy.find_first_of(" ;");
    if (end != std::string::npos) {
        proxy.erase(end);
    }
    if (QBStartsWithI(proxy, QBNet::HTTP_PREFIX)) {
        proxy.erase(0, std::char_traits<char>::length(QBNet::HTTP_PREFIX));
    } else if (QBStartsWithI(proxy, QBNet::HTTPS_PREFIX)) {
        proxy.erase(0, std::char_traits<char>::length(QBNet::HTTPS_PREFIX));
    } else if (QBStartsWithI(proxy, QBNet::SOCKS_PREFIX)) {
        proxy.replace(0, std::char_traits<char>::length(QBNet::SOCKS_PREFIX), "$");
    }
    return proxy;
}

bool QBNetPacAnswerToProxyText(const std::string& answer, std::string& proxyText, bool& direct) {
    proxyText.clear();
    direct = false;
    std::vector<std::string> entries;
    QBSplitList(answer, ";", entries, false, true);
    for (const std::string& entry : entries) {
        const size_t blank = entry.find_first_of(" \t");
        const std::string kind = QBToLower(entry.substr(0, blank));
        std::string address = blank == std::string::npos ? std::string() : entry.substr(blank);
        QBTrim(address);
        if (kind == "direct") {
            direct = proxyText.empty();
            return true;
        }
        std::string item;
        if ((kind == "proxy" || kind == "http") && !address.empty()) {
            item = address;
        } else if ((kind == "socks" || kind == "socks4") && !address.empty()) {
            item = QBNet::SOCKS_PREFIX + address;
        } else {
            QBLOG(QB_NET, INFO, "Skipping PAC answer entry '", entry, "' of a kind that cannot be used");
            continue;
        }
        if (!proxyText.empty()) {
            proxyText += ";";
        }
        proxyText += item;
    }
    return !proxyText.empty();
}

void QBNetPacSessionClose() {
    PacThread::instance().stop();
    std::lock_guard<std::mutex> guard(g_sessionLock);
    g_session.reset();
}

bool QBNetPacSessionIsOpen() {
    std::lock_guard<std::mutex> guard(g_sessionLock);
    return static_cast<bool>(g_session);
}

void QBNetPacSetDownloadTimeout(int64_t microseconds) {
    g_downloadTimeoutUsec.store(microseconds);
}

void QBNetPacSetWaitLimit(int64_t microseconds) {
    g_waitLimitUsec.store(microseconds > 0 ? microseconds : 0);
}

void QBNetPacSetRefusedPorts(const QBNetRefusedPorts& ports) {
    {
        std::lock_guard<std::mutex> guard(g_refusedPortsLock);
        g_refusedPorts = ports;
    }
    QBNetPacForgetScripts();
}

void QBNetPacSetEvaluatorProgram(const std::string& path) {
    {
        EvaluatorSetting& setting = evaluatorSetting();
        std::lock_guard<std::mutex> guard(setting.lock);
        setting.path = path;
        setting.opened = false;
        setting.program.reset();
        setting.identityChosen = false;
        setting.identityRefusedUsec.reset();
        ++setting.generation;
    }
    QBNetPacForgetScripts();
}

void QBNetPacSetSpareIdentity(const PlatformSpareIdentity& spare) {
    {
        EvaluatorSetting& setting = evaluatorSetting();
        std::lock_guard<std::mutex> guard(setting.lock);
        setting.spare = spare;
        setting.identityChosen = false;
        setting.identityRefusedUsec.reset();
        ++setting.generation;
    }
    QBNetPacForgetScripts();
}

bool QBNetPacOpenEvaluator() {
    EvaluatorSetting& setting = evaluatorSetting();
    std::lock_guard<std::mutex> guard(setting.lock);
    openEvaluatorLocked(setting);
    return setting.program.has_value();
}

void QBNetPacForgetScripts() {
    PacThread::instance().forget();
}
