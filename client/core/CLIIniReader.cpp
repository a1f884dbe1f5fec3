/*
 * Looks up one setting at a time by scanning the raw file text from the top, so nothing is parsed
 * ahead or cached between calls. A caller loads the text once with loadIniFile and passes it to
 * the getters. The number and bool getters convert whatever getIniValue returns, so they share its
 * line matching and its built-in defaults.
 */
#include "CLIIniReader.h"

#include <cerrno>

#include "QBLog.h"
#include "QBPlatformReadFile.h"
#include "QBString.h"

namespace {

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// The built-in limits of the log uploader, used when client.ini does not set them.
const char* builtInDefault(const CLIConfig::Key& key) {
    struct Default {
        const CLIConfig::Key& key;
        const char* value;
    };
    static const Default defaults[] = {
        {CLIConfig::MaxTotalLogUploadSize, "1000000"},
        {CLIConfig::MaxTotalLogUploadConnections, "10"},
        {CLIConfig::MaxLogFiles, "200"},
        {CLIConfig::MaxLogFileAgeSec, "604800"},
        {CLIConfig::MaxTotalLogFileSize, "10485760"},
        {CLIConfig::MaxConsecutiveLogUploadFailures, "0"},
        {CLIConfig::MaxGetClListFailures, "3"},
        {CLIConfig::GetClListRetryIntervalSec, "1"},
        {CLIConfig::MaxLogSocketTimeoutSec, "120"},
    };
    for (const Default& d : defaults) {
        // Keys are compared by address, not by name: a copy of a key finds no default here and
        // gets the empty string.
        if (&d.key == &key) {
            return d.value;
        }
    }
    return "";
}

// When the line [begin, end) sets the key, stores its trimmed value and returns true.
bool matchLine(const std::string& text, size_t begin, size_t end, const std::string& name,
               std::string& value) {
    size_t pos = begin;
    while (pos < end && isBlank(text[pos])) {
        ++pos;
    }
    // The length test comes first so that the comparison cannot run past this line into the next
    // one.
    if (end - pos < name.size() || !QBCompareCharsI(text.c_str() + pos, name.c_str(), name.size())) {
        return false;  // also every "#" and "[" line: no key name begins with either
    }
    pos += name.size();
    while (pos < end && isBlank(text[pos])) {
        ++pos;
    }
    // Requiring "=" here keeps a key from matching a longer name that starts with it: MaxLogFiles
    // does not take the line "MaxLogFilesOld=5".
    if (pos == end || text[pos] != '=') {
        return false;
    }
    value = text.substr(pos + 1, end - pos - 1);
    QBTrim(value);
    return true;
}

}  // namespace

bool CLIEscapeHatch::loadIniFile(const std::string& path, std::string& text) {
    const int error = qbplatform::readRegularFile(path, text, kMaxIniFileBytes);
    if (error == EINVAL) {
        QBLOG(CLI_CONFIG, WARN, "Not reading '", path, "': it is not a regular file.");
    } else if (error == EFBIG) {
        QBLOG(CLI_CONFIG, WARN, "Not reading '", path, "': it is larger than ", kMaxIniFileBytes, " bytes.");
    }
    // Set last, because the logging above may change errno.
    errno = error;
    return error == 0;
}

std::string CLIEscapeHatch::getIniValue(const CLIConfig::Key& key, const std::string& text) {
    const std::string& name = key.toString();
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string value;
        if (!name.empty() && matchLine(text, begin, end, name, value)) {
            // An empty value counts as set: "MaxLogFiles=" gives "", hence the number 0, not the
            // default 200.
            return value;
        }
        begin = end + 1;
    }
    return builtInDefault(key);
}

int64_t CLIEscapeHatch::getIniNumber(const CLIConfig::Key& key, const std::string& text) {
    return QBStringToInt64(getIniValue(key, text));
}

int CLIEscapeHatch::getIniInt(const CLIConfig::Key& key, const std::string& text) {
    return QBStringToInt(getIniValue(key, text));
}

bool CLIEscapeHatch::getIniBool(const CLIConfig::Key& key, const std::string& text) {
    return QBContainsI(getIniValue(key, text), "true");
}
