/*
 * Runs one service library inside this process and plays the service manager towards it. runHost,
 * on the main thread, blocks the control signals, finds and loads the library, starts its
 * ServiceMain on a second thread and then loops as the dispatcher. The library calls back through
 * the table that qbsvchost_interface returns; those calls record the handler and status in g_host
 * and wake the dispatcher through a pipe. Signals arrive through a signalfd, become controls for
 * the recorded handler and, for a stop, also a direct call of the library's own SIGTERM handler.
 * The loop decides from g_host and the thread's return flag when the host may end.
 */
#include "QBSvcHost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "QBPlatformRegistryStore.h"
#include "QBPlatformService.h"

namespace qbsvchost {
namespace {

using qbplatform::ServiceControlHandler;
using qbplatform::ServiceStatus;

// How often a termination request that found no handler in the library yet is tried again.
constexpr int kForwardRetryMs = 100;

// The attribute lets the compiler check the arguments against the format. A message longer than
// 1023 bytes is cut. The line goes out in a single fprintf, so lines of the service thread and of
// the dispatcher do not mix.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "qbsvchost[%d]: %s\n", static_cast<int>(::getpid()), text);
    std::fflush(stderr);
}

const char* stateName(uint32_t state) {
    switch (state) {
        case qbplatform::kServiceStopped:
            return "STOPPED";
        case qbplatform::kServiceStartPending:
            return "START_PENDING";
        case qbplatform::kServiceStopPending:
            return "STOP_PENDING";
        case qbplatform::kServiceRunning:
            return "RUNNING";
        default:
            return "UNKNOWN";
    }
}

const char* controlName(uint32_t control) {
    switch (control) {
        case qbplatform::kServiceControlStop:
            return "STOP";
        case qbplatform::kServiceControlInterrogate:
            return "INTERROGATE";
        case qbplatform::kServiceControlShutdown:
            return "SHUTDOWN";
        case qbplatform::kServiceControlSessionChange:
            return "SESSIONCHANGE";
        default:
            return "OTHER";
    }
}

// What the service told the host. The service thread writes it through the interface
// below; the dispatcher (the main thread) reads it.
struct HostState {
    // Guards handler, context, status and statusReported. The service name and wakeFd are set in
    // runHost before the library is loaded and do not change afterwards, so wakeDispatcher reads
    // wakeFd without it.
    std::mutex lock;
    std::string serviceName;
    ServiceControlHandler handler = nullptr;
    void* context = nullptr;
    ServiceStatus status;
    // Tells a real report from the default status, so that the dispatcher cannot take a service
    // that has said nothing yet for a stopped one.
    bool statusReported = false;
    // Write end of the wake pipe; -1 until runHost has made the pipe, and wakeDispatcher does
    // nothing until then.
    int wakeFd = -1;
};
HostState g_host;

// Call it after the state has changed: the dispatcher may sleep without a timeout, and a byte sent
// first could be drained before there is anything new to see.
void wakeDispatcher() {
    if (g_host.wakeFd >= 0) {
        const char byte = 1;
        // The pipe does not block. When it is full the byte is lost without harm, as the bytes
        // already waiting end the poll just as well.
        ssize_t ignored = ::write(g_host.wakeFd, &byte, 1);
        (void)ignored;
    }
}

// Called by the library through the interface table. The handle it returns is the address of
// g_host, the one value that hostSetStatus accepts; null means refused. A second registration
// replaces the first. The name given is used for the message alone.
void* hostRegisterControlHandler(const char* serviceName, ServiceControlHandler handler, void* context) {
    if (serviceName == nullptr || handler == nullptr) {
        return nullptr;
    }
    {
        // Both fields change under one lock, so deliverControl cannot pair a new handler with an
        // old context.
        std::lock_guard<std::mutex> guard(g_host.lock);
        g_host.handler = handler;
        g_host.context = context;
    }
    say("service '%s' registered its control handler", serviceName);
    wakeDispatcher();  // a stop asked for before now is delivered
    return &g_host;
}

// Gives 1 when the status was taken and 0 for a foreign handle or a null status. It may run on the
// service thread or, from inside a control handler, on the dispatcher's own thread.
int hostSetStatus(void* handle, const ServiceStatus* status) {
    if (handle != &g_host || status == nullptr) {
        return 0;
    }
    bool changed;
    {
        std::lock_guard<std::mutex> guard(g_host.lock);
        // Compared before the old status is overwritten. The first report counts as a change even
        // if it equals the default state; later reports of the same state are stored but not
        // logged.
        changed = !g_host.statusReported || g_host.status.currentState != status->currentState;
        g_host.status = *status;
        g_host.statusReported = true;
    }
    if (changed) {
        say("service reports %s", stateName(status->currentState));
    }
    wakeDispatcher();
    return 1;
}

// Hands the service its SIGTERM: the library's runtime turns it into the termination
// request that its main loop reads. The signal itself stays blocked in every thread of the
// host (the dispatcher reads it), so the handler that the library installed is called
// here. False while the library has installed none yet.
bool forwardTermination() {
    // With a null new action, sigaction merely reads what is installed at the moment.
    struct sigaction current;
    if (::sigaction(SIGTERM, nullptr, &current) != 0) {
        return false;
    }
    // The flag tells which member of the handler union is valid; calling through the other one
    // would pass the wrong arguments.
    if ((current.sa_flags & SA_SIGINFO) != 0) {
        if (current.sa_sigaction == nullptr) {
            return false;
        }
        // Filled in as for a signal that this process sent to itself. There is no interrupted
        // context to hand over, so the third argument is null.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        info.si_signo = SIGTERM;
        info.si_code = SI_USER;
        info.si_pid = ::getpid();
        current.sa_sigaction(SIGTERM, &info, nullptr);
        return true;
    }
    // These two are marker values, not functions, and must not be called. False makes runHost try
    // again after kForwardRetryMs.
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
        return false;
    }
    current.sa_handler(SIGTERM);
    return true;
}

