/*
 * Installs, runs and queries one service process for a test. The constructor lays out the
 * installation and its environment, start() launches the host, and stop(), kill() or the
 * destructor end it; m_host at 0 marks that nothing runs. Requests go out as raw HTTP text to the
 * machine's current API port, and the JSON answers are reduced to plain strings. The wait
 * functions repeat those calls through waitUntil until a condition holds or the limit passes. The
 * challenge functions write a token into a file between two such calls.
 */
#include "QBTestService.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "QBPersistentData.h"
#include "QBTestAsUser.h"
#include "QBTestChallenge.h"
#include "QBTestFakeUi.h"
#include "QBTestFiles.h"
#include "QBTestHttpConnection.h"
#include "QBTestJson.h"
#include "QBTestProgram.h"

namespace qbtest {

namespace {

// Only _api passes this through encode(); the other callers append it as it stands. Both give the
// same bytes because it holds nothing but letters, digits, '_' and '.', so a value with other
// characters would need encoding everywhere.
constexpr const char* kApiVersion = "capi_1.7.1";


// Tells three cases apart: a missing member gives "", a JSON string gives its text without quotes,
// and anything else gives its JSON form. A JSON null therefore comes out as "null", which callers
// compare with, and stays distinct from no answer at all.
std::string memberText(const QBJsonData* value) {
    if (value == nullptr) {
        return "";
    }
    if (value->isString()) {
        return value->asString()->getValue();
    }
    return value->serialize(-1);
}

}  // namespace

Service::Service() : Service(Options()) {}

// The environment is set before the early return, so an empty installation has it too. m_policy is
// declared ahead of m_machine in the class and so already exists when its server and CA are read
// here.
Service::Service(const Options& options)
    : m_machine(options.emptyInstallation ? "" : "marrowgate_win.so", options.build,
                options.reachableByEveryAccount ? "/tmp" : "") {
    m_policy.setAnswer("127.0.0.1", QBTestPolicyServer::answer(200, "OK", {"Cache-Control: max-age=3600"}));
    m_machine.setEnvironment("QB_DESKTOP_USER", ownAccount());
    m_machine.setEnvironment("QZE_OVERRIDE_CONTENT_SERVER", m_policy.server());
    m_machine.setEnvironment("QZE_OVERRIDE_ROOT_CERTS_FILE", m_policy.ca().caPem);
    if (options.emptyInstallation) {
        return;
    }
    // Every line ends in CRLF, and extraIni is appended unchanged as the last part, so its lines
    // must bring their own line ends. With no control plane or STUN hosts the keys are still
    // written, with empty values.
    m_machine.dir().write("install/client.ini",
                          "CNHostList=" + options.controlPlane + "\r\nSTUNHostList=" + options.stunHosts +
                              "\r\nLogfileUploadURL=\r\nLogfileUploadPeriod=0\r\n"
                          "KeepLogFiles=true\r\nDisableClientIniDownload=true\r\nDisableAutoShutdown=" +
                              std::string(options.disableAutoShutdown ? "true" : "false") + "\r\n" +
                              options.extraIni);
    if (!options.dataDat.empty()) {
        m_machine.dir().write("install/data.dat", options.dataDat);
    }
    // copy_file throws when the source is missing or the target already exists, so a broken setup
    // fails in the constructor and not later in start().
    std::filesystem::copy_file(FakeUi::program(), m_machine.install() + "/qbwinui");
}

// Ends a host that is still running before the members are destroyed, since it works in
// m_machine's folder and asks m_policy's server.
Service::~Service() {
    if (m_host > 0) {
        stop();
    }
}

// Call it only while no host runs, because m_host is overwritten. The limit holds for each of up
// to three attempts, so the whole call can take longer than the limit. After a false return for
// want of an answer, m_host keeps its pid: running() stays true, and stop() or the destructor
// still has to end that process.
bool Service::start(std::chrono::milliseconds limit) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        ++m_runs;
        // Each attempt gets its own number, so a retry writes host2.out and host2.err and leaves
        // the first attempt's output in place.
        const std::string base = m_machine.dir().path() + "/host" + std::to_string(m_runs);
        m_host = m_machine.start({m_machine.host(), m_machine.library()}, base + ".out", base + ".err");
        if (m_host <= 0) {
            m_host = 0;
            return false;
        }
        const bool answered = waitUntil(
            [this] {
                HttpConnection connection(m_machine.apiPort());
                return connection.connected() || ::kill(m_host, 0) != 0;
            },
            limit);
        // The wait can end because a connection was made or because the signal probe failed, and
        // its own connection closed with the lambda. A fresh connection tells the two apart.
        HttpConnection connection(m_machine.apiPort());
        if (!answered || !connection.connected()) {
            return false;
        }
        // What answers may be another service that took the ports after they were chosen: every
        // call would then reach that one. Start again on other ports. (Until it starts the service
        // program, the host's process also holds every socket of this one.)
        if (waitUntil([this] { return m_machine.apiPortHeldBy(m_host) && !m_machine.apiPortHeldBy(::getpid()); },
                      std::chrono::seconds(2))) {
            return true;
        }
        // The host must be gone before the port changes: the next attempt starts a new one, and
        // the loop reads apiPort() afresh each time.
        stop();
        m_machine.chooseApiPort();
    }
    // Reached when all three attempts found the port in other hands; each host was stopped on the
    // way, so m_host is 0 here.
    return false;
}

