/*
 * Passes log lines to the registered writers and builds the text in front of them. A log call
 * takes a snapshot of the writer map and calls each writer without holding the registry lock;
 * registering and unregistering put a different map in place. The enable rows hold one byte of
 * severity bits per channel. The remaining functions derive a call site's prefix from
 * compiler-supplied names and cut long texts into blocks.
 */
#include "QBLog.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "QBCheck.h"
#include "QBLogChannelConfig.h"

namespace {

// The channel list is expanded here and again for s_enableRows, so both arrays have the same
// order, and a channel's id is its index in either.
const char* const kChannelNames[] = {
#define QB_LOG_CHANNEL(name) #name,
#include "QBLogChannels.def"
#undef QB_LOG_CHANNEL
};

const char* const kSeverityNames[] = {"TRACE", "INFO", "WARN", "ERROR"};
const char* const kSeverityAbbreviations[] = {"trce", "info", "warn", "eror"};

// The default filter's rows: WARN and ERROR everywhere, everything on KEY_EVENTS.
constexpr unsigned char defaultRow(QBLogChannelId channel) {
    // One bit per severity, in the order of the name table: 0x0C = 1100 in binary sets bits 2 and
    // 3, WARN and ERROR; 0x0F sets all four.
    return channel == QBLogChannelId::KEY_EVENTS ? 0x0F : 0x0C;
}

// The registered writers by name. The map itself is never changed: registration
// replaces it by a new one under the exclusive lock, so a log call copies one pointer
// under the shared lock and holds every writer of that moment until it is done.
using WriterMap = std::map<std::string, std::shared_ptr<QBLog::Writer>>;

struct WriterRegistry {
    std::shared_mutex lock;
    // Starts as an empty map, not as null, so readers can use the pointer without a test.
    std::shared_ptr<const WriterMap> writers = std::make_shared<const WriterMap>();
};

WriterRegistry& writerRegistry() {
    static WriterRegistry* registry = new WriterRegistry;  // outlives static destructors that may still log
    return *registry;
}

std::shared_ptr<const WriterMap> currentWriters() {
    WriterRegistry& registry = writerRegistry();
    std::shared_lock<std::shared_mutex> guard(registry.lock);
    return registry.writers;
}

bool isIdentifierChar(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

constexpr size_t kBlockSize = 3996;

}  // namespace

// Constant-initialized with the default filter, so the enable test is right before
// any static constructor has run.
constinit std::atomic<unsigned char> QBLog::s_enableRows[QBLogChannelCount] = {
#define QB_LOG_CHANNEL(name) defaultRow(QBLogChannelId::name),
#include "QBLogChannels.def"
#undef QB_LOG_CHANNEL
};

QBLog::ChannelConfig& QBLog::channelConfig() {
    // Works on s_enableRows directly and, like the registry, is never freed.
    static ChannelConfig* config =
        new ChannelConfig(ChannelConfig::ProcessWide{}, s_enableRows, QBLogChannelCount);
    return *config;
}

void QBLog::log(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text) {
    // The snapshot keeps its writers alive even if they are unregistered during the loop. As no
    // lock is held, a writer may itself log or register without a deadlock.
    const std::shared_ptr<const WriterMap> writers = currentWriters();
    for (const auto& entry : *writers) {
        entry.second->write(channel, severity, text);
    }
}

bool QBLog::registerWriter(Writer* writer) {
    QBASSERT(QB_LOGGER, writer);
    // Ownership is taken at once, so a writer refused for its name is deleted when this function
    // returns; the caller must not use the pointer after a false result.
    std::shared_ptr<Writer> owned(writer);
    const std::string name = owned->getName();
    bool inserted = false;
    {
        WriterRegistry& registry = writerRegistry();
        std::unique_lock<std::shared_mutex> guard(registry.lock);
        if (registry.writers->count(name) == 0) {
            // Copy, extend, then swap in: a log call running over the old map is not disturbed.
            // The name test and the replacement share one exclusive lock, so two writers of the
            // same name cannot both get in.
            auto writers = std::make_shared<WriterMap>(*registry.writers);
            writers->emplace(name, owned);
            registry.writers = std::move(writers);
            inserted = true;
        }
    }
    if (!inserted) {
        // Logged after the lock is released, because logging takes the same shared_mutex, which a
        // thread may not lock again while holding it.
        QBLOG(QB_LOGGER, WARN, "Could not register new writer '", name,
              "', there already exists a writer with the same name!");
    }
    return inserted;
}

void QBLog::unregisterAllWriters() {
    std::shared_ptr<const WriterMap> removed = std::make_shared<const WriterMap>();
    {
        WriterRegistry& registry = writerRegistry();
        std::unique_lock<std::shared_mutex> guard(registry.lock);
        // The swap leaves the empty map in the registry and the old one in removed. Log calls
        // still running hold their own snapshot, so the last of them may be the one that frees the
        // writers.
        registry.writers.swap(removed);
    }
    // The writers are let go here, outside the lock: a destructor may log.
}

void QBLog::setWritersPrefix(const std::string& prefix) {
    const std::shared_ptr<const WriterMap> writers = currentWriters();
    for (const auto& entry : *writers) {
        entry.second->setPrefix(prefix);
    }
}

std::shared_ptr<QBLog::Writer> QBLog::getWriter(const std::string& name) {
    const std::shared_ptr<const WriterMap> writers = currentWriters();
    auto it = writers->find(name);
    // The shared pointer keeps the writer usable for the caller even after it is unregistered.
    return it == writers->end() ? nullptr : it->second;
}

const char* QBSourceFileBaseName(const char* path) {
    const char* base = path;
    // Both kinds of slash count as separators, and a path without one is returned whole. The
    // result points into path, so it lives only as long as path does.
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    return base;
}

std::string QBLog::methodName(const char* prettyFunction) {
    // "ret ns::Class::method(args) const" -> "ns::Class::method"
    const std::string s(prettyFunction);
    // Counts open angle brackets, so the parenthesis in "std::function<void(int)> ns::f(int)" is
    // not taken for the start of the parameter list.
    size_t depth = 0;
    size_t nameEnd = s.size();   // where the parameter list begins
    size_t scanFrom = s.size();  // where the backward search for the name's start begins
    for (size_t i = 0; i < s.size(); ++i) {
        const char ch = s[i];
        // Operator names need their own path, since "<", ">" and "()" within them would mislead
        // the bracket count. The neighbouring characters are tested so that an identifier such as
        // "my_operator" does not match.
        if (depth == 0 && s.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentifierChar(s[i - 1])) &&
            (i + 8 >= s.size() || !isIdentifierChar(s[i + 8]))) {
            size_t j = i + 8;
            // In "operator()(int)" the first pair of parentheses belongs to the name; the list
            // begins at the second.
            if (s.compare(j, 2, "()") == 0) {
                j += 2;
            }
            while (j < s.size() && s[j] != '(') {
                ++j;
            }
            nameEnd = j;
            // The backward search starts before the word "operator", so the blank in "operator
            // bool" does not cut the name.
            scanFrom = i;
            break;
        }
        if (ch == '<') {
            ++depth;
        } else if (ch == '>') {
            if (depth > 0) {
                --depth;
            }
        } else if (ch == '(' && depth == 0) {
            nameEnd = i;
            scanFrom = i;
            break;
        }
    }
    depth = 0;
    size_t start = 0;
    // Goes back to the blank, "*" or "&" that ends the return type. Those inside template
    // arguments are skipped, so "Map<int, long>::find" stays whole. A constructor has no return
    // type, and start stays 0.
    for (size_t i = scanFrom; i > 0; --i) {
        const char ch = s[i - 1];
        if (ch == '>') {
            ++depth;
        } else if (ch == '<') {
            if (depth > 0) {
                --depth;
            }
        } else if ((ch == ' ' || ch == '*' || ch == '&') && depth == 0) {
            start = i;
            break;
        }
    }
    std::string name = s.substr(start, nameEnd - start);
    // Functions in an unnamed namespace show as the plain function name.
    static const std::string kAnonymous = "{anonymous}::";
    // The search resumes at the place of the removal, so nested unnamed namespaces are removed
    // too.
    for (size_t at = name.find(kAnonymous); at != std::string::npos; at = name.find(kAnonymous, at)) {
        name.erase(at, kAnonymous.size());
    }
    return name;
}