// Calls the service's handler on this (the dispatcher's) thread. False when none is
// registered.
bool deliverControl(uint32_t control, uint32_t eventType) {
    // Copied under the lock and called without it: a handler that reports its status comes back
    // through hostSetStatus, which takes the same mutex and would otherwise deadlock.
    ServiceControlHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> guard(g_host.lock);
        handler = g_host.handler;
        context = g_host.context;
    }
    if (handler == nullptr) {
        say("no control handler registered; %s not delivered", controlName(control));
        return false;
    }
    // The result is logged and nothing more. True from this method means that a handler was
    // called, not that it accepted the control.
    const uint32_t result = handler(control, eventType, nullptr, context);
    uint32_t state;
    {
        std::lock_guard<std::mutex> guard(g_host.lock);
        // Read again after the call, since the handler may have reported a new state. A service
        // that stops later on its own thread still shows the earlier state here.
        state = g_host.status.currentState;
    }
    say("%s (event %u) delivered; handler returned %u; state %s", controlName(control), eventType, result,
        stateName(state));
    return true;
}

// A path from the command line wins over the registry. An empty result means failure, with the
// reason in error.
std::string resolveLibrary(const Options& options, std::string& error) {
    std::string path = options.libraryPath;
    if (path.empty()) {
        qbplatform::RegistryStore store(qbplatform::RegistryStore::defaultRoot());
        qbplatform::RegistryValue value;
        const int code =
            store.getValue(qbplatform::RegistryHive::LocalMachine,
                           qbplatform::serviceParametersPath(options.serviceName), "ServiceDll", value);
        const bool expandable = value.type == qbplatform::RegistryValue::Type::ExpandString;
        // A value that exists but is of another type or empty is refused too; as code is 0 then,
        // the message shows EINVAL as its reason.
        if (code != 0 || (value.type != qbplatform::RegistryValue::Type::String && !expandable) ||
            value.text.empty()) {
            error = "no ServiceDll value for service '" + options.serviceName + "' in the registry store " +
                    store.rootFolder() + " (" + std::strerror(code != 0 ? code : EINVAL) + ")";
            return "";
        }
        path = expandable ? expandEnvironmentStrings(value.text) : value.text;
    }
    // Absolute, but not through symbolic links: the service takes the library's folder as
    // its installation folder.
    std::error_code ignored;
    // The relative path is taken from the current folder, and "." and ".." are resolved as text:
    // "lib/../a.so" in /opt gives "/opt/a.so". The slash in the result also keeps dlopen from
    // searching its library path.
    return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

// Where the service's final "sc" commands go: the stand-in beside this program, unless the
// environment names another. The service's test loads of new libraries go to this program.
void setScProgram() {
    // Runs before the library is loaded and the service thread starts, because setenv is not safe
    // while another thread reads the environment. A variable that is set but empty counts as not
    // set.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return;
    }
    const char* set = std::getenv("QB_SC_PROGRAM");
    if (set == nullptr || *set == '\0') {
        ::setenv("QB_SC_PROGRAM", (self.parent_path() / "qbsc").c_str(), 1);
    }
    set = std::getenv("QB_SVCHOST_PROGRAM");
    if (set == nullptr || *set == '\0') {
        ::setenv("QB_SVCHOST_PROGRAM", self.c_str(), 1);
    }
}

}  // namespace

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    // Recognised as the first argument alone; further on, "--check" is refused as an unknown
    // option.
    if (argc >= 2 && std::string(argv[1]) == "--check") {
        if (argc != 3 || *argv[2] == '\0') {
            error = "--check needs exactly one library";
            return false;
        }
        options.check = true;
        options.libraryPath = argv[2];
        return true;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "-k") {
            if (i + 1 >= argc || *argv[i + 1] == '\0') {
                error = "-k needs a service name";
                return false;
            }
            // Takes the next word whatever it looks like, so a name may begin with "-". A repeated
            // -k replaces the earlier name.
            options.serviceName = argv[++i];
        } else if (!argument.empty() && argument[0] == '-') {
            error = "unknown option '" + argument + "'";
            return false;
        } else if (options.libraryPath.empty() && !argument.empty()) {
            options.libraryPath = argument;
        } else {
            error = "unexpected argument '" + argument + "'";
            return false;
        }
    }
    return true;
}

