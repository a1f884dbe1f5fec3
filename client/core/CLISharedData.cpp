/*
 * Holds named first-in, first-out queues of strings that threads share under the object's lock,
 * and copies the settings of a data.dat file into the global data once. _load drives the import:
 * it empties the queues, tests and sets the imported flag, takes over a leftover temp file if
 * needed and lets _readData parse the file into m_store. It then hands each pair that has a value
 * to _importPair, which maps names to global data fields. The helpers at the top escape control
 * bytes and mask the values of secret-like names in what the import logs.
 */
#include "CLISharedData.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "CLIGlobalData.h"
#include "QBCheck.h"
#include "QBEscape.h"
#include "QBFile.h"
#include "QBGuards.h"
#include "QBHex.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBThread.h"
#include "QBUrl.h"

namespace {

// A pause of 0.1 s follows each full 64 KB piece, which spreads the load: a 1 MiB file has 16
// pauses, about 1.6 s in all, and one under 64 KB has none.
constexpr size_t READ_CHUNK_SIZE = 65536;
constexpr int64_t READ_PAUSE_USEC = 100000;
// 512 KB; the contents of a larger corrupt file are not logged before it is deleted.
constexpr int64_t MAX_LOGGED_FILE_SIZE = 524288;

// Matched by isSecretName. A new kind of credential in data.dat needs its affix here, or its value
// reaches the log in full.
const char* const SECRET_AFFIXES[] = {"_proxyauth", "_basicauth", "_queryauth",
                                      "_authtoken", "qb_owner",   "_cookiestring"};

// Parts of the per-version keys; eulaVersionOf takes the version from between this prefix and one
// of the three suffixes.
constexpr const char* EULA_PREFIX = "global_eula_";
constexpr const char* ACK_COUNT_SUFFIX = "_attributes_ackcount";
constexpr const char* LAST_ACK_SUFFIX = "_attributes_lastack";
constexpr const char* TIMESTAMP_SUFFIX = "_attributes_timestamp";

// The text with control bytes written as "\xNN", so that a log line stays one readable line.
std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Compared as unsigned because a signed char from 0x80 up would be negative and count as a
        // control byte; this way UTF-8 text passes unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += QBFormatHex(byte, 2);
        } else {
            out += c;
        }
    }
    return out;
}

// The secret test of a name that may be damaged: control bytes inside it (a corrupt file)
// must not hide a secret-like name.
bool looksSecret(const std::string& name) {
    if (CLISharedData::isSecretName(name)) {
        return true;
    }
    // With a byte 0x01 inside, "global_proxy?auth" (the byte shown as "?") fails the first test,
    // but without it the name ends in "_proxyauth" and is caught.
    std::string cleaned;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) >= 0x20) {
            cleaned += c;
        }
    }
    return CLISharedData::isSecretName(cleaned);
}

// One data.dat line for the log: its file offset, its name and its value, the value replaced
// by "*" when the name is secret-like; a line without "=" gives only its offset and size.
void describeLine(std::string& out, const std::string& line, int64_t offset) {
    QBStringAppendAll(out, "@", offset, " ");
    const size_t separator = line.find('=');
    // Without "=" there is no name to judge by, so the text itself is withheld: it could be part
    // of a secret value.
    if (separator == std::string::npos) {
        QBStringAppendAll(out, "<", line.size(), " bytes without '='>");
        return;
    }
    // Decoded as in _readData, so that a name with an escaped character, such as
    // "global%5Fproxyauth", is still recognised as secret-like.
    const std::string name = QBUrlDecode(line.substr(0, separator));
    const std::string value = line.substr(separator + 1);
    QBStringAppendAll(out, printable(name), "=", looksSecret(name) ? std::string("*") : printable(value),
                      " (", value.size(), " bytes)");
}

// Every line of a piece of data.dat that starts at the file offset, described as above; empty
// lines (transaction ends) stay empty.
std::string describeText(const std::string& text, int64_t offset) {
    // With offset 100, the lines "a=1", "" and "b" give "@100 a=1 (1 bytes)", an empty line and
    // "@105 <1 bytes without '='>": the last line starts 5 bytes in, after 3 characters and two
    // line ends.
    std::string out;
    size_t position = 0;
    while (position < text.size()) {
        size_t end = text.find('\n', position);
        const bool last = end == std::string::npos;
        if (last) {
            end = text.size();
        }
        if (end > position) {
            describeLine(out, text.substr(position, end - position), offset + static_cast<int64_t>(position));
        }
        if (!last) {
            out += '\n';
        }
        position = end + 1;
    }
    return out;
}

