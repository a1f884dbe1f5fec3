/*
 * Writes a text report of a crash, or of the running program when it asks for one. The constructor
 * checks the folder and does ahead of time what may allocate; write() then makes an id, opens a
 * new file and hands one stack-held DumpOutput to the head, threads, backtrace and maps steps in
 * turn. The last two also write straight to the descriptor, so they flush the buffer first to keep
 * the text in order. A failed write sticks in DumpOutput and makes write() return false.
 */
#include "PlatformDump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "PlatformFdIo.h"
#include "PlatformFsIdentity.h"

// Everything below that runs at dump time keeps to system calls, the descriptor writes of
// PlatformFdIo.h and the string functions that are async-signal-safe (memcpy, strlen).

namespace {

constexpr int kMaxFrames = 64;
// An array, not a pointer, so that sizeof counts the terminator: 5 bytes here, which kPathSize and
// the last copy in openDumpFile rely on.
constexpr char kDumpSuffix[] = ".dmp";
// The dump file's path: the folder, "/", the id and the suffix.
constexpr size_t kPathSize = kPlatformDumpFolderSize + 1 + kPlatformDumpIdSize + sizeof kDumpSuffix;

std::atomic<uint64_t> g_idCounter{0};

// Buffered output to a descriptor; remembers whether every byte got through.
class DumpOutput {
public:
    explicit DumpOutput(int fd) : m_fd(fd) {}

    void put(char c) {
        if (m_used == sizeof m_buffer) {
            flush();
        }
        m_buffer[m_used++] = c;
    }
    void text(const char* s) {
        while (*s != '\0') {
            put(*s++);
        }
    }
    // Digits come out lowest first and are put in reverse; 24 places hold the 20 digits of the
    // largest value, and the do loop lets 0 print as "0".
    void decimal(uint64_t value) {
        char digits[24];
        size_t n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n > 0) {
            put(digits[--n]);
        }
    }
    void signedDecimal(int64_t value) {
        if (value < 0) {
            put('-');
            // Negated as unsigned, since the lowest int64_t has no positive counterpart: -6
            // becomes 2^64 - 6, and 0 minus that wraps to 6.
            decimal(static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
        } else {
            decimal(static_cast<uint64_t>(value));
        }
    }
    void hex(uint64_t value) {
        static const char kDigits[] = "0123456789abcdef";
        text("0x");
        for (int shift = 60; shift >= 0; shift -= 4) {
            put(kDigits[(value >> shift) & 0xF]);
        }
    }
    void line(const char* label, const char* value) {
        text(label);
        text(value);
        put('\n');
    }

    // Hands the buffer to the file; false once any write failed.
    bool flush() {
        if (m_ok && !PlatformFdWriteAll(m_fd, m_buffer, m_used)) {
            m_ok = false;
        }
        // Emptied after a failure too: put() needs the room, and would otherwise store past the
        // buffer's end.
        m_used = 0;
        return m_ok;
    }
    void failed() { m_ok = false; }
    bool ok() const { return m_ok; }
    int fd() const { return m_fd; }

private:
    int m_fd;
    char m_buffer[2048];
    size_t m_used = 0;
    bool m_ok = true;
};

// Scrambles the bits with steps that can each be undone, so different inputs give different
// results.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// A random GUID text; falls back to the clock, the ids and a counter when the kernel has
// no random bytes to give without blocking.
void makeId(char* out) {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t seed =
            static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
        // The process id enters from bit 32, the thread id at the bottom and the counter from bit
        // 48, so that dumps made at the same clock reading are unlikely to share a seed.
        seed ^= static_cast<uint64_t>(getpid()) << 32;
        seed ^= static_cast<uint64_t>(syscall(SYS_gettid));
        seed += g_idCounter.fetch_add(1) << 48;
        uint64_t a = mix(seed);
        uint64_t b = mix(a);
        std::memcpy(bytes, &a, 8);
        std::memcpy(bytes + 8, &b, 8);
    }
    // Marks the text as a version 4 GUID, in the fallback too: 0xab becomes 0x4b in byte 6, and
    // 0xff becomes 0xbf in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char kDigits[] = "0123456789abcdef";
    size_t at = 0;
    for (size_t i = 0; i < sizeof bytes; ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits: 32 digits, 4 dashes and the terminator fill the 37
        // bytes that out must have.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[at++] = '-';
        }
        out[at++] = kDigits[bytes[i] >> 4];
        out[at++] = kDigits[bytes[i] & 0xF];
    }
    out[at] = '\0';
}

// Creates the folder and every missing parent (mkdir only; existing ones are left alone).
void makeFolders(const char* folder) {
    char path[kPlatformDumpFolderSize];
    size_t length = std::strlen(folder);
    std::memcpy(path, folder, length + 1);
    // Starts at 1 so that a leading "/" is not cut to an empty path. "/a/b" makes "/a", then
    // "/a/b" at the terminator. Failures of mkdir are left for the next open to show.
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            char kept = path[i];
            path[i] = '\0';
            ::mkdir(path, 0755);
            path[i] = kept;
        }
    }
}

int openDumpFile(const char* folder, const char* id) {
    // The report is the process's own file, whatever user's identity the crashing thread had.
    PlatformFsIdentity::takeProcessOwnForGood();
    char path[kPathSize];
    size_t length = std::strlen(folder);
    std::memcpy(path, folder, length);
    if (length > 0 && path[length - 1] != '/') {
        path[length++] = '/';
    }
    size_t idLength = std::strlen(id);
    std::memcpy(path + length, id, idLength);
    length += idLength;
    std::memcpy(path + length, kDumpSuffix, sizeof kDumpSuffix);
    // O_EXCL refuses an entry already at the name, a link included; mode 0600 keeps the memory
    // layout in the dump from other users.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = ::open(path, flags, 0600);
    if (fd < 0 && errno == ENOENT) {
        makeFolders(folder);
        fd = ::open(path, flags, 0600);
    }
    return fd;
}

