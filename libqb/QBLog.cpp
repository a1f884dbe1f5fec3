#include "QBLog.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace {

const char* const kChannelNames[] = {
#define QB_LOG_CHANNEL(name) #name,
#include "QBLogChannels.def"
#undef QB_LOG_CHANNEL
};

const char* const kSeverityNames[] = {"TRACE", "INFO", "WARN", "ERROR"};
const char* const kSeverityAbbreviations[] = {"trce", "info", "warn", "eror"};

// The enable matrix: one byte of severity bits per channel. The default filter
// passes Warn and above everywhere and everything on KEY_EVENTS.
struct EnableMatrix {
    std::atomic<unsigned char> rows[QBLogChannelCount];
    EnableMatrix() {
        for (unsigned c = 0; c < QBLogChannelCount; ++c) {
            unsigned char bits = (1u << static_cast<unsigned>(QBLogSeverityId::WARN)) |
                                 (1u << static_cast<unsigned>(QBLogSeverityId::ERROR));
            if (c == static_cast<unsigned>(QBLogChannelId::KEY_EVENTS)) {
                bits = 0x0F;
            }
            rows[c].store(bits, std::memory_order_relaxed);
        }
    }
};

EnableMatrix& matrix() {
    static EnableMatrix m;
    return m;
}

struct Registry {
    std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<QBLog::Writer>> writers;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives static destructors that may still log
    return *r;
}

std::vector<std::shared_ptr<QBLog::Writer>> copyWriters() {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    std::vector<std::shared_ptr<QBLog::Writer>> list;
    list.reserve(r.writers.size());
    for (auto& entry : r.writers) {
        list.push_back(entry.second);
    }
    return list;
}

std::string timestampNow() {
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char buf[16];
    std::strftime(buf, sizeof buf, "%y%m%d_%H%M%S", &utc);
    return buf;
}

constexpr size_t kMaxBody = 4096;
constexpr size_t kBodyHead = 3951;
constexpr size_t kBodyTail = 128;
const char kTruncated[] = "\n...truncated...\n";

}  // namespace

bool QBLog::isChannelLogging(QBLogChannelId channel, QBLogSeverityId severity) {
    unsigned c = static_cast<unsigned>(channel);
    unsigned s = static_cast<unsigned>(severity);
    if (c >= QBLogChannelCount || s >= QBLogSeverityCount) {
        return false;
    }
    return (matrix().rows[c].load(std::memory_order_relaxed) >> s) & 1u;
}

void QBLog::log(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text) {
    for (auto& writer : copyWriters()) {
        writer->write(channel, severity, text);
    }
}

bool QBLog::registerWriter(Writer* writer) {
    if (writer == nullptr) {
        return false;
    }
    std::shared_ptr<Writer> owned(writer);
    std::string name = owned->getName();
    bool inserted;
    {
        Registry& r = registry();
        std::unique_lock<std::shared_mutex> guard(r.lock);
        inserted = r.writers.emplace(name, owned).second;
    }
    if (!inserted) {
        QBLOG(QB_LOGGER, WARN, "Could not register new writer '", name,
              "', there already exists a writer with the same name!");
    }
    return inserted;
}

void QBLog::unregisterAllWriters() {
    Registry& r = registry();
    std::unique_lock<std::shared_mutex> guard(r.lock);
    r.writers.clear();
}

void QBLog::setWritersPrefix(const std::string& prefix) {
    for (auto& writer : copyWriters()) {
        writer->setPrefix(prefix);
    }
}

std::shared_ptr<QBLog::Writer> QBLog::getWriter(const std::string& name) {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    auto it = r.writers.find(name);
    return it == r.writers.end() ? nullptr : it->second;
}

const char* QBSourceFileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/') {
            base = p + 1;
        }
    }
    return base;
}

std::string QBLog::methodName(const char* prettyFunction) {
    // "ret ns::Class::method(args) const" -> "ns::Class::method"
    std::string s(prettyFunction);
    size_t depth = 0;
    size_t open = std::string::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        char ch = s[i];
        if (ch == '<') {
            ++depth;
        } else if (ch == '>') {
            if (depth > 0) {
                --depth;
            }
        } else if (ch == '(' && depth == 0) {
            if (s.compare(i, 2, "()") == 0 && i >= 8 && s.compare(i - 8, 8, "operator") == 0) {
                ++i;
                continue;
            }
            open = i;
            break;
        }
    }
    std::string head = s.substr(0, open);
    depth = 0;
    size_t start = 0;
    for (size_t i = head.size(); i > 0; --i) {
        char ch = head[i - 1];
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
    return head.substr(start);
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

const char* QBLog::channelName(QBLogChannelId channel) {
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

struct QBLog::Writer::Settings {
    mutable std::shared_mutex lock;
    Flags flags;
    std::string prefix;
};

QBLog::Writer::Writer(std::string name) : m_name(std::move(name)), m_settings(new Settings) {}

QBLog::Writer::~Writer() = default;

void QBLog::Writer::setPrefix(const std::string& prefix) {
    std::unique_lock<std::shared_mutex> guard(m_settings->lock);
    m_settings->prefix = prefix;
}

QBLog::Writer::Flags QBLog::Writer::flags() const {
    std::shared_lock<std::shared_mutex> guard(m_settings->lock);
    return m_settings->flags;
}

void QBLog::Writer::setFlags(const Flags& flags) {
    std::unique_lock<std::shared_mutex> guard(m_settings->lock);
    m_settings->flags = flags;
}

void QBLog::Writer::write(QBLogChannelId channel, QBLogSeverityId severity, const std::string& text) {
    std::string line;
    {
        std::shared_lock<std::shared_mutex> guard(m_settings->lock);
        const Flags& f = m_settings->flags;
        size_t bodySize = text.size() >= kMaxBody ? kMaxBody : text.size();
        line.reserve(m_settings->prefix.size() + 15 + 7 + 40 + bodySize);
        if (f.prefixShown) {
            line.append(m_settings->prefix);
        }
        if (f.timestampShown) {
            line.append(timestampNow()).append(": ");
        }
        if (f.severityShown) {
            line.append("[").append(severityAbbreviation(severity)).append("] ");
        }
        if (f.channelShown) {
            line.append("{").append(channelName(channel)).append("} ");
        }
    }
    if (text.size() >= kMaxBody) {
        line.append(text, 0, kBodyHead);
        line.append(kTruncated);
        line.append(text, text.size() - kBodyTail, kBodyTail);
    } else {
        line.append(text);
    }
    writeRaw(line);
}
