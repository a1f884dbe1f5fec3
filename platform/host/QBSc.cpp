/*
 * Parses and runs sc-style commands against the registry store and the services' host processes.
 * runCommands cuts the arguments at each "&", parseCommand turns one piece into a Command, and a
 * fresh Sc object carries it out; the last piece decides the status returned. Settings live in the
 * store, while whether a service runs is asked anew of its pid file. A start spawns the image
 * command and polls until a running pid shows up, whereas stop and control reach the host by
 * signals. Many refusals are printed in the layout of sc with the Windows error number.
 */
#include "QBSc.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "QBPlatformProcess.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"

namespace qbsc {
namespace {

using qbplatform::RegistryHive;
using qbplatform::RegistryStore;
using qbplatform::RegistryValue;

constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr int kStartWaitSec = 10;
// Applies when QB_SC_STOP_TIMEOUT_SEC gives no positive number; the start limit above has no such
// override.
constexpr int kDefaultStopWaitSec = 60;

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values other than EOF, so a byte above 127 in a signed
        // char has to go through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One command: its words after the command name and the service name, as "name=" -> value.
struct Command {
    // Held in lower case, so that run can compare it with plain equality; the service name keeps
    // the caller's spelling.
    std::string verb;
    std::string service;
    std::map<std::string, std::string> options;  // lower-case option name without "="
    std::vector<std::string> rest;               // words that are not options
};

// Fills command, or returns false with a text in error. It requires a verb and a service name but
// does not check that the verb or an option is known: run refuses unknown verbs, and an option
// that the command does not look up has no effect.
bool parseCommand(const std::vector<std::string>& words, Command& command, std::string& error) {
    if (words.size() < 2) {
        error = words.empty() ? "no command given" : "no service name given";
        return false;
    }
    command.verb = lower(words[0]);
    command.service = words[1];
    if (command.verb == "description") {
        // The text is the rest of the line, whatever it holds.
        command.rest.assign(words.begin() + 2, words.end());
        return true;
    }
    for (size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        const size_t equals = word.find('=');
        // A word that begins with "=" has no option name and is kept as a plain word, like one
        // without "=".
        if (equals == std::string::npos || equals == 0) {
            command.rest.push_back(word);
            continue;
        }
        const std::string name = lower(word.substr(0, equals));
        std::string value;
        // Both spellings work: "start=auto" carries its value, while "start=" takes the next word,
        // so "start=" and "auto" give the same entry. The next word is taken whatever it looks
        // like: in "binPath= start= auto" the value of binpath is "start=", and "auto" lands in
        // rest.
        if (equals + 1 < word.size()) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            value = words[++i];
        } else {
            error = "option '" + word + "' has no value";
            return false;
        }
        // "type= interact" (a service that may use the desktop) goes beside "type= own" or
        // "type= share" and means nothing here.
        if (name == "type" && lower(value) == "interact") {
            // Storing it would overwrite a "type= own" or "type= share" given earlier, as the map
            // keeps one value for a name.
            continue;
        }
        // When an option is given twice, the later value stands.
        command.options[name] = value;
    }
    return true;
}

// Returns kFailed so that callers can return the call itself. The Windows error number appears
// only in the text and is not part of the status.
int failed(std::ostream& err, const char* operation, int code, const char* text) {
    err << "[SC] " << operation << " FAILED " << code << ":\n\n" << text << "\n";
    return kFailed;
}

int notInstalled(std::ostream& err, const char* operation) {
    return failed(err, operation, 1060, "The specified service does not exist as an installed service.");
}

class Sc {
public:
    Sc(std::ostream& out, std::ostream& err) : m_store(RegistryStore::defaultRoot()), m_out(out), m_err(err) {
        if (const char* caller = std::getenv(qbplatform::kScCallerVariable)) {
            // atol gives 0 for a text that is no number, which counts like an unset variable: stop
            // is then not tied to one process.
            m_callerPid = static_cast<pid_t>(std::atol(caller));
        }
    }