// Only "true", in any letter case, counts; "1" or "yes" is false.
bool valueIsTrue(const std::string& value) {
    return QBToLower(value) == "true";
}

// The version inside "global_eula_<version><suffix>", or false when the key has not that form.
bool eulaVersionOf(const std::string& key, const char* suffix, std::string& version) {
    const std::string prefix = EULA_PREFIX;
    const std::string tail = suffix;
    // The size test keeps prefix and suffix from sharing the "_" between them:
    // "global_eula_attributes_lastack" has 30 characters but the two need 31, so it is refused.
    // Without the test the length taken below would wrap around.
    // "global_eula_3_attributes_lastack" gives "3".
    if (key.size() < prefix.size() + tail.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    version = key.substr(prefix.size(), key.size() - prefix.size() - tail.size());
    return true;
}

}  // namespace

// clang-format off
CLISharedData::CLISharedData(const std::string& directory, const std::string& filename,
                             QBJsonLockingData& configuration)
    : m_configuration(configuration), m_directory(directory) {
    QBASSERT(CLI_SHARED_DATA, !filename.empty( ));
    m_datFilePath = directory + "/" + filename;
}

void CLISharedData::test() {
    QBSynchronizedObject::test();
    const std::string& _datFilePath = m_datFilePath;
    QBINVARIANT_ASSERT(CLI_SHARED_DATA, "CLISharedData", !_datFilePath.empty( ));
}
// clang-format on

CLISharedData::~CLISharedData() = default;

// Letter case is ignored and only the two ends are looked at: "Global_ProxyAuth" matches through
// "_proxyauth", whereas "x_proxyauth_y" does not.
bool CLISharedData::isSecretName(const std::string& name) {
    for (const char* affix : SECRET_AFFIXES) {
        if (QBStartsWithI(name, affix) || QBEndsWithI(name, affix)) {
            return true;
        }
    }
    return false;
}

// ---- Queues ----

CLISharedData::Queue& CLISharedData::_queue(const std::string& foldedName) {
    // The caller must hold the lock and pass a lower-cased name. A name not seen before gets an
    // empty queue here, so even asking for its size adds it to the map.
    return m_queues[foldedName];
}

// The name is folded before the lock is taken, so queue names differing only in case are one queue
// and the lock covers no more than the push.
void CLISharedData::enqueue(const std::string& queueName, std::string entry) {
    const std::string name = QBToLower(queueName);
    QBSynchronizedLock lock(*this);
    _queue(name).push_back(std::move(entry));
}

// One lock for the whole batch keeps its entries together and in order; with a call of enqueue for
// each, other threads could put theirs in between.
void CLISharedData::enqueueAll(const std::string& queueName, std::vector<std::string> entries) {
    const std::string name = QBToLower(queueName);
    QBSynchronizedLock lock(*this);
    Queue& queue = _queue(name);
    for (std::string& entry : entries) {
        queue.push_back(std::move(entry));
    }
}

// Does not wait: an empty or unknown queue gives false and leaves entry as it was. The caller's
// string is assigned only after the lock is released, which keeps the freeing of its old text out
// of the locked part.
bool CLISharedData::dequeue(const std::string& queueName, std::string& entry) {
    const std::string name = QBToLower(queueName);
    std::string front;
    {
        QBSynchronizedLock lock(*this);
        Queue& queue = _queue(name);
        if (queue.empty()) {
            return false;
        }
        front = std::move(queue.front());
        queue.pop_front();
    }
    entry = std::move(front);
    return true;
}

// The entries are swapped into a local declared outside the locked block, so they are destroyed
// after the lock is released and other threads wait only for the swap.
void CLISharedData::clearQueue(const std::string& queueName) {
    const std::string name = QBToLower(queueName);
    Queue discarded;
    {
        QBSynchronizedLock lock(*this);
        _queue(name).swap(discarded);
    }
}

// A snapshot: another thread may take the last entry right after the lock is released, so callers
// still have to check what dequeue returns.
size_t CLISharedData::queueSize(const std::string& queueName) {
    const std::string name = QBToLower(queueName);
    QBSynchronizedLock lock(*this);
    return _queue(name).size();
}

// ---- The data.dat import ----

