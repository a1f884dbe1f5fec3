/*
 * Checks, creates and lists directories through PlatformFs, and derives a few directory paths.
 * Creation rests on the existence check: QBDirCreateRecursive calls QBDirCreate for each growing
 * prefix, and that asks QBDirExists before and, if need be, after mkdir. The recursive listing
 * runs QBDirList once per folder and gathers the files of all levels in one map.
 */
#include "QBFileDir.h"

#include <cerrno>
#include <vector>

#include "PlatformFs.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"

namespace {

// A name that comes back from the system is used only when it is valid UTF-8 and fits the
// name buffer of 1041 bytes with its terminator.
bool systemNameUsable(const std::string& name) {
    return name.size() < 1041 && PlatformUtf16Length(name) != SIZE_MAX;
}

}  // namespace

bool QBDirExists(const std::string& pathIn) {
    QBASSERT(QB_FILE, !pathIn.empty());
    if (!PlatformPathFits(pathIn)) {
        return false;
    }
    std::string path = pathIn;
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    // Nothing but separators was given: "//" becomes "/", while a text that starts with a
    // backslash is looked up unchanged.
    if (path.empty()) {
        path = pathIn[0] == '/' ? "/" : pathIn;  // the root itself
    } else if (path.back() == ':') {
        path += '/';
    }
    struct stat st;
    return PlatformFs::current().stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool QBDirCreate(const std::string& path) {
    QBASSERT(QB_FILE, !path.empty());
    if (QBDirExists(path)) {
        return true;
    }
    if (!PlatformPathFits(path)) {
        return false;
    }
    if (PlatformFs::current().mkdir(path.c_str()) == 0) {
        return true;
    }
    // errno is tested first, as the lookup may overwrite it. A plain file at the path also gives
    // EEXIST, and the second check turns that into false.
    return errno == EEXIST && QBDirExists(path);  // made by someone else meanwhile
}

bool QBDirCreateRecursive(const std::string& path) {
    if (path.empty()) {
        QBLOG(QB_FILE, WARN, "Empty path given.");
        return false;
    }
    std::string sofar;
    std::string rest = path;
    // The drive is set aside so that it is never created itself: "C:/a/b" creates "C:/a", then
    // "C:/a/b".
    if (path.size() >= 2 && path[1] == ':') {
        sofar = path.substr(0, 2);
        rest = path.substr(2);
    }
    bool allCreated = true;
    std::vector<std::string> pieces;
    QBSplitList(rest, "/", pieces, true, false);
    for (const std::string& piece : pieces) {
        sofar += piece;
        // A failure does not end the loop; deeper pieces are still tried, but the result stays
        // false.
        if (!piece.empty() && !QBDirCreate(sofar)) {
            allCreated = false;
        }
        sofar += '/';
    }
    return allCreated;
}

bool QBDirList(const std::string& directory, QBDirListing& out, const std::string& suffix) {
    std::string searched = directory;
    if (searched.empty() || searched.back() != '/') {
        searched += '/';
    }
    // The limit is checked with "*" and the suffix attached, so a directory path just within it is
    // refused here.
    if (!PlatformPathFits(searched + "*" + suffix)) {
        return false;
    }
    std::vector<PlatformDirEntry> entries;
    if (PlatformFs::current().listDirectory(searched.c_str(), entries) != 0) {
        // Fetched before the message is built, since string work may change errno.
        const std::string reason = QBLog::getSystemErrorMessage();
        std::string message = "Error when looking for files in '" + directory + "'";
        if (!suffix.empty()) {
            message += "; File name suffix " + suffix;
        }
        QBLOG(QB_FILE, WARN, message, " [", reason, "]");
        return false;
    }
    for (const PlatformDirEntry& entry : entries) {
        // Leaving out dot names also drops "." and "..", which would otherwise send
        // _QBDirListRecurse round in circles.
        if (entry.name.empty() || entry.name[0] == '.' || !QBEndsWithI(entry.name, suffix)) {
            continue;
        }
        if (!systemNameUsable(entry.name)) {
            QBLOG(QB_FILE, INFO, "Skipping an entry of '", directory, "' whose name is not UTF-8.");
            continue;
        }
        out[entry.name] = entry.isDirectory;
    }
    return true;
}

bool _QBDirListRecurse(const std::string& path, const std::string& relative, QBDirListing& out) {
    QBASSERT(QB_FILE, !path.empty());
    QBDirListing listing;
    // relative is empty or ends with "/": root "/d" gives "/d/", then "/d/sub/" for "sub/".
    if (!QBDirList(path + "/" + relative, listing, "")) {
        return false;
    }
    for (const auto& [name, isDirectory] : listing) {
        if (isDirectory) {
            _QBDirListRecurse(path, relative + name + "/", out);
        } else {
            out[relative + name] = false;
        }
    }
    return true;
}

bool QBDirListRecursive(const std::string& path, QBDirListing& out) {
    QBASSERT(QB_FILE, !path.empty());
    return _QBDirListRecurse(path, "", out);
}

std::string QBGetModuleDirectory() {
    std::string directory;
    if (PlatformFs::current().currentDirectory(directory) != 0 || !PlatformPathFits(directory)) {
        return "";
    }
    return directory;
}

std::string QBGetSystemDirectory() {
    return PlatformFsSystemDirectory();
}

std::string QBDirTrimLast(const std::string& path) {
    // "/a/b" gives "/a/", but "/a/b/" comes back whole because its last slash is the end. A
    // backslash does not count as a separator here.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        QBLOG(QB_FILE, INFO, "No directories listed in path '", path, "' returning passed argument.");
        return path;
    }
    return path.substr(0, slash + 1);
}