// May be called twice: the second call finds m_host at 0 and returns -1 without sending a signal.
// The pid is cleared whatever finish() reports, so a later call can't signal a number the system
// has since given to another process.
int Service::stop() {
    if (m_host <= 0) {
        return -1;
    }
    ::kill(m_host, SIGTERM);
    const int status = ServiceMachine::finish(m_host, std::chrono::seconds(60));
    m_host = 0;
    return status;
}

// Inside the class a plain kill names this member, so the system call needs its leading "::" here
// and in start() and stop().
int Service::kill() {
    if (m_host <= 0) {
        return -1;
    }
    ::kill(m_host, SIGKILL);
    const int status = ServiceMachine::finish(m_host, std::chrono::seconds(60));
    m_host = 0;
    return status;
}

// Shows the latest attempt only, as m_runs counts every launch, retries included. After a second
// start(), the first run's errors remain in host1.err but are no longer returned.
std::string Service::hostErrors() const {
    return QBTestTempDir::read(m_machine.dir().path() + "/host" + std::to_string(m_runs) + ".err");
}

std::string Service::log() const {
    return QBTestTempDir::read(m_machine.debugLog());
}

// Each poll reads the log again from its beginning, so text written before this call counts as
// well. To wait for a second occurrence, a test needs a text that differs from the first.
bool Service::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, limit);
}

std::string Service::diagnostics(size_t logTailBytes) const {
    return "\nhost: " + hostErrors() +
           "\nlog tail: " + QBTestTempDir::readTail(m_machine.debugLog(), logTailBytes);
}

std::string Service::api(const std::string& query, int timeoutMs) const {
    return api(query, {}, timeoutMs);
}

std::string Service::api(const std::string& query, const std::vector<std::string>& headers,
                         int timeoutMs) const {
    return _api(query, headers, kApiVersion, timeoutMs);
}

// The query is placed in the request line unchanged, so callers must pass its values through
// encode() first: a raw space would end the request target early, and a raw '&' would start
// another parameter.
std::string Service::_api(const std::string& query, const std::vector<std::string>& headers,
                          const std::string& apiVersion, int timeoutMs) const {
    const uint16_t port = m_machine.apiPort();
    // A user id set by setCallingUserId wins over the account name until setCallingAccount clears
    // it.
    const std::unique_ptr<HttpConnection> made =
        m_callingIds ? std::make_unique<HttpConnection>(port, m_callingIds->first, m_callingIds->second)
                     : std::make_unique<HttpConnection>(port, m_callingAccount);
    HttpConnection& connection = *made;
    if (!connection.connected()) {
        return "";
    }
    std::string head =
        "GET /api?" + query + "&apiversion=" + encode(apiVersion) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& line : headers) {
        head += line + "\r\n";
    }
    // The further head lines must come before this point, as the empty line closes the head.
    // "Connection: close" fits the one-call connection, which is dropped on return.
    const HttpConnection::Response response =
        connection.exchange(head + "Connection: close\r\n\r\n", timeoutMs);
    return response.body;
}