int checkLibrary(const std::string& libraryPath) {
    // A name without "/" would be looked up on the loader's search path, not here.
    std::error_code ignored;
    const std::string library = std::filesystem::absolute(libraryPath, ignored).lexically_normal().string();
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call in a running
    // service. Loading runs the library's static constructors, but neither entry is called.
    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = ::dlerror();
        say("check: cannot load %s: %s", library.c_str(), reason != nullptr ? reason : "unknown error");
        return 1;
    }
    // The library stays loaded until the process ends, as it does in a service run: its static
    // objects are torn down at exit, and what they hold stays theirs until then.
    for (const char* entry : {"ServiceMain", "Run"}) {
        if (::dlsym(module, entry) == nullptr) {
            say("check: %s does not export %s", library.c_str(), entry);
            return 1;
        }
    }
    say("check: %s loads", library.c_str());
    return 0;
}

// Scans once from left to right; an inserted value is not searched for further references. With A
// unset and B=x, "%A%B%" first yields "%A", then starts again at the second "%" and reads "%B%",
// giving "%Ax". A variable set to an empty text is replaced by nothing.
std::string expandEnvironmentStrings(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('%', at);
        const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        // A "%" without a partner is plain text, so the rest is copied as it stands.
        if (close == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, open - at);
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
        if (value != nullptr) {
            out += value;
            at = close + 1;
        } else {
            // Not a reference: the "%" stays, and the closing one may open the next.
            out += '%';
            out += name;
            at = close;
        }
    }
    return out;
}

