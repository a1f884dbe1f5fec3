#include "QBFileName.h"

#include <cstring>

#include "PlatformFs.h"
#include "QBCheck.h"
#include "QBUrl.h"
#include "QBString.h"

namespace {

const char* const kReservedNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3",  "COM4",
                                      "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2",  "LPT3",
                                      "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9", "CLOCK$"};

bool isReservedName(const std::string& name) {
    for (const char* reserved : kReservedNames) {
        const size_t length = std::strlen(reserved);
        if (QBEqualsI(name, reserved)) {
            return true;
        }
        if (name.size() > length && name[length] == '.' && QBStartsWithI(name, reserved)) {
            return true;
        }
    }
    return false;
}

std::string unnamed() {
    std::string name = "Unnamed";
    return QBStringAppend(name, QBRandom() % 8999 + 1000);
}

// Anything at the path (a file, a directory, a link that points nowhere) makes it taken.
bool pathTaken(const std::string& path) {
    struct stat st;
    return PlatformPathFits(path) && PlatformFs::current().lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string QBSanitizeFileName(const std::string& name) {
    static const char kForbidden[] = "\\/:*?\"<>|";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte <= 0x1F || byte >= 0xFC || std::strchr(kForbidden, c) != nullptr) {
            continue;
        }
        out += c;
    }
    const size_t first = out.find_first_not_of(". ");
    if (first == std::string::npos) {
        return std::string();
    }
    out = out.substr(first, out.find_last_not_of(". ") - first + 1);
    if (isReservedName(out)) {
        out = "_" + out;
    }
    return out;
}

std::string QBFileNameFromUrl(const std::string& url) {
    std::string name = QBSubstringAfterLast(QBStripQueryStr(url), "/");
    if (name.empty()) {
        name = unnamed();
    }
    name = QBSanitizeFileName(name);
    if (name.empty()) {
        name = unnamed();  // a segment such as ".." leaves nothing usable
    }
    return name;
}

std::string QBFilePathFromNameAndDirAndUrl(const std::string& name, const std::string& directory,
                                           const std::string& url) {
    // clang-format off
    QBASSERT(QB_FILE, ( !name.empty( ) || !url.empty( ) ));
    // clang-format on
    // A given name may come from a server: it must not lead out of the folder.
    std::string fileName = name.empty() ? std::string() : QBSanitizeFileName(name);
    if (fileName.empty()) {
        const bool httpUrl = QBIsHttpUrl(url);
        fileName = httpUrl || name.empty() ? QBFileNameFromUrl(url) : unnamed();
    }
    const size_t dot = fileName.rfind('.');
    const std::string base = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);

    std::string prefix = directory;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') {
        prefix += '/';
    }
    std::string candidate = prefix + fileName;
    for (int n = 2; pathTaken(candidate); ++n) {
        std::string numbered = base + "(";
        QBStringAppend(numbered, n);
        candidate = prefix + numbered + ")" + extension;
    }
    return candidate;
}
