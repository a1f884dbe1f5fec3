/*
 * Keeps counts, lightest weights and paths of the set-aside file in a small JSON file, so that
 * they can be had without reading that file whole. write() stores them together with figures that
 * identify the set-aside file; read() computes those figures again from the file as it stands and
 * returns null unless they are equal. The two share summaryFileOf() for the figures, and
 * summaryOwnerName() and summaryOwnerOf(), which have to stay each other's inverse. write()
 * belongs after the last change to the set-aside file, since a later one makes read() refuse the
 * summary.
 */
#include "CLIStateSetAsideSummary.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "CLIAccountBounds.h"
#include "CLIStateSetAsideFile.h"
#include "PlatformDirHandle.h"
#include "PlatformFsIdentity.h"
#include "QBFile.h"
#include "QBJsonArray.h"
#include "QBJsonObject.h"
#include "QBJsonParse.h"
#include "QBJsonValues.h"
#include "QBLog.h"

namespace {

// Reads the whole summary with the care of the set-aside file's reading. 0, or the errno of what
// failed (ENOENT: there is none).
int readSummaryFile(const std::string& path, std::string& text) {
    int fd = -1;
    struct stat st {};
    int code = CLIStateSetAsideFile::open(path, fd, st);
    // open() leaves no descriptor behind when it fails, so there is nothing to close on this way
    // out.
    if (code != 0) {
        return code;
    }
    text.clear();
    char buffer[65536];
    // An interrupted read leaves code at 0 and is simply tried again. After another error text may
    // hold a part of the file, so it counts only when 0 is returned.
    while (code == 0) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        } else if (errno != EINTR) {
            code = errno;
        }
    }
    ::close(fd);
    return code;
}

// The summary's name of an owner: "account <uid>", "without entry", "no owner".
std::string summaryOwnerName(const CLIAccountKey& whose) {
    // These texts are stored in the summary: when one changes, summaryOwnerOf() has to change with
    // it, or read() refuses every summary that names such an owner.
    switch (whose.kind()) {
        case CLIAccountKey::Kind::ACCOUNT:
            return "account " + std::to_string(*whose.uidKey());
        case CLIAccountKey::Kind::WITHOUT_ENTRY:
            return "without entry";
        case CLIAccountKey::Kind::NO_OWNER:
            break;
    }
    return "no owner";
}

// Takes exactly the names that stand for a key and gives none for others, so that read() can
// refuse the summary instead of booking figures under a wrong owner.
std::optional<CLIAccountKey> summaryOwnerOf(const std::string& name) {
    if (name == "no owner") {
        return CLIAccountKey();
    }
    if (name == "without entry") {
        return CLIAccountKey::withoutEntry();
    }
    const std::string prefix = "account ";
    // At least one and at most 10 digits, as many as 4294967295 has. That also keeps std::stoull
    // below from throwing, as its argument is neither empty nor too large.
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 10 ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long uid = std::stoull(name.substr(prefix.size()));
    // Has to come before the cast: with a 32-bit uid_t, 4294967296 would otherwise turn into uid
    // 0.
    if (uid > std::numeric_limits<uid_t>::max()) {
        return std::nullopt;
    }
    return CLIAccountKey::account(static_cast<uid_t>(uid));
}

// A whole number of the object at least 0, or none.
std::optional<int64_t> summaryNumber(const QBJsonObject& object, const char* name) {
    const QBJsonData* value = object.get(name);
    if (value == nullptr || !value->isNumber()) {
        return std::nullopt;
    }
    const double number = value->asNumber()->getValue();
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
    // range is tested before the cast to int64_t, which is undefined for a double that does not
    // fit. Up to 9.0e15, below 2^53, a double holds each whole number exactly; 1.5 becomes 1,
    // differs and is refused.
    if (!(number >= 0 && number <= 9.0e15) || number != static_cast<double>(static_cast<int64_t>(number))) {
        return std::nullopt;
    }
    return static_cast<int64_t>(number);
}