    int run(const Command& command) {
        if (command.verb == "create") {
            return _create(command);
        }
        if (command.verb == "start") {
            return _start(command);
        }
        if (command.verb == "stop") {
            return _stop(command);
        }
        if (command.verb == "query") {
            return _query(command);
        }
        if (command.verb == "delete") {
            return _delete(command);
        }
        if (command.verb == "failure") {
            return _failure(command);
        }
        if (command.verb == "description") {
            return _description(command);
        }
        if (command.verb == "control") {
            return _control(command);
        }
        m_err << "[SC] unknown command '" << command.verb << "'\n";
        return kUsage;
    }

private:
    // Asks only for the key, which is a weaker test than the ImagePath lookup in _create. A key
    // without ImagePath therefore passes here, and _start turns it away later because it has no
    // command to run.
    bool _installed(const std::string& service) const {
        return m_store.keyExists(RegistryHive::LocalMachine, qbplatform::serviceKeyPath(service));
    }

    // Writes one value and reports a store error itself, so callers just pass the result on. Some
    // of them test the result as a condition and so rely on kOk being zero.
    int _set(const std::string& path, const std::string& name, const RegistryValue& value) {
        if (int code = m_store.setValue(RegistryHive::LocalMachine, path, name, value)) {
            m_err << "[SC] cannot write " << path << "\\" << name << ": " << std::strerror(code) << "\n";
            return kFailed;
        }
        return kOk;
    }

    // Checks the options and the name before the first write, so a refused command leaves the
    // store as it was. The writes then form a chain that is taken back as a whole when one of them
    // fails.
    int _create(const Command& command) {
        const auto binPath = command.options.find("binpath");
        if (binPath == command.options.end() || binPath->second.empty()) {
            m_err << "[SC] create needs binPath= COMMAND\n";
            return kUsage;
        }
        // Demand start is the default. Below, 0 marks an unknown word, which works because none of
        // the accepted words maps to it.
        uint32_t start = 3;
        if (auto option = command.options.find("start"); option != command.options.end()) {
            const std::string value = lower(option->second);
            start = value == "auto" ? 2 : value == "demand" ? 3 : value == "disabled" ? 4 : 0;
            if (start == 0) {
                m_err << "[SC] start= takes auto, demand or disabled\n";
                return kUsage;
            }
        }
        uint32_t type = qbplatform::kServiceWin32OwnProcess;
        if (auto option = command.options.find("type"); option != command.options.end()) {
            const std::string value = lower(option->second);
            type = value == "own"     ? qbplatform::kServiceWin32OwnProcess
                   : value == "share" ? qbplatform::kServiceWin32ShareProcess
                                      : 0;
            if (type == 0) {
                m_err << "[SC] type= takes own or share\n";
                return kUsage;
            }
        }
        uint32_t errorControl = 1;
        if (auto option = command.options.find("error"); option != command.options.end()) {
            const std::string value = lower(option->second);
            errorControl = value == "ignore"     ? 0
                           : value == "normal"   ? 1
                           : value == "severe"   ? 2
                           : value == "critical" ? 3
                                                 : 4;
            // The mark for an unknown word is 4 here and not 0 as above, since 0 is a real level
            // (ignore).
            if (errorControl == 4) {
                m_err << "[SC] error= takes normal, severe, critical or ignore\n";
                return kUsage;
            }
        }
        // A key without ImagePath (one that only holds the Parameters the installer wrote
        // first) is no service yet.
        RegistryValue existing;
        // A return of 0 means the value was read, so the name is taken.
        if (m_store.getValue(RegistryHive::LocalMachine, qbplatform::serviceKeyPath(command.service),
                             "ImagePath", existing) == 0) {
            return failed(m_err, "CreateService", 1073, "The specified service already exists.");
        }
        const std::string key = qbplatform::serviceKeyPath(command.service);
        const auto display = command.options.find("displayname");
        // Each later write runs only while result is still kOk, so the first error is the one
        // returned.
        int result = _set(key, "ImagePath", RegistryValue::string(binPath->second));
        if (result == kOk) {
            result = _set(key, "Type", RegistryValue::dword(type));
        }
        if (result == kOk) {
            result = _set(key, "Start", RegistryValue::dword(start));
        }
        if (result == kOk) {
            result = _set(key, "ErrorControl", RegistryValue::dword(errorControl));
        }
        if (result == kOk) {
            // Without displayname= the service name itself is shown.
            result = _set(
                key, "DisplayName",
                RegistryValue::string(display != command.options.end() ? display->second : command.service));
        }
        if (auto dll = command.options.find("servicedll"); result == kOk && dll != command.options.end()) {
            result = _set(qbplatform::serviceParametersPath(command.service), "ServiceDll",
                          RegistryValue::string(dll->second));
        }
        if (result != kOk) {
            // An ImagePath left behind by a half-done create would make the next attempt fail with
            // 1073.
            m_store.deleteKey(RegistryHive::LocalMachine, key);
            return result;
        }
        m_out << "[SC] CreateService SUCCESS\n";
        return kOk;
    }

