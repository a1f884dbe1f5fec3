// Set-Cookie values as origins send them, merged into a download's stored cookies, as a caller's
// (mergeCookies) and as an origin's (mergeOriginCookies, within its bound, its new values replacing
// the old ones). The input is the stored text, a newline, then any number of Set-Cookie values one
// per line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData configuration;
    static CLIGlobalData globalData(configuration);
    static CLISharedData sharedData(".", "data.dat", configuration);

    const std::vector<std::string> lines = QBFuzz::split(QBFuzz::text(data, size), '\n');
    CLIFileAttributes record(globalData, configuration, sharedData);
    record.setString(QBFileAttributes::COOKIE_STRING, lines.empty() ? std::string() : lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        record.mergeCookies(lines[i]);
    }
    record.mergeCookies(std::string());
    const std::string merged = record.getString(QBFileAttributes::COOKIE_STRING);

    // Every stored pair is a cookie with a name and a value, never an attribute.
    std::vector<std::string> pairs;
    QBSplitList(merged, "; ", pairs, false, false, true);
    for (const std::string& pair : pairs) {
        const size_t equals = pair.find('=');
        QBFuzz::check(equals != std::string::npos && equals > 0 && equals + 1 < pair.size(), "not a cookie",
                      pair);
        const std::string name = pair.substr(0, equals);
        for (const char* const* attribute = CLIFileAttributes::COOKIE_ATTRIBUTES; *attribute != nullptr;
             ++attribute) {
            QBFuzz::check(!QBEqualsI(name, *attribute), "attribute stored as a cookie", pair);
        }
    }
    // The stored text merges into itself unchanged.
    record.mergeCookies(merged);
    QBFuzz::check(record.getString(QBFileAttributes::COOKIE_STRING) == merged, "merge of itself changed",
                  merged);

    // An origin's: each answer leaves the cookies within the bound (or no longer than they were),
    // every cookie kept is one the record had or one the answer gave whole, never a piece, and a
    // cookie the answer gave a new value never keeps its old one.
    CLIFileAttributes origin(globalData, configuration, sharedData);
    origin.setString(QBFileAttributes::COOKIE_STRING, lines.empty() ? std::string() : lines[0]);
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string before = origin.getString(QBFileAttributes::COOKIE_STRING);
        CLIFileAttributes had(globalData, configuration, sharedData);
        had.setString(QBFileAttributes::COOKIE_STRING, before);
        had.mergeCookies(std::string());
        CLIFileAttributes given(globalData, configuration, sharedData);
        given.mergeCookies(lines[i]);
        origin.mergeOriginCookies(lines[i]);
        const std::string after = origin.getString(QBFileAttributes::COOKIE_STRING);
        QBFuzz::check(after.size() <= std::max(CLIAccountBounds::kMaxOriginCookieBytes, before.size()),
                      "an origin's cookies beyond their bound", after);
        std::vector<std::string> kept;
        QBSplitList(after, "; ", kept, false, false, true);
        const std::string known = "; " + had.getString(QBFileAttributes::COOKIE_STRING) + "; " +
                                  given.getString(QBFileAttributes::COOKIE_STRING) + "; ";
        for (const std::string& pair : kept) {
            QBFuzz::check(
                known.find("; " + pair + "; ") != std::string::npos || before.find(pair) != std::string::npos,
                "an origin's cookie kept in part", pair);
        }
        std::vector<std::string> old;
        QBSplitList(had.getString(QBFileAttributes::COOKIE_STRING), "; ", old, false, false, true);
        const std::string answered = "; " + given.getString(QBFileAttributes::COOKIE_STRING) + "; ";
        for (const std::string& pair : old) {
            const std::string name = pair.substr(0, pair.find('=') + 1);
            const bool renewed = answered.find("; " + name) != std::string::npos &&
                                 answered.find("; " + pair + "; ") == std::string::npos;
            QBFuzz::check(!renewed || ("; " + after + "; ").find("; " + pair + "; ") == std::string::npos,
                          "a stale cookie kept", pair);
        }
    }
    return 0;
}