std::string QBLog::messagePrefix(const char* file, const char* prettyFunction, int line) {
    std::string text;
    text.reserve(96);
    text.append(QBSourceFileBaseName(file));
    text.push_back(':');
    text.append(methodName(prettyFunction));
    text.push_back('(');
    QBStringAppend(text, line);
    text.append("): ");
    return text;
}

const std::string& QBLog::callSitePrefix(const char* file, const char* prettyFunction, int line) {
    // Never freed: a call site may run again during static destruction.
    return *new std::string(messagePrefix(file, prettyFunction, line));
}

const char* QBLog::channelName(QBLogChannelId channel) {
    // As unsigned, a negative id becomes a large number, so one comparison rejects both ends of
    // the range.
    unsigned c = static_cast<unsigned>(channel);
    return c < QBLogChannelCount ? kChannelNames[c] : "";
}

const char* QBLog::severityName(QBLogSeverityId severity) {
    unsigned s = static_cast<unsigned>(severity);
    return s < QBLogSeverityCount ? kSeverityNames[s] : "";
}

const char* QBLog::severityAbbreviation(QBLogSeverityId severity) {
    unsigned s = static_cast<unsigned>(severity);
    return s < QBLogSeverityCount ? kSeverityAbbreviations[s] : "";
}

void QBSplitTextIntoBlocks(const std::string& text, std::vector<std::string>& blocks) {
    blocks.clear();
    const size_t size = text.size();
    size_t pos = 0;
    while (pos < size) {
        if (size - pos > kBlockSize) {
            // Looks for the last line feed among the next kBlockSize bytes. A hit before pos lies
            // in an earlier block and does not count.
            size_t lineFeed = text.rfind('\n', pos + kBlockSize - 1);
            if (lineFeed != std::string::npos && lineFeed >= pos) {
                blocks.push_back(text.substr(pos, lineFeed - pos));
                pos = lineFeed + 1;
            } else {
                // (At a character's boundary: each block is a log line of its own.)
                const size_t length = QBUtf8CutLength(std::string_view(text).substr(pos), kBlockSize);
                blocks.push_back(text.substr(pos, length));
                pos += length;
            }
        } else {
            size_t length = size - pos;
            // Only the last block reaches this test, and just one line feed is dropped: a text
            // ending in two keeps the first.
            if (text[size - 1] == '\n') {
                --length;
            }
            blocks.push_back(text.substr(pos, length));
            pos = size;
        }
    }
    // The headings wait until all blocks are cut, as each one names the total. They come on top of
    // the kBlockSize bytes.
    if (blocks.size() > 1) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            std::string head = "BLOCK #";
            QBStringAppendAll(head, i + 1, "/", blocks.size(), ":\n");
            blocks[i].insert(0, head);
        }
    }
}
