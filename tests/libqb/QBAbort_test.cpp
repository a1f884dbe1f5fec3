/*
 * Checks how the process ends, or goes on, after failed assertions, fatal signals, uncaught
 * exceptions, failed allocations and the signals that must not end it. Each death test creates a
 * QBChildLog in the parent; the child attaches to it, calls QBThreadInit() and then fails, and the
 * parent reads the file afterwards. The usual end is exit code 255 with the log lines in a fixed
 * order, while a fault inside a signal handler kills the process by that signal. The remaining
 * tests run in the test process itself and expect it to survive.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "QBAbort.h"
#include "QBAbortTestSupport.h"
#include "QBCheck.h"
#include "QBLogCapture.h"
#include "QBObject.h"
#include "QBSignals.h"
#include "QBThread.h"

// Outside the anonymous namespace: with every subclass in sight the compiler would send the
// pure call to the one override.
struct PureBase {
    // While this constructor runs the object is still a PureBase, so run() finds the pure virtual
    // entry even though PureDerived overrides it.
    PureBase() { callRun(); }
    virtual ~PureBase() = default;
    void callRun() {
        PureBase* volatile self = this;  // hides the dynamic type from the optimizer
        self->run();
    }
    virtual void run() = 0;
};
struct PureDerived : PureBase {
    void run() override {}
};

namespace {

// Expected where the library turns a failure it has detected into an abort, as with assertions; it
// must be absent for QBAbort(), std::abort() and raised signals.
const char kSimulated[] = "Causing hard abort (simulating SIGABRT)";

// Set only in a death test's child, so it stays -1 in the parent. It is global because the dump
// writers and flush hooks that use it capture nothing.
int g_childLogFd = -1;

class Widget : public QBObject {
public:
    void test() override { QBINVARIANT_ASSERT(QB, "Widget", m_count >= 0); }
    // Starts out breaking the invariant, so the first call of test() fails.
    int m_count = -1;
};

// Every call needs over 4096 bytes, so a stack of 8 MiB is used up after roughly 2000 calls. The
// volatile array and the addition after the call keep the compiler from turning the recursion into
// a loop.
__attribute__((noinline)) int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) {
        return 0;
    }
    return recurse(depth + 1) + frame[0];
}

// The uncaught case calls this inside a noexcept lambda, so the exception ends in std::terminate
// and can't travel up into the test framework.
void throwBoom() {
    throw std::runtime_error("boom");
}

void runThreadAndWait(QBThreadFunction fn) {
    QBThreadId id = QBThreadOpen(fn, nullptr, "failing");
    QBThreadClose(id);
}

struct AbortCase {
    const char* name;
    std::function<void()> action;
    std::vector<std::string> inOrder;  // the log lines that must appear, in this order
    // Fragments that must not occur anywhere in the log, whatever their position.
    std::vector<std::string> absent;
};

std::vector<AbortCase> abortCases() {
    std::vector<AbortCase> cases = {
        {"assertion",
         [] {
             int value = 1;
             QBASSERT(QB_FILE, value == 2);
         },
         {"QBAbort_test.cpp:", "Assertion failed, aborting. (value == 2)\n", kSimulated,
          "Signal 'SIGABRT' caught, aborting.", kUnclean, kNoDump},
         {}},
        {"invariant assertion",
         [] {
             Widget widget;
             widget.test();
         },
         {"QBAbort_test.cpp:Widget::test(", "): Widget invariant failed; (m_count >= 0) is not true.\n",
          kSimulated, "Signal 'SIGABRT' caught, aborting.", kUnclean, kNoDump},
         {}},
        {"direct abort", [] { QBAbort(); }, {kUnclean, kNoDump}, {kSimulated, "caught, aborting."}},
        {"unnamed signal",
         [] { _QBOnSignal(21); },
         {"Signal '(unknown)' caught, aborting.", kUnclean, kNoDump},
         {}},
        {"std::abort", [] { std::abort(); }, {"Signal 'SIGABRT' caught, aborting.", kUnclean}, {kSimulated}},
        {"real fault",
         [] {
             // A page without access rights makes the write a genuine fault, unlike the cases that
             // call raise().
             void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             *static_cast<volatile char*>(page) = 1;
         },
         {"Signal 'SIGSEGV' caught, aborting.", kUnclean},
         {}},
        {"stack overflow", [] { recurse(0); }, {"Signal 'SIGSEGV' caught, aborting.", kUnclean}, {}},
        {"uncaught exception",
         [] { [&]() noexcept { throwBoom(); }(); },
         {"ERROR Uncaught 'exception' exception, aborting. (boom)", kSimulated, "Signal 'SIGABRT'", kUnclean},
         {}},
        {"pure virtual call",
         [] { PureDerived derived; },
         {"Called a pure virtual function, aborting.", kSimulated, kUnclean},
         {}},
        {"new handler",
         [] { std::get_new_handler()(); },
         {"Unable to allocate (unknown) bytes, aborting.", kSimulated, kUnclean},
         {}},
        {"memory depletion with size",
         [] { _QBMemoryDepletionHandler(4096); },
         {"Unable to allocate 4096 bytes, aborting.", kSimulated, kUnclean},
         {}},
        {"invalid parameter",
         [] { _QBInvalidParameterHandler("p != 0", "Parse", nullptr, 12); },
         {"ERROR Invalid parameter detected in function 'Parse', file: '(null)' (12), expression 'p != 0'",
          kSimulated, kUnclean},
         {}},
        {"invalid parameter not UTF-8",
         [] { _QBInvalidParameterHandler("p != 0", "Parse\xC3", "parser.cpp", 12); },
         {kUnclean},
         {"Invalid parameter", kSimulated}},
        {"exception in a library thread",
         [] { runThreadAndWait([](void*) { throwBoom(); }); },
         {"ERROR Uncaught 'exception' exception in thread, aborting. (boom)", kUnclean},
         {kSimulated}},
        {"fault in a library thread",
         [] { runThreadAndWait([](void*) { raise(SIGSEGV); }); },
         {"Signal 'SIGSEGV' caught, aborting.", kUnclean},
         {}},
        {"fault while dumping",
         [] {
             // The dump starts from QBAbort() and not from a signal handler. The SIGBUS raised in
             // it must still lead to exit code 255, with no line about the second signal.
             QBSetMiniDumpWriter([](const QBAbortSignalContext*) {
                 raise(SIGBUS);
                 return true;
             });
             QBAbort();
         },
         {kUnclean},
         {"SIGBUS"}},
    };
    // The signal is captured by value because the action runs long after this loop has ended.
    for (int signal : {SIGABRT, SIGFPE, SIGILL, SIGSEGV, SIGBUS}) {
        std::string line = std::string("Signal '") + QBSignalName(signal) + "' caught, aborting.";
        cases.push_back(
            {"raised signal", [signal] { raise(signal); }, {line, kUnclean, kNoDump}, {kSimulated}});
    }
    return cases;
}

TEST(QBAbortDeathTest, EveryEntryLogsItsLinesAndExitsWith255) {
    std::vector<AbortCase> cases = abortCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const AbortCase& c = cases[i];
        SCOPED_TRACE(c.name);
        // Several cases share the name "raised signal", so the file is named by index. It is
        // created in the parent, which lets both processes use the same path.
        QBChildLog log("entry" + std::to_string(i));
        // The block runs in the child. Exit code 255 shows that the abort path came to its end,
        // since a process killed by a signal would not match.
        EXPECT_EXIT(
            {
                log.attach();
                QBThreadInit();
                c.action();
            },
            testing::ExitedWithCode(255), "");
        EXPECT_TRUE(log.hasInOrder(c.inOrder));
        for (const std::string& fragment : c.absent) {
            EXPECT_EQ(log.count(fragment), 0u) << fragment;
        }
    }
}

// Writes to the descriptor directly and not through the log, so the text shows only that the
// writer was called and with what. A null context stands for an abort that did not come from a
// caught signal.
bool recordDump(const QBAbortSignalContext* context) {
    std::string text = "dump: ";
    if (context == nullptr) {
        text += "no signal";
    } else {
        text += std::string(QBSignalName(context->signal)) + (context->info != nullptr ? " with info" : "");
    }
    QBFdLogWriter::writeAll(g_childLogFd, text + "\n");
    return true;
}

// The context is the text to write. One function can thus be registered twice, and the removal has
// to tell the two hooks apart by their context.
void recordFlush(void* context) {
    QBFdLogWriter::writeAll(g_childLogFd, static_cast<const char*>(context));
}

TEST(QBAbortDeathTest, DumpWriterGetsTheSignalAndFlushHooksRunLast) {
    struct Case {
        const char* name;
        std::function<void()> action;
        const char* dumpLine;
    };
    // The assertion's condition is false because attach() has set the descriptor by then. Its dump
    // gets no signal context, even though the log speaks of a simulated SIGABRT.
    const Case cases[] = {
        {"assertion", [] { QBASSERT(QB, g_childLogFd < 0); }, "dump: no signal\n"},
        {"fault", [] { raise(SIGSEGV); }, "dump: SIGSEGV with info\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBChildLog log(std::string("dump_") + c.name);
        EXPECT_EXIT(
            {
                g_childLogFd = log.attach();
                QBThreadInit();
                QBSetMiniDumpWriter(recordDump);
                static char removed[] = "removed hook ran\n";
                static char flushed[] = "flushed\n";
                QBAddAbortFlushHook(recordFlush, removed);
                QBAddAbortFlushHook(recordFlush, flushed);
                QBRemoveAbortFlushHook(recordFlush, removed);
                c.action();
            },
            testing::ExitedWithCode(255), "");
        EXPECT_TRUE(log.hasInOrder({kUnclean, c.dumpLine, "flushed\n"}));
        // This line is logged when no dump writer is set, so it must be gone here.
        EXPECT_EQ(log.count(kNoDump), 0u);
        EXPECT_EQ(log.count("removed hook ran"), 0u);
    }
}

// While the first abort is stuck in its dump, only the second thread's failure can end the
// process.
TEST(QBAbortDeathTest, SecondFailureWaitsAndExitsWithoutSecondDump) {
    QBChildLog log("second");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            g_childLogFd = log.attach();
            QBThreadInit();
            // The first abort's dump never ends; a second thread fails meanwhile.
            QBSetMiniDumpWriter([](const QBAbortSignalContext* context) {
                recordDump(context);
                QBThreadOpen([](void*) { QBAbort(); }, nullptr, "second");
                // pause() returns after a handled signal, hence the loop.
                for (;;) {
                    pause();
                }
                // Never reached, but it gives the lambda the bool result that a dump writer needs.
                return true;
            });
            QBAbort();
        },
        testing::ExitedWithCode(255), "");
    auto elapsed = std::chrono::steady_clock::now() - begin;
    // The second failure waits about five seconds for the first to finish before it exits; the
    // bound leaves a little room for timing.
    EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
    // The second failure must add neither another shutdown line nor another dump.
    EXPECT_EQ(log.count(kUnclean), 1u);
    EXPECT_EQ(log.count("dump: "), 1u);
}

// A fault inside the handler of a fatal signal (here in the dump writer) must not enter the
// handler again on the alternate stack: the process ends at once, by that fault.
TEST(QBAbortDeathTest, FaultInsideAFatalSignalHandlerEndsTheProcessAtOnce) {
    // SIGSEGV checks a fault nested in the handler of the same signal, SIGABRT one nested in the
    // handler of a different signal.
    for (int first : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(QBSignalName(first));
        QBChildLog log(std::string("nested_") + QBSignalName(first));
        auto begin = std::chrono::steady_clock::now();
        EXPECT_EXIT(
            {
                g_childLogFd = log.attach();
                QBThreadInit();
                QBSetMiniDumpWriter([](const QBAbortSignalContext*) {
                    QBFdLogWriter::writeAll(g_childLogFd, "dump began\n");
                    // It has to be a real fault: a raised signal that is blocked would only stay
                    // pending, while a fault on a blocked signal ends the process.
                    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                    *static_cast<volatile char*>(page) = 1;
                    QBFdLogWriter::writeAll(g_childLogFd, "dump went on\n");
                    return true;
                });
                raise(first);
            },
            testing::KilledBySignal(SIGSEGV), "");
        // Well below the five seconds that a second failure waits, so the process can't have ended
        // that way.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
        EXPECT_TRUE(log.hasInOrder(
            {std::string("Signal '") + QBSignalName(first) + "' caught, aborting.", kUnclean, "dump began"}));
        EXPECT_EQ(log.count("dump went on"), 0u);
    }
}

// The handler only notes the request; the log line is written later, by the call that takes it.
TEST(QBAbortTest, TerminationSignalOnlySetsTheFlag) {
    QBThreadInit();
    QBLogCapture capture;
    // Makes sure that no request is left from before, which would make the checks below
    // meaningless.
    EXPECT_FALSE(QBTakeTerminationRequest());
    raise(SIGTERM);
    raise(SIGTERM);
    EXPECT_EQ(capture.count("System signalled SIGTERM"), 0u);  // nothing is logged inside the handler
    // The two signals have merged into one request: the first call takes it and logs one line, and
    // the second finds nothing.
    EXPECT_TRUE(QBTakeTerminationRequest());
    EXPECT_FALSE(QBTakeTerminationRequest());
    EXPECT_EQ(capture.count("System signalled SIGTERM"), 1u);

    // kill() addresses the process and not the calling thread, so the request must be noted
    // whichever thread runs the handler.
    QBThreadId id = QBThreadOpen([](void*) { kill(getpid(), SIGTERM); }, nullptr, "terminator");
    QBThreadClose(id);
    EXPECT_TRUE(QBTakeTerminationRequest());
}

// Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process. After
// QBThreadInit() the write has to fail with EPIPE.
TEST(QBAbortTest, BrokenPipeDoesNotEndTheProcess) {
    QBThreadInit();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
}

// Under a file-size limit a write past it fails with EFBIG instead of ending the process.
TEST(QBAbortDeathTest, WritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
    // Built in the parent with its process id, so that the parent can delete the file the child
    // creates.
    const std::string path = testing::TempDir() + "qbfsize_" + std::to_string(getpid());
    // The limit is set in the child because lowering the hard limit can't normally be undone. Of
    // the first 8192 bytes 4096 are written; the second write starts at the limit and would end
    // the process through SIGXFSZ by default. The child reports the result as exit code 0 or 1.
    EXPECT_EXIT(
        {
            QBThreadInit();
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 4096;
            setrlimit(RLIMIT_FSIZE, &limit);
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const std::string block(8192, 'x');
            const ssize_t first = write(fd, block.data(), block.size());  // short: up to the limit
            const ssize_t second = write(fd, block.data(), block.size());
            const bool failed = second == -1 && errno == EFBIG;
            _exit(first == 4096 && failed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    unlink(path.c_str());
}

}  // namespace
