#include "QBFileName.h"

#include <climits>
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

// The longest name a folder entry may have, in bytes.
constexpr size_t kNameMaxBytes = NAME_MAX;
// Room kept in a shortened name for the numbering "(n)" of a taken name.
constexpr size_t kNumberingRoom = 8;
// A longer "extension" is taken as part of the name when a name must be shortened.
constexpr size_t kLongestKeptExtension = 16;

// Whether the folder entry, with room for reserve more bytes behind it, can be made.
bool nameFits(const std::string& prefix, const std::string& fileName, size_t reserve) {
    return fileName.size() + reserve <= kNameMaxBytes &&
           PlatformPathFits(prefix + fileName + std::string(reserve, 'x'));
}

// A name that the folder cannot take (too long for an entry, or for a path) cut until it fits,
// keeping a short extension; the name as it was when even a one-letter name does not fit.
std::string shortenedToFit(const std::string& prefix, const std::string& fileName, size_t reserve) {
    if (nameFits(prefix, fileName, reserve)) {
        return fileName;
    }
    const size_t dot = fileName.rfind('.');
    std::string extension;
    std::string base = fileName;
    if (dot != std::string::npos && dot > 0 && fileName.size() - dot <= kLongestKeptExtension) {
        extension = fileName.substr(dot);
        base = fileName.substr(0, dot);
    }
    const size_t room = reserve + kNumberingRoom + extension.size();
    base = QBUtf8Cut(base, room < kNameMaxBytes ? kNameMaxBytes - room : 0);
    while (!base.empty() && !nameFits(prefix, base + extension, reserve + kNumberingRoom)) {
        base = QBUtf8Cut(base, base.size() - 1);
    }
    while (!base.empty() && (base.back() == '.' || base.back() == ' ')) {
        base.pop_back();
    }
    return base.empty() ? fileName : base + extension;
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
                                           const std::string& url, size_t suffixRoom) {
    // clang-format off
    QBASSERT(QB_FILE, ( !name.empty( ) || !url.empty( ) ));
    // clang-format on
    // A given name may come from a server: it must not lead out of the folder.
    std::string fileName = name.empty() ? std::string() : QBSanitizeFileName(name);
    if (fileName.empty()) {
        const bool httpUrl = QBIsHttpUrl(url);
        fileName = httpUrl || name.empty() ? QBFileNameFromUrl(url) : unnamed();
    }
    std::string prefix = directory;
    if (!prefix.empty() && prefix.back() != '/' && prefix.back() != '\\') {
        prefix += '/';
    }
    fileName = shortenedToFit(prefix, fileName, suffixRoom);
    const size_t dot = fileName.rfind('.');
    const std::string base = dot == std::string::npos ? fileName : fileName.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);

    std::string candidate = prefix + fileName;
    for (int n = 2; pathTaken(candidate); ++n) {
        std::string numbered = base + "(";
        QBStringAppend(numbered, n);
        candidate = prefix + numbered + ")" + extension;
    }
    return candidate;
}