// Port and identity are fixed when the connection is made. A later setCallingAccount, or a restart
// that chose another port, doesn't change a connection already handed out.
std::unique_ptr<HttpConnection> Service::keptConnection() const {
    const uint16_t port = m_machine.apiPort();
    std::unique_ptr<HttpConnection> made =
        m_callingIds ? std::make_unique<HttpConnection>(port, m_callingIds->first, m_callingIds->second)
                     : std::make_unique<HttpConnection>(port, m_callingAccount);
    return made->connected() ? std::move(made) : nullptr;
}

// The call runs under the identity the connection was opened with, not the current calling
// account. The keep-alive line asks the server to leave the connection open for the next call.
std::string Service::apiOn(HttpConnection& connection, const std::string& query, int timeoutMs) const {
    const HttpConnection::Response response =
        connection.exchange("GET /api?" + query + "&apiversion=" + kApiVersion +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n",
                            timeoutMs);
    return response.body;
}

std::string Service::downloadFileOn(HttpConnection& connection, const std::string& url,
                                    const std::string& path) const {
    std::string query = "function=downloadFile&cid=0&url=" + encode(url);
    if (!path.empty()) {
        query += "&path=" + encode(path);
    }
    const std::string body = apiOn(connection, query);
    std::unique_ptr<QBJsonData> value = parse(body);
    if (!value || !value->isObject()) {
        return "";
    }
    // The answer is keyed by the URL in its plain form, although the request carried it encoded.
    // The lookup pointers belong to value, so the text is copied out before value goes.
    const QBJsonObject& answer = *value->asObject();
    return answer.get("error") != nullptr ? body : memberText(answer.get(url));
}

// Neither m_callingAccount nor m_callingIds is read here, which is what lets other threads call it
// side by side.
std::string Service::apiAs(const std::string& account, const std::string& query, int timeoutMs) const {
    HttpConnection connection(m_machine.apiPort(), account);
    if (!connection.connected()) {
        return "";
    }
    const HttpConnection::Response response = connection.exchange(
        "GET /api?" + query + "&apiversion=" + kApiVersion + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
        timeoutMs);
    return response.body;
}