    // Launches the service's command and reports success only once the pid file names a running
    // process. A disabled service is refused before the check for a running instance, so it
    // answers 1058 even while its host still runs.
    int _start(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "StartService");
        }
        const std::string key = qbplatform::serviceKeyPath(command.service);
        RegistryValue start;
        // A Start value that is missing or cannot be read does not block the start; only a stored
        // 4 does.
        if (m_store.getValue(RegistryHive::LocalMachine, key, "Start", start) == 0 && start.number == 4) {
            return failed(m_err, "StartService", 1058,
                          "The service cannot be started, either because it is disabled or because it "
                          "has no enabled devices associated with it.");
        }
        if (qbplatform::runningServicePid(command.service) != 0) {
            return failed(m_err, "StartService", 1056, "An instance of the service is already running.");
        }
        RegistryValue image;
        std::vector<std::string> arguments;
        if (m_store.getValue(RegistryHive::LocalMachine, key, "ImagePath", image) == 0) {
            arguments = splitCommandLine(image.text);
        }
        // A missing ImagePath and one of nothing but blanks both end here, so arguments[0] exists
        // further down.
        if (arguments.empty()) {
            return failed(m_err, "StartService", 2, "The system cannot find the file specified.");
        }
        qbplatform::SpawnRequest request;
        request.arguments = arguments;
        request.environment = qbplatform::currentEnvironment();
        // The new host must not inherit the pid of the service that asked for this start. A stop
        // that it ran with the old value would not match its own pid and would fail with 1062. The
        // "=" in the prefix keeps variables whose names are merely longer.
        std::erase_if(request.environment, [](const std::string& entry) {
            return entry.rfind(std::string(qbplatform::kScCallerVariable) + "=", 0) == 0;
        });
        request.workingFolder = "/";
        request.detached = true;
        // The spawned pid is not used, since a successful spawn does not yet mean a running
        // service; the loop below waits for the pid file instead.
        pid_t ignored;
        if (int code = qbplatform::spawnProcess(request, ignored)) {
            m_err << "[SC] StartService FAILED " << code << ":\n\n"
                  << arguments[0] << ": " << std::strerror(code) << "\n";
            return kFailed;
        }
        // A steady clock keeps the limit right when the system time is changed during the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStartWaitSec);
        while (qbplatform::runningServicePid(command.service) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Giving up does not end the spawned process, so the service may still come up
                // after this answer.
                return failed(m_err, "StartService", 1053,
                              "The service did not respond to the start or control request in a timely "
                              "fashion.");
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        _printState(command.service, "RUNNING", 4);
        return kOk;
    }