void CLISharedData::_load(CLIGlobalData& globalData) {
    std::map<std::string, Queue> discarded;
    {
        // Comes before the imported test, so each call empties all queues even when there is
        // nothing to import. As in clearQueue, the entries are destroyed outside the lock.
        QBSynchronizedLock lock(*this);
        discarded.swap(m_queues);
    }
    discarded.clear();
    if (globalData.test(CLIGlobalData::DATA_DAT_IMPORTED)) {
        return;
    }
    // Set before the file is touched, so a missing, unreadable or corrupt data.dat also counts as
    // imported and is not tried again while the flag stays set.
    globalData.setBool(CLIGlobalData::DATA_DAT_IMPORTED, true);
    m_store.clear();
    const std::string tempFilename = m_datFilePath + ".temp";
    const std::string& _datFilePath = m_datFilePath;
    // The temp file counts only when data.dat itself is gone; with both present, data.dat is read
    // and the temp file is left alone.
    if (!QBFileExists(_datFilePath) && QBFileExists(tempFilename)) {
        QBLOG(CLI_SHARED_DATA, WARN, "Previous run killed during write; taking temp file.");
        // clang-format off
        QBEXPECT(CLI_SHARED_DATA, QBFileMove(tempFilename, _datFilePath ));
        // clang-format on
    }
    if (!QBFileExists(m_datFilePath)) {
        QBLOG(CLI_SHARED_DATA, INFO, "No data.dat file found, not importing.");
        return;
    }
    QBLOG(CLI_SHARED_DATA, INFO, "Attempting to load '", m_datFilePath, "'...");
    // On false nothing reaches the global data, although m_store may already hold pairs from
    // before the corrupt place.
    if (!_readData(m_datFilePath)) {
        QBLOG(CLI_SHARED_DATA, WARN, "Failed to read '", m_datFilePath, "', not importing.");
        return;
    }
    for (const auto& [name, value] : m_store) {
        // An empty value is left out so that it cannot overwrite a field with nothing. Names are
        // lower-cased here because _importPair compares them with lower-case literals.
        if (!value.empty()) {
            _importPair(globalData, QBToLower(name), value);
        }
    }
}

void CLISharedData::_importPair(CLIGlobalData& globalData, const std::string& key, const std::string& value) {
    std::vector<std::string> items;
    std::string version;
    // Tries the exact names first, then the three per-version EULA forms, and reports what is
    // left. These two names feed one field, so with both present the one imported later stays.
    if (key == "global_cachefolderpath" || key == "global_qb_attributes_qb_downloadfolderpath") {
        globalData.setString(CLIGlobalData::CACHE_PATH, value);
    } else if (key == "global_qb_attributes_acceptedeula") {
        globalData.setBool(CLIGlobalData::EULA_ACCEPTED, valueIsTrue(value));
    } else if (key == "global_guid") {
        // An invalid GUID leaves the field untouched; its text is escaped for the log since it may
        // be damaged.
        if (QBIsValidGuid(value)) {
            globalData.setString(CLIGlobalData::GUID, value);
        } else {
            QBLOG(CLI_SHARED_DATA, WARN, "Invalid GUID: '", printable(value),
                  "' found in data.dat, not importing.");
        }
    } else if (key == "global_lastforcedcnreconnecttime") {
        globalData.setInt64(CLIGlobalData::LAST_FORCED_CN_RECONNECT_TIME, QBStringToInt64(value));
    } else if (key == "global_periodic_dlstat_interval") {
        globalData.setInt64(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST_INTERVAL_SECS, QBStringToInt64(value));
    } else if (key == "global_proxyauth") {
        globalData.setString(CLIGlobalData::PROXY_AUTHORIZATION_HEADER, value);
    } else if (key == "global_removecontrolpanelinstaller") {
        globalData.getData().pushBack(CLIGlobalData::FILES_TO_DELETE.toString(), new QBJsonString(value));
    } else if (key == "global_qb_attributes_qb_contentbytesdownloaded") {
        globalData.setInt64(CLIGlobalData::LIFETIME_DOWNLOAD_BYTES, QBStringToInt64(value));
    } else if (key == "global_qb_attributes_qb_contentbytesuploaded") {
        globalData.setInt64(CLIGlobalData::LIFETIME_UPLOAD_BYTES, QBStringToInt64(value));
    } else if (key == "global_uninstallmsgsent") {
        globalData.setBool(CLIGlobalData::UNINSTALL_MESSAGE_SENT, valueIsTrue(value));
    } else if (key == "currentadmintoolurl") {
        globalData.setString(CLIGlobalData::ADMIN_TOOL_URL, value);
    } else if (key == "currentuitoolurl") {
        globalData.setString(CLIGlobalData::UI_TOOL_URL, value);
    } else if (key == "currentuninstallerurl") {
        globalData.setString(CLIGlobalData::UNINSTALLER_URL, value);
    } else if (key == "currentcontrolpanelurl") {
        globalData.setString(CLIGlobalData::CONTROL_PANEL_URL, value);
    } else if (key == "dlstatlist") {
        QBSplitEscapedList(value, items);
        for (const std::string& item : items) {
            globalData.onlineOnlyCommandListPushBack(item);
        }
    } else if (key == "global_recenteulalist") {
        QBSplitEscapedList(value, items);
        for (const std::string& item : items) {
            globalData.getData().pushBack(CLIGlobalData::RECENT_EULA_VERSIONS.toString(),
                                          new QBJsonString(QBToLower(item)));
        }
    } else if (key == "global_knowngoodlist") {
        QBSplitEscapedList(value, items);
        for (const std::string& item : items) {
            globalData.getData().pushBack(CLIGlobalData::KNOWN_GOOD_FILES.toString(), new QBJsonString(item));
        }
    } else if (key == "global_eulaversions") {
        QBSplitList(value, ";", items, false, true);
        for (const std::string& item : items) {
            // Called for its effect on the global data; nothing is taken from the result.
            globalData.getEulaVersionObject(QBToLower(item));
        }
    } else if (eulaVersionOf(key, ACK_COUNT_SUFFIX, version)) {
        // The version comes out of the lower-cased key and so agrees with the lower-cased names
        // used for the EULA lists above.
        globalData.setEulaAckCount(version, QBStringToInt64(value));
    } else if (eulaVersionOf(key, LAST_ACK_SUFFIX, version)) {
        globalData.setEulaLastAckTime(version, QBStringToInt64(value));
    } else if (eulaVersionOf(key, TIMESTAMP_SUFFIX, version)) {
        globalData.setEulaTime(version, value);
    } else {
        QBLOG(CLI_SHARED_DATA, WARN, "Unsupported data.dat key '", printable(key), "' found with value '",
              looksSecret(key) ? std::string("*") : printable(value), "' (", value.size(),
              " bytes), not importing.");
    }
}