int runHost(const Options& options) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    // Blocked before any thread exists, so every thread (the library's too) inherits it.
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Signals that arrive while the library is still loading stay pending and are read here once
    // the loop runs, so an early stop is kept.
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    // wake[0] is read by the loop and wake[1] written by wakeDispatcher. Not blocking matters at
    // both ends: draining ends when the pipe is empty, and a full pipe cannot hold up the service.
    int wake[2];
    if (signalFd < 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        say("cannot set up the control dispatcher: %s", std::strerror(errno));
        return 1;
    }
    g_host.serviceName = options.serviceName;
    g_host.wakeFd = wake[1];

    std::string error;
    const std::string library = resolveLibrary(options, error);
    if (library.empty()) {
        say("%s", error.c_str());
        return 1;
    }
    const pid_t self = ::getpid();
    if (const pid_t other = qbplatform::runningServicePid(options.serviceName); other != 0 && other != self) {
        say("service '%s' is already running (pid %d)", options.serviceName.c_str(), static_cast<int>(other));
        return 1;
    }
    // Written before the library is loaded, so each way out from here on has to remove it. A
    // failed write is reported and the service still runs.
    if (int code = qbplatform::writeServicePid(options.serviceName, self)) {
        say("cannot write the pid file %s: %s", qbplatform::servicePidFile(options.serviceName).c_str(),
            std::strerror(code));
    }
    setScProgram();

    void* module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto serviceMain = module != nullptr
                           ? reinterpret_cast<qbplatform::ServiceMainFunction>(::dlsym(module, "ServiceMain"))
                           : nullptr;
    // Covers a library that did not load as well as one without the entry; dlerror has the reason
    // for either.
    if (serviceMain == nullptr) {
        const char* reason = ::dlerror();
        say("cannot load ServiceMain from %s: %s", library.c_str(), reason != nullptr ? reason : "not found");
        qbplatform::removeServicePid(options.serviceName, self);
        return 1;
    }
    say("loaded %s for service '%s'", library.c_str(), options.serviceName.c_str());

    // The thread uses this flag and options by reference, which is sound because runHost joins it
    // before returning.
    std::atomic<bool> serviceReturned{false};
    std::thread serviceThread([&]() {
        // A copy of its own, since ServiceMain takes writable strings. The name is the one
        // argument, followed by the usual null.
        std::string name = options.serviceName;
        char* argv[] = {name.data(), nullptr};
        const unsigned result = serviceMain(1, argv);
        say("ServiceMain returned %u", result);
        // Set before the wake, so that the dispatcher finds it true when the byte rouses it.
        serviceReturned = true;
        wakeDispatcher();
    });

    bool stopAsked = false;
    // A stop asked for before the service registered its handler: delivered once it has.
    bool stopUndelivered = false;
    // Set by a stop signal and cleared once the library's SIGTERM handler has been called.
    bool terminationPending = false;
    for (;;) {
        // Read before the status: when it is true, the snapshot below holds everything the service
        // thread reported before returning.
        const bool returned = serviceReturned.load();
        bool stopped;
        bool registered;
        {
            std::lock_guard<std::mutex> guard(g_host.lock);
            stopped = g_host.statusReported && g_host.status.currentState == qbplatform::kServiceStopped;
            registered = g_host.handler != nullptr;
        }
        if (stopUndelivered && registered && !stopped) {
            say("delivering the stop asked for before the service registered");
            stopUndelivered = !deliverControl(qbplatform::kServiceControlStop, 0);
            // The handler may have changed the status, so the snapshot is taken anew before
            // deciding whether to end.
            continue;
        }
        // A ServiceMain that returns while its service is still RUNNING does not end the host; the
        // loop waits for a STOPPED report. Without a handler nobody may ever report that, so there
        // a requested stop is enough.
        if (returned && (stopped || (stopAsked && !registered))) {
            break;
        }
        struct pollfd fds[2] = {{signalFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Sleeps until a signal or a wake, except while a termination request still waits for the
        // library to install its handler. Once ServiceMain has returned there is no run left to
        // end, so no retry is needed.
        const int timeout = terminationPending && !returned ? kForwardRetryMs : -1;
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            say("poll failed: %s", std::strerror(errno));
            break;
        }
        char drain[64];
        // Emptied before the state is read again at the top: a change after that leaves a new
        // byte, and the next poll returns at once.
        while (::read(wake[0], drain, sizeof drain) > 0) {
        }
        struct signalfd_siginfo info;
        // Reads until nothing is pending. Equal signals merge while they wait, so two quick
        // SIGTERMs may come as one stop.
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const int signal = static_cast<int>(info.ssi_signo);
            if (signal == SIGTERM || signal == SIGINT) {
                say("%s: stopping the service", signal == SIGTERM ? "SIGTERM" : "SIGINT");
                stopAsked = true;
                terminationPending = true;
                // Without a handler yet the stop is remembered, and the top of the loop delivers
                // it after the registration.
                stopUndelivered = !deliverControl(qbplatform::kServiceControlStop, 0);
            } else if (signal == SIGUSR1) {
                deliverControl(qbplatform::kServiceControlSessionChange, qbplatform::kWtsSessionLogon);
            } else if (signal == SIGUSR2) {
                deliverControl(qbplatform::kServiceControlInterrogate, 0);
            }
        }
        // Comes after the signals, so the handler sees STOP before the run is asked to end, and is
        // reached on each timeout as well.
        if (terminationPending && !serviceReturned.load() && forwardTermination()) {
            terminationPending = false;
        }
    }
    // The pid file goes after the join, so it stays in place as long as ServiceMain runs.
    serviceThread.join();
    qbplatform::removeServicePid(options.serviceName, self);
    say("service '%s' ended", options.serviceName.c_str());
    return 0;
}

}  // namespace qbsvchost

// The host's interface, found by name by the service library's platform layer.
extern "C" __attribute__((visibility("default"))) const qbplatform::ServiceHostInterface*
qbsvchost_interface() {
    // Static, so the pointer stays valid for the life of the process.
    static const qbplatform::ServiceHostInterface host{qbsvchost::hostRegisterControlHandler,
                                                       qbsvchost::hostSetStatus};
    return &host;
}