    // Asks the host to end with SIGTERM and returns success only when that process is gone, so a
    // start placed after it in the same command line does not meet the old instance.
    int _stop(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "ControlService");
        }
        const pid_t pid = qbplatform::runningServicePid(command.service);
        // With a caller pid of 400 and a pid file that now names 512, the answer is 1062 and
        // process 512 gets no signal. Without a caller pid, whichever host is running is stopped.
        if (pid == 0 || (m_callerPid != 0 && pid != m_callerPid)) {
            return failed(m_err, "ControlService", 1062, "The service has not been started.");
        }
        // The host may end between the lookup and this call, or belong to another user; either
        // shows up here as an errno value.
        if (::kill(pid, SIGTERM) != 0) {
            m_err << "[SC] ControlService FAILED: " << std::strerror(errno) << "\n";
            return kFailed;
        }
        int waitSec = kDefaultStopWaitSec;
        // atoi gives 0 for a text without a number, so "abc", "0" and "-5" all keep the default.
        if (const char* set = std::getenv("QB_SC_STOP_TIMEOUT_SEC"); set != nullptr && std::atoi(set) > 0) {
            waitSec = std::atoi(set);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSec);
        // Watches the pid found above rather than the pid file, so a new instance that starts
        // meanwhile does not prolong the wait.
        while (qbplatform::processRunning(pid)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return failed(m_err, "ControlService", 1053,
                              "The service did not respond to the start or control request in a timely "
                              "fashion.");
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        _printState(command.service, "STOPPED", 1);
        return kOk;
    }

    // Tells just two states apart, because the pid lookup says only whether a host process runs; a
    // service that is still starting or stopping shows as one of the two.
    int _query(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "EnumQueryServicesStatus:OpenService");
        }
        if (qbplatform::runningServicePid(command.service) != 0) {
            _printState(command.service, "RUNNING", 4);
        } else {
            _printState(command.service, "STOPPED", 1);
        }
        return kOk;
    }

    // Removes the settings only. A running host gets no signal, and once the key is gone a stop
    // for it answers 1060, so a service has to be stopped before it is deleted.
    int _delete(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "OpenService");
        }
        if (int code =
                m_store.deleteKey(RegistryHive::LocalMachine, qbplatform::serviceKeyPath(command.service))) {
            m_err << "[SC] DeleteService FAILED: " << std::strerror(code) << "\n";
            return kFailed;
        }
        m_out << "[SC] DeleteService SUCCESS\n";
        return kOk;
    }

    // Checks a list of action and delay pairs parted by slashes. "restart/60000//1000" splits into
    // "restart", "60000", "" and "1000": two pairs, the second with an empty action, which is
    // allowed. A delay may not be empty.
    static bool _validActions(const std::string& actions) {
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t slash = actions.find('/', start);
            parts.push_back(
                actions.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        // Refuses an action without its delay. "restart/60000/" gives three parts, the last one
        // empty, and an empty text gives one part, so both fail here.
        if (parts.size() % 2 != 0) {
            return false;
        }
        for (size_t i = 0; i < parts.size(); i += 2) {
            const std::string action = lower(parts[i]);
            if (action != "restart" && action != "run" && action != "reboot" && action != "none" &&
                !action.empty()) {
                return false;
            }
            const std::string& delay = parts[i + 1];
            if (delay.empty() || delay.size() > 9 ||
                delay.find_first_not_of("0123456789") != std::string::npos) {
                return false;
            }
        }
        return true;
    }

    // Takes either option or both. An accepted actions text is stored as it was typed, neither
    // split nor put in lower case, so a reader of the value has to ignore case as the check does.
    int _failure(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "OpenService");
        }
        const auto reset = command.options.find("reset");
        const auto actions = command.options.find("actions");
        if (reset == command.options.end() && actions == command.options.end()) {
            m_err << "[SC] failure needs reset= SECONDS or actions= ACTIONS\n";
            return kUsage;
        }
        const std::string key = qbplatform::serviceKeyPath(command.service);
        if (reset != command.options.end()) {
            const std::string& seconds = reset->second;
            // Nine digits reach at most 999999999, which fits 32 bits, so the stoul below cannot
            // throw and the cast loses nothing.
            if (seconds.empty() || seconds.size() > 9 ||
                seconds.find_first_not_of("0123456789") != std::string::npos) {
                return failed(m_err, "ChangeServiceConfig2", 87, "The parameter is incorrect.");
            }
            if (int result = _set(key, "FailureActionsResetPeriod",
                                  RegistryValue::dword(static_cast<uint32_t>(std::stoul(seconds))))) {
                return result;
            }
        }
        if (actions != command.options.end()) {
            if (!_validActions(actions->second)) {
                return failed(m_err, "ChangeServiceConfig2", 87, "The parameter is incorrect.");
            }
            if (int result = _set(key, "FailureActions", RegistryValue::string(actions->second))) {
                return result;
            }
        }
        m_out << "[SC] ChangeServiceConfig2 SUCCESS\n";
        return kOk;
    }

    int _description(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "OpenService");
        }
        // A description cannot be cleared by leaving the text out, but one empty argument counts
        // as a word and stores an empty text.
        if (command.rest.empty()) {
            m_err << "[SC] description needs a text\n";
            return kUsage;
        }
        std::string text;
        for (const std::string& word : command.rest) {
            // Separate words are joined by one space each, while spaces inside a single argument
            // stay as they are.
            text += (text.empty() ? "" : " ") + word;
        }
        if (int result = _set(qbplatform::serviceKeyPath(command.service), "Description",
                              RegistryValue::string(text))) {
            return result;
        }
        m_out << "[SC] ChangeServiceConfig2 SUCCESS\n";
        return kOk;
    }

    // Passes a logon or an interrogation to the host as a signal. It does not wait for the service
    // to handle it: RUNNING is printed as soon as the signal is sent. Unlike _stop, it takes no
    // account of the caller pid.
    int _control(const Command& command) {
        if (!_installed(command.service)) {
            return notInstalled(m_err, "OpenService");
        }
        const std::string what = command.rest.empty() ? "" : lower(command.rest[0]);
        const int signal = what == "logon" ? SIGUSR1 : what == "interrogate" ? SIGUSR2 : 0;
        // 0 can mark an unknown word because it is no real signal; kill with 0 would only probe
        // the process. Extra words are refused as well.
        if (signal == 0 || command.rest.size() != 1) {
            m_err << "[SC] control takes logon or interrogate\n";
            return kUsage;
        }
        const pid_t pid = qbplatform::runningServicePid(command.service);
        if (pid == 0) {
            return failed(m_err, "ControlService", 1062, "The service has not been started.");
        }
        if (::kill(pid, signal) != 0) {
            m_err << "[SC] ControlService FAILED: " << std::strerror(errno) << "\n";
            return kFailed;
        }
        _printState(command.service, "RUNNING", 4);
        return kOk;
    }

    // The callers must pass a matching pair, 4 with RUNNING or 1 with STOPPED; nothing here checks
    // it.
    void _printState(const std::string& service, const char* state, int number) {
        m_out << "\nSERVICE_NAME: " << service << "\n        STATE              : " << number << "  " << state
              << "\n";
    }

    RegistryStore m_store;
    // The service process that runs these commands (QB_SC_CALLER_PID), or 0.
    pid_t m_callerPid = 0;
    std::ostream& m_out;
    std::ostream& m_err;
};

}  // namespace