// The figures that tell the file a summary describes: its size, inode and time of change, and the
// weights of a record with no texts and with 1 KiB of them (a version that weighs records otherwise
// does not take the summary's weights).
QBJsonObject* summaryFileOf(const struct stat& st) {
    // The caller owns the object: read() puts it in a unique_ptr, write() hands it to the object
    // it saves.
    auto* file = new QBJsonObject();
    file->set("bytes", new QBJsonNumber(static_cast<double>(st.st_size)));
    // As text, because an inode number above 2^53 could lose digits as a double, and two different
    // files might then look alike.
    file->set("inode", new QBJsonString(std::to_string(st.st_ino)));
    file->set("seconds", new QBJsonNumber(static_cast<double>(st.st_mtim.tv_sec)));
    file->set("nanoseconds", new QBJsonNumber(static_cast<double>(st.st_mtim.tv_nsec)));
    file->set("emptyRecordWeight",
              new QBJsonNumber(static_cast<double>(CLIAccountBounds::recordWeight(size_t{0}))));
    file->set("kibibyteRecordWeight",
              new QBJsonNumber(static_cast<double>(CLIAccountBounds::recordWeight(size_t{1024}))));
    return file;
}

}  // namespace

// Counts add up while the other fields keep the smallest value seen: URL sets of 500 bytes with 3
// entries and 300 bytes with 7 leave 300 and 3, so the two minima need not come from the same URL
// set. For a download, entries is ignored.
void CLIStateSetAsideSummary::Aside::add(bool urlSet, int64_t bytes, size_t entries) {
    if (urlSet) {
        urlSets += 1;
        lightestUrlSet = std::min(lightestUrlSet, bytes);
        fewestEntries = std::min(fewestEntries, static_cast<int64_t>(entries));
    } else {
        downloads += 1;
        lightestDownload = std::min(lightestDownload, bytes);
    }
}

void CLIStateSetAsideSummary::Aside::add(const Aside& other) {
    downloads += other.downloads;
    lightestDownload = std::min(lightestDownload, other.lightestDownload);
    urlSets += other.urlSets;
    lightestUrlSet = std::min(lightestUrlSet, other.lightestUrlSet);
    fewestEntries = std::min(fewestEntries, other.fewestEntries);
}

// Returns null at the first thing that does not fit and drops what was gathered until then, so a
// caller gets the whole summary or none of it.
std::unique_ptr<CLIStateSetAsideSummary::Read> CLIStateSetAsideSummary::read(const std::string& summaryPath,
                                                                             const std::string& asidePath) {
    struct stat file {};
    std::string text;
    {
        // Held only for the block: the parsing behind it touches no file.
        const PlatformFsIdentity::ProcessOwn own;
        QBFileRemoveAbandonedTemporaries(summaryPath, false);
        if (CLIStateSetAsideFile::status(asidePath, file) != 0 || readSummaryFile(summaryPath, text) != 0) {
            return nullptr;
        }
    }
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(text));
    // A text that does not parse leaves object and the three members null, so that the one check
    // below covers it.
    const QBJsonObject* object = parsed != nullptr ? parsed->asObject() : nullptr;
    const QBJsonData* described = object != nullptr ? object->get("file") : nullptr;
    const QBJsonData* owners = object != nullptr ? object->get("owners") : nullptr;
    const QBJsonData* paths = object != nullptr ? object->get("paths") : nullptr;
    if (described == nullptr || !described->isObject() || owners == nullptr || !owners->isObject() ||
        paths == nullptr || !paths->isArray()) {
        return nullptr;
    }
    // Of this very file, as it stands, weighed as this version weighs.
    const std::unique_ptr<QBJsonObject> now(summaryFileOf(file));
    // Both sides have to be built by summaryFileOf(). If a figure is written differently there,
    // stored summaries no longer match and are dropped rather than misread.
    if (!described->equals(now.get())) {
        return nullptr;
    }
    auto summary = std::make_unique<Read>();
    for (const QBJsonData* path : paths->asArray()->getElements()) {
        if (path == nullptr || !path->isString()) {
            return nullptr;
        }
        summary->paths.insert(path->asString()->getValue());
    }
    for (const auto& [name, value] : *owners->asObject()) {
        const std::optional<CLIAccountKey> whose = summaryOwnerOf(name);
        const QBJsonObject* figures = value != nullptr ? value->asObject() : nullptr;
        // One owner that is not understood refuses the whole summary, since leaving it out would
        // make the totals too small without a sign of it.
        if (!whose || figures == nullptr) {
            return nullptr;
        }
        Aside& aside = summary->owners[*whose];
        // Null stands for NONE only where lightest is set. A count given as null, a missing member
        // and a number that summaryNumber() refuses all make it return false, which ends the
        // reading.
        const auto read = [&](const char* label, auto& into, bool lightest) {
            const QBJsonData* member = figures->get(label);
            if (lightest && member != nullptr && member->isNull()) {
                into = NONE;
                return true;
            }
            const std::optional<int64_t> number = summaryNumber(*figures, label);
            if (number) {
                into = static_cast<std::remove_reference_t<decltype(into)>>(*number);
            }
            return number.has_value();
        };
        if (!read("downloads", aside.downloads, false) ||
            !read("lightestDownload", aside.lightestDownload, true) ||
            !read("urlSets", aside.urlSets, false) || !read("lightestUrlSet", aside.lightestUrlSet, true) ||
            !read("fewestEntries", aside.fewestEntries, true)) {
            return nullptr;
        }
    }
    return summary;
}