bool hasFaultAddress(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGTRAP;
}

// Reads the point where the signal interrupted the thread, not the handler's own; 0 on other
// processors, which writeHead prints as a pc of zeros.
uint64_t instructionPointer(const void* ucontext) {
    const ucontext_t* context = static_cast<const ucontext_t*>(ucontext);
#if defined(__x86_64__)
    return static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uint64_t>(context->uc_mcontext.pc);
#elif defined(__i386__)
    return static_cast<uint64_t>(context->uc_mcontext.gregs[REG_EIP]);
#else
    (void)context;
    return 0;
#endif
}

void writeHead(DumpOutput& out, int signal, const siginfo_t* info, const void* ucontext, const char* id) {
    out.line("QB crash dump 1\nid: ", id);
    out.text("pid: ");
    out.decimal(static_cast<uint64_t>(getpid()));
    out.text("\nthread: ");
    out.decimal(static_cast<uint64_t>(syscall(SYS_gettid)));
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    out.text("\ntime: ");
    out.signedDecimal(now.tv_sec);
    out.text("\nsignal: ");
    out.signedDecimal(signal);
    out.put(' ');
    out.text(signal == 0 ? "(requested)" : PlatformDumpSignalName(signal));
    out.put('\n');
    if (info != nullptr) {
        out.text("code: ");
        out.signedDecimal(info->si_code);
        out.put('\n');
        // A signal that another thread or process sent (code <= 0) carries its sender instead.
        if (hasFaultAddress(signal) && info->si_code > 0) {
            out.text("fault address: ");
            out.hex(reinterpret_cast<uintptr_t>(info->si_addr));
            out.put('\n');
        } else if (info->si_code <= 0) {
            // A call of abort() lands here: it signals its own thread, so the sender is this
            // process. A kernel signal outside hasFaultAddress, such as SIGSYS, gets neither line.
            out.text("sender pid: ");
            out.signedDecimal(info->si_pid);
            out.put('\n');
        }
    }
    if (ucontext != nullptr) {
        out.text("pc: ");
        out.hex(instructionPointer(ucontext));
        out.put('\n');
    }
}

// One line per thread id, read from /proc/self/task with raw getdents64 (readdir allocates).
void writeThreads(DumpOutput& out) {
    out.text("threads:\n");
    int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        out.text("(unreadable)\n");
        return;
    }
    alignas(8) char entries[2048];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) {
            break;
        }
        for (long at = 0; at < n;) {
            // struct linux_dirent64: u64 ino, s64 off, u16 reclen, u8 type, name
            unsigned short recordLength;
            // Offset 16 follows the two 8-byte fields, and the name starts at 16 + 2 + 1 = 19.
            std::memcpy(&recordLength, entries + at + 16, sizeof recordLength);
            const char* name = entries + at + 19;
            if (name[0] >= '0' && name[0] <= '9') {
                out.line("", name);
            }
            // A length of 0 would keep the loop at this record for ever.
            if (recordLength == 0) {
                break;
            }
            at += recordLength;
        }
    }
    ::close(dir);
}

void writeBacktrace(DumpOutput& out) {
    out.text("backtrace:\n");
    void* frames[kMaxFrames];
    int count = backtrace(frames, kMaxFrames);
    // The symbols go past the buffer, so the text so far must be in the file before them.
    if (!out.flush()) {
        return;
    }
    backtrace_symbols_fd(frames, count, out.fd());  // writes to the descriptor, allocates nothing
}

void writeMaps(DumpOutput& out) {
    out.text("maps:\n");
    if (!out.flush()) {
        return;
    }
    int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0) {
        out.text("(unreadable)\n");
        return;
    }
    char block[2048];
    for (;;) {
        ssize_t n = ::read(maps, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        if (!PlatformFdWriteAll(out.fd(), block, static_cast<size_t>(n))) {
            // Stops the final flush from writing too, so a dump cut short here lacks its "end"
            // line.
            out.failed();
            break;
        }
    }
    ::close(maps);
}

}  // namespace

PlatformDumpWriter::PlatformDumpWriter(const char* folder) {
    // Stays empty for a null, empty or too long folder, which is what isValid() tests; 1023 bytes
    // is the longest that fits.
    m_folder[0] = '\0';
    size_t length = folder != nullptr ? std::strlen(folder) : 0;
    if (length > 0 && length < sizeof m_folder) {
        std::memcpy(m_folder, folder, length + 1);
    }
    // The first backtrace loads the unwinder library, which allocates: do it here.
    void* frame[1];
    backtrace(frame, 1);
}

bool PlatformDumpWriter::write(int signal, const siginfo_t* info, const void* ucontext, char* idOut) const {
    // The interrupted code may be about to read errno, so a handler has to put it back.
    const int savedErrno = errno;
    // Made before the checks so that the caller has an id to name even if no file follows; idOut
    // needs kPlatformDumpIdSize bytes.
    makeId(idOut);
    if (!isValid()) {
        return false;
    }
    int fd = openDumpFile(m_folder, idOut);
    if (fd < 0) {
        errno = savedErrno;
        return false;
    }
    DumpOutput out(fd);
    writeHead(out, signal, info, ucontext, idOut);
    writeThreads(out);
    writeBacktrace(out);
    writeMaps(out);
    out.text("end\n");
    bool ok = out.flush();
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) {
        ok = false;
    }
    errno = savedErrno;
    return ok;
}

const char* PlatformDumpSignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGSYS:
            return "SIGSYS";
        default:
            return "(unknown)";
    }
}