// Splits at spaces and tabs outside double quotes and drops the quotes. The text "/opt/my
// app/host" -n "a"b gives the words /opt/my app/host, -n and ab. There is no escape character, so
// a backslash is kept as it is, and a quote that is never closed runs to the end of the text.
std::vector<std::string> splitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (char c : commandLine) {
        if (c == '"') {
            quoted = !quoted;
            // A quote opens a word even when nothing follows inside it, so "" gives an empty
            // argument instead of none.
            inWord = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            // Leading blanks and runs of blanks find inWord false and so add no empty words.
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    // The last word usually has no blank after it and is still pending here.
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

// Runs the pieces in order, whether or not an earlier one failed. The arguments stop, X, &, sc,
// start, X become {stop, X} and {sc, start, X}; the second loses its "sc" before it is parsed, and
// its status is returned even if the stop failed.
int runCommands(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    // One empty piece stands ready for the first word, so an empty argument list still reaches
    // parseCommand and ends as a usage error.
    std::vector<std::vector<std::string>> segments(1);
    for (const std::string& argument : arguments) {
        if (argument == "&") {
            segments.emplace_back();
        } else {
            segments.back().push_back(argument);
        }
    }
    int status = kOk;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::vector<std::string> words = segments[i];
        // Every command after an "&" names its program again.
        if (i > 0) {
            if (words.empty() || !equalsIgnoringCase(words[0], "sc")) {
                err << "[SC] '" << (words.empty() ? "" : words[0]) << "' is not an sc command\n";
                status = kUsage;
                // Only this piece is dropped; a later one still runs and replaces the status.
                continue;
            }
            words.erase(words.begin());
        }
        Command command;
        std::string error;
        if (!parseCommand(words, command, error)) {
            err << "[SC] " << error << "\n";
            status = kUsage;
            continue;
        }
        status = Sc(out, err).run(command);
    }
    return status;
}

}  // namespace qbsc