void CLIStateSetAsideSummary::write(const std::string& summaryPath, const std::string& asidePath,
                                    const Owners& summary, const std::set<std::string>& kept) {
    const PlatformFsIdentity::ProcessOwn own;
    struct stat file {};
    if (CLIStateSetAsideFile::status(asidePath, file) != 0) {
        // No file (or none to describe): no summary, so that none describes another file.
        PlatformDirHandle folder;
        // A summary that is not there is as good as one removed, so ENOENT is not logged. Nor is a
        // folder that cannot be opened.
        if (folder.openParentOf(summaryPath) == 0 && folder.removeEntry(folder.name()) != 0 &&
            errno != ENOENT) {
            QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't remove '", summaryPath, "': ", std::strerror(errno));
        }
        return;
    }
    auto owners = std::make_unique<QBJsonObject>();
    for (const auto& [whose, aside] : summary) {
        // Two downloads of 900 and 400 bytes and no URL set, with its minima at NONE, are written
        // as downloads 2, lightestDownload 400, urlSets 0 and null for the last two.
        auto* figures = new QBJsonObject();
        const auto lightest = [](int64_t weight) -> QBJsonData* {
            // Null keeps the value of NONE out of the file; read() turns it back. The cast gives
            // both branches of the conditional the common pointer type it needs.
            return weight == NONE ? static_cast<QBJsonData*>(new QBJsonNull())
                                  : new QBJsonNumber(static_cast<double>(weight));
        };
        figures->set("downloads", new QBJsonNumber(static_cast<double>(aside.downloads)));
        figures->set("lightestDownload", lightest(aside.lightestDownload));
        figures->set("urlSets", new QBJsonNumber(static_cast<double>(aside.urlSets)));
        figures->set("lightestUrlSet", lightest(aside.lightestUrlSet));
        figures->set("fewestEntries", lightest(aside.fewestEntries));
        owners->set(summaryOwnerName(whose), figures);
    }
    auto paths = std::make_unique<QBJsonArray>();
    for (const std::string& path : kept) {
        paths->append(new QBJsonString(path));
    }
    QBJsonObject object;
    // Uses the status taken at the start of write(). Should the set-aside file be changed while
    // the summary is put together, the figures no longer fit it and read() refuses them.
    object.set("file", summaryFileOf(file));
    object.set("owners", owners.release());
    object.set("paths", paths.release());
    // Saved atomically, so that a reader finds the earlier summary or the new one, not half of
    // one. With mode 0600 ownFile() has nothing to tighten when it is opened again.
    if (!QBFileSaveAtomic(summaryPath, object.serialize(-1) + "\n", 0600)) {
        // The summary left there describes the file as it was, not as it is: the next start reads
        // the file.
        QBLOG(QB_PERSISTENT_DATA, WARN, "Couldn't write '", summaryPath, "'; the next start reads '",
              asidePath, "' whole.");
    }
}