// Parses "name=value" lines in blocks, each closed by an empty line and treated as a transaction:
// a block's pairs reach m_store only once its end has been read. An unfinished last block or a
// read error still gives true and keeps the complete blocks. False means the file could not be
// opened or is corrupt; a corrupt one is deleted.
bool CLISharedData::_readData(const std::string& path) {
    FILE* fp = QBFileOpen(path, "rb");
    if (fp == nullptr) {
        return false;
    }
    // Carries the unfinished block from one read to the next, so a line or block end split between
    // two chunks is found whole after the append.
    std::string pending;
    int64_t pendingOffset = 0;  // the file offset of pending's first byte
    std::vector<char> chunk(READ_CHUNK_SIZE);
    bool corrupt = false;
    while (!corrupt) {
        const size_t got = fread(chunk.data(), 1, chunk.size(), fp);
        if (got > 0) {
            pending.append(chunk.data(), got);
        }
        size_t blockEnd;
        // For "a=1\nb=2\n\n" blockEnd is 7 and blockSize 8: the lines end at 3 and 7, position
        // goes from 0 to 4 to 8 and the loop stops. Then 9 bytes are erased.
        while (!corrupt && (blockEnd = pending.find("\n\n")) != std::string::npos) {
            // The block with the line end of its last line; a NUL byte ends every search in it.
            const size_t blockSize = blockEnd + 1;
            const size_t nul = pending.find('\0');
            // Without a NUL the limit is blockSize, which no line end reaches, because the block's
            // last "\n" lies just before it. So only a NUL ahead of a line's end marks the file as
            // corrupt; one in a later block has no effect until that block is parsed.
            const size_t limit = std::min(nul, blockSize);
            size_t position = 0;
            while (position < blockSize) {
                const size_t lineEnd = pending.find('\n', position);
                if (lineEnd >= limit) {
                    corrupt = true;
                    break;
                }
                // The search is not bounded by the line, so the place found tells the cases apart:
                // before lineEnd it splits this line, beyond it the "=" belongs to a later one.
                // The first "=" counts: "a=b=c" gives the name "a" and the value "b=c".
                const size_t separator = pending.find('=', position);
                const int64_t lineOffset = pendingOffset + static_cast<int64_t>(position);
                const size_t lineSize = lineEnd - position;
                if (separator == std::string::npos || separator >= nul) {
                    QBLOG(CLI_SHARED_DATA, WARN,
                          "Invalid name/value, missing separator; ignoring:", " line at @", lineOffset, ", ",
                          lineSize, " bytes");
                } else if (separator > lineEnd) {
                    QBLOG(CLI_SHARED_DATA, WARN,
                          "Invalid name/value, next separator after line end; ignoring: ", "line at @",
                          lineOffset, ", ", lineSize, " bytes");
                } else {
                    std::string name = QBUrlDecode(pending.substr(position, separator - position));
                    if (name.find("fileattributes_") != std::string::npos) {
                        QBLOG(CLI_SHARED_DATA, WARN,
                              "Found fileattributes key when these should no longer exist! Key name is: ",
                              printable(name));
                    }
                    // Only the name is URL-decoded; the value is kept as written. A name that
                    // occurs again replaces the earlier value, so the last one in the file holds.
                    m_store[std::move(name)] = pending.substr(separator + 1, lineEnd - separator - 1);
                }
                position = lineEnd + 1;
            }
            if (!corrupt) {
                pending.erase(0, blockEnd + 2);
                // Grows by just the bytes erased, so that the offsets in log lines remain
                // positions in the file.
                pendingOffset += static_cast<int64_t>(blockEnd + 2);
            }
        }
        // A short read means the end of the file or an error, which ferror tells apart after the
        // loop. A file of exactly 65536 bytes takes a second read, which returns 0.
        if (corrupt || got < chunk.size()) {
            break;
        }
        QBThreadSleep(READ_PAUSE_USEC);
    }
    if (!corrupt && ferror(fp) != 0) {
        QBLOG(CLI_SHARED_DATA, WARN, "Problem reading '", path, "': ", QBLog::errorMessageLibC(),
              "; treating the rest as unfinished.");
    }

    if (corrupt) {
        // Closed first, because the path is used again below for the size, a second read and the
        // deletion.
        if (fclose(fp) != 0) {
            QBLOG(CLI_SHARED_DATA, WARN, "Problem closing file '", path, "', errno: ", errno);
        }
        const int64_t size = QBFileSize(path);
        QBLOG(CLI_SHARED_DATA, WARN, "Got into seemingly-impossible state while reading '", path,
              "', size: ", size, " bailing out.");
        if (size <= MAX_LOGGED_FILE_SIZE) {
            std::string contents;
            if (QBFileLoad(path, contents)) {
                QBLOG(CLI_SHARED_DATA, WARN, "====== CONTENTS OF '", path, "' ======");
                // Goes through describeText since the file may hold credentials; their values
                // appear as "*".
                QBLOG(CLI_SHARED_DATA, WARN, describeText(contents, 0));
                QBLOG(CLI_SHARED_DATA, WARN, "======== END OF '", path, "' =========");
            } else {
                QBLOG(CLI_SHARED_DATA, WARN, "Couldn't read ", path, " with QBFileLoad.");
            }
        } else {
            QBLOG(CLI_SHARED_DATA, WARN, "Not logging '", path, "', bigger than 512KB");
        }
        // Has to come last, as the size and contents logged above are read from the path.
        QBFileDelete(path);
        return false;
    }

    // A lone "\n" is just a spare line end after the last block, not a lost transaction.
    if (!pending.empty() && pending != "\n") {
        QBLOG(CLI_SHARED_DATA, WARN, "Incomplete transation; rolling back to last transaction. Discarding '",
              describeText(pending, pendingOffset), "'.");
    }
    // clang-format off
    QBEXPECT(CLI_SHARED_DATA, !fclose( fp ));
    // clang-format on
    return true;
}

// Works from m_store, which keeps its pairs after the import, so no file is needed and pairs that
// _importPair did not take are shown too. The text is split so that a long dump goes out as
// several log entries.
void CLISharedData::logData() {
    std::string text;
    for (const auto& [name, value] : m_store) {
        QBStringAppendAll(text, name, "=", isSecretName(name) ? std::string("*") : value, "\n");
    }
    QBLOG(CLI_SHARED_DATA, WARN, "CLISharedData dump:");
    std::vector<std::string> blocks;
    QBSplitTextIntoBlocks(text, blocks);
    for (const std::string& block : blocks) {
        QBLOG(CLI_SHARED_DATA, WARN, block);
    }
}