std::string Service::ownAccount() {
    // getpwuid returns storage that a later lookup may overwrite, so the name is copied into the
    // returned string at once. The effective user id counts, since that is the one the process
    // acts with.
    struct passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// Holds the port of this moment: a URL built before a start() that moved to another port no longer
// reaches this service.
std::string Service::apiUrl(const std::string& query) const {
    return "http://127.0.0.1:" + std::to_string(m_machine.apiPort()) + "/api?" + query + "&apiversion=" + kApiVersion;
}

std::unique_ptr<QBJsonObject> Service::apiObject(const std::string& query, int timeoutMs) const {
    std::unique_ptr<QBJsonData> value = parse(api(query, timeoutMs));
    if (!value || !value->isObject()) {
        return nullptr;
    }
    // The cast relies on the isObject() check above. Ownership passes from one pointer to the
    // other without a copy, so the caller owns the parsed object.
    return std::unique_ptr<QBJsonObject>(static_cast<QBJsonObject*>(value.release()));
}

std::string Service::downloadFile(const std::string& url, const std::string& path) const {
    return downloadFile(url, path, Caller());
}

// caller.query is appended as it stands, so it must begin with '&' and have its values encoded
// already. An empty apiVersion falls back to kApiVersion, so this function can't send an empty
// version.
std::string Service::downloadFile(const std::string& url, const std::string& path,
                                  const Caller& caller) const {
    std::string query = "function=downloadFile&cid=" + std::to_string(caller.cid) + "&url=" + encode(url);
    if (!path.empty()) {
        query += "&path=" + encode(path);
    }
    const std::string body = _api(query + caller.query, caller.headers,
                                  caller.apiVersion.empty() ? kApiVersion : caller.apiVersion, kApiTimeoutMs);
    std::unique_ptr<QBJsonData> value = parse(body);
    if (!value || !value->isObject()) {
        return "";
    }
    const QBJsonObject& answer = *value->asObject();
    return answer.get("error") != nullptr ? body : memberText(answer.get(url));
}

std::string Service::downloadFileProved(const std::string& url, const std::string& path,
                                        const std::string& account) const {
    return downloadFileProved(url, path, account, Caller());
}

// Answers one challenge only: if the second call is challenged again, that new challenge is
// returned. Both calls use the same caller, path and URL, so the second repeats the first exactly.
std::string Service::downloadFileProved(const std::string& url, const std::string& path,
                                        const std::string& account, const Caller& caller) const {
    const std::string challenge = downloadFile(url, path, caller);
    // rfind with position 0 can match only at the start, so this is a prefix test; a message that
    // merely contains the prefix further on is returned as an ordinary answer.
    if (challenge.rfind(kChallengePrefix, 0) != 0) {
        return challenge;
    }
    if (!writeFileAsUser(account, path, tokenOf(challenge))) {
        return "";
    }
    return downloadFile(url, path, caller);
}

std::string Service::deleteFile(const std::string& url) const {
    return deleteFile(url, "");
}

// Differs from downloadFile for an answer that has only an "error" member: this one looks up the
// URL alone and gives "". The further text is appended unencoded and must begin with '&'.
std::string Service::deleteFile(const std::string& url, const std::string& further) const {
    std::unique_ptr<QBJsonObject> answer =
        apiObject("function=deleteFile&cid=0&url=" + encode(url) + further);
    return answer ? memberText(answer->get(url)) : "";
}

// Only the exact text "File is in use." keeps the polling going; a missing answer ("") ends it
// too. The answer lives outside the lambda, so after a timeout the caller still receives the last
// one, which is then "File is in use.".
std::string Service::deleteFileOnceFree(const std::string& url, std::chrono::milliseconds limit) const {
    std::string answer;
    waitUntil(
        [&] {
            answer = deleteFile(url);
            return answer != "File is in use.";
        },
        limit);
    return answer;
}

// Only the first call waits for the file to be free. The closing deleteFile is asked once, so
// "File is in use." can be its result.
std::string Service::deleteFileProved(const std::string& url, const std::string& account,
                                      std::chrono::milliseconds limit) const {
    const std::string challenge = deleteFileOnceFree(url, limit);
    if (challenge.rfind(kChallengePrefix, 0) != 0) {
        return challenge;
    }
    if (!writeFileAsUser(account, fileAttributes(url)["path"], tokenOf(challenge))) {
        return "";
    }
    return deleteFile(url);
}

// Unlike deleteFileProved, the token is written by the test process itself with its own rights,
// and the second call waits again, so the total wait can reach twice the limit.
std::string Service::deleteFileThroughChallenge(const std::string& url,
                                                std::chrono::milliseconds limit) const {
    const std::string answer = deleteFileOnceFree(url, limit);
    if (answer.rfind(kChallengePrefix, 0) != 0) {
        return answer;
    }
    const std::string path = fileAttributes(url)["path"];
    if (!path.empty()) {
        writeFile(path, tokenOf(answer));
    }
    return deleteFileOnceFree(url, limit);
}

std::string Service::pauseFile(const std::string& url) const {
    std::unique_ptr<QBJsonObject> answer = apiObject("function=pauseFile&cid=0&url=" + encode(url));
    return answer ? memberText(answer->get(url)) : "";
}

// With maxTime 120 and bytesPerSecond 50000 the list holds "--max-time", "120", "--limit-rate",
// "50000". At 0 the rate option is left out. "-S" keeps curl's error messages despite "-s", so
// that curl.err can explain a failure.
std::vector<std::string> Service::_playerArguments(const std::string& url, const std::string& folder,
                                                   const Player& how) const {
    const std::string served = apiUrl("function=serveFile&cid=0&url=" + encode(url));
    std::vector<std::string> arguments = {"/usr/bin/curl", "-s", "-S", "--max-time",
                                          std::to_string(how.maxTime.count())};
    if (how.bytesPerSecond > 0) {
        arguments.insert(arguments.end(), {"--limit-rate", std::to_string(how.bytesPerSecond)});
    }
    arguments.insert(arguments.end(), {"-D", folder + "/played.head", "-o", folder + "/played.bin", served});
    return arguments;
}

pid_t Service::startPlayer(const std::string& url, const std::string& folder,
                           std::chrono::seconds maxTime) const {
    return startPlayer(url, folder, Player{maxTime, 0});
}

// The output names are fixed, so two players running at the same time need separate folders, or
// they would write over each other's head and body.
pid_t Service::startPlayer(const std::string& url, const std::string& folder, const Player& how) const {
    return startProgram(_playerArguments(url, folder, how), currentEnvironment(), folder + "/curl.out",
                        folder + "/curl.err");
}

pid_t Service::startPlayerAs(const std::string& url, const std::string& folder, const std::string& account,
                             std::chrono::seconds maxTime) const {
    return startPlayerAs(url, folder, account, Player{maxTime, 0});
}

pid_t Service::startPlayerAs(const std::string& url, const std::string& folder, const std::string& account,
                             const Player& how) const {
    const struct passwd* entry = ::getpwnam(account.c_str());
    if (entry == nullptr) {
        return -1;
    }
    // Both ids are copied at once because entry points to storage that another account lookup may
    // overwrite.
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    // curl opens what it writes itself, with the account's rights: the files are there, its own.
    for (const char* name : {"/played.head", "/played.bin"}) {
        const std::string path = folder + name;
        writeFile(path, "");
        // Giving a file to another account normally needs root's rights; without them this fails
        // and no player is started.
        if (::chown(path.c_str(), uid, gid) != 0) {
            return -1;
        }
    }
    return startProgramAs(_playerArguments(url, folder, how), currentEnvironment(), folder + "/curl.out",
                          folder + "/curl.err", uid, gid);
}

// Every nonzero status gives "", so a player cut off by its own maxTime (status 28) yields nothing
// here, though played.bin may hold a part. The default limit of 150 seconds lies above the default
// maxTime of 120, which lets curl's own limit strike first.
std::string Service::playerAnswer(pid_t player, const std::string& folder, std::chrono::milliseconds limit) {
    if (player <= 0 || finishProgram(player, limit) != 0) {
        return "";
    }
    return QBTestTempDir::read(folder + "/played.head") + QBTestTempDir::read(folder + "/played.bin");
}

// An unknown file is answered with a plain string in place of an object, so it ends as an empty
// map, just like a missing answer. Use waitUntilForgotten where the two must be told apart.
std::map<std::string, std::string> Service::fileAttributes(const std::string& url, int cid) const {
    std::map<std::string, std::string> out;
    std::unique_ptr<QBJsonObject> answer =
        apiObject("function=getFileAttributes&cid=" + std::to_string(cid) + "&complete=1&url=" + encode(url));
    const QBJsonData* member = answer ? answer->get(url) : nullptr;
    if (member == nullptr || !member->isObject()) {
        return out;
    }
    for (const auto& [name, value] : *member->asObject()) {
        out[name] = memberText(value);
    }
    return out;
}

// The condition gets a map it may change, because reading a missing key with [] inserts it as "".
// The map handed to last can therefore hold empty entries that the service never sent.
bool Service::waitForAttributes(const std::string& url,
                                const std::function<bool(std::map<std::string, std::string>&)>& condition,
                                std::chrono::milliseconds limit, std::map<std::string, std::string>* last,
                                int cid) const {
    std::map<std::string, std::string> attributes;
    const bool came = waitUntil(
        [&] {
            attributes = fileAttributes(url, cid);
            return condition(attributes);
        },
        limit);
    if (last != nullptr) {
        *last = std::move(attributes);
    }
    return came;
}

// Compares texts, not numbers: a missing "progress" reads as "" and counts as nothing received, as
// does "0", while "512" counts as receiving.
bool Service::receiving(std::map<std::string, std::string>& attributes) {
    return attributes["status"] == "DOWNLOADING" && !attributes["progress"].empty() &&
           attributes["progress"] != "0";
}

// Returns the last attributes on a timeout too, so the caller must check "status" itself to know
// whether the state was reached.
std::map<std::string, std::string> Service::waitForStatus(const std::string& url, const std::string& status,
                                                          std::chrono::milliseconds limit, int cid) const {
    std::map<std::string, std::string> last;
    waitForAttributes(
        url, [&](std::map<std::string, std::string>& attributes) { return attributes["status"] == status; },
        limit, &last, cid);
    return last;
}

std::map<std::string, std::string> Service::waitForProgress(const std::string& url,
                                                            std::chrono::milliseconds limit, int cid) const {
    std::map<std::string, std::string> last;
    waitForAttributes(url, receiving, limit, &last, cid);
    return last;
}

// Asks directly instead of through fileAttributes, which would turn a failed call into the same
// empty map. Here only the service's own "File not found." text counts, so a service that doesn't
// answer is not taken for one that forgot the URL.
bool Service::waitUntilForgotten(const std::string& url, std::chrono::milliseconds limit, int cid) const {
    return waitUntil(
        [&] {
            std::unique_ptr<QBJsonObject> answer =
                apiObject("function=getFileAttributes&cid=" + std::to_string(cid) + "&url=" + encode(url));
            const QBJsonData* member = answer ? answer->get(url) : nullptr;
            return member != nullptr && member->isString() &&
                   member->asString()->getValue() == "File not found.";
        },
        limit);
}

std::map<std::string, std::string> Service::waitForEnd(const std::string& url, std::chrono::milliseconds limit,
                                                       int cid) const {
    std::map<std::string, std::string> last;
    waitForAttributes(
        url,
        [](std::map<std::string, std::string>& attributes) {
            // This reference stays valid although the next lines may insert "errorstring", since
            // std::map never moves its elements. With no answer both texts are empty and polling
            // goes on; a download that stops without an error text is also polled until the limit.
            const std::string& status = attributes["status"];
            return status == "COMPLETE" || (!attributes["errorstring"].empty() && status != "DOWNLOADING" &&
                                            status != "WAITING" && status != "DISCONNECTED");
        },
        limit, &last, cid);
    return last;
}

// Works from the state file alone and needs no running service. The error text of the merge is not
// passed on, so a null result may also mean that the merge found nothing to read.
std::unique_ptr<QBJsonObject> Service::storedRecord(const std::string& url, int cid) const {
    QBJsonObject merged;
    std::string errors;
    QBPersistentData::mergeJournal(m_machine.stateFile(), errors, merged);
    const QBJsonData* files = merged.get("files");
    const QBJsonData* record = files != nullptr && files->isObject()
                                   ? files->asObject()->get(std::to_string(cid) + ":" + url)
                                   : nullptr;
    return record != nullptr && record->isObject()
               ? std::unique_ptr<QBJsonObject>(static_cast<QBJsonObject*>(record->clone()))
               : nullptr;
}

// Strings keep their JSON quotes here, unlike in fileAttributes: a stored text reads
// "\"COMPLETE\"" and not "COMPLETE".
std::string Service::storedMember(const std::string& url, const std::string& name, int cid) const {
    const std::unique_ptr<QBJsonObject> record = storedRecord(url, cid);
    const QBJsonData* member = record ? record->get(name) : nullptr;
    return member != nullptr ? member->serialize(-1) : "";
}

double Service::hostCpuSeconds() const {
    if (m_host <= 0) {
        return 0;
    }
    // Fields 14 and 15 of /proc/<pid>/stat, after the command name in parentheses.
    const std::string text = QBTestTempDir::read("/proc/" + std::to_string(m_host) + "/stat");
    // The command name may itself contain spaces or ')', so the last ')' marks its end. Skipping
    // that and one space leaves field 3 as the first word, which is why the count below begins at
    // 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long user = 0;
    unsigned long long system = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            user = std::stoull(field);
        } else if (index == 15) {
            system = std::stoull(field);
            break;
        }
    }
    // Both values are in clock ticks: 250 user and 50 system ticks at 100 per second make 3.0
    // seconds. Time used by child processes is kept in other fields and isn't included.
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

namespace {

// A size line of the process's status ("VmHWM:", "VmRSS:"), in bytes; 0 when there is none.
int64_t serviceStatusBytes(pid_t pid, const std::string& field) {
    if (pid <= 0) {
        return 0;
    }
    std::istringstream lines(QBTestTempDir::read("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(field, 0) == 0) {
            // atoll skips the blanks after the colon and stops at the unit: "VmRSS:   2048 kB"
            // gives 2048 and so 2097152 bytes.
            return std::atoll(line.c_str() + field.size()) * 1024;  // in kB
        }
    }
    return 0;
}

}  // namespace

// The kernel keeps this peak per process, so it begins anew with each start() and can't be read
// once the host was stopped.
int64_t Service::hostPeakResidentBytes() const {
    return serviceStatusBytes(m_host, "VmHWM:");
}

int64_t Service::hostResidentBytes() const {
    return serviceStatusBytes(m_host, "VmRSS:");
}

// The bytes are taken as unsigned char, since a negative char would be invalid for isalnum and
// would index outside kHex. '/' is 0x2F, so its halves 2 and 15 give "%2F"; a two-byte UTF-8
// letter such as C3 A9 becomes "%C3%A9".
std::string Service::encode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace qbtest
